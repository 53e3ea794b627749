// Download naming: safe single file names, the first free name in a folder, a name from an
// address, and where downloads go. Pure rules over the file system's current state; nothing
// here downloads anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"

namespace quillomar::download_name {

// Every "/", ":", "\" and NUL becomes "_"; Unicode white space is trimmed from both ends;
// then every leading "." is removed; an empty result becomes "download".
std::string sanitize(std::string_view name);

// The file-name limit of Linux file systems, in bytes, and what a download name may take of
// it: room is left for a numbered variant " (n)" with up to ten digits twice (the free name,
// then another download's ".part" of that) and for ".part".
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxFileNameBytes = kMaxNameBytes - 2 * 13 - 5;
// `name` cut to at most `max_bytes` bytes on a character boundary, its extension kept and the
// cut stem's trailing white space dropped. A name that fits comes back as it is.
std::string fit_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

// `name` split for numbering: "clip.mp4" -> ("clip", ".mp4"); a name without a dot, or
// whose only dot is its first character, is all stem.
std::pair<std::string, std::string> split_name(std::string_view name);
// stem + " (" + n + ")" + extension.
std::string numbered_name(std::string_view name, std::uint64_t n);

// `folder / name` when nothing is there (a path whose metadata cannot be read counts as free,
// so a dangling link is free), else the first free numbered variant. Creates nothing and
// reserves nothing: fetch_to makes the final name exclusive.
// `taken`, when given, rules out names that are free on disk but spoken for (a download in
// flight that has not written its file yet).
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  const std::function<bool(const std::filesystem::path&)>& taken = {});

// The last segment of the address's path, percent-decoded and sanitised; "download" for an
// address without a hierarchical path.
std::string file_name_from_url(const Url& url);

// Where downloads go: the folder chosen in the preferences as it is, else the user's
// Downloads folder joined with "Quillomar", else a private folder under the user's data
// directory (never a folder that other users share). Never fails, creates nothing.
std::filesystem::path download_dir(const std::optional<std::filesystem::path>& chosen_dir);

// Creates the download folder (with its parents; the private fallback with mode 0700) and
// answers a free, safe path in it for `suggested`. Errors: the system's text.
// `taken` as for unique_path.
Result<std::filesystem::path> prepare_path(const std::optional<std::filesystem::path>& chosen_dir,
                                           std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& taken = {});

}  // namespace quillomar::download_name
