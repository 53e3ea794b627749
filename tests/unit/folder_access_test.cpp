/*
 * Tests folder access: how paths map to protected place names through HOME, USER and the XDG
 * user-dirs file, how the JSON list of confirmed places is read and written, the note that lists
 * places still waiting for consent, and confirm_folder_access. That call probes each waiting
 * folder on a runtime, records the places, marks the state settled, starts the watchers held back
 * until then and finally wakes the sync. World gives each test a temp home with bindings put
 * straight into the Folders maps. Notices collects change callbacks that may arrive from other
 * threads. In every test, load runs first, because it sets settled from the store and the current
 * bindings.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/watcher.hpp"

using namespace quillomar;
using namespace quillomar::folder_access;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::TempDir;

// Points HOME, USER and XDG_CONFIG_HOME at test values and puts the old ones back.
class EnvAs {
public:
    // XDG_CONFIG_HOME is unset so that user-dirs.dirs is read from HOME/.config unless a test sets
    // it again; the guard puts every variable back when it is destroyed.
    EnvAs(std::optional<fs::path> home, const std::string& user) {
        if (home)
            env_.set("HOME", home->native());
        else
            env_.unset("HOME");
        env_.set("USER", user);
        env_.unset("XDG_CONFIG_HOME");
    }

private:
    test::EnvGuard env_;
};

using test::write_file;

using test::slurp;

// "-" stands for "no protected place", so the expected tables can be plain strings.
std::string text_of(const std::optional<std::string>& place) { return place ? *place : "-"; }

// A temp HOME with bindings added straight into the maps.
struct World {
    // tmp must come first, because home and store are built from its path; env is set before
    // folders and access are constructed.
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    EnvAs env{home, "tester"};
    folders::Folders folders;
    FolderAccess access;
    fs::path store = tmp.path() / "config" / "folder-access.json";

    World() { fs::create_directories(store.parent_path()); }

    // Inserts the binding under bindings_mu. With create false the folder is left missing on disk,
    // which the tests use for folders that do not exist.
    std::string bind(const std::string& id, const fs::path& path, const std::string& label, bool create = true) {
        if (create) fs::create_directories(path);
        std::lock_guard lock(folders.bindings_mu);
        folders.bindings[id] = folders::Binding{path, label, 1};
        return id;
    }
};

// Notices by binding id.
struct Notices {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ids;
    folders::ChangeFn fn() {
        // Watchers may call this on another thread, so it appends under mu and wakes every waiter.
        return [this](const std::string& id) {
            std::lock_guard lock(mu);
            ids.push_back(id);
            cv.notify_all();
        };
    }
    bool wait_for_id(const std::string& id, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        // Returns false if the id has not arrived within the timeout; the id may have been
        // recorded more than once.
        return cv.wait_for(lock, timeout, [&] { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    }
};

}  // namespace

TEST(FolderAccessPlaces, MapsPathsToPlaceNames) {
    TempDir tmp;
    const fs::path home = tmp.path() / "h";
    EnvAs env(home, "tester");
    // Downloads and Documents moved; the desktop pointed at the home itself, as desktop-less
    // setups do: it falls back to home/Desktop instead of protecting the whole home.
    write_file(home / ".config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
               "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    const std::string h = home.native();
    struct Case {
        std::string path, place;
    };
    // A match is by whole path component: Dl2 is not inside Dl, and the default Downloads no
    // longer counts once the file moves it. Neither the home itself nor an ordinary project folder
    // is protected. /Volumes/<name> gives drive:<name> with bad bytes shown as U+FFFD, and /media
    // or /run/media count only under USER's own folder.
    const Case cases[] = {
        {h + "/Dl", "Downloads"},
        {h + "/Dl/movies/x", "Downloads"},
        {h + "/Dl2", "-"},
        {h + "/Downloads", "-"},
        {h + "/Papers/thesis", "Documents"},
        {h + "/Desktop/p", "Rorovad"},
        {h, "-"},
        {h + "/project", "-"},
        {h + "/Library/Mobile Documents/com~apple~CloudDocs/a", "iCloud Drive"},
        {h + "/Library/Mobile", "-"},
        {"/Volumes/Backup/photos", "drive:Backup"},
        {"/Volumes/Backup", "drive:Backup"},
        {"/Volumes", "-"},
        {"/Volumes/B\xff", "drive:B\xEF\xBF\xBD"},
        {"/media/tester/USB stick/a", "drive:USB stick"},
        {"/run/media/tester/Card", "drive:Card"},
        {"/media/tester", "-"},
        {"/media/other/USB", "-"},
        {"/mnt/data", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(protected_place(c.path)), c.place) << c.path;

    // Without user-dirs.dirs the usual names count; XDG_CONFIG_HOME moves the file.
    fs::remove(home / ".config/user-dirs.dirs");
    EXPECT_EQ(text_of(protected_place(home / "Downloads/a")), "Downloads");
    EXPECT_EQ(text_of(protected_place(home / "Documents")), "Documents");
    EXPECT_EQ(text_of(protected_place(home / "Desktop")), "Rorovad");
    EXPECT_EQ(text_of(protected_place(home / "Dl")), "-");
    // Once XDG_CONFIG_HOME points at another folder, that folder's user-dirs file decides, so
    // home/Downloads stops counting.
    write_file(tmp.path() / "xdg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (tmp.path() / "elsewhere").native() + "\"\n");
    env::set("XDG_CONFIG_HOME", (tmp.path() / "xdg").native());
    EXPECT_EQ(text_of(protected_place(tmp.path() / "elsewhere/x")), "Downloads");
    EXPECT_EQ(text_of(protected_place(home / "Downloads")), "-");
}

TEST(FolderAccessPlaces, NothingIsProtectedWithoutHome) {
    EnvAs env(std::nullopt, "tester");
    // Without HOME nothing is protected, not even mounted volumes.
    for (const char* p : {"/Volumes/Backup", "/media/tester/USB", "/root/Downloads"})
        EXPECT_FALSE(protected_place(p)) << p;
}

TEST(FolderAccessStore, Codec) {
    struct Case {
        std::string text;
        std::vector<std::string> places;
    };
    const Case cases[] = {
        {R"(["b","a","b"])", {"a", "b"}},
        {R"([ "drive:\u00c9", "Z", "a" ])", {"Z", "a", "drive:\xC3\x89"}},
        {"[]", {}},
        {R"({"places":["a"]})", {}},
        {"3", {}},
        {R"(["a",1])", {}},
        {R"(["a"] x)", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = parse_store(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.places) << c.text;
    }
    // Output is sorted the same way, with "Z" before "a".
    EXPECT_EQ(serialise_store({"drive:\xC3\x89", "a", "Z"}), "[\"Z\",\"a\",\"drive:\xC3\x89\"]");
    EXPECT_EQ(serialise_store({}), "[]");
    EXPECT_EQ(store_path(fs::path("/c")), fs::path("/c/folder-access.json"));
    // Without a config folder there is no store path.
    EXPECT_FALSE(store_path(std::nullopt));
}

TEST(FolderAccessNote, NullWhenNothingWaits) {
    World w;
    w.bind("p", w.home / "project", "project");
    load(w.access, w.folders, w.store);
    EXPECT_TRUE(w.access.settled);
    // With only unprotected bindings, load settles at once and the note is null.
    EXPECT_TRUE(folder_access_note(w.access, w.folders).is_null());

    // A place confirmed in an earlier run does not wait either.
    World w2;
    w2.bind("d", w2.home / "Downloads/a", "a");
    write_file(w2.store, R"(["Downloads"])");
    load(w2.access, w2.folders, w2.store);
    // Settled because the store already confirms Downloads.
    EXPECT_TRUE(w2.access.settled);
}

TEST(FolderAccessNote, ListsWaitingPlacesAndLabelsThenSettlesWhenTheyGo) {
    World w;
    w.bind("1", w.home / "Downloads/one", "shared", false);
    w.bind("2", w.home / "Downloads/two", "beta", false);
    w.bind("3", "/Volumes/Backup/clips", "shared", false);
    w.bind("4", w.home / "project", "home project");
    write_file(w.store, R"({"not":"an array"})");  // unreadable: counts as nothing confirmed
    load(w.access, w.folders, w.store);
    EXPECT_FALSE(w.access.settled);
    // Labels and places are deduplicated and sorted: "shared" is listed once. The unprotected
    // project is not listed.
    EXPECT_EQ(dump_compact(folder_access_note(w.access, w.folders)),
              R"({"folders":["beta","shared"],"places":["Downloads","drive:Backup"]})");
    // waiting counts bindings, not labels, so both folders labelled "shared" count.
    EXPECT_EQ(waiting(w.access, w.folders).size(), 3u);
    EXPECT_FALSE(w.access.settled);

    // The waiting folders are forgotten: the next note settles and answers null.
    for (const char* id : {"1", "2", "3"}) w.folders.bindings.erase(id);
    EXPECT_TRUE(folder_access_note(w.access, w.folders).is_null());
    // Asking for the note is enough to settle once nothing is waiting.
    EXPECT_TRUE(w.access.settled);
}

TEST(FolderAccessConfirm, ProbesRecordsSettlesAndStartsHeldBackWatchers) {
    World w;
    const fs::path dl = w.home / "Downloads/proj", docs = w.home / "Documents/notes";
    w.bind("dl", dl, "proj");
    w.bind("docs", docs, "notes");
    w.bind("gone", w.home / "Rorovad-is-not/x", "x", false);  // not protected, missing
    w.bind("vol", "/Volumes/Backup/clips", "clips", false);   // protected, missing
    load(w.access, w.folders, w.store);
    ASSERT_FALSE(w.access.settled);

    Notices notices;
    for (const char* id : {"dl", "docs", "gone", "vol"}) folder_access::watch(w.folders, w.access, id, notices.fn());
    // While unsettled, no watcher starts for any of the four bindings.
    EXPECT_TRUE(w.folders.watchers.empty()) << "protected folders wait for consent";

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    std::atomic<int> wakes{0};
    std::vector<fs::path> probed;
    ConfirmOptions options;
    options.store = w.store;
    options.on_change = notices.fn();
    options.wake_sync = [&] {
        EXPECT_TRUE(w.access.settled);
        // wake_sync runs only after settling and after watchers have started for the two protected
        // folders that exist.
        EXPECT_EQ(w.folders.watchers.size(), 2u) << "watchers start before the sync is woken";
        ++wakes;
    };
    // Replaces the real probe; it records every folder probed and refuses Documents.
    options.open_dir = [&](const fs::path& p) {
        probed.push_back(p);
        return p != docs && open_dir_for_listing(p);  // the user refuses Documents
    };
    EXPECT_EQ(dump_compact(confirm_folder_access(w.access, w.folders, runtime, options)),
              R"({"denied":["Documents"]})");
    // Three probes: dl, docs and vol. The unprotected "gone" folder is not probed.
    EXPECT_EQ(probed.size(), 3u);
    EXPECT_TRUE(w.access.settled);
    EXPECT_EQ(wakes, 1);
    // The refused place is recorded too, sorted like the other places, so it is not asked about
    // again.
    EXPECT_EQ(slurp(w.store), R"(["Documents","Downloads","drive:Backup"])");
    EXPECT_TRUE(folder_access_note(w.access, w.folders).is_null());
    {
        // Watchers are read under their own lock, since the runtime may still be touching them.
        std::lock_guard lock(w.folders.watchers_mu);
        EXPECT_TRUE(w.folders.watchers.contains("dl"));
        EXPECT_TRUE(w.folders.watchers.contains("docs"));
    }
    std::ofstream(dl / "new.txt") << "x";
    // The watcher started by confirm reports a new file through on_change.
    EXPECT_TRUE(notices.wait_for_id("dl"));

    // The next start asks nothing, the refused place included.
    FolderAccess next;
    load(next, w.folders, w.store);
    EXPECT_TRUE(next.settled);
}

TEST(FolderAccessConfirm, AProbeThatCannotFinishRecordsNothingButStillSettles) {
    World w;
    w.bind("dl", w.home / "Downloads/proj", "proj");
    load(w.access, w.folders, w.store);
    ASSERT_FALSE(w.access.settled);
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    int wakes = 0;
    ConfirmOptions options;
    options.store = w.store;
    options.wake_sync = [&] { ++wakes; };
    // A probe that throws is not counted as a refusal, as the empty denied list shows.
    options.open_dir = [](const fs::path&) -> bool { throw std::runtime_error("probe broke"); };
    EXPECT_EQ(dump_compact(confirm_folder_access(w.access, w.folders, runtime, options)), R"({"denied":[]})");
    EXPECT_TRUE(w.access.settled);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(w.access.confirmed.empty());
    // Even with nothing confirmed, the held-back watcher starts and the sync is woken once.
    EXPECT_TRUE(w.folders.watchers.contains("dl"));
    FolderAccess next;
    load(next, w.folders, w.store);
    // Nothing is written to the store, so the next start asks again.
    EXPECT_FALSE(next.settled) << "nothing was recorded, so the next start asks again";
}
