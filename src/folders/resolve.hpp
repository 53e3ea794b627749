// Confined path resolution: a folder path and a page- or agent-supplied relative path become
// one canonical path that lies inside the folder, and files are opened so that no symbolic
// link (not even one swapped in after the check) can lead out of it.
//
// A relative path may hold only plain names and "." (runs of "/" count as one separator, a
// trailing "/" is ignored); an absolute path, a ".." component or a NUL byte is refused with
// "path must stay inside the folder" before the disk is touched. Links inside the folder are
// followed as long as they end inside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quillomar::folders {

// A relative path with a NUL in it: no file can be named so.
inline constexpr std::string_view kNulInPath = "the path contains a NUL character";

// The canonical path of an existing file or directory inside `folder`.
// Errors: "path must stay inside the folder", "folder not found", "file not found".
Result<std::filesystem::path> resolve(const std::filesystem::path& folder, std::string_view rel);

// The canonical path of the directory `rel` inside `folder`, created with every missing
// directory above it (mode 0777 before the umask). Each component is checked before it is
// created, so nothing is ever made outside the folder.
// Errors: "path must stay inside the folder", "folder not found", or the system's error text.
Result<std::filesystem::path> resolve_dir_creating(const std::filesystem::path& folder, std::string_view rel);

// A directory inside a bound folder, held open: files made through `fd` (openat, renameat2)
// land in that directory even if a link is swapped in at `path` meanwhile.
struct ConfinedDir {
    UniqueFd fd;                 // O_PATH descriptor of the directory
    std::filesystem::path path;  // its canonical path when it was opened
};

// As `resolve_dir_creating`, and keeps the directory's descriptor from the resolution on.
Result<ConfinedDir> open_dir_creating(const std::filesystem::path& folder, std::string_view rel);

// Opens `rel` inside `folder` with open(2) `flags` (O_CLOEXEC is always added; `mode` for
// O_CREAT). The one way the rest of the program opens a file of a bound folder: the kernel
// refuses any link that leads out, also one that appeared after `resolve`.
// Errors: "path must stay inside the folder", "folder not found", "file not found" (nothing at
// that path), or the system's error text.
Result<UniqueFd> open_confined(const std::filesystem::path& folder, std::string_view rel, int flags, mode_t mode = 0);

namespace detail {
// open_confined without openat2(2): the component-by-component O_NOFOLLOW walk that older
// kernels get. Exposed so that tests can exercise it on any kernel.
Result<UniqueFd> open_confined_walk(const std::filesystem::path& folder, std::string_view rel, int flags,
                                    mode_t mode = 0);
}  // namespace detail

}  // namespace quillomar::folders
