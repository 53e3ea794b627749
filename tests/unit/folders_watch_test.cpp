#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/watcher.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::TempDir;

// Counts the notices of one watcher and lets a test wait for the next one or for silence.
struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    std::function<void()> fn() {
        return [this] {
            std::lock_guard lock(mu);
            ++count;
            cv.notify_all();
        };
    }
    int now() {
        std::lock_guard lock(mu);
        return count;
    }
    // True when a notice beyond `seen` arrives in time.
    bool next_after(int seen, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return count > seen; });
    }
    // Waits until no notice came for `gap`; answers the count then.
    int settle(std::chrono::milliseconds gap = 250ms) {
        std::unique_lock lock(mu);
        for (;;) {
            int before = count;
            if (!cv.wait_for(lock, gap, [&] { return count != before; })) return count;
        }
    }
};

using test::write_file;

// Runs `change` and expects a notice (or none) from the watcher behind `c`.
void expect_notice(Counter& c, const std::function<void()>& change, bool expected, const std::string& what) {
    int seen = c.settle();
    change();
    if (expected)
        EXPECT_TRUE(c.next_after(seen)) << what;
    else
        EXPECT_FALSE(c.next_after(seen, 300ms)) << what;
}

}  // namespace

TEST(FolderWatcher, ReportsChangesAnywhereInTheTreeButNotThroughLinks) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root", outside = tmp.path() / "outside";
    fs::create_directories(root / "a/b/c");
    fs::create_directories(root / "x.keep/k");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "link");
    Counter c;
    auto w = watch_tree(root, c.fn());
    ASSERT_TRUE(w) << w.error();

    expect_notice(
        c, [&] { write_file(root / "top.txt", "x"); }, true, "file in the folder");
    expect_notice(
        c, [&] { write_file(root / "a/b/c/deep.txt", "x"); }, true, "file in a subfolder present at start");
    expect_notice(
        c, [&] { fs::remove(root / "top.txt"); }, true, "removal");
    expect_notice(
        c, [&] { fs::rename(root / "a/b/c/deep.txt", root / "a/moved.txt"); }, true, "rename");
    expect_notice(
        c, [&] { write_file(outside / "f.txt", "x"); }, false, "a linked folder is not watched");

    // A new subfolder is watched as it appears.
    expect_notice(
        c, [&] { fs::create_directory(root / "new"); }, true, "new subfolder");
    expect_notice(
        c, [&] { write_file(root / "new/inside.txt", "x"); }, true, "file in the new subfolder");

    // A tree made elsewhere and moved in was filled before any watch: it is scanned.
    fs::create_directories(outside / "x/y/z");
    expect_notice(
        c, [&] { fs::rename(outside / "x", root / "x"); }, true, "tree moved in");
    expect_notice(
        c, [&] { write_file(root / "x/y/z/f.txt", "x"); }, true, "deep in the moved-in tree");

    // Moved out again: no longer ours.
    expect_notice(
        c, [&] { fs::rename(root / "x", outside / "x2"); }, true, "tree moved out");
    expect_notice(
        c, [&] { write_file(outside / "x2/y/z/g.txt", "x"); }, false, "the moved-out tree is dropped");
    expect_notice(
        c, [&] { write_file(root / "x.keep/k/f.txt", "x"); }, true, "a sibling named alike stays watched");

    // Moved within the tree: watched at its new place.
    expect_notice(
        c, [&] { fs::rename(root / "a/b", root / "new/b"); }, true, "moved within");
    expect_notice(
        c, [&] { write_file(root / "new/b/c/h.txt", "x"); }, true, "under the new place");
}

TEST(FolderWatcher, AFolderFilledJustBeforeTheWatchGivesNoNoticeAndAChangeJustAfterDoes) {
    TempDir tmp;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Made and filled at once, then watched at once: the way a folder is bound right after
        // it was made.
        const fs::path root = tmp.path() / ("made-" + std::to_string(round));
        fs::create_directories(root / "sub/deeper");
        write_file(root / "sub/deeper/f.txt", "x");
        write_file(root / "sub/g.txt", "x");
        Counter before;
        auto w = watch_tree(root, before.fn());
        ASSERT_TRUE(w) << w.error();
        EXPECT_EQ(before.settle(), 0);

        // And a change the moment the call has returned, in a folder the scan may not have
        // reached yet, is heard.
        const fs::path other = tmp.path() / ("changed-" + std::to_string(round));
        fs::create_directories(other / "sub/deeper");
        Counter after;
        auto v = watch_tree(other, after.fn());
        ASSERT_TRUE(v) << v.error();
        write_file(other / "sub/deeper/new.txt", "x");
        EXPECT_TRUE(after.next_after(0));
    }
}

