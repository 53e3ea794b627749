// Small helpers shared by the updater's sources; not part of the module's surface.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quillomar::updater::detail {

inline constexpr std::string_view kNoKey =
    "This build has no update signing key, so updates cannot be checked or installed.";

// The processor this program is compiled for, as the platform keys name it. Only these two:
// any other build (x32, big-endian, another processor) offers no updates rather than risk
// installing a program built for something else.
#if defined(__x86_64__) && !defined(__ILP32__)
#define QM_UPDATE_ARCH "x86_64"
#elif defined(__aarch64__) && !defined(__ILP32__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QM_UPDATE_ARCH "aarch64"
#endif
#ifdef QM_UPDATE_ARCH
inline constexpr std::string_view kArch = QM_UPDATE_ARCH;
inline constexpr std::string_view kPlatform = "linux-" QM_UPDATE_ARCH;
inline constexpr std::string_view kPlatformBundle = "linux-" QM_UPDATE_ARCH "-tar.gz";
#else
inline constexpr std::string_view kArch = "";
inline constexpr std::string_view kPlatform = "";
inline constexpr std::string_view kPlatformBundle = "";
#endif
#undef QM_UPDATE_ARCH

inline constexpr std::string_view kNoPlatform = "Updates are not available for this platform.";

// Version texts name the same release: equal once one leading "v" is set aside.
inline bool same_version(std::string_view a, std::string_view b) {
    if (a.starts_with('v')) a.remove_prefix(1);
    if (b.starts_with('v')) b.remove_prefix(1);
    return !a.empty() && a == b;
}

// Removes what interrupted installs left beside the bundle that holds `executable`.
void remove_install_leftovers(const std::filesystem::path& executable);

}  // namespace quillomar::updater::detail
