#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "folders/folders.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

using test::slurp;

using test::write_file;

const char* kGolden =
    "{\n"
    "  \"bindings\": {\n"
    "    \"0b6f2d1e-1111-4aaa-8bbb-000000000001\": {\n"
    "      \"path\": \"/home/u/Projects/One\",\n"
    "      \"label\": \"One\",\n"
    "      \"last_used_ms\": 1700000000123\n"
    "    },\n"
    "    \"0b6f2d1e-2222-4aaa-8bbb-000000000002\": {\n"
    "      \"path\": \"/home/u/Caf\xC3\xA9 \\\"two\\\"\",\n"
    "      \"label\": \"Caf\xC3\xA9 \\\"two\\\"\",\n"
    "      \"last_used_ms\": 0\n"
    "    }\n"
    "  },\n"
    "  \"targets\": {\n"
    "    \"agent:s-1\": {\n"
    "      \"bindingId\": \"0b6f2d1e-2222-4aaa-8bbb-000000000002\",\n"
    "      \"writeBack\": false,\n"
    "      \"extra\": [\n"
    "        \"0b6f2d1e-1111-4aaa-8bbb-000000000001\",\n"
    "        \"gone\"\n"
    "      ],\n"
    "      \"readOnly\": true\n"
    "    },\n"
    "    \"proj_1\": {\n"
    "      \"bindingId\": \"0b6f2d1e-1111-4aaa-8bbb-000000000001\",\n"
    "      \"writeBack\": true,\n"
    "      \"extra\": [],\n"
    "      \"readOnly\": false\n"
    "    }\n"
    "  }\n"
    "}";

}  // namespace

TEST(FoldersStore, WritesTheGoldenBytesAndReadsThemBack) {
    TempDir tmp;
    auto store = store_path(tmp.path() / "config" / "app");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->filename(), "local-folders.json");

    Folders f;
    f.bindings["0b6f2d1e-1111-4aaa-8bbb-000000000001"] = {"/home/u/Projects/One", "One", 1700000000123};
    f.bindings["0b6f2d1e-2222-4aaa-8bbb-000000000002"] = {"/home/u/Caf\xC3\xA9 \"two\"", "Caf\xC3\xA9 \"two\"", 0};
    f.targets["proj_1"] = {"0b6f2d1e-1111-4aaa-8bbb-000000000001", true, {}, false};
    f.targets["agent:s-1"] = {
        "0b6f2d1e-2222-4aaa-8bbb-000000000002", false, {"0b6f2d1e-1111-4aaa-8bbb-000000000001", "gone"}, true};
    persist(f, store);  // also creates the missing config folders
    EXPECT_EQ(slurp(*store), kGolden);

    Folders g;
    auto ids = load(g, store);
    EXPECT_EQ(ids.size(), 2u);
    persist(g, store);
    EXPECT_EQ(slurp(*store), kGolden);
    EXPECT_FALSE(fs::exists(store->string() + ".tmp"));

    // An empty store, and no store path at all.
    Folders empty;
    persist(empty, store);
    EXPECT_EQ(slurp(*store), "{\n  \"bindings\": {},\n  \"targets\": {}\n}");
    EXPECT_FALSE(store_path(std::nullopt));
    EXPECT_TRUE(load(g, std::nullopt).empty());
    EXPECT_TRUE(g.bindings.empty());
}

