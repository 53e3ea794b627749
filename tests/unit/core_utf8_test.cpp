/*
 * Tests the utf8 module's strict and loose decoders, its Unicode White_Space predicate, its
 * white-space trimming in both forms, and its trimming of ASCII byte sets. Strict decoding is
 * checked against the structure-only loose decoding on the same inputs. Trimming tests feed
 * invalid and overlong bytes to show that trimming stops at anything the chosen form does not
 * decode as white space.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

using namespace quillomar;

namespace {

// Builds UTF-8 for code points below U+10000 only, which covers every entry of kWhiteSpace. For
// example, 0x3000 gives E0|3, 80|0, 80|0, which is E3 80 80.
std::string encoded(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The count check below compares against this array's size, so it must list exactly the code
// points that is_white_space accepts.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

// Every input is decoded at offset 0. The strict and loose results are compared field by field.
TEST(Utf8, DecodesStrictlyOrByStructureOnly) {
    struct Want {
        char32_t cp;
        std::size_t len;
        bool valid;
    };
    struct Case {
        std::string bytes;
        Want strict, loose;
    };
    constexpr char32_t R = utf8::kReplacement;
    // Loose decoding accepts any well-formed lead-plus-continuation pattern, even overlongs,
    // surrogates and values past U+10FFFF. Strict decoding rejects them as a single byte. For E3
    // 80 41, strict consumes the valid prefix E3 80 (len 2), while loose consumes only 1.
    const Case cases[] = {
        {"A", {'A', 1, true}, {'A', 1, true}},
        {"\xC3\xA9", {0xE9, 2, true}, {0xE9, 2, true}},
        {"\xE3\x80\x80", {0x3000, 3, true}, {0x3000, 3, true}},
        {"\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
        // Overlong forms of a space: only the structure holds.
        {"\xC0\xA0", {R, 1, false}, {0x20, 2, true}},
        {"\xE0\x80\xA0", {R, 1, false}, {0x20, 3, true}},
        {"\xF0\x80\x80\xA0", {R, 1, false}, {0x20, 4, true}},
        // A surrogate, past U+10FFFF, no lead at all.
        {"\xED\xA0\x80", {R, 1, false}, {0xD800, 3, true}},
        {"\xF4\x90\x80\x80", {R, 1, false}, {0x110000, 4, true}},
        {"\xF8\x80\x80\x80", {R, 1, false}, {R, 1, false}},
        {"\x80", {R, 1, false}, {R, 1, false}},
        // Truncated: the strict reading takes the maximal invalid subpart.
        {"\xE3\x80", {R, 2, false}, {R, 1, false}},
        {"\xF0\x9F\x98", {R, 3, false}, {R, 1, false}},
        {"\xC3\x41", {R, 1, false}, {R, 1, false}},
        {"\xE3\x80\x41", {R, 2, false}, {R, 1, false}},
    };
    // Each message prints the input bytes, so a failure names its case.
    for (const auto& c : cases) {
        const auto s = utf8::decode(c.bytes, 0);
        const auto l = utf8::decode_loose(c.bytes, 0);
        EXPECT_EQ(s.cp, c.strict.cp) << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.len, c.strict.len) << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.valid, c.strict.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(l.cp, c.loose.cp) << testing::PrintToString(c.bytes);
        EXPECT_EQ(l.len, c.loose.len) << testing::PrintToString(c.bytes);
        EXPECT_EQ(l.valid, c.loose.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
    for (char32_t cp : kWhiteSpace) {
        EXPECT_TRUE(utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
        const std::string ws = encoded(cp);
        // Two leading copies and one trailing copy check that trimming repeats, while the inner
        // space of "x y" must survive.
        for (auto form : {utf8::Form::strict, utf8::Form::loose})
            EXPECT_EQ(utf8::trim_white_space(ws + ws + "x y" + ws, form), "x y")
                << std::hex << static_cast<unsigned>(cp);
    }
    std::size_t count = 0;
    // A bool adds 0 or 1, so this counts every accepted code point over the whole range and
    // catches any extra ones.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += utf8::is_white_space(cp);
    EXPECT_EQ(count, std::size(kWhiteSpace));
    // Near neighbours such as controls, zero-width characters and the byte-order mark must be
    // rejected.
    for (char32_t cp : {0x08, 0x0E, 0x1F, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0x3001, 0xFEFF})
        EXPECT_FALSE(utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Utf8, TrimsWhiteSpaceNeverInvalidBytes) {
    struct Case {
        std::string text, strict, loose;
    };
    // The one-argument call is checked against the strict column. A lone 0x85 is a continuation
    // byte, so trimming stops there, while NEL needs C2 85. Overlong spaces are trimmed only in
    // loose form.
    const Case cases[] = {
        {"", "", ""},
        {" \u2028 ", "", ""},
        {"\u3000 \t x y\u00A0\n", "x y", "x y"},
        {"\uFEFF---", "\uFEFF---", "\uFEFF---"},  // a byte-order mark is not white space
        {"\xff", "\xff", "\xff"},
        {" \x85", "\x85", "\x85"},                 // a bare byte 0x85 is not NEL
        {"x\xE3\x80 ", "x\xE3\x80", "x\xE3\x80"},  // truncated at the end
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "x"},
        {"\xE0\x80\xA0x\xF0\x80\x80\xA0", "\xE0\x80\xA0x\xF0\x80\x80\xA0", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::trim_white_space(c.text), c.strict) << testing::PrintToString(c.text);
        EXPECT_EQ(utf8::trim_white_space(c.text, utf8::Form::loose), c.loose) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, TrimsAsciiSets) {
    struct Case {
        std::string_view text, bytes, want;
    };
    // The set " \t" excludes CR and LF, so the second text is returned unchanged.
    const Case cases[] = {
        {" \t\n\r\f\vx y\v\f\r\n\t ", utf8::kAsciiSpace, "x y"},
        {"\r\n x \r\n", " \t", "\r\n x \r\n"},
        {"\t x\t ", " \t", "x"},
        {"   ", utf8::kAsciiSpace, ""},
        {"\xA0x\xA0", utf8::kAsciiSpace, "\xA0x\xA0"},  // never a byte of a character
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_ascii(c.text, c.bytes), c.want) << c.text;
    // trim_ascii_start trims only the leading side, and trim_ascii_end only the trailing side.
    EXPECT_EQ(utf8::trim_ascii_start(" \nx\n ", " \n"), "x\n ");
    EXPECT_EQ(utf8::trim_ascii_end(" \nx\n ", " \n"), " \nx");
}
