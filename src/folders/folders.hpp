// Bound folders and folder targets: the state record, its store `local-folders.json`, the
// read-only snapshot that the agent tools and the sync take, the target commands and the
// binding of a picked folder.
//
// Every change follows one rule: change the maps under their locks, write the whole store
// (before the change is answered; a change that cannot be stored is undone and fails), then
// wake the sync (with no folder lock held). The maps are never locked while a folder is
// tested on disk: a stale network mount must not freeze the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/opener.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::folders {

// The module's entry point: the records Folders and Deps (the store, the sync wake-up; the
// watch step is added by folder_access), the folder and target commands, and the start step
// that loads the folder store.
void install(ipc::Context& ctx);
// Sends `folderChange` for a binding to the page (any thread).
std::function<void(const std::string& binding_id)> change_notice(ipc::Context& ctx);

// One bound folder.
struct Binding {
    std::filesystem::path path;      // absolute, canonical when bound
    std::string label;               // display name: the last path component, or "Folder"
    std::uint64_t last_used_ms = 0;  // ms since the Unix epoch; 0 when the store gave none
};

// What one target key (a project, or "agent:" + session id) is bound to.
struct Target {
    std::string binding_id;          // main folder: the first one and the output folder
    bool write_back = true;          // the sync copies new outputs into the main folder
    std::vector<std::string> extra;  // further folders, in order; never the main one, no repeats
    bool read_only = false;          // the agent may not change files in any of the folders
};

// A running folder watcher; dropping it stops the watching.
struct Watcher {
    virtual ~Watcher() = default;
    // False while the folder is not at its path (deleted or moved away and not back yet).
    virtual bool watching() const { return true; }
};

// Holds back the first scan of the watchers started with it (their folders' own watches are in
// place meanwhile) until `open`: at start-up the window's page loads before large trees are
// walked. Opening is for good; any thread, never waits.
class ScanGate {
public:
    ScanGate();
    ScanGate(const ScanGate&) = delete;
    ScanGate& operator=(const ScanGate&) = delete;
    void open();
    // Readable once open; -1 when no descriptor could be made (then never held).
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::atomic<bool> opened_{false};
};

// The module's state record: created empty at start-up, filled by `load`, alive for the
// process. Each map has its own lock; where two are held together it is bindings, then targets.
struct Folders {
    std::mutex bindings_mu;
    std::map<std::string, Binding> bindings;  // binding id (uuid v4) -> folder
    std::mutex targets_mu;
    std::map<std::string, Target> targets;  // target key -> folders
    std::mutex watchers_mu;
    std::map<std::string, std::unique_ptr<Watcher>> watchers;  // binding id -> watcher
    // Set before the first watcher starts, never replaced; none: scans start at once.
    std::shared_ptr<ScanGate> first_scans;

    // Serialises store writes from copy to rename, so the file always ends with the latest state.
    std::mutex store_mu;
    bool store_unreadable = false;  // the file found at load could not be read: keep it aside first
};

// What the changing operations need from the rest of the program.
struct Deps {
    std::optional<std::filesystem::path> store;                // local-folders.json; none: nothing is written
    std::function<void()> wake_sync;                           // after a change, no folder lock held
    std::function<void(const std::string& binding_id)> watch;  // start watching a newly bound folder
};

// A copy of one target with its folders looked up.
struct BoundFolder {
    std::string binding_id, label;
    std::filesystem::path path;
};
struct OutputFolder {
    std::string binding_id;
    std::filesystem::path path;
};
struct TargetSnapshot {
    std::string target;
    std::vector<std::string> labels;            // folders that have a binding: main first, then extra
    std::vector<BoundFolder> bound_folders;     // the same folders, same order
    std::optional<OutputFolder> output_folder;  // main folder, when bound and an existing directory
    bool write_back = false;
    bool read_only = false;
};

// Records answered to the page (keys in declared order, camelCase).
struct FolderInfo {
    std::string binding_id, label;
    bool available = false;
    std::uint64_t last_used_ms = 0;
    OrderedJson to_json() const;
};
struct TargetFolder {
    std::string binding_id, label;
    bool available = false;
    bool write_back = false;
    OrderedJson to_json() const;
};
struct FolderTarget {
    std::string target;
    std::vector<std::string> binding_ids;  // main first, then further folders; may name unbound ids
    OrderedJson to_json() const;
};

// ---- store ----

// config_dir / "local-folders.json"; nothing without a config dir.
std::optional<std::filesystem::path> store_path(const std::optional<std::filesystem::path>& config_dir);

