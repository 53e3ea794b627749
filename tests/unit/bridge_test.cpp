/*
 * Checks the JavaScript produced by the page bridge. The init script must have its version and
 * capability placeholders filled exactly once, and repeated calls must return the same text.
 * emit_js must wrap an event kind and its payload in a guarded call whose argument list reads back
 * as JSON. The payload is written compact with keys in sorted order and special characters
 * escaped. Invalid UTF-8 bytes are replaced, so every output stays valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.hpp"
#include "core/json.hpp"

using namespace quillomar;

namespace {

// Counts occurrences of part in text, overlapping ones included, because each search restarts one
// byte after the previous match; for example "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(BridgeInitScript, FillsVersionAndCapabilitiesOnce) {
    const std::string script = bridge::init_script();
    EXPECT_EQ(count(script, "__QUILLOMAR_VERSION__"), 0u);
    EXPECT_EQ(count(script, "__QUILLOMAR_CAPABILITIES__"), 0u);
    EXPECT_EQ(count(script, "'0.1.0'"), 1u);
    EXPECT_EQ(count(script,
                    "[\"openExternal\",\"deepLink\",\"downloads\",\"revealDownload\",\"externalAuth\","
                    "\"deviceRegistration\",\"localFolders\",\"multiFolders\",\"folderTargets\","
                    "\"backgroundWriteBack\",\"localApprovals\",\"updates\",\"agentReadOnly\",\"language\","
                    "\"localAgentImport\"]"),
              1u);
    EXPECT_TRUE(is_valid_utf8(script));
    // A second call must return identical text, so the filled script does not vary between calls.
    EXPECT_EQ(bridge::init_script(), script);
}

TEST(BridgeEmitJs, WrapsKindAndCompactSortedPayload) {
    const std::string prefix = "window.__quillomarRorovadEmit && window.__quillomarRorovadEmit(";
    Json progress;
    progress["uploadId"] = "u1";
    progress["total"] = 10;
    progress["sent"] = 4;
    struct Case {
        std::string kind;
        Json payload;
        std::string args;
    };
    // R is the byte sequence that each invalid byte in a kind or payload is expected to become, so
    // one lone byte such as \xFF or a cut-off \xC3 turns into one R.
    const std::string R = "\xEF\xBF\xBD";
    const std::string LS = "\xE2\x80\xA8";  // U+2028: valid inside JS strings and JSON alike
    const Case cases[] = {
        {"uploadProgress", progress, "\"uploadProgress\", {\"sent\":4,\"total\":10,\"uploadId\":\"u1\"}"},
        {"updateRestartRequested", Json::object(), "\"updateRestartRequested\", {}"},
        {"deepLink", Json{{"path", "/a\"b</script>\n" + LS + "c\\"}},
         "\"deepLink\", {\"path\":\"/a\\\"b</script>\\n" + LS + "c\\\\\"}"},
        {"k\"in\xFF"
         "d",
         Json{{"bad\xFE", "x\xC3"}}, "\"k\\\"in" + R + "d\", {\"bad" + R + "\":\"x" + R + "\"}"},
        {"updateStatus", Json(nullptr), "\"updateStatus\", null"},
    };
    for (const auto& c : cases) {
        const std::string js = bridge::emit_js(c.kind, c.payload);
        EXPECT_EQ(js, prefix + c.args + ");") << c.kind;
        EXPECT_TRUE(is_valid_utf8(js)) << c.kind;
        // The argument list must read back as JSON: kind and payload survive unchanged (or repaired).
        auto back = parse_json("[" + js.substr(prefix.size(), js.size() - prefix.size() - 2) + "]");
        ASSERT_TRUE(back) << back.error();
        // utf8_lossy applies the same repair to the expected kind, so the case with invalid bytes
        // still compares equal.
        EXPECT_EQ((*back)[0], utf8_lossy(c.kind));
        EXPECT_EQ(dump_compact((*back)[1]), dump_compact(c.payload));
    }
}
