// Thumbnails of bound files, made by a helper tool once per file path and modification time
// and kept in the cache folder "thumbs" (one private folder per key) across runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillomar::localfiles {

// Command line per kind of file ("image", "video", "pdf"). An argument that is exactly
// "{input}" becomes the source path, "{output}" the PNG to write and "{output_stem}" that
// path without ".png" (for tools that add the suffix themselves). No shell is involved.
using ThumbnailTools = std::map<std::string, std::vector<std::string>>;

// gdk-pixbuf-thumbnailer for images, ffmpegthumbnailer for video, pdftoppm for PDF; all at
// 384 pixels on the longer side.
ThumbnailTools default_thumbnail_tools();

// Thumbnail tools run on the runtime's lane of this name, this many at a time; the rest wait
// in its queue, on no thread that commands or file answers need.
inline constexpr std::string_view kThumbnailLane = "thumbnails";
inline constexpr std::size_t kThumbnailTools = 3;

class ThumbnailMaker {
public:
    // `cache_dir` is the application cache folder (files::cache_dir()); without one no
    // thumbnail can be made. A tool that runs longer than `timeout` is killed.
    explicit ThumbnailMaker(std::optional<std::filesystem::path> cache_dir,
                            ThumbnailTools tools = default_thumbnail_tools(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The PNG thumbnail of `source` (a canonical path of a regular file):
    //   cache/thumbs/<sha256 hex of "<source>|<mtime ms>">/<source's name, lossy UTF-8>.png
    // served from the cache when something is there, otherwise made now. The tool writes a
    // temporary file in the entry folder that is renamed into place only after it succeeded,
    // so a concurrent reader never sees half an image. Failures are not remembered: the next
    // call tries again. The tool runs on the thumbnail lane; the call waits for it (on a
    // lane thread it runs there), so never call this from the blocking pool: `cached` first,
    // and hand the rest to the lane.
    Result<std::filesystem::path> thumbnail(const std::filesystem::path& source) const;

    // The thumbnail of `source` when the cache already holds it; never runs a tool.
    std::optional<std::filesystem::path> cached(const std::filesystem::path& source) const;

private:
    // Runs the tool into the cache entry (on the lane).
    Result<std::filesystem::path> make(const std::filesystem::path& source, const std::filesystem::path& entry,
                                       const std::filesystem::path& image) const;
    std::optional<std::filesystem::path> cache_dir_;
    ThumbnailTools tools_;
    std::chrono::milliseconds timeout_;
};

}  // namespace quillomar::localfiles
