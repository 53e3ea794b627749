// Folder watching: one inotify watcher per bound folder, each on a thread of its own, telling
// the page that something in the folder changed.
//
// Which folders are watched is decided by folder_access (`folder_access::watch`), which holds
// back folders in protected places until access is settled. `on_change` runs on the watcher's
// thread and must not wait for the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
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
// Only the root's watch is added during the call; the directories below are registered on the
// watcher's thread afterwards, so the call returns at once whatever the tree's size. Changes
// made while that first scan runs end in one notice after it: changes in directories already
// registered, and entries added, removed or renamed in the ones not yet registered (a file
// rewritten in place in a directory the scan has not reached yet is the one change it cannot
// tell). Nothing from before the call is reported (the call waits until the file system's
// coarse clock has passed the call's time, a few milliseconds at most, so that a change just
// before it is told apart by its time). A root that is deleted or moved away is reported, its old directories are no longer followed, and it is
// watched again when a folder comes back at its path (seen through its parent while that
// exists; `watching()` is false meanwhile). Destroying the watcher stops its thread and waits
// for it (unless called on that thread), so never destroy one under a lock `on_change` takes.
// With a `gate` that is not open yet, the first scan waits for it (changes meanwhile count as
// ones made during the scan).
// Errors: the system's text when `root` cannot be watched (missing, not a directory).
Result<std::unique_ptr<Watcher>> watch_tree(const std::filesystem::path& root, std::function<void()> on_change,
                                            std::shared_ptr<ScanGate> gate = nullptr);

}  // namespace quillomar::folders
