/*
 * Tests the helpers that read locally installed agent tools. It covers identifier and name
 * cleanup, the front matter of skill files, hiding secrets in MCP server commands and addresses,
 * building MCP entries, walking skill folders for text files, and finding skill folders, including
 * plugin ones, under a home directory. The file-system tests build real trees, symlinks included,
 * in a temporary directory and compare paths relative to it. M is the text that every masked piece
 * turns into.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "local_agents/local_agents.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::local_agents;
namespace fs = std::filesystem;

namespace {

// A std::string copy, so expected values can be built with operator+.
const std::string M(kMask);

std::vector<std::string> names_below(const fs::path& base, const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    // Generic form uses '/' on every platform, and the order of paths is kept as returned.
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).generic_string());
    return out;
}

}  // namespace

TEST(LocalAgentsText, SafeIdExtensionsAndNames) {
    // Every character other than a letter, digit, '.', '_' or '-' becomes '-'. "Résumé" gives
    // "R-sum-": each two-byte é becomes one '-', so replacement is per character, not per byte.
    EXPECT_EQ(safe_id("My Skill (beta)"), "My-Skill--beta-");
    EXPECT_EQ(safe_id("Résumé"), "R-sum-");
    EXPECT_EQ(safe_id("a.b_c-d"), "a.b_c-d");
    // Output is capped at 80 characters. 79 x's plus "éé" gives 79 x's and one '-', so the cap
    // counts output characters.
    EXPECT_EQ(safe_id(std::string(100, 'x')).size(), 80u);
    EXPECT_EQ(safe_id(std::string(79, 'x') + "éé"), std::string(79, 'x') + "-");

    const std::vector<std::string_view> md{"md"};
    struct Case {
        const char* path;
        bool md;
    };
    // The check ignores case and needs a non-empty name before the dot: ".md" is false but
    // ".hidden.md" is true. A trailing slash or a bare trailing dot is false.
    for (const Case& c : std::vector<Case>{{"a/NOTES.MD", true},
                                           {"a/.md", false},
                                           {"a/readme", false},
                                           {"a/x.tar.md", true},
                                           {"a/.hidden.md", true},
                                           {"a/x.md/", false},
                                           {"a/x.mD", true},
                                           {"a/x.", false}})
        EXPECT_EQ(has_ext(c.path, md), c.md) << c.path;
    // The invalid byte 0xE9 becomes U+FFFD in the returned name, and the root path has no name.
    EXPECT_EQ(file_name(fs::path("skills") / "caf\xe9"), "caf\uFFFD");
    EXPECT_EQ(file_name("/"), "");
    // Unicode spaces such as U+3000 and U+00A0 are trimmed, but the inner space is kept. U+FEFF
    // does not count as white space.
    EXPECT_EQ(utf8::trim_white_space("\u3000 \t x y\u00A0\n"), "x y");
    EXPECT_EQ(utf8::trim_white_space("\uFEFF---"), "\uFEFF---");
}

// Front matter is read only when the text opens with a "---" line; a BOM or any earlier line gives
// an empty map, and CRLF endings work. The closing "---" may be missing, and text after it is
// ignored. A key ends at the first colon, so "10:30" survives. An indented line continues the
// previous value after a space. Lines without a key are dropped, and ">" folds the following
// indented lines into one line. "'Use 'quotes''" comes out as "Use 'quotes", while ">+" stays
// literal and "|-" gives an empty value.
TEST(LocalAgentsText, FrontMatter) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> want;
    };
    const std::vector<Case> cases = {
        {"---\nname: 'Deploy tool'\n---\nbody", {{"name", "Deploy tool"}}},
        {"---\r\ndescription: >\r\n  Builds the site.\r\n  Then uploads it.\r\n---\r\n",
         {{"description", "Builds the site. Then uploads it."}}},
        {"---\ndescription: 'Use 'quotes''\n", {{"description", "Use 'quotes"}}},
        {"--- \nname: x\n", {{"name", "x"}}},
        {"# Title\n---\nname: x\n---\n", {}},
        {"\uFEFF---\nname: x\n", {}},
        {"---\nname:\n---", {{"name", ""}}},
        {"---\nname: a\n  name: other\ntime: 10:30\n---\nname: late", {{"name", "a name: other"}, {"time", "10:30"}}},
        {"---\n  orphan\nno colon\n: empty key\n", {{"", "empty key"}}},
        {"---\nkind: >+\nlit: |-\n", {{"kind", ">+"}, {"lit", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(frontmatter(c.text), c.want) << c.text;
}

TEST(LocalAgentsMcp, MaskArgs) {
    struct Case {
        std::vector<std::string> in, want;
    };
    const std::string tok40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
    const std::string slash40 = "abcdefghij/BCDEFGHIJ0123456789abcdefghij";
    // A flag naming a secret masks its =value or the next argument, but a flag at the very end has
    // nothing to mask. tok40 is masked while slash40, of the same length but containing '/', is
    // kept. A header passed as a separate argument keeps its name and gets a single space before
    // M: "X-Api-Key:abc=" becomes "X-Api-Key: " + M. In an address, the user info, query and
    // fragment are each replaced on their own, and "#b?c" is masked whole as one fragment.
    const std::vector<Case> cases = {
        {{"--api-key", "abc", "next"}, {"--api-key", M, "next"}},
        {{"--token=abc"}, {"--token=" + M}},
        {{"--header=Authorization: Bearer x", "after"}, {"--header=" + M, "after"}},
        {{"--no-auth", "anything"}, {"--no-auth", M}},
        {{"-k", tok40, slash40}, {"-k", M, slash40}},
        {{"a", "", "b"}, {"a", "", "b"}},
        {{"--api-key"}, {"--api-key"}},
        // A header given as its own argument keeps its name only.
        {{"--header", "Authorization: Bearer sk-1", "x"}, {"--header", "Authorization: " + M, "x"}},
        {{"-H", "X-Api-Key:abc="}, {"-H", "X-Api-Key: " + M}},
        {{"Content-Type: application/json"}, {"Content-Type: application/json"}},
        // NAME=VALUE whose name holds a secret word, whatever its first character.
        {{"API_KEY=abc", "GITHUB_TOKEN=ghp_x", "MODE=fast"}, {"API_KEY=" + M, "GITHUB_TOKEN=" + M, "MODE=fast"}},
        // Addresses lose their user info, query and fragment.
        {{"postgresql://user:pw@localhost:5432/db"}, {"postgresql://" + M + "@localhost:5432/db"}},
        {{"--db=postgres://u:p@h/db?mode=x#f"}, {"--db=postgres://" + M + "@h/db?" + M + "#" + M}},
        {{"https://example.com/hook?sig=abc", "https://example.com/a#b?c"},
         {"https://example.com/hook?" + M, "https://example.com/a#" + M}},
        {{"https://example.com/plain", "://nothing", "/Users/me/Documents"},
         {"https://example.com/plain", "://nothing", "/Users/me/Documents"}},
    };
    // front() is safe because every case has at least one argument.
    for (const auto& c : cases) EXPECT_EQ(mask_args(c.in), c.want) << c.in.front();
}

TEST(LocalAgentsMcp, CommandLines) {
    struct Case {
        std::optional<std::string_view> command;
        std::vector<std::string> args;
        std::string want;
    };
    // The command is trimmed at its ends but its inner spacing is kept, and its arguments are
    // appended with single spaces, so an empty argument leaves two spaces ("a  b"). Masking runs
    // across the joined words: the trailing --token in the command masks the first argument "zzz".
    const std::vector<Case> cases = {
        {"npx", {"-y", "server-filesystem", "/Users/me/Documents"}, "npx -y server-filesystem /Users/me/Documents"},
        {std::nullopt, {}, ""},
        {std::nullopt, {"run"}, "run"},
        {"a", {"", "b"}, "a  b"},
        {"  env  API_KEY=abc node   server.js --token",
         {"zzz", "ok"},
         "env  API_KEY=" + M + " node   server.js --token " + M + " ok"},
        // The program itself is never taken for a bare token.
        {"mcp-server-kubernetes-extended", {}, "mcp-server-kubernetes-extended"},
    };
    for (const auto& c : cases) {
        // These entries have no address, and the last argument is false.
        const auto m = mcp_entry(App::claude, "s", std::nullopt, c.command, c.args, false);
        EXPECT_EQ(m.command, c.want);
        EXPECT_EQ(m.transport, "stdio");
        EXPECT_EQ(m.url, std::nullopt);
        EXPECT_TRUE(m.local_address);
        // has_secrets stays false here even where parts of the command were masked.
        EXPECT_FALSE(m.has_secrets);
    }
}

TEST(LocalAgentsMcp, Addresses) {
    struct Case {
        const char* in;
        std::optional<std::string> url;
        bool secrets, local;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/mcp/v1?key=1#frag", "https://api.example.com/mcp/v1", true, false},
        {"https://user:pw@example.com/mcp", "https://example.com/mcp", true, false},
        {"https://user@example.com/", "https://example.com/", true, false},
        {"https://example.com/mcp?", "https://example.com/mcp", true, false},
        {"https://example.com", "https://example.com/", false, false},
        {"HTTP://LOCALHOST:8080", "http://localhost:8080/", false, true},
        {"https://hooks.example.com/mcp/AbCdEf0123456789ghijklmnop/sse", "https://hooks.example.com/mcp/" + M + "/sse",
         true, false},
        {"http://[::1]:3000/mcp", "http://[::1]:3000/mcp", false, true},
        {"http://192.168.1.20/", "http://192.168.1.20/", false, true},
        {"http://172.31.0.1/", "http://172.31.0.1/", false, true},
        {"http://0.0.0.0:9/", "http://0.0.0.0:9/", false, true},
        {"http://[fd12::1]/", "http://[fd12::1]/", false, true},
        {"http://printer.local/", "http://printer.local/", false, true},
        {"http://tools.corp.internal/", "http://tools.corp.internal/", false, true},
        {"http://a.localhost/", "http://a.localhost/", false, true},
        {"http://169.254.1.1/", "http://169.254.1.1/", false, true},
        // Link-local and IPv4-mapped local addresses are local too.
        {"http://[fe80::1]/", "http://[fe80::1]/", false, true},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", false, true},
        {"http://[::ffff:8.8.8.8]/", "http://[::ffff:808:808]/", false, false},
        {"http://172.32.0.1/", "http://172.32.0.1/", false, false},
        {"http://8.8.8.8/", "http://8.8.8.8/", false, false},
        {"http://[2001:db8::1]/", "http://[2001:db8::1]/", false, false},
        {"not a url", std::nullopt, false, true},
        {"file:///tmp/x", "file:///tmp/x", false, true},
    };
    for (const auto& c : cases) {
        // A url makes the entry http and drops the given command and arguments.
        const auto m = mcp_entry(App::codex, "srv", c.in, "ignored", {"--token", "x"}, false);
        EXPECT_EQ(m.transport, "http") << c.in;
        EXPECT_EQ(m.url, c.url) << c.in;
        EXPECT_EQ(m.command, std::nullopt) << c.in;
        EXPECT_EQ(m.has_secrets, c.secrets) << c.in;
        EXPECT_EQ(m.local_address, c.local) << c.in;
    }
    // The last argument alone sets has_secrets even when nothing was masked.
    EXPECT_TRUE(mcp_entry(App::codex, "s", "not a url", std::nullopt, {}, true).has_secrets);
    // The id is "codex:mcp:" followed by safe_id of the name.
    EXPECT_EQ(mcp_entry(App::codex, "My Server!", std::nullopt, std::nullopt, {}, false).id, "codex:mcp:My-Server-");
}

TEST(LocalAgentsSkills, TextFilesWalk) {
    test::TempDir tmp;
    const fs::path s = tmp.path() / "skill";
    test::write_file(s / "SKILL.md", "x");
    test::write_file(s / "NOTES.TXT", "");
    test::write_file(s / "photo.jpg", "");
    test::write_file(s / ".git" / "config.txt", "");
    test::write_file(s / "node_modules" / "x.js", "");
    test::write_file(s / "a" / "b" / "c" / "three.md", "");
    test::write_file(s / "a" / "b" / "c" / "d" / "four.md", "");
    test::write_file(s / "a" / "SKILL.md", "");
    test::write_file(s / "z" / "late.py", "");
    fs::create_symlink(s / "NOTES.TXT", s / "link.txt");
    fs::create_symlink(s / "z", s / "linkdir");
    // Left out: photo.jpg (not a text extension), the .git and node_modules folders, both
    // symlinks, and four.md, which lies four folders deep while three.md at three is kept.
    // Extensions ignore case (NOTES.TXT), and empty files are listed.
    EXPECT_EQ(names_below(s, text_files(s)),
              (std::vector<std::string>{"SKILL.md", "NOTES.TXT", "z/late.py", "a/SKILL.md", "a/b/c/three.md"}));

    // 150 text files: the walk stops at 100, SKILL.md first.
    const fs::path big = tmp.path() / "big";
    // Files f1000 to f1149 are written, and their names sort in number order.
    for (int i = 0; i < 150; ++i) test::write_file(big / ("f" + std::to_string(1000 + i) + ".md"), "");
    const auto listed = text_files(big);
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front(), big / "SKILL.md");
    // After SKILL.md come the first 99 files by name, f1000 to f1098, which makes 100.
    EXPECT_EQ(listed.back(), big / "f1098.md");
}

TEST(LocalAgentsSkills, PresenceAndSkillFolders) {
    test::TempDir tmp;
    const fs::path home = tmp.path();
    // No home path is an error value, not a map of false flags.
    EXPECT_EQ(local_agents_present(std::nullopt), fail("unknown path"));
    EXPECT_EQ(dump_compact(*local_agents_present(home)), R"({"claude":false,"codex":false})");
    test::write_file(home / ".claude.json", "{}");
    test::write_file(home / ".codex", "a file");
    // The .claude.json file is enough for claude, while a file named .codex does not count for
    // codex.
    EXPECT_EQ(dump_compact(*local_agents_present(home)), R"({"claude":true,"codex":false})");

    const fs::path skills = home / ".claude" / "skills";
    test::write_file(skills / "b" / "SKILL.md", "");
    test::write_file(skills / ".hidden" / "SKILL.md", "");
    fs::create_directories(skills / "a");
    // Skipped below: .hidden, "a" with no SKILL.md, and "c", whose SKILL.md is a folder. "d" is a
    // symlink to a folder outside .claude and is still listed.
    fs::create_directories(skills / "c" / "SKILL.md");
    test::write_file(home / "elsewhere" / "SKILL.md", "");
    fs::create_symlink(home / "elsewhere", skills / "d");
    test::write_file(skills / "My Skill (beta)" / "SKILL.md", "");

    // Plugins: only an enabled key whose first "user" entry resolves inside .claude counts.
    const fs::path claude = home / ".claude";
    const auto inst = [&](const std::string& rel) { return (claude / rel).string(); };
    for (const char* p : {"cache/docs", "cache/off", "cache/str", "cache/none"})
        test::write_file(claude / p / "skills" / "write" / "SKILL.md", "");
    test::write_file(home / ".claude-old" / "p" / "skills" / "old" / "SKILL.md", "");
    // Only a JSON true enables a plugin: off@m is false and str@m is the string "true". Of the
    // rest, sib@m's first user entry lies in the sibling .claude-old, dots@m climbs out through
    // "..", and gone@m points at no folder. @bare's "cache/none/../docs" stays inside .claude, and
    // its empty name before '@' yields the id "claude:plugin:/write" and an empty plugin field.
    test::write_file(claude / "settings.json", Json{{"enabledPlugins",
                                                     {{"docs@market", true},
                                                      {"off@m", false},
                                                      {"str@m", "true"},
                                                      {"sib@m", true},
                                                      {"dots@m", true},
                                                      {"gone@m", true},
                                                      {"@bare", true}}}}
                                                   .dump());
    Json plugins = {
        {"docs@market",
         {{{"scope", "project"}, {"installPath", inst("cache/none")}},
          {{"scope", "user"}, {"installPath", inst("cache/docs")}},
          {{"scope", "user"}, {"installPath", inst("cache/none")}}}},
        {"off@m", {{{"scope", "user"}, {"installPath", inst("cache/off")}}}},
        {"str@m", {{{"scope", "user"}, {"installPath", inst("cache/str")}}}},
        {"sib@m",
         {{{"scope", "user"}, {"installPath", (home / ".claude-old" / "p").string()}},
          {{"scope", "user"}, {"installPath", inst("cache/docs")}}}},
        {"dots@m", {{{"scope", "user"}, {"installPath", inst("../.claude-old/p")}}}},
        {"gone@m", {{{"scope", "user"}, {"installPath", inst("cache/missing")}}}},
        {"@bare", {{{"scope", "user"}, {"installPath", inst("cache/none/../docs")}}}},
    };
    test::write_file(claude / "plugins" / "installed_plugins.json", Json{{"plugins", plugins}}.dump());

    std::vector<std::string> got;
    for (const auto& d : skill_dirs(*roots(home)))
        got.push_back(d.id + " " + d.plugin.value_or("-") + " " + std::string(app_name(d.app)));
    // The folder skills come first, ordered by byte value (upper case before lower case), then the
    // plugin skills.
    EXPECT_EQ(got, (std::vector<std::string>{"claude:skill:My-Skill--beta- - claude", "claude:skill:b - claude",
                                             "claude:skill:d - claude", "claude:plugin:/write  claude",
                                             "claude:plugin:docs/write docs claude"}));
}

TEST(LocalAgentsSkills, RunsCommandsAndUnreadableSkills) {
    test::TempDir tmp;
    struct Case {
        const char* folder;
        std::string skill_md;
        const char* extra;         // another file in the skill, or nullptr
        std::optional<bool> runs;  // nothing: the skill is left out
    };
    // A .sh file, a Bash(...) marker or a shell code fence makes a skill one that runs commands; a
    // "Bash" fence with a capital letter and a .rb file do not. A SKILL.md that is not valid
    // UTF-8, or one byte over kSkillMdCap, makes describe return nothing.
    const std::vector<Case> cases = {
        {"script", "plain", "run.sh", true},
        {"marker", "Try Bash(git status)", nullptr, true},
        {"fence", "```shell\nls\n```", nullptr, true},
        {"capital", "```Bash\nls\n```", nullptr, false},
        {"ruby", "plain", "tool.rb", false},
        {"binary", "caf\xe9", nullptr, std::nullopt},
        {"huge", std::string(kSkillMdCap + 1, 'x'), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp.path() / c.folder;
        test::write_file(dir / "SKILL.md", c.skill_md);
        if (c.extra) test::write_file(dir / c.extra, "");
        // Built by hand as a folder skill with no plugin, so describe reads only this folder.
        const SkillDir skill{std::string("claude:skill:") + c.folder, dir, App::claude, std::nullopt};
        auto head = describe(skill);
        ASSERT_EQ(head.has_value(), c.runs.has_value()) << c.folder;
        if (head) {
            // finish takes the description by move, so head must not be used after this line.
            EXPECT_EQ(finish(skill, std::move(*head)).runs_commands, *c.runs) << c.folder;
        }
    }
}
