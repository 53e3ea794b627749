// Serving a 1 GiB file by 4 MiB open ranges through the scheme handler, body read as the
// web-view adapter reads it, against plain read() of the same file in the same run (warm page
// cache for both; rounds alternate; medians). This does not go through WebKit: it measures the
// handler alone. bench_web_serving fetches through the app's page and WebKit.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "localfiles/scheme.hpp"
#include "stats.hpp"

using namespace quillomar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kChunk = 64 * 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the bytes read; `sink` keeps the compiler from dropping the reads.
std::uint64_t through_handler(folders::Folders& folders, const localfiles::ThumbnailMaker& thumbs,
                              std::uint64_t& sink) {
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    while (total < kSize) {
        auto r = localfiles::handle(folders, {"qmlocal://localhost/file/b1/data.bin", fmt::format("bytes={}-", total)},
                                    thumbs);
        if (r.status != 206) {
            std::fprintf(stderr, "unexpected status %u at %llu\n", r.status, static_cast<unsigned long long>(total));
            std::exit(1);
        }
        localfiles::BodyReader reader(std::move(r.body));
        for (;;) {
            auto n = reader.read_chunk(buf);
            if (!n) {
                std::fprintf(stderr, "read failed: %s\n", n.error().c_str());
                std::exit(1);
            }
            if (*n == 0) break;
            sink += static_cast<unsigned char>(buf[*n - 1]);
            total += *n;
        }
    }
    return total;
}

std::uint64_t plain_read(const fs::path& file, std::uint64_t& sink) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        sink += static_cast<unsigned char>(buf[n - 1]);
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path file = dir / "data.bin";
    {
        // Real data rather than a sparse file, so both sides read the page cache alike.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<char> block(4 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::uint64_t done = 0; done < kSize; done += block.size())
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
        ::close(fd);
    }
    folders::Folders folders;
    folders.bindings["b1"] = folders::Binding{dir, "bench", 1};
    localfiles::ThumbnailMaker thumbs(std::nullopt);

    std::uint64_t sink = 0;
    plain_read(file, sink);  // warm the page cache for both sides
    std::vector<double> plain, handler;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        if (plain_read(file, sink) != kSize) return 1;
        plain.push_back(seconds_since(t0));
        t0 = Clock::now();
        if (through_handler(folders, thumbs, sink) != kSize) return 1;
        handler.push_back(seconds_since(t0));
    }
    const double h = quillomar::bench::median(handler), p = quillomar::bench::median(plain);
    std::printf(
        "localfiles ranges (the handler alone, not through WebKit): 1 GiB by 4 MiB ranges %.3f s, plain read() "
        "%.3f s, medians of 5, ratio %.2f (sink %llu)\n",
        h, p, h / p, static_cast<unsigned long long>(sink % 10));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
