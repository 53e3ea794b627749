// The first hash_file of a 2 GiB file in a fresh process (the call users wait for: later calls
// of a process come from its digest cache) against OpenSSL's SHA-256 of the same bytes
// in memory, in the same run, alternating; medians. The file is written by this run and stays
// in the page cache, so both sides start from bytes in memory: the difference is the reading.
// The anchor runs in a fresh process as well (it first reads the file into memory, untimed).
// Each child also reports its peak resident size, which stays flat whatever the file's size.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "localfiles/hash.hpp"
#include "stats.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr std::size_t kSize = std::size_t{2} << 30;
constexpr int kRounds = 7;

// In the child: one hash_file, then "SECONDS DIGEST PEAK_KIB".
int child(const std::filesystem::path& root) {
    folders::Folders folders;
    folders.bindings["b"] = folders::Binding{root, "proj", 1};
    localfiles::LocalFiles local;
    const auto t = std::chrono::steady_clock::now();
    auto facts = localfiles::hash_file(local, folders, "b", "big.bin");
    const double s = bench::seconds_since(t);
    if (!facts) {
        fmt::print(stderr, "hash_file failed: {}\n", facts.error());
        return 1;
    }
    fmt::print("{} {} {}\n", s, facts->sha256, bench::status_kib("VmHWM:"));
    return 0;
}

// In the child: the file read into memory, untimed, then its EVP digest: "SECONDS DIGEST 0".
int anchor(const std::filesystem::path& root) {
    auto data = std::make_unique_for_overwrite<char[]>(kSize);
    std::ifstream in(root / "big.bin", std::ios::binary);
    in.read(data.get(), static_cast<std::streamsize>(kSize));
    if (static_cast<std::size_t>(in.gcount()) != kSize) return 1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Fed in 1 MiB pieces, as any streaming digest is: one 2 GiB call runs about half as fast
    // on this hardware, which would flatter the app.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    auto digest = [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (std::size_t at = 0; at < kSize; at += kPiece)
            EVP_DigestUpdate(ctx, data.get() + at, std::min(kPiece, kSize - at));
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
    };
    // The first pass over memory that read() has just filled runs at about a third of the
    // digest's speed in this virtual machine (a page effect, not the digest): it stays untimed.
    digest();
    const auto t = std::chrono::steady_clock::now();
    digest();
    const double s = bench::seconds_since(t);
    fmt::print("{} {} 0\n", s, encoding::hex(std::string_view(reinterpret_cast<const char*>(md), len)));
    return 0;
}

struct ChildRun {
    double seconds;
    std::string digest;
    long peak_kib;
};

std::optional<ChildRun> run_child(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool got = p && std::fgets(line, sizeof line, p);
    if (!p || ::pclose(p) != 0 || !got) return std::nullopt;
    char digest[80] = {};
    ChildRun r{};
    if (std::sscanf(line, "%lf %79s %ld", &r.seconds, digest, &r.peak_kib) != 3) return std::nullopt;
    r.digest = digest;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--anchor") == 0) return anchor(argv[2]);

    test::TempDir tmp("qm-bench-hash");
    const auto root = tmp.path() / "proj";
    std::filesystem::create_directories(root);

    // The same bytes in memory and on disk.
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

    data.reset();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string hash_command = fmt::format("'{}' --child '{}'", self, root.string());
    const std::string anchor_command = fmt::format("'{}' --anchor '{}'", self, root.string());
    std::vector<double> file_times, mem_times;
    std::string file_digest, mem_digest;
    long peak_kib = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto hashed = run_child(hash_command);
        auto in_memory = run_child(anchor_command);
        if (!hashed || !in_memory) {
            fmt::print(stderr, "a child failed\n");
            return 1;
        }
        file_times.push_back(hashed->seconds);
        file_digest = hashed->digest;
        peak_kib = std::max(peak_kib, hashed->peak_kib);
        mem_times.push_back(in_memory->seconds);
        mem_digest = in_memory->digest;
    }
    if (file_digest != mem_digest) {
        fmt::print(stderr, "digests differ: {} vs {}\n", file_digest, mem_digest);
        return 1;
    }
    const double gib = static_cast<double>(kSize) / (1 << 30);
    const double file = bench::median(file_times), mem = bench::median(mem_times);
    fmt::print("first hash_file of a 2 GiB file in a fresh process (medians of {}):\n", kRounds);
    fmt::print("  hash_file {:.3f} s ({:.2f} GiB/s), EVP SHA-256 in memory {:.3f} s ({:.2f} GiB/s)\n", file, gib / file,
               mem, gib / mem);
    fmt::print("  ratio in-memory / hash_file: {:.3f} (goal >= 0.95)\n", mem / file);
    fmt::print("  peak resident size of a hashing process: {:.1f} MiB\n", static_cast<double>(peak_kib) / 1024);
    return 0;
}
