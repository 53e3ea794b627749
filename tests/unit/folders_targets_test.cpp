/*
 * Tests the folder-target and binding commands of the folders module against three real
 * directories bound as A, B and C. Each changing command runs from a table, and the test then
 * checks the resulting targets, whether the store was written, how many sync wake-ups fired, which
 * bindings got a new last-use stamp, and that reloading the store gives the same targets. Reading
 * commands are checked for their results and JSON, and for writing nothing. Open and reveal are
 * checked to reach the opener only after all their own checks pass.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "folders/folders.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

// "key=MAIN[E1,E2]wr" per target, in key order.
std::string describe(const std::map<std::string, Target>& targets) {
    // Keys come out in map order, so the whole map compares as one string, and an empty map gives
    // an empty string. For example, "p" holding {"A", true, {"B", "C"}, true} prints "p=A[B,C]wr",
    // and with both flags false it prints "p=A[B,C]".
    std::string out;
    for (const auto& [key, t] : targets) {
        if (!out.empty()) out += ' ';
        out += key + "=" + t.binding_id + "[";
        for (std::size_t i = 0; i < t.extra.size(); ++i) out += (i ? "," : "") + t.extra[i];
        out += "]";
        if (t.write_back) out += "w";
        if (t.read_only) out += "r";
    }
    return out;
}

// Folders A, B and C bound to real directories, with a store and a wake-up that checks the
// change rule: the store is already written and no folder lock is held.
struct Fixture {
    // Each Fixture owns its own temporary directory, so cases never share a store file or folders.
    TempDir tmp;
    Folders f;
    Deps hooks;
    int wakes = 0;
    Fixture() {
        // The store path sits under the temp directory but nothing is written there at
        // construction, so stored() is true only after a command has saved.
        hooks.store = store_path(tmp.path() / "config");
        // Runs inside the command under test, so the checks below see the state at the moment sync
        // is woken.
        hooks.wake_sync = [this] {
            ++wakes;
            EXPECT_TRUE(fs::exists(*hooks.store));
            // A mutex still held at wake time makes try_lock fail. Each one is released straight
            // away, so the command under test is unaffected.
            for (std::mutex* m : {&f.bindings_mu, &f.targets_mu, &f.watchers_mu, &f.store_mu}) {
                EXPECT_TRUE(m->try_lock());
                m->unlock();
            }
        };
        for (const char* id : {"A", "B", "C"}) {
            fs::create_directories(tmp.path() / id);
            // Every binding starts with last_used_ms of 1, so any stamp written by a command is
            // told apart by being greater than 1.
            f.bindings[id] = Binding{tmp.path() / id, std::string("label ") + id, 1};
        }
    }
    bool stored() const { return fs::exists(*hooks.store); }
};

// Records every call, even one that then fails, so a test can prove a refused request never
// reached the opener. An empty fail_with means success.
struct FakeOpener : platform::Opener {
    std::vector<std::string> opened;
    std::vector<fs::path> revealed;
    std::string fail_with;
    Result<void> open(std::string_view what) override {
        opened.emplace_back(what);
        if (!fail_with.empty()) return fail(fail_with);
        return {};
    }
    Result<void> reveal(const fs::path& file) override {
        revealed.push_back(file);
        if (!fail_with.empty()) return fail(fail_with);
        return {};
    }
};

// The flag flips only when the watcher is destroyed, which shows whether Folders dropped it.
struct FakeWatcher : Watcher {
    bool* stopped;
    explicit FakeWatcher(bool* s) : stopped(s) {}
    ~FakeWatcher() override { *stopped = true; }
};

}  // namespace

// The cases set the limits: 128 bytes is accepted and 129 refused. Empty keys, spaces, slashes,
// dots, non-ASCII bytes and an embedded NUL are refused, while colons, dashes, underscores,
// letters and digits pass.
TEST(FoldersTargets, ValidTargetKeys) {
    struct Case {
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"agent:Ab-9_x", true},
        {"proj:1", true},
        {"a b", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
        {"a.b", false},
        {std::string("a\0b", 3), false},
    };
    // The key is printed on failure to name the case. The NUL case is built with an explicit
    // length of 3 so the NUL stays inside the string.
    for (const auto& c : cases) EXPECT_EQ(valid_target(c.key), c.ok) << c.key;
}

TEST(FoldersTargets, ChangingCommandsKeepTheInvariantsAndTheChangeRule) {
    using Op = std::function<Result<void>(Folders&, const Deps&)>;
    // Each helper captures its arguments by value and wraps one command into the common Op form,
    // so a single loop can run every case.
    auto set = [](std::string key, std::optional<std::string> id, std::optional<bool> wb) -> Op {
        return [=](Folders& f, const Deps& h) {
            // The string_view points into the lambda's own copy of id, so it stays valid for the
            // whole call.
            return set_folder_for(f, h, key, id ? std::optional<std::string_view>(*id) : std::nullopt, wb);
        };
    };
    auto add = [](std::string key, std::string id) -> Op {
        return [=](Folders& f, const Deps& h) { return add_folder_for(f, h, key, id); };
    };
    auto remove = [](std::string key, std::string id) -> Op {
        // remove_folder_for and forget_folder return nothing, so their wrappers always report
        // success and the table checks only their effects.
        return [=](Folders& f, const Deps& h) {
            remove_folder_for(f, h, key, id);
            return Result<void>{};
        };
    };
    auto output = [](std::string key, std::string id) -> Op {
        return [=](Folders& f, const Deps& h) { return set_output_folder(f, h, key, id); };
    };
    auto can_edit = [](std::string key, bool v) -> Op {
        return [=](Folders& f, const Deps& h) { return set_agent_can_edit(f, h, key, v); };
    };
    auto forget = [](std::string id) -> Op {
        return [=](Folders& f, const Deps& h) {
            forget_folder(f, h, id);
            return Result<void>{};
        };
    };
    // Main folder A with write-back, further folders B and C, read-only set.
    const Target abc{"A", true, {"B", "C"}, true};  // p=A[B,C]wr
    struct Case {
        const char* name;
        std::map<std::string, Target> before;
        Op op;
        std::string error;  // empty: success
        std::string after;
        bool commits;         // store written and sync woken
        std::string touched;  // ids whose last use was stamped
    };
    // Worked example: "set: new main drops the old one" takes A[B,C]wr, makes C the main, removes
    // C from the further list and discards A, giving C[B]wr with both flags kept. "remove: main
    // promotes the first further" turns A[B,C] into B[C]. A forget that is refused returns success
    // but writes nothing and wakes nothing.
    const Case cases[] = {
        {"set: key refused", {}, set("bad key", "A", {}), "invalid target", "", false, ""},
        {"set: key checked before folder", {}, set("bad key", "Z", {}), "invalid target", "", false, ""},
        {"set: unknown folder", {}, set("p", "Z", {}), "unknown folder", "", false, ""},
        {"set: new key", {}, set("p", "A", {}), "", "p=A[]w", true, "A"},
        {"set: write-back off", {}, set("p", "A", false), "", "p=A[]", true, "A"},
        {"set: new main drops the old one", {{"p", abc}}, set("p", "C", {}), "", "p=C[B]wr", true, "C"},
        {"set: same main", {{"p", abc}}, set("p", "A", false), "", "p=A[B,C]r", true, "A"},
        {"set: none removes", {{"p", abc}}, set("p", {}, {}), "", "", true, ""},
        {"set: none on a missing key", {}, set("p", {}, {}), "", "", true, ""},
        {"add: new key", {}, add("agent:s1", "B"), "", "agent:s1=B[]w", true, "B"},
        {"add: appends", {{"p", {"A", false, {}, false}}}, add("p", "C"), "", "p=A[C]", true, "C"},
        {"add: main again", {{"p", abc}}, add("p", "A"), "", "p=A[B,C]wr", true, "A"},
        {"add: further again", {{"p", abc}}, add("p", "C"), "", "p=A[B,C]wr", true, "C"},
        {"add: key refused", {}, add("p/q", "A"), "invalid target", "", false, ""},
        {"add: unknown folder", {}, add("p", "Z"), "unknown folder", "", false, ""},
        {"remove: main promotes the first further", {{"p", abc}}, remove("p", "A"), "", "p=B[C]wr", true, ""},
        {"remove: further", {{"p", abc}}, remove("p", "B"), "", "p=A[C]wr", true, ""},
        {"remove: only folder removes the target", {{"p", {"A", true, {}, false}}}, remove("p", "A"), "", "", true, ""},
        {"remove: missing key", {}, remove("p", "A"), "", "", true, ""},
        {"remove: folder not on target", {{"p", abc}}, remove("p", "Z"), "", "p=A[B,C]wr", true, ""},
        {"output: promote", {{"p", abc}}, output("p", "C"), "", "p=C[A,B]wr", true, ""},
        {"output: already main", {{"p", abc}}, output("p", "A"), "", "p=A[B,C]wr", true, ""},
        {"output: missing key", {}, output("p", "A"), "no folders for target", "", false, ""},
        {"output: not on target",
         {{"p", abc}},
         output("p", "Z"),
         "folder not bound to target",
         "p=A[B,C]wr",
         false,
         ""},
        {"can edit: on", {{"p", abc}}, can_edit("p", true), "", "p=A[B,C]w", true, ""},
        {"can edit: unchanged", {{"p", abc}}, can_edit("p", false), "", "p=A[B,C]wr", true, ""},
        {"can edit: missing key", {}, can_edit("p", true), "no folders for target", "", false, ""},
        {"forget: used as main", {{"p", abc}}, forget("A"), "", "p=A[B,C]wr", false, ""},
        {"forget: used as further", {{"p", abc}}, forget("C"), "", "p=A[B,C]wr", false, ""},
        {"forget: unused", {{"p", {"A", true, {}, false}}}, forget("B"), "", "p=A[]w", true, ""},
        {"forget: not bound", {}, forget("Z"), "", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case resets the wake count and leaves the store absent.
        Fixture fx;
        fx.f.targets = c.before;
        auto r = c.op(fx.f, fx.hooks);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(describe(fx.f.targets), c.after);
        EXPECT_EQ(fx.stored(), c.commits);
        // A committing command must wake sync exactly once. A command that does not commit must
        // not wake it at all.
        EXPECT_EQ(fx.wakes, c.commits ? 1 : 0);
        for (const char* id : {"A", "B", "C"})
            EXPECT_EQ(fx.f.bindings[id].last_used_ms > 1, c.touched.find(id) != std::string::npos) << id;
        // Reloading into a fresh Folders proves the saved store matches the in-memory targets.
        if (c.commits) {  // what was written is what is in memory
            Folders reread;
            load(reread, fx.hooks.store);
            EXPECT_EQ(describe(reread.targets), c.after);
        }
    }
}

// A binding still used by a target survives forgetting with its watcher running. An unused one
// loses both its binding entry and its watcher, and the watcher's destruction sets b_stopped.
TEST(FoldersTargets, ForgetRemovesTheBindingAndStopsItsWatcher) {
    Fixture fx;
    bool a_stopped = false, b_stopped = false;
    fx.f.watchers["A"] = std::make_unique<FakeWatcher>(&a_stopped);
    fx.f.watchers["B"] = std::make_unique<FakeWatcher>(&b_stopped);
    fx.f.targets["p"] = {"A", true, {}, false};

    forget_folder(fx.f, fx.hooks, "A");
    EXPECT_TRUE(fx.f.bindings.contains("A"));
    EXPECT_FALSE(a_stopped);

    forget_folder(fx.f, fx.hooks, "B");
    EXPECT_FALSE(fx.f.bindings.contains("B"));
    EXPECT_FALSE(fx.f.watchers.contains("B"));
    EXPECT_TRUE(b_stopped);
    EXPECT_FALSE(a_stopped);
}

// last_used_ms values 30, 50 and 40 make list_folders order B, C, A, newest first. Removing C on
// disk makes it report available false.
TEST(FoldersTargets, ReadingCommandsAndTheirJson) {
    Fixture fx;
    fs::remove(fx.tmp.path() / "C");  // C moved away on disk
    fx.f.bindings["A"].last_used_ms = 30;
    fx.f.bindings["B"].last_used_ms = 50;
    fx.f.bindings["C"].last_used_ms = 40;
    // "gone" is not a bound id. The results show that folders_for skips it, and that folder_for
    // fails when the main itself is unbound.
    fx.f.targets["p"] = {"A", false, {"gone", "C"}, false};
    fx.f.targets["agent:s1"] = {"B", true, {"A"}, true};
    fx.f.targets["agent:s2"] = {"gone", true, {"B"}, false};

    auto list = list_folders(fx.f);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].binding_id, "B");
    EXPECT_EQ(list[1].binding_id, "C");
    EXPECT_FALSE(list[1].available);
    EXPECT_EQ(dump_compact(list[2].to_json()),
              R"({"bindingId":"A","label":"label A","available":true,"lastUsedMs":30})");

    auto one = folder_for(fx.f, "agent:s1");
    ASSERT_TRUE(one);
    EXPECT_EQ(dump_compact(one->to_json()), R"({"bindingId":"B","label":"label B","available":true,"writeBack":true})");
    EXPECT_FALSE(folder_for(fx.f, "agent:s2"));  // main no longer bound
    EXPECT_FALSE(folder_for(fx.f, "nope"));

    auto all = folders_for(fx.f, "p");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(dump_compact(all[0].to_json()),
              R"({"bindingId":"A","label":"label A","available":true,"writeBack":false})");
    EXPECT_EQ(dump_compact(all[1].to_json()),
              R"({"bindingId":"C","label":"label C","available":false,"writeBack":false})");
    auto s1 = folders_for(fx.f, "agent:s1");
    ASSERT_EQ(s1.size(), 2u);
    EXPECT_TRUE(s1[0].write_back);
    EXPECT_FALSE(s1[1].write_back);  // a further folder never writes back
    EXPECT_TRUE(folders_for(fx.f, "nope").empty());

    // The results follow read_only: agent:s1 (true) gives false, p (false) gives true, and a key
    // with no target gives true.
    EXPECT_FALSE(agent_can_edit(fx.f, "agent:s1"));
    EXPECT_TRUE(agent_can_edit(fx.f, "p"));
    EXPECT_TRUE(agent_can_edit(fx.f, "nope"));

    auto agents = folder_targets(fx.f, "agent:");
    ASSERT_EQ(agents.size(), 2u);
    std::vector<std::string> dumped;
    for (const auto& t : agents) dumped.push_back(dump_compact(t.to_json()));
    std::sort(dumped.begin(), dumped.end());
    EXPECT_EQ(dumped[0], R"({"target":"agent:s1","bindingIds":["B","A"]})");
    EXPECT_EQ(dumped[1], R"({"target":"agent:s2","bindingIds":["gone","B"]})");
    // An empty prefix matches all three targets. A prefix that no key starts with matches none.
    EXPECT_EQ(folder_targets(fx.f, "").size(), 3u);
    EXPECT_TRUE(folder_targets(fx.f, "x").empty());

    auto b = binding(fx.f, "C");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->label, "label C");
    EXPECT_EQ(binding(fx.f, "gone").error(), "unknown folder");
    EXPECT_EQ(all_bindings(fx.f).size(), 3u);

    // Nothing read was written.
    EXPECT_FALSE(fx.stored());
    EXPECT_EQ(fx.wakes, 0);
}

TEST(FoldersTargets, OpenAndRevealGoThroughTheOpenerOnly) {
    Fixture fx;
    std::ofstream(fx.tmp.path() / "A" / "clip.mp4") << "x";
    fs::create_directories(fx.tmp.path() / "outside");
    std::ofstream(fx.tmp.path() / "outside" / "secret") << "x";
    fs::remove(fx.tmp.path() / "C");

    FakeOpener opener;
    struct Case {
        const char* name;
        std::function<Result<void>()> op;
        std::string error;
    };
    // Each case fails on its own check before reaching the opener, which the two empty lists below
    // confirm.
    const Case cases[] = {
        {"open: unknown", [&] { return open_local_folder(fx.f, opener, "Z"); }, "unknown folder"},
        {"open: deleted", [&] { return open_local_folder(fx.f, opener, "C"); }, "folder not found"},
        {"reveal: unknown", [&] { return reveal_local_file(fx.f, opener, "Z", "clip.mp4"); }, "unknown folder"},
        {"reveal: climbs out", [&] { return reveal_local_file(fx.f, opener, "A", "../outside/secret"); },
         "path must stay inside the folder"},
        {"reveal: missing", [&] { return reveal_local_file(fx.f, opener, "A", "nope.mp4"); }, "file not found"},
        {"reveal: folder deleted", [&] { return reveal_local_file(fx.f, opener, "C", "x"); }, "folder not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(opener.revealed.empty());

    ASSERT_TRUE(open_local_folder(fx.f, opener, "A"));
    // open receives the bound folder path as a string.
    EXPECT_EQ(opener.opened, std::vector<std::string>{(fx.tmp.path() / "A").string()});
    ASSERT_TRUE(reveal_local_file(fx.f, opener, "A", "./clip.mp4"));
    // The relative "./clip.mp4" reaches the opener as a canonical absolute path inside folder A.
    EXPECT_EQ(opener.revealed, std::vector<fs::path>{fs::canonical(fx.tmp.path() / "A" / "clip.mp4")});
    EXPECT_EQ(opener.opened.size(), 1u);  // revealing never opens the file

    // An opener error is returned unchanged by both commands.
    opener.fail_with = "no handler (os error 2)";
    EXPECT_EQ(open_local_folder(fx.f, opener, "A").error(), "no handler (os error 2)");
    EXPECT_EQ(reveal_local_file(fx.f, opener, "A", "clip.mp4").error(), "no handler (os error 2)");
}
