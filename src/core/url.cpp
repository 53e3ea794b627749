// The basic URL parser, serialiser, origin and setters of the URL Standard. The state machine
// follows the standard's states one for one; it works on UTF-8 bytes, which is equivalent
// because every delimiter is ASCII and every non-ASCII byte is in every percent-encode set.
#include "core/url.hpp"
#include "core/text.hpp"

#include <algorithm>

#include "core/json.hpp"  // utf8_lossy, is_valid_utf8
#include "core/utf8.hpp"

namespace quillomar {

namespace {

// The states of the basic parser; run handles one input byte per loop turn in the current state.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The end-of-input value that at() returns outside the input; it cannot match a byte, since bytes
// are read as unsigned char values 0 to 255.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Two code points: an ASCII letter then ":" or "|" (normalised: ":").
bool is_windows_drive_letter(std::string_view s) {
    // Exactly two bytes, so "C:" and "c|" qualify while "C:/" and "1:" do not.
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// A drive letter followed by the end or by /, \, ? or #: "C:/x" and "C:" match, "C:x" does not, so
// "C:x" does not replace a file base's path.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments are also recognised in percent-encoded spellings, case-insensitively: "%2E" is a
// single dot, and ".%2e", "%2E." and "%2e%2E" are double dots.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// This check is used only for opaque hosts; domain hosts go through domain_to_ascii instead.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case 0x20:
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

std::string serialize_ipv4(std::uint32_t v) {
    return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 0xFF) + '.' + std::to_string((v >> 8) & 0xFF) +
           '.' + std::to_string(v & 0xFF);
}

}  // namespace

// The parser needs the private members of Url.
struct UrlParser {
    using HostKind = Url::HostKind;
    // A host's kind with its serialised text, stored together into Url's host_kind_ and host_.
    struct Host {
        HostKind kind;
        std::string text;
    };

    // Bracketed input is IPv6 and keeps its brackets when serialised. With is_opaque (non-special
    // schemes), forbidden bytes are rejected and the rest is C0-encoded, empty input giving an
    // Empty host. Otherwise the text is percent-decoded, repaired to UTF-8 and converted to ASCII,
    // then read as IPv4 when ends_in_a_number holds for it.
    static Result<Host> parse_host(std::string_view input, bool is_opaque) {
        if (!input.empty() && input.front() == '[') {
            // A lone "[" or text without a closing "]" fails before the inner parse.
            if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
            auto address = url_detail::parse_ipv6(input.substr(1, input.size() - 2));
            if (!address) return fail("invalid IPv6 address");
            return Host{HostKind::Ipv6, '[' + url_detail::serialize_ipv6(*address) + ']'};
        }
        if (is_opaque) {
            for (char c : input)
                if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
                    return fail("invalid domain character");
            return Host{input.empty() ? HostKind::Empty : HostKind::Opaque,
                        percent_encode(input, PercentEncodeSet::C0Control)};
        }
        std::string domain = percent_decode(input);
        if (!is_valid_utf8(domain)) domain = utf8_lossy(domain);
        auto ascii = url_detail::domain_to_ascii(domain);
        if (!ascii) return std::unexpected(ascii.error());
        // A domain ending in a number must be a valid IPv4 address; otherwise the whole host fails
        // rather than falling back to a domain.
        if (url_detail::ends_in_a_number(*ascii)) {
            auto v4 = url_detail::parse_ipv4(*ascii);
            if (!v4) return fail("invalid IPv4 address");
            return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
        }
        return Host{HostKind::Domain, std::move(*ascii)};
    }

    static void set_host(Url& url, Host host) {
        url.host_kind_ = host.kind;
        url.host_ = std::move(host.text);
    }

    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
        if (!url.path_.empty()) url.path_.pop_back();
    }

