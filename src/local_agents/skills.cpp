// Presence, skill folders, front matter and the small file helpers of the scan.
#include <algorithm>
#include <array>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "local_agents/local_agents.hpp"

namespace quillomar::local_agents {

namespace fs = std::filesystem;

namespace {

// .claude.json collects per-project history and can grow to megabytes; far beyond that it
// is not a settings file.
constexpr std::uint64_t kJsonCap = 256ull << 20;

// Compared against the lower-cased output of extension_of, so "README.MD" matches "md". Only files
// with these extensions are listed, packed and counted.
constexpr std::array<std::string_view, 19> kTextExts = {"md",   "markdown", "txt", "json", "yaml", "yml", "csv",
                                                        "ts",   "tsx",      "js",  "jsx",  "py",   "sh",  "sql",
                                                        "html", "css",      "xml", "toml", "ini"};
// A listed file with one of these extensions marks the skill as running commands.
constexpr std::array<std::string_view, 7> kScriptExts = {"sh", "py", "js", "ts", "rb", "mjs", "cjs"};
constexpr std::array<std::string_view, 1> kMdExt = {"md"};
// Searched as plain substrings anywhere in SKILL.md, including outside code blocks.
constexpr std::array<std::string_view, 4> kCommandMarkers = {"```bash", "```sh", "```shell", "Bash("};

// The extension of the last component (after its last "."), nothing when the only "." is
// the first character or there is none.
std::optional<std::string> extension_of(const fs::path& path) {
    // For example, "a.TAR.GZ" gives "gz", ".env" and "README" give nothing, and "x." gives an
    // empty extension.
    const std::string name = file_name(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return ascii_lower(name.substr(dot + 1));
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Links are followed.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The names (last components) of a folder's readable entries; nothing when unlistable.
std::optional<std::vector<fs::directory_entry>> list(const fs::path& folder) {
    // An error part-way through stops the listing and keeps the entries gathered so far.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::directory_entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

// Compares raw bytes, so the order is case-sensitive: "Zeta" sorts before "alpha".
bool by_name(const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); }

// Claude Code's enabled, user-installed plugins: (plugin name, resolved install path).
std::vector<std::pair<std::string, fs::path>> enabled_plugins(const Roots& roots) {
    // A plugin is kept only when all of these hold: settings.enabledPlugins[key] is the boolean
    // true; installed_plugins.plugins[key] is an array whose first "user"-scope entry has an
    // absolute installPath without NUL; and that path resolves to a folder under the resolved
    // Claude folder. Any missing or malformed file gives an empty list.
    std::vector<std::pair<std::string, fs::path>> kept;
    const auto installed = read_json(roots.claude_dir / "plugins" / "installed_plugins.json");
    const auto settings = read_json(roots.claude_dir / "settings.json");
    if (!settings || !settings->is_object()) return kept;
    const auto enabled = settings->find("enabledPlugins");
    if (enabled == settings->end() || !enabled->is_object()) return kept;
    if (!installed || !installed->is_object()) return kept;
    const auto plugins = installed->find("plugins");
    if (plugins == installed->end() || !plugins->is_object()) return kept;

    // The install path must lie inside the agent's folder once both are resolved, so that
    // ".." components or links cannot pull in folders from elsewhere.
    std::error_code ec;
    // canonical needs the folder to exist, so a missing Claude folder yields no plugins.
    const fs::path claude_real = fs::canonical(roots.claude_dir, ec);
    if (ec) return kept;

    for (const auto& [key, value] : plugins->items()) {
        const auto on = enabled->find(key);
        if (on == enabled->end() || !on->is_boolean() || !on->get<bool>()) continue;
        if (!value.is_array()) continue;
        // Only the first user-scope entry is considered, even when later ones exist.
        const auto user = std::ranges::find_if(value, [](const Json& e) {
            if (!e.is_object()) return false;
            const auto scope = e.find("scope");
            return scope != e.end() && scope->is_string() && scope->get_ref<const std::string&>() == "user";
        });
        if (user == value.end()) continue;
        const auto install = user->find("installPath");
        if (install == user->end() || !install->is_string()) continue;
        const auto& text = install->get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) continue;
        const fs::path named(text);
        if (!named.is_absolute()) continue;
        const fs::path real = fs::canonical(named, ec);
        if (ec || !is_dir(real)) continue;
        // Component-wise prefix test. For example, /home/u/.claude against
        // /home/u/.claude/plugins/x passes, while /home/u/.claude-other fails because
        // ".claude-other" differs as a whole component.
        const auto [mine, theirs] = std::mismatch(claude_real.begin(), claude_real.end(), real.begin(), real.end());
        if (mine != claude_real.end()) continue;
        // The plugin name is the key up to its first '@': "tools@market" gives "tools", and a key
        // without '@' is kept whole.
        kept.emplace_back(key.substr(0, key.find('@')), real);
    }
    return kept;
}

}  // namespace

// Every value other than claude reads "codex".
std::string_view app_name(App app) { return app == App::claude ? "claude" : "codex"; }

Result<Roots> roots(const std::optional<fs::path>& home) {
    // An absent or empty home fails, so no roots are ever relative paths.
    if (!home || home->empty()) return fail("unknown path");
    return Roots{*home / ".claude", *home / ".claude.json", *home / ".codex"};
}

Presence presence(const Roots& roots) {
    // Claude counts as present through either its folder or .claude.json; Codex only through its
    // folder.
    return Presence{is_dir(roots.claude_dir) || is_file(roots.claude_json), is_dir(roots.codex_dir)};
}

OrderedJson Presence::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["claude"] = claude;
    out["codex"] = codex;
    return out;
}

Result<OrderedJson> local_agents_present(const std::optional<fs::path>& home) {
    auto r = roots(home);
    if (!r) return fail(r.error());
    return presence(*r).to_json();
}

std::string file_name(const fs::path& path) { return utf8_lossy(path.filename().native()); }

// exts must be given in lower case, since the extension is lower-cased before the lookup.
bool has_ext(const fs::path& path, std::span<const std::string_view> exts) {
    const auto ext = extension_of(path);
    return ext && std::ranges::find(exts, std::string_view(*ext)) != exts.end();
}

// Letters, digits, '.', '_' and '-' are kept, and every other lead byte becomes '-'. UTF-8
// continuation bytes are dropped, so each multi-byte character costs exactly one '-': "Café Notes"
// gives "Caf--Notes". Output stops at 80 characters.
std::string safe_id(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < 80; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already turned into "-"
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out += keep ? static_cast<char>(c) : '-';
    }
    return out;
}

