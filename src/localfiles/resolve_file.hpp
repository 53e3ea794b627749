// A binding id and a relative path to the canonical path of a regular file inside that
// bound folder: the one lookup behind the local-files scheme, hashing and part uploads.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "folders/folders.hpp"

namespace quillomar::localfiles {

// Errors: "unknown folder", the texts of folders::resolve, "not a file".
Result<std::filesystem::path> resolve_file(folders::Folders& folders, std::string_view binding_id,
                                           std::string_view rel_path);

}  // namespace quillomar::localfiles
