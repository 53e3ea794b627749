// Consent for protected places. Some folders (the user's Downloads, Documents and desktop
// folders, "Library/Mobile Documents" and removable volumes) are opened once, on purpose, at a
// moment the startup page has explained, rather than by a watcher, the sync or an agent at a
// random moment. This module keeps which places have been through that once
// (`folder-access.json`) and the flag `settled` that holds back the work touching them.
//
// Wiring in the setup step:
//   auto ids = folders::load(folders, folders::store_path(config));
//   folder_access::load(access, folders, folder_access::store_path(config));
//   for (auto& id : ids) folder_access::watch(folders, access, id, on_change);
// The IPC command `folder_access_note` (synchronous) answers `folder_access_note(...)`; the
// asynchronous command `confirm_folder_access` runs `confirm_folder_access(...)` on a worker.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quillomar::rt {
class Runtime;
}
namespace quillomar::folders {
struct Folders;
}

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::folder_access {

// The module's entry point: the record FolderAccess, the watch step of the folders module,
// the two consent commands, and the start step that loads the consent store and starts the
// watchers of the loaded folders. Install after folders.
void install(ipc::Context& ctx);

// The state record: created empty and unsettled at start-up, alive for the process.
struct FolderAccess {
    std::mutex confirmed_mu;
    std::set<std::string> confirmed;  // place names already asked about, in byte order
    // Set once no bound folder waits for consent; never cleared again. Read without the lock.
    std::atomic<bool> settled{false};
};

// The protected places of one user, as read from the environment at one moment.
struct Places {
    std::optional<std::filesystem::path> home;            // $HOME; without it nothing is protected
    std::filesystem::path downloads, documents, desktop;  // XDG user dirs, else home/Downloads...
    std::optional<std::string> user;                      // names /media/USER and /run/media/USER

    // The place name of a path as stored in a binding (compared component by component, never
    // canonicalised): "Downloads", "Documents", "Rorovad", "iCloud Drive" or "drive:NAME".
    std::optional<std::string> place_of(const std::filesystem::path& path) const;
};

// Reads $HOME, $USER and the user-dirs.dirs file of $XDG_CONFIG_HOME (else ~/.config). A user
// dir that is missing there, or that names the home folder itself or "/", counts as its usual
// name under home ("Downloads", "Documents", "Desktop").
Places current_places();

// current_places().place_of(path).
std::optional<std::string> protected_place(const std::filesystem::path& path);

// config_dir / "folder-access.json"; nothing without a config dir.
std::optional<std::filesystem::path> store_path(const std::optional<std::filesystem::path>& config_dir);

// Store codec. Reading accepts any JSON array of strings (duplicates collapse); anything else
// is the empty set. Writing gives the compact array in byte order.
std::set<std::string> parse_store(std::string_view text);
std::string serialise_store(const std::set<std::string>& places);

// A bound folder inside a protected place that is not confirmed yet.
struct Waiting {
    std::string place, label;
    std::filesystem::path path;
};

// Reads the store into `confirmed` (any failure: empty, silently) and sets `settled` when
// nothing waits. Call after the bindings are loaded and before any watcher starts.
void load(FolderAccess& access, folders::Folders& folders, const std::optional<std::filesystem::path>& store);

// The waiting folders, in the order the folder store yields its bindings.
std::vector<Waiting> waiting(FolderAccess& access, folders::Folders& folders);

// Null when settled; null after settling when nothing waits; else
// {"folders": [labels...], "places": [names...]}, each distinct and in byte order.
Json folder_access_note(FolderAccess& access, folders::Folders& folders);

// Opens a directory for listing and closes it at once; true when it opened. The default probe.
bool open_dir_for_listing(const std::filesystem::path& dir);

struct ConfirmOptions {
    std::optional<std::filesystem::path> store;                    // folder-access.json; none: not written
    std::function<void(const std::string& binding_id)> on_change;  // notices of the watchers started here
    std::function<void()> wake_sync;                               // after the watchers start
    std::function<bool(const std::filesystem::path&)> open_dir;    // the probe; empty: open_dir_for_listing
};

// Probes every waiting folder on the blocking pool (one after another; the calling thread
// waits, so call it from a worker, never the main thread). A folder that does not open while
// its metadata can be read is denied. Then records every waiting place (denied ones too),
// writes the store, settles, starts the watchers not yet running and wakes the sync. When the
// probe cannot run to its end nothing is recorded, but the rest still happens.
// Answers {"denied": [names...]}, distinct and in byte order. Never fails.
Json confirm_folder_access(FolderAccess& access, folders::Folders& folders, rt::Runtime& runtime,
                           const ConfirmOptions& options);

// Folder watching as far as consent allows (the watchers themselves are folders/watcher.hpp).
// Starts (or restarts) the watcher of one binding. Silently does nothing for an unknown id, a
// folder in a protected place while folder access is unsettled, or a folder that cannot be
// watched. A replaced watcher is stopped after the watchers lock is released.
void watch(folders::Folders& folders, FolderAccess& access, const std::string& binding_id,
           const std::function<void(const std::string& binding_id)>& on_change);

// Calls `watch` for every binding that has no watcher (the held-back ones, ones that failed)
// or whose watcher lost its folder.
void watch_all(folders::Folders& folders, FolderAccess& access,
               const std::function<void(const std::string& binding_id)>& on_change);

}  // namespace quillomar::folder_access
