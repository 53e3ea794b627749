/*
 * Tests local_agents::pack and pack_local_skill, which turn a skill folder into a download
 * returned as a file name plus base64 data. The result is a zip of the files taken, with image.png
 * and photo.jpg left out, or SKILL.md alone as a .md file when nothing else qualifies. The zip is
 * checked by unzip, by Python's zipfile, and byte for byte against fixed headers; its size limit
 * is shown to count file contents only. Sparse files let the limit and a 6 GiB file be tested
 * cheaply, and peak resident memory shows the large file was not read.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "local_agents/local_agents.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void sized(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary); }
    // Resizing an empty file sets its size without writing data, so large sizes are quick to set
    // up.
    fs::resize_file(path, size);  // sparse
}

// Each entry as "name|date_time|compress_type|size|sha256 of the bytes", as Python reads it;
// testzip() has checked every CRC-32 first.
const char* kZipLister = R"(
import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
rows = ['%s|%s|%d|%d|%s' % (i.filename, i.date_time, i.compress_type, i.file_size,
        hashlib.sha256(z.read(i)).hexdigest()) for i in z.infolist()]
open(sys.argv[2], 'w', encoding='utf-8').write('\n'.join(rows))
)";

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is the process's peak resident size, in KiB on Linux, and never goes down, so a
    // difference shows a new peak.
    return u.ru_maxrss;
}

struct Packed {
    std::string file_name, bytes;
};

// The answer must have exactly fileName and data, with fileName first, as OrderedJson keeps
// insertion order; data is decoded from base64.
Packed unpack(const Result<OrderedJson>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    // On failure returns empty fields, so the calling test goes on to mismatches rather than
    // touching a missing value.
    if (!answer) return {};
    EXPECT_EQ(answer->size(), 2u);
    EXPECT_EQ(answer->begin().key(), "fileName");
    return {(*answer)["fileName"].get<std::string>(), *encoding::base64_decode((*answer)["data"].get<std::string>())};
}

}  // namespace

TEST(LocalAgentsPack, ArchiveReadsBackWithUnzipAndPython) {
    test::TempDir tmp;
    const fs::path skill = tmp.path() / ".claude/skills/pdf-tools";
    const std::string skill_md = "---\nname: PDF tools\n---\nUse scripts/extract.py\n";
    const std::string script = "import sys\nprint(sys.argv)\n";
    test::write_file(skill / "SKILL.md", skill_md);
    test::write_file(skill / "scripts/extract.py", script);
    test::write_file(skill / "r\xc3\xa9sum\xc3\xa9.md", "CV");
    test::write_file(skill / "empty.txt", "");
    test::write_file(skill / "image.png", "not listed");

    // The id here resolves to the .claude/skills/pdf-tools folder under tmp, and the zip is named
    // after the skill.
    const auto packed = unpack(local_agents::pack_local_skill(tmp.path(), "claude:skill:pdf-tools"));
    EXPECT_EQ(packed.file_name, "pdf-tools.zip");
    const fs::path zip = tmp.path() / "out.zip";
    test::write_file(zip, packed.bytes);

    // unzip -t tests every entry, and exit code 0 means all of them passed.
    EXPECT_EQ(proc::run_process({"unzip", "-tq", zip.string()}, 30s), 0);
    const fs::path listing = tmp.path() / "listing.txt";
    ASSERT_EQ(proc::run_process({"python3", "-c", kZipLister, zip.string(), listing.string()}, 30s), 0);
    // Each entry is expected with the fixed time 1980-01-01 00:00:00 and compress type 0, stored.
    const auto row = [](const std::string& name, const std::string& bytes) {
        return name + "|(1980, 1, 1, 0, 0, 0)|0|" + std::to_string(bytes.size()) + "|" + encoding::sha256_hex(bytes);
    };
    // Entries come in byte order of their paths, all under the folder name, with empty.txt
    // included and image.png left out.
    EXPECT_EQ(test::slurp(listing), row("pdf-tools/SKILL.md", skill_md) + "\n" + row("pdf-tools/empty.txt", "") + "\n" +
                                        row("pdf-tools/r\xc3\xa9sum\xc3\xa9.md", "CV") + "\n" +
                                        row("pdf-tools/scripts/extract.py", script));
}

TEST(LocalAgentsPack, ArchiveBytesAreExactlyTheFixedHeaders) {
    test::TempDir tmp;
    test::write_file(tmp.path() / "s/SKILL.md", "hi");
    test::write_file(tmp.path() / "s/e.txt", "");
    // pack takes the folder directly and names the zip after its last component.
    const auto packed = local_agents::pack(tmp.path() / "s");
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->file_name, "s.zip");
    const std::string want =
        // local header: signature, version 20, UTF-8 flag, stored, time 0, 1980-01-01, CRC, sizes, name length, no extra
        "504b0304"
        "1400"
        "0008"
        "0000"
        "0000"
        "2100"
        "ac2a93d8"
        "02000000"
        "02000000"
        "0a00"
        "0000"
        "732f534b494c4c2e6d64"
        "6869"
        "504b0304"
        "1400"
        "0008"
        "0000"
        "0000"
        "2100"
        "00000000"
        "00000000"
        "00000000"
        "0700"
        "0000"
        "732f652e747874"
        // central headers: made by 20, needed 20, ..., comment/disk/attributes 0, local header offset
        "504b0102"
        "1400"
        "1400"
        "0008"
        "0000"
        "0000"
        "2100"
        "ac2a93d8"
        "02000000"
        "02000000"
        "0a00"
        "0000"
        "0000"
        "0000"
        "0000"
        "00000000"
        "00000000"
        "732f534b494c4c2e6d64"
        "504b0102"
        "1400"
        "1400"
        "0008"
        "0000"
        "0000"
        "2100"
        "00000000"
        "00000000"
        "00000000"
        "0700"
        "0000"
        "0000"
        "0000"
        "0000"
        "00000000"
        "2a000000"
        "732f652e747874"
        // end record: 2 entries, central directory of 109 bytes at offset 79
        "504b0506"
        "0000"
        "0000"
        "0200"
        "0200"
        "6d000000"
        "4f000000"
        "0000";
    // Compared as hex so a mismatch shows where it starts.
    EXPECT_EQ(encoding::hex(*encoding::base64_decode(packed->data)), want);
}

TEST(LocalAgentsPack, MarkdownOnlySkillsAndLookUp) {
    test::TempDir tmp;
    const fs::path skills = tmp.path() / ".codex/skills";
    test::write_file(skills / "my skill!/SKILL.md", "# Mine\n");
    // A 10 MB SKILL.md still comes back whole as a .md file.
    std::string ten_mb(10'000'000, 'x');
    test::write_file(skills / "big/SKILL.md", ten_mb);
    test::write_file(skills / "big/photo.jpg", "only text files travel");

    // The folder "my skill!" is found by the id my-skill-, and the file name takes the id's form.
    const auto mine = unpack(local_agents::pack_local_skill(tmp.path(), "codex:skill:my-skill-"));
    EXPECT_EQ(mine.file_name, "my-skill-.md");
    EXPECT_EQ(mine.bytes, "# Mine\n");
    const auto big = unpack(local_agents::pack_local_skill(tmp.path(), "codex:skill:big"));
    EXPECT_EQ(big.file_name, "big.md");
    EXPECT_EQ(big.bytes, ten_mb);

    // Lookup is case-sensitive and tied to the agent prefix; with no base path the answer is
    // unknown path.
    EXPECT_EQ(local_agents::pack_local_skill(tmp.path(), "codex:skill:BIG"), fail("unknown skill"));
    EXPECT_EQ(local_agents::pack_local_skill(tmp.path(), "claude:skill:big"), fail("unknown skill"));
    EXPECT_EQ(local_agents::pack_local_skill(std::nullopt, "codex:skill:big"), fail("unknown path"));
    // A SKILL.md past the read cap is refused without being read.
    sized(skills / "big/SKILL.md", local_agents::kSkillMdCap + 1);
    EXPECT_EQ(local_agents::pack_local_skill(tmp.path(), "codex:skill:big"), fail("This skill is larger than 5 MB"));
}

TEST(LocalAgentsPack, SizeLimitCountsTheFilesOnly) {
    test::TempDir tmp;
    const fs::path skill = tmp.path() / "limit";
    test::write_file(skill / "SKILL.md", "0123456789");
    // SKILL.md's 10 bytes plus kPackLimit - 10 land exactly on the limit and are accepted; one
    // more byte is refused, so zip headers are not counted.
    sized(skill / "data.txt", local_agents::kPackLimit - 10);
    const auto at_limit = local_agents::pack(skill);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->file_name, "limit.zip");
    sized(skill / "data.txt", local_agents::kPackLimit - 9);
    EXPECT_EQ(local_agents::pack(skill), fail("This skill is larger than 5 MB"));
}

TEST(LocalAgentsPack, HugeFileIsRefusedWithoutBeingRead) {
    test::TempDir tmp;
    const fs::path skill = tmp.path() / ".claude/skills/huge";
    test::write_file(skill / "SKILL.md", "# Huge\n");
    // 6ull << 30 is 6 GiB.
    sized(skill / "data/dump.json", 6ull << 30);
    const long before = peak_rss_kib();
    EXPECT_EQ(local_agents::pack_local_skill(tmp.path(), "claude:skill:huge"), fail("This skill is larger than 5 MB"));
    // Peak memory may rise by under 16 MiB, far less than the file, so the refusal came from its
    // size alone.
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024) << "peak resident memory grew";
}
