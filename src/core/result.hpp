// Value-or-error-text results and the OS error wording shared by every module.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace quillomar {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("unknown folder");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "DESCRIPTION (os error N)" for an errno value.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The same for the current errno.
std::string last_os_error();

}  // namespace quillomar
