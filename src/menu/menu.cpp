/*
 * Builds the data model of the application menu bar and turns chosen item ids into actions. layout
 * returns the submenus as plain data, and build installs them with handle as the click callback,
 * after setting up MenuState and the update-ready listener. handle maps an id through action_of.
 * Update, settings and new-window items act on the app; the rest act on the window that
 * menu_target_window returns. Zoom is one MenuState value shared by every window and guarded by
 * its mutex. An id that is in neither the action table nor a route table reaches handle as
 * Action::Nothing and does nothing here.
 */
#include "menu/menu.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "ipc/context.hpp"
#include "platform/app.hpp"
#include "prefs/window.hpp"
#include "updater/updater.hpp"

namespace quillomar::menu {

namespace {

// Both layout (ids, titles, accelerators) and route_of (routes) read this one table, so a row
// added here gets a menu item and a working route together.
constexpr std::array<GoRow, 5> kGo{{
    {"go-agent", "Agent", "CmdOrCtrl+1", "/agent"},
    {"go-glint-flow", "Glint Flow", "CmdOrCtrl+2", "/glint-flow"},
    {"go-assets", "Assets", "CmdOrCtrl+3", "/assets-library"},
    {"go-characters", "Characters", "CmdOrCtrl+4", "/characters"},
    {"go-credits", "Credits", "CmdOrCtrl+5", "/credits"},
}};

// Routes for ids outside the Go submenu. route_of searches kGo first, so an id present in both
// tables takes its kGo route.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOtherRoutes{{
    {"new-agent-session", "/agent"},
    {"feedback", "/feedback"},
    {"terms", "/tos"},
    {"privacy", "/privacy-policy"},
}};

// The same id names the item in layout and the item that set_update_ready retitles, so both must
// stay equal. action_of's table spells it out as a literal too.
constexpr std::string_view kCheckUpdates = "check-updates";
// layout uses this text as the initial title, untranslated. Later titles come from
// set_update_ready through i18n::t.
constexpr std::string_view kCheckUpdatesEn = "Check for Updates…";
constexpr std::string_view kCheckUpdatesJa = "アップデートを確認…";

using platform::kMenuSeparator;

}  // namespace

