/*
 * Checks the compiled command authority: which window label, on which page address, may call which
 * command. It also covers the shape of the grant table built from the compiled capability files,
 * the window-label and URL pattern matchers, the rule that only the qmapp scheme is local, and
 * capabilities added at run time. compiled_authority builds a fresh authority for each test, which
 * then queries check or check_page with a command key, the window and webview labels and a page
 * origin. Expected sets are built from the core default list, the table's command names and a few
 * fixed extras, and compared key by key.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "config/acl.hpp"
#include "config/commands.hpp"
#include "config/config.hpp"

using namespace quillomar::config;
using acl::PageOrigin;

namespace {

// Compiles the built-in configuration from empty inputs and moves the resulting authority out of
// the returned context.
acl::CommandAuthority compiled_authority() {
    auto context = run_inner({});
    EXPECT_TRUE(context) << context.error();
    return std::move(context->authority);
}

// The 92 commands of the core default set, by facility.
const std::map<std::string, std::string> kCoreDefault = {
    {"app",
     "version name framework_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows"},
    {"event", "listen unlisten emit emit_to"},
    {"image", "new from_bytes from_path rgba size"},
    {"menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
     "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"resources", "close"},
    {"tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
     "set_temp_dir_path set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
    {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
     "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
     "is_maximizable is_minimizable is_closable is_visible is_enabled title current_monitor "
     "primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top activity_name scene_identifier internal_toggle_maximize"},
};

using Keys = std::set<std::string>;

// Expands each facility's space-separated list into keys of the form plugin:<facility>|<command>;
// for example, window's is_focused becomes plugin:window|is_focused.
Keys core_default_keys() {
    Keys keys;
    for (const auto& [facility, commands] : kCoreDefault) {
        std::istringstream in(commands);
        for (std::string c; in >> c;) keys.insert(fmt::format("plugin:{}|{}", facility, c));
    }
    return keys;
}

// Dragging is granted outside the core set, to the startup page and to web app windows. Maximizing
// is part of core and is additionally granted to web app windows.
const std::string kDrag = "plugin:window|start_dragging";
const std::string kMaximize = "plugin:window|internal_toggle_maximize";
// Commands only the startup page may call; together with kPrefsOnly, they are excluded from the
// site bridge set.
const Keys kStartupOnly = {"confirm_folder_access", "folder_access_note", "open_local_folder"};
const Keys kPrefsOnly = {"choose_download_dir", "get_preferences", "set_preferences"};

// Every table command except the startup-only and preferences-only ones, which the test expects to
// be 34.
Keys site_bridge_keys() {
    Keys keys;
    for (std::string_view c : kCommandNames)
        if (!kStartupOnly.contains(std::string(c)) && !kPrefsOnly.contains(std::string(c))) keys.emplace(c);
    return keys;
}

Keys unite(std::initializer_list<Keys> parts) {
    Keys out;
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Grants, WhoMayCallWhat) {
    const auto authority = compiled_authority();
    const std::string h(service_host());
    const Keys core = core_default_keys();
    // Guards the literal list above, which must expand to exactly 92 keys.
    ASSERT_EQ(core.size(), 92u);
    const Keys site = site_bridge_keys();
    ASSERT_EQ(site.size(), 34u);

    // The startup page gets the site bridge, its three own commands, all of core and dragging. The
    // settings page gets only core and the preferences commands. A web app window gets only the
    // bridge plus drag and maximize.
    const Keys startup_page = unite({site, kStartupOnly, core, {kDrag}});
    const Keys settings_page = unite({kPrefsOnly, core});
    const Keys web_app = unite({site, {kDrag, kMaximize}});
    const Keys nothing;

    struct Row {
        std::string window, url;
        const Keys& allowed;
    };
    // Each row pairs a window label and an address with the exact set it must be granted. https on
    // the service host or its www host is allowed with label main or window- followed by anything,
    // on the default port and with any host case. Other schemes, ports, subdomains, user info or
    // labels get nothing, and so do the preferences label off its own page and local pages under
    // other labels.
    const Row rows[] = {
        {"main", "qmapp://localhost/index.html", startup_page},
        {"preferences", "qmapp://localhost/preferences.html", settings_page},
        {"window-1", "qmapp://localhost/index.html", web_app},
        {"window-", "qmapp://localhost/index.html", web_app},
        {"main", "https://" + h + "/", web_app},
        {"main", "https://" + h + "/projects/7?tab=a#top", web_app},
        {"main", "https://" + h, web_app},
        {"window-3", "https://www." + h + "/x", web_app},
        {"window-12", "https://" + h + ":443/", web_app},
        {"window-2", "https://WWW." + h + "/", web_app},
        {"preferences", "https://" + h + "/", nothing},
        {"main", "http://" + h + "/", nothing},
        {"main", "https://" + h + ":8443/", nothing},
        {"window-1", "https://api." + h + "/", nothing},
        {"main", "https://" + h + ".evil.example/", nothing},
        {"main", "https://user@" + h + "/", nothing},
        {"window-1", "https://pay.example.com/checkout", nothing},
        {"main", "qmlocal://localhost/b1/page.html", nothing},
        {"window-1", "qmlocal://localhost/b1/page.html", nothing},
        {"main", "about:blank", nothing},
        {"settings", "qmapp://localhost/index.html", nothing},
        {"Main", "qmapp://localhost/index.html", nothing},
        {"window", "https://" + h + "/", nothing},
        {"xwindow-1", "https://" + h + "/", nothing},
        {"", "qmapp://localhost/index.html", nothing},
    };

    // The three sets unite to 133 keys. Eleven names that nothing grants are added, so every row
    // also checks refusals.
    Keys keys = unite({startup_page, settings_page, web_app});
    ASSERT_EQ(keys.size(), 133u);
    // Commands that nothing grants, the framework's own page scripts' included.
    for (const char* k : {"plugin:window|close", "plugin:window|set_size", "plugin:app|quit", "plugin:dialog|message",
                          "plugin:webview|print", "plugin:opener|open_url", "plugin:updater|check",
                          "plugin:core|default", "unknown_command", "allow-list-folders", "List_folders"})
        keys.insert(k);

    for (const auto& row : rows) {
        const PageOrigin page = PageOrigin::of(row.url);
        for (const auto& key : keys) {
            // The window label is passed as both the window and the webview label.
            auto r = authority.check(key, row.window, row.window, page);
            const bool expected = row.allowed.contains(key);
            EXPECT_EQ(r.has_value(), expected) << key << " from " << row.window << " on " << row.url;
            if (!r) {
                // Every refusal carries the same message form, whatever the reason.
                EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", key));
            }
        }
    }
}

TEST(Grants, TableShape) {
    const acl::GrantTable table = compiled_authority().grants();
    EXPECT_EQ(table.allowed.size(), 133u);
    // The 133 keys hold 300 records in all, because a key granted by several capabilities or
    // remote patterns keeps one record for each.
    EXPECT_EQ(table.record_count(), 300u);
    EXPECT_TRUE(table.denied.empty());

    std::map<std::size_t, std::size_t> keys_by_count;
    std::map<std::string, std::size_t> keys_by_capability;
    for (const auto& [key, records] : table.allowed) {
        ++keys_by_count[records.size()];
        std::set<std::string> caps;
        for (const auto& r : records) caps.insert(r.capability);
        for (const auto& c : caps) ++keys_by_capability[c];
    }
    // Records per key: 6×1 + 91×2 + 33×3 + 2×4 + 1×5 = 300, over 6 + 91 + 33 + 2 + 1 = 133 keys.
    EXPECT_EQ(keys_by_count, (std::map<std::size_t, std::size_t>{{1, 6}, {2, 91}, {3, 33}, {4, 2}, {5, 1}}));
    // Counts, for each capability, the keys it grants at least once.
    EXPECT_EQ(keys_by_capability, (std::map<std::string, std::size_t>{
                                      {"main-startup", 97}, {"preferences-window", 95}, {"site-bridge", 36}}));

    // Renders each record of a key as its capability, then its remote pattern or "local", then its
    // window patterns.
    auto describe = [&](const std::string& key) {
        std::vector<std::string> out;
        for (const auto& r : table.allowed.at(key)) {
            std::string windows;
            for (const auto& w : r.windows) windows += " " + w.text();
            out.push_back(r.capability + " " + (r.remote ? r.remote->text() : "local") + windows);
        }
        return out;
    };
    const std::string h(service_host());
    const std::vector<std::string> site_records = {
        "site-bridge local main window-*",
        "site-bridge https://" + h + "/* main window-*",
        "site-bridge https://www." + h + "/* main window-*",
    };
    // list_folders and dragging carry four records: main-startup locally for main, and site-bridge
    // once locally and once per allowed https host. Maximize adds the preferences record as its
    // second entry, making it the only key with five records.
    std::vector<std::string> expected = {"main-startup local main"};
    expected.insert(expected.end(), site_records.begin(), site_records.end());
    EXPECT_EQ(describe("list_folders"), expected);
    EXPECT_EQ(describe(kDrag), expected);
    expected.insert(expected.begin() + 1, "preferences-window local preferences");
    EXPECT_EQ(describe(kMaximize), expected);

    // No key of the listed facilities is granted, and no record limits webviews.
    for (const auto& [key, records] : table.allowed) {
        for (const char* facility :
             {"autostart", "deep-link", "dialog", "notification", "opener", "updater", "window-state"})
            EXPECT_FALSE(key.starts_with(fmt::format("plugin:{}|", facility))) << key;
        for (const auto& r : records) EXPECT_TRUE(r.webviews.empty());
    }
    // Every table command is granted somewhere.
    for (std::string_view c : kCommandNames) EXPECT_TRUE(table.allowed.contains(std::string(c))) << c;
}

TEST(Grants, CompiledCapabilitiesApplyOnLinux) {
    const auto inputs = compiled_inputs();
    std::set<std::string> ids;
    // Each compiled capability file must parse, name its platforms, apply on Linux and hold no
    // deny- permission; together they define exactly three identifiers.
    for (const auto& text : inputs.capability_files) {
        auto caps = acl::parse_capability_file(text);
        ASSERT_TRUE(caps) << caps.error();
        for (const auto& cap : *caps) {
            ids.insert(cap.identifier);
            ASSERT_TRUE(cap.platforms);
            EXPECT_TRUE(cap.applies_on_linux()) << cap.identifier;
            for (const auto& p : cap.permissions) EXPECT_FALSE(p.starts_with("deny-")) << p;
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"main-startup", "preferences-window", "site-bridge"}));
}

TEST(Patterns, WindowLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // Only * is a wildcard, matching any run of characters including an empty one. Matching is
    // case-sensitive and covers the whole label, and ? and [ ] are literal characters.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "", false},
        {"window-*", "window-", true},
        {"window-*", "window-17", true},
        {"window-*", "Window-1", false},
        {"window-*", "window", false},
        {"window-*", "awindow-1", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abcb", false},
        {"w?n", "win", false},
        {"w?n", "w?n", true},
        {"[ab]", "a", false},
        {"*-*", "window-1", true},
        {"**", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acl::LabelPattern(c.pattern).matches(c.label), c.match) << c.pattern << " ~ " << c.label;
}

TEST(Patterns, RemoteUrls) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"https://example.com/*", "https://example.com/", true},
        {"https://example.com/*", "https://example.com", true},
        {"https://example.com/*", "https://example.com/a/b?q=1#f", true},
        {"https://example.com/*", "https://EXAMPLE.com/a", true},
        {"https://example.com/*", "HTTPS://example.com/a", true},
        {"https://example.com/*", "https://example.com:443/a", true},
        {"https://example.com/*", "https://example.com:/a", true},
        {"https://example.com/*", "https://example.com:8443/a", false},
        {"https://example.com/*", "http://example.com/a", false},
        {"https://example.com/*", "https://www.example.com/a", false},
        {"https://example.com/*", "https://example.com.evil.net/a", false},
        {"https://example.com/*", "https://example.com./a", false},
        {"https://example.com/*", "https://u:p@example.com/a", false},
        {"https://example.com/*", "https://evil.net\\@example.com/a", false},
        // Addresses are read as browsers read them: these two are https://example.com/a.
        {"https://example.com/*", "https://exa%6Dple.com/a", true},
        {"https://example.com/*", "https://example.com:99999/a", false},
        {"https://example.com/*", "https:example.com/a", true},
        {"https://example.com/*", "https://ex%61mple.com.evil.net/a", false},
        {"https://example.com/*", "", false},
        {"http://localhost:*/*", "http://localhost:3015/app", true},
        {"http://localhost:*/*", "http://localhost/app", true},
        {"http://localhost:*/*", "https://localhost:3015/app", false},
        {"http://127.0.0.1:*/*", "http://127.0.0.1:5173/", true},
        {"http://127.0.0.1:*/*", "http://127.0.0.2:5173/", false},
        {"http://localhost:3015/*", "http://localhost:3015/x", true},
        {"http://localhost:3015/*", "http://localhost:3016/x", false},
        {"http://localhost:80/*", "http://localhost/x", true},
        {"https://example.com/app/*", "https://example.com/app/x", true},
        {"https://example.com/app/*", "https://example.com/other", false},
        {"https://example.com/app", "https://example.com/app?x=1", true},
        {"https://example.com/app", "https://example.com/app/", false},
    };
    for (const auto& c : cases) {
        auto p = acl::UrlPattern::parse(c.pattern);
        ASSERT_TRUE(p) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " ~ " << c.url;
    }
    // Refused at parse: a missing scheme or path, wildcard hosts, user info, bad or out-of-range
    // ports, path parameters, queries, fragments, spaces and bracketed hosts; each error starts
    // with "invalid URL pattern".
    for (const char* bad :
         {"", "example.com/*", "https://example.com", "https://*.example.com/*", "https://user@example.com/*",
          "https://example.com:abc/*", "https://example.com:70000/*", "https://example.com/:id",
          "https://example.com/*?q=1", "https://example.com/*#f", "https:// example.com/*", "https://[::1]/*"}) {
        auto p = acl::UrlPattern::parse(bad);
        EXPECT_FALSE(p) << bad;
        if (!p) {
            EXPECT_TRUE(p.error().starts_with("invalid URL pattern")) << p.error();
        }
    }
}

