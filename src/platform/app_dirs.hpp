// Per-application configuration, data and cache directories under the XDG base dirs.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillomar::platform {

struct AppDirs {
    std::filesystem::path config;     // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
    std::filesystem::path data;       // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
    std::filesystem::path cache;      // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
    std::filesystem::path autostart;  // $XDG_CONFIG_HOME/autostart

    // Read from the environment now (not cached), so a changed HOME is seen.
    static AppDirs from_env(std::string_view app_id);
};

}  // namespace quillomar::platform