std::vector<platform::Submenu> layout() {
    std::vector<platform::Submenu> bar;
    // "about" and "quit" are in no table here, so handle maps them to Action::Nothing.
    bar.push_back({"Quillomar",
                   {{"about", "About Quillomar", "", true},
                    {kCheckUpdates, kCheckUpdatesEn, ""},
                    kMenuSeparator,
                    {"settings", "Settings…", "CmdOrCtrl+,"},
                    kMenuSeparator,
                    {"quit", "Quit", "CmdOrCtrl+Q", true}}});
    bar.push_back({"File",
                   {{"new-agent-session", "New Agent Session", "CmdOrCtrl+N"},
                    {"new-window", "New Window", "CmdOrCtrl+Shift+N"},
                    kMenuSeparator,
                    {"close-window", "Close Window", "CmdOrCtrl+W", true}}});
    // None of the Edit ids is in action_of's table or a route table, so handle treats each of them
    // as Action::Nothing.
    bar.push_back({"Edit",
                   {{"undo", "Undo", "CmdOrCtrl+Z", true, true},
                    {"redo", "Redo", "CmdOrCtrl+Shift+Z", true, true},
                    kMenuSeparator,
                    {"cut", "Cut", "CmdOrCtrl+X", true, true},
                    {"copy", "Copy", "CmdOrCtrl+C", true, true},
                    {"paste", "Paste", "CmdOrCtrl+V", true, true},
                    {"select-all", "Select All", "CmdOrCtrl+A", true, true}}});
    bar.push_back({"View",
                   {{"reload", "Reload", "CmdOrCtrl+R"},
                    {"back", "Back", "CmdOrCtrl+["},
                    {"forward", "Forward", "CmdOrCtrl+]"},
                    kMenuSeparator,
                    {"zoom-reset", "Actual Size", "CmdOrCtrl+0"},
                    // Zoom In also answers Ctrl with the "+" that Shift+= types.
                    {"zoom-in", "Zoom In", "CmdOrCtrl+=", false, false, "CmdOrCtrl++"},
                    {"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
                    kMenuSeparator,
                    {"fullscreen", "Toggle Full Screen", "F11", true}}});
    // Built from kGo, so the Go submenu's order and accelerators follow that table row for row.
    platform::Submenu go{"Go", {}};
    for (const auto& row : kGo) go.items.push_back({row.id, row.title, row.accelerator});
    bar.push_back(std::move(go));
    bar.push_back({"Window", {{"minimize", "Minimize", "CmdOrCtrl+M", true}, {"maximize", "Maximize", "", true}}});
    bar.push_back({"Help",
                   {{"open-in-browser", "Open Page in Browser", ""},
                    {"feedback", "Send Feedback", ""},
                    kMenuSeparator,
                    {"terms", "Terms of Service", ""},
                    {"privacy", "Privacy Policy", ""}}});
    return bar;
}

namespace {

// An address that does not parse leaves `current` empty, so route_url lays the route on the start
// URL instead.
void go_to(platform::Window& w, const Site& site, std::string_view route) {
    std::optional<Url> current;
    if (auto parsed = Url::parse(w.url())) current = std::move(*parsed);
    w.navigate(route_url(site, current, route).href());
}

}  // namespace

// The span views the static kGo array, so it stays valid for the whole run.
std::span<const GoRow> go_table() { return kGo; }

Action action_of(std::string_view id) {
    // The static table is built once, on the first call. Its keys view string literals, so none of
    // them dangles.
    static const std::map<std::string_view, Action> table{
        {"check-updates", Action::CheckUpdates},
        {"settings", Action::Settings},
        {"new-window", Action::NewWindow},
        {"back", Action::Back},
        {"forward", Action::Forward},
        {"reload", Action::Reload},
        {"zoom-reset", Action::ZoomReset},
        {"zoom-in", Action::ZoomIn},
        {"zoom-out", Action::ZoomOut},
        {"open-in-browser", Action::OpenInBrowser},
    };
    // Ids in the table win. Any other id with a route (Go rows, "new-agent-session", "feedback",
    // "terms", "privacy") becomes GoTo, and anything else becomes Nothing.
    if (auto it = table.find(id); it != table.end()) return it->second;
    return route_of(id) ? Action::GoTo : Action::Nothing;
}

std::optional<std::string_view> route_of(std::string_view id) {
    for (const auto& row : kGo)
        if (row.id == id) return row.route;
    for (const auto& [other, route] : kOtherRoutes)
        if (other == id) return route;
    return std::nullopt;
}

// For example, stored 1.95 steps in to 2.0 and stored 0.55 steps out to 0.5. Repeated 0.1 steps
// are not exact in binary floating point, so values drift slightly from round tenths but never
// leave [0.5, 2.0]. ZoomReset and any other action give 1.0.
double next_zoom(Action zoom_action, double stored) {
    switch (zoom_action) {
        case Action::ZoomIn: return std::min(stored + 0.1, 2.0);
        case Action::ZoomOut: return std::max(stored - 0.1, 0.5);
        default: return 1.0;
    }
}

Url route_url(const Site& site, const std::optional<Url>& current, std::string_view route) {
    // Keeping the current app address keeps its scheme, host and port, so a window on another app
    // host stays on that host. Clearing the query and fragment stops the old page's state from
    // carrying over to the new route.
    Url base = current && site.is_app_url(*current) ? *current : site.start_url;
    base.set_path(route);
    base.set_query(std::nullopt);
    base.set_fragment(std::nullopt);
    return base;
}

Result<void> build(platform::App& app, std::function<void()> new_window) {
    // A second build finds the existing MenuState and keeps its zoom; only new_window is replaced.
    if (!app.try_state<MenuState>()) app.manage<MenuState>();
    app.state<MenuState>().new_window = std::move(new_window);
    // Without a registered ipc::Events nothing is subscribed, and the item keeps its initial
    // title. The listener captures `app` by reference, so the app must outlive it.
    if (auto* events = app.try_state<ipc::Events>())
        events->on_update_ready([&app](bool ready) { set_update_ready(app, ready); });
    const auto inputs = config::compiled_inputs();
    // The About texts are the product name, the version text, and the tagline with "© maker" on
    // the line below it.
    platform::AboutTexts about{
        std::string(config::kProductName), inputs.version_text,
        fmt::format("{}\n© {}", i18n::t("Chat to create viral AI videos.", "チャットでバズるAI動画をつくる。"),
                    inputs.maker)};
    const auto bar = layout();
    // Every item id the platform does not run itself reaches handle through this callback, which
    // also holds `app` by reference.
    return platform::install_menu_bar(app, bar, std::move(about), [&app](std::string_view id) { handle(app, id); });
}

void handle(platform::App& app, std::string_view id) {
    const Action action = action_of(id);
    // This first switch handles the actions that need no window. Nothing returns here, before any
    // window lookup.
    switch (action) {
        case Action::CheckUpdates:
            // The updater's menu item takes over when it is registered with a choose callback;
            // otherwise the main window is shown instead.
            if (auto* item = app.try_state<updater::MenuItem>(); item && item->choose)
                item->choose();
            else
                app.state<ipc::Events>().show_main();
            return;
        case Action::Settings: prefs::open_window(app); return;
        case Action::NewWindow:
            // new_window is tested because the stored std::function may be empty.
            if (auto& open = app.state<MenuState>().new_window) open();
            return;
        case Action::Nothing: return;
        default: break;
    }
    // Every remaining action needs a target window; with none, the choice is dropped without a
    // message.
    platform::Window* w = platform::menu_target_window(app);
    if (!w) return;
    switch (action) {
        // Back and Forward run page script in the window, so they move through the page's own
        // history.
        case Action::Back: w->eval("history.back()"); break;
        case Action::Forward: w->eval("history.forward()"); break;
        case Action::Reload: w->reload(); break;
        case Action::ZoomReset:
        case Action::ZoomIn:
        case Action::ZoomOut: {
            auto& state = app.state<MenuState>();
            // The lock covers both reading and writing the stored zoom, so two zoom requests
            // cannot both start from the same value. The value is shared: after two Zoom In in one
            // window (stored 1.2), Zoom In in another window sets that window to 1.3. Only the
            // target window gets set_zoom.
            std::lock_guard lock(state.zoom_mu);
            state.zoom = next_zoom(action, state.zoom);
            w->set_zoom(state.zoom);
            break;
        }
        case Action::OpenInBrowser: {
            // Only web addresses go to the browser: the Settings page's own address, or
            // anything else a window may show, means nothing to another program.
            auto url = Url::parse(w->url());
            // Whether the opener succeeds is ignored.
            if (url && (url->scheme() == "http" || url->scheme() == "https")) (void)app.opener().open(url->href());
            break;
        }
        // route_of has a value here, because action_of returns GoTo only when it does.
        case Action::GoTo: go_to(*w, app.state<Site>(), *route_of(id)); break;
        default: break;
    }
}

void set_update_ready(platform::App& app, bool ready) {
    // The title text is chosen at this call, so the item shows the language current when the event
    // arrived.
    platform::retitle_menu_item(app, kCheckUpdates,
                                std::string(ready ? i18n::t("Restart to Update…", "再起動してアップデート…")
                                                  : i18n::t(kCheckUpdatesEn, kCheckUpdatesJa)));
}

}  // namespace quillomar::menu
