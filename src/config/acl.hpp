// Command permissions: permission manifests, capabilities, the grant table resolved from them
// and the check that every page call passes before any command runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillomar::config::acl {

// Manifest key of the application's own commands; capabilities name its permissions bare.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
};

// Members are identifiers of the same manifest ("allow-listen") or, when they hold a colon,
// of another one ("core:event:default").
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;       // named "default"
    std::map<std::string, Permission> permissions;  // by identifier, byte order
    std::map<std::string, PermissionSet> sets;
};

using Manifests = std::map<std::string, Manifest>;

// "__app-acl__": allow-/deny- for each of the 40 commands, nothing else.
Manifest app_manifest();
// The application's manifest and the framework's 17 ("autostart", "core", "core:app", ...).
Manifests builtin_manifests();

// Window and web-view label pattern: "*" matches any run of characters, everything else
// itself, case-sensitive.
class LabelPattern {
public:
    explicit LabelPattern(std::string text) : text_(std::move(text)) {}
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Remote URL pattern: "scheme://host[:port|:*]/path", where "*" in the path matches anything.
// Without a port only the scheme's default port matches; query and fragment of the page are
// not looked at. Other pattern syntax (wildcard hosts, named groups, userinfo, query or
// fragment parts) is refused when parsing.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view text);
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_, scheme_, host_, path_;
    std::optional<std::uint16_t> port_;  // effective port; none for a scheme without a default
    bool any_port_ = false;
};

// Where the calling page comes from. Only the embedded pages (is_embedded_page) are local; every
// other page (the local-files scheme included) is remote and tested against URL patterns.
struct PageOrigin {
    bool local = false;
    std::string url;  // the page's current address

    static PageOrigin of(std::string_view url);
};

// One capability in the capability JSON format.
struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
    std::optional<std::vector<std::string>> platforms;  // none: every platform

    bool applies_on_linux() const;
};

// A capability file holds one capability object, an array of them, or {"capabilities": [...]}.
Result<std::vector<Capability>> parse_capability_file(std::string_view json_text);

struct GrantRecord {
    std::string capability;            // identifier of the capability that gave it
    std::optional<UrlPattern> remote;  // none: local pages
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;

    bool matches(std::string_view window, std::string_view webview, const PageOrigin& page) const;
};

// Keyed by command key: the bare name of an application command, or "plugin:FACILITY|name"
// (core facilities without "core:").
struct GrantTable {
    std::map<std::string, std::vector<GrantRecord>> allowed;
    std::map<std::string, std::vector<GrantRecord>> denied;

    std::size_t record_count() const;
};

// Appends the records of one capability; on failure `table` is left as it was.
Result<void> resolve(const Capability& capability, const Manifests& manifests, GrantTable& table);

// The text a refused call is rejected with.
std::string refusal_text(std::string_view command_key);

// The manifests and the grant table, behind one lock: checks share it, a run-time addition
// takes it alone.
class CommandAuthority {
public:
    // Resolves the capabilities that apply on Linux, in the order of their identifiers.
    static Result<CommandAuthority> build(Manifests manifests, std::vector<Capability> capabilities);

    CommandAuthority(CommandAuthority&&) noexcept;
    CommandAuthority& operator=(CommandAuthority&&) noexcept;
    ~CommandAuthority();

    // Ok, or the refusal text.
    Result<void> check(std::string_view command_key, std::string_view window, std::string_view webview,
                       const PageOrigin& page) const;

    // The same decision as check(command_key, window, webview, PageOrigin::of(url)), remembered
    // per window for the one page address it last asked about: calls from that page decide
    // from memory; another address (a navigation) or an added capability starts afresh.
    Result<void> check_page(std::string_view command_key, std::string_view window, std::string_view webview,
                            std::string_view url) const;

    // Adds one capability given as JSON text. Refuses a text that does not parse, an identifier
    // that is already present and a permission that no manifest has; the table is then unchanged.
    Result<void> add_capability(std::string_view json_text);

    const Manifests& manifests() const;  // never changes after build
    GrantTable grants() const;           // a copy, taken under the lock

private:
    struct State;
    explicit CommandAuthority(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillomar::config::acl
