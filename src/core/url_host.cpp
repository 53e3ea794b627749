// Host pieces of the URL Standard: IPv4 and IPv6 addresses, Punycode and domain to ASCII.
//
// Domain to ASCII is UTS #46 ToASCII with the URL Standard's options (CheckHyphens=false,
// CheckBidi, CheckJoiners, UseSTD3ASCIIRules=false, non-transitional, VerifyDnsLength=false).
// ASCII labels are only lower-cased (the standard's fast path). Other labels go through libidn2
// in non-transitional TR46 mode (IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT), which maps, normalises
// and checks as UTS #46 does, plus IDNA2008 checks that browsers do not make; each of those is
// worked around:
//  - IDNA2008 DISALLOWED/CONTEXTO/UNASSIGNED code points that UTS #46 accepts (symbols and
//    emoji such as U+2603, U+0640): the label is retried in transitional mode
//    (IDN2_TRANSITIONAL, as curl does), which maps exactly like non-transitional mode except for
//    the deviation characters; sharp s and final sigma are swapped for stand-ins mapping to
//    themselves and swapped back in the result. Transitional mode checks neither joiners nor
//    the Bidi rule, so labels with ZWJ/ZWNJ or right-to-left code points are refused there.
//  - hyphen rules ("-x", "ab--x" are fine in URLs): hyphens are swapped for an ASCII stand-in and
//    swapped back in the Punycode.
//  - label and domain length limits: long labels are mapped in pieces and encoded here.
//  - libidn2's A-label round trip refuses basic code points other than LDH and "_": it is off
//    (IDN2_NO_ALABEL_ROUNDTRIP) and every A-label, given or produced, is verified here instead.
// Not done: the Bidi rule across the labels of a Bidi domain name (libidn2 checks each label
// containing right-to-left code points on its own), as in Node 20.
#include "core/url.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <idn2.h>

#include <algorithm>
#include <limits>

namespace quillomar::url_detail {

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8 <-> code points (the input is valid UTF-8 here)

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Char c = utf8::decode(s, i);
        out += c.cp;
        i += c.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string u32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool starts_with_xn(std::string_view s) {
    return s.size() >= 4 && (s[0] == 'x' || s[0] == 'X') && (s[1] == 'n' || s[1] == 'N') && s[2] == '-' && s[3] == '-';
}

// ---------------------------------------------------------------------------------------------
// Punycode (RFC 3492)

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

int decode_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

// ---------------------------------------------------------------------------------------------
// libidn2

std::vector<std::string_view> split_dots(std::string_view s);

constexpr int kNonTransitional = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;
constexpr int kTransitional = IDN2_TRANSITIONAL | IDN2_NFC_INPUT;
const char* const kIdnaError = "invalid international domain name";

// An ASCII result or a libidn2 error code.
struct Mapped {
    int rc = IDN2_OK;
    std::string ascii;
};

Mapped idn2(const std::string& text, int flags) {
    std::uint8_t* out = nullptr;
    Mapped r;
    // libidn2's own A-label round trip rejects basic code points other than letters, digits, '-'
    // and '_' that browsers accept ("a+\u00fc"); A-labels are verified here instead (valid_alabel).
    r.rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &out, flags | IDN2_NO_ALABEL_ROUNDTRIP);
    if (r.rc == IDN2_OK && out) r.ascii = reinterpret_cast<const char*>(out);
    idn2_free(out);
    return r;
}

// Code points of right-to-left scripts (Bidi classes R, AL and the Arabic digits AN live there).
bool is_rtl(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Errors that come from IDNA2008's stricter repertoire, not from UTS #46.
bool idna2008_only(int rc) {
    return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
}
bool hyphen_error(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }
bool length_error(int rc) {
    return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// Replaces code points in the dot-separated labels of an ASCII libidn2 result: each "xn--" label
// is decoded, `swap` applied and re-encoded. nullopt when a label does not decode.
template <class F>
std::optional<std::string> rewrite_labels(std::string_view ascii, F swap) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = ascii.find('.', start);
        std::string_view label =
            ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (starts_with_xn(label)) {
            auto decoded = punycode_decode(label.substr(4));
            if (!decoded) return std::nullopt;
            for (char32_t& c : *decoded) c = swap(c);
            auto encoded = punycode_encode(*decoded);
            if (!encoded) return std::nullopt;
            out += "xn--";
            out += *encoded;
        } else {
            out += label;
        }
        if (dot == std::string_view::npos) break;
        out += '.';
        start = dot + 1;
    }
    return out;
}

