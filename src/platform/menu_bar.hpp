// The application menu bar on GTK: draws a toolkit-free menu model as application actions
// ("app.<id>", so they can also be activated over D-Bus) with their accelerators, and runs
// the desktop's standard items (About, Quit, editing, window sizing) itself.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillomar::platform {

class App;
class Window;

// An entry of a submenu: an item or, with an empty id, the start of a new section (GTK draws
// the separator). Accelerators are written "CmdOrCtrl+Shift+N".
struct MenuItem {
    std::string_view id, title, accelerator;
    bool standard = false;       // run by the menu bar itself (see `is_standard_menu_item`)
    bool display_only = false;   // accelerator shown, but the web view keeps the keys
    std::string_view also = {};  // a second accelerator that runs the item
};
inline constexpr MenuItem kMenuSeparator{};

struct Submenu {
    std::string_view title;
    std::vector<MenuItem> items;
};

// What the About dialog shows.
struct AboutTexts {
    std::string program_name, version, copyright;
};

// Makes the actions, the accelerators and the menu bar of the application. A standard item
// runs on the menu bar; every other item calls `on_item` with its id (main thread). Once,
// before the loop runs.
Result<void> install_menu_bar(App& app, std::span<const Submenu> bar, AboutTexts about,
                              std::function<void(std::string_view id)> on_item);

// Retitles the item `id` wherever it sits in the menu bar. Any thread; without a menu bar, or
// once the loop has ended, it does nothing.
void retitle_menu_item(App& app, std::string_view id, std::string title);

// Whether the menu bar runs the item `id` itself.
bool is_standard_menu_item(std::string_view id);

// The window a menu item acts on: the focused one, else the main window, else none.
Window* menu_target_window(App& app);

// "CmdOrCtrl+Shift+N" as GTK writes it: "<Primary><Shift>n".
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace quillomar::platform
