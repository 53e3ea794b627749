// Saving a file the service produced (an image, video or audio file at an https address)
// into the reserved "Quillomar Outputs" folder of a bound folder, never over another file.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/fetch.hpp"
#include "folders/folders.hpp"

namespace quillomar::localfiles {

struct Saved {
    std::string rel_path;         // relative to the canonical bound folder, invalid UTF-8 replaced
    OrderedJson to_json() const;  // {"relPath"}
};

// Downloads `url` into `rel_dir` (whose first component must be "Quillomar Outputs"; missing
// folders are made) of the bound folder, under the sanitised `file_name` or, when that is
// taken, "name (n).ext". Blocks the calling task for the download. Two saves of one name at
// once end in two complete files.
// Errors, checked in this order: "invalid URL", "only https URLs can be saved",
// "results can only be saved under Quillomar Outputs", "only images, videos and audio can be
// saved", "unknown folder", "folder not found", the texts of folders::resolve_dir_creating,
// the texts of http::fetch_to.
Result<Saved> save_to_folder(folders::Folders& folders, std::string_view binding_id, std::string_view rel_dir,
                             std::string_view url, std::string_view file_name,
                             const http::FetchOptions& fetch_options = {});

}  // namespace quillomar::localfiles
