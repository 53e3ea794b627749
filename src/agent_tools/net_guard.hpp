// Which addresses count as this computer or its local network for the fetch tool and asset
// saves: the names, the literal addresses in every form a URL may write them, the addresses a
// name resolves to and those of this computer's own interfaces.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillomar::agent_tools {

// True for a host on this computer or the local network: "localhost" and names under
// .local, .localhost and .internal (a trailing dot ignored), single-label names (and ""),
// and literal addresses (with or without brackets; IPv4 also in the decimal, hex and octal
// forms URLs accept) that `is_private_address` accepts.
bool is_private_host(std::string_view host);

// True for a numeric address that stays on this computer or the local network:
// IPv4 0.0.0.0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::, ::1,
// fc00::/7, fe80::/10, fec0::/10, the local-use NAT64 prefix 64:ff9b:1::/48, and the IPv4
// embedded in IPv4-mapped, IPv4-compatible, IPv4-translated, NAT64 (64:ff9b::/96) and 6to4
// addresses. Text that is no address is not private.
bool is_private_address(std::string_view numeric);

// Host name -> numeric addresses (IPv4 dotted, IPv6 without brackets), or an error text.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo): every distinct address, in its order.
Result<std::vector<std::string>> resolve_host(const std::string& host);

// True for a numeric address that one of this computer's network interfaces holds now
// (IPv4, also written IPv4-mapped, and IPv6).
bool is_own_address(std::string_view numeric);

// The host is on this computer or the local network by its name or by any of its addresses
// (private ranges and the addresses of this computer's own interfaces).
bool is_local_host(const std::string& host, const Result<std::vector<std::string>>& addresses);

// The one rule for every address the agent's tools reach: how names are looked up, and
// which hosts count as this computer or its local network.
struct NetGuard {
    Resolver resolve = resolve_host;
    std::function<bool(const std::string& host, const Result<std::vector<std::string>>& addresses)> is_local =
        is_local_host;

    // The verdict; without a rule every host counts as local.
    bool local(const std::string& host, const Result<std::vector<std::string>>& addresses) const {
        return !is_local || is_local(host, addresses);
    }
};

// The addresses of each host of one request, looked up once: the connection goes only to the
// addresses judged, and a redirect back to a host reuses the first answer, so a second answer
// of the name server cannot change the verdict. Literal addresses are never looked up.
class AddressBook {
public:
    explicit AddressBook(const Resolver& resolve) : resolve_(resolve) {}
    Result<std::vector<std::string>> addresses(const std::string& host);

private:
    const Resolver& resolve_;
    std::map<std::string, Result<std::vector<std::string>>> known_;
};

// A host as the URL parser writes it ("0x7f.1" -> "127.0.0.1"), so that every hop is judged
// and compared in one form.
std::string normalized_host(std::string_view host);

}  // namespace quillomar::agent_tools
