#include "prefs/window.hpp"

#include <cstdio>
#include <string>

#include "platform/app.hpp"

namespace quillomar::prefs {

void open_window(platform::App& app) {
    const std::string label(kWindowLabel);
    if (auto* w = app.window(label)) {
        w->unminimize();
        w->focus();
        return;
    }
    platform::WindowOptions o;
    o.title = "Settings";
    o.inner_size = {520, 470};
    o.resizable = false;
    o.minimizable = false;
    o.maximizable = false;
    o.url = std::string(platform::kAppPageOrigin) + "/preferences.html";
    // The menu bar belongs to the service's windows; this one keeps its fixed page size.
    o.menu_bar = false;
    auto made = app.create_window(label, std::move(o));
    if (!made) {
        std::fprintf(stderr, "[prefs] could not open the preferences window: %s\n", made.error().c_str());
        std::fflush(stderr);
    }
}

}  // namespace quillomar::prefs