// Only qmapp is local, in any letter case; qmlocal, file, about and a bare scheme name are not.
TEST(Patterns, OnlyTheApplicationSchemeIsLocal) {
    EXPECT_TRUE(PageOrigin::of("qmapp://localhost/index.html").local);
    EXPECT_TRUE(PageOrigin::of("QMAPP://localhost/preferences.html").local);
    for (const char* url :
         {"qmlocal://localhost/b/x.html", "https://quillomar.app/", "about:blank", "qmapp", "file:///tmp/x.html", ""})
        EXPECT_FALSE(PageOrigin::of(url).local) << url;
}

TEST(RuntimeCapability, DevBridgeAddedOnceAndBadTextRefused) {
    auto authority = compiled_authority();
    const PageOrigin dev = PageOrigin::of("http://localhost:3015/projects");
    // Before the dev capability is added, a localhost page is granted nothing.
    ASSERT_FALSE(authority.check("list_folders", "main", "main", dev));

    ASSERT_TRUE(authority.add_capability(dev_local_bridge_capability()));
    const std::size_t records = authority.grants().record_count();
    EXPECT_EQ(records, 300u + 36u * 3u);  // local, localhost and 127.0.0.1 for 36 keys
    for (const char* window : {"main", "window-4"}) {
        EXPECT_TRUE(authority.check("list_folders", window, window, dev));
        EXPECT_TRUE(authority.check("upload_parts", window, window, PageOrigin::of("http://127.0.0.1:5173/")));
        EXPECT_TRUE(authority.check(kDrag, window, window, dev));
        EXPECT_TRUE(authority.check(kMaximize, window, window, dev));
        // The dev bridge grants only the site commands plus drag and maximize, and no startup,
        // preferences or other core command.
        EXPECT_FALSE(authority.check("get_preferences", window, window, dev));
        EXPECT_FALSE(authority.check("open_local_folder", window, window, dev));
        EXPECT_FALSE(authority.check("plugin:window|is_maximized", window, window, dev));
    }
    // It applies to main and window-* labels but not to preferences, and only over http.
    EXPECT_FALSE(authority.check("list_folders", "preferences", "preferences", dev));
    EXPECT_FALSE(authority.check("list_folders", "main", "main", PageOrigin::of("https://localhost:3015/")));

    struct Bad {
        std::string text, error_part;
    };
    // Each bad text must fail with a message containing error_part and leave the record count
    // unchanged, even when a list's first entry was valid. An empty error_part matches any
    // message.
    const Bad bads[] = {
        {std::string(dev_local_bridge_capability()), "already present"},
        {R"({"identifier": "site-bridge", "windows": ["x"], "permissions": ["allow-list-folders"]})",
         "already present"},
        {"{not json", ""},
        {R"({"identifier": "x", "windows": "main", "permissions": []})", "\"windows\""},
        {R"({"identifier": "x", "windows": ["main"]})", "\"permissions\""},
        {R"({"identifier": "x", "window": ["main"], "permissions": []})", "unknown key"},
        {R"({"identifier": "x", "windows": ["main"], "permissions": ["allow-quit"]})", "unknown permission allow-quit"},
        {R"({"identifier": "x", "windows": ["main"], "permissions": ["core:window:allow-close"]})",
         "unknown permission"},
        {R"({"identifier": "x", "windows": ["main"], "permissions": ["nope:allow-x"]})", "unknown manifest"},
        {R"({"identifier": "x", "windows": ["main"], "remote": {"urls": ["https://*.evil/*"]},
             "permissions": ["allow-list-folders"]})",
         "invalid URL pattern"},
        {R"([{"identifier": "y", "windows": ["main"], "permissions": ["allow-hash-file"]},
             {"identifier": "y", "windows": ["main"], "permissions": ["allow-hash-file"]}])",
         "already present"},
    };
    for (const auto& bad : bads) {
        auto r = authority.add_capability(bad.text);
        ASSERT_FALSE(r) << bad.text;
        EXPECT_NE(r.error().find(bad.error_part), std::string::npos) << r.error();
        EXPECT_EQ(authority.grants().record_count(), records) << bad.text;
    }
    // The failed list above left "y" unregistered.
    EXPECT_TRUE(authority.add_capability(
        R"({"capabilities": [{"identifier": "y", "windows": ["other"], "local": true, "permissions": ["allow-hash-file"]}]})"));
    EXPECT_TRUE(authority.check("hash_file", "other", "other", PageOrigin::of("qmapp://localhost/index.html")));
}

