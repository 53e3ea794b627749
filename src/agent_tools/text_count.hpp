// Counting the characters of a text without decoding it.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillomar::agent_tools {

// The characters of the lossy UTF-8 decoding of `bytes` (each maximal invalid subpart counts
// as one U+FFFD), without building it.
std::uint64_t lossy_char_count(std::string_view bytes);

}  // namespace quillomar::agent_tools
