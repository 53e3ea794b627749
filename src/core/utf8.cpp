/*
 * Decodes UTF-8 either strictly or loosely and trims Unicode white space from both ends of a
 * string. The backward step reads each character ending at a position by trying every sequence
 * length that could end there.
 */
#include "core/utf8.hpp"

namespace quillomar::utf8 {

Char decode_loose(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte: 0xC3 gives 2 (top bits 110), 0xE2 gives 3, 0xF0 gives 4,
    // while a continuation byte or 0xF8..0xFF gives 0 and is invalid.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {};
    // Keeps only the lead byte's payload bits: for n = 3 the mask is 0x7F >> 3 = 0x0F.
    char32_t cp = n == 1 ? b : b & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t >> 6) != 0x2) return {};
        cp = (cp << 6) | (t & 0x3Fu);
    }
    return {cp, n, true};
}

namespace {

Char decode_in(Form form, std::string_view s, std::size_t i) {
    return form == Form::strict ? decode(s, i) : decode_loose(s, i);
}

// The valid character that ends right before `end`, if one does.
Char decode_before(Form form, std::string_view s, std::size_t end) {
    // A decode counts only if its length is exactly len, so the character ends at `end` and does
    // not run past it.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const Char c = decode_in(form, s, end - len);
        if (c.valid && c.len == len) return c;
    }
    return {};
}

}  // namespace

std::string_view trim_white_space(std::string_view s, Form form) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Char c = decode_in(form, s, begin);
        if (!c.valid || !is_white_space(c.cp)) break;
        begin += c.len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const Char c = decode_before(form, s, end);
        // The length test stops a character that would reach back into the part already trimmed
        // from the front.
        if (!c.valid || c.len > end - begin || !is_white_space(c.cp)) break;
        end -= c.len;
    }
    return s.substr(begin, end - begin);
}

}  // namespace quillomar::utf8
