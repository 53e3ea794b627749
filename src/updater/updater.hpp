// The self-updater: the check and its schedule, the status objects the page reads, the signed
// package download into the cache folder, and the install that swaps the app's bundle folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::updater {

// What the updater needs of the app. The shell wires these; any member may be left empty.
struct Deps {
    // Sends the notice `updateStatus` with this payload to the main window's page.
    std::function<void(const Json& status)> emit_status;
    // Retitles the "check-updates" menu item: the ready label for true, the check label for false.
    std::function<void(bool ready)> set_update_ready;
    // Agent tool calls in flight and approvals waiting for the user; empty counts as 0.
    std::function<std::size_t()> local_calls;
    std::function<std::size_t()> pending_approvals;
    // Ends the event loop asking for a restart; `relaunch` runs after the loop has ended.
    std::function<void()> request_restart;
};

struct Settings {
    std::string version;               // the running version, semantic-version text
    std::string endpoint;              // manifest address, placeholders allowed
    std::string pubkey;                // minisign public key (Base64 of the key file, or its key line); empty: none
    std::filesystem::path cache_dir;   // the app's cache folder: downloads and the backup go here
    std::filesystem::path executable;  // the running executable as found at start-up

    // Every request: connect time-out (TLS handshake included) and a stall guard (less than
    // the client's stall floor for `stall_time` ends it). No total time-out: packages may be large.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    std::chrono::seconds stall_time{60};
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    // Progress notices are at least this far apart.
    std::chrono::milliseconds progress_interval{100};
    // The schedule: the first check this long after start, then this long after each check ends.
    std::chrono::milliseconds first_check_delay{std::chrono::seconds(60)};
    std::chrono::milliseconds check_interval{std::chrono::hours(6)};
    // A package download that received less than kStuckBytes over this long is stuck: a user
    // check then ends it and starts afresh.
    std::chrono::milliseconds stuck_window{std::chrono::seconds(10)};
};

// The stall floor's kilobyte: less than this over `stuck_window` is no progress.
inline constexpr std::uint64_t kStuckBytes = 1024;

// The build's version, endpoint and key, the app's cache folder and the running executable.
Settings build_settings();

// An update that the manifest offers.
struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // minisign signature, as the manifest gives it
};

// A downloaded, verified package waiting to be installed.
struct Pending {
    Offer offer;
    std::filesystem::path package;  // in the cache folder; removed once installed or replaced
};

// The updater's state record: created at start-up, lives for the whole process. One lock per
// field, each taken alone and never across a request, a wait or a notice.
struct Updates {
    explicit Updates(Settings settings = build_settings(), Deps deps = {});
    ~Updates();  // stops the schedule and waits for running checks
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    const Settings settings;
    const Deps deps;

    std::mutex status_mu;
    std::optional<Json> status;  // the last status object stored

    std::mutex manual_mu;
    bool manual = false;  // a user asked: the running check reports to the page

    std::mutex pending_mu;
    std::optional<Pending> pending;

    // The check that runs (one at a time, scheduled or asked for) and the user checks on the
    // lane "updates", for a clean stop and a fresh start after a stuck download.
    std::mutex tasks_mu;
    std::condition_variable tasks_cv;
    bool stopping = false;
    int running_checks = 0;  // user checks queued or running on the lane
    bool checking = false;   // a check runs
    bool restart = false;    // the running check is being ended for a fresh one
    // The running check's package download: bytes received so far, sampled as they come and
    // kept over `stuck_window` (the oldest sample at or before the window's start stays).
    bool downloading = false;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> received;
};

// ---- in the app

// The module's entry point: the Updates record (settings taken now, so the executable's path
// is the one the app started from) wired to the page, the menu, the agent's records and the
// app's exit; the commands `update_status`, `check_for_updates`, `install_update` and
// `update_busy`; the schedule (see `schedule`); the record MenuItem.
void install(ipc::Context& ctx);

// Adds the schedule to `ctx`: a start step that clears packages left in the cache by an
// earlier run and the unpacked trees that interrupted installs left beside the bundle; the
// loop "updates" (a scheduled check `first_check_delay` after start, then one
// `check_interval` after each check ends); a stop step that makes running checks end at
// their next chunk and waits for them.
void schedule(ipc::Context& ctx, Updates& updates);

// What the "check-updates" menu item does: show the main window, then ask the page for the
// restart when an update is ready, else start a user check.
struct MenuItem {
    std::function<void()> choose;
};

// ---- the schedule and the check

