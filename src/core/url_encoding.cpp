// Percent-encoding, encodeURIComponent and application/x-www-form-urlencoded.
#include "core/json.hpp"  // utf8_lossy, is_valid_utf8
#include "core/url.hpp"

namespace quillomar {

namespace {

// Upper-case hex digits, indexed by a 4-bit nibble.
constexpr char kHex[] = "0123456789ABCDEF";

// Each lambda widens the one before it (query, then path, then userinfo, then component), so each
// set contains the smaller ones as the enum lists them. Bytes below 0x20 or above 0x7E, DEL
// included, are in every set. The ranges '[' to '^', '$' to '&' and '\'' to ')' cover "[\]^",
// "$%&" and "'()". Fragment is not built on query, so '#' stays literal there.
bool in_set(unsigned char c, PercentEncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    const auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
    const auto userinfo = [&] {
        return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    };
    const auto component = [&] { return userinfo() || (c >= '$' && c <= '&') || c == '+' || c == ','; };
    switch (set) {
        case PercentEncodeSet::C0Control: return false;
        case PercentEncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case PercentEncodeSet::Query: return query();
        case PercentEncodeSet::SpecialQuery: return query() || c == '\'';
        case PercentEncodeSet::Path: return path();
        case PercentEncodeSet::Userinfo: return userinfo();
        case PercentEncodeSet::Component: return component();
        case PercentEncodeSet::FormUrlencoded: return component() || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// High nibble first: 0xE9 gives "%E9".
void append_encoded(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// The form-urlencoded byte serialiser: space as "+".
void append_form(std::string& out, std::string_view text) {
    // Only this serialiser writes space as '+'; percent_encode with the same set writes "%20".
    for (unsigned char c : text) {
        if (c == ' ')
            out += '+';
        else if (in_set(c, PercentEncodeSet::FormUrlencoded))
            append_encoded(out, c);
        else
            out += static_cast<char>(c);
    }
}

}  // namespace

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string out;
    out.reserve(input.size());
    for (unsigned char c : input) {
        if (in_set(c, set))
            append_encoded(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Needs two characters after '%': for "%41" (size 3) at i=0, 2 < 3 holds. A trailing "%"
        // or "%4" is copied unchanged.
        if (input[i] == '%' && i + 2 < input.size()) {
            int hi = hex_value(input[i + 1]), lo = hex_value(input[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Either hex case is accepted: "%2f" gives 2*16+15 = 47, '/'.
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's ++i then moves past them.
                i += 2;
                continue;
            }
        }
        out += input[i];
    }
    return out;
}

std::string encode_uri_component(std::string_view input) {
    std::string repaired;
    // Repairs only when needed, so valid input is read without a copy; `repaired` lives in the
    // enclosing scope so that `input` can keep viewing it.
    if (!is_valid_utf8(input)) {
        repaired = utf8_lossy(input);
        input = repaired;
    }
    std::string out;
    out.reserve(input.size());
    for (unsigned char c : input) {
        // Bytes of multibyte UTF-8 are all at least 0x80, so each is encoded on its own.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep)
            out += static_cast<char>(c);
        else
            append_encoded(out, c);
    }
    return out;
}

QueryPairs form_urlencoded_parse(std::string_view input) {
    QueryPairs pairs;
    // '+' becomes a space before decoding, so "a+%2B" decodes to "a +" and an encoded plus
    // survives.
    const auto decode = [](std::string_view bytes) {
        std::string plus(bytes);
        for (char& c : plus)
            if (c == '+') c = ' ';
        std::string decoded = percent_decode(plus);
        return is_valid_utf8(decoded) ? decoded : utf8_lossy(decoded);
    };
    std::size_t start = 0;
    // The `<=` lets the text after the last '&' be read; empty input gives one empty sequence,
    // which is skipped. For "a=1&&b" the result is ("a","1"), ("b","").
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view sequence = input.substr(start, end - start);
        if (!sequence.empty()) {
            // Only the first '=' splits: "a=b=c" gives ("a","b=c").
            std::size_t eq = sequence.find('=');
            if (eq == std::string_view::npos)
                pairs.emplace_back(decode(sequence), std::string{});
            else
                pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        // '&' goes before every pair but the first; '=' is written even for an empty value, so
        // ("a","") becomes "a=".
        if (!first) out += '&';
        first = false;
        append_form(out, name);
        out += '=';
        append_form(out, value);
    }
    return out;
}

}  // namespace quillomar