// Every failure answers nothing: unreadable, over kJsonCap, invalid UTF-8, or unparsable.
std::optional<Json> read_json(const fs::path& path) {
    auto text = files::read_file(path, kJsonCap);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Dot-named entries are skipped. is_dir follows links, so a linked folder counts. The result is
// sorted by name.
std::vector<fs::path> subdirs(const fs::path& folder) {
    std::vector<fs::path> out;
    auto entries = list(folder);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (file_name(e.path()).starts_with('.')) continue;
        if (is_dir(e.path())) out.push_back(e.path());
    }
    std::ranges::sort(out, by_name);
    return out;
}

// Counts top-level entries of any kind whose name ends in ".md", in any case. An unlistable folder
// counts 0.
std::size_t count_md(const fs::path& folder) {
    auto entries = list(folder);
    if (!entries) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(*entries, [](const fs::directory_entry& e) { return has_ext(e.path(), kMdExt); }));
}

// SKILL.md always comes first. The walk uses an explicit stack and reaches at most 3 folder levels
// below the skill. A folder's files come before its subfolders, and because the stack pops
// last-pushed first, sibling folders are visited last-named first. Dot names, node_modules and
// links are skipped, and the list stops at kMaxTextFiles.
std::vector<fs::path> text_files(const fs::path& skill_dir) {
    std::vector<fs::path> out{skill_dir / "SKILL.md"};
    std::vector<std::pair<fs::path, int>> stack{{skill_dir, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        auto entries = list(folder);
        if (!entries) continue;
        std::ranges::sort(*entries, [](const auto& a, const auto& b) { return by_name(a.path(), b.path()); });
        for (const auto& e : *entries) {
            std::error_code ec;
            // symlink_status does not follow links, so a linked file or folder is seen as a link
            // and skipped.
            const auto st = e.symlink_status(ec);
            if (ec) continue;
            const std::string name = file_name(e.path());
            if (name.starts_with('.') || name == "node_modules") continue;
            if (fs::is_symlink(st)) continue;
            if (fs::is_regular_file(st)) {
                // Keeps the top-level SKILL.md from appearing twice; a SKILL.md in a subfolder has
                // a different path and is kept.
                if (has_ext(e.path(), kTextExts) && e.path() != out.front()) out.push_back(e.path());
            } else if (fs::is_directory(st)) {
                // The skill folder is depth 0, so subfolders down to depth 3 are entered.
                if (depth + 1 <= 3) stack.emplace_back(e.path(), depth + 1);
            }
            // The cap counts SKILL.md and is checked after every entry, so the list never exceeds
            // kMaxTextFiles.
            if (out.size() >= kMaxTextFiles) return out;
        }
    }
    return out;
}

// The front matter is the lines between a first line of "---" and the next "---", or the end of
// the text. "key: value" lines set keys, and indented lines continue the last key, joined with a
// space. For example, "description: >", "  Reads PDFs", "  and forms" gives description "Reads
// PDFs and forms".
std::map<std::string, std::string> frontmatter(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A '\r' is removed only before a '\n', so a final line without a newline keeps a trailing
        // '\r'.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::map<std::string, std::string> map;
    if (lines.empty() || utf8::trim_white_space(lines.front()) != "---") return map;
    std::optional<std::string> last;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (utf8::trim_white_space(line) == "---") break;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An indented line before any key has nothing to continue and is dropped.
            if (!last) continue;
            std::string& value = map[*last];
            if (!value.empty()) value += ' ';
            value += utf8::trim_white_space(line);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(utf8::trim_white_space(line.substr(0, colon)));
        std::string_view value = utf8::trim_white_space(line.substr(colon + 1));
        // Block-scalar markers mean the text follows on indented lines, so the key starts out
        // empty.
        if (value == ">" || value == "|" || value == ">-" || value == "|-") value = {};
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        // Leading and trailing quotes of either kind are all stripped. A repeated key takes its
        // later value, and later continuation lines extend it.
        map[key] = std::string(value);
        last = std::move(key);
    }
    return map;
}