TEST(FolderWatcher, ALargeTreeIsScannedAfterTheCallAndChangesDuringTheScanGiveOneNotice) {
    TempDir tmp;
    const fs::path root = tmp.path() / "big";
    constexpr int kDirs = 1500;
    for (int i = 0; i < kDirs; ++i) fs::create_directories(root / ("d" + std::to_string(i % 40)) / std::to_string(i));
    fs::create_directories(root / "d7/7/inner");
    write_file(root / "d7/7/inner/old.txt", "x");
    const fs::path last = root / ("d" + std::to_string((kDirs - 1) % 40)) / std::to_string(kDirs - 1);  // scanned late
    std::this_thread::sleep_for(50ms);  // past the file system's clock tick: making the tree is no change
    struct Case {
        const char* name;
        std::function<void()> change;  // made at once after the call; none: nothing changes
    };
    const Case cases[] = {
        {"nothing changes", nullptr},
        {"file in a folder the scan may not have reached", [&] { write_file(last / "new.txt", "x"); }},
        {"folder made deep in the tree", [&] { fs::create_directory(root / "d20/20/made"); }},
        {"file removed deep in the tree", [&] { fs::remove(root / "d7/7/inner/old.txt"); }},
        {"file in the root", [&] { write_file(root / "top.txt", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counter n;
        auto w = watch_tree(root, n.fn());
        ASSERT_TRUE(w) << w.error();
        // The notice of a change may wait for the end of the scan, which a loaded machine
        // makes long: wait for it first, then for quiet.
        if (c.change) {
            c.change();
            EXPECT_TRUE(n.next_after(0, 30s));
        }
        EXPECT_EQ(n.settle(400ms), c.change ? 1 : 0);
        // Once scanned, the far end of the tree is watched like the rest.
        expect_notice(
            n, [&] { write_file(last / ("after-" + std::to_string(n.now())), "x"); }, true, "after the scan");
    }
}

TEST(FolderWatcher, AHeldFirstScanWaitsForItsGateAndChangesMeanwhileGiveOneNoticeAfter) {
    TempDir tmp;
    const fs::path root = tmp.path() / "held";
    fs::create_directories(root / "a/b");
    write_file(root / "a/b/old.txt", "x");
    std::this_thread::sleep_for(50ms);  // past the file system's clock tick: making the tree is no change
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"file deep in the tree", [&] { write_file(root / "a/b/new.txt", "x"); }},
        {"folder made deep in the tree", [&] { fs::create_directory(root / "a/b/made"); }},
        {"file removed deep in the tree", [&] { fs::remove(root / "a/b/old.txt"); }},
        {"file in the root", [&] { write_file(root / "top.txt", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<ScanGate>();
        Counter n;
        auto w = watch_tree(root, n.fn(), gate);
        ASSERT_TRUE(w) << w.error();
        c.change();
        EXPECT_FALSE(n.next_after(0, 300ms)) << "nothing is told while the gate is closed";
        gate->open();
        EXPECT_TRUE(n.next_after(0, 30s));
        EXPECT_EQ(n.settle(400ms), 1);
        expect_notice(
            n, [&] { write_file(root / "a/b" / ("after-" + std::to_string(n.now())), "x"); }, true, "after the scan");
    }
    // A watcher dropped while its gate is closed stops without it.
    Counter n;
    auto w = watch_tree(root, n.fn(), std::make_shared<ScanGate>());
    ASSERT_TRUE(w) << w.error();
    w->reset();
    EXPECT_EQ(n.now(), 0);
    // A gate that never opens (a page that never loads) holds the scan only for a while.
    Counter late;
    auto held = watch_tree(root, late.fn(), std::make_shared<ScanGate>());
    ASSERT_TRUE(held) << held.error();
    write_file(root / "a/b/while-held.txt", "x");
    EXPECT_TRUE(late.next_after(0, 30s)) << "the scan never started";
}

TEST(FolderWatcher, ARootDeletedOrMovedAwayIsReportedAndWatchedAgainWhenItComesBack) {
    TempDir tmp;
    struct Case {
        const char* name;
        bool moved;
    };
    for (const Case c : {Case{"deleted", false}, Case{"moved", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp.path() / c.name, away = tmp.path() / (std::string(c.name) + "-away");
        fs::create_directories(root / "sub");
        Counter n;
        auto w = watch_tree(root, n.fn());
        ASSERT_TRUE(w) << w.error();
        // The notice may come from the subfolder's events, a moment before the root's own.
        auto watching_becomes = [&](bool want) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((*w)->watching() != want && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return (*w)->watching() == want;
        };
        expect_notice(
            n, [&] { c.moved ? fs::rename(root, away) : (void)fs::remove_all(root); }, true, "the root went");
        EXPECT_TRUE(watching_becomes(false));
        if (c.moved)
            expect_notice(
                n, [&] { write_file(away / "sub/x", "x"); }, false, "the moved folder is no longer ours");
        expect_notice(
            n, [&] { fs::create_directories(root / "sub"); }, true, "the root came back");
        EXPECT_TRUE(watching_becomes(true));
        expect_notice(
            n, [&] { write_file(root / "sub/f", "x"); }, true, "watched again below the root");
    }
}

TEST(FolderWatcher, FailsForMissingFolderAndStopsPromptly) {
    TempDir tmp;
    Counter c;
    EXPECT_FALSE(watch_tree(tmp.path() / "missing", c.fn()));
    write_file(tmp.path() / "file", "x");
    EXPECT_FALSE(watch_tree(tmp.path() / "file", c.fn()));

    auto w = watch_tree(tmp.path(), c.fn());
    ASSERT_TRUE(w);
    // Changes keep coming while the watcher is dropped: stopping must not wait for quiet.
    std::atomic<bool> busy{true};
    std::thread writer([&] {
        for (int i = 0; busy; ++i) write_file(tmp.path() / ("f" + std::to_string(i % 50)), "x");
    });
    std::this_thread::sleep_for(150ms);
    auto start = std::chrono::steady_clock::now();
    w->reset();
    auto took = std::chrono::steady_clock::now() - start;
    busy = false;
    writer.join();
    EXPECT_LT(took, 2s);
    int after = c.now();
    write_file(tmp.path() / "later", "x");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.now(), after) << "no notice after stopping";
}

TEST(FolderWatcher, AWatcherMayBeDroppedFromItsOwnNotice) {
    TempDir tmp;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<Watcher> held;
    bool dropped = false;
    auto w = watch_tree(tmp.path(), [&] {
        std::lock_guard lock(mu);
        held.reset();  // as forgetting the folder from a notice would
        dropped = true;
        cv.notify_all();
    });
    ASSERT_TRUE(w);
    {
        std::lock_guard lock(mu);
        held = std::move(*w);
    }
    write_file(tmp.path() / "f", "x");
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return dropped; }));
}

namespace {

// Bound folders outside any protected place.
struct Bound {
    TempDir tmp;
    Folders folders;
    folder_access::FolderAccess access;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> notices;

    ChangeFn on_change() {
        return [this](const std::string& id) {
            std::lock_guard lock(mu);
            notices.push_back(id);
            cv.notify_all();
        };
    }
    void bind(const std::string& id, const fs::path& path) {
        std::lock_guard lock(folders.bindings_mu);
        folders.bindings[id] = Binding{path, path.filename(), 1};
    }
    bool saw(const std::string& id) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return std::find(notices.begin(), notices.end(), id) != notices.end(); });
    }
    void clear() {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mu);
        notices.clear();
    }
    bool watched(const std::string& id) {
        std::lock_guard lock(folders.watchers_mu);
        return folders.watchers.contains(id);
    }
};

}  // namespace