TEST(FoldersStore, ReadsStrictly) {
    struct Case {
        const char* name;
        std::string text;
        int bindings;  // -1: the whole file counts as absent
        int targets;
    };
    const std::string b1 = R"("b1": {"path": "/p", "label": "P"})";
    const std::string t1 = R"("t": {"bindingId": "b1", "writeBack": true})";
    const Case cases[] = {
        {"minimal", "{\"bindings\": {" + b1 + "}, \"targets\": {" + t1 + "}}", 1, 1},
        {"no targets", "{\"bindings\": {" + b1 + "}}", 1, 0},
        {"unknown keys everywhere", R"({"version": 3, "bindings": {"b1": {"path": "/p", "label": "P", "x": null}},
            "targets": {"t": {"bindingId": "b1", "writeBack": false, "y": [1]}}})",
         1, 1},
        {"trailing white space", "{\"bindings\": {}}\n\t ", 0, 0},
        {"later duplicate id wins",
         R"({"bindings": {"b1": {"path": "/a", "label": "A"}, "b1": {"path": "/b", "label": "B"}}})", 1, 0},
        {"no bindings", R"({"targets": {}})", -1, 0},
        {"bindings twice", "{\"bindings\": {}, \"bindings\": {" + b1 + "}}", -1, 0},
        {"label missing", R"({"bindings": {"b1": {"path": "/p"}}})", -1, 0},
        {"path twice", R"({"bindings": {"b1": {"path": "/p", "label": "P", "path": "/q"}}})", -1, 0},
        {"last_used_ms null", R"({"bindings": {"b1": {"path": "/p", "label": "P", "last_used_ms": null}}})", -1, 0},
        {"last_used_ms negative", R"({"bindings": {"b1": {"path": "/p", "label": "P", "last_used_ms": -1}}})", -1, 0},
        {"last_used_ms fraction", R"({"bindings": {"b1": {"path": "/p", "label": "P", "last_used_ms": 1.5}}})", -1, 0},
        {"writeBack missing", "{\"bindings\": {" + b1 + R"(}, "targets": {"t": {"bindingId": "b1"}}})", -1, 0},
        {"extra null",
         "{\"bindings\": {" + b1 + R"(}, "targets": {"t": {"bindingId": "b1", "writeBack": true, "extra": null}}})", -1,
         0},
        {"extra holds a number",
         "{\"bindings\": {" + b1 + R"(}, "targets": {"t": {"bindingId": "b1", "writeBack": true, "extra": [1]}}})", -1,
         0},
        {"readOnly null",
         "{\"bindings\": {" + b1 + R"(}, "targets": {"t": {"bindingId": "b1", "writeBack": true, "readOnly": null}}})",
         -1, 0},
        {"targets null", R"({"bindings": {}, "targets": null})", -1, 0},
        {"trailing garbage", "{\"bindings\": {}} x", -1, 0},
        {"two values", "{\"bindings\": {}} {}", -1, 0},
        {"array", "[]", -1, 0},
        {"empty", "", -1, 0},
        {"not UTF-8", "{\"bindings\": {\"b\xFF\": {\"path\": \"/p\", \"label\": \"P\"}}}", -1, 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"bindings\": {}}", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto store = store_path(tmp.path());
        write_file(*store, c.text);
        Folders f;
        f.bindings["stale"] = {"/stale", "stale", 1};  // load replaces whatever was there
        load(f, store);
        EXPECT_EQ(static_cast<int>(f.bindings.size()), c.bindings < 0 ? 0 : c.bindings);
        EXPECT_EQ(static_cast<int>(f.targets.size()), c.targets);
    }

    // The later duplicate is the one kept; unknown keys are gone after the next write.
    TempDir tmp;
    auto store = store_path(tmp.path());
    write_file(
        *store,
        R"({"version": 1, "bindings": {"b1": {"path": "/a", "label": "A"}, "b1": {"path": "/b", "label": "B", "z": 1}}})");
    Folders f;
    load(f, store);
    EXPECT_EQ(f.bindings["b1"].path, "/b");
    EXPECT_EQ(f.bindings["b1"].last_used_ms, 0u);
    persist(f, store);
    EXPECT_EQ(slurp(*store),
              "{\n  \"bindings\": {\n    \"b1\": {\n      \"path\": \"/b\",\n      \"label\": \"B\",\n"
              "      \"last_used_ms\": 0\n    }\n  },\n  \"targets\": {}\n}");
}

