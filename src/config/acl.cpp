/*
 * Decides which commands a page may call. Built-in manifests give every command an allow and a
 * deny permission, plus default sets. Capabilities parsed from JSON name permissions, which
 * `resolve` expands into command keys and grant records, one per context (local, or one remote URL
 * pattern), each carrying the window and webview label patterns. `CommandAuthority` keeps the
 * manifests, the grant table and the resolved identifiers behind a shared mutex. `check` and
 * `check_page` consult the table, and `check_page` also remembers decisions per window for its
 * last page. `add_capability` swaps in an extended table and forgets those decisions.
 */
#include "config/acl.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "site/site.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/commands.hpp"
#include "core/json.hpp"

namespace quillomar::config::acl {

namespace {

// ---- framework manifests -------------------------------------------------------------------

struct CoreFacility {
    std::string_view name;  // manifest key without "core:"
    // Each of these gets allow/deny permissions and is listed as "allow-..." in the facility's
    // default set.
    std::vector<std::string_view> default_commands;
    std::vector<std::string_view> other_commands;  // known, but outside the default set
};

// Built once on the first call; the function-local static is initialised safely even under
// concurrent first calls.
const std::vector<CoreFacility>& core_facilities() {
    static const std::vector<CoreFacility> facilities = {
        {"app",
         {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"},
         {}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"},
         {}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"resources", {"close"}, {}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
         {}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}, {}},
        {"window",
         {"get_all_windows",    "scale_factor",
          "inner_position",     "outer_position",
          "inner_size",         "outer_size",
          "is_fullscreen",      "is_minimized",
          "is_maximized",       "is_focused",
          "is_decorated",       "is_resizable",
          "is_maximizable",     "is_minimizable",
          "is_closable",        "is_visible",
          "is_enabled",         "title",
          "current_monitor",    "primary_monitor",
          "monitor_from_point", "available_monitors",
          "cursor_position",    "theme",
          "is_always_on_top",   "activity_name",
          "scene_identifier",   "internal_toggle_maximize"},
         {"start_dragging"}},
    };
    return facilities;
}

// Members of "core:default", in the order the framework lists them.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

// Facilities that the shell installs; the capabilities name none of their permissions.
constexpr std::array<std::string_view, 7> kFacilityManifests = {"autostart", "deep-link", "dialog",      "notification",
                                                                "opener",    "updater",   "window-state"};

// For example, the prefix "allow-" with "set_text" gives "allow-set-text".
std::string dashed(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

// The allow permission lists the command as allowed and the deny permission lists it as denied.
// Calling this again for the same command overwrites both with identical entries.
void add_command_permissions(Manifest& m, std::string_view command) {
    std::string allow = dashed("allow-", command), deny = dashed("deny-", command);
    m.permissions[allow] = Permission{allow, {std::string(command)}, {}};
    m.permissions[deny] = Permission{deny, {}, {std::string(command)}};
}

// ---- patterns ------------------------------------------------------------------------------

// Wildcard match where only '*' is special (any run, the empty one included).
bool glob_match(std::string_view pattern, std::string_view text) {
    // Backtracks only to the most recent star, which is enough when '*' is the only special
    // character. For example, "/a*c" against "/abc": '/' and 'a' match, the star is recorded, 'c'
    // fails on 'b', the star absorbs 'b', and then 'c' matches 'c'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ASCII only, so the result never depends on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// There are no brackets, '*' or '@', so IPv6 literals, wildcards and userinfo never pass as host
// characters.
bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

// Scheme (lower-cased) and the rest after ':'; none when the text has no valid scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return std::pair{ascii_lower(text.substr(0, colon)), text.substr(colon + 1)};
}

// The digit check rejects an empty string and any sign. A value that is too long for `unsigned`
// makes `from_chars` fail, and anything above 65535 is refused. "080" reads as 80.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The parts of a page address that remote patterns look at. Deliberately strict: an address
// this reader is not sure about (userinfo, percent-encoded or non-ASCII hosts, odd characters)
// gives none, and then no pattern matches it.
struct PageUrl {
    std::string scheme, host, path;
    std::optional<std::uint16_t> port;  // effective: the default port when none is written
};

std::optional<PageUrl> read_page_url(std::string_view url) {
    auto parsed = Url::parse(url);
    // Credentials in a page address are never a page of ours.
    if (!parsed || !parsed->has_host() || parsed->has_opaque_path() || !parsed->username().empty() ||
        !parsed->password().empty())
        return std::nullopt;
    PageUrl out;
    out.scheme = parsed->scheme();
    out.host = parsed->host();
    out.port = parsed->port_or_known_default();
    out.path = parsed->path().empty() ? "/" : parsed->path();
    return out;
}

// ---- capability JSON -----------------------------------------------------------------------

Result<std::vector<std::string>> string_list(const Json& obj, std::string_view key, std::string_view owner) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    if (!it->is_array()) return fail(fmt::format("{}: \"{}\" must be an array of strings", owner, key));
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(fmt::format("{}: \"{}\" must be an array of strings", owner, key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Compared exactly, case included.
constexpr std::array<std::string_view, 5> kPlatforms = {"linux", "macOS", "windows", "android", "iOS"};

// The identifier must be a non-empty string, and any key outside the known set rejects the whole
// capability. "remote" must hold exactly the one key "urls". If "windows" and "webviews" are both
// absent, the grant records match no label, so the capability grants nothing.
Result<Capability> read_capability(const Json& obj) {
    if (!obj.is_object()) return fail("capability must be a JSON object");
    auto id = obj.find("identifier");
    if (id == obj.end() || !id->is_string() || id->get<std::string>().empty())
        return fail("capability needs a non-empty string \"identifier\"");
    Capability cap;
    cap.identifier = id->get<std::string>();
    const std::string owner = fmt::format("capability {}", cap.identifier);

    static const std::set<std::string, std::less<>> known = {
        "$schema", "identifier", "description", "local", "windows", "webviews", "remote", "permissions", "platforms"};
    for (const auto& [key, _] : obj.items())
        if (!known.contains(key)) return fail(fmt::format("{}: unknown key \"{}\"", owner, key));

    if (auto d = obj.find("description"); d != obj.end()) {
        if (!d->is_string()) return fail(owner + ": \"description\" must be a string");
        cap.description = d->get<std::string>();
    }
    if (auto l = obj.find("local"); l != obj.end()) {
        if (!l->is_boolean()) return fail(owner + ": \"local\" must be a boolean");
        cap.local = l->get<bool>();
    }
    auto windows = string_list(obj, "windows", owner);
    if (!windows) return fail(windows.error());
    cap.windows = std::move(*windows);
    auto webviews = string_list(obj, "webviews", owner);
    if (!webviews) return fail(webviews.error());
    cap.webviews = std::move(*webviews);
    if (auto r = obj.find("remote"); r != obj.end()) {
        if (!r->is_object() || !r->contains("urls") || r->size() != 1)
            return fail(owner + ": \"remote\" must be an object with the one key \"urls\"");
        auto urls = string_list(*r, "urls", owner + " remote");
        if (!urls) return fail(urls.error());
        cap.remote_urls = std::move(*urls);
    }
    // Checked separately because `string_list` would accept a missing key as an empty list. An
    // empty array is allowed.
    if (!obj.contains("permissions")) return fail(owner + ": \"permissions\" is missing");
    auto permissions = string_list(obj, "permissions", owner);
    if (!permissions) return fail(permissions.error());
    cap.permissions = std::move(*permissions);
    // A present but empty "platforms" list is kept as such, and `applies_on_linux` then refuses
    // the capability.
    if (obj.contains("platforms")) {
        auto platforms = string_list(obj, "platforms", owner);
        if (!platforms) return fail(platforms.error());
        for (const auto& p : *platforms)
            if (std::ranges::find(kPlatforms, p) == kPlatforms.end())
                return fail(fmt::format("{}: unknown platform \"{}\"", owner, p));
        cap.platforms = std::move(*platforms);
    }
    return cap;
}

// ---- resolution ----------------------------------------------------------------------------

std::string command_key(std::string_view manifest, std::string_view command) {
    // Commands of the app manifest keep their bare name. Others become "plugin:FACILITY|COMMAND"
    // with any "core:" dropped: "core:window" with "is_visible" gives "plugin:window|is_visible",
    // and "dialog" with "open" gives "plugin:dialog|open".
    if (manifest == kAppManifest) return std::string(command);
    std::string_view facility = manifest;
    if (facility.starts_with("core:")) facility.remove_prefix(5);
    return fmt::format("plugin:{}|{}", facility, command);
}

struct Resolved {
    std::vector<std::string> allow, deny;  // command keys, first occurrence order
};

// A linear search keeps the first-occurrence order that `Resolved` promises.
void push_unique(std::vector<std::string>& keys, std::string key) {
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
}

// Expands one permission reference (a set recursively) into the commands it allows and denies.
Result<void> expand(const Manifests& manifests, std::string_view manifest_key, std::string_view id,
                    std::string_view reference, std::set<std::string>& seen, Resolved& out) {
    // Errors name the top-level `reference` the caller started from, not the nested member being
    // expanded.
    auto m = manifests.find(std::string(manifest_key));
    if (m == manifests.end())
        return fail(fmt::format("permission {} names the unknown manifest {}", reference, manifest_key));
    std::string full = fmt::format("{}:{}", manifest_key, id);
    if (!seen.insert(full).second) return {};  // already expanded (or a cycle)

    const Manifest& manifest = m->second;
    const PermissionSet* set = nullptr;
    // For "default", a manifest's default set takes precedence. After that, a single permission is
    // tried before a named set.
    if (id == "default" && manifest.default_set) {
        set = &*manifest.default_set;
    } else if (auto p = manifest.permissions.find(std::string(id)); p != manifest.permissions.end()) {
        for (const auto& c : p->second.commands_allow) push_unique(out.allow, command_key(manifest_key, c));
        for (const auto& c : p->second.commands_deny) push_unique(out.deny, command_key(manifest_key, c));
        return {};
    } else if (auto s = manifest.sets.find(std::string(id)); s != manifest.sets.end()) {
        set = &s->second;
    }
    if (!set) return fail(fmt::format("unknown permission {}", reference));
    for (const auto& member : set->permissions) {
        // A member without ':' stays in the current manifest. Otherwise it splits at the last
        // colon, so "core:window:default" means manifest "core:window" and id "default".
        std::size_t colon = member.rfind(':');
        auto r = colon == std::string::npos ? expand(manifests, manifest_key, member, reference, seen, out)
                                            : expand(manifests, std::string_view(member).substr(0, colon),
                                                     std::string_view(member).substr(colon + 1), reference, seen, out);
        // The first failure stops the expansion. Keys already pushed stay in `out`, but `resolve`
        // discards them along with the failure.
        if (!r) return r;
    }
    return {};
}

}  // namespace

// ---- manifests -----------------------------------------------------------------------------

Manifest app_manifest() {
    // There is no default set, so the reference "default" on this manifest fails as an unknown
    // permission.
    Manifest m;
    for (std::string_view command : kCommandNames) add_command_permissions(m, command);
    return m;
}

Manifests builtin_manifests() {
    Manifests all;
    all.emplace(kAppManifest, app_manifest());
    // These manifests are empty, so any permission named in them fails as unknown even though the
    // manifest name is accepted.
    for (std::string_view name : kFacilityManifests) all.emplace(name, Manifest{});

    Manifest core;
    // "core:default" expands through these members into each facility's own default set.
    core.default_set = PermissionSet{"default", {kCoreDefaultMembers.begin(), kCoreDefaultMembers.end()}};
    all.emplace("core", std::move(core));
    for (const auto& facility : core_facilities()) {
        Manifest m;
        PermissionSet defaults{"default", {}};
        for (std::string_view command : facility.default_commands) {
            add_command_permissions(m, command);
            defaults.permissions.push_back(dashed("allow-", command));
        }
        // These commands get permissions but stay out of the default set; for example,
        // "start_dragging" needs an explicit "core:window:allow-start-dragging".
        for (std::string_view command : facility.other_commands) add_command_permissions(m, command);
        m.default_set = std::move(defaults);
        all.emplace(fmt::format("core:{}", facility.name), std::move(m));
    }
    return all;
}

// ---- patterns ------------------------------------------------------------------------------

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto bad = [&](std::string_view why) { return fail(fmt::format("invalid URL pattern \"{}\": {}", text, why)); };
    // Bytes up to 0x20 and from 0x7F upward are refused, which covers spaces, control characters,
    // DEL and every non-ASCII byte.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F) return bad("it holds a space, control or non-ASCII character");
    auto split = split_scheme(text);
    if (!split || !split->second.starts_with("//")) return bad("expected scheme://host/path");
    UrlPattern p;
    p.text_ = std::string(text);
    p.scheme_ = std::move(split->first);
    std::string_view rest = split->second.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash == std::string_view::npos) return bad("expected a path such as \"/*\" after the host");
    std::string_view path = rest.substr(slash);

    std::string_view host = authority;
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        // With "*" the port is never compared. `port_` stays unset, but `matches` skips the
        // comparison.
        if (port == "*") {
            p.any_port_ = true;
        } else if (auto n = parse_port(port)) {
            p.port_ = n;
        } else {
            return bad("the port must be a number up to 65535 or \"*\"");
        }
    } else {
        p.port_ = Url::default_port(p.scheme_);
    }
    if (host.empty() || !std::ranges::all_of(host, is_host_char))
        return bad("the host must be a plain host name (no wildcard, userinfo or brackets)");
    p.host_ = ascii_lower(host);
    // These characters are refused, so '*' is the only wildcard left in the path.
    if (path.find_first_of(":(){}?+#\\") != std::string_view::npos)
        return bad("only literal characters and \"*\" are supported in the path");
    p.path_ = std::string(path);
    return p;
}

// The page's scheme and host must equal the pattern's lower-cased ones exactly. Only the path is
// globbed, so a query or fragment never takes part.
bool UrlPattern::matches(std::string_view url) const {
    auto page = read_page_url(url);
    if (!page || page->scheme != scheme_ || page->host != host_) return false;
    if (!any_port_ && page->port != port_) return false;
    return glob_match(path_, page->path);
}

// The page counts as local exactly when `is_embedded_page` says so; the URL is kept as given.
PageOrigin PageOrigin::of(std::string_view url) { return PageOrigin{is_embedded_page(url), std::string(url)}; }

// ---- capabilities --------------------------------------------------------------------------

bool Capability::applies_on_linux() const {
    // With no platform list, the capability applies; with a list, it applies only if the list
    // contains "linux".
    return !platforms || std::ranges::find(*platforms, "linux") != platforms->end();
}

// Accepts three shapes: an array of capabilities, an object whose only key is "capabilities"
// (holding an array), or a single capability object. Any bad item fails the whole file.
Result<std::vector<Capability>> parse_capability_file(std::string_view json_text) {
    auto doc = parse_json(json_text);
    if (!doc) return fail(doc.error());
    const Json* list = nullptr;
    if (doc->is_array()) {
        list = &*doc;
    } else if (doc->is_object() && !doc->contains("identifier") && doc->contains("capabilities")) {
        if (doc->size() != 1 || !(*doc)["capabilities"].is_array())
            return fail("a capability list must be {\"capabilities\": [...]}");
        list = &(*doc)["capabilities"];
    }
    std::vector<Capability> out;
    if (!list) {
        auto cap = read_capability(*doc);
        if (!cap) return fail(cap.error());
        out.push_back(std::move(*cap));
        return out;
    }
    for (const auto& item : *list) {
        auto cap = read_capability(item);
        if (!cap) return fail(cap.error());
        out.push_back(std::move(*cap));
    }
    return out;
}

// ---- grant table ---------------------------------------------------------------------------

bool GrantRecord::matches(std::string_view window, std::string_view webview, const PageOrigin& page) const {
    // A record with a remote pattern matches only non-local pages whose URL fits the pattern. A
    // record without one matches only local pages.
    bool context = remote ? (!page.local && remote->matches(page.url)) : page.local;
    if (!context) return false;
    auto hit = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
    };
    // A match on either the webview label or the window label is enough.
    return hit(webviews, webview) || hit(windows, window);
}

