// Hashing a 1 GiB file through hash_file against OpenSSL's one-shot digest over the same
// bytes in memory, in the same run, alternating; medians of five rounds. Goal: hash_file
// reaches at least 0.9 of the in-memory rate.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "core/encoding.hpp"
#include "stats.hpp"
#include "localfiles/hash.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-hash");
    const auto root = tmp.path() / "proj";
    std::filesystem::create_directories(root);

    // The same bytes in memory and on disk (the file stays in the page cache).
    auto data = std::make_unique_for_overwrite<unsigned char[]>(kSize);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kSize; i += 8) {
        const auto v = rng();
        std::memcpy(data.get() + i, &v, 8);
    }
    {
        std::ofstream out(root / "big.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.get()), static_cast<std::streamsize>(kSize));
    }

    folders::Folders folders;
    folders.bindings["b"] = folders::Binding{root, "proj", 1};

    constexpr int kRounds = 5;
    std::vector<double> file_times, mem_times;
    std::string file_digest, mem_digest;
    for (int round = 0; round < kRounds; ++round) {
        localfiles::LocalFiles local;  // empty: every round reads the file
        auto t = std::chrono::steady_clock::now();
        auto facts = localfiles::hash_file(local, folders, "b", "big.bin");
        file_times.push_back(bench::seconds_since(t));
        if (!facts) {
            fmt::print(stderr, "hash_file failed: {}\n", facts.error());
            return 1;
        }
        file_digest = facts->sha256;

        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        t = std::chrono::steady_clock::now();
        EVP_Digest(data.get(), kSize, md, &len, EVP_sha256(), nullptr);
        mem_times.push_back(bench::seconds_since(t));
        mem_digest = encoding::hex(std::string_view(reinterpret_cast<const char*>(md), len));
    }
    if (file_digest != mem_digest) {
        fmt::print(stderr, "digests differ: {} vs {}\n", file_digest, mem_digest);
        return 1;
    }
    const double gib = static_cast<double>(kSize) / (1 << 30);
    const double best_file = bench::median(file_times), best_mem = bench::median(mem_times);
    fmt::print("hash_file (1 GiB file, median of {}): {:.3f} s, {:.2f} GiB/s\n", kRounds, best_file, gib / best_file);
    fmt::print("EVP_Digest (in memory): {:.3f} s, {:.2f} GiB/s\n", best_mem, gib / best_mem);
    fmt::print("ratio hash_file / in-memory: {:.3f} (goal >= 0.9)\n", best_mem / best_file);
    return 0;
}
