/*
 * Tests the preference store from end to end. It covers encoding and decoding the JSON file,
 * loading with a fallback to defaults, partial updates through set_preferences and
 * choose_download_dir_with, the start-at-login switch, the derived download folder and the
 * update-argument reader. Each test builds a PrefsState over a path in a temporary folder and
 * drives it through load, save, set_preferences or get_preferences. It then checks both get(state)
 * and the exact file bytes read back with slurp. FakeLogin records each switch request and can be
 * told to fail, so tests can check call order and that a failure leaves file and memory untouched.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "ipc/args.hpp"
#include "prefs/prefs.hpp"

using namespace quillomar;
using namespace quillomar::prefs;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

// Reads the whole file as raw bytes so tests compare exact output; returns nullopt when the file
// cannot be opened, which lets tests tell a missing file from an empty one.
std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using test::write_file;

using test::EnvGuard;

// A start-at-login entry that remembers what it was asked and can be told to fail.
struct FakeLogin : platform::Autostart {
    // Setting this to nullopt makes is_enabled fail, which lets a test check that get_preferences
    // shows an unknown state as off.
    std::optional<bool> on = false;  // none: the state cannot be told
    // When set, each switch is still recorded and then fails with this message, leaving on
    // unchanged.
    std::optional<std::string> fail_with;
    // Every enable or disable request, in order, including requests that failed.
    std::vector<bool> calls;
    // Runs inside each switch before its outcome is decided, so a test can look at the file at
    // exactly that moment.
    std::function<void()> during_switch;

    // Records the request first, then runs the hook, then fails or applies; a failed request
    // therefore appears in calls but leaves on unchanged.
    Result<void> set_enabled(bool enable) {
        calls.push_back(enable);
        if (during_switch) during_switch();
        if (fail_with) return quillomar::fail(*fail_with);
        on = enable;
        return {};
    }
    Result<void> enable() override { return set_enabled(true); }
    Result<void> disable() override { return set_enabled(false); }
    Result<bool> is_enabled() override {
        if (!on) return quillomar::fail("cannot tell");
        return *on;
    }
};

// Exact bytes expected for the defaults: two-space indent, fixed key order, null when no folder is
// chosen, and no trailing newline.
const char* kDefaultsText =
    "{\n"
    "  \"downloadDir\": null,\n"
    "  \"notifyGenerations\": true,\n"
    "  \"notifyAgent\": true,\n"
    "  \"keepRunningWhenClosed\": true\n"
    "}";

// Arguments in field order: download folder, notifyGenerations, notifyAgent,
// keepRunningWhenClosed.
Preferences with(std::optional<fs::path> dir, bool gen, bool agent, bool keep) {
    return Preferences{std::move(dir), gen, agent, keep};
}

// A state whose file lives in a fresh folder that does not exist yet.
struct Fixture {
    TempDir tmp{"qm-prefs"};
    // Two missing folder levels sit above the file, so the first save must create its parent
    // folders.
    fs::path file = tmp.path() / "config" / "app" / "preferences.json";
    PrefsState state{file};
};

}  // namespace

TEST(Prefs, EncodesTheFileByteForByte) {
    EXPECT_EQ(encode(Preferences{}).value(), kDefaultsText);
    EXPECT_EQ(encode(with("/home/u/Caf\xC3\xA9 \"dl\"\\x\ty", false, true, false)).value(),
              "{\n"
              "  \"downloadDir\": \"/home/u/Caf\xC3\xA9 \\\"dl\\\"\\\\x\\ty\",\n"
              "  \"notifyGenerations\": false,\n"
              "  \"notifyAgent\": true,\n"
              "  \"keepRunningWhenClosed\": false\n"
              "}");
    // The round trip must hold for a control byte inside the path and for an empty path, which
    // must come back as an empty path rather than null.
    for (const Preferences& p : {Preferences{}, with("/a/\x01/b", true, false, true), with("", false, false, false)})
        EXPECT_EQ(decode(encode(p).value()), p);

    // A folder name that is not UTF-8 cannot be written as JSON text: refused, not mangled.
    auto bad = encode(with(fs::path("/home/u/\xFF\xFE"), true, true, true));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Prefs, DecodesStrictlyAndFallsBackToDefaults) {
    // An empty optional means decode rejects the whole file; load then uses the defaults for every
    // key.
    const std::optional<Preferences> bad;
    const Preferences defaults;
    struct Case {
        std::string text;
        std::optional<Preferences> expected;
    };
    const Case cases[] = {
        {"{}", defaults},
        {"{\"notifyAgent\": false}", with({}, true, false, true)},
        {" \r\n\t{\"keepRunningWhenClosed\":false,\"downloadDir\":\"/d\",\"notifyGenerations\":false} \n\t\r",
         with("/d", false, true, false)},
        {"{\"downloadDir\": null, \"extra\": {\"a\": [1, {\"a\": 2, \"a\": 3}]}, \"theme\": \"dark\"}", defaults},
        {"{\"downloadDir\": \"\\u00e9t\\u00e9\"}", with("\xC3\xA9t\xC3\xA9", true, true, true)},
        // Bad files: every key takes its default.
        {"{\"notifyAgent\": \"false\", \"notifyGenerations\": false}", bad},
        {"{\"notifyAgent\": null}", bad},
        {"{\"notifyAgent\": 0}", bad},
        {"{\"downloadDir\": 5}", bad},
        {"{\"downloadDir\": [\"/d\"]}", bad},
        {"{\"notifyAgent\": false}x", bad},
        {"{\"notifyAgent\": false}{}", bad},
        {"{\"notifyAgent\": false, \"notifyAgent\": false}", bad},
        {"{\"other\": 1, \"other\": 2}", bad},
        {"{\"notifyAgent\": false,}", bad},
        {"{\"downloadDir\": \"/d\xFF\"}", bad},
        {"\xEF\xBB\xBF{}", bad},
        {"\xFF{}", bad},
        {"[]", bad},
        {"null", bad},
        {"true", bad},
        {"", bad},
        {"   ", bad},
        {"{\"notifyAgent\": false", bad},
        {"// comment\n{}", bad},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(Prefs, LoadUsesDefaultsForMissingOrBadFilesAndLeavesThemAlone) {
    TempDir tmp{"qm-prefs"};
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file at all
        Preferences expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, Preferences{}},
        {"good", "{\"notifyAgent\": false, \"downloadDir\": \"/dl\"}", with("/dl", true, false, true)},
        {"wrong type", "{\"notifyAgent\": \"no\", \"notifyGenerations\": false}", Preferences{}},
        {"stray", "{\"notifyGenerations\": false}}", Preferences{}},
        {"empty", "", Preferences{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own subfolder so one case's file cannot affect another.
        const fs::path file = tmp.path() / c.name / "preferences.json";
        fs::create_directories(file.parent_path());
        if (c.content) write_file(file, *c.content);
        PrefsState state{file};
        // Non-default values are seeded first, to prove that load replaces them even when the file
        // is missing or bad, rather than keeping the old state.
        state.current = with("/before", false, false, false);
        load(state);
        EXPECT_EQ(get(state), c.expected);
        // For the missing case content is nullopt, so this also proves load does not create the
        // file.
        EXPECT_EQ(slurp(file), c.content) << "loading never writes";
    }

    // A folder where the file should be, and no configuration folder at all.
    const fs::path dir = tmp.path() / "is-a-dir";
    fs::create_directories(dir);
    // A folder at the file path cannot be read as a file, and a state with no path has nowhere to
    // read; both cases must reset to defaults.
    for (std::optional<fs::path> file : {std::optional<fs::path>(dir), std::optional<fs::path>()}) {
        PrefsState state{file};
        state.current = with("/before", false, false, false);
        load(state);
        EXPECT_EQ(get(state), Preferences{});
    }
}

TEST(Prefs, FirstChangeWritesAllKeysAndDropsUnknownOnes) {
    Fixture f;
    FakeLogin login;
    load(f.state);
    // An empty update still saves and creates the nested folders, but it must not touch start at
    // login because launch_at_login is unset.
    auto view = set_preferences(f.state, login, {});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(slurp(f.file), kDefaultsText) << "an empty update saves the current values";
    EXPECT_TRUE(login.calls.empty());

    // After loading this file and making one change, the rewrite keeps the loaded notifyAgent
    // value, fills the missing keys with defaults and drops the unknown key.
    write_file(f.file, "{\"notifyAgent\": false, \"future\": [1, 2]}");
    load(f.state);
    ASSERT_TRUE(set_preferences(f.state, login, {.notify_generations = false}));
    EXPECT_EQ(slurp(f.file),
              "{\n  \"downloadDir\": null,\n  \"notifyGenerations\": false,\n  \"notifyAgent\": false,\n"
              "  \"keepRunningWhenClosed\": true\n}");
    // Only the target file may remain in the folder, so any file used while writing must be gone
    // once the write ends.
    for (const auto& e : fs::directory_iterator(f.file.parent_path()))
        EXPECT_EQ(e.path().filename(), "preferences.json") << "no temporary file is left behind";
}

TEST(Prefs, SetPreferencesAppliesOnlyGivenValues) {
    Fixture f;
    FakeLogin login;
    // save updates both the file and the in-memory state, so the steps below start from these
    // values.
    ASSERT_TRUE(save(f.state, with("/chosen", true, true, true)));

    struct Step {
        PreferencesUpdate update;
        Preferences expected;
    };
    // Each step builds on the previous one. A nullopt field leaves its value alone,
    // reset_download_dir false does nothing, and reset_download_dir true clears the folder back to
    // null.
    const Step steps[] = {
        {{.notify_agent = false}, with("/chosen", true, false, true)},
        {{.notify_agent = std::nullopt, .keep_running_when_closed = false}, with("/chosen", true, false, false)},
        {{.reset_download_dir = false}, with("/chosen", true, false, false)},
        {{.notify_generations = false, .reset_download_dir = true}, with({}, false, false, false)},
        {{.notify_generations = true, .notify_agent = true, .keep_running_when_closed = true},
         with({}, true, true, true)},
    };
    // Each step is checked three ways: the returned view, the in-memory state and the exact file
    // bytes.
    for (const Step& s : steps) {
        auto view = set_preferences(f.state, login, s.update);
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->prefs, s.expected);
        EXPECT_EQ(get(f.state), s.expected);
        EXPECT_EQ(slurp(f.file), encode(s.expected).value());
    }
    EXPECT_TRUE(login.calls.empty()) << "start at login is only touched when asked";
}

TEST(Prefs, LaunchAtLoginSwitchesBeforeSavingAndAFailureSavesNothing) {
    Fixture f;
    FakeLogin login;
    ASSERT_TRUE(save(f.state, Preferences{}));
    // The bytes before any update, used below to prove that a failure writes nothing.
    const std::string before = slurp(f.file).value();

    // Failure: the flags of the same update are not saved either.
    login.fail_with = "autostart folder is read-only";
    // The notify_agent change rides along with the failing switch, so the error must drop it as
    // well.
    auto failed = set_preferences(f.state, login, {.notify_agent = false, .launch_at_login = true});
    ASSERT_FALSE(failed);
    // The platform message is wrapped in a fixed prefix.
    EXPECT_EQ(failed.error(), "couldn't change launch at login: autostart folder is read-only");
    EXPECT_EQ(get(f.state), Preferences{});
    EXPECT_EQ(slurp(f.file), before);

    // Success: the switch happens while the file still holds the old values, then the save.
    login.fail_with.reset();
    std::optional<std::string> file_during_switch;
    // Captures the file from inside the switch, to prove the switch runs before the save.
    login.during_switch = [&] { file_during_switch = slurp(f.file); };
    auto view = set_preferences(f.state, login, {.notify_agent = false, .launch_at_login = true});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(file_during_switch, before);
    // Two true entries: the earlier failed attempt is recorded as well as the successful one.
    EXPECT_EQ(login.calls, (std::vector<bool>{true, true}));
    // The view reports the entry state as it stands after the switch.
    EXPECT_TRUE(view->launch_at_login);
    EXPECT_FALSE(view->prefs.notify_agent);
    EXPECT_EQ(slurp(f.file), encode(with({}, true, false, true)).value()) << "launchAtLogin is never stored";

    // The view reads the entry each time; a state it cannot tell reads as off.
    login.on.reset();
    EXPECT_FALSE(get_preferences(f.state, login).launch_at_login);
    login.on = true;
    EXPECT_TRUE(get_preferences(f.state, login).launch_at_login);
}

TEST(Prefs, FailedSaveChangesNothingInMemory) {
    TempDir tmp{"qm-prefs"};
    write_file(tmp.path() / "plain-file", "x");
    FakeLogin login;

    // The configuration folder cannot be made: a file stands where a folder should be.
    PrefsState blocked{tmp.path() / "plain-file" / "app" / "preferences.json"};
    auto failed = set_preferences(blocked, login, {.notify_agent = false, .launch_at_login = true});
    ASSERT_FALSE(failed);
    // Only the marker that a save error carries an OS error code is checked, not the code itself.
    EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
    EXPECT_EQ(get(blocked), Preferences{});
    EXPECT_EQ(login.on, true) << "the start-at-login change made before the save stays";

    // A state without a configuration folder: both ways of making a change must fail with the same
    // message.
    PrefsState nowhere{std::nullopt};
    for (auto result : {set_preferences(nowhere, login, {.notify_agent = false}),
                        choose_download_dir_with(nowhere, login, fs::path("/dl"))}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "no config directory");
    }
    EXPECT_EQ(get(nowhere), Preferences{});
    EXPECT_EQ(save(nowhere, Preferences{}).error(), "no config directory");
}

TEST(Prefs, ChoosingTheDownloadFolder) {
    Fixture f;
    FakeLogin login;

    // nullopt stands for a cancelled picker, which succeeds and leaves the preferences as they
    // were.
    auto cancelled = choose_download_dir_with(f.state, login, std::nullopt);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->prefs, Preferences{});
    EXPECT_FALSE(fs::exists(f.file)) << "a cancelled picker writes nothing";

    const fs::path chosen = "/media/u/Disk/Clips/";  // kept as the picker gives it
    auto view = choose_download_dir_with(f.state, login, chosen);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->prefs.download_dir, chosen);
    // The chosen folder is also the effective folder, trailing slash included.
    EXPECT_EQ(view->effective_download_dir, chosen);
    EXPECT_EQ(decode(slurp(f.file).value())->download_dir, chosen);

    // A path that is not UTF-8 fails when it is encoded; both the file and memory keep the earlier
    // choice.
    auto bad = choose_download_dir_with(f.state, login, fs::path("/media/\xFF"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(get(f.state).download_dir, chosen);
    EXPECT_EQ(decode(slurp(f.file).value())->download_dir, chosen);
}

TEST(Prefs, ViewJsonAndTheDefaultDownloadFolder) {
    // Restores these variables after the test, because the steps below change them.
    EnvGuard guard{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"};
    TempDir tmp{"qm-prefs"};
    // HOME points inside the temporary folder, so the ~/Downloads checks never see a real home
    // folder.
    env::set("HOME", (tmp.path() / "home").string());
    FakeLogin login;
    login.on = true;
    PrefsState state{tmp.path() / "p.json"};

    // The XDG Downloads folder when user-dirs.dirs names one.
    env::set("XDG_CONFIG_HOME", tmp.path().string());
    write_file(tmp.path() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    // effectiveDownloadDir appends the app folder name to the XDG download folder, while
    // downloadDir stays null because nothing was chosen.
    EXPECT_EQ(dump_compact(to_json(get_preferences(state, login))),
              "{\"downloadDir\":null,\"notifyGenerations\":true,\"notifyAgent\":true,"
              "\"keepRunningWhenClosed\":true,\"effectiveDownloadDir\":\"/srv/dl/Quillomar\",\"launchAtLogin\":true}");

    // Else the user's private fallback, where downloads really go (never a shared temp folder).
    fs::remove(tmp.path() / "user-dirs.dirs");
    env::set("XDG_DATA_HOME", (tmp.path() / "data").string());
    // TMPDIR is set here to show that it is not used for the fallback.
    env::set("TMPDIR", "/var/tmp/u");
    EXPECT_EQ(get_preferences(state, login).effective_download_dir,
              tmp.path() / "data" / QUILLOMAR_BUNDLE_ID / "Downloads");
    // Without an entry, ~/Downloads when it exists: the same folder as folder access uses.
    fs::create_directories(tmp.path() / "home" / "Downloads");
    // Once ~/Downloads exists, it takes priority over the data-home fallback checked above.
    EXPECT_EQ(get_preferences(state, login).effective_download_dir, tmp.path() / "home" / "Downloads" / "Quillomar");

    // A chosen folder is used as it is, nothing appended.
    ASSERT_TRUE(save(state, with("/mnt/Caf\xC3\xA9", false, true, false)));
    // With the entry state unknown, launchAtLogin must read false in the JSON.
    login.on.reset();
    EXPECT_EQ(dump_compact(to_json(get_preferences(state, login))),
              "{\"downloadDir\":\"/mnt/Caf\xC3\xA9\",\"notifyGenerations\":false,\"notifyAgent\":true,"
              "\"keepRunningWhenClosed\":false,\"effectiveDownloadDir\":\"/mnt/Caf\xC3\xA9\",\"launchAtLogin\":false}");
}

TEST(Prefs, ReadsTheUpdateArgument) {
    // Parses the argument JSON, reads update with read_update, and renders each optional as T, F
    // or - in this order: notify_generations, notify_agent, keep_running_when_closed,
    // launch_at_login, reset_download_dir.
    const auto read = [](const char* args) -> std::string {
        const Json parsed = Json::parse(args);
        ipc::ArgReader reader("set_preferences", parsed);
        auto u = reader.value<PreferencesUpdate>("update", read_update);
        if (!u) return "ERR " + u.error();
        const auto b = [](const std::optional<bool>& v) { return v ? (*v ? "T" : "F") : "-"; };
        return std::string(b(u->notify_generations)) + b(u->notify_agent) + b(u->keep_running_when_closed) +
               b(u->launch_at_login) + b(u->reset_download_dir);
    };
    const std::string prefix = "ERR invalid args `update` for command `set_preferences`: ";
    struct Case {
        const char* args;
        std::string want;
    };
    // The object form skips unknown keys and treats null as absent. The array form is positional
    // over the same five slots, with null as absent; fewer or more than five elements fail. Every
    // error is reported behind the prefix that names the argument and the command.
    const Case cases[] = {
        {R"({"update":{}})", "-----"},
        {R"({"update":{"notifyAgent":false,"launchAtLogin":true,"resetDownloadDir":null,"theme":"x"}})", "-F-T-"},
        {R"({"update":{"notifyGenerations":true,"notifyAgent":null,"keepRunningWhenClosed":false,"resetDownloadDir":true}})",
         "T-F-T"},
        {R"({"update":[true,null,false,null,true]})", "T-F-T"},
        {R"({})", prefix + "command set_preferences missing required key update"},
        {R"({"update":null})", prefix + "invalid type: null, expected struct PreferencesUpdate"},
        {R"({"update":"x"})", prefix + "invalid type: string \"x\", expected struct PreferencesUpdate"},
        {R"({"update":{"notifyAgent":"true"}})", prefix + "invalid type: string \"true\", expected a boolean"},
        {R"({"update":{"launchAtLogin":1}})", prefix + "invalid type: integer `1`, expected a boolean"},
        {R"({"update":{"resetDownloadDir":{}}})", prefix + "invalid type: map, expected a boolean"},
        {R"({"update":[true,false]})", prefix + "invalid length 2, expected struct PreferencesUpdate with 5 elements"},
        {R"({"update":[true,"no"]})", prefix + "invalid type: string \"no\", expected a boolean"},
        {R"({"update":[null,null,null,null,null,null]})",
         prefix + "invalid length 6, expected fewer elements in array"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.args), c.want) << c.args;
}

TEST(Prefs, ConcurrentChangesAreNeverLost) {
    Fixture f;
    FakeLogin login_a, login_b;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // Reset at the start of each round so that every round begins from the defaults.
        ASSERT_TRUE(save(f.state, Preferences{}));
        // Three parties, the two threads and this one, are released together so the three updates
        // overlap.
        std::barrier start(3);
        std::atomic<int> failures{0};
        // Two changes of different keys at the same moment, plus a chosen folder.
        std::thread a([&] {
            start.arrive_and_wait();
            if (!set_preferences(f.state, login_a, {.notify_agent = false})) ++failures;
        });
        std::thread b([&] {
            start.arrive_and_wait();
            if (!set_preferences(f.state, login_b, {.notify_generations = false})) ++failures;
        });
        start.arrive_and_wait();
        // Reuses login_a; none of these updates touches start at login.
        if (!choose_download_dir_with(f.state, login_a, fs::path("/dl"))) ++failures;
        a.join();
        b.join();
        ASSERT_EQ(failures.load(), 0);
        // All three changes must land in any order; a lost update would put one key back to its
        // default.
        const Preferences expected = with("/dl", false, false, true);
        ASSERT_EQ(get(f.state), expected) << "round " << round;
        ASSERT_EQ(slurp(f.file), encode(expected).value()) << "round " << round;
    }
}
