#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "local_agents/local_agents.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

// A home as a user with both agents has it: settings with hooks, plugins (one enabled and
// installed for the user, one disabled, one whose path climbs out with ".."), several MCP
// server kinds in both agents' files, nested skills, the same skill in both agents and a
// folder name that is not UTF-8.
void make_home(const fs::path& home) {
    const fs::path claude = home / ".claude";
    test::write_file(claude / "settings.json", R"({
  "model": "opus",
  "enabledPlugins": {"docs@market": true, "off@market": false, "evil@market": true},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": []}, {"matcher": "Edit", "hooks": []}],
    "Stop": [{"hooks": []}],
    "Notification": {"not": "an array"}
  }
})");
    const auto at = [&](const fs::path& p) { return Json(p.string()); };
    Json installed = {
        {"version", 2},
        {"plugins",
         {{"docs@market",
           {{{"scope", "project"}, {"installPath", at(claude / "plugins/cache/m/proj")}},
            {{"scope", "user"}, {"installPath", at(claude / "plugins/cache/m/docs/1.0.0")}}}},
          {"off@market", {{{"scope", "user"}, {"installPath", at(claude / "plugins/cache/m/off")}}}},
          {"evil@market", {{{"scope", "user"}, {"installPath", at(claude / "plugins/../../elsewhere/evil")}}}}}}};
    test::write_file(claude / "plugins/installed_plugins.json", installed.dump(2));
    const fs::path docs = claude / "plugins/cache/m/docs/1.0.0/skills";
    test::write_file(docs / "review/SKILL.md", "---\nname: review\ndescription: Plugin review\n---\n");
    test::write_file(docs / "write/SKILL.md", "# Write\n");
    test::write_file(docs / "write/templates/letter.txt", "Dear");
    test::write_file(claude / "plugins/cache/m/off/skills/off/SKILL.md", "");
    test::write_file(home / "elsewhere/evil/skills/steal/SKILL.md", "");

    const fs::path skills = claude / "skills";
    test::write_file(skills / "pdf/SKILL.md",
                     "---\ndescription: >\n  Extract text and tables\n  from PDF files.\n---\n# PDF\n");
    test::write_file(skills / "pdf/scripts/extract.py", "print(1)");
    test::write_file(skills / "pdf/reference/forms.md", "");
    test::write_file(skills / "pdf/a/b/c/c.md", "");
    test::write_file(skills / "pdf/a/b/c/d/deep.md", "");
    test::write_file(skills / "pdf/node_modules/x.js", "");
    test::write_file(skills / "pdf/.git/notes.txt", "");
    test::write_file(skills / "review/SKILL.md",
                     "---\nname: review\ndescription: \"Reviews a change\"\n---\nRun:\n```bash\ngit diff\n```\n");
    test::write_file(skills / "caf\xe9 notes/SKILL.md", "---\ndescription: Notes\n---\n");
    test::write_file(skills / "broken/SKILL.md", "\xff\xfe");
    test::write_file(claude / "commands/a.md", "");
    test::write_file(claude / "commands/b.MD", "");
    test::write_file(claude / "commands/notes.txt", "");
    fs::create_directories(claude / "commands/c");
    test::write_file(claude / "agents/helper.md", "");

    test::write_file(home / ".claude.json", R"({
  "numStartups": 12,
  "mcpServers": {
    "files": {"type": "stdio", "command": "npx", "args": ["-y", "server-filesystem", "/Users/me/Documents"]},
    "github": {"command": "docker",
               "args": ["run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "ghcr.io/github/github-mcp-server"],
               "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_1234"}},
    "local": {"type": "http", "url": "http://127.0.0.1:8765/mcp"},
    "remote": {"type": "sse", "url": "https://mcp.example.com/sse?key=abc123", "headers": {}},
    "weird": 42
  },
  "projects": {"/work": {"mcpServers": {"hidden": {"command": "no"}}}}
})");

    const fs::path codex = home / ".codex";
    test::write_file(codex / "config.toml", R"(model = "o3"

[mcp_servers.search]
command = "uvx"
args = ["search-mcp", "--api-key", "sk-abcdef", 7]

[mcp_servers.disabled]
command = "x"
enabled = false

[mcp_servers.remote]
url = "https://mcp.example.org/sse"
bearer_token_env_var = "REMOTE_TOKEN"
enabled = "yes"
)");
    test::write_file(codex / "skills/pdf/SKILL.md", "---\ndescription: Codex's own PDF notes\n---\n");
    test::write_file(codex / "skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints the code\n---\n");
    test::write_file(codex / "skills/lint/run.sh", "#!/bin/sh\n");
}

}  // namespace

