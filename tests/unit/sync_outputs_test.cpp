/*
 * Tests the output-sync helpers against tables of cases. output_extension picks a file extension
 * from a URL path or falls back on the item type. output_file_name and output_group_name turn an
 * item's title and group into names a file system accepts. parse_outputs reads a server answer
 * into items, leaving out bad items with a reason and refusing an answer whose shape is wrong. The
 * expected strings pin the exact wording of the skip and error messages, so changing that wording
 * means changing these tables too.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/sync.hpp"

using namespace quillomar;
using namespace quillomar::sync;

namespace {

// Key, target and URL are fixed, so only title, group and type vary between cases.
OutputItem item(std::string title, std::string group, std::string type = "video") {
    return OutputItem{"k", "t", "https://cdn.example/x.mp4", std::move(type), std::move(title), std::move(group)};
}

// Joins n copies of s; an n of zero or less gives an empty string. Used to build titles and groups
// longer than the name caps.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// The extension comes from the last path segment only, lowercased: "/a.b/clip.webm" gives "webm",
// not "b/clip.webm". One- and five-character endings fall back on the type, and so does a segment
// that is only a dot and an ending. The fallback is "mp4" for "video", "mp3" for "audio" and "png"
// otherwise, including "Video", so the type match is case-sensitive.
TEST(SyncOutputs, ExtensionFromTheLastSegmentElseFromTheType) {
    struct Case {
        const char* path;
        const char* type;
        const char* ext;
    };
    const Case cases[] = {
        {"/media/clip.MOV", "image", "mov"},   {"/a.b/clip.webm", "video", "webm"},
        {"/media/", "video", "mp4"},           {"/media/", "audio", "mp3"},
        {"/media/", "Video", "png"},           {"/media/clip.m", "audio", "mp3"},  // one character
        {"/media/clip.jpeg2", "video", "mp4"},                                     // five characters
        {"/media/.mp4", "image", "png"},                                           // the dot begins the segment
        {"/media/clip", "other", "png"},       {"/media/My%20Clip.PnG", "video", "png"},
    };
    // The streamed path and type name the failing case.
    for (const auto& c : cases) EXPECT_EQ(output_extension(c.path, c.type), c.ext) << c.path << " " << c.type;
}

// A blank title becomes "Result" and a blank group "Results", and "/" and ":" turn into "_".
// Leading dots are stripped, and a group left empty that way becomes "download". Titles are cut to
// 60 characters and groups to 80. The last case shows the cut comes before trimming: 59 "x" plus
// two spaces cut at 60 keeps one space, which trimming then removes.
TEST(SyncOutputs, FileAndGroupNames) {
    struct Case {
        std::string title, group, file, folder;
    };
    const Case cases[] = {
        {"Sunset", "Renders", "Sunset.mp4", "Renders"},
        {"   ", " \t ", "Result.mp4", "Results"},
        {"", "", "Result.mp4", "Results"},
        {"  a/b:c  ", "x/y", "a_b_c.mp4", "x_y"},
        {"..hidden", "..", "hidden.mp4", "download"},
        {repeat("a", 70), repeat("g", 90), repeat("a", 60) + ".mp4", repeat("g", 80)},
        {repeat("x", 59) + "  tail", "grp", repeat("x", 59) + ".mp4", "grp"},  // cut at 60, then trimmed
    };
    for (const auto& c : cases) {
        // Each case checks the file name and the folder name of the same item.
        const OutputItem it = item(c.title, c.group);
        EXPECT_EQ(output_file_name(it, "mp4"), c.file) << c.title;
        EXPECT_EQ(output_group_name(it), c.folder) << c.group;
    }
}

// Sixty 4-byte characters are 240 bytes. With ".webm" (5), " (9999999999)" (13) and ".part" (5)
// that would make 263, so the title must lose whole characters until everything fits in 255 bytes.
// Eighty characters of group are 320 bytes, so the group is cut to a multiple of 4 that is no more
// than 255 and more than 200.
TEST(SyncOutputs, NamesFitTheFileSystemLimitWithRoomForNumbersAndPart) {
    const std::string four = "\xF0\x9F\x8E\xAC";  // a 4-byte character
    const OutputItem it = item(repeat(four, 60), repeat(four, 80));
    const std::string file = output_file_name(it, "webm");
    const std::string group = output_group_name(it);
    EXPECT_LE(file.size() + std::string(" (9999999999)").size() + std::string(".part").size(), 255u);
    EXPECT_TRUE(file.ends_with(".webm"));
    // Taking away the 5 bytes of ".webm" leaves the title alone, whose length must be a whole
    // number of characters.
    EXPECT_EQ((file.size() - 5) % 4, 0u) << "cut inside a character";
    EXPECT_LE(group.size(), 255u);
    EXPECT_EQ(group.size() % 4, 0u);
    EXPECT_GT(group.size(), 200u);
}

// Good items are kept in order. Each skipped item is reported by its index among all array
// entries, skipped ones included, and by its key in brackets when the key was read. Unknown
// members such as "extra" and "more" are ignored.
TEST(SyncOutputs, ABadItemIsLeftOutAndTheRestIsRead) {
    auto out = parse_outputs(R"({"now":"2024-05-01T10:00:00Z","extra":1,"items":[
        {"key":"a","target":"t","url":"https://x/a.mp4","type":"video","title":"A","group":"G","more":[]},
        {"key":"b","target":"t","url":"https://x/b.mp4","type":"video","title":42,"group":"G"},
        7,
        {"target":"t","url":"https://x/c.mp4","type":"video","title":"C","group":"G"},
        {"key":"d","target":"t","url":"https://x/d.mp4","type":"video","title":"D","group":"G"}]})");
    // On failure the parser's own error text is printed.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->now, "2024-05-01T10:00:00Z");
    ASSERT_EQ(out->items.size(), 2u);
    EXPECT_EQ(out->items[0].key, "a");
    EXPECT_EQ(out->items[0].title, "A");
    EXPECT_EQ(out->items[1].key, "d");
    ASSERT_EQ(out->skipped.size(), 3u);
    EXPECT_EQ(out->skipped[0], R"(item 1 (b): "title" is not a string)");
    EXPECT_EQ(out->skipped[1], "item 2 is not an object");
    // The item without a key has nothing to name in brackets.
    EXPECT_EQ(out->skipped[2], R"(item 3: "key" is missing)");
}

// The answer is refused as a whole if "items" is not an array, if "now" is not a string or either
// is missing, if the top level is not an object, if anything follows the object, or if the text is
// not JSON.
TEST(SyncOutputs, AnAnswerWithoutItsTwoKeysIsRefusedWhole) {
    for (const char* body : {R"({"items":[]})", R"({"now":"n"})", R"({"items":{},"now":"n"})",
                             R"({"items":[],"now":1})", R"([])", R"({"items":[],"now":"n"} {})", "not json"})
        EXPECT_FALSE(parse_outputs(body)) << body;
    // Whitespace around the object is allowed.
    EXPECT_TRUE(parse_outputs(" {\"items\":[],\"now\":\"n\"}\n"));
}

// Keys given twice count with their last value, as in a document tree; values nobody reads may
// nest anything.
TEST(SyncOutputs, RepeatedKeysCountWithTheirLastValueAndUnreadValuesMayNest) {
    // A complete valid item, spliced into several bodies below.
    const std::string good = R"({"key":"k","target":"t","url":"u","type":"video","title":"T","group":"G"})";
    struct Case {
        std::string body;
        std::vector<std::string> keys, skipped;
        std::string error;
    };
    // In order, the cases show: a later "items" replaces an earlier one, so the "x" item is never
    // read. A later "items" that is not an array refuses the answer. A later "now" string replaces
    // an earlier number. Deeply nested unread members are skipped even when they contain "items",
    // "now" or "key". A repeated "group" takes its later object value, so the item is skipped but
    // still named by its key. A key set to null afterwards leaves no key to name. An unclosed
    // object is invalid JSON.
    const Case cases[] = {
        {R"({"items":[{"key":"x"}],"now":"n","items":[)" + good + "]}", {"k"}, {}, ""},
        {R"({"items":[)" + good + R"(],"now":"n","items":{"a":[]}})", {}, {}, R"("items" is not an array)"},
        {R"({"now":1,"items":[],"now":"n"})", {}, {}, ""},
        {R"({"now":"n","items":[],"now":[["n"]]})", {}, {}, R"("now" is not a string)"},
        {R"({"x":{"items":5,"now":[{"items":{}}]},"items":[{"x":[{"key":"no"}],"key":"k","target":"t","url":"u",)"
         R"("type":"video","title":"T","group":"G","group":{"a":"b"}}],"now":"n"})",
         {},
         {R"(item 0 (k): "group" is not a string)"},
         ""},
        {R"({"items":[{"key":1,"key":"k","target":"t","url":"u","type":"video","title":"T","group":"G"},)"
         R"({"key":"k2","key":null,"target":"t"},[{}],"s",{}],"now":"n"})",
         {"k"},
         {R"(item 1: "key" is not a string)", "item 2 is not an object", "item 3 is not an object",
          R"(item 4: "key" is missing)"},
         ""},
        {R"({"items":[)" + good + R"(],"now":"n")", {}, {}, "not valid JSON"},
        {"\"items\"", {}, {}, "the answer is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto out = parse_outputs(c.body);
        // An empty error field means the case must parse.
        if (!c.error.empty()) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.error);
            continue;
        }
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->now, "n");
        std::vector<std::string> keys;
        for (const auto& item : out->items) keys.push_back(item.key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(out->skipped, c.skipped);
    }
}
