/*
 * Maps a path's extension to a media kind or a MIME type by a linear search of two fixed tables.
 * `extension` takes the last component of the native path, keeps what follows its last dot and
 * lower-cases it; `lookup` then compares it with the keys of either table. `media_type` gives
 * nothing for an unlisted extension, while `mime_type` falls back to application/octet-stream. The
 * two tables differ: bmp, tif, tiff, aiff, doc and pages have a media kind but no MIME row, so
 * they are served as octet-stream.
 */
#include "folders/types.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quillomar::folders {

namespace {

// The lower-cased extension of the last component, or nothing. A name whose only dot is its
// first character has none; a name ending in "." has an empty one (which no table holds).
std::optional<std::string> extension(const std::filesystem::path& path) {
    // Works on the path's own bytes: "dir/Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and
    // ".bashrc" or "README" give nothing.
    const std::string& whole = path.native();
    std::string_view name = whole;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none, so such a file gets no media kind and
    // the octet-stream MIME type.
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 33> kMedia{{
    {"png", "image"},     {"jpg", "image"},    {"jpeg", "image"},     {"gif", "image"},    {"bmp", "image"},
    {"tif", "image"},     {"tiff", "image"},   {"webp", "image"},     {"heic", "image"},   {"avif", "image"},
    {"mp4", "video"},     {"mov", "video"},    {"m4v", "video"},      {"mkv", "video"},    {"avi", "video"},
    {"webm", "video"},    {"mp3", "audio"},    {"wav", "audio"},      {"m4a", "audio"},    {"aac", "audio"},
    {"ogg", "audio"},     {"flac", "audio"},   {"aiff", "audio"},     {"md", "document"},  {"markdown", "document"},
    {"pdf", "document"},  {"txt", "document"}, {"srt", "document"},   {"vtt", "document"}, {"doc", "document"},
    {"docx", "document"}, {"rtf", "document"}, {"pages", "document"},
}};

constexpr std::array<Row, 26> kMime{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"pdf", "application/pdf"},
    {"md", "text/markdown; charset=utf-8"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"srt", "text/plain; charset=utf-8"},
    {"vtt", "text/vtt; charset=utf-8"},
    {"rtf", "application/rtf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
}};

// Each key is compared with the lower-cased extension, so the tables must hold lower-case keys;
// the first matching row wins.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Row, N>& table, const std::filesystem::path& path) {
    auto ext = extension(path);
    if (!ext) return std::nullopt;
    for (const auto& [key, value] : table)
        if (key == *ext) return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> media_type(const std::filesystem::path& path) {
    if (auto v = lookup(kMedia, path)) return std::string(*v);
    return std::nullopt;
}

std::string mime_type(const std::filesystem::path& path) {
    if (auto v = lookup(kMime, path)) return std::string(*v);
    return "application/octet-stream";
}

}  // namespace quillomar::folders
