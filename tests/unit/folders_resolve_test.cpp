#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "folders/resolve.hpp"
#include "folders/types.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

using test::write_file;

// root/ holds the folder under test; outside/ and rootx/ lie beside it.
struct Tree {
    TempDir tmp;
    fs::path root, outside;
    Tree() {
        root = tmp.path() / "root";
        outside = tmp.path() / "outside";
        fs::create_directories(root / "a/b/c");
        fs::create_directories(outside);
        fs::create_directories(tmp.path() / "rootx");
        write_file(root / "a/file.txt", "inside");
        write_file(root / ".hidden", "h");
        write_file(root / "...", "dots");
        write_file(root / "~", "tilde");
        write_file(outside / "secret.txt", "secret");
        write_file(tmp.path() / "rootx/f", "sibling");
        fs::create_symlink("a/file.txt", root / "in_link");
        fs::create_symlink(root / "a", root / "abs_in_link");
        fs::create_symlink("../root/a", root / "round_trip_link");
        fs::create_symlink(outside / "secret.txt", root / "out_link");
        fs::create_symlink(outside, root / "out_dir_link");
        fs::create_symlink("../outside", root / "rel_out_link");
        fs::create_symlink(tmp.path() / "rootx/f", root / "sib_link");
        fs::create_symlink(root / "nowhere", root / "dangling");
        fs::create_symlink(outside / "notyet", root / "dangling_out");
        fs::create_symlink(root, tmp.path() / "folder_link");
    }
};

const std::string kOutside = "path must stay inside the folder";

// Same file as the expected path?
bool same_inode(int fd, const fs::path& p) {
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TEST(FoldersResolve, EveryEdgeCaseForResolveAndConfinedOpen) {
    Tree t;
    const fs::path missing = t.tmp.path() / "gone";
    struct Case {
        fs::path folder;
        std::string rel;
        std::string want;  // a path below tmp, or an error text
        bool error;
    };
    const Case cases[] = {
        {t.root, "", "root", false},
        {t.root, "./", "root", false},
        {t.root, ".", "root", false},
        {t.root, "a/./b//c/", "root/a/b/c", false},
        {t.root, "a/file.txt", "root/a/file.txt", false},
        {t.root, ".hidden", "root/.hidden", false},
        {t.root, "...", "root/...", false},
        {t.root, "~", "root/~", false},
        {t.root, "in_link", "root/a/file.txt", false},
        {t.root, "abs_in_link/file.txt", "root/a/file.txt", false},
        {t.root, "round_trip_link/file.txt", "root/a/file.txt", false},
        {t.tmp.path() / "folder_link", "a/file.txt", "root/a/file.txt", false},
        {t.root, "../x", kOutside, true},
        {t.root, "a/../a/file.txt", kOutside, true},
        {t.root, "/etc", kOutside, true},
        {t.root, std::string("a/file.txt\0x", 12), std::string(folders::kNulInPath), true},
        {missing, "../x", kOutside, true},  // the rule comes before the folder test
        {missing, "a", "folder not found", true},
        {missing, "", "folder not found", true},
        {t.root, "nope", "file not found", true},
        {t.root, "a/nope/x", "file not found", true},
        {t.root, "dangling", "file not found", true},
        {t.root, "out_link", kOutside, true},
        {t.root, "out_dir_link/secret.txt", kOutside, true},
        {t.root, "rel_out_link/secret.txt", kOutside, true},
        {t.root, "sib_link", kOutside, true},  // "/t/rootx" does not lie inside "/t/root"
    };
    const fs::path base = fs::canonical(t.tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " + " + c.rel);
        auto r = resolve(c.folder, c.rel);
        auto o = open_confined(c.folder, c.rel, O_RDONLY);
        auto w = detail::open_confined_walk(c.folder, c.rel, O_RDONLY);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want);
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error(), c.want);
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error(), c.want);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, base / c.want);
            ASSERT_TRUE(o) << o.error();
            EXPECT_TRUE(same_inode(o->get(), base / c.want));
            ASSERT_TRUE(w) << w.error();
            EXPECT_TRUE(same_inode(w->get(), base / c.want));
        }
    }
}

