#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/result.hpp"

using namespace quillomar;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xE2\x82", R},  // truncated 3-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         R + "x"},
        {"\xED\xA0\x80", R + R + R},  // surrogate: lead byte then two stray continuations
        {"\xC0\xAF", R + R},          // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(JsonDump, NeverThrowsOnInvalidUtf8AndKeepsOrder) {
    OrderedJson rec;
    rec["zeta"] = "x\xFFy";
    rec["alpha"] = 1;
    rec["bad\xFEkey"] = true;
    EXPECT_EQ(dump_compact(rec), "{\"zeta\":\"x\xEF\xBF\xBDy\",\"alpha\":1,\"bad\xEF\xBF\xBDkey\":true}");

    Json sorted;
    sorted["b"] = 1;
    sorted["a"] = Json::array({"\xC3"});
    EXPECT_EQ(dump_compact(sorted), "{\"a\":[\"\xEF\xBF\xBD\"],\"b\":1}");
    EXPECT_EQ(dump_pretty(sorted), "{\n  \"a\": [\n    \"\xEF\xBF\xBD\"\n  ],\n  \"b\": 1\n}");
}

TEST(JsonParse, StrictWholeText) {
    EXPECT_TRUE(parse_json("{\"a\":1}"));
    EXPECT_FALSE(parse_json("{\"a\":1} x"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_EQ(json_quote("a\"b</script>\n"), "\"a\\\"b</script>\\n\"");
}

TEST(OsError, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}
