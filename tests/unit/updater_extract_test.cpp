/*
 * Tests updater::extract_package and updater::copy_tree on gzip tar packages built during the test
 * with libarchive. A good package must unpack into its single top-level folder with file modes,
 * modification times, relative symbolic links and inner hard links kept. An entry that would land
 * or link outside that folder, a fifo, or a second top-level folder fails the whole extraction.
 * One test runs only as root: it fills a 1 MiB tmpfs to show that a failed write fails the
 * extraction with a free-space message.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

using namespace quillomar;
using namespace quillomar::test;
namespace fs = std::filesystem;

namespace {

// One archive member to write, with mode 0644 unless a case sets it.
struct Entry {
    std::string name;
    char kind = 'f';   // f file, d folder, l symbolic link, h hard link, p fifo
    std::string data;  // content, or the link's target
    int mode = 0644;
};

// Writes a gzip-filtered pax-restricted tar to out. Every entry is stamped with the same fixed
// mtime, so tests can check that times survive. If opening fails, the ASSERT returns only from
// this helper, and the calling test goes on.
void make_tar(const fs::path& out, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_perm(en, e.mode);
        archive_entry_set_mtime(en, 1700000000, 0);
        switch (e.kind) {
            case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.data.c_str());
                break;
            // A hard link is written as a regular-file entry that names the member it links to,
            // with no size and no data.
            case 'h':
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.data.c_str());
                break;
            case 'p': archive_entry_set_filetype(en, AE_IFIFO); break;
            default:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, en);
        // Only regular files carry data; an empty file is a header alone.
        if (e.kind == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

TEST(UpdaterExtract, AGoodPackageKeepsModesAndInnerLinks) {
    TempDir tmp;
    const fs::path tar = tmp.path() / "p.tar.gz";
    make_tar(tar, {{"quillomar/", 'd', "", 0755},
                   {"quillomar/bin/", 'd', "", 0755},
                   {"quillomar/bin/quillomar", 'f', "#!/bin/sh\n", 0755},
                   {"quillomar/quillomar-bundle.json", 'f', "{}", 0644},
                   {"quillomar/bin/q", 'l', "quillomar"},
                   {"quillomar/bin/hard", 'h', "quillomar/bin/quillomar"}});
    fs::create_directory(tmp.path() / "out");
    // The result is the path of the top-level folder inside the target folder.
    auto top = updater::extract_package(tar, tmp.path() / "out");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, tmp.path() / "out" / "quillomar");
    struct stat st {};
    ASSERT_EQ(::stat((*top / "bin" / "quillomar").c_str(), &st), 0);
    // The owner's execute bit and the fixed mtime must survive extraction.
    EXPECT_NE(st.st_mode & 0100, 0u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // The relative symbolic link keeps its target text as written, and the hard link reads the
    // bytes of the member it names.
    EXPECT_EQ(fs::read_symlink(*top / "bin" / "q"), "quillomar");
    EXPECT_EQ(slurp(*top / "bin" / "hard"), "#!/bin/sh\n");

    // A copy of the tree keeps modes, links and times.
    ASSERT_TRUE(updater::copy_tree(*top, tmp.path() / "copy"));
    struct stat cp {};
    ASSERT_EQ(::stat((tmp.path() / "copy" / "bin" / "quillomar").c_str(), &cp), 0);
    EXPECT_EQ(cp.st_mode, st.st_mode);
    EXPECT_EQ(cp.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(fs::read_symlink(tmp.path() / "copy" / "bin" / "q"), "quillomar");
    // copy_tree refuses a destination that already exists.
    EXPECT_FALSE(updater::copy_tree(*top, tmp.path() / "copy"));  // never over an existing tree
}

// Each hostile entry goes into a package that otherwise holds only the top folder, and is
// extracted into a fresh temp folder. "link upwards" shows what is guarded: ../../evil from the
// top folder inside out resolves to evil beside out, which must not exist afterwards.
TEST(UpdaterExtract, HostileEntriesAreRefusedAndNothingLandsOutside) {
    const std::vector<Entry> base = {{"quillomar/", 'd', "", 0755}};
    const std::pair<const char*, Entry> cases[] = {
        {"absolute path", {"/tmp/qm-evil", 'f', "x"}},
        {"dot-dot", {"quillomar/../evil", 'f', "x"}},
        {"second top-level folder", {"other/file", 'f', "x"}},
        {"absolute link", {"quillomar/etc", 'l', "/etc"}},
        {"link upwards", {"quillomar/up", 'l', "../../evil"}},
        {"hard link outside", {"quillomar/h", 'h', "/etc/hostname"}},
        {"fifo", {"quillomar/fifo", 'p', ""}},
    };
    for (const auto& [name, hostile] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path tar = tmp.path() / "p.tar.gz";
        std::vector<Entry> entries = base;
        entries.push_back(hostile);
        make_tar(tar, entries);
        fs::create_directory(tmp.path() / "out");
        EXPECT_FALSE(updater::extract_package(tar, tmp.path() / "out"));
        EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/qm-evil"));
    }

    // Writing through a link of the package itself is refused too.
    TempDir tmp;
    // sub is a link to "." made by the package itself, so sub/x would be written through it.
    // Extraction must fail rather than follow the link.
    const fs::path tar = tmp.path() / "p.tar.gz";
    fs::create_directory(tmp.path() / "victim");
    make_tar(tar, {{"quillomar/", 'd', "", 0755}, {"quillomar/sub", 'l', "."}, {"quillomar/sub/x", 'f', "x"}});
    fs::create_directory(tmp.path() / "out");
    EXPECT_FALSE(updater::extract_package(tar, tmp.path() / "out"));

    // Not an archive at all.
    std::ofstream(tmp.path() / "junk.tar.gz") << "junk";
    // A file that is not an archive at all must also fail.
    EXPECT_FALSE(updater::extract_package(tmp.path() / "junk.tar.gz", tmp.path() / "out"));
}

TEST(UpdaterExtract, AWriteThatFailsFailsTheExtraction) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TempDir tmp;
    // 2 << 20 bytes is 2 MiB, twice the size of the tmpfs mounted below. The fixed seed makes the
    // package the same on every run.
    std::string noise(2 << 20, '\0');
    std::mt19937 gen(3);
    for (auto& c : noise) c = static_cast<char>(gen());
    const fs::path tar = tmp.path() / "p.tar.gz";
    make_tar(tar, {{"quillomar/", 'd', "", 0755},
                   {"quillomar/bin/", 'd', "", 0755},
                   {"quillomar/bin/quillomar", 'f', noise, 0755}});
    const fs::path small = tmp.path() / "small";
    fs::create_directory(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    auto top = updater::extract_package(tar, small);
    ::umount2(small.c_str(), MNT_DETACH);
    ASSERT_FALSE(top);
    EXPECT_THAT(top.error(), testing::HasSubstr("there is not enough free space"));
}