// Makes running checks end at their next chunk and waits for them; later checks do nothing.
void stop(Updates& updates);

// One check run to its end on the calling thread; `user`: the user asked for it. While a
// check runs (or one is ready) it only sends the stored status to the page when `user`.
// Results go through `set_status` and `pending`.
void check(Updates& updates, bool user);
// A user check, returning at once. While a check runs it sends the stored status; when that
// check's download is stuck (`download_stuck`) it ends it and runs a fresh check once it has
// ended. Otherwise the check runs on the lane "updates".
void check_now(Updates& updates);
// The running check's package download has run for `stuck_window` and received less than
// kStuckBytes over it.
bool download_stuck(Updates& updates);

// Stores the status object, sends it to the page when the check is manual or it is "ready",
// ends a manual check on "ready", "error" and "upToDate", retitles the menu on "ready".
void set_status(Updates& updates, Json status);

// ---- command bodies

// A copy of the stored status, or {"state":"idle"}.
Json update_status(Updates& updates);
// {"approvals":N,"localCalls":N}
Json update_busy(Updates& updates);
bool is_ready(Updates& updates);
// Installs the pending update and asks the host for a restart. Errors: "No update is ready",
// or the install's text.
Result<void> install_update(Updates& updates);

// ---- rules

// The number before the first ".", leading "v"s removed; 0 when that is no number.
std::uint64_t major_of(std::string_view version);
// Leading white space and "[major]" markers removed, then trimmed; empty becomes none.
std::optional<std::string> clean_notes(std::optional<std::string> notes);
// The endpoint with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} filled in,
// percent-encoded forms first.
std::string fill_placeholders(std::string_view endpoint, std::string_view version);

// ---- signatures

// Checks a minisign signature of `file` against `pubkey`: the signature and the key share
// one key id, the signature (prehashed with BLAKE2b-512, or the legacy form over the whole
// file) is good, and so is the global signature over the trusted comment. Answers that comment.
Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature, std::string_view pubkey);

// The platform key this build installs packages for: "linux-x86_64" or "linux-aarch64"; empty
// on any other processor, where updates are not available.
std::string_view platform_key();

// `verify_file` with the offer's signature, and the signed trusted comment must read
// "quillomar <version> <platform>" naming the offered version and this build's platform.
Result<void> verify_package(const std::filesystem::path& file, const Offer& offer, std::string_view pubkey);

// ---- install

// The marker that makes a folder an installed bundle: {"name":..., "version":...}.
inline constexpr std::string_view kBundleMarker = "quillomar-bundle.json";

// The bundle that holds `executable` ("<bundle>/bin/quillomar"), when its marker exists.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);

// Installs the pending update. Takes it out of `pending` first; false when nothing was
// pending. Backs the bundle up into "update-backup" in the cache folder, verifies the package
// again, checks the free space beside the bundle, unpacks it there (every file written whole
// and synced, its marker naming the offered version), swaps the new tree in with one atomic
// exchange and removes the old one. The bundle path holds a whole app at every moment; a file
// system that cannot exchange folders is refused. The backup is removed only once the new
// tree is in place and whole, and put back when the bundle is not whole after a failure. A
// failure stores an "error" status and sets the menu item back.
Result<bool> install(Updates& updates);

// The exit step: installs a pending update, printing "[updater] install on quit failed: ..."
// when that fails.
void install_on_quit(Updates& updates);

// Unpacks a .tar.gz whose entries all lie in one top-level folder into `dest` (an existing,
// empty folder). Refuses absolute paths, "..", links that lead out of the folder and any
// entry that is not a folder, a regular file or a link. Fails on any write error or warning
// and when a file's size on disk differs from its entry's; syncs every file and folder.
// Answers the top-level folder.
Result<std::filesystem::path> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Copies a tree keeping modes, symbolic links and times.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- restart

// The running executable's path (/proc/self/exe); empty when it cannot be read. Record it at
// start-up: after an install that name holds the new program.
std::filesystem::path running_executable();

// Starts `executable` as a new, detached process in a session of its own, telling it to wait
// for this process to end (see `await_predecessor`). Call after the event loop has ended.
Result<void> relaunch(const std::filesystem::path& executable, const std::vector<std::string>& args = {});

// Called first thing at start-up, before the single-instance check: a process started by
// `relaunch` waits (at most `limit`) until the process that started it has ended, so that it
// becomes the primary instance instead of handing itself to the one that is quitting.
void await_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace quillomar::updater
