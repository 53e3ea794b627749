// Which addresses count as this computer or its local network for the fetch tool: the names,
// the literal addresses in every form a URL may write them, and the addresses a name
// resolves to.
#pragma once

#include <functional>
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

// The host is on this computer or the local network by its name or by any of its addresses.
bool is_local_host(const std::string& host, const Result<std::vector<std::string>>& addresses);

// The same for the host of an address, looked up now. An address that does not parse, or a
// host that does not resolve, counts as local: it is refused rather than guessed at.
bool is_local_address(std::string_view url, const Resolver& resolve = resolve_host);

}  // namespace quillomar::agent_tools
