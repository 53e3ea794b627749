#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "localfiles/scheme.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

// Resident memory of this process in KiB.
long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

struct Drained {
    std::uint64_t bytes = 0, sum = 0;
    long peak_rss_kib = 0;
};

// Reads the body the way the web-view adapter does, into a sink, sampling memory as it goes.
Drained drain(localfiles::SchemeResponse& r) {
    localfiles::BodyReader reader(std::move(r.body));
    std::vector<char> buf(64 * 1024);
    const std::vector<char> zeros(buf.size(), 0);
    Drained d;
    for (std::uint64_t chunks = 0;; ++chunks) {
        auto n = reader.read_chunk(buf);
        EXPECT_TRUE(n) << n.error();
        if (!n || *n == 0) break;
        d.bytes += *n;
        if (std::memcmp(buf.data(), zeros.data(), *n) != 0)  // the holes read as zeros; skip them fast
            for (std::size_t i = 0; i < *n; ++i) d.sum += static_cast<unsigned char>(buf[i]);
        if (chunks % 2048 == 0) d.peak_rss_kib = std::max(d.peak_rss_kib, vm_rss_kib());
    }
    d.peak_rss_kib = std::max(d.peak_rss_kib, vm_rss_kib());
    return d;
}

}  // namespace

TEST(LocalFilesMemory, LargeFileIsStreamedWithFlatMemory) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "proj";
    fs::create_directories(root);
    const fs::path file = root / "movie.mkv";
    constexpr std::uint64_t kSize = 2ull << 30;
    { std::ofstream(file, std::ios::binary); }
    fs::resize_file(file, kSize);  // sparse: no disk space needed
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.write("HEAD", 4);
        f.seekp(static_cast<std::streamoff>(kSize - 4));
        f.write("TAIL", 4);
    }
    const std::uint64_t marker_sum = 'H' + 'E' + 'A' + 'D' + 'T' + 'A' + 'I' + 'L';
    folders::Folders folders;
    folders.bindings["b1"] = folders::Binding{root, "proj", 1};
    localfiles::ThumbnailMaker thumbs(std::nullopt);

    struct Case {
        std::optional<std::string> range;
        int status;
        std::uint64_t length, sum;
    };
    const Case cases[] = {
        {std::nullopt, 200, kSize, marker_sum},
        {"bytes=1073741824-2147483647", 206, kSize / 2, 'T' + 'A' + 'I' + 'L'},
        {"bytes=2147483644-", 206, 4, 'T' + 'A' + 'I' + 'L'},
    };
    const long before = vm_rss_kib();
    ASSERT_GT(before, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(whole file)"));
        auto r = localfiles::handle(folders, {"qmlocal://localhost/file/b1/movie.mkv", c.range}, thumbs);
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.body_length(), c.length);
        auto d = drain(r);
        EXPECT_EQ(d.bytes, c.length);
        EXPECT_EQ(d.sum, c.sum);
        EXPECT_LT(d.peak_rss_kib - before, 4 * 1024) << "resident memory grew with the file";
    }
}
