// Uploading 64 MiB in 8 MiB parts to a loopback HTTPS service with upload_parts, against the
// curl command-line tool sending the same parts (three at a time) in the same run. Prints the
// peak resident memory of the upload (which must not grow with the part size) and both rates.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "localfiles/upload.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 64 * kMiB;
constexpr std::uint64_t kPart = 8 * kMiB;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
    return -1;
}

// Resets the peak resident size so the next reading covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The service runs in a child process so that the bodies it receives do not count towards
// this process's memory. Answers its port and certificate authority file.
pid_t start_service(int& port, std::string& ca_file, int& stop_fd) {
    int info[2], stop[2];
    if (::pipe(info) != 0 || ::pipe(stop) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(info[0]);
        ::close(stop[1]);
        auto svc = test::FakeService::https();
        svc->on("PUT", "/*", test::FakeResponse{200, {}, "", nullptr, std::nullopt});
        const std::string line = fmt::format("{} {}\n", svc->port(), svc->ca_file().string());
        if (::write(info[1], line.data(), line.size()) < 0) ::_exit(1);
        char c;
        while (::read(stop[0], &c, 1) > 0) {
        }
        ::_exit(0);  // no clean-up of the recorded bodies needed
    }
    ::close(info[1]);
    ::close(stop[0]);
    std::string line;
    char c;
    while (::read(info[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(info[0]);
    const auto space = line.find(' ');
    port = std::atoi(line.substr(0, space).c_str());
    ca_file = line.substr(space + 1);
    stop_fd = stop[1];
    return pid;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    int port = 0, stop_fd = -1;
    std::string ca_file;
    const pid_t service = start_service(port, ca_file, stop_fd);
    if (port == 0) return 1;

    test::TempDir tmp("qm-bench-upload");
    const auto root = tmp.path() / "proj";
    std::filesystem::create_directories(root);
    // The file and the same parts as separate files for curl, written a block at a time.
    {
        std::vector<char> block(kMiB);
        std::ofstream whole(root / "big.bin", std::ios::binary);
        for (std::uint64_t part = 0; part < kSize / kPart; ++part) {
            std::ofstream piece(tmp.path() / fmt::format("part{}", part + 1), std::ios::binary);
            for (std::uint64_t off = 0; off < kPart; off += kMiB) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(part * 31 + off / kMiB + i * 7);
                whole.write(block.data(), static_cast<std::streamsize>(block.size()));
                piece.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
    }
    if (!http::add_trusted_ca_file(ca_file)) return 1;

    folders::Folders folders;
    folders.bindings["b"] = folders::Binding{root, "proj", 1};
    std::vector<localfiles::PartUrl> parts;
    std::string curl_args;
    for (std::uint64_t n = 1; n <= kSize / kPart; ++n) {
        const std::string url = fmt::format("https://127.0.0.1:{}/part/{}", port, n);
        parts.push_back({n, url});
        curl_args += fmt::format(" -T '{}' '{}'", (tmp.path() / fmt::format("part{}", n)).string(), url);
    }

    // One warm-up run each, then the measured ones.
    double best_ours = 1e9, best_curl = 1e9;
    long peak_kib = 0, before_kib = 0;
    for (int round = 0; round < 4; ++round) {
        reset_peak();
        before_kib = std::max(before_kib, status_kib("VmRSS:"));
        auto t = std::chrono::steady_clock::now();
        auto r = localfiles::upload_parts(folders, "b", "big.bin", "bench", kPart, parts, {});
        const double took = seconds_since(t);
        if (!r) {
            fmt::print(stderr, "upload_parts failed: {}\n", r.error());
            return 1;
        }
        peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
        if (round > 0) best_ours = std::min(best_ours, took);

        const std::string cmd = fmt::format(
            "curl -s -f -o /dev/null -H 'Expect:' --cacert '{}' --parallel --parallel-max 3{} >/dev/null 2>&1", ca_file, curl_args);
        t = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            fmt::print(stderr, "curl failed\n");
            return 1;
        }
        if (round > 0) best_curl = std::min(best_curl, seconds_since(t));
    }

    ::close(stop_fd);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);

    const double mib = static_cast<double>(kSize) / kMiB;
    fmt::print("upload_parts: {:.3f} s, {:.0f} MiB/s; peak resident {:.1f} MiB ({:.1f} MiB before; parts of {} MiB, three in flight)\n",
               best_ours, mib / best_ours, peak_kib / 1024.0, before_kib / 1024.0, kPart / kMiB);
    fmt::print("curl (same parts, 3 in parallel): {:.3f} s, {:.0f} MiB/s\n", best_curl, mib / best_curl);
    fmt::print("ratio upload_parts / curl throughput: {:.3f}\n", best_curl / best_ours);
    return 0;
}
