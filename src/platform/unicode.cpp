/*
 * Lower-cases UTF-8 with the full Unicode mapping. The input is first made valid and decoded into
 * code points. Each code point then goes through GLib's single-character lower-case mapping,
 * except two characters whose full mapping depends on length or context. final_sigma decides the
 * context of a capital sigma with the cased and case_ignorable tests, skipping ignorable
 * characters on both sides.
 */
#include "platform/unicode.hpp"

#include <glib.h>

#include <vector>

#include "core/json.hpp"

namespace quillomar::platform {

namespace {

// A character counts as cased when it is upper, lower or title case.
bool cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// Marks, format characters, modifiers and a fixed set of word-internal punctuation are passed over
// when final_sigma looks for the neighbouring letters.
bool case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL: return true;
        default: break;
    }
    switch (c) {  // word-internal punctuation
        case 0x27:
        case 0x2E:
        case 0x3A:
        case 0xB7:
        case 0x387:
        case 0x5F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A: return true;
        default: return false;
    }
}

// A capital sigma that ends a word lower-cases to the final form.
bool final_sigma(const std::vector<gunichar>& text, std::size_t at) {
    // Walks backwards past ignorable characters; the first other character decides whether a cased
    // letter comes before. At the start of the text nothing does, so a lone sigma keeps the
    // ordinary form.
    std::size_t i = at;
    bool before = false;
    while (i > 0) {
        gunichar c = text[--i];
        if (case_ignorable(c)) continue;
        before = cased(c);
        break;
    }
    if (!before) return false;
    // Forwards, the first character that is not ignorable must not be cased, and running off the
    // end counts as the end of the word. Example: for three capitals ending in sigma, a cased
    // letter comes before and nothing follows, so the result is true.
    for (std::size_t j = at + 1; j < text.size(); ++j) {
        if (case_ignorable(text[j])) continue;
        return !cased(text[j]);
    }
    return true;
}

void append_utf8(std::string& out, gunichar c) {
    // g_unichar_to_utf8 writes at most six bytes, so eight always suffice.
    char buf[8];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

}  // namespace

std::string lower_full(std::string_view utf8) {
    // utf8_lossy makes the text valid first, because g_utf8_next_char and g_utf8_get_char assume
    // valid UTF-8.
    const std::string valid = utf8_lossy(utf8);
    std::vector<gunichar> chars;
    for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p))
        chars.push_back(g_utf8_get_char(p));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const gunichar c = chars[i];
        if (c == 0x130) {  // capital I with dot above: "i" and a combining dot
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            append_utf8(out, final_sigma(chars, i) ? 0x3C2 : 0x3C3);
        } else {
            // Every other code point uses GLib's single-code-point lower-case mapping.
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

}  // namespace quillomar::platform
