#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "localfiles/hash.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

using test::write_file;

// Rewrites a file in place with `bytes` and puts its modification time back, so that size and
// modification time look unchanged. File times come from a coarse clock (a few ms per tick):
// wait one tick so that the change time can tell the versions apart.
void rewrite_keeping_mtime(const fs::path& p, const std::string& bytes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    write_file(p, bytes);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string big(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 4099);
    return s;
}

struct Fixture {
    test::TempDir tmp;
    fs::path root = tmp.path() / "proj";
    folders::Folders folders;
    localfiles::LocalFiles local;
    Fixture() {
        fs::create_directories(root / "sub");
        folders.bindings["b1"] = folders::Binding{root, "proj", 1};
        // The same folder bound again through a link.
        fs::create_symlink(root, tmp.path() / "alias");
        folders.bindings["b2"] = folders::Binding{tmp.path() / "alias", "alias", 1};
    }
    Result<localfiles::detail::HashRun> run(const char* id, const char* rel, std::function<void(unsigned)> hook = {}) {
        return localfiles::detail::hash_file_observed(local, folders, id, rel, hook);
    }
};

}  // namespace

TEST(HashFile, FactsAndErrors) {
    Fixture f;
    write_file(f.root / "empty.txt", "");
    write_file(f.root / "README", "read me");
    write_file(f.root / "sub/clip.MOV", "movie");
    const std::string large = big(3 * (1 << 20) + 17, 'a');
    write_file(f.root / "large.bin", large);

    struct Case {
        const char* rel;
        std::string content, mime, name;
    };
    const Case cases[] = {
        {"empty.txt", "", "text/plain; charset=utf-8", "empty.txt"},
        {"README", "read me", "application/octet-stream", "README"},
        {"sub/clip.MOV", "movie", "video/quicktime", "clip.MOV"},
        {"large.bin", large, "application/octet-stream", "large.bin"},
    };
    for (const auto& c : cases) {
        auto facts = localfiles::hash_file(f.local, f.folders, "b1", c.rel);
        ASSERT_TRUE(facts) << c.rel << ": " << facts.error();
        EXPECT_EQ(facts->sha256, encoding::sha256_hex(c.content)) << c.rel;
        EXPECT_EQ(facts->size, c.content.size());
        EXPECT_EQ(facts->mime_type, c.mime);
        EXPECT_EQ(facts->file_name, c.name);
    }
    EXPECT_EQ(localfiles::hash_file(f.local, f.folders, "b1", "empty.txt")->sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(dump_compact(localfiles::hash_file(f.local, f.folders, "b1", "README")->to_json()),
              R"({"sha256":")" + encoding::sha256_hex("read me") +
                  R"(","size":7,"mimeType":"application/octet-stream","fileName":"README"})");

    struct Bad {
        const char* id;
        const char* rel;
        const char* error;
    };
    const Bad bad[] = {
        {"nope", "README", "unknown folder"},
        {"b1", "sub", "not a file"},
        {"b1", "../x", "path must stay inside the folder"},
        {"b1", "gone.txt", "file not found"},
    };
    const auto entries = f.local.hashes.size();
    for (const auto& b : bad) {
        auto r = localfiles::hash_file(f.local, f.folders, b.id, b.rel);
        ASSERT_FALSE(r) << b.rel;
        EXPECT_EQ(r.error(), b.error);
    }
    EXPECT_EQ(f.local.hashes.size(), entries);
}

TEST(HashFile, UnchangedFilesComeFromMemoryRewrittenOnesAreReadAgain) {
    Fixture f;
    const fs::path file = f.root / "sub/a.png";
    write_file(file, "first content");

    auto first = f.run("b1", "sub/a.png");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->reads, 1u);
    EXPECT_TRUE(first->stored);

    // Unchanged, also through another binding of the same canonical folder: no reading.
    for (const char* id : {"b1", "b2"}) {
        auto again = f.run(id, "sub/a.png");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->reads, 0u) << id;
        EXPECT_EQ(again->facts.sha256, first->facts.sha256);
    }
    EXPECT_EQ(f.local.hashes.size(), 1u);

    // Same size and modification time, other bytes: read again.
    rewrite_keeping_mtime(file, "other content");
    auto rewritten = f.run("b1", "sub/a.png");
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(rewritten->reads, 1u);
    EXPECT_EQ(rewritten->facts.sha256, encoding::sha256_hex("other content"));
    EXPECT_EQ(rewritten->facts.size, 13u);

    // A new size is a new version as well; the old entries stay.
    write_file(file, "grown content!");
    auto grown = f.run("b1", "sub/a.png");
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->reads, 1u);
    EXPECT_EQ(grown->facts.sha256, encoding::sha256_hex("grown content!"));
    EXPECT_EQ(f.local.hashes.size(), 3u);
}

TEST(HashFile, AFileThatChangesWhileReadIsReadAgainAndOnlyAStableDigestIsKept) {
    Fixture f;
    const fs::path file = f.root / "v.mp4";
    const std::string before = big(2 * (1 << 20) + 5, 'x');
    const std::string after = big(2 * (1 << 20) + 5, 'y');
    write_file(file, before);

    // Changed during the first read only: the second read is the answer and is kept.
    auto once = f.run("b1", "v.mp4", [&](unsigned pass) {
        if (pass == 1) rewrite_keeping_mtime(file, after);
    });
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(once->reads, 2u);
    EXPECT_TRUE(once->stored);
    EXPECT_EQ(once->facts.sha256, encoding::sha256_hex(after));
    auto hit = f.run("b1", "v.mp4");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->reads, 0u);
    EXPECT_EQ(hit->facts.sha256, encoding::sha256_hex(after));

    // Changing during every read: answered, but nothing is remembered.
    rewrite_keeping_mtime(file, before);
    const auto entries = f.local.hashes.size();
    auto restless =
        f.run("b1", "v.mp4", [&](unsigned pass) { rewrite_keeping_mtime(file, pass == 1 ? after : before); });
    ASSERT_TRUE(restless) << restless.error();
    EXPECT_EQ(restless->reads, 2u);
    EXPECT_FALSE(restless->stored);
    EXPECT_EQ(f.local.hashes.size(), entries);
    auto next = f.run("b1", "v.mp4");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->reads, 1u);
    EXPECT_EQ(next->facts.sha256, encoding::sha256_hex(before));
}
