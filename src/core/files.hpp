// File helpers shared by the stores and the file-writing modules, and the app directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::files {

struct WriteOptions {
    // Create missing parent folders first (their creation error is the result).
    bool create_parents = false;
    // Permission bits of a file that does not exist yet, set exactly (not masked by the
    // umask). Nothing: creation's default, 0666 less the umask. An existing target always
    // keeps its own permission bits.
    std::optional<unsigned> new_file_mode = 0600;
};

// Replaces `path` with `bytes` in one step: writes a new hidden file beside it
// ("." + name + ".quillomar-" + a UUID, created exclusively; a long name is cut so that the
// whole fits), flushes it to disk, renames it over the target and flushes the folder.
// Readers see either the old or the new content, also after a crash. On failure the
// temporary file is removed, the target is untouched and the error is "DESCRIPTION (os error
// N)". Temporary files of the same name that a killed writer left (a few minutes old and not
// used by a write of this process) are removed first. A symbolic link at `path` is replaced,
// not followed. Not a lock: callers hold their store's own lock so that two writers of one
// file do not race.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {});
// The same for the plain file name `name` in the folder open as `dirfd`, so that the file
// lands in that folder whatever happens to its path meanwhile. With `when_taken`, an entry
// that appeared at the name (a link too) is not replaced unless `when_taken` agrees first;
// its error is the write's result.
Result<void> atomic_write_at(int dirfd, const std::string& name, std::string_view bytes,
                             std::optional<unsigned> new_file_mode,
                             const std::function<Result<void>()>& when_taken = nullptr);

// Whether the folder entry `entry` is a temporary file of atomic_write for the target name
// `name`, or, without a name, for any target.
bool is_write_temp(std::string_view entry, std::optional<std::string_view> name = std::nullopt);
// Removes from `dir` (not its subfolders) every temporary file of atomic_write that no write
// of this process is using, whatever its age: for the program's own folders at start, where
// no other process writes. Answers how many went.
std::size_t remove_write_leftovers(const std::filesystem::path& dir);

// Moves a store file that could not be read to a fresh name beside it, so that the next write
// does not destroy what the user may still want back: "local-folders.json" becomes
// "local-folders.unreadable-<ms since the epoch>[-n].json", never over an existing file.
// Answers the new name, or nothing when the file is gone already. Errors: the system's text.
// Creates the folder (and its parents) for the app's own data, readable by this user only:
// 0700, and an existing folder with wider modes is tightened.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

Result<std::optional<std::string>> keep_aside(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Renames `from` to `to` inside `dirfd` only when nothing has the name `to` (a link, even a
// dangling one, has it): true when moved, false when the name is taken. A file system
// without RENAME_NOREPLACE gets the same through a hard link.
Result<bool> rename_noreplace(int dirfd, const std::string& from, const std::string& to);

// The whole content of a file of at most `max_bytes` bytes; a larger file (or one that grows
// past the cap while read) is an error "file is larger than N bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A path as text for JSON and messages: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The user's home: $HOME when set and not empty, else the password database. Nothing when
// neither names one.
std::optional<std::filesystem::path> home_dir();

// Per-application folders, each joined with the bundle identifier: $XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_CACHE_HOME when absolute (other values are ignored), else
// ~/.config, ~/.local/share, ~/.cache. Not created here.
// The XDG base directory named by `var` ("XDG_CONFIG_HOME", ...) when it is absolute, else
// the home folder joined with `fallback_under_home`; nothing without a home folder.
std::optional<std::filesystem::path> xdg_home(std::string_view var, const char* fallback_under_home);
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();

// The user's well-known folders, by one rule for every caller (downloads, the Settings page,
// folder access): the folder that user-dirs.dirs of the XDG config home names
// (XDG_DOWNLOAD_DIR, XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR), unless that is the home itself or
// "/" (desktop-less setups point the desktop at the home); else the usual folder under the
// home ("Downloads", "Documents", "Desktop") when it exists. Nothing otherwise.
enum class UserFolder { downloads, documents, desktop };
std::optional<std::filesystem::path> user_folder(UserFolder which,
                                                 const std::optional<std::filesystem::path>& home = home_dir());
inline std::optional<std::filesystem::path> downloads_dir() { return user_folder(UserFolder::downloads); }

// The reader behind those three: the value of `XDG_<key>_DIR` in the text of a
// user-dirs.dirs file (the last assignment wins), with a leading "$HOME" replaced by `home`.
// Values must be absolute or start with "$HOME"; others, and "$HOME" forms without a home,
// give nothing.
std::optional<std::filesystem::path> user_dir_from(std::string_view file_text, std::string_view key,
                                                   const std::optional<std::filesystem::path>& home);

}  // namespace quillomar::files
