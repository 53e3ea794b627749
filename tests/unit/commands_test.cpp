// The command table against the installed modules, the page bridge and the dispatcher, all
// without a display: the modules are installed into a Context over fake facilities.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/program.hpp"
#include "config/commands.hpp"
#include "core/files.hpp"
#include "ipc/context.hpp"
#include "platform/badge.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/secret_store.hpp"
#include "prefs/prefs.hpp"
#include "site/site.hpp"
#include "support/bare_context.hpp"
#include "support/platform_stubs.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using test::NoBadge;

namespace {

// Reads always find nothing, while write and remove report success without storing anything, so
// modules that keep secrets can be installed without a platform store.
struct NoSecrets : platform::SecretStore {
    platform::SecretResult<std::optional<std::string>> read(std::string_view, std::string_view) override {
        return std::optional<std::string>{};
    }
    platform::SecretResult<void> write(std::string_view, std::string_view, std::string_view,
                                       std::string_view) override {
        return {};
    }
    platform::SecretResult<void> remove(std::string_view, std::string_view) override { return {}; }
};

// Always reports autostart as disabled, and enable and disable succeed without effect.
struct NoLogin : platform::Autostart {
    Result<void> enable() override { return {}; }
    Result<void> disable() override { return {}; }
    Result<bool> is_enabled() override { return false; }
};

// A Context over fake facilities, with no module installed.
using Bare = test::BareContext;

// The real modules in a Context of their own.
struct Installed : Bare {
    // Holds the temporary directory in which the preferences file is placed for this fixture's
    // lifetime.
    test::TempDir dir;

    // Registers a Site loaded from a fixed service address and the three platform facilities, then
    // installs the real modules with preferences.json inside the temporary directory.
    Installed() {
        ctx.manage<Site>(*Site::load_from(std::nullopt, std::string("https://quillomar.example/")));
        records.provide<platform::SecretStore>(std::make_shared<NoSecrets>());
        records.provide<platform::Badge>(std::make_shared<NoBadge>());
        records.provide<platform::Autostart>(std::make_shared<NoLogin>());
        app::install_modules(ctx, dir.path() / "preferences.json", {});
    }

    // Dispatches a command and blocks on a promise until its completion callback runs, on whatever
    // thread that is. Success comes back as compact JSON and failure as "error: " plus the
    // message, so each test compares a single string.
    std::string answer(std::string_view command, const Json& args = Json::object()) {
        std::promise<ipc::Answer> done;
        ipc::dispatch(ctx, std::string(command), args, [&](ipc::Answer a) { done.set_value(std::move(a)); });
        auto a = done.get_future().get();
        return a ? dump_compact(*a) : "error: " + a.error();
    }
};

// Collects the names of the command table's rows into a set, so comparisons ignore order.
std::set<std::string> table_names() {
    std::set<std::string> out;
    for (const auto& row : ipc::kCommands) out.emplace(row.name);
    return out;
}

}  // namespace

// Checks both directions: no table command is left without a handler after installation, and the
// set of handled names equals the table.
TEST(CommandTable, EveryCommandHasAHandler) {
    Installed app;
    // undeclared() lists the table commands that have no handler; the streamed front() is
    // evaluated only when the expectation fails, that is, when the list is non-empty.
    EXPECT_TRUE(app.ctx.undeclared().empty()) << app.ctx.undeclared().front();
    std::set<std::string> answered;
    for (const auto& row : ipc::kCommands)
        if (app.ctx.handler(row.name)) answered.emplace(row.name);
    EXPECT_EQ(answered, table_names());
    // The permission manifest's list is the table's.
    EXPECT_EQ(std::set<std::string>(config::kCommandNames.begin(), config::kCommandNames.end()), table_names());
}

TEST(CommandTable, AMissingHandlerIsCaughtAndForeignNamesAreRefused) {
    Bare bare;
    auto& ctx = bare.ctx;
    // Only one handler is registered, so every other table command must appear among the
    // undeclared.
    ctx.handle("list_folders", [](ipc::Context&, const ipc::ArgReader&) -> ipc::Answer { return OrderedJson(1); });
    const auto missing = ctx.undeclared();
    EXPECT_EQ(missing.size(), ipc::kCommands.size() - 1);
    EXPECT_EQ(std::ranges::count(missing, "device_status"), 1);
    auto dummy = [](ipc::Context&, const ipc::ArgReader&) -> ipc::Answer { return OrderedJson(nullptr); };
    // Registering a name outside the table, or a second handler for a name, throws
    // std::logic_error.
    EXPECT_THROW(ctx.handle("not_a_command", dummy), std::logic_error);
    EXPECT_THROW(ctx.handle("list_folders", dummy), std::logic_error);
    EXPECT_EQ(dump_compact(*ipc::call(ctx, "list_folders", Json::object())), "1");
    // A table command without a handler answers with a not-available message, unlike a foreign
    // name, which gets "not found".
    EXPECT_EQ(ipc::call(ctx, "device_status", Json::object()).error(),
              "device_status is not available yet in this build");
}

