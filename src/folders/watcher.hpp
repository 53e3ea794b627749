// Folder watching: one inotify watcher per bound folder, each on a thread of its own, telling
// the page that something in the folder changed.
//
// Wiring: the setup step calls `watch` for every id that `folders::load` answers (after
// `folder_access::load`), `Hooks::watch` is `[&](auto& id) { watch(folders, access, id, on_change); }`
// and `on_change` sends the notice: `bridge::emit_to_main(app, "folderChange", change_payload(id))`.
// `on_change` runs on the watcher's thread and must not wait for the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"

namespace quillomar::folders {

using ChangeFn = std::function<void(const std::string& binding_id)>;

// A busy folder (a large download, an unpacked archive) gives at most one notice per this
// interval, and the last change is always followed by one.
inline constexpr std::chrono::milliseconds kNoticeInterval{100};

// The `folderChange` payload: {"bindingId": id}.
Json change_payload(const std::string& binding_id);

// Watches `root` and every directory below it (links are not followed; directories that
// appear are watched and scanned, ones moved away are dropped; a lost-events overflow counts as
// a change and rescans) and calls `on_change` on the watcher's own thread, coalesced as above.
// Every change after the call returns is reported, none from before (the directories are
// registered during the call, so it takes time in proportion to their number). A root that is
// deleted or moved away is reported, its old directories are no longer followed, and it is
// watched again when a folder comes back at its path (seen through its parent while that
// exists; `watching()` is false meanwhile). Destroying the watcher stops its thread and waits
// for it (unless called on that thread), so never destroy one under a lock `on_change` takes.
// Errors: the system's text when `root` cannot be watched (missing, not a directory).
Result<std::unique_ptr<Watcher>> watch_tree(const std::filesystem::path& root, std::function<void()> on_change);

// Starts (or restarts) the watcher of one binding. Silently does nothing for an unknown id, a
// folder in a protected place while folder access is unsettled, or a folder that cannot be
// watched. A replaced watcher is stopped after the watchers lock is released.
void watch(Folders& folders, folder_access::FolderAccess& access, const std::string& binding_id,
           const ChangeFn& on_change);

// Calls `watch` for every binding that has no watcher (the held-back ones, ones that failed)
// or whose watcher lost its folder.
void watch_all(Folders& folders, folder_access::FolderAccess& access, const ChangeFn& on_change);

}  // namespace quillomar::folders