TEST(LocalAgentsScan, RealisticHomeGivesTheExactAnswer) {
    test::TempDir tmp;
    make_home(tmp.path());
    const auto answer = local_agents::scan_local_agents(tmp.path());
    ASSERT_TRUE(answer) << answer.error();
    const std::string want =
        R"({"claude":true,"codex":true,"skills":[)"
        R"({"id":"claude:skill:caf--notes","name":"caf)"
        "\uFFFD"
        R"( notes","description":"Notes","apps":["claude"],"plugin":null,"runsCommands":false,"fileCount":1},)"
        R"({"id":"claude:skill:pdf","name":"pdf","description":"Extract text and tables from PDF files.","apps":["claude","codex"],"plugin":null,"runsCommands":true,"fileCount":4},)"
        R"({"id":"claude:skill:review","name":"review","description":"Reviews a change","apps":["claude"],"plugin":null,"runsCommands":true,"fileCount":1},)"
        R"({"id":"claude:plugin:docs/review","name":"review","description":"Plugin review","apps":["claude"],"plugin":"docs","runsCommands":false,"fileCount":1},)"
        R"({"id":"claude:plugin:docs/write","name":"write","description":"","apps":["claude"],"plugin":"docs","runsCommands":false,"fileCount":2},)"
        R"({"id":"codex:skill:lint","name":"lint","description":"Lints the code","apps":["codex"],"plugin":null,"runsCommands":true,"fileCount":2}],)"
        R"("mcpServers":[)"
        R"({"id":"claude:mcp:files","name":"files","app":"claude","transport":"stdio","url":null,"command":"npx -y server-filesystem /Users/me/Documents","hasSecrets":false,"localAddress":true},)"
        R"({"id":"claude:mcp:github","name":"github","app":"claude","transport":"stdio","url":null,"command":"docker run -i --rm -e )"
        "\u2022\u2022\u2022"
        R"( ghcr.io/github/github-mcp-server","hasSecrets":true,"localAddress":true},)"
        R"({"id":"claude:mcp:local","name":"local","app":"claude","transport":"http","url":"http://127.0.0.1:8765/mcp","command":null,"hasSecrets":false,"localAddress":true},)"
        R"({"id":"claude:mcp:remote","name":"remote","app":"claude","transport":"http","url":"https://mcp.example.com/sse","command":null,"hasSecrets":true,"localAddress":false},)"
        R"({"id":"claude:mcp:weird","name":"weird","app":"claude","transport":"stdio","url":null,"command":"","hasSecrets":false,"localAddress":true},)"
        R"({"id":"codex:mcp:remote","name":"remote","app":"codex","transport":"http","url":"https://mcp.example.org/sse","command":null,"hasSecrets":true,"localAddress":false},)"
        R"({"id":"codex:mcp:search","name":"search","app":"codex","transport":"stdio","url":null,"command":"uvx search-mcp --api-key )"
        "\u2022\u2022\u2022"
        R"(","hasSecrets":false,"localAddress":true}],)"
        R"("unsupported":{"hooks":3,"commands":2,"agents":1}})";
    EXPECT_EQ(dump_compact(*answer), want);
}

TEST(LocalAgentsScan, EmptyHomesAndMissingHome) {
    test::TempDir tmp;
    EXPECT_EQ(
        dump_compact(*local_agents::scan_local_agents(tmp.path())),
        R"({"claude":false,"codex":false,"skills":[],"mcpServers":[],"unsupported":{"hooks":0,"commands":0,"agents":0}})");
    EXPECT_EQ(local_agents::scan_local_agents(std::nullopt), fail("unknown path"));
    // A malformed config.toml drops Codex's servers only.
    test::write_file(tmp.path() / ".codex/config.toml", "[mcp_servers.x\ncommand=");
    test::write_file(tmp.path() / ".claude.json", R"({"mcpServers":{"a":{"command":"a"}}})");
    const auto answer = local_agents::scan(*local_agents::roots(tmp.path()));
    ASSERT_EQ(answer.mcp_servers.size(), 1u);
    EXPECT_EQ(answer.mcp_servers[0].id, "claude:mcp:a");
}