    // The basic URL parser. `input` is already cleaned (tab/newline removed, and trimmed unless
    // this is a setter run with `override`).
    static Result<void> run(std::string_view input, const Url* base, Url& url, std::optional<State> override) {
        // p is signed, so it can step to -1 when a state restarts from the first byte.
        const auto n = static_cast<std::ptrdiff_t>(input.size());
        std::ptrdiff_t p = 0;
        std::string buffer;
        // Per-run flags: an "@" already met in the authority, being inside "[...]" in a host, and
        // a ":" already splitting the user name from the password.
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        // Setters pass override to start in a later state; several states then treat ?, # and
        // drive letters differently.
        State state = override ? *override : State::SchemeStart;
        const auto at = [&](std::ptrdiff_t i) -> int {
            return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
        };
        // The text after the current byte, used to peek at the next character.
        const auto remaining = [&]() {
            return p + 1 < n ? input.substr(static_cast<std::size_t>(p + 1)) : std::string_view{};
        };
        // The text from the current byte on, used for the drive-letter test.
        const auto rest_from_pointer = [&]() {
            return p < n ? input.substr(static_cast<std::size_t>(p)) : std::string_view{};
        };

        // p runs from 0 to n inclusive, so every state sees one kEof at p == n. A state that
        // decrements p hands the same byte to its successor, because the loop increments p
        // afterwards. Early returns are the only failures.
        for (;;) {
            const int c = at(p);
            // Recomputed every turn because the Scheme, Relative and File states assign scheme_
            // mid-parse.
            const bool special = url.is_special();
            switch (state) {
                case State::SchemeStart:
                    // A non-letter first byte means there is no scheme; --p hands that byte to
                    // NoScheme.
                    if (is_alpha(c)) {
                        buffer += ascii_lower(static_cast<char>(c));
                        state = State::Scheme;
                    } else {
                        state = State::NoScheme;
                        --p;
                    }
                    break;

                case State::Scheme:
                    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                        buffer += ascii_lower(static_cast<char>(c));
                    } else if (c == ':') {
                        url.scheme_ = std::move(buffer);
                        buffer.clear();
                        // A special scheme equal to the base's, as in "http:foo" against an http
                        // base, may still be relative. Other special schemes need an authority,
                        // and a non-special scheme followed by "/" may have one. Anything else
                        // becomes an opaque path, as in "mailto:x".
                        if (url.scheme_ == "file") {
                            state = State::File;
                        } else if (url.is_special() && base && base->scheme_ == url.scheme_) {
                            state = State::SpecialRelativeOrAuthority;
                        } else if (url.is_special()) {
                            state = State::SpecialAuthoritySlashes;
                        } else if (remaining().starts_with('/')) {
                            state = State::PathOrAuthority;
                            // Steps onto the first "/", so PathOrAuthority sees the byte after it.
                            ++p;
                        } else {
                            url.opaque_path_ = true;
                            url.opaque_path_text_.clear();
                            state = State::OpaquePath;
                        }
                    } else {
                        // Any other byte before ":" means the text was no scheme, as in "a b:c"; p
                        // = -1 restarts the whole input from byte 0 in NoScheme.
                        buffer.clear();
                        state = State::NoScheme;
                        p = -1;
                    }
                    break;

                case State::NoScheme:
                    // A base with an opaque path accepts only a bare fragment: "#x" against
                    // "mailto:a?b" gives "mailto:a?b#x".
                    if (!base) return fail("relative URL without a base");
                    if (base->opaque_path_ && c != '#') return fail("relative URL with a cannot-be-a-base base");
                    if (base->opaque_path_) {
                        url.scheme_ = base->scheme_;
                        url.opaque_path_ = true;
                        url.opaque_path_text_ = base->opaque_path_text_;
                        url.query_ = base->query_;
                        url.fragment_ = "";
                        state = State::Fragment;
                    } else if (base->scheme_ != "file") {
                        state = State::Relative;
                        --p;
                    } else {
                        state = State::File;
                        --p;
                    }
                    break;

                case State::SpecialRelativeOrAuthority:
                    // Two slashes start a new authority; anything else, a single slash included,
                    // is resolved against the base.
                    if (c == '/' && remaining().starts_with('/')) {
                        state = State::SpecialAuthorityIgnoreSlashes;
                        ++p;
                    } else {
                        state = State::Relative;
                        --p;
                    }
                    break;

                case State::PathOrAuthority:
                    if (c == '/') {
                        state = State::Authority;
                    } else {
                        state = State::Path;
                        --p;
                    }
                    break;

                case State::Relative:
                    url.scheme_ = base->scheme_;
                    if (c == '/' || (url.is_special() && c == '\\')) {
                        state = State::RelativeSlash;
                    } else {
                        url.username_ = base->username_;
                        url.password_ = base->password_;
                        url.host_kind_ = base->host_kind_;
                        url.host_ = base->host_;
                        url.port_ = base->port_;
                        url.path_ = base->path_;
                        url.query_ = base->query_;
                        if (c == '?') {
                            url.query_ = "";
                            state = State::Query;
                        } else if (c == '#') {
                            url.fragment_ = "";
                            state = State::Fragment;
                        } else if (c != kEof) {
                            url.query_.reset();
                            shorten_path(url);
                            state = State::Path;
                            --p;
                        }
                    }
                    break;

                case State::RelativeSlash:
                    if (special && (c == '/' || c == '\\')) {
                        state = State::SpecialAuthorityIgnoreSlashes;
                    } else if (c == '/') {
                        state = State::Authority;
                    } else {
                        url.username_ = base->username_;
                        url.password_ = base->password_;
                        url.host_kind_ = base->host_kind_;
                        url.host_ = base->host_;
                        url.port_ = base->port_;
                        state = State::Path;
                        --p;
                    }
                    break;

                // Special schemes always get an authority, slashes or not: "http:example.com"
                // without an http base takes example.com as its host.
                case State::SpecialAuthoritySlashes:
                    if (c == '/' && remaining().starts_with('/')) {
                        state = State::SpecialAuthorityIgnoreSlashes;
                        ++p;
                    } else {
                        state = State::SpecialAuthorityIgnoreSlashes;
                        --p;
                    }
                    break;

                case State::SpecialAuthorityIgnoreSlashes:
                    if (c != '/' && c != '\\') {
                        state = State::Authority;
                        --p;
                    }
                    break;

                case State::Authority:
                    if (c == '@') {
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        for (char bc : buffer) {
                            // Only the first ":" across all userinfo parts splits the user name
                            // from the password; later ones are encoded into the password.
                            if (bc == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            std::string& target = password_token_seen ? url.password_ : url.username_;
                            target += percent_encode(std::string_view(&bc, 1), PercentEncodeSet::Userinfo);
                        }
                        buffer.clear();
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        if (at_sign_seen && buffer.empty()) return fail("empty host");
                        p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                        buffer.clear();
                        state = State::Host;
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::Host:
                    // Colons inside brackets belong to an IPv6 address, not to the port.
                    if (c == ':' && !inside_brackets) {
                        if (buffer.empty()) return fail("empty host");
                        // Non-special schemes get opaque hosts; special schemes get domain or IP
                        // hosts.
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::unexpected(host.error());
                        set_host(url, std::move(*host));
                        buffer.clear();
                        state = State::Port;
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        // The delimiter is handed back to PathStart.
                        --p;
                        if (special && buffer.empty()) return fail("empty host");
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::unexpected(host.error());
                        set_host(url, std::move(*host));
                        buffer.clear();
                        state = State::PathStart;
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::Port:
                    if (is_digit(c)) {
                        buffer += static_cast<char>(c);
                        // Leading zeros are fine; anything longer than 5 significant digits is not.
                        if (buffer.size() > 5 && buffer.front() == '0') buffer.erase(0, 1);
                        // For "0000080", the sixth digit makes "000000", which is trimmed to
                        // "00000", and so on until "00080". "100000" fails, because its sixth
                        // digit leaves no leading zero to drop.
                        if (buffer.size() > 5) return fail("invalid port number");
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        if (!buffer.empty()) {
                            unsigned long port = std::stoul(buffer);
                            if (port > 65535) return fail("invalid port number");
                            auto def = Url::default_port(url.scheme_);
                            if (def && *def == port)
                                url.port_.reset();
                            else
                                url.port_ = static_cast<std::uint16_t>(port);
                            buffer.clear();
                        }
                        state = State::PathStart;
                        --p;
                    } else {
                        return fail("invalid port number");
                    }
                    break;

                case State::File:
                    // Reached for the file scheme or for a relative input against a file base; the
                    // host starts out empty.
                    url.scheme_ = "file";
                    url.host_kind_ = HostKind::Empty;
                    url.host_.clear();
                    if (c == '/' || c == '\\') {
                        state = State::FileSlash;
                    } else if (base && base->scheme_ == "file") {
                        url.host_kind_ = base->host_kind_;
                        url.host_ = base->host_;
                        url.path_ = base->path_;
                        url.query_ = base->query_;
                        if (c == '?') {
                            url.query_ = "";
                            state = State::Query;
                        } else if (c == '#') {
                            url.fragment_ = "";
                            state = State::Fragment;
                        } else if (c != kEof) {
                            url.query_.reset();
                            // Input that starts with a drive letter replaces the base's path
                            // entirely instead of resolving against it.
                            if (!starts_with_windows_drive_letter(rest_from_pointer()))
                                shorten_path(url);
                            else
                                url.path_.clear();
                            state = State::Path;
                            --p;
                        }
                    } else {
                        state = State::Path;
                        --p;
                    }
                    break;

                case State::FileSlash:
                    if (c == '/' || c == '\\') {
                        state = State::FileHost;
                    } else {
                        if (base && base->scheme_ == "file") {
                            url.host_kind_ = base->host_kind_;
                            url.host_ = base->host_;
                            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->path_.empty() &&
                                is_normalized_windows_drive_letter(base->path_[0]))
                                url.path_.push_back(base->path_[0]);
                        }
                        state = State::Path;
                        --p;
                    }
                    break;

                case State::FileHost:
                    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        --p;
                        if (!override && is_windows_drive_letter(buffer)) {
                            // The drive letter quirk: the buffer is kept and becomes the first
                            // path segment.
                            state = State::Path;
                        } else if (buffer.empty()) {
                            url.host_kind_ = HostKind::Empty;
                            url.host_.clear();
                            state = State::PathStart;
                        } else {
                            auto host = parse_host(buffer, false);
                            if (!host) return std::unexpected(host.error());
                            // The host "localhost" is stored as an empty host.
                            if (host->text == "localhost") host = Host{HostKind::Empty, ""};
                            set_host(url, std::move(*host));
                            buffer.clear();
                            state = State::PathStart;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::PathStart:
                    // Special paths always start with one slash, which is consumed here when
                    // present.
                    if (special) {
                        state = State::Path;
                        if (c != '/' && c != '\\') --p;
                    } else if (!override && c == '?') {
                        url.query_ = "";
                        state = State::Query;
                    } else if (!override && c == '#') {
                        url.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        state = State::Path;
                        if (c != '/') --p;
                    } else if (override && url.host_kind_ == HostKind::None) {
                        url.path_.emplace_back();
                    }
                    break;

                case State::Path:
                    // A segment ends at a slash, at the end of input or, outside setters, at ? or
                    // #; a setter's ? and # stay in the path.
                    if (c == kEof || c == '/' || (special && c == '\\') || (!override && (c == '?' || c == '#'))) {
                        const bool slash = c == '/' || (special && c == '\\');
                        // "/a/b/../c" gives segments [a, c]. A trailing ".." or "." leaves an
                        // empty last segment, so "/a/b/.." and "/a/." both give "/a/". A "."
                        // followed by a slash adds nothing.
                        if (is_double_dot(buffer)) {
                            shorten_path(url);
                            if (!slash) url.path_.emplace_back();
                        } else if (is_single_dot(buffer) && !slash) {
                            url.path_.emplace_back();
                        } else if (!is_single_dot(buffer)) {
                            // A first file segment "C|" is normalised to "C:".
                            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                                buffer[1] = ':';
                            url.path_.push_back(std::move(buffer));
                        }
                        buffer.clear();
                        if (c == '?') {
                            url.query_ = "";
                            state = State::Query;
                        } else if (c == '#') {
                            url.fragment_ = "";
                            state = State::Fragment;
                        }
                    } else {
                        // Bytes are encoded as they are buffered, so the buffer holds the
                        // segment's serialised form.
                        const char ch = static_cast<char>(c);
                        buffer += percent_encode(std::string_view(&ch, 1), PercentEncodeSet::Path);
                    }
                    break;

                case State::OpaquePath:
                    // An opaque path is one string that is never split into segments; each byte
                    // gets C0-control encoding.
                    if (c == '?') {
                        url.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        const char ch = static_cast<char>(c);
                        url.opaque_path_text_ += percent_encode(std::string_view(&ch, 1), PercentEncodeSet::C0Control);
                    }
                    break;

                case State::Query:
                    // The query is buffered raw and encoded in one pass at its end, with
                    // SpecialQuery for special schemes; in a setter, "#" is query text.
                    if ((!override && c == '#') || c == kEof) {
                        *url.query_ +=
                            percent_encode(buffer, special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                        buffer.clear();
                        if (c == '#') {
                            url.fragment_ = "";
                            state = State::Fragment;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::Fragment:
                    // The fragment takes every remaining byte, "#" included, each encoded as it
                    // arrives.
                    if (c != kEof) {
                        const char ch = static_cast<char>(c);
                        *url.fragment_ += percent_encode(std::string_view(&ch, 1), PercentEncodeSet::Fragment);
                    }
                    break;
            }
            if (p >= n) break;
            ++p;
        }
        return {};
    }
};

namespace {

// Input of the basic URL parser: valid UTF-8, ASCII tab and newline removed, and (when parsing
// from scratch) leading and trailing C0 control or space trimmed.
std::string clean_input(std::string_view input, bool trim) {
    // Invalid UTF-8 is replaced first, so the parser only sees valid UTF-8.
    std::string repaired;
    if (!is_valid_utf8(input)) {
        repaired = utf8_lossy(input);
        input = repaired;
    }
    if (trim) {
        const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
        input = utf8::trim_end_if(utf8::trim_start_if(input, c0_or_space), c0_or_space);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

// Parses from SchemeStart, against base when one is given, and builds href once at the end; on
// failure no Url is returned.
Result<Url> Url::parse(std::string_view input, const Url* base) {
    Url url;
    auto done = UrlParser::run(clean_input(input, true), base, url, std::nullopt);
    if (!done) return std::unexpected(done.error());
    url.rebuild_href();
    return url;
}

// Port uses this to drop explicit default ports; file has none.
std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// file counts as special but has no default port.
bool Url::is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Port never stores a default port, so this supplies it back, e.g. 443 for an https URL without a
// port.
std::optional<std::uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment gets a leading "/": [a, b] gives "/a/b", [] gives "" and [""] gives "/".
std::string Url::path() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = Url::parse(path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string out = scheme_ + "://" + host_;
        if (port_) out += ':' + std::to_string(*port_);
        return out;
    }
    return "null";
}

void Url::rebuild_href() {
    std::string out = scheme_;
    out += ':';
    // Userinfo and port are written only when there is a host. A password without a user name is
    // still written, as ":p@".
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    }
    // Without a host, a path starting with an empty segment would serialise as "//..." and read
    // back as an authority, so "/." is inserted: path ["", "x"] on a "foo:" URL gives "foo:/.//x".
    if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += path();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    href_ = std::move(out);
}

// Trailing spaces of an opaque path are dropped only when neither a query nor a fragment follows
// it.
void Url::strip_trailing_spaces_from_opaque_path() {
    if (!opaque_path_ || fragment_ || query_) return;
    while (!opaque_path_text_.empty() && opaque_path_text_.back() == ' ') opaque_path_text_.pop_back();
}

// A missing value removes the query outright. Otherwise the query is reset to empty and filled by
// the Query state with override, so "#" stays query text and nothing is trimmed.
void Url::set_query(std::optional<std::string_view> value) {
    if (!value) {
        query_.reset();
        strip_trailing_spaces_from_opaque_path();
    } else {
        query_ = "";
        // The query state never fails.
        (void)UrlParser::run(clean_input(*value, false), nullptr, *this, State::Query);
    }
    rebuild_href();
}

// Works like set_query, for the fragment.
void Url::set_fragment(std::optional<std::string_view> value) {
    if (!value) {
        fragment_.reset();
        strip_trailing_spaces_from_opaque_path();
    } else {
        fragment_ = "";
        (void)UrlParser::run(clean_input(*value, false), nullptr, *this, State::Fragment);
    }
    rebuild_href();
}

// Returns false and changes nothing for an opaque path. Otherwise the value is parsed again from
// PathStart, so dot segments are resolved: "a/../b" gives the single segment b.
bool Url::set_path(std::string_view value) {
    if (opaque_path_) return false;
    path_.clear();
    (void)UrlParser::run(clean_input(value, false), nullptr, *this, State::PathStart);
    rebuild_href();
    return true;
}

// An empty list removes the query rather than emptying it; otherwise the form-urlencoded text is
// stored directly, bypassing the Query state's encoding.
void Url::set_query_pairs(const QueryPairs& pairs) {
    if (pairs.empty()) {
        set_query(std::nullopt);
        return;
    }
    query_ = form_urlencoded_serialize(pairs);
    rebuild_href();
}

}  // namespace quillomar
