// The output sync: tells the service which targets are linked to which folders, copies new
// outputs of write-back targets into "Quillomar Outputs" of their main folder, and keeps what
// it remembers between passes and runs in its store `folder-sync.json`.
//
// `install` wires it into the program: the store is loaded after the folder stores, the loop
// runs as one of the program's background loops, the app event wake_sync wakes it (raised
// after every change of the folder links, after confirming folder access and after
// registering a device) and the page command `saved_copy` answers from the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "ipc/context.hpp"

namespace quillomar::folders {
struct Folders;
}
namespace quillomar::folder_access {
struct FolderAccess;
}

namespace quillomar::sync {

inline constexpr std::chrono::seconds kPeriod{20};          // longest wait between passes
inline constexpr std::chrono::seconds kRequestTimeout{20};  // each request of the loop's client
inline constexpr std::int64_t kOverlapSeconds = 120;        // each request asks this far back
inline constexpr std::size_t kMaxKeys = 3000;               // per target, kept after each save
inline constexpr std::size_t kMaxCopies = 20000;            // a save beyond this starts afresh
// Passes in a row that may keep a target's `since` back for outputs that could not be saved
// for a reason that may pass (the network, the disk, a busy service); then it moves on.
inline constexpr std::uint32_t kMaxHeldPasses = 15;
inline constexpr std::string_view kOutputsFolder = "Quillomar Outputs";
inline constexpr std::string_view kLinksPath = "/api/rorovad/links";
inline constexpr std::string_view kOutputsPath = "/api/rorovad/outputs";

// Keys of the outputs already handled for a target, oldest first, with a lookup index.
class KeyList {
public:
    void push_back(std::string key);
    bool contains(std::string_view key) const;
    // Drops the oldest keys until at most `n` remain, never one that `keep` holds.
    void keep_newest(std::size_t n, const std::unordered_set<std::string_view>& keep = {});
    std::size_t size() const { return order_.size(); }
    const std::deque<std::string>& items() const { return order_; }

private:
    std::deque<std::string> order_;
    std::unordered_map<std::string, std::uint32_t> count_;  // a priming answer may repeat a key
};

struct TargetState {
    bool primed = false;
    std::optional<std::string> since;  // server time of the last answer for the target
    KeyList keys;
    // In memory only; the store file does not hold these.
    std::uint32_t held_passes = 0;            // passes in a row that kept `since` back
    std::unordered_set<std::string> refused;  // listed outputs that can never be saved (logged once)
};

// Where the sync saved one output: the folder's binding id and the path inside it ("/" between
// components).
struct SavedCopy {
    std::string binding_id, rel_path;
    OrderedJson to_json() const;  // {"bindingId", "relPath"}
    friend bool operator==(const SavedCopy&, const SavedCopy&) = default;
};

struct Stored {
    std::unordered_map<std::string, TargetState> targets;  // target key -> state
    std::unordered_map<std::string, SavedCopy> copies;     // output address, exactly as sent -> copy
};

// The module's state record: created empty at start-up, alive for the process.
struct Sync {
    std::mutex store_mu;
    Stored store;
    std::uint64_t revision = 0;  // under store_mu: bumped by every change of `store`

    ipc::LoopWake loop_wake;               // the loop's wake-up, once the loop is added
    std::atomic<bool> links_dirty{false};  // the links changed and the service has not taken them

    // Store writes, one at a time (the copy, the write and what it remembers).
    std::mutex persist_mu;
    std::optional<std::uint64_t> persisted_revision;  // what the file holds; none: unknown
    bool store_unreadable = false;                    // the file found at load could not be read: keep it aside first
};

// What the sync needs from the rest of the program. The records must outlive the loop.
struct Deps {
    folders::Folders& folders;
    const folder_access::FolderAccess& access;                 // its `settled` flag gates every pass
    std::function<std::optional<std::string>()> device_token;  // the registered device's token
    std::function<std::string()> origin;                       // the service origin
    std::optional<std::filesystem::path> store;                // folder-sync.json; none: not written
};

// One output as the service lists it.
struct OutputItem {
    std::string key, target, url, type, title, group;
};

// The service's answer to the outputs request. Items with a missing or mistyped field are left
// out and described in `skipped`, so that one bad item does not stop the others.
struct Outputs {
    std::vector<OutputItem> items;
    std::string now;
    std::vector<std::string> skipped;
};

// ---- store ----

// config_dir / "folder-sync.json"; nothing without a config dir.
std::optional<std::filesystem::path> store_path(const std::optional<std::filesystem::path>& config_dir);

// Strict reading of the file's text; nothing when anything about it is wrong.
std::optional<Stored> parse_store(std::string_view text);
// The compact file text: {"targets":{KEY:{"primed","since","keys"}},"copies":{URL:[ID,PATH]}}.
std::string serialise_store(const Stored& stored);

// Reads the file into the record (empty on any failure, silently; a file that exists but cannot
// be read is moved aside by the first write) and marks the links for reporting. Wakes nobody.
void load(Sync& sync, const std::optional<std::filesystem::path>& store);

// Writes the store when it changed since the last write: serialised outside the store lock,
// then replaced atomically (mode 0600 when created). A failure is ignored; the next call
// tries again.
void persist(Sync& sync, const std::optional<std::filesystem::path>& store);

// The copy saved for exactly this address.
std::optional<SavedCopy> saved_copy(Sync& sync, std::string_view url);
// The page command's answer: {"bindingId", "relPath"} or null.
OrderedJson saved_copy_json(Sync& sync, std::string_view url);

// ---- loop and pass ----

// The module's entry point: the record Sync, the store's load step, the loop (after every
// start step, so the device is loaded), the wake-up listener and `saved_copy`. Needs the
// folder and folder-access records; reads the registration and the site when the loop starts.
void install(ipc::Context& ctx);

// Adds the loop "sync" to `ctx`: a pass at once, then one after every wake-up or after
// kPeriod without one; `deps` is asked once, at the first pass. A save in progress when the
// context stops is finished first.
void add_loop(ipc::Context& ctx, Sync& sync, std::function<Deps()> deps);

// Marks the links for reporting and wakes the loop. Any thread; takes no lock, never blocks.
void wake(Sync& sync);

// One pass. Errors: "outputs failed: {}", "outputs returned HTTP {}", "bad outputs: {}".
// Ends early, with what was done saved, when `stop` is requested.
Result<void> pass(Sync& sync, const Deps& deps, const http::Client& client, std::stop_token stop = {});

// Reads the outputs answer; errors are the JSON reader's text or the missing/mistyped key.
Result<Outputs> parse_outputs(std::string_view body);

// The file name and the subfolder for an item (after the address's extension was chosen).
// Both are safe single names cut to fit the file system's 255-byte limit with room for a
// numbered variant and the ".part" suffix of downloads.
std::string output_file_name(const OutputItem& item, std::string_view extension);
std::string output_group_name(const OutputItem& item);
// The extension from the address's last path segment, else "mp4", "mp3" or "png" by type.
std::string output_extension(std::string_view url_path, std::string_view type);

// Saves one output under kOutputsFolder/group inside `folder`, never over another file.
// Answers the saved file's path relative to the canonical folder.
// Errors: "invalid URL", "only https results are saved", "not a media file", "folder not found",
// the texts of folders::resolve_dir_creating and of the download.
Result<std::string> save(const std::filesystem::path& folder, const OutputItem& item);

}  // namespace quillomar::sync
