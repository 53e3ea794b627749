// Window-state persistence for the window labelled "main": ".window-state.json" in the
// app's configuration directory, holding size, position, maximized and fullscreen.
// Visibility is never stored: the main window always starts shown.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/labels.hpp"

namespace quillomar::platform {

struct WindowState {
    int width = 0, height = 0;  // logical inner size of the normal (unmaximized) window
    int x = 0, y = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Only this label is saved and restored.
inline constexpr std::string_view kPersistedWindow = kMainWindow;

// Text <-> states. Entries that are not objects, or that lack a positive size, are skipped;
// text that is not a JSON object gives an empty map.
std::string encode_window_states(const WindowStates& states);
WindowStates decode_window_states(std::string_view text);

// The file in `config_dir`; a missing or unreadable file is an empty map.
WindowStates load_window_states(const std::filesystem::path& config_dir);
// Written through a temporary file in the same folder and renamed over the old one.
Result<void> save_window_states(const std::filesystem::path& config_dir, const WindowStates& states);

}  // namespace quillomar::platform
