// One sync pass over 50 write-back targets whose answer lists 10,000 known outputs, with
// 20,000 saved copies in the store, against a plain JSON parse of the same answer in the same
// run; then the time and size of writing that store. The pass talks to the fake service on
// 127.0.0.1 and downloads nothing (every output is known already: the steady state).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/http.hpp"
#include "core/json.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

constexpr int kTargets = 50;
constexpr int kOutputs = 10000;
constexpr int kCopies = 20000;
constexpr int kRounds = 7;

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string target_key(int i) { return fmt::format("project_{:03}", i); }

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-sync");
    test::FakeService service;

    folders::Folders folders;
    folder_access::FolderAccess access;
    access.settled = true;
    for (int i = 0; i < kTargets; ++i) {
        const fs::path dir = tmp.path() / target_key(i);
        fs::create_directories(dir);
        folders.bindings["b" + std::to_string(i)] = folders::Binding{dir, target_key(i), 1};
        folders.targets[target_key(i)] = folders::Target{"b" + std::to_string(i), true, {}, false};
    }

    sync::Sync sync;
    Json items = Json::array();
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
    for (int n = 0; n < kCopies; ++n)
        sync.store.copies[fmt::format("https://cdn.example/outputs/old/{:06}.mp4?X-Signature={:064}", n, n)] =
            sync::SavedCopy{"b" + std::to_string(n % kTargets),
                            fmt::format("Quillomar Outputs/Renders/Clip {}.mp4", n)};
    const std::string answer = Json{{"items", items}, {"now", "2024-05-01T10:05:00Z"}}.dump();
    service.on("POST", "/api/rorovad/outputs", test::FakeResponse{200, {}, answer, nullptr, std::nullopt});

    const sync::Deps deps{folders, access, [] { return std::optional<std::string>("qmd_bench"); },
                          [&] { return service.base_url(); }, std::nullopt};
    http::ClientOptions options;
    options.total_timeout = sync::kRequestTimeout;
    const http::Client client(options);

    double best_pass = 1e9, best_parse = 1e9;
    std::size_t parsed_items = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        auto done = sync::pass(sync, deps, client);
        best_pass = std::min(best_pass, ms_since(t));
        if (!done) {
            fmt::print(stderr, "pass failed: {}\n", done.error());
            return 1;
        }
        t = std::chrono::steady_clock::now();
        const Json plain = Json::parse(answer);
        best_parse = std::min(best_parse, ms_since(t));
        parsed_items = plain["items"].size();
    }
    if (!sync.store.copies.contains(
            fmt::format("https://cdn.example/outputs/old/{:06}.mp4?X-Signature={:064}", 0, 0)) ||
        parsed_items != kOutputs || service.requests_to("/api/rorovad/outputs").size() != kRounds) {
        fmt::print(stderr, "the pass did not run as expected\n");
        return 1;
    }

    const auto store = *sync::store_path(tmp.path() / "config");
    double best_write = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        {
            std::lock_guard lock(sync.store_mu);
            ++sync.revision;
        }
        const auto t = std::chrono::steady_clock::now();
        sync::persist(sync, store);
        best_write = std::min(best_write, ms_since(t));
    }

    fmt::print("answer: {} outputs for {} targets, {:.1f} KiB; store: {} copies\n", kOutputs, kTargets,
               static_cast<double>(answer.size()) / 1024, sync.store.copies.size());
    fmt::print("sync pass (request, read, look-ups): {:.2f} ms\n", best_pass);
    fmt::print("plain JSON parse of the answer:      {:.2f} ms\n", best_parse);
    fmt::print("ratio pass / plain parse: {:.2f}\n", best_pass / best_parse);
    fmt::print("store write: {:.2f} ms, {:.1f} KiB\n", best_write, static_cast<double>(fs::file_size(store)) / 1024);
    return 0;
}
