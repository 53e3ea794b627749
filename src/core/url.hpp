// URL parsing as browsers do it (the WHATWG URL Standard): the basic URL
// parser with bases, hosts (domains through UTS #46 / libidn2, IPv4 in all its forms, IPv6,
// opaque hosts), serialisation, origins, the query/fragment/path setters, the
// application/x-www-form-urlencoded format and the percent-encoding sets.
//
// Texts are UTF-8. Input that is not valid UTF-8 is first repaired (U+FFFD per maximal invalid
// subpart), which is what a browser sees after its UTF-16 -> USVString conversion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quillomar {

// The percent-encode sets of the standard. Every set contains the C0 controls and all bytes
// above U+007E (so every byte of a non-ASCII code point is encoded).
enum class PercentEncodeSet {
    C0Control,       // C0 controls, DEL and non-ASCII
    Fragment,        // + space " < > `
    Query,           // C0 + space " # < >
    SpecialQuery,    // query + '
    Path,            // query + ? ` { }
    Userinfo,        // path + / : ; = @ [ \ ] ^ |
    Component,       // userinfo + $ % & + ,
    FormUrlencoded,  // component + ! ' ( ) ~
};

// Percent-encodes every byte of `input` that is in `set` as %XX (upper-case hex). Bytes are taken
// as they are; a space in the form-urlencoded set becomes "%20" here (the form serialiser below
// writes "+").
std::string percent_encode(std::string_view input, PercentEncodeSet set);
// Percent-decodes: "%" followed by two hex digits becomes that byte, anything else is kept.
// The result is bytes (not necessarily UTF-8).
std::string percent_decode(std::string_view input);
// JavaScript's encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) is encoded as the
// %XX of its UTF-8 bytes. Invalid UTF-8 is repaired first (JavaScript would throw on the lone
// surrogates such bytes would stand for).
std::string encode_uri_component(std::string_view input);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parser: "&"-separated, empty sequences skipped, "+" is a
// space, percent-decoded, invalid UTF-8 replaced by U+FFFD.
QueryPairs form_urlencoded_parse(std::string_view input);
// application/x-www-form-urlencoded serialiser (URLSearchParams.toString()): "name=value" joined
// by "&", the form-urlencoded set, space as "+".
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// A parsed URL. A default-constructed Url is empty (href "") and only good for assigning to.
class Url {
public:
    // Parses `input` (absolute, or relative to `base`). The error text is a short parser
    // description: "relative URL without a base", "relative URL with a cannot-be-a-base base",
    // "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
    // "invalid domain character", "invalid international domain name".
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    // Parses `input` relative to this URL.
    Result<Url> join(std::string_view input) const { return parse(input, this); }

    // 21 ftp, 80 http/ws, 443 https/wss; none for anything else (file included).
    static std::optional<std::uint16_t> default_port(std::string_view scheme);
    // ftp, file, http, https, ws, wss.
    static bool is_special_scheme(std::string_view scheme);

    // The serialisation ("href").
    const std::string& href() const { return href_; }
    // Lower-case, without ":".
    const std::string& scheme() const { return scheme_; }
    // Percent-encoded as in the serialisation; empty when none.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialised host without the port: a lower-case ASCII domain, dotted IPv4, IPv6 in
    // brackets, a percent-encoded opaque host; empty when there is none (and for "file:///").
    const std::string& host() const { return host_; }
    const std::string& hostname() const { return host_; }
    // True when the URL has a host, which may be the empty host of "file:///x" or "foo://".
    bool has_host() const { return host_kind_ != HostKind::None; }
    // Absent when there is no port or it is the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    // The serialised path ("pathname"): "/a/b" for hierarchical paths, the text for opaque paths.
    std::string path() const;
    // For hierarchical paths, the segments (percent-encoded); empty for opaque paths.
    const std::vector<std::string>& path_segments() const { return path_; }
    // True for "cannot-be-a-base" URLs such as "mailto:a@b", "data:,x", "javascript:void(0)".
    bool has_opaque_path() const { return opaque_path_; }
    // Without "?" / "#"; absent when the URL has none (an empty one is present and empty).
    std::optional<std::string> query() const { return query_; }
    std::optional<std::string> fragment() const { return fragment_; }
    // ASCII serialisation of the origin: "scheme://host[:port]" for ftp, http(s), ws(s);
    // for "blob:" the origin of the URL inside when that is http(s); "null" otherwise.
    std::string origin() const;
    bool is_special() const { return is_special_scheme(scheme_); }

    // The query as name/value pairs (form-urlencoded parsing); empty when there is no query.
    QueryPairs query_pairs() const { return form_urlencoded_parse(query_ ? *query_ : std::string_view{}); }

    // Setters with the standard's semantics (tab and newlines removed, the right percent-encode
    // set applied). `value` is given without the leading "?" / "#"; nullopt removes the
    // component, and an empty value leaves an empty one ("x?"). set_query(url.query()) is a
    // no-op. Removing both makes trailing spaces of an opaque path go, as the standard says.
    void set_query(std::optional<std::string_view> value);
    void set_fragment(std::optional<std::string_view> value);
    // The "pathname" setter: ignored (returns false) for URLs with an opaque path. "a/b" on a
    // special URL becomes "/a/b"; "?" and "#" are percent-encoded; "." and ".." are resolved.
    bool set_path(std::string_view value);
    // Sets the query to the form-urlencoded serialisation of `pairs` (none when empty), as
    // URLSearchParams does.
    void set_query_pairs(const QueryPairs& pairs);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend struct UrlParser;
    enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

    void rebuild_href();
    void strip_trailing_spaces_from_opaque_path();

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

namespace url_detail {
// Exposed for tests: the host pieces of the standard.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);  // nullopt on failure
bool ends_in_a_number(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);
// UTS #46 ToASCII as the URL Standard calls it (CheckHyphens=false, CheckBidi=true,
// CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false), then the forbidden domain code point check.
Result<std::string> domain_to_ascii(std::string_view domain);
// RFC 3492 Punycode of code points (no "xn--" prefix). nullopt on failure.
std::optional<std::u32string> punycode_decode(std::string_view input);
std::optional<std::string> punycode_encode(const std::u32string& input);
}  // namespace url_detail

}  // namespace quillomar
