#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <regex>
#include <string>
#include <thread>

#include "folders/folders.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

struct Picker {
    TempDir tmp;
    Folders f;
    Deps hooks;
    std::atomic<int> watched{0}, wakes{0};
    Picker() {
        hooks.store = store_path(tmp.path() / "config");
        hooks.wake_sync = [this] { ++wakes; };
        hooks.watch = [this](const std::string&) { ++watched; };
    }
};

}  // namespace

TEST(FoldersRefused, TooBroadOrSystemFolders) {
    struct Case {
        const char* path;
        bool refused;
    };
    const std::optional<fs::path> home = fs::path("/home/u");
    const Case with_home[] = {
        {"/", true},
        {"/Users", true},
        {"/Users/bob", false},
        {"/Volumes", true},
        {"/Volumes/USB", false},
        {"/Applications", true},
        {"/Applications/Tool", false},
        {"/Library", true},
        {"/Library/Fonts", false},
        {"/System", true},
        {"/System/Library/x", true},
        {"/Systems", false},
        {"/private", true},
        {"/private/tmp", true},
        {"/home/u", true},
        {"/home/u/", true},
        {"/home/u/Library", true},
        {"/home/u/Library/Application Support/x", true},
        {"/home/u/Libraryx", false},
        {"/home/u/.config", true},
        {"/home/u/.config/quillomar", true},
        {"/home/u/.configs", false},
        {"/home/u/Documents/proj", false},
        {"/home", true},
        {"/home/other", false},
        {"/root", true},
        {"/root/proj", false},
        {"/etc", true},
        {"/etc/nginx", true},
        {"/etcetera", false},
        {"/usr/local/src", true},
        {"/var", true},
        {"/var/lib/x", true},
        {"/proc/1", true},
        {"/sys", true},
        {"/dev/shm", true},
        {"/boot", true},
        {"/run", true},
        {"/run/user/1000", true},
        {"/run/media", true},
        {"/run/media/u/USB", false},
        {"/media", true},
        {"/media/u/USB", false},
        {"/mnt", true},
        {"/mnt/data", false},
        {"/srv", true},
        {"/srv/www", false},
        {"/opt", true},
        {"/opt/tool", false},
        {"/tmp/proj", false},
    };
    for (const auto& c : with_home) EXPECT_EQ(too_broad(c.path, home), c.refused) << c.path;

    // Without a home folder, only the fixed places are refused.
    const Case without_home[] = {{"/home/u", false}, {"/home/u/Library", false}, {"/", true}, {"/System/x", true}};
    for (const auto& c : without_home) EXPECT_EQ(too_broad(c.path, std::nullopt), c.refused) << c.path;

    // Homes kept under /var stay usable.
    const std::optional<fs::path> var_home = fs::path("/var/home/u");
    EXPECT_FALSE(too_broad("/var/home/u/proj", var_home));
    EXPECT_TRUE(too_broad("/var/home/u", var_home));
    EXPECT_TRUE(too_broad("/var/home/u/.config/x", var_home));
    EXPECT_TRUE(too_broad("/var/lib", var_home));

    // $HOME that names the home through a link still matches the canonical pick.
    TempDir tmp;
    fs::create_directories(tmp.path() / "real" / "Library" / "Caches");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
    const std::optional<fs::path> linked = tmp.path() / "link";
    EXPECT_TRUE(too_broad(tmp.path() / "real", linked));
    EXPECT_TRUE(too_broad(tmp.path() / "real" / "Library" / "Caches", linked));
    EXPECT_FALSE(too_broad(tmp.path() / "real" / "proj", linked));
}

TEST(FoldersPick, BindsAFolderOnceAndAnswersItsBinding) {
    Picker p;
    fs::create_directories(p.tmp.path() / "home" / "proj");
    fs::create_symlink(p.tmp.path() / "home" / "proj", p.tmp.path() / "proj_link");
    test::EnvGuard guard;
    guard.set("HOME", (p.tmp.path() / "home").string());

    // Cancelled: nothing at all happens.
    auto none = bind_picked(p.f, p.hooks, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(*p.hooks.store));

    struct Refusal {
        fs::path chosen;
        std::string error;
    };
    const Refusal refusals[] = {
        {p.tmp.path() / "home", kTooBroadMessage},
        {p.tmp.path() / "home" / ".", kTooBroadMessage},
        {p.tmp.path() / "missing", "No such file or directory (os error 2)"},
    };
    for (const auto& r : refusals) {
        auto res = bind_picked(p.f, p.hooks, r.chosen);
        ASSERT_FALSE(res) << r.chosen;
        EXPECT_EQ(res.error(), r.error);
    }
    EXPECT_FALSE(fs::exists(*p.hooks.store));
    EXPECT_TRUE(p.f.bindings.empty());

    auto before = now_ms();
    auto first = bind_picked(p.f, p.hooks, p.tmp.path() / "home" / "proj");
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    const FolderInfo info = **first;
    EXPECT_TRUE(std::regex_match(info.binding_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(info.label, "proj");
    EXPECT_TRUE(info.available);
    EXPECT_GE(info.last_used_ms, before);
    EXPECT_EQ(p.f.bindings.at(info.binding_id).path, p.tmp.path() / "home" / "proj");
    EXPECT_EQ(p.f.bindings.at(info.binding_id).last_used_ms, info.last_used_ms);
    EXPECT_EQ(p.watched, 1);

    Folders reread;  // stored
    load(reread, p.hooks.store);
    EXPECT_TRUE(reread.bindings.contains(info.binding_id));

    // Again, through a link, or with a trailing "/.": the same binding, stamped, not watched twice.
    for (const fs::path& again :
         {p.tmp.path() / "home" / "proj", p.tmp.path() / "proj_link", p.tmp.path() / "home" / "proj" / "."}) {
        auto res = bind_picked(p.f, p.hooks, again);
        ASSERT_TRUE(res && *res);
        EXPECT_EQ((*res)->binding_id, info.binding_id);
        EXPECT_EQ((*res)->label, "proj");
        EXPECT_TRUE((*res)->available);
        EXPECT_GE((*res)->last_used_ms, info.last_used_ms);
    }
    EXPECT_EQ(p.f.bindings.size(), 1u);
    EXPECT_EQ(p.watched, 1);
    EXPECT_EQ(p.wakes, 0);  // picking never wakes the sync

    // A name that is not UTF-8 gets a repaired label.
    fs::create_directories(p.tmp.path() / "caf\xE9");
    auto odd = bind_picked(p.f, p.hooks, p.tmp.path() / "caf\xE9");
    ASSERT_TRUE(odd && *odd);
    EXPECT_EQ((*odd)->label, "caf\xEF\xBF\xBD");
}

TEST(FoldersPick, TwoPicksOfOneFolderAtOnceMakeOneBinding) {
    for (int round = 0; round < 40; ++round) {
        Picker p;
        fs::create_directories(p.tmp.path() / "proj");
        std::latch go(2);
        std::string ids[2];
        auto pick = [&](int i) {
            go.arrive_and_wait();
            auto r = bind_picked(p.f, p.hooks, p.tmp.path() / "proj");
            if (r && *r) ids[i] = (*r)->binding_id;
        };
        std::thread a(pick, 0), b(pick, 1);
        a.join();
        b.join();
        ASSERT_FALSE(ids[0].empty());
        ASSERT_EQ(ids[0], ids[1]) << "round " << round;
        ASSERT_EQ(p.f.bindings.size(), 1u);
        ASSERT_EQ(p.watched, 1);
        Folders reread;
        load(reread, p.hooks.store);
        ASSERT_EQ(reread.bindings.size(), 1u);
    }
}