namespace {

// The top-level keys of the object literal a call passes after the command's name, if any.
std::set<std::string> sent_keys(const std::string& script, std::size_t after_name) {
    std::set<std::string> keys;
    // Skips blanks after the command name. Only a comma followed by an object literal counts as an
    // argument object; anything else yields no keys.
    std::size_t at = script.find_first_not_of(" \n", after_name);
    if (at == std::string::npos || script[at] != ',') return keys;
    at = script.find_first_not_of(" \n", at + 1);
    if (at == std::string::npos || script[at] != '{') return keys;
    // depth counts braces, parentheses and brackets together. key_may_start is true only just
    // after the opening brace or after a comma at depth 1, so for invoke('x', { a: 1, b: { c: 2 }
    // }) the keys found are a and b but not c.
    int depth = 0;
    bool key_may_start = false;
    for (; at < script.size(); ++at) {
        const char c = script[at];
        if (c == '\'' || c == '"') {
            // Jumps to the next matching quote character, so braces or commas inside quoted text
            // do not change depth or start keys.
            at = script.find(c, at + 1);
            key_may_start = false;
        } else if (c == '{' || c == '(' || c == '[') {
            key_may_start = ++depth == 1;
        } else if (c == '}' || c == ')' || c == ']') {
            // Closing the depth-1 object ends the scan.
            if (--depth == 0) break;
        } else if (c == ',') {
            key_may_start = depth == 1;
        } else if (std::isalpha(static_cast<unsigned char>(c)) && key_may_start) {
            // An identifier counts as a key only when the next non-blank character after it is a
            // colon, so shorthand entries such as { a, b } are not collected.
            std::size_t end = at;
            while (end < script.size() && std::isalnum(static_cast<unsigned char>(script[end]))) ++end;
            if (script[script.find_first_not_of(" \n", end)] == ':') keys.insert(script.substr(at, end - at));
            // at is set one before end because the loop's ++at then lands on the first character
            // after the identifier.
            at = end - 1;
            key_may_start = false;
        } else if (c != ' ' && c != '\n') {
            // Any other non-blank character, such as the first character of a value, clears
            // key_may_start until the next comma at depth 1.
            key_may_start = false;
        }
    }
    return keys;
}

// Collects the argument key names that a table row declares.
std::set<std::string> declared_keys(const ipc::CommandInfo& row) {
    std::set<std::string> out;
    for (const auto& key : row.args) out.emplace(key.name);
    return out;
}

}  // namespace