// Non-transitional processing of a label, with the transitional fallback for code points that
// only IDNA2008 rejects.
Mapped map_label_core(const std::string& label) {
    Mapped r = idn2(label, kNonTransitional);
    if (r.rc == IDN2_OK || !idna2008_only(r.rc)) return r;

    std::u32string cps = utf8_to_u32(label);
    // Transitional mode does not check joiners (it removes them) nor the Bidi rule: labels that
    // need either are refused.
    if (std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c == 0x200C || c == 0x200D || is_rtl(c); }))
        return r;
    // Deviation characters map differently in transitional mode: stand-ins that are valid,
    // map to themselves and, like the originals, never compose under NFC.
    constexpr char32_t kDeviations[] = {0x00DF, 0x03C2};
    constexpr char32_t kCandidates[] = {0x4E00, 0x4E01, 0x4E03, 0x4E07, 0x4E08, 0x4E09};
    char32_t stand_in[2] = {0, 0};
    std::size_t next = 0;
    for (std::size_t d = 0; d < 2; ++d) {
        if (std::find(cps.begin(), cps.end(), kDeviations[d]) == cps.end()) continue;
        while (next < std::size(kCandidates) && std::find(cps.begin(), cps.end(), kCandidates[next]) != cps.end())
            ++next;
        if (next == std::size(kCandidates)) return r;
        stand_in[d] = kCandidates[next++];
        std::replace(cps.begin(), cps.end(), kDeviations[d], stand_in[d]);
    }
    Mapped t = idn2(u32_to_utf8(cps), kTransitional);
    if (t.rc != IDN2_OK) return hyphen_error(t.rc) ? t : r;
    if (stand_in[0] || stand_in[1]) {
        auto back = rewrite_labels(t.ascii, [&](char32_t c) {
            if (stand_in[0] && c == stand_in[0]) return kDeviations[0];
            if (stand_in[1] && c == stand_in[1]) return kDeviations[1];
            return c;
        });
        if (!back) return Mapped{IDN2_PUNYCODE_BAD_INPUT, {}};
        t.ascii = std::move(*back);
    }
    return t;
}

// map_label_core without the hyphen rules.
Mapped map_label_hyphens(const std::string& label) {
    Mapped r = map_label_core(label);
    if (r.rc == IDN2_OK || !hyphen_error(r.rc)) return r;
    // The hyphens become a stand-in: an ASCII character that is not in the label (nor anything
    // mapping to it). ASCII characters are basic code points: Punycode copies them verbatim
    // before its last '-' and its deltas do not depend on their values, so swapping back in the
    // text is exact. All candidates have joining type U like '-', and for the Bidi rule ES ('-',
    // '+') and ON (the others) are allowed and refused in the same positions.
    std::u32string cps = utf8_to_u32(label);
    for (char32_t c : cps)
        if ((c >= 0xFE50 && c <= 0xFE6B) || (c >= 0x207A && c <= 0x207C) || (c >= 0x208A && c <= 0x208C) || c == 0xFB29)
            return r;
    char32_t stand_in = 0;
    for (char32_t candidate : U"+_*!~$&'(),;=") {
        const char32_t fullwidth = candidate - 0x21 + 0xFF01;
        if (candidate &&
            std::none_of(cps.begin(), cps.end(), [&](char32_t c) { return c == candidate || c == fullwidth; })) {
            stand_in = candidate;
            break;
        }
    }
    if (!stand_in) return r;
    for (char32_t& c : cps)
        if (c == U'-' || c == 0xFF0D) c = stand_in;
    Mapped s = map_label_core(u32_to_utf8(cps));
    if (s.rc != IDN2_OK) return r;
    std::replace(s.ascii.begin(), s.ascii.end(), static_cast<char>(stand_in), '-');
    return s;
}

