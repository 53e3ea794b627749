// The read-only view of the local coding agents (Claude Code, Codex): presence, skills, MCP servers, the scan and skill packing.
//
// Everything here reads the home folder afresh at each call, keeps no state and takes no
// lock. The scan and the packing block on the file system: the commands run them on the
// runtime's blocking pool. Texts that come from the disk are valid UTF-8 before they reach
// JSON (invalid sequences become U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::ipc {
class Context;
}

namespace quillomar::local_agents {

// The module's entry point: the three page commands over the user's home folder.
void install(ipc::Context& ctx);

// The agent an item belongs to; "claude" or "codex" in JSON.
enum class App { claude, codex };
std::string_view app_name(App app);

// The agents' configuration places in the home folder.
struct Roots {
    std::filesystem::path claude_dir;   // home/.claude
    std::filesystem::path claude_json;  // home/.claude.json
    std::filesystem::path codex_dir;    // home/.codex
};

// One discovered skill folder (a folder holding "SKILL.md").
struct SkillDir {
    std::string id;
    std::filesystem::path dir;  // as found by listing, not resolved
    App app = App::claude;
    std::optional<std::string> plugin;  // the plugin name of a plugin skill
};

struct Presence {
    bool claude = false, codex = false;
    // {"claude", "codex"}
    OrderedJson to_json() const;
};

struct LocalSkill {
    std::string id, name, description;
    std::vector<App> apps;
    std::optional<std::string> plugin;
    bool runs_commands = false;
    std::size_t file_count = 0;
    // {"id", "name", "description", "apps", "plugin", "runsCommands", "fileCount"}
    OrderedJson to_json() const;
};

struct LocalMcp {
    std::string id, name;
    App app = App::claude;
    std::string transport;  // "http" or "stdio"
    std::optional<std::string> url, command;
    bool has_secrets = false, local_address = true;
    // {"id", "name", "app", "transport", "url", "command", "hasSecrets", "localAddress"}
    OrderedJson to_json() const;
};

struct Unsupported {
    std::size_t hooks = 0, commands = 0, agents = 0;
};

struct Scan {
    bool claude = false, codex = false;
    std::vector<LocalSkill> skills;
    std::vector<LocalMcp> mcp_servers;
    Unsupported unsupported;
    // {"claude", "codex", "skills", "mcpServers", "unsupported": {"hooks", "commands", "agents"}}
    OrderedJson to_json() const;
};

struct PackedSkill {
    std::string file_name;  // "<pack name>.md" or "<pack name>.zip"
    std::string data;       // the file's bytes in Base64
    // {"fileName", "data"}
    OrderedJson to_json() const;
};

// Limits. SKILL.md files above the read cap count as unreadable in the scan and are refused
// by the packing; the archive's files may hold at most `kPackLimit` bytes together.
inline constexpr std::uint64_t kSkillMdCap = 16ull << 20;
inline constexpr std::uint64_t kPackLimit = 5ull * 1024 * 1024;
inline constexpr std::size_t kMaxTextFiles = 100;
inline constexpr std::string_view kMask = "\u2022\u2022\u2022";
inline constexpr std::string_view kTooLarge = "This skill is larger than 5 MB";

// ---- The page's three commands -------------------------------------------------------------
// `home` is the user's home folder (files::home_dir()); without one every command fails with
// "unknown path".

// {"claude": bool, "codex": bool}, tested afresh. Quick: fine on the main thread.
Result<OrderedJson> local_agents_present(const std::optional<std::filesystem::path>& home);
// The whole scan as JSON. Blocks on the file system: run it on the blocking pool.
Result<OrderedJson> scan_local_agents(const std::optional<std::filesystem::path>& home);
// {"fileName", "data"} for the skill with exactly this id. Blocks: run it on the blocking
// pool. Errors: "unknown path", "unknown skill", "This skill is larger than 5 MB", the file
// system's text.
Result<OrderedJson> pack_local_skill(const std::optional<std::filesystem::path>& home, std::string_view id);

// ---- Skills -------------------------------------------------------------------------------

Result<Roots> roots(const std::optional<std::filesystem::path>& home);
// "claude": `claude_dir` is a folder or `claude_json` a file; "codex": `codex_dir` is a folder
// (links followed).
Presence presence(const Roots& roots);

// Claude Code's own skills, then those of its enabled user-installed plugins, then Codex's.
// Never fails: whatever cannot be read is passed over. A plugin's install path counts only
// when, resolved, it lies inside the resolved `claude_dir`.
std::vector<SkillDir> skill_dirs(const Roots& roots);

// The skill's text files: the folder's "SKILL.md" first, then up to 99 more, at most three
// folder levels down, never through links, hidden entries or "node_modules".
std::vector<std::filesystem::path> text_files(const std::filesystem::path& skill_dir);

// Visible subfolders (links to folders count), sorted by name byte for byte.
std::vector<std::filesystem::path> subdirs(const std::filesystem::path& folder);
// Entries directly in `folder` whose extension is "md" in any case; 0 when unlistable.
std::size_t count_md(const std::filesystem::path& folder);
// The last component's extension, ASCII-lower-cased, is one of `exts` (given in lower case).
bool has_ext(const std::filesystem::path& path, std::span<const std::string_view> exts);
// The last component as UTF-8 text; "" when there is none.
std::string file_name(const std::filesystem::path& path);
// A JSON file read whole (valid UTF-8, one value); nothing on any failure.
std::optional<Json> read_json(const std::filesystem::path& path);
// ASCII letters, digits, ".", "_" and "-" stay; every other character becomes "-"; at most
// 80 characters.
std::string safe_id(std::string_view text);
// The "---" front matter of a SKILL.md as key -> value; empty when there is none.
std::map<std::string, std::string> frontmatter(std::string_view text);

// A skill's name and description from its SKILL.md, with the SKILL.md text. Nothing when
// SKILL.md cannot be read, is larger than `kSkillMdCap` or is not valid UTF-8.
struct SkillHead {
    std::string name, description, text;
};
std::optional<SkillHead> describe(const SkillDir& skill);
// The full entry for a skill whose head was read.
LocalSkill finish(const SkillDir& skill, SkillHead head);

// ---- MCP servers --------------------------------------------------------------------------

// Servers of ".claude.json" ("mcpServers") and of ".codex/config.toml" ("mcp_servers"), each
// in key order. Never fail.
std::vector<LocalMcp> claude_mcp(const Roots& roots);
std::vector<LocalMcp> codex_mcp(const Roots& roots);
// One record: an address makes an "http" server (its user info, query, fragment and
// token-like path segments hidden), else a "stdio" one whose command line is masked.
LocalMcp mcp_entry(App app, std::string_view name, std::optional<std::string_view> url,
                   std::optional<std::string_view> command, const std::vector<std::string>& args, bool secrets);
// Arguments with everything that looks secret replaced by the mask.
std::vector<std::string> mask_args(const std::vector<std::string>& args);
// The host text of a parsed address names this computer or a local network.
bool is_local_host(std::string_view host);

// ---- Scan and packing ---------------------------------------------------------------------

Scan scan(const Roots& roots);

// The skill folder as one Markdown file (SKILL.md alone) or one stored ZIP archive.
Result<PackedSkill> pack(const std::filesystem::path& skill_dir);

// A stored (uncompressed) ZIP archive built in memory: entries in the order added, no
// directory entries or extra fields, zero times on 1 January 1980, UTF-8 names. Sizes and
// the entry count must fit the classic (non-ZIP64) fields.
class ZipWriter {
public:
    void add(std::string_view name, std::string_view bytes);
    // The archive with its central directory and end record; the writer is spent.
    std::string finish() &&;

private:
    std::string archive_, central_;
    std::uint16_t count_ = 0;
};

}  // namespace quillomar::local_agents
