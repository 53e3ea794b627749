// The page's commands, declared once: every name the page may call, whether it runs on the
// main thread or as a task, and the argument keys it takes. The permission manifest, the
// development capability, the dispatcher, the argument reader and the page bridge are checked
// against or derived from this table; a module gives a command its handler in its install step.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace quillomar::ipc {

enum class Mode {
    Sync,     // answered on the main thread at once
    Async,    // run as a task on the blocking pool (files, network)
    Person,   // a task that waits for a person (a dialog): on a lane of its own, so an open
              // dialog never holds a thread that other commands need
    Ordered,  // a task on the one-thread lane of the record it reads or changes, which every
              // command of that record goes through in call order: like a synchronous command,
              // a call sees the effect of every earlier call and of no later one, but a record
              // that waits (the device record on a locked keyring) never holds the main thread
};

// An argument a command takes, by the camelCase key the page sends it under; an optional one
// may be missing or null.
struct ArgKey {
    std::string_view name;
    bool optional = false;

    constexpr ArgKey() = default;
    constexpr ArgKey(const char* key, bool is_optional = false) : name(key), optional(is_optional) {}
};

constexpr ArgKey opt(const char* key) { return {key, true}; }

// A command's argument keys, in a fixed space: the widest command takes five.
class ArgKeys {
public:
    constexpr ArgKeys() = default;
    constexpr ArgKeys(std::initializer_list<ArgKey> keys) : size_(keys.size()) {
        if (keys.size() > kMost) throw std::logic_error("a command takes more argument keys than ArgKeys holds");
        std::ranges::copy(keys, keys_.begin());
    }

    constexpr const ArgKey* begin() const { return keys_.data(); }
    constexpr const ArgKey* end() const { return keys_.data() + size_; }
    constexpr std::size_t size() const { return size_; }
    // The key of that name, or nothing.
    constexpr const ArgKey* find(std::string_view name) const {
        const auto* it = std::ranges::find(*this, name, &ArgKey::name);
        return it == end() ? nullptr : it;
    }

private:
    static constexpr std::size_t kMost = 5;
    std::array<ArgKey, kMost> keys_{};
    std::size_t size_ = 0;
};

struct CommandInfo {
    std::string_view name;
    Mode mode;
    ArgKeys args = {};           // every key its handler reads (ArgReader refuses any other)
    std::string_view lane = {};  // Ordered: the record's lane
};

// The lane of the device record: its start-up read from the secret store runs first on it.
inline constexpr std::string_view kDeviceLane = "device";

// The commands of the page object of the service's pages (bridge/bridge.js), in the order
// their permissions are granted to a local development site.
inline constexpr CommandInfo kSiteCommands[] = {
    {"open_external", Mode::Sync, {"url"}},
    {"reveal_download", Mode::Sync, {"id"}},
    {"register_device", Mode::Ordered, {"deviceId", "userId", "token"}, kDeviceLane},
    {"device_status", Mode::Ordered, {}, kDeviceLane},
    {"forget_device", Mode::Async},
    {"pick_folder", Mode::Person},
    {"list_folders", Mode::Sync},
    {"forget_folder", Mode::Sync, {"bindingId"}},
    {"list_dir", Mode::Async, {"bindingId", opt("dir")}},
    {"reveal_local_file", Mode::Sync, {"bindingId", "relPath"}},
    {"folder_for", Mode::Sync, {"target"}},
    {"set_folder_for", Mode::Sync, {"target", opt("bindingId"), opt("writeBack")}},
    {"folders_for", Mode::Sync, {"target"}},
    {"add_folder_for", Mode::Sync, {"target", "bindingId"}},
    {"remove_folder_for", Mode::Sync, {"target", "bindingId"}},
    {"set_output_folder", Mode::Sync, {"target", "bindingId"}},
    {"agent_can_edit", Mode::Sync, {"target"}},
    {"set_agent_can_edit", Mode::Sync, {"target", "canEdit"}},
    {"set_language", Mode::Sync, {"lang"}},
    {"folder_targets", Mode::Sync, {"prefix"}},
    {"saved_copy", Mode::Sync, {"url"}},
    {"set_approval_session", Mode::Sync, {opt("sessionId")}},
    {"pending_approvals", Mode::Sync, {"sessionId"}},
    {"answer_approval", Mode::Sync, {"id", "choice"}},
    {"update_status", Mode::Sync},
    {"check_for_updates", Mode::Sync},
    {"install_update", Mode::Sync},
    {"update_busy", Mode::Sync},
    {"local_agents_present", Mode::Sync},
    {"scan_local_agents", Mode::Async},
    {"pack_local_skill", Mode::Async, {"id"}},
    {"hash_file", Mode::Async, {"bindingId", "relPath"}},
    {"upload_parts", Mode::Async, {"bindingId", "relPath", "uploadId", "partSize", "parts"}},
    {"save_to_folder", Mode::Async, {"bindingId", "relDir", "url", "fileName"}},
};

// The commands of the embedded pages: the start page of the main window (pages/index.html)
// and the Settings page (pages/preferences.html).
inline constexpr CommandInfo kStartupCommands[] = {
    {"confirm_folder_access", Mode::Async},
    {"folder_access_note", Mode::Sync},
    {"open_local_folder", Mode::Sync, {"bindingId"}},
};
inline constexpr CommandInfo kSettingsCommands[] = {
    {"choose_download_dir", Mode::Person},
    {"get_preferences", Mode::Sync},
    {"set_preferences", Mode::Sync, {"update"}},
};

// Every command, sorted by name (lookups bisect it).
inline constexpr auto kCommands = [] {
    std::array<CommandInfo, std::size(kSiteCommands) + std::size(kStartupCommands) + std::size(kSettingsCommands)>
        all{};
    auto out = std::ranges::copy(kSiteCommands, all.begin()).out;
    out = std::ranges::copy(kStartupCommands, out).out;
    std::ranges::copy(kSettingsCommands, out);
    std::ranges::sort(all, {}, &CommandInfo::name);
    return all;
}();

static_assert(std::ranges::adjacent_find(kCommands, {}, &CommandInfo::name) == kCommands.end(),
              "every command is declared once");

// The table row of a command, or nothing.
constexpr const CommandInfo* find_command(std::string_view name) {
    auto it = std::ranges::lower_bound(kCommands, name, {}, &CommandInfo::name);
    return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

}  // namespace quillomar::ipc