// Counts records, not commands. A command granted by two contexts counts twice.
std::size_t GrantTable::record_count() const {
    std::size_t n = 0;
    for (const auto& [_, records] : allowed) n += records.size();
    for (const auto& [_, records] : denied) n += records.size();
    return n;
}

// Each reference gets its own `seen` set, so a permission reached twice is expanded twice;
// `push_unique` still keeps every key once. A reference without ':' belongs to the app manifest.
Result<void> resolve(const Capability& capability, const Manifests& manifests, GrantTable& table) {
    Resolved commands;
    for (const auto& reference : capability.permissions) {
        std::set<std::string> seen;
        std::size_t colon = reference.rfind(':');
        auto r = colon == std::string::npos
                     ? expand(manifests, kAppManifest, reference, reference, seen, commands)
                     : expand(manifests, std::string_view(reference).substr(0, colon),
                              std::string_view(reference).substr(colon + 1), reference, seen, commands);
        if (!r) return fail(fmt::format("capability {}: {}", capability.identifier, r.error()));
    }

    // Every context of the capability: local first, then each remote pattern in order.
    std::vector<GrantRecord> contexts;
    std::vector<LabelPattern> windows(capability.windows.begin(), capability.windows.end());
    std::vector<LabelPattern> webviews(capability.webviews.begin(), capability.webviews.end());
    // The local record comes first. A capability that is not local and has no remote URLs produces
    // no contexts and therefore adds nothing to the table.
    if (capability.local) contexts.push_back(GrantRecord{capability.identifier, std::nullopt, windows, webviews});
    for (const auto& text : capability.remote_urls) {
        // All URL patterns are parsed before the table is touched, so a bad pattern leaves the
        // table unchanged.
        auto pattern = UrlPattern::parse(text);
        if (!pattern) return fail(fmt::format("capability {}: {}", capability.identifier, pattern.error()));
        contexts.push_back(GrantRecord{capability.identifier, std::move(*pattern), windows, webviews});
    }

    // Each command key gets one record per context. For example, 3 allowed commands with a local
    // context and 2 remote patterns add 9 records.
    for (const auto& key : commands.allow)
        for (const auto& record : contexts) table.allowed[key].push_back(record);
    for (const auto& key : commands.deny)
        for (const auto& record : contexts) table.denied[key].push_back(record);
    return {};
}