TEST(FoldersStore, KeepsAnUnreadableStoreAsideBeforeReplacingIt) {
    TempDir tmp;
    auto store = store_path(tmp.path());
    const std::string broken = R"({"bindings": {"b1": {"path": "/p"}}})";
    write_file(*store, broken);

    Folders f;
    load(f, store);
    EXPECT_TRUE(f.bindings.empty());
    EXPECT_EQ(slurp(*store), broken);  // loading never writes

    f.bindings["b2"] = {"/q", "Q", 5};
    persist(f, store);
    persist(f, store);  // only the first write keeps the old file aside

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path() != *store) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("local-folders.unreadable-"));
    EXPECT_EQ(slurp(aside[0]), broken);

    Folders g;
    load(g, store);
    EXPECT_EQ(g.bindings.size(), 1u);

    // A readable store, or none, is never copied anywhere.
    TempDir other;
    auto s2 = store_path(other.path());
    Folders h;
    load(h, s2);
    persist(h, s2);
    load(h, s2);
    persist(h, s2);
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);
}

TEST(FoldersStore, AFolderPathThatIsNotUtf8DoesNotStopTheOtherSaves) {
    TempDir tmp;
    auto store = store_path(tmp.path());
    Folders f;
    f.bindings["bad"] = {"/home/u/caf\xE9", "caf\xEF\xBF\xBD", 1};
    f.bindings["good"] = {"/home/u/ok", "ok", 2};
    persist(f, store);
    Folders g;
    load(g, store);
    ASSERT_EQ(g.bindings.size(), 1u);
    EXPECT_TRUE(g.bindings.contains("good"));
}

TEST(FoldersStore, ConcurrentSavesEndWithTheLatestState) {
    TempDir tmp;
    Deps hooks;
    hooks.store = store_path(tmp.path());
    Folders f;
    f.bindings["b"] = {tmp.path(), "b", 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(add_folder_for(f, hooks, "t" + std::to_string(t) + "_" + std::to_string(i), "b"));
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(set_agent_can_edit(f, hooks, "t0_0", false));
    Folders g;
    load(g, hooks.store);
    EXPECT_EQ(g.targets.size(), 150u);
    EXPECT_TRUE(g.targets["t0_0"].read_only);
}

TEST(FoldersSnapshot, CopiesTargetsWithTheirFoldersLookedUp) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "main");
    fs::create_directories(tmp.path() / "extra");
    fs::create_symlink(tmp.path() / "main", tmp.path() / "main_link");

    Folders f;
    EXPECT_TRUE(snapshot(f).empty());

    f.bindings["m"] = {tmp.path() / "main", "Main", 1};
    f.bindings["x"] = {tmp.path() / "extra", "Extra", 1};
    f.bindings["d"] = {tmp.path() / "deleted", "Deleted", 1};
    f.bindings["l"] = {tmp.path() / "main_link", "Link", 1};
    f.targets["full"] = {"m", true, {"gone", "x"}, true};
    f.targets["main_unbound"] = {"gone", true, {"x"}, false};
    f.targets["main_deleted"] = {"d", false, {}, false};
    f.targets["main_link"] = {"l", true, {}, false};
    f.targets["nothing"] = {"gone", true, {"gone2"}, false};

    auto snaps = snapshot(f);
    ASSERT_EQ(snaps.size(), 5u);
    std::map<std::string, TargetSnapshot> by;
    for (auto& s : snaps) by[s.target] = s;

    const auto& full = by["full"];
    EXPECT_EQ(full.labels, (std::vector<std::string>{"Main", "Extra"}));
    ASSERT_EQ(full.bound_folders.size(), 2u);
    EXPECT_EQ(full.bound_folders[1].binding_id, "x");
    EXPECT_EQ(full.bound_folders[1].path, tmp.path() / "extra");
    ASSERT_TRUE(full.output_folder);
    EXPECT_EQ(full.output_folder->binding_id, "m");
    EXPECT_TRUE(full.write_back);
    EXPECT_TRUE(full.read_only);

    EXPECT_EQ(by["main_unbound"].labels, std::vector<std::string>{"Extra"});
    EXPECT_FALSE(by["main_unbound"].output_folder);
    EXPECT_EQ(by["main_deleted"].labels, std::vector<std::string>{"Deleted"});
    EXPECT_FALSE(by["main_deleted"].output_folder);
    EXPECT_TRUE(by["main_link"].output_folder);
    EXPECT_TRUE(by["nothing"].labels.empty());
    EXPECT_TRUE(by["nothing"].bound_folders.empty());
    EXPECT_FALSE(by["nothing"].output_folder);
}
