// Random identifiers: binding ids, approval ids, temporary file names.
#pragma once

#include <string>
#include <string_view>

namespace quillomar::ids {

// A random version-4 UUID from the system's CSPRNG, lower-case hyphenated
// ("xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx", Y one of 8, 9, a, b).
std::string uuid_v4();

// Whether `text` is exactly that form: 36 characters, lower-case hex digits, hyphens at
// 8, 13, 18 and 23, version digit 4 and the RFC 4122 variant.
bool is_uuid_v4(std::string_view text);

}  // namespace quillomar::ids
