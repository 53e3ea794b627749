// The agent's list_project_files on a flat folder of 100,000 files against its in-process floor
// in the same run: readdir of the folder, a sort of the visible names and a stat of the first
// 500. Both read the same folder, whose entries stay in the kernel's caches after the first,
// untimed, pass of each. Rounds alternate; medians.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent_tools/agent_tools.hpp"
#include "stats.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr int kFiles = 100'000;
constexpr int kRounds = 11;

// The floor: the same names and the same 500 stats, nothing else.
std::size_t floor_listing(const std::filesystem::path& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = ::fdopendir(dfd);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(names.size(), agent_tools::kListLimit); ++i) {
        struct stat st {};
        if (::fstatat(dfd, names[i].c_str(), &st, 0) == 0) bytes += static_cast<std::size_t>(st.st_size);
    }
    ::closedir(d);
    return bytes + names.size();
}

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-agent-list");
    const auto root = tmp.path() / "Shots";
    std::filesystem::create_directories(root);
    for (int i = 0; i < kFiles; ++i) {
        const auto name = root / fmt::format("clip_{:06}.{}", (i * 7919) % kFiles, i % 3 ? "mp4" : "txt");
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    const std::vector<agent_tools::ProjectFolder> folders{{"Shots", "b1", root}};

    auto run_app = [&] {
        auto r = agent_tools::list(folders, "Shots", false);
        if (!r || (*r)["entries"].size() != agent_tools::kListLimit) {
            fmt::print(stderr, "list_project_files failed\n");
            std::exit(1);
        }
    };
    run_app();
    (void)floor_listing(root);

    std::vector<double> app, floor;
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        run_app();
        app.push_back(bench::seconds_since(t) * 1000);
        t = std::chrono::steady_clock::now();
        sink += floor_listing(root);
        floor.push_back(bench::seconds_since(t) * 1000);
    }
    const double a = bench::median(app), f = bench::median(floor);
    if (sink == 0) return 1;
    fmt::print("agent list_project_files, flat folder of {} files, warm caches (medians of {}):\n", kFiles, kRounds);
    fmt::print("  list_project_files {:.1f} ms, readdir + sort + 500 stats {:.1f} ms\n", a, f);
    fmt::print("  ratio app / floor: {:.2f} (goal <= 1.5)\n", a / f);
    return 0;
}
