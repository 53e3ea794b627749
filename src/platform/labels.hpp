// The labels of the app's own windows, and the one rule that tells them from any other
// window (the Settings window, dialogs): the main window and the numbered windows.
#pragma once

#include <string_view>

namespace quillomar::platform {

inline constexpr std::string_view kMainWindow = "main";
// Numbered windows are "window-1", "window-2", ...
inline constexpr std::string_view kNumberedWindowPrefix = "window-";

// Whether a window with this label shows the service's pages with the bridge: "main", or any
// label that starts with "window-".
bool is_app_window(std::string_view label);

}  // namespace quillomar::platform