// Claude's own skills come first, then those of enabled plugins, then Codex's. Within each,
// folders are in name order. A folder counts only when it holds a regular SKILL.md. Ids take the
// forms "claude:skill:<dir>", "claude:plugin:<plugin>/<dir>" and "codex:skill:<dir>".
std::vector<SkillDir> skill_dirs(const Roots& roots) {
    std::vector<SkillDir> out;
    const auto own = [&](App app, const fs::path& skills) {
        for (auto& dir : subdirs(skills)) {
            if (!is_file(dir / "SKILL.md")) continue;
            std::string id = std::string(app_name(app)) + ":skill:" + safe_id(file_name(dir));
            out.push_back(SkillDir{std::move(id), std::move(dir), app, std::nullopt});
        }
    };
    own(App::claude, roots.claude_dir / "skills");
    for (const auto& [plugin, install] : enabled_plugins(roots)) {
        for (auto& dir : subdirs(install / "skills")) {
            if (!is_file(dir / "SKILL.md")) continue;
            std::string id = "claude:plugin:" + safe_id(plugin) + "/" + safe_id(file_name(dir));
            out.push_back(SkillDir{std::move(id), std::move(dir), App::claude, plugin});
        }
    }
    own(App::codex, roots.codex_dir / "skills");
    return out;
}

// Gives nothing when SKILL.md is unreadable, over kSkillMdCap or not UTF-8. The name falls back to
// the folder's name, and a missing description stays empty. The text is kept for the
// command-marker search.
std::optional<SkillHead> describe(const SkillDir& skill) {
    auto text = files::read_file(skill.dir / "SKILL.md", kSkillMdCap);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto fm = frontmatter(*text);
    SkillHead head;
    const auto field = [&](const char* key) -> std::string {
        const auto it = fm.find(key);
        return it == fm.end() ? std::string() : std::string(utf8::trim_white_space(it->second));
    };
    head.name = field("name");
    if (head.name.empty()) head.name = file_name(skill.dir);
    head.description = field("description");
    head.text = std::move(*text);
    return head;
}

// A skill runs commands when any listed file has a script extension, or, failing that, when
// SKILL.md holds a marker. The file count includes SKILL.md.
LocalSkill finish(const SkillDir& skill, SkillHead head) {
    const auto files = text_files(skill.dir);
    bool runs = std::ranges::any_of(files, [](const fs::path& p) { return has_ext(p, kScriptExts); });
    if (!runs)
        runs = std::ranges::any_of(kCommandMarkers,
                                   [&](std::string_view m) { return head.text.find(m) != std::string::npos; });
    return LocalSkill{skill.id, std::move(head.name), std::move(head.description), {skill.app}, skill.plugin,
                      runs,     files.size()};
}

}  // namespace quillomar::local_agents
