// Random identifiers: binding ids, approval ids, temporary file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillomar::ids {

// `count` bytes of the system's CSPRNG as lower-case hex (2 * count characters), for secrets
// such as URL tokens. Throws std::runtime_error when no random source answers.
std::string random_hex(std::size_t count);

// A random version-4 UUID from the system's CSPRNG, lower-case hyphenated
// ("xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx", Y one of 8, 9, a, b).
std::string uuid_v4();

// Whether `text` is exactly that form: 36 characters, lower-case hex digits, hyphens at
// 8, 13, 18 and 23, version digit 4 and the RFC 4122 variant.
bool is_uuid_v4(std::string_view text);

}  // namespace quillomar::ids