TEST(FolderWatch, BindingsGetOneWatcherEachAndNestedFoldersBothHear) {
    Bound b;
    b.access.settled = true;
    const fs::path outer = b.tmp.path() / "outer", inner = outer / "inner";
    fs::create_directories(inner);
    b.bind("outer", outer);
    b.bind("inner", inner);
    b.bind("missing", b.tmp.path() / "later");

    folder_access::watch(b.folders, b.access, "outer", b.on_change());
    folder_access::watch(b.folders, b.access, "inner", b.on_change());
    folder_access::watch(b.folders, b.access, "missing", b.on_change());
    folder_access::watch(b.folders, b.access, "unknown", b.on_change());
    EXPECT_TRUE(b.watched("outer"));
    EXPECT_TRUE(b.watched("inner"));
    EXPECT_FALSE(b.watched("missing"));
    EXPECT_FALSE(b.watched("unknown"));

    write_file(inner / "f.txt", "x");
    EXPECT_TRUE(b.saw("inner"));
    EXPECT_TRUE(b.saw("outer"));
    EXPECT_EQ(dump_compact(change_payload("inner")), R"({"bindingId":"inner"})");

    // Watching again replaces the watcher: still one, still hearing.
    folder_access::watch(b.folders, b.access, "inner", b.on_change());
    EXPECT_EQ(b.folders.watchers.size(), 2u);
    b.clear();
    write_file(inner / "g.txt", "x");
    EXPECT_TRUE(b.saw("inner"));

    // A folder that appeared later is picked up by watch_all, and only then.
    fs::create_directory(b.tmp.path() / "later");
    folder_access::watch_all(b.folders, b.access, b.on_change());
    EXPECT_TRUE(b.watched("missing"));
    b.clear();
    write_file(b.tmp.path() / "later/x", "x");
    EXPECT_TRUE(b.saw("missing"));

    // Forgetting stops the notices of that binding.
    forget_folder(b.folders, Deps{}, "inner");
    EXPECT_FALSE(b.watched("inner"));
    b.clear();
    write_file(inner / "h.txt", "x");
    EXPECT_TRUE(b.saw("outer"));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(b.mu);
    EXPECT_EQ(std::count(b.notices.begin(), b.notices.end(), "inner"), 0);
}

