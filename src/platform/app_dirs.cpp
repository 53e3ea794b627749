#include "platform/app_dirs.hpp"

#include <string>

#include "core/files.hpp"

namespace quillomar::platform {

AppDirs AppDirs::from_env(std::string_view app_id) {
    const std::string id(app_id);
    // Without a home folder everything lands under "/", where nothing can be written.
    auto base = [](const char* var, const char* fallback) {
        return files::xdg_home(var, fallback).value_or(std::filesystem::path("/") / fallback);
    };
    auto config = base("XDG_CONFIG_HOME", ".config");
    return AppDirs{config / id, base("XDG_DATA_HOME", ".local/share") / id, base("XDG_CACHE_HOME", ".cache") / id,
                   config / "autostart"};
}

}  // namespace quillomar::platform
