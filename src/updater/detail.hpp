// Small helpers shared by the updater's sources; not part of the module's surface.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quillomar::updater::detail {

inline constexpr std::string_view kNoKey =
    "This build has no update signing key, so updates cannot be checked or installed.";

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

inline std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

inline Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace quillomar::updater::detail
