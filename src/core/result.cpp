#include "core/result.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace quillomar {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace quillomar
