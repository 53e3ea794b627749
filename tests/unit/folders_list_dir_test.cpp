#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "folders/folders.hpp"
#include "folders/list_dir.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

using test::write_file;

void set_mtime(const fs::path& p, time_t sec, long nsec) {
    timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::uint64_t own_size(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string joined(const std::vector<Entry>& entries, bool rel = false) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : " ") + (rel ? e.rel_path : e.name);
    return out;
}

// The names in the order the directory yields them.
std::vector<std::string> reading_order(const fs::path& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

}  // namespace

TEST(ListDir, DirectoriesFirstHiddenLeftOutAndEveryField) {
    TempDir tmp;
    const fs::path f = tmp.path();
    write_file(f / "b.txt", "hello");
    write_file(f / "A.png", "");
    fs::create_directory(f / "zeta");
    write_file(f / ".DS_Store", "");
    fs::create_directory_symlink(f / "zeta", f / "shots.mov");  // a link is no directory
    set_mtime(f / "b.txt", 1700000000, 123999999);
    set_mtime(f / "A.png", -1000, 0);  // before 1970
    set_mtime(f / "zeta", 0, 999999);
    set_mtime(f / "shots.mov", 1, 0);

    auto got = list_dir_in(f, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : *got) arr.push_back(e.to_json());
    EXPECT_EQ(dump_compact(arr),
              R"([{"name":"zeta","relPath":"zeta","isDir":true,"size":)" + std::to_string(own_size(f / "zeta")) +
                  R"(,"modifiedMs":0,"mediaType":null},)"
                  R"({"name":"A.png","relPath":"A.png","isDir":false,"size":0,"modifiedMs":0,"mediaType":"image"},)"
                  R"({"name":"b.txt","relPath":"b.txt","isDir":false,"size":5,"modifiedMs":1700000000123,)"
                  R"("mediaType":"document"},)"
                  R"({"name":"shots.mov","relPath":"shots.mov","isDir":false,"size":)" +
                  std::to_string((f / "zeta").native().size()) + R"(,"modifiedMs":1000,"mediaType":"video"}])");
}

TEST(ListDir, WhichDirectoryIsListedAndErrors) {
    TempDir tmp, outside;
    const fs::path f = tmp.path() / "folder";
    write_file(f / "top.md", "");
    write_file(f / "clips/take1.mov", "");
    write_file(f / "clips/take2.mov", "");
    fs::create_directory_symlink(f / "clips", f / "shortcut");
    fs::create_directory_symlink(outside.path(), f / "escape");
    write_file(outside.path() / "secret.txt", "");

    struct Case {
        std::optional<std::string> dir;
        std::string listing;  // relative paths, or the error text
    };
    const Case cases[] = {
        {std::nullopt, "clips escape shortcut top.md"},
        {"", "clips escape shortcut top.md"},
        {".", "clips escape shortcut top.md"},
        {"clips", "clips/take1.mov clips/take2.mov"},
        {"clips/", "clips/take1.mov clips/take2.mov"},
        {"shortcut", "clips/take1.mov clips/take2.mov"},  // the link's target
        {"escape", "path must stay inside the folder"},
        {"../folder", "path must stay inside the folder"},
        {"/etc", "path must stay inside the folder"},
        {"nothing", "file not found"},
        {"top.md", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto got = list_dir_in(f, c.dir);
        EXPECT_EQ(got ? joined(*got, true) : got.error(), c.listing) << (c.dir ? *c.dir : "(none)");
    }
    auto missing = list_dir_in(tmp.path() / "gone", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "folder not found");
}

TEST(ListDir, SortKeyIsTheFullLowerCaseAndTiesKeepReadingOrder) {
    struct Case {
        const char* in;
        const char* lower;
    };
    const Case cases[] = {
        {"ABC", "abc"},
        {"\xC3\x84"
         "dam",
         "\xC3\xA4"
         "dam"},                                                                   // Ädam
        {"\xC4\xB0x", "i\xCC\x87x"},                                               // İ: "i" and a combining dot
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: not final
        {"\xC7\x85", "\xC7\x86"},                                                  // titlecase Dž
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.lower) << c.in;

    TempDir tmp;
    const fs::path f = tmp.path();
    for (const char* n : {"cherry", "Banana", "apple",
                          "\xC3\x84"
                          "dam",
                          "abc", "ab", "IZ", "ia", "\xC4\xB0x", "README", "Readme", "readme"})
        write_file(f / n, "");
    fs::create_directory(f / "Zdir");
    fs::create_directory(f / "adir");
    auto got = list_dir_in(f, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    // Ties on the key (the three readmes) keep the directory's own order.
    std::string readmes;
    for (const auto& n : reading_order(f))
        if (lower_full(n) == "readme") readmes += (readmes.empty() ? "" : " ") + n;
    EXPECT_EQ(joined(*got), "adir Zdir ab abc apple Banana cherry ia IZ \xC4\xB0x " + readmes +
                                " \xC3\x84"
                                "dam");
}

TEST(ListDir, InvalidUtf8NamesAreShownWithReplacement) {
    TempDir tmp;
    write_file(tmp.path() / "sub/bad\xFF\xFE.txt", "abc");
    auto got = list_dir_in(tmp.path(), "sub");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
    EXPECT_EQ((*got)[0].rel_path, "sub/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
    EXPECT_EQ((*got)[0].media_type, "document");
    EXPECT_EQ((*got)[0].size, 3u);
}

TEST(ListDir, ReadsAtMostTheLimitHiddenNamesIncluded) {
    TempDir tmp;
    for (int i = 0; i < 2500; ++i) write_file(tmp.path() / ("v" + std::to_string(i)), "");
    for (int i = 0; i < 300; ++i) write_file(tmp.path() / (".h" + std::to_string(i)), "");
    auto order = reading_order(tmp.path());
    std::size_t visible_in_first = 0;
    for (std::size_t i = 0; i < kListLimit; ++i) visible_in_first += order[i][0] != '.';
    auto got = list_dir_in(tmp.path(), std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), visible_in_first);
    EXPECT_LT(got->size(), kListLimit);
}

TEST(ListDir, CommandLooksUpTheBindingAndListsOnTheBlockingPool) {
    TempDir tmp;
    write_file(tmp.path() / "f/a.txt", "abc");
    Folders folders;
    folders.bindings["id"] = Binding{tmp.path() / "f", "f", 1};
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});

    auto unknown = list_dir(folders, runtime, "nope", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown folder");
    auto bad = list_dir(folders, runtime, "id", std::string("../x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "path must stay inside the folder");
    auto ok = list_dir(folders, runtime, "id", std::string(""));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0]["relPath"], "a.txt");

    runtime.shutdown();
    auto late = list_dir(folders, runtime, "id", std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the listing task did not finish");
}