TEST(RuntimeCapability, DeniesAndPlatformsAreHonoured) {
    auto authority = compiled_authority();
    const PageOrigin startup = PageOrigin::of("qmapp://localhost/index.html");
    ASSERT_TRUE(authority.check("list_folders", "main", "main", startup));
    // A capability whose platforms list only macOS must not grant get_preferences.
    ASSERT_TRUE(authority.add_capability(
        R"({"identifier": "z-mac-only", "windows": ["*"], "platforms": ["macOS"], "permissions": ["allow-get-preferences"]})"));
    EXPECT_FALSE(authority.check("get_preferences", "main", "main", startup));
    ASSERT_TRUE(authority.add_capability(
        R"({"identifier": "z-deny", "windows": ["main"], "permissions": ["deny-list-folders"]})"));
    // A deny for main overrides main's allows from the compiled capabilities, while window-1 stays
    // allowed.
    auto r = authority.check("list_folders", "main", "main", startup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command list_folders not allowed by ACL");
    EXPECT_TRUE(authority.check("list_folders", "window-1", "window-1", startup));
}

// Remembered decisions: each step must decide as the full check does, across navigations,
// other windows and capabilities added between calls from the same page.
TEST(RuntimeCapability, RememberedDecisionsFollowTheAddressAndTheTable) {
    auto authority = compiled_authority();
    struct Step {
        const char* command;
        const char* window;
        const char* url;
        const char* add;  // a capability added before the call, or null
        bool allowed;
    };
    const char* dev = "http://localhost:3015/projects";
    const std::string dev_bridge(dev_local_bridge_capability());
    const Step steps[] = {
        {"list_folders", "main", dev, nullptr, false},
        {"list_folders", "main", dev, dev_bridge.c_str(), true},
        {"list_folders", "main", "https://localhost:3015/projects", nullptr, false},
        {"list_folders", "main", "http://localhost:3015/projects#x", nullptr, true},
        {"list_folders", "main", dev, nullptr, true},
        {"get_preferences", "main", dev, nullptr, false},
        {"list_folders", "preferences", dev, nullptr, false},
        {"open_local_folder", "main", dev, nullptr, false},
        {"open_local_folder", "main", "qmapp://localhost/index.html", nullptr, true},
        {"list_folders", "main", "qmapp://localhost/index.html", R"({"identifier": "z-deny", "windows": ["main"],
             "permissions": ["deny-list-folders"]})",
         false},
        {"list_folders", "window-2", "qmapp://localhost/index.html", nullptr, true},
    };
    for (const auto& s : steps) {
        if (s.add) {
            ASSERT_TRUE(authority.add_capability(s.add));
        }
        // check_page takes the address as text and may reuse an earlier decision for that page. At
        // every step it must agree with the full check and with the expected result, including
        // right after a capability is added.
        auto remembered = authority.check_page(s.command, s.window, s.window, s.url);
        auto full = authority.check(s.command, s.window, s.window, PageOrigin::of(s.url));
        EXPECT_EQ(bool(remembered), s.allowed) << s.command << " " << s.window << " " << s.url;
        EXPECT_EQ(bool(full), s.allowed) << s.command << " " << s.window << " " << s.url;
        if (!remembered) {
            EXPECT_EQ(remembered.error(), full.error());
        }
    }  // A page that sends many made-up names (more than are remembered) still gets the same
    // decisions for the real ones afterwards.
    const std::string page = "http://localhost:3015/projects";
    // Each made-up name is refused for the same page address, and the later calls show that the
    // real command keeps its grant.
    for (int i = 0; i < 600; ++i)
        EXPECT_FALSE(authority.check_page("made_up_" + std::to_string(i), "main", "main", page));
    EXPECT_TRUE(authority.check_page("list_folders", "main", "main", page));
    EXPECT_FALSE(authority.check_page("made_up_0", "main", "main", page));
}
