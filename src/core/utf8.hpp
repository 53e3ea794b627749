// UTF-8 decoding, the Unicode White_Space property, and trimming (Unicode and ASCII).
#pragma once

#include <cstddef>
#include <string_view>

namespace quillomar::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One character read from UTF-8 text.
struct Char {
    char32_t cp = kReplacement;  // U+FFFD when not valid
    std::size_t len = 1;         // bytes: the whole sequence, else the maximal invalid subpart (at least 1)
    bool valid = false;
};

// Well-formed UTF-8 only: overlong forms, surrogates and code points past U+10FFFF are invalid.
// `i` must be inside `s`. Inline: the lossy conversions and counts call it per character.
inline Char decode(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1, true};
    std::size_t n;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return {};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {kReplacement, k, false};
        const auto t = static_cast<unsigned char>(s[i + k]);
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return {kReplacement, k, false};
        cp = (cp << 6) | (t & 0x3Fu);
    }
    return {cp, n, true};
}

// The structure only: a lead byte of a 2-, 3- or 4-byte form followed by as many continuation
// bytes. Overlong forms and surrogates pass; anything else is one invalid byte.
Char decode_loose(std::string_view s, std::size_t i);

// Which decoding a trim reads the text with.
enum class Form { strict, loose };

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without leading and trailing Unicode white space; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view s, Form form = Form::strict);

// ASCII trims for protocol and file text. The default set is the C locale's white space.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

template <class Trimmed>
constexpr std::string_view trim_start_if(std::string_view s, Trimmed trimmed) {
    while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
    return s;
}

template <class Trimmed>
constexpr std::string_view trim_end_if(std::string_view s, Trimmed trimmed) {
    while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::string_view trim_ascii_start(std::string_view s, std::string_view bytes = kAsciiSpace) {
    return trim_start_if(s, [bytes](char c) { return bytes.find(c) != std::string_view::npos; });
}

constexpr std::string_view trim_ascii_end(std::string_view s, std::string_view bytes = kAsciiSpace) {
    return trim_end_if(s, [bytes](char c) { return bytes.find(c) != std::string_view::npos; });
}

constexpr std::string_view trim_ascii(std::string_view s, std::string_view bytes = kAsciiSpace) {
    return trim_ascii_end(trim_ascii_start(s, bytes), bytes);
}

}  // namespace quillomar::utf8
