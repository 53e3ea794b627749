// File-type tables keyed by a file's extension: the media kind shown in listings and the
// Content-Type with which files are served and reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillomar::folders {

// "image", "video", "audio" or "document"; nothing for any other or no extension.
std::optional<std::string> media_type(const std::filesystem::path& path);

// The MIME type served for a file; "application/octet-stream" when the table has none.
std::string mime_type(const std::filesystem::path& path);

}  // namespace quillomar::folders