// Reads the store into the maps (empty on any failure, silently; a file that exists but cannot
// be read is moved aside by the first write). Answers the binding ids, in map order, for the
// caller to load folder access and start their watchers.
std::vector<std::string> load(Folders& folders, const std::optional<std::filesystem::path>& store);

// Writes the whole store atomically (temp file, fsync, rename), one save at a time; the error
// is the file system's reason. Without a store path nothing is written and nothing fails.
// A binding whose path is not UTF-8 cannot be stored and is left out (it lives for this run).
Result<void> persist(Folders& folders, const std::optional<std::filesystem::path>& store);
// One change of the maps and its store, done before the caller answers: `edit` changes the
// maps under their locks (false: nothing changed, so nothing is written; an error: it changed
// nothing), then the store is written. When it cannot be, the maps are put back as they were
// and the write's reason is the error, so memory never holds what the disk does not.
Result<void> change(Folders& folders, const Deps& deps, const std::function<Result<bool>()>& edit);

// One snapshot per target, in map order.
std::vector<TargetSnapshot> snapshot(Folders& folders);

// ---- small operations ----

// 1 to 128 bytes, each an ASCII letter or digit, "-", "_" or ":".
bool valid_target(std::string_view key);
// Stamp the binding's last use with the current time; unknown ids are ignored. Writes nothing.
void touch(Folders& folders, std::string_view binding_id);
// A copy of the binding, or "unknown folder".
Result<Binding> binding(Folders& folders, std::string_view binding_id);
// (label, path) of every binding, in map order.
std::vector<std::pair<std::string, std::filesystem::path>> all_bindings(Folders& folders);
// The path is an existing directory (links followed; any error counts as false).
bool folder_available(const std::filesystem::path& path);
// Milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms();

// ---- target commands ----

std::vector<FolderInfo> list_folders(Folders& folders);
// Errors: only the store's (a folder that a target still uses is kept, with no error).
Result<void> forget_folder(Folders& folders, const Deps& deps, std::string_view binding_id);
std::optional<TargetFolder> folder_for(Folders& folders, std::string_view target);
std::vector<TargetFolder> folders_for(Folders& folders, std::string_view target);
// Every changing command below also fails with the store's reason when the change cannot be
// written; it then changes nothing.
// Errors: "invalid target", "unknown folder". A missing binding id removes the target.
Result<void> set_folder_for(Folders& folders, const Deps& deps, std::string_view target,
                            std::optional<std::string_view> binding_id, std::optional<bool> write_back);
// Errors: "invalid target", "unknown folder".
Result<void> add_folder_for(Folders& folders, const Deps& deps, std::string_view target, std::string_view binding_id);
// Errors: only the store's.
Result<void> remove_folder_for(Folders& folders, const Deps& deps, std::string_view target,
                               std::string_view binding_id);
// Errors: "no folders for target", "folder not bound to target".
Result<void> set_output_folder(Folders& folders, const Deps& deps, std::string_view target,
                               std::string_view binding_id);
bool agent_can_edit(Folders& folders, std::string_view target);
// Errors: "no folders for target".
Result<void> set_agent_can_edit(Folders& folders, const Deps& deps, std::string_view target, bool can_edit);
std::vector<FolderTarget> folder_targets(Folders& folders, std::string_view prefix);
// Errors: "unknown folder", "folder not found", the opener's text.
Result<void> open_local_folder(Folders& folders, platform::Opener& opener, std::string_view binding_id);
// Errors: "unknown folder", the texts of `resolve`, the opener's text.
Result<void> reveal_local_file(Folders& folders, platform::Opener& opener, std::string_view binding_id,
                               std::string_view rel_path);

// ---- picking ----

inline constexpr const char* kTooBroadMessage =
    "Choose a more specific folder, not your whole disk, home or Library folder.";

// True when a canonical folder is too broad or belongs to the system and must not be bound.
// `home` is the home folder (none: the rules that name it are skipped).
bool too_broad(const std::filesystem::path& canonical, const std::optional<std::filesystem::path>& home);
// The same with the home folder taken from $HOME.
bool too_broad(const std::filesystem::path& canonical);

// What follows the folder picker's answer: nothing chosen answers nothing; otherwise the folder
// is canonicalised, refused when too broad, and bound (a folder already bound answers its
// binding, stamped as used; a new one gets a binding, is stored and watched). Does not wake the
// sync. Errors: the system's error text, kTooBroadMessage.
Result<std::optional<FolderInfo>> bind_picked(Folders& folders, const Deps& deps,
                                              const std::optional<std::filesystem::path>& chosen);

}  // namespace quillomar::folders