std::string refusal_text(std::string_view command_key) {
    return fmt::format("Command {} not allowed by ACL", excerpt(command_key));
}

// ---- authority -----------------------------------------------------------------------------

struct CommandAuthority::State {
    Manifests manifests;
    mutable std::shared_mutex mu;
    GrantTable table;
    std::set<std::string> capabilities;  // identifiers already resolved

    // Decisions for the page a window last called from; cleared with the table's changes.
    struct Remembered {
        std::string webview, url;
        PageOrigin page;
        std::map<std::string, bool, std::less<>> allowed;  // by command key
    };
    // Separate from `mu` because `check_page` holds `mu` only shared, so several readers can
    // update the memo at once.
    mutable std::mutex memo_mu;
    mutable std::map<std::string, Remembered, std::less<>> memo;  // by window label

    // Under `mu`, shared or alone.
    bool allows(std::string_view command_key, std::string_view window, std::string_view webview,
                const PageOrigin& page) const {
        auto any_match = [&](const std::map<std::string, std::vector<GrantRecord>>& records) {
            auto it = records.find(std::string(command_key));
            return it != records.end() && std::ranges::any_of(it->second, [&](const GrantRecord& r) {
                       return r.matches(window, webview, page);
                   });
        };
        return !any_match(table.denied) && any_match(table.allowed);
    }
};

