// One sync pass over 50 write-back targets whose answer lists 10,000 known outputs, with
// 20,000 saved copies in the store, against the same request to the same service followed by a
// plain JSON parse of its answer, in the same run (rounds alternate; medians); then the time
// and size of writing that store. The pass talks to the fake service on
// 127.0.0.1 and downloads nothing (every output is known already: the steady state).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/http.hpp"
#include "core/json.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "service/service_api.hpp"
#include "stats.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

// Sizes of the steady state: kOutputs spread round-robin over kTargets gives 200 outputs per
// target, and kRounds is odd, so each median below is one real sample.
constexpr int kTargets = 50;
constexpr int kOutputs = 10000;
constexpr int kCopies = 20000;
constexpr int kRounds = 7;

// Milliseconds as a double from steady_clock, so short samples keep their fraction instead of
// being cut to whole milliseconds.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Zero-padded to three digits, so i = 7 gives "project_007"; the same key names the folder, the
// binding's label and the target.
std::string target_key(int i) { return fmt::format("project_{:03}", i); }

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-sync");
    test::FakeService service;

    folders::Folders folders;
    folder_access::FolderAccess access;
    access.settled = true;
    // Each target i gets its own folder and binding "b<i>", and its Target names that binding, so
    // targets and bindings pair one to one.
    for (int i = 0; i < kTargets; ++i) {
        const fs::path dir = tmp.path() / target_key(i);
        fs::create_directories(dir);
        folders.bindings["b" + std::to_string(i)] = folders::Binding{dir, target_key(i), 1};
        folders.targets[target_key(i)] = folders::Target{"b" + std::to_string(i), true, {}, false};
    }

    sync::Sync sync;
    Json items = Json::array();
    // Output n goes to target n % kTargets, e.g. n = 123 goes to project_023 with key
    // "out-000123"; the key is also recorded in that target's store entry, marked primed, so the
    // pass finds every answered output already known.
    for (int n = 0; n < kOutputs; ++n) {
        const std::string target = target_key(n % kTargets);
        const std::string key = fmt::format("out-{:06}", n);
        items.push_back(
            Json{{"key", key},
                 {"target", target},
                 {"url", fmt::format("https://cdn.example/outputs/{}/{}.mp4?X-Signature={:064}", target, key, n)},
                 {"type", "video"},
                 {"title", fmt::format("Generated clip number {}", n)},
                 {"group", "Renders"}});
        auto& st = sync.store.targets[target];
        st.primed = true;
        st.since = "2024-05-01T10:00:00Z";
        st.keys.push_back(key);
    }
    // The copies are spread over the bindings the same way, under URLs with an "old" path that no
    // answer item uses; the check after the rounds looks for copy 0 to see that the store still
    // holds them.
    for (int n = 0; n < kCopies; ++n)
        sync.store.copies[fmt::format("https://cdn.example/outputs/old/{:06}.mp4?X-Signature={:064}", n, n)] =
            sync::SavedCopy{"b" + std::to_string(n % kTargets),
                            fmt::format("Quillomar Outputs/Renders/Clip {}.mp4", n)};
    // Serialized once and served unchanged for every request, so the pass and the baseline read
    // the same bytes each round.
    const std::string answer = Json{{"items", items}, {"now", "2024-05-01T10:05:00Z"}}.dump();
    service.on("POST", "/api/rorovad/outputs", test::FakeResponse{200, {}, answer, nullptr, std::nullopt});

    const sync::Deps deps{folders, access, [] { return std::optional<std::string>("qmd_bench"); },
                          [&] { return service.base_url(); }, std::nullopt};
    // One client with the pass's own timeout serves both measurements, so neither gets other
    // connection or timeout settings.
    http::ClientOptions options;
    options.total_timeout = sync::kRequestTimeout;
    const http::Client client(options);

    // The baseline's request: the same body the pass sends for these targets.
    Json asked = Json::array();
    for (int i = 0; i < kTargets; ++i)
        asked.push_back(Json{{"target", target_key(i)}, {"since", "2024-05-01T09:58:00Z"}});
    const Json request_body = Json{{"targets", asked}};

    std::vector<double> pass_ms, plain_ms;
    std::size_t parsed_items = 0;
    // Each round times the pass first and then the baseline, back to back against the same
    // service.
    for (int round = 0; round < kRounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        auto done = sync::pass(sync, deps, client);
        pass_ms.push_back(ms_since(t));
        // A failed pass ends the run with exit code 1 rather than printing timings of a partial
        // pass.
        if (!done) {
            fmt::print(stderr, "pass failed: {}\n", done.error());
            return 1;
        }
        t = std::chrono::steady_clock::now();
        auto request = service::service_request(service.base_url(), "qmd_bench",
                                                {"POST", std::string(sync::kOutputsPath), {}, request_body});
        // A request that could not be built becomes a failed Result, so the one check below covers
        // both failures.
        auto response = request ? client.send(*request) : Result<http::Response>(fail(request.error()));
        if (!response) {
            fmt::print(stderr, "request failed: {}\n", response.error());
            return 1;
        }
        // Timing stops only after the whole body is parsed, so the baseline pays for reading and
        // parsing the full answer.
        const Json plain = Json::parse(response->body);
        plain_ms.push_back(ms_since(t));
        parsed_items = plain["items"].size();
    }
    // The timings only count if the old copies are still in the store, the baseline saw all
    // kOutputs items and the service got exactly one pass request and one baseline request per
    // round, e.g. 14 for 7 rounds.
    if (!sync.store.copies.contains(
            fmt::format("https://cdn.example/outputs/old/{:06}.mp4?X-Signature={:064}", 0, 0)) ||
        parsed_items != kOutputs || service.requests_to("/api/rorovad/outputs").size() != 2 * kRounds) {
        fmt::print(stderr, "the pass did not run as expected\n");
        return 1;
    }

    const auto store = *sync::store_path(tmp.path() / "config");
    std::vector<double> writes;
    // The revision is raised under store_mu before each write, as a change to the store would
    // raise it, and only the persist call is timed.
    for (int round = 0; round < kRounds; ++round) {
        {
            std::lock_guard lock(sync.store_mu);
            ++sync.revision;
        }
        const auto t = std::chrono::steady_clock::now();
        sync::persist(sync, store);
        writes.push_back(ms_since(t));
    }

    fmt::print("answer: {} outputs for {} targets, {:.1f} KiB; store: {} copies\n", kOutputs, kTargets,
               static_cast<double>(answer.size()) / 1024, sync.store.copies.size());
    const double pass_median = bench::median(pass_ms), plain_median = bench::median(plain_ms);
    fmt::print("sync pass (request, read, look-ups), median of {}: {:.2f} ms\n", kRounds, pass_median);
    fmt::print("the same request + plain JSON parse, median:      {:.2f} ms\n", plain_median);
    // E.g. a 12 ms pass against a 10 ms request and parse gives 1.20, the goal's limit.
    fmt::print("ratio pass / request + parse: {:.2f} (goal <= 1.2)\n", pass_median / plain_median);
    // The size is that of the file left by the last write.
    fmt::print("store write (median): {:.2f} ms, {:.1f} KiB\n", bench::median(writes),
               static_cast<double>(fs::file_size(store)) / 1024);
    return 0;
}
