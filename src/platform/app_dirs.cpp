#include "platform/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillomar::platform {
namespace {

std::filesystem::path home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// XDG says relative values are invalid and must be ignored.
std::filesystem::path base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return home() / fallback;
}

}  // namespace

AppDirs AppDirs::from_env(std::string_view app_id) {
    const std::string id(app_id);
    auto config = base("XDG_CONFIG_HOME", ".config");
    return AppDirs{config / id, base("XDG_DATA_HOME", ".local/share") / id,
                   base("XDG_CACHE_HOME", ".cache") / id, config / "autostart"};
}

}  // namespace quillomar::platform
