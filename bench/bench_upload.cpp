// Uploading 64 MiB in 8 MiB parts to a loopback HTTPS service with upload_parts, against
// libcurl in this process sending the same parts from their own files (three threads, a
// handle each) in the same run, alternating; medians. Prints the peak resident memory of the
// upload (which must not grow with the part size) and both rates.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "localfiles/upload.hpp"
#include "support/fake_service.hpp"
#include "stats.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 64 * kMiB;
constexpr std::uint64_t kPart = 8 * kMiB;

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

// The baseline: the same parts PUT by libcurl from their own files by three threads, each
// reusing one handle (and so its connection) for the parts it takes, as the app's client
// does. It trusts what the app's client trusts here (the system bundle plus the test
// authority, as one bundle in memory), so both pay the same certificate parsing.
bool curl_parts(const std::vector<std::pair<std::string, std::filesystem::path>>& parts, const std::string& trust) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto worker = [&] {
        CURL* e = curl_easy_init();
        curl_slist* no_expect = curl_slist_append(nullptr, "Expect:");
        for (std::size_t i = next++; i < parts.size() && ok; i = next++) {
            const auto& [url, path] = parts[i];
            FILE* f = std::fopen(path.c_str(), "rb");
            if (!f) {
                ok = false;
                break;
            }
            curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READDATA, f);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(std::filesystem::file_size(path)));
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, no_expect);
            curl_easy_setopt(
                e, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
            if (curl_easy_perform(e) != CURLE_OK) ok = false;
            std::fclose(f);
        }
        curl_slist_free_all(no_expect);
        curl_easy_cleanup(e);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    return ok;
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
                for (std::size_t i = 0; i < block.size(); ++i)
                    block[i] = static_cast<char>(part * 31 + off / kMiB + i * 7);
                whole.write(block.data(), static_cast<std::streamsize>(block.size()));
                piece.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
    }
    if (!http::add_trusted_ca_file(ca_file)) return 1;
    std::string system_ca = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* h = curl_easy_init()) {
        char* cainfo = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) system_ca = cainfo;
        curl_easy_cleanup(h);
    }
    const std::string trust = test::slurp(system_ca) + "\n" + test::slurp(ca_file) + "\n";

    folders::Folders folders;
    folders.bindings["b"] = folders::Binding{root, "proj", 1};
    std::vector<localfiles::PartUrl> parts;
    std::vector<std::pair<std::string, std::filesystem::path>> curl_args;
    for (std::uint64_t n = 1; n <= kSize / kPart; ++n) {
        const std::string url = fmt::format("https://127.0.0.1:{}/part/{}", port, n);
        parts.push_back({n, url});
        curl_args.emplace_back(url, tmp.path() / fmt::format("part{}", n));
    }

    // One warm-up run each, then the measured ones.
    std::vector<double> ours_times, curl_times;
    long peak_kib = 0, before_kib = 0;
    for (int round = 0; round < 6; ++round) {
        bench::reset_peak();
        before_kib = std::max(before_kib, bench::status_kib("VmRSS:"));
        auto t = std::chrono::steady_clock::now();
        auto r = localfiles::upload_parts(folders, "b", "big.bin", "bench", kPart, parts, {});
        const double took = bench::seconds_since(t);
        if (!r) {
            fmt::print(stderr, "upload_parts failed: {}\n", r.error());
            return 1;
        }
        peak_kib = std::max(peak_kib, bench::status_kib("VmHWM:"));
        if (round > 0) ours_times.push_back(took);

        t = std::chrono::steady_clock::now();
        if (!curl_parts(curl_args, trust)) {
            fmt::print(stderr, "libcurl failed\n");
            return 1;
        }
        if (round > 0) curl_times.push_back(bench::seconds_since(t));
    }
    const double ours_s = bench::median(ours_times), curl_s = bench::median(curl_times);

    ::close(stop_fd);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);

    const double mib = static_cast<double>(kSize) / kMiB;
    fmt::print(
        "upload_parts: {:.3f} s, {:.0f} MiB/s; peak resident {:.1f} MiB ({:.1f} MiB before; parts of {} MiB, three in "
        "flight)\n",
        ours_s, mib / ours_s, peak_kib / 1024.0, before_kib / 1024.0, kPart / kMiB);
    fmt::print("libcurl in-process (same parts, 3 in parallel): {:.3f} s, {:.0f} MiB/s\n", curl_s, mib / curl_s);
    fmt::print("ratio upload_parts / libcurl throughput (medians of 5): {:.3f}\n", curl_s / ours_s);
    return 0;
}
