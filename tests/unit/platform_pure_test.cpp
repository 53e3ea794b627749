/*
 * Unit tests cover platform helpers that run without a window: serving app pages from an asset
 * lookup, reading the relay's IPC messages and batches, building reply envelopes, saving and
 * reading window geometry, writing autostart desktop entries, turning opener targets into URIs and
 * recognising app window labels. File-system tests work inside a fresh temporary folder from
 * TempDir, removed when the test ends. IPC tests join a fixed relay head with page-written text to
 * show which fields that text can reach and which it cannot.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "platform/autostart.hpp"
#include "platform/ipc.hpp"
#include "platform/labels.hpp"
#include "platform/opener.hpp"
#include "platform/scheme.hpp"
#include "platform/window_state.hpp"

namespace quillomar::platform {
namespace {

struct TempDir {
    std::filesystem::path path;
    // mkdtemp fills in the XXXXXX of the buffer in place, so the template must be a writable
    // string; the destructor removes the folder and everything in it.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-platform-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The lookup is given only the path, without query or fragment; a missing asset and a null lookup
// both give status 404.
TEST(PlatformAppPages, ServedByPathWithTheMediaType) {
    std::vector<std::string> asked;
    AssetLookup lookup = [&](std::string_view path) -> std::optional<Asset> {
        asked.emplace_back(path);
        if (path == "/missing") return std::nullopt;
        return Asset{"<page>", "text/html"};
    };
    auto r = serve_app_page(lookup, "qmapp://localhost/preferences?x=1#y");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bytes, "<page>");
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(serve_app_page(lookup, "qmapp://localhost/missing").status, 404);
    EXPECT_EQ(asked, (std::vector<std::string>{"/preferences", "/missing"}));
    EXPECT_EQ(serve_app_page(nullptr, "qmapp://localhost/").status, 404);
}

// cmd must be a non-empty string and url must be present; doc may be left out; null args become an
// empty object, while array args and trailing text are refused.
TEST(PlatformIpcMessages, RelayMessagesAreCheckedFieldByField) {
    auto ok = parse_relay_message(R"({"cmd":"list_dir","args":{"a":[1]},"url":"https://x/","doc":"n1"})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->command, "list_dir");
    EXPECT_EQ(ok->args, (Json{{"a", {1}}}));
    EXPECT_EQ(ok->url, "https://x/");
    EXPECT_EQ(ok->document, "n1");
    auto null_args = parse_relay_message(R"({"cmd":"x","args":null,"url":"u"})");
    ASSERT_TRUE(null_args);
    EXPECT_EQ(null_args->args, Json::object());
    for (const char* bad : {"", "[]", "{\"cmd\":1,\"url\":\"u\"}", "{\"cmd\":\"x\"}", "{\"cmd\":\"\",\"url\":\"u\"}",
                            "{\"cmd\":\"x\",\"url\":\"u\",\"args\":[1]}", "{\"cmd\":\"x\",\"url\":\"u\"} trailing"}) {
        EXPECT_FALSE(parse_relay_message(bad)) << bad;
    }
}

// The relay passes the page's command and argument text on as they are, after the address and
// the document value: whatever that text holds, it never replaces them.
TEST(PlatformIpcMessages, PageTextCannotStandInForTheRelaysFields) {
    // The relay's doc and url come before cmd. Keys nested inside args stay in args, while a
    // second top-level url, doc or args, or an object closed early, makes the message invalid.
    const std::string head = R"({"doc":"n1","url":"https://app/","cmd":)";
    struct Case {
        const char* page_text;
        bool valid;
    };
    const Case cases[] = {
        {R"("list_dir","args":{"url":"https://evil/","doc":"n2","x":{"url":1}})", true},
        {R"("list_dir","args":{},"url":"https://evil/")", false},
        {R"("list_dir","doc":"n2","args":{})", false},
        {R"("list_dir","args":{},"args":{})", false},
        {R"("list_dir","args":{}}, {"url":"https://evil/")", false},
        {R"("list_dir","args":{})", true},
    };
    for (const auto& c : cases) {
        auto m = parse_relay_message(head + c.page_text + "}");
        EXPECT_EQ(bool(m), c.valid) << c.page_text;
        if (!m) continue;
        EXPECT_EQ(m->url, "https://app/");
        EXPECT_EQ(m->document, "n1");
    }
}

// Calls of one turn in one message: what the relay writes is checked as strictly as a single
// call, and anything wrong there refuses the whole message; what the page wrote fails its own
// call only.
TEST(PlatformIpcMessages, BatchesAreCheckedWholeAndCallByCall) {
    const std::string head = R"({"doc":"n1","url":"https://app/","batch":[)";
    // Builds n calls with ids 0 to n-1; "{{" writes a literal brace and only the first call has no
    // leading comma.
    auto calls = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += fmt::format(R"({}{{"id":"{}","cmd":"x","args":null}})", i ? "," : "", i);
        return out;
    };
    struct Case {
        std::string text;
        bool valid;
    };
    // The batch may hold up to kMaxBatchCalls calls but must not be empty. A second url or batch,
    // cmd beside batch, duplicate keys or a url in a call, an id that is not a string, is empty,
    // holds a tab or a brace or runs to 33 characters, a call written as an array, broken JSON or
    // a missing url all refuse the message; duplicates nested inside args do not.
    const Case cases[] = {
        {head + R"({"id":"1","cmd":"list_dir","args":{"p":1}},{"id":"a_2.b:c-3","cmd":"y","args":null}]})", true},
        {head + calls(kMaxBatchCalls) + "]}", true},
        {head + calls(kMaxBatchCalls + 1) + "]}", false},
        {head + "]}", false},
        {head + R"({"id":"1","cmd":"x","args":{}}],"url":"https://evil/"})", false},
        {head + R"({"id":"1","cmd":"x","args":{}}],"batch":[]})", false},
        {R"({"doc":"n1","url":"https://app/","cmd":"x","batch":[{"id":"1","cmd":"x","args":{}}]})", false},
        {head + R"({"id":"1","cmd":"x","args":{},"cmd":"y"}]})", false},
        {head + R"({"id":"1","id":"2","cmd":"x","args":{}}]})", false},
        {head + R"({"id":"1","cmd":"x","args":{},"url":"https://evil/"}]})", false},
        {head + R"({"id":"1","cmd":"x","args":{"url":"u","doc":"d","id":"9","x":{"id":1,"id":2}}}]})", true},
        {head + R"({"id":1,"cmd":"x","args":{}}]})", false},
        {head + R"({"id":"","cmd":"x","args":{}}]})", false},
        {head + R"({"id":"a\tb","cmd":"x","args":{}}]})", false},
        {head + R"({"id":"{1","cmd":"x","args":{}}]})", false},
        {head + R"({"id":"123456789012345678901234567890123","cmd":"x","args":{}}]})", false},
        {head + R"(["1","x",{}]]})", false},
        {head + R"({"id":"1","cmd":"x","args":{}}, {"id":"2","cmd":"x","args":{]})", false},
        {R"({"doc":"n1","batch":[{"id":"1","cmd":"x","args":{}}]})", false},
    };
    for (const auto& c : cases) {
        auto m = parse_relay_text(c.text);
        EXPECT_EQ(bool(m), c.valid) << c.text;
        if (!m) continue;
        ASSERT_TRUE(std::holds_alternative<RelayBatch>(*m)) << c.text;
        const auto& b = std::get<RelayBatch>(*m);
        EXPECT_EQ(b.url, "https://app/");
        EXPECT_EQ(b.document, "n1");
        for (const auto& call : b.calls) EXPECT_EQ(call.error, "") << c.text;
    }
    // The first row is read again to check what each call holds: ids may contain "_", ".", ":" and
    // "-", and null args become an empty object.
    auto good = parse_relay_text(cases[0].text);
    ASSERT_TRUE(good);
    const auto& b = std::get<RelayBatch>(*good);
    ASSERT_EQ(b.calls.size(), 2u);
    EXPECT_EQ(b.calls[0].id, "1");
    EXPECT_EQ(b.calls[0].command, "list_dir");
    EXPECT_EQ(b.calls[0].args, (Json{{"p", 1}}));
    EXPECT_EQ(b.calls[1].id, "a_2.b:c-3");
    EXPECT_EQ(b.calls[1].args, Json::object());
    // A batch is never taken for a single call.
    EXPECT_FALSE(parse_relay_message(cases[0].text));
}

// The command and the arguments are the page's text: one it cannot have meant fails that call
// with its own plain error, and its neighbours in the message are read as usual.
TEST(PlatformIpcMessages, APageCallThatCannotBeReadFailsAlone) {
    struct Case {
        const char* call;  // the call's members after its id
        const char* error;
    };
    // Unpaired surrogate escapes and a raw 0xff byte count as invalid UTF-8; args must be an
    // object and valid JSON; cmd must be a non-empty string; a call needs args.
    const Case cases[] = {
        {R"("cmd":"x","args":{"s":"\ud83d"})", "invalid IPC message: the arguments are not valid UTF-8"},
        {R"("cmd":"x","args":{"s":"\udc00\ud83d"})", "invalid IPC message: the arguments are not valid UTF-8"},
        {"\"cmd\":\"x\",\"args\":{\"s\":\"\xff\"}", "invalid IPC message: the arguments are not valid UTF-8"},
        {R"("cmd":"\ud83d","args":{})", "invalid IPC message: the command is not valid UTF-8"},
        {R"("cmd":"x","args":5)", "invalid IPC message: arguments must be an object"},
        {R"("cmd":"x","args":[1])", "invalid IPC message: arguments must be an object"},
        {R"("cmd":"x","args":"{}")", "invalid IPC message: arguments must be an object"},
        {R"("cmd":"x","args":nul)", "invalid IPC message: the arguments are not valid JSON"},
        {R"("cmd":"","args":{})", "invalid IPC message: no command"},
        {R"("cmd":7,"args":{})", "invalid IPC message: no command"},
        {R"("args":{})", "invalid IPC message: no command"},
        {R"("cmd":"x")", "invalid IPC message: a call without arguments"},
    };
    for (const auto& c : cases) {
        // The bad call sits between two good ones so the test shows its error leaves its
        // neighbours' values intact.
        const std::string text = std::string(R"({"doc":"n1","url":"https://app/","batch":[)") +
                                 R"({"id":"1","cmd":"x","args":{"n":1}},{"id":"2",)" + c.call +
                                 R"(},{"id":"3","cmd":"y","args":null}]})";
        auto m = parse_relay_text(text);
        ASSERT_TRUE(m) << c.call << ": " << m.error();
        const auto& b = std::get<RelayBatch>(*m);
        ASSERT_EQ(b.calls.size(), 3u) << c.call;
        EXPECT_EQ(b.calls[0].error, "");
        EXPECT_EQ(b.calls[0].args, (Json{{"n", 1}}));
        EXPECT_EQ(b.calls[1].id, "2");
        EXPECT_EQ(b.calls[1].error, c.error) << c.call;
        EXPECT_EQ(b.calls[2].error, "");
        EXPECT_EQ(b.calls[2].command, "y");
        // Alone, the same call is refused with the same text.
        auto one = parse_relay_message(std::string(R"({"doc":"n1","url":"https://app/",)") + c.call + "}");
        // Only rows that hold both a cmd and an args key are compared as a single message; the
        // others are left out of that check.
        if (std::string_view(c.call).find("\"cmd\"") != std::string_view::npos &&
            std::string_view(c.call).find("\"args\"") != std::string_view::npos) {
            ASSERT_FALSE(one) << c.call;
            EXPECT_EQ(one.error(), c.error);
        }
    }
}

TEST(PlatformIpcMessages, EnvelopesCarryValueOrErrorText) {
    // Keys come out sorted ("a" before "b", "error" before "ok"), and the invalid byte is written
    // as the replacement character.
    EXPECT_EQ(reply_envelope(Json{{"b", 1}, {"a", "\xff"}}), R"({"ok":true,"value":{"a":"�","b":1}})");
    EXPECT_EQ(reply_envelope(fail("Command x not allowed by ACL")),
              R"({"error":"Command x not allowed by ACL","ok":false})");
}

TEST(PlatformWindowState, RoundTripAndDamagedEntries) {
    // The fields are width, height, x, y, maximized and fullscreen, in the order the encoded text
    // lists them.
    WindowStates states{{"main", {1440, 900, -20, 35, true, false}}};
    auto text = encode_window_states(states);
    EXPECT_EQ(text,
              "{\n  \"main\": {\n    \"width\": 1440,\n    \"height\": 900,\n    \"x\": -20,\n    \"y\": 35,\n"
              "    \"maximized\": true,\n    \"fullscreen\": false\n  }\n}");
    EXPECT_EQ(decode_window_states(text), states);
    struct Case {
        const char* text;
        std::size_t entries;
    };
    // A damaged entry is dropped whole: not an object, zero width, a width given as text, or an
    // oversized width.
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"not json", 0},
                                           {"[1,2]", 0},
                                           {R"({"main":5})", 0},
                                           {R"({"main":{"width":0,"height":10}})", 0},
                                           {R"({"main":{"width":"800","height":10}})", 0},
                                           {R"({"main":{"width":99999999,"height":10}})", 0},
                                           {R"({"main":{"width":800,"height":600}})", 1}}) {
        EXPECT_EQ(decode_window_states(c.text).size(), c.entries) << c.text;
    }
    // A field of the wrong type falls back to its default instead of dropping the entry: x and y
    // become 0, the flags false.
    EXPECT_EQ(decode_window_states(R"({"main":{"width":800,"height":600,"maximized":"yes"}})").at("main"),
              (WindowState{800, 600, 0, 0, false, false}));
}

TEST(PlatformWindowState, FileIsReplacedWholeAndMissingFileIsEmpty) {
    TempDir dir;
    // The nested folders do not exist yet; loading gives an empty map and saving is expected to
    // create them.
    auto config = dir.path / "nested" / "config";
    EXPECT_TRUE(load_window_states(config).empty());
    WindowStates states{{"main", {800, 600, 1, 2, false, true}}};
    ASSERT_TRUE(save_window_states(config, states));
    EXPECT_EQ(load_window_states(config), states);
    // The temporary file used to replace the saved file must not be left behind after a successful
    // save.
    EXPECT_FALSE(std::filesystem::exists(config / ".window-state.json.tmp"));
    std::filesystem::remove_all(config);
    // A regular file in the middle of the path makes the save fail, with the system error text
    // ending in "(os error ...)".
    std::ofstream(dir.path / "blocker") << "x";
    auto r = save_window_states(dir.path / "blocker" / "config", states);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

TEST(PlatformAutostart, EntryTextQuotesTheProgram) {
    EXPECT_EQ(autostart_entry_text("Quillomar", "/opt/Quillo mar/bin/quillomar"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillomar\n"
              "Exec=\"/opt/Quillo mar/bin/quillomar\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // A newline in the name becomes a space; in Exec a "$" gets two backslashes in the written
    // text and "%" is doubled.
    EXPECT_EQ(autostart_entry_text("A\nB", "/x/$HOME/100%"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=A B\n"
              "Exec=\"/x/\\\\$HOME/100%%\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(PlatformAutostart, EnableDisableAndAskInARealFolder) {
    TempDir dir;
    // Arguments are the folder, the entry id, the display name and the program; the entry is
    // written as <id>.desktop in that folder.
    auto autostart = make_xdg_autostart(dir.path / "autostart", "app.quillomar.client", "Quillomar", "/usr/bin/q");
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->enable());
    EXPECT_EQ(autostart->is_enabled(), true);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "autostart" / "app.quillomar.client.desktop"));
    ASSERT_TRUE(autostart->enable());  // again: still one entry
    ASSERT_TRUE(autostart->disable());
    EXPECT_EQ(autostart->is_enabled(), false);
    EXPECT_TRUE(autostart->disable());  // nothing to remove is fine
    // An entry already on disk with Hidden=true counts as not enabled.
    std::ofstream(dir.path / "autostart" / "app.quillomar.client.desktop") << "[Desktop Entry]\nHidden=true\n";
    EXPECT_EQ(autostart->is_enabled(), false);
}

TEST(PlatformOpener, TargetsBecomeUris) {
    EXPECT_EQ(opener_target_uri("https://example.com/a?b#c"), "https://example.com/a?b#c");
    EXPECT_EQ(opener_target_uri("mailto:a@b.c"), "mailto:a@b.c");
    // Web and mail addresses pass unchanged; a file path becomes a file URI, with the space and
    // the UTF-8 bytes of "ü" percent-encoded in uppercase hex.
    EXPECT_EQ(opener_target_uri("/tmp/a b/ü.txt"), "file:///tmp/a%20b/%C3%BC.txt");
}

TEST(AppWindow, MainAndNumberedWindowsOnly) {
    struct Case {
        const char* label;
        bool ours;
    };
    // "main" must match exactly and in lower case; anything starting with "window-" counts, even
    // with nothing after it.
    for (const auto& c : {Case{"main", true}, Case{"window-1", true}, Case{"window-", true}, Case{"preferences", false},
                          Case{"Main", false}, Case{"", false}, Case{"main-2", false}, Case{"xwindow-1", false}})
        EXPECT_EQ(is_app_window(c.label), c.ours) << c.label;
}

}  // namespace
}  // namespace quillomar::platform