TEST(FoldersResolve, ConfinedOpenDefeatsALinkSwappedInAfterResolution) {
    Tree t;
    fs::create_directories(t.root / "x");
    write_file(t.root / "x/file", "mine");
    write_file(t.outside / "file", "theirs");
    ASSERT_TRUE(resolve(t.root, "x/file"));

    // Between the check and the use, the directory becomes a link out of the folder.
    fs::rename(t.root / "x", t.root / "x_old");
    fs::create_symlink(t.outside, t.root / "x");

    for (auto open : {&open_confined, &detail::open_confined_walk}) {
        auto read = open(t.root, "x/file", O_RDONLY, 0);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), kOutside);
        auto create = open(t.root, "x/new.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_FALSE(create);
        EXPECT_EQ(create.error(), kOutside);
    }
    EXPECT_FALSE(fs::exists(t.outside / "new.txt"));

    // Creating inside works, and lands where it should.
    auto made = open_confined(t.root, "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_regular_file(t.root / "a/new.txt"));
    auto made2 = detail::open_confined_walk(t.root, "abs_in_link/new2.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(made2) << made2.error();
    EXPECT_TRUE(fs::is_regular_file(t.root / "a/new2.txt"));
}

TEST(FoldersResolve, DirCreatingNeverCreatesOutside) {
    Tree t;
    const fs::path base = fs::canonical(t.tmp.path());
    struct Case {
        std::string rel;
        std::string want;
        bool error;
    };
    const Case cases[] = {
        {"", "root", false},
        {"a/b", "root/a/b", false},
        {"new/deep//dir/", "root/new/deep/dir", false},
        {"abs_in_link/made", "root/a/made", false},
        {"../x", kOutside, true},
        {"/tmp/x", kOutside, true},
        {"a/file.txt", "File exists (os error 17)", true},
        {"a/file.txt/sub", "Not a directory (os error 20)", true},
        {"out_dir_link/newdir", kOutside, true},
        {"rel_out_link/newdir/deeper", kOutside, true},
        {"dangling_out/x", "File exists (os error 17)", true},
        {"dangling_out", "File exists (os error 17)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = resolve_dir_creating(t.root, c.rel);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.want);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, base / c.want);
            EXPECT_TRUE(fs::is_directory(*r));
        }
    }
    auto missing = resolve_dir_creating(t.tmp.path() / "gone", "a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "folder not found");
    EXPECT_FALSE(fs::exists(t.tmp.path() / "gone"));

    // Outside is exactly as it was.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});

    // New directories get 0777 less the umask.
    mode_t old = ::umask(027);
    auto r = resolve_dir_creating(t.root, "masked");
    ::umask(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms(0750));
}

TEST(FoldersTypes, MediaAndMimeTables) {
    struct Case {
        const char* path;
        const char* media;  // nullptr: none
        const char* mime;
    };
    const Case cases[] = {
        {"Clip.MOV", "video", "video/quicktime"},
        {"scan.TIFF", "image", "application/octet-stream"},
        {"notes.Markdown", "document", "text/markdown; charset=utf-8"},
        {"archive.tar.gz", nullptr, "application/octet-stream"},
        {".png", nullptr, "application/octet-stream"},
        {"file.", nullptr, "application/octet-stream"},
        {"noext", nullptr, "application/octet-stream"},
        {"dir.png/readme", nullptr, "application/octet-stream"},
        {"/a/b/photo.JpG", "image", "image/jpeg"},
        {"a.jpeg", "image", "image/jpeg"},
        {"a.webp", "image", "image/webp"},
        {"a.heic", "image", "image/heic"},
        {"a.avif", "image", "image/avif"},
        {"a.gif", "image", "image/gif"},
        {"a.bmp", "image", "application/octet-stream"},
        {"a.mp4", "video", "video/mp4"},
        {"a.m4v", "video", "video/mp4"},
        {"a.mkv", "video", "video/x-matroska"},
        {"a.webm", "video", "video/webm"},
        {"a.avi", "video", "application/octet-stream"},
        {"a.mp3", "audio", "audio/mpeg"},
        {"a.wav", "audio", "audio/wav"},
        {"a.m4a", "audio", "audio/mp4"},
        {"a.aac", "audio", "audio/aac"},
        {"a.ogg", "audio", "audio/ogg"},
        {"a.flac", "audio", "audio/flac"},
        {"a.aiff", "audio", "application/octet-stream"},
        {"a.pdf", "document", "application/pdf"},
        {"a.md", "document", "text/markdown; charset=utf-8"},
        {"a.txt", "document", "text/plain; charset=utf-8"},
        {"a.SRT", "document", "text/plain; charset=utf-8"},
        {"a.vtt", "document", "text/vtt; charset=utf-8"},
        {"a.rtf", "document", "application/rtf"},
        {"a.docx", "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.doc", "document", "application/octet-stream"},
        {"a.pages", "document", "application/octet-stream"},
        {"a.p\xC3\x85g", nullptr, "application/octet-stream"},  // only ASCII is folded
        {"a.\xFFpng", nullptr, "application/octet-stream"},     // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto m = media_type(c.path);
        if (c.media) {
            ASSERT_TRUE(m);
            EXPECT_EQ(*m, c.media);
        } else {
            EXPECT_FALSE(m);
        }
        EXPECT_EQ(mime_type(c.path), c.mime);
    }
}
