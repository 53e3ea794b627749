/*
 * Tests the folder-sync store. serialise_store and parse_store turn the Stored state to and from
 * one fixed compact JSON text. That state holds each target's primed flag, since stamp and key
 * list, plus a map from URL to saved copy. KeyList is checked for order, repeats and trimming.
 * load and persist move the store between a Sync object and folder-sync.json in a config folder.
 * persist writes after the revision is bumped, or when the file on disk could not be read. It
 * never writes otherwise, and it sets an unreadable file aside before replacing it.
 * saved_copy_json answers lookups by exact URL.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

using namespace quillomar;
using namespace quillomar::sync;
namespace fs = std::filesystem;

namespace {

using test::slurp;
using test::TempDir;

using test::write_file;

// Copies the key list's items in stored order, repeats included, so whole sequences can be
// compared.
std::vector<std::string> keys_of(const TargetState& st) { return {st.keys.items().begin(), st.keys.items().end()}; }

}  // namespace

// The expected text pins member order (targets before copies; primed, since, keys within a
// target), the escaping of a quote as \" and non-ASCII bytes written as they are. Each copy is a
// two-string array of binding id and relative path. Parsing and writing again must give the same
// bytes.
TEST(SyncStore, ReadsWhatItWritesByteForByte) {
    Stored s;
    // operator[] creates the target entry that the following lines fill.
    TargetState& t = s.targets["proj_1"];
    t.primed = true;
    t.since = "2024-05-01T10:00:00Z";
    t.keys.push_back("k1");
    t.keys.push_back("k\"2");
    s.copies["https://cdn.example/a.mp4?sig=x"] = {"b1", "Quillomar Outputs/Caf\xC3\xA9/a.mp4"};
    const std::string text = serialise_store(s);
    EXPECT_EQ(text, R"({"targets":{"proj_1":{"primed":true,"since":"2024-05-01T10:00:00Z","keys":["k1","k\"2"]}},)"
                    R"("copies":{"https://cdn.example/a.mp4?sig=x":["b1","Quillomar Outputs/Caf)"
                    "\xC3\xA9"
                    R"(/a.mp4"]}})");

    auto back = parse_store(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(serialise_store(*back), text);

    Stored empty;
    EXPECT_EQ(serialise_store(empty), R"({"targets":{},"copies":{}})");
    TargetState fresh;
    Stored one;
    one.targets["a"] = fresh;
    // A default target writes since as null and an empty key list.
    EXPECT_EQ(serialise_store(one), R"({"targets":{"a":{"primed":false,"since":null,"keys":[]}},"copies":{}})");
}

// Accepted: either top-level order, surrounding whitespace, a missing or null since, and unknown
// members at any depth. Refused: a missing top member, a wrong type, a copy that is not exactly
// two strings, text after the object, a fixed member given twice, bytes that are not UTF-8, and a
// top level that is not an object.
TEST(SyncStore, AcceptsOnlyTheStoredShape) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"targets":{},"copies":{}})", true},
        {" {\"copies\":{},\"targets\":{}} \n\t", true},
        {R"({"targets":{"t":{"primed":true,"keys":[]}},"copies":{}})", true},  // no since
        {R"({"targets":{"t":{"primed":true,"since":null,"keys":[]}},"copies":{}})", true},
        {R"({"targets":{},"copies":{},"extra":{"a":[1,{"b":2}]},"x":3})", true},  // other keys ignored
        {R"({"targets":{"t":{"primed":false,"keys":["a"],"note":{"deep":[1,2]}}},"copies":{}})", true},
        {R"({"targets":{}})", false},  // no copies
        {R"({"copies":{}})", false},
        {R"({"targets":{"t":{"primed":true,"keys":[1]}},"copies":{}})", false},  // a number in keys
        {R"({"targets":{"t":{"keys":[]}},"copies":{}})", false},                 // no primed
        {R"({"targets":{"t":{"primed":true}},"copies":{}})", false},             // no keys
        {R"({"targets":{"t":{"primed":"yes","keys":[]}},"copies":{}})", false},
        {R"({"targets":{"t":{"primed":true,"since":5,"keys":[]}},"copies":{}})", false},
        {R"({"targets":{},"copies":{"u":["a","b","c"]}})", false},  // three strings
        {R"({"targets":{},"copies":{"u":["a"]}})", false},
        {R"({"targets":{},"copies":{"u":["a",2]}})", false},
        {R"({"targets":{},"copies":{"u":"a"}})", false},
        {R"({"targets":[],"copies":{}})", false},
        {R"({"targets":{},"copies":{}}{"targets":{},"copies":{}})", false},  // a second object
        {R"({"targets":{},"copies":{}} x)", false},
        {R"({"targets":{},"targets":{},"copies":{}})", false},  // top key twice
        {R"({"targets":{},"copies":{},"x":1,"x":2})", false},
        {R"({"targets":{"t":{"primed":true,"primed":true,"keys":[]}},"copies":{}})", false},
        {"{\"targets\":{},\"copies\":{\"\xFF\":[\"a\",\"b\"]}}", false},  // not UTF-8
        {"[]", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_store(c.text).has_value(), c.ok) << c.text;
}

// Unlike the fixed members refused above, a name repeated inside the targets or copies map is
// allowed, and its last value wins. Duplicates inside a key list are kept as they are.
TEST(SyncStore, AMapMemberGivenTwiceKeepsItsLastValue) {
    auto s = parse_store(
        R"({"targets":{"t":{"primed":false,"keys":["a"]},"t":{"primed":true,"since":"S","keys":["b","b"]}},)"
        R"("copies":{"u":["x","1"],"u":["y","2"]}})");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->targets.size(), 1u);
    const TargetState& t = s->targets.at("t");
    EXPECT_TRUE(t.primed);
    EXPECT_EQ(t.since, "S");
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"b", "b"}));
    EXPECT_EQ(s->copies.at("u"), (SavedCopy{"y", "2"}));
}

// Items are kept in insertion order with repeats. keep_newest(n) drops from the oldest end, and
// contains stays true while any copy remains. After keep_newest(3) the list is b, a, c. After
// keep_newest(1) only c is left.
TEST(SyncStore, KeyListKeepsTheNewestAndCountsRepeats) {
    KeyList keys;
    for (const char* k : {"a", "b", "a", "c"}) keys.push_back(k);
    keys.keep_newest(3);  // drops the first "a"; the later one still counts
    EXPECT_TRUE(keys.contains("a"));
    EXPECT_EQ(keys.size(), 3u);
    keys.keep_newest(1);
    EXPECT_FALSE(keys.contains("a"));
    EXPECT_FALSE(keys.contains("b"));
    EXPECT_TRUE(keys.contains("c"));
}

TEST(SyncStore, LoadsPersistsAndAnswersSavedCopies) {
    TempDir tmp;
    // store_path puts folder-sync.json in the given folder and gives nothing when there is no
    // folder.
    auto store = store_path(tmp.path() / "config");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->filename(), "folder-sync.json");
    EXPECT_FALSE(store_path(std::nullopt));

    Sync sync;
    load(sync, store);  // no file: empty, and nothing to write
    // links_dirty is set after loading even though no file existed.
    EXPECT_TRUE(sync.links_dirty.load());
    persist(sync, store);
    EXPECT_FALSE(fs::exists(*store));

    {
        std::lock_guard lock(sync.store_mu);
        // The change is made under store_mu and the revision is bumped, which is what tells
        // persist there is something to write.
        sync.store.copies["https://cdn.example/Clip.mp4"] = {"b1", "Quillomar Outputs/Results/Clip.mp4"};
        ++sync.revision;
    }
    persist(sync, store);  // creates the folder and a private file
    struct stat st {};
    ASSERT_EQ(::stat(store->c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unchanged: not written again.
    write_file(*store, R"({"targets":{},"copies":{}})");
    persist(sync, store);
    EXPECT_EQ(slurp(*store), R"({"targets":{},"copies":{}})");

    Sync again;
    write_file(*store, serialise_store(sync.store));
    load(again, store);
    // Lookup is by the exact URL string. A different path case, a trailing slash or a different
    // host case each give null.
    EXPECT_EQ(saved_copy_json(again, "https://cdn.example/Clip.mp4").dump(),
              R"({"bindingId":"b1","relPath":"Quillomar Outputs/Results/Clip.mp4"})");
    for (const char* other :
         {"https://cdn.example/clip.mp4", "https://cdn.example/Clip.mp4/", "https://CDN.example/Clip.mp4"})
        EXPECT_TRUE(saved_copy_json(again, other).is_null()) << other;
}

// A file that fails to parse leaves the store empty after load. persist then moves the file to a
// name starting with folder-sync.unreadable- and ending in .json, with its bytes unchanged, and
// writes the empty store in its place. It does this even though the revision never changed.
TEST(SyncStore, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
    TempDir tmp;
    auto store = store_path(tmp.path());
    const std::string bad = R"({"targets":{"t":{"primed":true,"keys":[7]}},"copies":{"u":["b","p"]}})";
    write_file(*store, bad);
    Sync sync;
    load(sync, store);
    EXPECT_TRUE(sync.store.copies.empty());
    persist(sync, store);  // written even though nothing changed: the file on disk is not ours

    EXPECT_EQ(slurp(*store), R"({"targets":{},"copies":{}})");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().starts_with("folder-sync.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].extension(), ".json");
    EXPECT_EQ(slurp(aside[0]), bad);
}
