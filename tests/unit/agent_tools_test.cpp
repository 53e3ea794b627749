/*
 * Unit tests for the agent's local project tools. They cover resolving a label-prefixed path to a
 * project folder, the 40000-character text cap and its streaming collector, file-kind rules,
 * folder listings, dispatch of named calls with their refusals, parsing of queued calls and answer
 * URLs, and reading files by kind and size. Most tests run a table of cases through one call and
 * compare the compact JSON body or the error text, so key order and wording are part of what is
 * checked. Project gives a test a temporary folder labelled Shots as its only project folder.
 * OfflineTools supplies a call context whose folder bindings and targets a test fills in.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "agent_tools/agent_tools.hpp"
#include "agent_tools/text_count.hpp"
#include "support/offline_tools.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;
namespace at = quillomar::agent_tools;

// With two folders, a path must begin with an exact, case-sensitive label, so "shots" is refused
// with a message naming both labels. Surrounding Unicode space and leading slashes are dropped.
// With one folder, a path without a label is taken relative to it, and locate returns "../a.mp4"
// as rel unchanged.
TEST(AgentLocate, PathsNameAFolderByItsLabel) {
    const std::vector<at::ProjectFolder> two{{"Shots", "b1", "/x/shots"}, {"Audio", "b2", "/x/audio"}};
    const std::vector<at::ProjectFolder> one{{"Shots", "b1", "/x/shots"}};
    struct Case {
        const std::vector<at::ProjectFolder>* folders;
        std::string path, label, rel, error;
    };
    const Case cases[] = {
        {&two, "Shots/a/b.jpg", "Shots", "a/b.jpg", ""},
        {&two, " /Audio/x.wav ", "Audio", "x.wav", ""},
        {&two, "\u3000Audio/x.wav\u00a0", "Audio", "x.wav", ""},
        {&two, "//Audio", "Audio", "", ""},
        {&two, "shots/a.jpg", "", "", "Start the path with a project folder name: Shots, Audio"},
        {&one, "clips/a.mp4", "Shots", "clips/a.mp4", ""},
        {&one, "Shots/a.mp4", "Shots", "a.mp4", ""},
        {&one, "../a.mp4", "Shots", "../a.mp4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = at::locate(*c.folders, c.path);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->folder.label, c.label);
        EXPECT_EQ(r->rel, c.rel);
    }
}

TEST(AgentText, KeepsTheFirst40000CharactersAndCountsTheRest) {
    struct Case {
        std::string text;
        std::string kept;
        std::optional<std::uint64_t> total;  // only when cut
    };
    const std::string e = "\xC3\xA9";  // é
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // 40000 'a' stay whole with no total; 40001 are cut with total 40001; 40002 two-byte
    // characters keep 40000 of them. In the last case, the invalid byte and the cut sequence at
    // the end each become one replacement character, and the text stays under the limit.
    const Case cases[] = {
        {std::string(40'000, 'a'), std::string(40'000, 'a'), std::nullopt},
        {std::string(40'001, 'a'), std::string(40'000, 'a'), 40'001},
        {times(e, 40'002), times(e, 40'000), 40'002},
        {"a\xFF"
         "b\xE2\x82",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // Whole, and fed in pieces of every small size: pieces never change the result.
        for (std::size_t piece : {c.text.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
            at::TextCollector collector;
            // One-byte pieces split every multi-byte character across two feed calls, so the
            // collector must carry partial sequences between calls.
            for (std::size_t i = 0; i < c.text.size(); i += piece)
                collector.feed(std::string_view(c.text).substr(i, piece));
            Json out = std::move(collector).finish();
            EXPECT_EQ(out["text"], c.kept) << "pieces of " << piece;
            if (c.total) {
                EXPECT_EQ(out["total_chars"], *c.total);
                EXPECT_EQ(out["truncated"], true);
            } else {
                // When nothing is cut, the object holds only "text".
                EXPECT_EQ(out.size(), 1u);
            }
        }
    }
    EXPECT_EQ(at::truncate("short"), (Json{{"text", "short"}}));
}

// The word-at-a-time count and the collector against the plain decoding, with each tricky
// sequence placed at every offset around a word, and the text cut into two pieces at every byte.
TEST(AgentText, FastCountAndPiecesMatchThePlainDecoding) {
    const std::string tricky[] = {
        "",
        "\xC3\xA9",                      // 2 bytes
        "\xE2\x82\xAC",                  // 3 bytes
        "\xF0\x9F\x8E\xAC",              // 4 bytes
        "\xE2\x82",                      // truncated
        "\xF0\x9F\x8E",                  // truncated
        "\xC0\xAF",                      // overlong
        "\xE0\x80\xAF",                  // overlong
        "\xF0\x80\x80\xAF",              // overlong
        "\xED\xA0\x80",                  // surrogate
        "\xED\x9F\xBF",                  // last before the surrogates
        "\xF4\x90\x80\x80",              // past U+10FFFF
        "\xF4\x8F\xBF\xBF",              // U+10FFFF
        "\x80\x80\x80\x80\x80",          // stray continuations
        "\xFF\xFE\xF5\xC1",              // never valid
        "\xE2\x82\xE2\x82\xAC\xF0\x9F",  // a cut sequence before a whole one
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x8E\xAC",
    };
    // Counts characters as bytes that are not continuation bytes in the lossy decoding; for
    // example, a two-byte character counts 1, and each replacement character counts 1.
    auto plain_count = [](std::string_view s) {
        const std::string lossy = utf8_lossy(s);
        return static_cast<std::uint64_t>(
            std::count_if(lossy.begin(), lossy.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    for (const auto& t : tricky) {
        for (std::size_t offset = 0; offset < 10; ++offset) {
            // The leading run of 'a' shifts the first copy of t across word alignments; 37 'b' put
            // the second copy at another alignment; and the last two copies touch, so a cut
            // sequence meets the next one.
            const std::string s = std::string(offset, 'a') + t + std::string(37, 'b') + t + t;
            SCOPED_TRACE(testing::Message() << "offset " << offset << " bytes " << s.size());
            ASSERT_EQ(at::lossy_char_count(s), plain_count(s));
            const std::string lossy = utf8_lossy(s);
            for (std::size_t cut = 0; cut <= s.size(); ++cut) {
                // A limit of 12 characters makes cutting happen in almost every case, while the
                // text is fed as two pieces split at every byte.
                at::TextCollector collector(12);
                collector.feed(std::string_view(s).substr(0, cut));
                collector.feed(std::string_view(s).substr(cut));
                Json out = std::move(collector).finish();
                const std::uint64_t total = plain_count(s);
                // Walks past 12 lead bytes and their continuation bytes to get the byte length of
                // the first 12 characters of the lossy text.
                std::size_t end = 0;
                for (int k = 0; k < 12 && end < lossy.size(); ++k) do
                        ++end;
                    while (end < lossy.size() && (lossy[end] & 0xC0) == 0x80);
                ASSERT_EQ(out["text"], lossy.substr(0, end)) << "cut at " << cut;
                // value() with total as the default passes when the key is absent; when the key is
                // present, it must equal the plain count.
                ASSERT_EQ(out.value("total_chars", total), total) << "cut at " << cut;
            }
        }
    }
}

// Only the last extension of the file name counts, in any case: "dir.x/e.yml" passes through its
// name, while "a.md.bak", a bare ".md" and a name without a dot do not.
TEST(AgentText, TextExtensions) {
    for (const char* yes : {"a.txt", "b.TXT", "c.Json", "d.markdown", "dir.x/e.yml"})
        EXPECT_TRUE(at::is_text(yes)) << yes;
    for (const char* no : {"README", ".md", "a.pdf", "a.md.bak", "a.\xFF"}) EXPECT_FALSE(at::is_text(no)) << no;
}

// size_mb is bytes over 1048576, rounded to one decimal: 52690944 is 50.25, which shows as 50.3,
// and 52428801 is barely above 50 and shows as 50.0.
TEST(AgentText, LargeMediaRecordRoundsToOneDecimal) {
    for (auto [size, mb] :
         {std::pair{73'400'320ull, 70.0}, {55'050'240ull, 52.5}, {52'690'944ull, 50.3}, {52'428'801ull, 50.0}}) {
        Json r = at::large_media_record("video", "a.mp4", size);
        EXPECT_EQ(r["size_mb"].get<double>(), mb) << size;
    }
    // ref is "local:" followed by the path exactly as given, leading space included; keys appear
    // in sorted order.
    EXPECT_EQ(
        dump_compact(at::large_media_record("video", " Shots/a.mp4", 73'400'320)),
        R"({"kind":"video","note":"Large file, kept on the Mac until needed. Pass the ref string to the generation tool that uses it; it is uploaded then.","path":" Shots/a.mp4","ref":"local: Shots/a.mp4","size_mb":70.0,"uploaded":false})");
}

namespace {

// Members are built in declaration order, so tmp exists before root takes its path, and root
// exists before folders copies it.
struct Project {
    test::TempDir tmp;
    fs::path root = tmp.path() / "Shots";
    std::vector<at::ProjectFolder> folders{{"Shots", "b1", root}};

    Project() { fs::create_directories(root); }
    // Makes any missing parent folders and writes bytes; the default makes an empty file.
    void file(const std::string& rel, const std::string& bytes = "") {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    std::vector<std::string> paths(const Json& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing["entries"]) out.push_back(e["path"]);
        return out;
    }
};

}  // namespace

// Each folder's children are listed in name order, and then the last folder found is walked first,
// which gives the order elsewhere, c, a. Hidden names are skipped along with anything inside them.
// The symlinked folder is listed but not walked. Folders have size null; files have their byte
// size and a kind taken from the extension.
TEST(AgentList, WalksDepthFirstWithoutHiddenNamesOrLinkedFolders) {
    Project p;
    p.file("a/in-a.mp3", "123");
    p.file("b.txt", "hello");
    p.file("c/in-c.png");
    p.file("c/.hidden");
    p.file(".secret/x.txt");
    p.file("elsewhere/deep.txt");
    fs::create_directory_symlink(p.root / "elsewhere", p.root / "link");

    auto all = at::list(p.folders, "", true);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(p.paths(*all),
              (std::vector<std::string>{"Shots/a", "Shots/b.txt", "Shots/c", "Shots/elsewhere", "Shots/link",
                                        "Shots/elsewhere/deep.txt", "Shots/c/in-c.png", "Shots/a/in-a.mp3"}));
    EXPECT_EQ(dump_compact((*all)["entries"][0]), R"({"kind":"folder","path":"Shots/a","size":null})");
    EXPECT_EQ(dump_compact((*all)["entries"][1]), R"({"kind":"document","path":"Shots/b.txt","size":5})");
    EXPECT_EQ(dump_compact((*all)["entries"][4]), R"({"kind":"folder","path":"Shots/link","size":null})");
    EXPECT_EQ(dump_compact((*all)["entries"][7]), R"({"kind":"audio","path":"Shots/a/in-a.mp3","size":3})");

    struct Case {
        std::string path;
        bool recursive;
        std::string body;
    };
    // A blank path lists just the project folders, with no size key. A file path gives no entries.
    // "c" without a label resolves under the only folder. ".." is refused as an error text.
    const Case cases[] = {
        {"  ", false, R"({"entries":[{"kind":"folder","path":"Shots"}]})"},
        {"Shots/b.txt", false, R"({"entries":[]})"},
        {"c", false, R"({"entries":[{"kind":"image","path":"Shots/c/in-c.png","size":0}]})"},
        {"Shots/../x", false, R"(path must stay inside the folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = at::list(p.folders, c.path, c.recursive);
        EXPECT_EQ(r ? dump_compact(*r) : r.error(), c.body);
    }
}

TEST(AgentList, StopsAt500Entries) {
    for (int n : {500, 600}) {
        SCOPED_TRACE(n);
        Project p;
        // Files are made in descending order, yet entry 499 must be f499, so the listing keeps the
        // first 500 names in name order. At exactly 500 entries there is no "truncated" key.
        for (int i = n - 1; i >= 0; --i) p.file(fmt::format("f{:03}.txt", i));
        auto r = at::list(p.folders, "Shots", false);
        ASSERT_TRUE(r);
        ASSERT_EQ((*r)["entries"].size(), 500u);
        EXPECT_EQ((*r)["entries"][499]["path"], "Shots/f499.txt");
        EXPECT_EQ(r->contains("truncated"), n > 500);
    }
}

// The "gone" binding points at a folder that does not exist. A session whose target has only that
// binding gets the no-folder answer before the tool name is even checked. The read-only session
// refuses writing tools whatever the arguments, but still lists.
TEST(AgentDispatch, RefusalsAndArguments) {
    Project p;
    p.file("sub/deeper/x.txt");
    test::OfflineTools offline;
    auto& folders = offline.folders;
    folders.bindings["b1"] = folders::Binding{p.root, "Shots", 1};
    folders.bindings["gone"] = folders::Binding{p.tmp.path() / "deleted", "Gone", 1};
    folders.targets["agent:ro"] = folders::Target{"b1", true, {}, true};
    folders.targets["agent:rw"] = folders::Target{"gone", true, {"b1"}, false};
    folders.targets["agent:none"] = folders::Target{"gone", true, {}, false};
    const at::CallContext& ctx = offline.ctx;

    struct Case {
        std::string session, tool;
        Json arguments;
        std::string body;
    };
    // Tool names are case-sensitive. A string "true" for recursive does not walk into deeper, a
    // non-string path acts like no path and resolves to the folder itself, and a JSON array as
    // arguments is accepted by list.
    const Case cases[] = {
        {"none",
         "no_such_tool",
         {},
         R"({"error":"This session has no project folder on this Mac any more.","toolCallId":"c"})"},
        {"ro",
         "save_to_project",
         {},
         R"({"error":"This project is read-only for the Agent (set on the user's Mac). Offer the change in the chat instead.","toolCallId":"c"})"},
        {"ro",
         "edit_project_file",
         {{"path", "x"}},
         R"({"error":"This project is read-only for the Agent (set on the user's Mac). Offer the change in the chat instead.","toolCallId":"c"})"},
        {"ro", "list_project_files", Json::array(),
         R"({"output":{"entries":[{"kind":"folder","path":"Shots"}]},"toolCallId":"c"})"},
        {"rw", "Read_project_file", {}, R"({"error":"Unknown local tool Read_project_file","toolCallId":"c"})"},
        {"rw", "edit_project_file", {}, R"({"error":"old_text is required","toolCallId":"c"})"},
        {"rw", "fetch_url", {}, R"({"error":"invalid URL","toolCallId":"c"})"},
        {"rw", "save_to_project", {}, R"({"error":"Nothing to save: give asset_id or text.","toolCallId":"c"})"},
        {"rw",
         "list_project_files",
         {{"path", "sub"}, {"recursive", "true"}},
         R"({"output":{"entries":[{"kind":"folder","path":"Shots/sub/deeper","size":null}]},"toolCallId":"c"})"},
        {"rw",
         "read_project_file",
         {{"path", "Shots"}},
         R"({"error":"That is a folder; use list_project_files.","toolCallId":"c"})"},
        {"rw",
         "read_project_file",
         {{"path", 7}},
         R"({"error":"That is a folder; use list_project_files.","toolCallId":"c"})"},
        {"rw",
         "upload_project_file",
         {{"path", " sub/deeper/x.txt"}},
         R"({"error":" sub/deeper/x.txt is not an image, video or audio file.","toolCallId":"c"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session + " " + c.tool);
        at::LocalCall call{"r", c.session, "c", c.tool, c.arguments};
        EXPECT_EQ(at::answer_body("c", at::handle(ctx, call)), c.body);
    }
}

// Inside a call, repeated keys keep the last value and unknown fields are ignored. A repeated
// "calls", trailing text, wrong field types or a top-level array make the whole read fail.
TEST(AgentCalls, ReadingIsStrictOnlyWhereItMatters) {
    auto r = at::read_calls(
        R"({"calls":[{"runId":"r","sessionId":"s","toolCallId":"c","tool":"t","arguments":{"a":1,"a":2},"extra":1,"extra":2}],"other":true})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].arguments, (Json{{"a", 2}}));
    EXPECT_TRUE(at::read_calls(R"({"calls":[]})")->empty());
    for (const char* bad : {R"({"calls":[]} x)",
                            R"({"calls":[{"runId":null,"sessionId":"s","toolCallId":"c","tool":"t","arguments":1}]})",
                            R"({"calls":[{"runId":"r","sessionId":"s","toolCallId":"c","tool":5,"arguments":1}]})",
                            R"({"calls":[],"calls":[]})", "[]"})
        EXPECT_FALSE(at::read_calls(bad)) << bad;

    // The call id is percent-encoded into one path segment, so "/", space, "?" and "#" cannot
    // change the URL's shape; an id of exactly ".." gives no URL.
    EXPECT_EQ(at::answer_url("http://h", "../x"), "http://h/api/rorovad/local-calls/..%2Fx");
    EXPECT_EQ(at::answer_url("http://h", "r 1?#"), "http://h/api/rorovad/local-calls/r%201%3F%23");
    EXPECT_FALSE(at::answer_url("http://h", ".."));
    EXPECT_EQ(at::status_text(799), "799 <unknown status code>");
}

// The PDF limit is inclusive and the extension test ignores case. A video over kMediaUploadLimit
// comes back as a large-media record instead of its bytes. Invalid text is replaced rather than
// refused. A name without an extension is refused, and an unparsable document gives its own error.
TEST(AgentRead, AnswersByFileKindAndSize) {
    Project p;
    p.file("bad.txt", "a\xFF");
    p.file("README", "plain");
    p.file("exact.PDF");
    fs::resize_file(p.root / "exact.PDF", at::kPdfLimit);
    p.file("over.pdf");
    fs::resize_file(p.root / "over.pdf", at::kPdfLimit + 1);
    p.file("long.mp4");
    fs::resize_file(p.root / "long.mp4", at::kMediaUploadLimit + 1);
    p.file("old.doc", "binary");
    test::OfflineTools offline;
    const at::CallContext& ctx = offline.ctx;

    struct Case {
        std::string path, body;
    };
    const Case cases[] = {
        {"bad.txt", R"({"output":{"path":"bad.txt","text":"a�"},"toolCallId":"c"})"},
        {"README",
         R"({"error":"This file type can't be read. Text, documents, images, videos and audio can.","toolCallId":"c"})"},
        {"over.pdf",
         R"({"error":"That PDF is larger than 5 MB; ask the user to attach it instead.","toolCallId":"c"})"},
        {"long.mp4",
         R"({"output":{"kind":"video","note":"Large file, kept on the Mac until needed. Pass the ref string to the generation tool that uses it; it is uploaded then.","path":"long.mp4","ref":"local:long.mp4","size_mb":50.0,"uploaded":false},"toolCallId":"c"})"},
        {"old.doc", R"({"error":"Could not read that document.","toolCallId":"c"})"},
        {"missing.txt", R"({"error":"file not found","toolCallId":"c"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(at::answer_body("c", at::read(ctx, p.folders, c.path)), c.body);
    }
    auto pdf = at::read(ctx, p.folders, "exact.PDF");
    ASSERT_EQ(pdf.kind, at::ToolAnswer::Kind::pdf);
    // Base64 gives four characters for every started group of three bytes, so this length holds
    // when kPdfLimit is not a multiple of three.
    EXPECT_EQ(pdf.value["base64"].get<std::string>().size(), at::kPdfLimit / 3 * 4 + 4);
}
