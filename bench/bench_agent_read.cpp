// The agent's read_project_file on a 200 MiB text (it reads everything to count the
// characters) against its in-process floor in the same run: read() of the same file into a
// page-aligned 1 MiB buffer and a count, eight bytes at a time, of the bytes that start a UTF-8
// character (no validation). Both read
// the same file, kept in the page cache (the first, untimed, pass of each warms it). The text
// is mostly ASCII with accented letters, symbols and emoji scattered through it. Rounds
// alternate; medians.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent_tools/agent_tools.hpp"
#include "core/page_buffer.hpp"
#include "stats.hpp"
#include "support/offline_tools.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr std::size_t kSize = std::size_t{200} << 20;
constexpr int kRounds = 9;

std::uint64_t floor_read(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    PageBuffer buf(1 << 20);
    std::uint64_t chars = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        // Eight bytes at a time: a continuation byte has its high bit set and the next one clear.
        ssize_t i = 0;
        for (std::uint64_t w; i + 8 <= n; i += 8) {
            std::memcpy(&w, buf.data() + i, 8);
            chars += 8 - static_cast<unsigned>(std::popcount(w & ~(w << 1) & 0x8080808080808080ull));
        }
        for (; i < n; ++i) chars += (static_cast<unsigned char>(buf.data()[i]) & 0xC0) != 0x80;
    }
    ::close(fd);
    return chars;
}

}  // namespace

int main() {
    test::TempDir tmp("qm-bench-agent-read");
    const auto root = tmp.path() / "Shots";
    std::filesystem::create_directories(root);
    {
        const std::string line =
            "Scene 12, take 3: the camera pans across the caf\xC3\xA9 while the narrator says \xE2\x80\x9C"
            "not yet\xE2\x80\x9D \xF0\x9F\x8E\xAC and the light fades to a warm amber glow over the harbour.\n";
        std::string block;
        while (block.size() < (1 << 20)) block += line;
        std::ofstream out(root / "script.txt", std::ios::binary);
        for (std::size_t written = 0; written < kSize; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - written)));
    }

    test::OfflineTools offline;
    offline.folders.bindings["b1"] = folders::Binding{root, "Shots", 1};
    const agent_tools::CallContext& ctx = offline.ctx;
    const std::vector<agent_tools::ProjectFolder> project{{"Shots", "b1", root}};

    std::uint64_t app_chars = 0;
    auto run_app = [&] {
        auto r = agent_tools::read(ctx, project, "Shots/script.txt");
        if (r.kind != agent_tools::ToolAnswer::Kind::output || !r.value.contains("total_chars")) {
            fmt::print(stderr, "read_project_file failed: {}\n", r.value.dump());
            std::exit(1);
        }
        app_chars = r.value["total_chars"].get<std::uint64_t>();
    };
    run_app();
    const std::uint64_t floor_chars = floor_read(root / "script.txt");
    if (app_chars != floor_chars) {
        fmt::print(stderr, "counts differ: {} vs {}\n", app_chars, floor_chars);
        return 1;
    }

    std::vector<double> app, floor;
    for (int round = 0; round < kRounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        run_app();
        app.push_back(bench::seconds_since(t) * 1000);
        t = std::chrono::steady_clock::now();
        if (floor_read(root / "script.txt") != floor_chars) return 1;
        floor.push_back(bench::seconds_since(t) * 1000);
    }
    const double a = bench::median(app), f = bench::median(floor);
    fmt::print("agent read_project_file, 200 MiB text, warm page cache (medians of {}):\n", kRounds);
    fmt::print("  read_project_file {:.1f} ms, read + UTF-8 count {:.1f} ms\n", a, f);
    fmt::print("  ratio app / floor: {:.2f} (goal <= 1.3)\n", a / f);
    return 0;
}