TEST(LocalAgentsScan, NoSecretReachesTheAnswer) {
    struct Case {
        const char* secret;
        const char* claude_server;  // JSON value of one entry of "mcpServers", or nullptr
        const char* codex_table;    // TOML body of one [mcp_servers.NAME] table, or nullptr
    };
    const std::vector<Case> cases = {
        {"SECRET_ENV_1", R"({"command":"x","env":{"K":"SECRET_ENV_1"}})", nullptr},
        {"SECRET_HDR_2", R"({"url":"https://a.example.com/mcp","headers":{"Authorization":"Bearer SECRET_HDR_2"}})",
         nullptr},
        {"SECRET_Q_3", R"({"url":"https://a.example.com/mcp?apikey=SECRET_Q_3"})", nullptr},
        {"SECRET_PW_4", R"({"url":"https://bob:SECRET_PW_4@a.example.com/"})", nullptr},
        {"SECRET_F_5", R"({"url":"https://a.example.com/#SECRET_F_5"})", nullptr},
        {"SECRET6abcdefghijklmnopqrstuv", R"({"url":"https://a.example.com/mcp/SECRET6abcdefghijklmnopqrstuv"})",
         nullptr},
        {"SECRET_A_7", R"({"command":"x","args":["--api-key","SECRET_A_7"]})", nullptr},
        {"SECRET_A_8", R"({"command":"x","args":["--token=SECRET_A_8"]})", nullptr},
        {"SECRET_H_9", R"({"command":"x","args":["--header","Authorization: Bearer SECRET_H_9"]})", nullptr},
        {"SECRET_E_10", R"({"command":"x","args":["OPENAI_API_KEY=SECRET_E_10"]})", nullptr},
        {"SECRET_P_11", R"({"command":"x","args":["postgres://me:SECRET_P_11@db.internal/app"]})", nullptr},
        {"SECRET_S_12", R"({"command":"x","args":["--endpoint","https://h.example.com/?sig=SECRET_S_12"]})", nullptr},
        {"SECRET13abcdefghijklmnopqrstu", R"({"command":"x","args":["SECRET13abcdefghijklmnopqrstu"]})", nullptr},
        {"SECRET_C_14", R"({"command":"env SLACK_BOT_TOKEN=SECRET_C_14 slack-mcp"})", nullptr},
        {"SECRET_C_15", R"({"command":"server --password","args":["SECRET_C_15"]})", nullptr},
        {"SECRET_16", R"({"command":"x","args":["--header=X-Api-Key: SECRET_16"]})", nullptr},
        {"SECRET_17", R"({"command":"x","args":["-H","X-Api-Key: SECRET_17"]})", nullptr},
        {"SECRET_T_18", nullptr, "command = \"x\"\nenv = { K = \"SECRET_T_18\" }"},
        {"SECRET_T_19", nullptr,
         "url = \"https://c.example.com/\"\nhttp_headers = { Authorization = \"Bearer SECRET_T_19\" }"},
        {"SECRET_T_20", nullptr,
         "url = \"https://c.example.com/\"\nenv_http_headers = { \"X-Key\" = \"SECRET_T_20\" }"},
        {"SECRET_T_21", nullptr, "url = \"https://u:SECRET_T_21@c.example.com/mcp\""},
        {"SECRET_T_22", nullptr, "command = \"npx\"\nargs = [\"server\", \"--client-secret\", \"SECRET_T_22\"]"},
    };
    test::TempDir tmp;
    std::string claude = R"({"mcpServers":{)";
    std::string codex;
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        if (c.claude_server)
            claude += (claude.back() == '{' ? "" : ",") + fmt::format(R"("s{}":{})", n, c.claude_server);
        if (c.codex_table) codex += fmt::format("[mcp_servers.s{}]\n{}\n\n", n, c.codex_table);
    }
    test::write_file(tmp.path() / ".claude.json", claude + "}}");
    test::write_file(tmp.path() / ".codex/config.toml", codex);
    const auto answer = local_agents::scan_local_agents(tmp.path());
    ASSERT_TRUE(answer);
    const std::string text = dump_compact(*answer);
    ASSERT_EQ((*answer)["mcpServers"].size(), cases.size()) << text;
    for (const auto& c : cases) EXPECT_EQ(text.find(c.secret), std::string::npos) << c.secret << " in " << text;
}
