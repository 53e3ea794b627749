// The local-agent scan of a home that also holds 100,000 unrelated files against the same
// scan of a home without them, in the same run. Goal: the ratio stays near 1 (the scan
// only looks at the agents' own places).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "local_agents/local_agents.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

// Both agents with a few dozen skills, plugins and MCP servers.
void make_agents(const fs::path& home) {
    const fs::path claude = home / ".claude";
    for (int i = 0; i < 30; ++i) {
        const fs::path s = claude / "skills" / fmt::format("skill-{}", i);
        test::write_file(s / "SKILL.md",
                         fmt::format("---\nname: skill {}\ndescription: Does thing {}\n---\n```bash\nls\n```\n", i, i));
        for (int f = 0; f < 8; ++f) test::write_file(s / "docs" / fmt::format("page-{}.md", f), "text");
        test::write_file(home / ".codex/skills" / fmt::format("skill-{}", i) / "SKILL.md", "# codex\n");
    }
    test::write_file(claude / "settings.json", R"({"enabledPlugins":{"p@m":true},"hooks":{"Stop":[{}]}})");
    test::write_file(claude / "plugins/installed_plugins.json",
                     fmt::format(R"({{"plugins":{{"p@m":[{{"scope":"user","installPath":"{}"}}]}}}})",
                                 (claude / "plugins/cache/p").string()));
    test::write_file(claude / "plugins/cache/p/skills/tool/SKILL.md", "# tool\n");
    std::string servers;
    for (int i = 0; i < 20; ++i)
        servers +=
            fmt::format(R"({}"s{}":{{"command":"npx","args":["-y","pkg-{}","--api-key","k"]}})", i ? "," : "", i, i);
    test::write_file(home / ".claude.json", R"({"mcpServers":{)" + servers + "}}");
    test::write_file(home / ".codex/config.toml", "[mcp_servers.a]\nurl = \"https://example.com/mcp?x=1\"\n");
}

// 100,000 files that belong to neither agent: the home's own folders, as a user has them.
void make_clutter(const fs::path& home) {
    for (int d = 0; d < 100; ++d) {
        const fs::path dir = home / (d % 2 ? "Documents" : "projects") / fmt::format("folder-{}", d);
        fs::create_directories(dir);
        for (int f = 0; f < 1000; ++f) std::ofstream(dir / fmt::format("file-{}.md", f)) << "x";
    }
}

double scan_seconds(const fs::path& home, std::string& answer) {
    const auto t = std::chrono::steady_clock::now();
    auto json = local_agents::scan_local_agents(home);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    answer = json ? dump_compact(*json) : json.error();
    return s;
}

}  // namespace

int main() {
    test::TempDir plain("qm-bench-agents-plain"), cluttered("qm-bench-agents-cluttered");
    make_agents(plain.path());
    make_agents(cluttered.path());
    make_clutter(cluttered.path());

    // Rounds alternate between the two homes so that load from elsewhere hits both alike.
    constexpr int kRounds = 50;
    std::string a, b;
    double base = 1e9, with = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        base = std::min(base, scan_seconds(plain.path(), a));
        with = std::min(with, scan_seconds(cluttered.path(), b));
    }
    if (a != b) {
        fmt::print(stderr, "the two scans differ:\n{}\n{}\n", a, b);
        return 1;
    }
    fmt::print("scan without unrelated files: {:.3f} ms\n", base * 1e3);
    fmt::print("scan with 100,000 unrelated files: {:.3f} ms\n", with * 1e3);
    fmt::print("ratio cluttered / plain: {:.3f} (goal <= 1.1)\n", with / base);
    return 0;
}
