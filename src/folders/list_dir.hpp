// Directory listing for the page: one directory of a bound folder at a time, confined to the
// folder, at most kListLimit entries read, hidden names left out, directories first.
//
// The asynchronous command `list_dir` (arguments `bindingId`, optional `dir`) runs `list_dir`
// on its worker: the binding is looked up there, the directory work goes to the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "folders/folders.hpp"
#include "platform/unicode.hpp"

namespace quillomar::rt {
class Runtime;
}

namespace quillomar::folders {

// Entries read from one directory (hidden ones included); reading stops there.
inline constexpr std::size_t kListLimit = 2000;

// One listed item. All facts come from one status query that does not follow links.
struct Entry {
    std::string name;      // file name, invalid UTF-8 shown as U+FFFD
    std::string rel_path;  // "/"-separated, relative to the canonical bound folder
    bool is_dir = false;   // a link is never a directory here
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;          // 0 before 1970
    std::optional<std::string> media_type;  // none for directories and unknown extensions
    // {"name", "relPath", "isDir", "size", "modifiedMs", "mediaType"}, in that order.
    OrderedJson to_json() const;
};

// The name lower-cased with the full Unicode case mapping (as a sort key; not locale-tailored).
using platform::lower_full;

// The synchronous core (blocks on the disk). `dir` empty or absent lists the folder itself.
// Errors: "folder not found", the texts of `resolve`, or the system's text when the directory
// cannot be opened (a file, no permission).
Result<std::vector<Entry>> list_dir_in(const std::filesystem::path& folder, std::optional<std::string_view> dir);

// The command body: "unknown folder" for an id that is not bound, else `list_dir_in` run on the
// runtime's blocking pool while the caller waits; answers the JSON array of entries.
Result<OrderedJson> list_dir(Folders& folders, rt::Runtime& runtime, std::string_view binding_id,
                             std::optional<std::string> dir);

}  // namespace quillomar::folders
