/*
 * Judges whether a host or numeric address belongs to this computer or a private network, and
 * resolves names for the fetch tool. Names are judged by their text: localhost-style suffixes,
 * names without a dot, and literal private addresses. Addresses are judged by private IPv4 and
 * IPv6 ranges, including IPv6 forms that carry an IPv4 address, and by comparison with this
 * machine's interfaces. AddressBook caches each lookup, failures included, so a host is resolved
 * at most once per book.
 */
#include "agent_tools/net_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "core/url.hpp"

namespace quillomar::agent_tools {

namespace {

using V6 = std::array<std::uint16_t, 8>;

bool private_v4(std::uint32_t a) {
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) ||   // "this network", 0.0.0.0 itself included
           in(0x0A000000, 8) ||   // 10/8
           in(0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16);    // 192.168/16
}

// Joins two 16-bit words into one IPv4 value; words 0xC0A8 and 0x0001 give 192.168.0.1.
std::uint32_t v4_at(const V6& a, int word) { return (std::uint32_t(a[word]) << 16) | a[word + 1]; }

bool private_v6(const V6& a) {
    auto zero = [&a](int from, int to) {
        return std::all_of(a.begin() + from, a.begin() + to, [](auto w) { return w == 0; });
    };
    if (zero(0, 7) && (a[7] == 0 || a[7] == 1)) return true;                             // :: and ::1
    if ((a[0] & 0xFE00) == 0xFC00) return true;                                          // unique local
    if ((a[0] & 0xFFC0) == 0xFE80 || (a[0] & 0xFFC0) == 0xFEC0) return true;             // link- and site-local
    if (zero(0, 5) && a[5] == 0xFFFF) return private_v4(v4_at(a, 6));                    // IPv4-mapped
    if (zero(0, 6)) return private_v4(v4_at(a, 6));                                      // IPv4-compatible
    if (zero(0, 4) && a[4] == 0xFFFF && a[5] == 0) return private_v4(v4_at(a, 6));       // IPv4-translated
    if (a[0] == 0x0064 && a[1] == 0xFF9B && zero(2, 6)) return private_v4(v4_at(a, 6));  // NAT64
    if (a[0] == 0x0064 && a[1] == 0xFF9B && a[2] == 0x0001) return true;                 // local-use NAT64
    if (a[0] == 0x2002) return private_v4(v4_at(a, 1));                                  // 6to4
    return false;
}

// Text without a colon never reaches the IPv6 parser, so ordinary names are not parsed as
// addresses.
std::optional<V6> parse_v6(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    return url_detail::parse_ipv6(text);
}

// Only text ending in a number is handed to the IPv4 parser, so "example.com" goes on to the name
// rules.
std::optional<std::uint32_t> parse_v4(std::string_view text) {
    if (text.empty() || !url_detail::ends_in_a_number(text)) return std::nullopt;
    return url_detail::parse_ipv4(text);
}

}  // namespace

// inet_pton accepts only the strict dotted-quad form. Anything that is neither IPv4 nor parsable
// IPv6 is not private.
bool is_private_address(std::string_view numeric) {
    std::string s(numeric);
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));
    if (auto v6 = parse_v6(numeric)) return private_v6(*v6);
    return false;
}

// The checks run in order: suffixes, then IPv4, then IPv6. A leftover name with a colon is not
// private, while a name without a dot, such as "router" (or an empty host), is.
bool is_private_host(std::string_view host) {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    std::string h = ascii_lower(host);
    // "localhost." names the same host as "localhost".
    while (h.ends_with('.')) h.pop_back();
    if (h == "localhost" || h.ends_with(".local") || h.ends_with(".localhost") || h.ends_with(".internal")) return true;
    if (auto v4 = parse_v4(h)) return private_v4(*v4);
    if (auto v6 = parse_v6(h)) return private_v6(*v6);
    if (h.find(':') != std::string::npos) return false;
    return h.find('.') == std::string::npos;
}

// Lookup asks for stream sockets of any family. Duplicates are removed by their text form, and an
// empty list is treated as a failure like a failed lookup.
Result<std::vector<std::string>> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return fail("Could not resolve host: " + host);
    std::vector<std::string> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        const void* src = nullptr;
        if (ai->ai_family == AF_INET)
            src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6)
            src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        if (!src || !::inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    ::freeaddrinfo(list);
    if (out.empty()) return fail("Could not resolve host: " + host);
    return out;
}

// An IPv4-mapped IPv6 address is compared with IPv4 interfaces. IPv6 addresses are compared byte
// for byte, without the scope id. The loop stops at the first match.
bool is_own_address(std::string_view numeric) {
    const std::string s(numeric);
    in_addr v4{};
    in6_addr v6{};
    bool is_v4 = ::inet_pton(AF_INET, s.c_str(), &v4) == 1;
    const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
    if (!is_v4 && !is_v6) return false;
    if (is_v6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        is_v4 = true;
    }
    ifaddrs* list = nullptr;
    // Without the list nothing can be ruled out: count the address as this computer's own.
    if (::getifaddrs(&list) != 0) return true;
    bool own = false;
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (is_v4 && i->ifa_addr->sa_family == AF_INET)
            own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && i->ifa_addr->sa_family == AF_INET6)
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    ::freeifaddrs(list);
    return own;
}

bool is_local_host(const std::string& host, const Result<std::vector<std::string>>& addresses) {
    if (is_private_host(host)) return true;
    return addresses && std::any_of(addresses->begin(), addresses->end(),
                                    [](const std::string& a) { return is_private_address(a) || is_own_address(a); });
}

// Bracketed literals (brackets removed) and dotted IPv4 literals come back without a lookup. A
// missing resolver fails without caching. An empty success is turned into a failure, and that
// failure is cached like any other result.
Result<std::vector<std::string>> AddressBook::addresses(const std::string& host) {
    if (host.starts_with('[') && host.ends_with(']')) return std::vector<std::string>{host.substr(1, host.size() - 2)};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector<std::string>{host};
    if (auto it = known_.find(host); it != known_.end()) return it->second;
    if (!resolve_) return fail("Could not resolve host: " + host);
    auto found = resolve_(host);
    if (found && found->empty()) found = fail("Could not resolve host: " + host);
    known_.emplace(host, found);
    return found;
}

// Parses the name as an http URL so a hop host gets the same normalization as url->host() in
// fetch; only text that yields no host falls back to lowercasing.
std::string normalized_host(std::string_view host) {
    auto parsed = Url::parse("http://" + std::string(host) + "/");
    if (parsed && !parsed->host().empty()) return parsed->host();
    return ascii_lower(host);
}

}  // namespace quillomar::agent_tools
