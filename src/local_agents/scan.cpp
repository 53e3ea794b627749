// The scan: skills merged across the agents, MCP servers and the counts of what is not
// carried over.
#include <algorithm>

#include "local_agents/local_agents.hpp"

namespace quillomar::local_agents {

namespace fs = std::filesystem;

namespace {

// An absent value becomes JSON null; a present one becomes a lossy UTF-8 string.
OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(utf8_lossy(*text)) : OrderedJson(nullptr);
}

// Hook entries of Claude Code's settings: the lengths of the arrays under "hooks".
std::size_t count_hooks(const fs::path& settings) {
    // A missing, unparsable or non-object file counts 0. Values under "hooks" that are not arrays
    // add nothing. For example, {"hooks":{"PreToolUse":[a,b],"Stop":[c]}} counts 3.
    const auto doc = read_json(settings);
    if (!doc || !doc->is_object()) return 0;
    const auto hooks = doc->find("hooks");
    if (hooks == doc->end() || !hooks->is_object()) return 0;
    std::size_t n = 0;
    for (const auto& [_, v] : hooks->items())
        if (v.is_array()) n += v.size();
    return n;
}

}  // namespace

OrderedJson LocalSkill::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = utf8_lossy(id);
    j["name"] = utf8_lossy(name);
    j["description"] = utf8_lossy(description);
    j["apps"] = OrderedJson::array();
    // Apps appear in the order the scan met the skill.
    for (App a : apps) j["apps"].push_back(app_name(a));
    j["plugin"] = optional_text(plugin);
    j["runsCommands"] = runs_commands;
    j["fileCount"] = file_count;
    return j;
}

OrderedJson LocalMcp::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = utf8_lossy(id);
    j["name"] = utf8_lossy(name);
    j["app"] = app_name(app);
    j["transport"] = transport;
    j["url"] = optional_text(url);
    j["command"] = optional_text(command);
    j["hasSecrets"] = has_secrets;
    j["localAddress"] = local_address;
    return j;
}

OrderedJson Scan::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["claude"] = claude;
    j["codex"] = codex;
    j["skills"] = OrderedJson::array();
    for (const auto& s : skills) j["skills"].push_back(s.to_json());
    j["mcpServers"] = OrderedJson::array();
    for (const auto& m : mcp_servers) j["mcpServers"].push_back(m.to_json());
    OrderedJson u = OrderedJson::object();
    u["hooks"] = unsupported.hooks;
    u["commands"] = unsupported.commands;
    u["agents"] = unsupported.agents;
    j["unsupported"] = std::move(u);
    return j;
}

// Skills keep the order of skill_dirs. A non-plugin skill whose front-matter name repeats an
// earlier non-plugin skill adds only its app to that entry, so "pdf" in both the Claude and Codex
// folders gives one entry with apps [claude, codex] that keeps the Claude id, description and file
// count. Plugin skills never merge in either direction.
Scan scan(const Roots& roots) {
    Scan out;
    for (const auto& dir : skill_dirs(roots)) {
        auto head = describe(dir);
        // A SKILL.md that is unreadable, too large or not UTF-8 drops the skill from the scan.
        if (!head) continue;
        if (!dir.plugin) {
            const auto same = std::ranges::find_if(
                out.skills, [&](const LocalSkill& s) { return !s.plugin && s.name == head->name; });
            if (same != out.skills.end()) {
                // The app is added only once, even if two folders of the same app share a name.
                if (std::ranges::find(same->apps, dir.app) == same->apps.end()) same->apps.push_back(dir.app);
                continue;
            }
        }
        out.skills.push_back(finish(dir, std::move(*head)));
    }
    // Claude's servers come first, then Codex's.
    out.mcp_servers = claude_mcp(roots);
    for (auto& m : codex_mcp(roots)) out.mcp_servers.push_back(std::move(m));
    const auto present = presence(roots);
    out.claude = present.claude;
    out.codex = present.codex;
    // The unsupported counts look only in Claude's folder.
    out.unsupported.hooks = count_hooks(roots.claude_dir / "settings.json");
    out.unsupported.commands = count_md(roots.claude_dir / "commands");
    out.unsupported.agents = count_md(roots.claude_dir / "agents");
    return out;
}

Result<OrderedJson> scan_local_agents(const std::optional<fs::path>& home) {
    auto r = roots(home);
    if (!r) return fail(r.error());
    return scan(*r).to_json();
}

}  // namespace quillomar::local_agents