// Where a label may be cut for mapping it in pieces: before a letter that is a normalisation
// starter never composing with what precedes it, and not right after a joiner (whose context
// rules look at both neighbours).
bool safe_piece_start(char32_t prev, char32_t c) {
    if (prev == 0x200C || prev == 0x200D) return false;
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) || (c >= 0x0386 && c <= 0x03FF) ||
           (c >= 0x0400 && c <= 0x0481) || (c >= 0x05D0 && c <= 0x05EA) || (c >= 0x0621 && c <= 0x064A) ||
           (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

// The label as code points after mapping, for labels too long for libidn2 (which enforces the
// DNS limits): mapped in pieces of a few code points cut where safe_piece_start allows.
std::optional<std::u32string> map_long_label(const std::string& label) {
    constexpr std::size_t kPiece = 8;
    std::u32string cps = utf8_to_u32(label);
    std::u32string mapped;
    std::size_t start = 0;
    while (start < cps.size()) {
        std::size_t end = start + 1;
        while (end < cps.size() && !(end - start >= kPiece && safe_piece_start(cps[end - 1], cps[end]))) ++end;
        std::string piece = u32_to_utf8(std::u32string_view(cps).substr(start, end - start));
        if (is_ascii(piece)) {
            for (char c : ascii_lower(piece)) mapped += static_cast<char32_t>(c);
        } else {
            Mapped m = map_label_hyphens(piece);
            if (m.rc != IDN2_OK || m.ascii.find('.') != std::string::npos) return std::nullopt;
            if (starts_with_xn(m.ascii)) {
                auto decoded = punycode_decode(std::string_view(m.ascii).substr(4));
                if (!decoded) return std::nullopt;
                mapped += *decoded;
            } else {
                for (char c : m.ascii) mapped += static_cast<char32_t>(c);
            }
        }
        start = end;
    }
    return mapped;
}

// A label's ASCII form after mapping (possibly several labels if mapping made dots); A-labels in
// it are not verified yet.
std::optional<std::string> map_label(const std::string& label) {
    Mapped m = map_label_hyphens(label);
    if (m.rc == IDN2_OK) return std::move(m.ascii);
    if (!length_error(m.rc)) return std::nullopt;
    auto mapped = map_long_label(label);
    if (!mapped) return std::nullopt;
    if (std::all_of(mapped->begin(), mapped->end(), [](char32_t c) { return c < 0x80; })) return u32_to_utf8(*mapped);
    auto encoded = punycode_encode(*mapped);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

// A lower-case "xn--" label is valid when it decodes to a non-ASCII label that does not itself
// begin with "xn--" and that processing leaves as it is (valid code points, NFC, and libidn2's
// joiner and Bidi checks).
bool valid_alabel(std::string_view alabel) {
    auto decoded = punycode_decode(alabel.substr(4));
    if (!decoded || decoded->empty() ||
        std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; }))
        return false;
    if (decoded->size() >= 4 && (*decoded)[0] == U'x' && (*decoded)[1] == U'n' && (*decoded)[2] == U'-' &&
        (*decoded)[3] == U'-')
        return false;
    auto again = map_label(u32_to_utf8(*decoded));
    return again && *again == alabel;
}

// A label with non-ASCII code points to ASCII.
Result<std::string> unicode_label_to_ascii(const std::string& label) {
    auto out = map_label(label);
    if (!out) return fail(kIdnaError);
    // Every A-label in the result is checked as UTS #46 checks A-labels: this catches labels
    // that map to an ASCII "xn--" label as well as the "xn--" rule of CheckHyphens=false.
    for (std::string_view part : split_dots(*out))
        if (starts_with_xn(part) && !valid_alabel(part)) return fail(kIdnaError);
    return std::move(*out);
}

