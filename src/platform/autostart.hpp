// Start at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::platform {

struct Autostart {
    virtual ~Autostart() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// The entry's text: runs `exec` (quoted as the Desktop Entry format wants), no arguments.
std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& exec);

// Writes `<dir>/<app_id>.desktop`; enabled means the file exists and is not Hidden=true.
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path dir, std::string app_id, std::string app_name,
                                              std::filesystem::path exec);

// The running executable (/proc/self/exe), for `exec`.
std::filesystem::path current_executable();

}  // namespace quillomar::platform