CommandAuthority::CommandAuthority(std::unique_ptr<State> state) : state_(std::move(state)) {}
CommandAuthority::CommandAuthority(CommandAuthority&&) noexcept = default;
CommandAuthority& CommandAuthority::operator=(CommandAuthority&&) noexcept = default;
CommandAuthority::~CommandAuthority() = default;

// A stable sort by identifier makes the order of records independent of the input order.
// Identifiers are recorded before the platform check, so a duplicate is refused even when one copy
// is for another platform. Capabilities for other platforms are recorded but never resolved.
Result<CommandAuthority> CommandAuthority::build(Manifests manifests, std::vector<Capability> capabilities) {
    auto state = std::make_unique<State>();
    state->manifests = std::move(manifests);
    std::ranges::stable_sort(capabilities, {}, &Capability::identifier);
    for (const auto& cap : capabilities) {
        if (!state->capabilities.insert(cap.identifier).second)
            return fail(fmt::format("capability identifier {} is used twice", cap.identifier));
        if (!cap.applies_on_linux()) continue;
        if (auto r = resolve(cap, state->manifests, state->table); !r) return fail(r.error());
    }
    return CommandAuthority(std::move(state));
}

// Consults the table directly and leaves the per-window memo alone.
Result<void> CommandAuthority::check(std::string_view command_key, std::string_view window, std::string_view webview,
                                     const PageOrigin& page) const {
    std::shared_lock lock(state_->mu);
    if (!state_->allows(command_key, window, webview, page)) return fail(refusal_text(command_key));
    return {};
}

