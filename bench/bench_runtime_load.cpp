// A 1-byte hash_file under load against the same call on an idle runtime, in the same run.
// The load is what a busy page sends: 300 each of list_dir, hash_file and
// confirm_folder_access as the dispatcher runs them (one blocking-pool task per command),
// and 200 thumbnail requests through the scheme's entry, made by a slow fake tool. The
// dispatcher itself needs a display; these are the functions it calls, on the same runtime
// path. Samples the small command over and over while the load lasts, in three rounds of
// load, and prints the medians. Goal: the ratio stays a small number, whatever the
// thumbnails take.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "stats.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/list_dir.hpp"
#include "localfiles/hash.hpp"
#include "localfiles/scheme.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using Clock = std::chrono::steady_clock;

namespace {

struct Countdown {
    std::mutex mu;
    std::condition_variable cv;
    int left;
    explicit Countdown(int n) : left(n) {}
    void done() {
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return left == 0; });
    }
    bool finished() {
        std::lock_guard lock(mu);
        return left == 0;
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-load");
    const auto root = tmp.path() / "proj", bin = tmp.path() / "bin";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "gdk-pixbuf-thumbnailer") << "#!/bin/sh\nsleep 0.2\ncp \"$3\" \"$4\"\n";
    std::filesystem::permissions(bin / "gdk-pixbuf-thumbnailer", std::filesystem::perms::owner_all);
    env::set("PATH", bin.native() + ":" + env::get_raw("PATH").value_or("/usr/bin:/bin"));
    for (int i = 0; i < 200; ++i) std::ofstream(root / fmt::format("t{}.png", i)) << "png";
    std::ofstream(root / "one.bin") << "1";

    folders::Folders folders;
    folders.bindings["b"] = folders::Binding{root, "proj", 1};
    folder_access::FolderAccess access;
    localfiles::LocalFiles local;
    auto thumbs = std::make_shared<const localfiles::ThumbnailMaker>(tmp.path() / "cache");
    auto& runtime = rt::runtime();

    auto hash_once = [&] {
        auto t = Clock::now();
        auto rx =
            runtime.run_blocking([&] { return localfiles::hash_file(local, folders, "b", "one.bin").has_value(); });
        rx.wait();
        return ms_since(t);
    };
    std::vector<double> idle, loaded, totals;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 15; ++i) idle.push_back(hash_once());

        Countdown all(200 + 900);
        const auto started = Clock::now();
        for (int i = 0; i < 200; ++i)
            localfiles::serve(folders, {fmt::format("qmlocal://localhost/thumb/b/t{}.png", i), std::nullopt}, thumbs,
                              [&](localfiles::SchemeResponse) { all.done(); });
        for (int i = 0; i < 300; ++i) {
            runtime.spawn_blocking([&] {
                (void)folders::list_dir(folders, runtime, "b", std::nullopt);
                all.done();
            });
            runtime.spawn_blocking([&] {
                (void)localfiles::hash_file(local, folders, "b", "one.bin");
                all.done();
            });
            runtime.spawn_blocking([&] {
                (void)folder_access::confirm_folder_access(access, folders, runtime, {});
                all.done();
            });
        }
        // One after another while the load lasts: each sample meets whatever the pool has then.
        do loaded.push_back(hash_once());
        while (!all.finished());
        all.wait();
        totals.push_back(ms_since(started));
    }

    const double idle_ms = bench::median(idle), loaded_ms = bench::median(loaded);
    fmt::print("1-byte hash_file idle (median of {}):        {:.2f} ms\n", idle.size(), idle_ms);
    fmt::print("1-byte hash_file under load (median of {}): {:.2f} ms (90th percentile {:.2f} ms)\n", loaded.size(),
               loaded_ms, bench::quantile(loaded, 0.9));
    fmt::print("ratio (loaded / idle):                      {:.1f}\n", loaded_ms / std::max(idle_ms, 0.001));
    fmt::print("1100 requests finished in (median of 3)     {:.0f} ms\n", bench::median(totals));
    runtime.shutdown();
    return 0;
}