// Punycode is quadratic in the label length; labels needing IDNA beyond this many bytes (far
// beyond anything DNS or a browser's user would see) are refused instead.
constexpr std::size_t kMaxIdnaLabel = 4096;

Result<std::string> label_to_ascii(std::string_view label) {
    if (label.empty()) return std::string{};
    if (label.size() > kMaxIdnaLabel && (!is_ascii(label) || starts_with_xn(label))) return fail(kIdnaError);
    if (!is_ascii(label)) return unicode_label_to_ascii(std::string(label));
    std::string lower = ascii_lower(label);
    if (starts_with_xn(lower) && !valid_alabel(lower)) return fail(kIdnaError);
    return lower;
}

bool is_forbidden_domain_code_point(unsigned char c) {
    switch (c) {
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
        case '|':
        case '%':
        case 0x7F: return true;
        default: return c < 0x20;
    }
}

int ipv4_digit(char c, int radix) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < radix ? v : -1;
}

// The IPv4 number parser; values above 2^32 are reported as 2^32 + 1.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kTooBig = (std::uint64_t{1} << 32) + 1;
    for (char c : input) {
        int d = ipv4_digit(c, radix);
        if (d < 0) return std::nullopt;
        value = std::min(value * radix + d, kTooBig);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string output;
    std::size_t basic_end = input.rfind('-');
    std::size_t in = 0;
    if (basic_end != std::string_view::npos) {
        for (std::size_t j = 0; j < basic_end; ++j) {
            if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
            output += static_cast<char32_t>(input[j]);
        }
        in = basic_end + 1;
    }
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            int digit = decode_digit(input[in++]);
            if (digit < 0) return std::nullopt;
            const auto d = static_cast<std::uint32_t>(digit);
            if (d > (kMax - i) / w) return std::nullopt;
            i += d * w;
            std::uint32_t t = threshold(k, bias);
            if (d < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > kMax - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string output;
    for (char32_t c : input)
        if (c < 0x80) output += static_cast<char>(c);
    const auto b = static_cast<std::uint32_t>(output.size());
    std::uint32_t h = b;
    if (b > 0) output += '-';
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t n = kInitialN, delta = 0;
    std::uint32_t bias = kInitialBias;
    while (h < input.size()) {
        std::uint64_t m = kMax + 1;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (h + 1);
        if (delta > kMax) return std::nullopt;
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta > kMax) return std::nullopt;
            if (c == n) {
                std::uint64_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    output += encode_digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                output += encode_digit(static_cast<std::uint32_t>(q));
                bias = adapt(static_cast<std::uint32_t>(delta), h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // The standard's fast path: ASCII without A-labels is only lower-cased.
        result = ascii_lower(domain);
        bool has_alabel = false;
        for (std::string_view label : split_dots(result)) has_alabel = has_alabel || starts_with_xn(label);
        if (has_alabel) {
            std::string joined;
            bool first = true;
            for (std::string_view label : split_dots(result)) {
                auto ascii = label_to_ascii(label);
                if (!ascii) return ascii;
                if (!first) joined += '.';
                first = false;
                joined += *ascii;
            }
            result = std::move(joined);
        }
    } else {
        // NUL would cut the C strings handed to libidn2.
        if (domain.find('\0') != std::string_view::npos) return fail("invalid domain character");
        // Labels are separated by "." and the three dots UTS #46 maps to it.
        std::string dotted;
        dotted.reserve(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) {
            std::string_view rest = domain.substr(i);
            if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
                rest.starts_with("\xEF\xBD\xA1")) {
                dotted += '.';
                i += 2;
            } else {
                dotted += domain[i];
            }
        }
        bool first = true;
        for (std::string_view label : split_dots(dotted)) {
            auto ascii = label_to_ascii(label);
            if (!ascii) return ascii;
            if (!first) result += '.';
            first = false;
            result += *ascii;
        }
    }
    if (result.empty()) return fail("empty host");
    for (char c : result)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
    return result;
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    const auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    const auto hex = [](int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && hex(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    static constexpr char kHexLower[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xF;
            if (d || started || shift == 0) {
                out += kHexLower[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace quillomar::url_detail