Result<void> CommandAuthority::check_page(std::string_view command_key, std::string_view window,
                                          std::string_view webview, std::string_view url) const {
    constexpr std::size_t kWindows = 32;  // labels of closed windows are let go past this
    constexpr std::size_t kNames = 256;   // well above the number of commands
    // Locks in the same order as `add_capability`: `mu` first, then `memo_mu`.
    std::shared_lock lock(state_->mu);
    auto& st = *state_;
    std::lock_guard memo_lock(st.memo_mu);
    auto slot = st.memo.find(window);
    if (slot == st.memo.end()) {
        // Dropping every remembered window, rather than one, keeps the memo bounded with no
        // eviction order to maintain.
        if (st.memo.size() >= kWindows) st.memo.clear();
        slot = st.memo.emplace(std::string(window), State::Remembered{}).first;
    }
    auto& r = slot->second;
    // A new slot has an empty `page.url`, so the page is also read when the first URL and webview
    // happen to be empty.
    if (r.url != url || r.webview != webview || r.page.url.empty()) {
        r.webview = std::string(webview);
        r.url = std::string(url);
        r.page = PageOrigin::of(url);
        r.allowed.clear();
    }
    auto known = r.allowed.find(command_key);
    bool allowed = false;
    if (known != r.allowed.end()) {
        allowed = known->second;
    } else {
        allowed = st.allows(command_key, window, webview, r.page);
        // Names come from the page before anyone looks them up: remember a bounded number.
        if (r.allowed.size() < kNames) r.allowed.emplace(std::string(command_key), allowed);
    }
    if (!allowed) return fail(refusal_text(command_key));
    return {};
}

