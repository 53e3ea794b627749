// Unicode text operations that need the character tables of the toolkit's base library.
#pragma once

#include <string>
#include <string_view>

namespace quillomar::platform {

// The text lower-cased with the full Unicode case mapping (as a sort key; not
// locale-tailored); invalid UTF-8 is read as U+FFFD.
std::string lower_full(std::string_view utf8);

}  // namespace quillomar::platform
