// The application menu: the model of its seven submenus and the handler of the program's
// own items. platform/menu_bar draws the model and runs the desktop's standard items.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/url.hpp"
#include "platform/menu_bar.hpp"
#include "site/site.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::menu {

// A row of the Go submenu.
struct GoRow {
    std::string_view id, title, accelerator, route;
};
std::span<const GoRow> go_table();

// What choosing one of the program's own items does.
enum class Action {
    CheckUpdates,
    Settings,
    NewWindow,
    Back,
    Forward,
    Reload,
    ZoomReset,
    ZoomIn,
    ZoomOut,
    OpenInBrowser,
    GoTo,     // a page of the service: see `route_of`
    Nothing,  // an id the menu does not know
};
Action action_of(std::string_view id);
// The route of a GoTo item ("/agent" for "go-agent" and "new-agent-session", ...).
std::optional<std::string_view> route_of(std::string_view id);

// The shared zoom after a zoom item: 1.0, min(stored + 0.1, 2.0) or max(stored - 0.1, 0.5).
double next_zoom(Action zoom_action, double stored);

// Where a route leads from a window at `current`: `current` when it is an app address, else
// the start URL, with the path replaced by the route and no query or fragment.
Url route_url(const Site& site, const std::optional<Url>& current, std::string_view route);

// The seven submenus, in order.
std::vector<platform::Submenu> layout();

// The menu's state record: the zoom shared by every window and how a new window opens.
struct MenuState {
    std::mutex zoom_mu;
    double zoom = 1.0;
    std::function<void()> new_window;  // set by build
};

// Installs the model as the menu bar of the application (platform/menu_bar), and the record
// MenuState; "New Window" runs `new_window`. Listens for the update-ready event. Once, before
// the loop runs.
Result<void> build(platform::App& app, std::function<void()> new_window);

// Runs one of the program's own items (main thread). Items that act on a window act on the
// focused one, else on the main window, else do nothing.
void handle(platform::App& app, std::string_view id);

// Retitles the "check-updates" item: "Restart to Update…" when ready, else "Check for
// Updates…", in the language of this moment. Any thread; without a menu it does nothing.
void set_update_ready(platform::App& app, bool ready);

}  // namespace quillomar::menu