// The file is parsed before the lock is taken. Checks and resolution run on copies, so any failure
// leaves the table and the identifiers as they were. An identifier that repeats one already
// present, or one earlier in the same file, is refused.
Result<void> CommandAuthority::add_capability(std::string_view json_text) {
    auto caps = parse_capability_file(json_text);
    if (!caps) return fail(caps.error());
    std::unique_lock lock(state_->mu);
    GrantTable table = state_->table;
    std::set<std::string> ids = state_->capabilities;
    for (const auto& cap : *caps) {
        if (!ids.insert(cap.identifier).second)
            return fail(fmt::format("capability identifier {} is already present", cap.identifier));
        if (!cap.applies_on_linux()) continue;
        if (auto r = resolve(cap, state_->manifests, table); !r) return fail(r.error());
    }
    state_->table = std::move(table);
    state_->capabilities = std::move(ids);
    // Remembered decisions could differ under the new table, so all of them are dropped.
    std::lock_guard memo_lock(state_->memo_mu);
    state_->memo.clear();
    return {};
}

// Returned without a lock; nothing here changes the manifests after `build`.
const Manifests& CommandAuthority::manifests() const { return state_->manifests; }

// Returns a copy taken under the shared lock, so later `add_capability` calls do not change it.
GrantTable CommandAuthority::grants() const {
    std::shared_lock lock(state_->mu);
    return state_->table;
}

}  // namespace quillomar::config::acl