// Every page method of the bridge and every call of the embedded pages names a command of the
// table and sends exactly its declared argument keys; every command is called from somewhere,
// and the bridge's are the page object's commands.
TEST(CommandTable, PageCallsReachTheTable) {
    std::set<std::string> invoked, bridge;
    // Matches invoke( or call( followed by a quoted name and captures the name; only lowercase
    // letters and underscores are captured.
    const std::regex call(R"((?:invoke|call)\(\s*['"]([a-z_]+)['"])");
    for (const char* file : {"src/bridge/bridge.js", "pages/index.html", "pages/preferences.html"}) {
        // Reads each source file under QM_SOURCE_DIR, capped at 1 << 20 bytes (1 MiB).
        auto script = files::read_file(std::string(QM_SOURCE_DIR) + "/" + file, 1 << 20);
        ASSERT_TRUE(script) << script.error();
        for (std::sregex_iterator it(script->begin(), script->end(), call), end; it != end; ++it) {
            const std::string name = (*it)[1].str();
            invoked.insert(name);
            if (file == std::string_view("src/bridge/bridge.js")) bridge.insert(name);
            const ipc::CommandInfo* row = ipc::find_command(name);
            EXPECT_TRUE(row) << name << " in " << file;
            if (row) {
                // Keys are read from the object literal right after the matched name, so a call
                // that sends no object must match a command that declares no arguments.
                EXPECT_EQ(sent_keys(*script, it->position() + it->length()), declared_keys(*row))
                    << name << " in " << file;
            }
        }
    }
    // Every table command must be called from at least one of the three files.
    EXPECT_EQ(invoked, table_names());
    std::set<std::string> site;
    for (const auto& row : ipc::kSiteCommands) site.emplace(row.name);
    // The names bridge.js calls must be exactly the site command list.
    EXPECT_EQ(bridge, site);
}

// Every command that takes arguments is called until its handler has read all it wants: each
// rejection names the key it read, which then gets a value of the next kind. A key read but
// not declared fails the call; a key declared but never read is never named.
TEST(CommandTable, HandlersReadExactlyTheirDeclaredKeys) {
    Installed app;
    // Values tried in turn for a key the handler rejects: string, boolean, number, array, object.
    const Json kinds[] = {"", false, 0, Json::array(), Json::object()};
    const std::regex named(R"(^invalid args `(\w+)` for command `\w+`: )");
    for (const auto& row : ipc::kCommands) {
        if (row.args.size() == 0) continue;
        const std::string name(row.name);
        Json args = Json::object();
        // Every declared key starts as an array holding null. Each rejection that names a key
        // moves that key on to the next value in kinds.
        for (const auto& key : row.args) args[std::string(key.name)] = Json::array({nullptr});
        std::map<std::string, std::size_t> tried;
        ipc::Answer answer;
        std::smatch m;
        // Keeps calling while the call fails with an invalid-args error that names a key; success,
        // or a failure of any other kind, ends the loop.
        while (!(answer = ipc::call(app.ctx, name, args)) && std::regex_search(answer.error(), m, named)) {
            // tried counts rejections per key, so the nth rejection of a key assigns kinds[n]. A
            // sixth rejection of the same key fails the test, because kinds has five entries.
            const std::size_t kind = tried[m[1].str()]++;
            ASSERT_LT(kind, std::size(kinds)) << name << " takes no kind of value for " << m[1].str();
            args[m[1].str()] = kinds[kind];
        }
        // The final answer must not be the error a handler gives for reading a key it does not
        // declare.
        EXPECT_FALSE(!answer && answer.error().starts_with("command " + name + " reads ")) << answer.error();
        std::set<std::string> read;
        // The keys named in rejections are the keys the handler read, and they must equal the
        // declared ones.
        for (const auto& [key, count] : tried) read.insert(key);
        EXPECT_EQ(read, declared_keys(row)) << name;
    }
}

TEST(Dispatcher, RealCommandsWithoutADisplay) {
    Installed app;
    EXPECT_EQ(app.answer("list_folders"), "[]");
    EXPECT_EQ(app.answer("folder_for", Json::object()),
              "error: invalid args `target` for command `folder_for`: command folder_for missing required key target");
    EXPECT_EQ(app.answer("folder_for", Json{{"target", "project:p1"}}), "null");
    EXPECT_EQ(app.answer("set_folder_for", Json{{"target", "project:p1"}, {"bindingId", "nope"}}),
              "error: unknown folder");
    EXPECT_TRUE(app.answer("device_status").starts_with(R"({"registered":false,"deviceId":null,"userId":null,)"));
    EXPECT_EQ(app.answer("saved_copy", Json{{"url", "x"}}), "null");
    // A name outside the table is refused by the dispatcher with "not found".
    EXPECT_EQ(app.answer("plugin:window|close"), "error: Command plugin:window|close not found");
    EXPECT_EQ(app.answer("set_language", Json{{"lang", 5}}),
              "error: invalid args `lang` for command `set_language`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(app.answer("get_preferences").substr(0, 1), "{");
    EXPECT_EQ(app.answer("update_status"), R"({"state":"idle"})");
    EXPECT_EQ(app.answer("update_busy"), R"({"approvals":0,"localCalls":0})");
    EXPECT_EQ(app.answer("install_update"), "error: No update is ready");
}

TEST(Dispatcher, AsyncCommandsRunAsTasks) {
    Installed app;
    std::promise<std::thread::id> where;
    std::promise<ipc::Answer> done;
    ipc::dispatch(app.ctx, "hash_file", Json{{"bindingId", "nope"}, {"relPath", "a"}}, [&](ipc::Answer a) {
        where.set_value(std::this_thread::get_id());
        done.set_value(std::move(a));
    });
    // The completion runs on a thread other than the caller's, which shows that hash_file is run
    // as a task rather than inline.
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
    // The unknown bindingId makes the task's answer an error.
    EXPECT_FALSE(done.get_future().get());
}

TEST(Context, LoopsStopAndStepsRunInReverse) {
    Bare app;
    std::vector<int> order;
    std::promise<void> running;
    // The body blocks on a condition variable that only the stop token can wake, so the loop ends
    // only when stop() requests it, and it records 0 as it exits.
    app.ctx.loop("test", std::chrono::hours(1), [&](std::stop_token stop) {
        running.set_value();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        order.push_back(0);
    });
    app.ctx.on_stop([&] { order.push_back(1); });
    app.ctx.on_stop([&] { order.push_back(2); });
    int started = 0;
    app.ctx.on_start([&]() -> Result<void> {
        ++started;
        return {};
    });
    bool heard = false;
    app.ctx.events().wake_sync();  // nobody listens yet: nothing happens
    app.ctx.events().on_wake_sync([&] { heard = true; });
    app.ctx.events().wake_sync();
    EXPECT_TRUE(heard);
    // start runs the on_start step once. After stop, the expected order 2, 1, 0 shows that the
    // stop steps run newest first and that the loop's exit is recorded after both of them.
    ASSERT_TRUE(app.ctx.start());
    running.get_future().wait();
    app.ctx.stop();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}
