// Error texts that reach the page or the log say what was wrong in plain words: never the JSON
// reader's internals, and never more than a short excerpt of the input that caused them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "activity/poll.hpp"
#include "agent_tools/agent_tools.hpp"
#include "config/acl.hpp"
#include "core/json.hpp"
#include "folders/resolve.hpp"
#include "ipc/args.hpp"
#include "platform/ipc.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

using namespace quillomar;

namespace {

// A long input of one repeated character: an error holding more than kExcerptChars of it
// shows as a run longer than that.
const std::string kLong(10'000, 'q');

std::string error_of(const auto& result) { return result ? std::string("(no error)") : std::string(result.error()); }

// The error of the one call of a batch, or of the message.
std::string batch_call_error(const std::string& call) {
    auto m = platform::parse_relay_text(R"({"doc":"d","url":"u","batch":[{"id":"1",)" + call + "}]}");
    if (!m) return m.error();
    return std::get<platform::RelayBatch>(*m).calls.at(0).error;
}

}  // namespace

TEST(ErrorTexts, PlainWordsAndShortExcerpts) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<std::string()> error;
        std::string want;  // the text, or a part of it after "~"
    };
    const Case cases[] = {
        {"message not JSON", [] { return error_of(platform::parse_relay_text("{\"cmd\":" + kLong)); },
         "invalid IPC message: the message is not valid JSON"},
        {"message not UTF-8",
         [] { return error_of(platform::parse_relay_text("{\"cmd\":\"x\xff" + kLong + "\",\"url\":\"u\"}")); },
         "invalid IPC message: the command is not valid UTF-8"},
        {"lone surrogate, one call",
         [] {
             return error_of(
                 platform::parse_relay_text(R"({"cmd":"x","url":"u","args":{"a":"\ud800)" + kLong + "\"}}"));
         },
         "invalid IPC message: the arguments are not valid UTF-8"},
        {"lone surrogate, batched", [] { return batch_call_error(R"("cmd":"x","args":{"a":"\ud800)" + kLong + "\"}"); },
         "invalid IPC message: the arguments are not valid UTF-8"},
        {"wrong type",
         [] {
             const Json args{{"canEdit", kLong}};
             return error_of(ipc::ArgReader("set_agent_can_edit", args).boolean("canEdit"));
         },
         "~invalid args `canEdit` for command `set_agent_can_edit`: invalid type: string \"qqq"},
        {"activity answer", [] { return error_of(activity::read_activity_response("[" + kLong)); }, "not valid JSON"},
        {"local calls", [] { return error_of(agent_tools::read_calls("{\"calls\":" + kLong)); }, "not valid JSON"},
        {"local calls, UTF-8", [] { return error_of(agent_tools::read_calls("{\"calls\":\"\xc3(\"}")); },
         "not valid UTF-8"},
        {"outputs", [] { return error_of(sync::parse_outputs(kLong)); }, "not valid JSON"},
        {"NUL in a path", [&dir] { return error_of(folders::resolve(dir.path(), std::string("a\0b", 3) + kLong)); },
         std::string(folders::kNulInPath)},
        {"path outside", [&dir] { return error_of(folders::resolve(dir.path(), "../" + kLong)); },
         "path must stay inside the folder"},
        {"unknown command", [] { return config::acl::refusal_text(kLong); }, "~Command qqq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = c.error();
        if (c.want.starts_with('~'))
            EXPECT_NE(e.find(c.want.substr(1)), std::string::npos) << e;
        else
            EXPECT_EQ(e, c.want);
        EXPECT_EQ(e.find("json.exception"), std::string::npos) << e;
        EXPECT_EQ(e.find(std::string(kExcerptChars + 1, 'q')), std::string::npos) << e.size();
    }
}

TEST(ErrorTexts, ExcerptsKeepWholeCharacters) {
    EXPECT_EQ(quote_excerpt("short"), "\"short\"");
    const std::string eighty(kExcerptChars, 'a');
    EXPECT_EQ(quote_excerpt(eighty), "\"" + eighty + "\"");
    EXPECT_EQ(quote_excerpt(eighty + "b"), "\"" + eighty + "\"\u2026");
    // Counted in characters and never cut inside one.
    std::string kana;
    for (std::size_t i = 0; i < kExcerptChars + 5; ++i) kana += "\u3042";
    const std::string q = quote_excerpt(kana);
    EXPECT_EQ(q, "\"" + kana.substr(0, kExcerptChars * 3) + "\"\u2026");
}
