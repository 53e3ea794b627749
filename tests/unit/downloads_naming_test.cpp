#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "downloads/downloads.hpp"
#include "core/download_name.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

using test::write_file;

// Points HOME and the XDG folders at a temp home for one test and puts them back.
class FakeHome {
public:
    explicit FakeHome(const fs::path& home, bool with_downloads) {
        env_.set("HOME", home.string());
        env_.set("XDG_CONFIG_HOME", (home / ".config").string());
        env_.set("XDG_DATA_HOME", (home / ".local/share").string());
        fs::create_directories(home / ".config");
        if (with_downloads) test::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    }

private:
    test::EnvGuard env_;
};

}  // namespace

TEST(DownloadNames, SanitizeMakesOneSafeName) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a/b:c\\d", "a_b_c_d"},
        {"  ..hidden.txt  ", "hidden.txt"},
        {"...", "download"},
        {"   ", "download"},
        {"", "download"},
        {". notes", " notes"},  // the trim ran before the dots went
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {std::string("a\0b", 3), "a_b"},
        {"\xE3\x80\x80\xC2\xA0name\xE2\x80\x83\t\n", "name"},  // ideographic, no-break, em space
        {"/etc/passwd", "_etc_passwd"},
        {"..", "download"},
        {"\xC3\xA9\xE2\x80\xA8", "\xC3\xA9"},  // line separator at the end
        {"x\xFF ", "x\xFF"},                   // an invalid byte is kept, the blank after it trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(download_name::sanitize(c.in), c.out) << c.in;
}

TEST(DownloadNames, FitNameCutsOnACharacterAndKeepsTheExtension) {
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string kanji = "\xE6\x98\xA0";  // 3 bytes
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"clip.mp4", "clip.mp4"},
        {times(kanji, 90) + ".mp4", times(kanji, 73) + ".mp4"},  // 219 + 4 bytes: a kanji more would not fit
        {times("a", 300), times("a", download_name::kMaxFileNameBytes)},
        {times("a", 219) + " " + times("b", 100) + ".txt", times("a", 219) + ".txt"},       // no blank before the dot
        {"x." + times("e", 300), "x." + times("e", download_name::kMaxFileNameBytes - 2)},  // no extension to keep
        {times(" ", 300) + ".txt", "download.txt"},
    };
    for (const auto& c : cases) {
        const std::string fitted = download_name::fit_name(c.in);
        EXPECT_EQ(fitted, c.out) << c.in;
        EXPECT_LE(fitted.size() + std::string(" (9999999999) (9999999999).part").size(), download_name::kMaxNameBytes);
    }
}

TEST(DownloadNames, UniquePathNumbersTakenNames) {
    test::TempDir tmp;
    const auto& d = tmp.path();
    struct Case {
        std::vector<std::string> present;
        std::string name, expected;
    };
    const Case cases[] = {
        {{}, "clip.mp4", "clip.mp4"},
        {{"clip.mp4", "clip (1).mp4"}, "clip.mp4", "clip (2).mp4"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{"notes"}, "notes", "notes (1)"},
        {{".env"}, ".env", ".env (1)"},
        {{"a."}, "a.", "a (1)."},
        {{"clip.mp4.part"}, "clip.mp4", "clip.mp4"},  // only the name itself counts
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        for (const auto& p : c.present) write_file(folder.path() / p, "x");
        EXPECT_EQ(download_name::unique_path(folder.path(), c.name), folder.path() / c.expected) << c.name;
    }
    // A dangling link is free; a link to a file is taken; so is a folder.
    fs::create_symlink(d / "nowhere", d / "clip.mp4");
    EXPECT_EQ(download_name::unique_path(d, "clip.mp4"), d / "clip.mp4");
    write_file(d / "target", "x");
    fs::create_symlink(d / "target", d / "x.png");
    EXPECT_EQ(download_name::unique_path(d, "x.png"), d / "x (1).png");
    fs::create_directory(d / "dir");
    EXPECT_EQ(download_name::unique_path(d, "dir"), d / "dir (1)");
    // Nothing is created.
    EXPECT_FALSE(fs::exists(d / "x (1).png"));
}

TEST(DownloadNames, FileNameFromUrl) {
    struct Case {
        const char* url;
        const char* name;
    };
    const Case cases[] = {
        {"https://cdn.example.com/media/My%20Clip.mp4?sig=abc#t=1", "My Clip.mp4"},
        {"https://cdn.example.com/", "download"},
        {"https://cdn.example.com", "download"},
        {"https://cdn.example.com/a%2Fb.png", "a_b.png"},
        {"https://cdn.example.com/dir/", "download"},
        {"https://cdn.example.com/a+b.txt", "a+b.txt"},
        {"https://cdn.example.com/%2E%2E%2Fx", "_x"},
        {"https://cdn.example.com/bad%FF.txt", "bad\xEF\xBF\xBD.txt"},
        {"https://cdn.example.com/..", "download"},
        {"data:text/plain,hello", "download"},
        {"mailto:someone@example.com", "download"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(download_name::file_name_from_url(*url), c.name) << c.url;
    }
}

TEST(DownloadNames, DownloadDirPrefersTheChosenFolderThenDownloadsThenAPrivateFolder) {
    test::TempDir tmp;
    const fs::path chosen = tmp.path() / "not" / "yet";
    {
        FakeHome home(tmp.path() / "home", true);
        EXPECT_EQ(download_name::download_dir(chosen), chosen);
        EXPECT_EQ(download_name::download_dir(std::nullopt), tmp.path() / "home/Fetched/Quillomar");

        // The chosen folder is made on demand, with its parents.
        auto p = download_name::prepare_path(chosen, "../x:y.png");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, chosen / "_x_y.png");
        EXPECT_TRUE(fs::is_directory(chosen));
        write_file(*p, "x");
        EXPECT_EQ(*download_name::prepare_path(chosen, "x:y.png"), chosen / "x_y.png");
        EXPECT_EQ(*download_name::prepare_path(chosen, "../x:y.png"), chosen / "_x_y (1).png");
    }
    {
        // No Downloads folder known: never a shared temp folder, a private one of the user.
        FakeHome home(tmp.path() / "bare", false);
        const fs::path dir = download_name::download_dir(std::nullopt);
        EXPECT_TRUE(dir.string().starts_with((tmp.path() / "bare/.local/share").string())) << dir;
        auto p = download_name::prepare_path(std::nullopt, "a.txt");
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->parent_path(), dir);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A folder that cannot be made is the system's error.
    write_file(tmp.path() / "file", "x");
    auto bad = download_name::prepare_path(tmp.path() / "file" / "sub", "a.txt");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("(os error 20)"), std::string::npos) << bad.error();
}

// Downloads of one name in flight together get the next numbers of that name, counting those
// on disk and those given to a download that has not written its file yet.
TEST(DownloadNames, DownloadsInFlightTogetherGetTheNextNumbers) {
    test::TempDir folder("qm-dl-flight");
    std::ofstream(folder.path() / "report.txt") << "older";
    std::ofstream(folder.path() / "report (1).txt") << "older";
    downloads::Downloads record;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto started =
            downloads::webview_requested(record, folder.path(), "https://x.example/report.txt", "report.txt");
        ASSERT_TRUE(started);
        names.push_back(started->destination.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"report (2).txt", "report (3).txt", "report (4).txt"}));
}
