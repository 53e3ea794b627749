// The Settings window (label "preferences") on the embedded Settings page.
#pragma once

#include <string_view>

namespace quillomar::platform {
class App;
}

namespace quillomar::prefs {

inline constexpr std::string_view kWindowLabel = "preferences";

// Brings the Settings window forward (unminimized, focused), or opens it: 520 x 470, not
// resizable, no page bridge and no window hooks, its size and place not remembered. A
// failure prints "[prefs] could not open the preferences window: ..." on standard error.
// Main thread.
void open_window(platform::App& app);

}  // namespace quillomar::prefs