TEST(FolderWatch, ProtectedFoldersWaitForSettledAccess) {
    Bound b;
    const fs::path home = b.tmp.path() / "home";
    const auto old_home = env::get_raw("HOME"), old_xdg = env::get_raw("XDG_CONFIG_HOME");
    env::set("HOME", home.native());
    env::unset("XDG_CONFIG_HOME");  // the usual names under home count
    const fs::path dl = home / "Downloads/proj", docs = home / "Documents/p";
    fs::create_directories(dl);
    fs::create_directories(docs);
    b.bind("dl", dl);
    b.bind("docs", docs);

    folder_access::watch(b.folders, b.access, "dl", b.on_change());
    EXPECT_FALSE(b.watched("dl"));
    b.access.settled = true;
    folder_access::watch(b.folders, b.access, "docs", b.on_change());
    EXPECT_TRUE(b.watched("docs")) << "bound while settled: watched at once";
    folder_access::watch_all(b.folders, b.access, b.on_change());
    EXPECT_TRUE(b.watched("dl"));
    write_file(dl / "f", "x");
    EXPECT_TRUE(b.saw("dl"));

    if (old_home)
        env::set("HOME", *old_home);
    else
        env::unset("HOME");
    if (old_xdg) env::set("XDG_CONFIG_HOME", *old_xdg);
}

// A folder whose parent went too is looked for again by the next watch_all.
TEST(FolderWatch, WatchAllRestartsAWatcherWhoseFolderCameBack) {
    Bound b;
    b.access.settled = true;
    const fs::path parent = b.tmp.path() / "parent", root = parent / "root";
    fs::create_directories(root);
    b.bind("r", root);
    watch(b.folders, b.access, "r", b.on_change());
    ASSERT_TRUE(b.watched("r"));
    fs::remove_all(parent);
    EXPECT_TRUE(b.saw("r"));
    fs::create_directories(root);
    watch_all(b.folders, b.access, b.on_change());
    b.clear();
    write_file(root / "x", "x");
    EXPECT_TRUE(b.saw("r"));
}
