// The page's commands, declared once: every name the page may call and whether it runs on the
// main thread or as a task. The permission manifest, the dispatcher and the page bridge are
// checked against this table; a module gives a command its handler in its install step.
#pragma once

#include <algorithm>
#include <array>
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

struct CommandInfo {
    std::string_view name;
    Mode mode;
    std::string_view lane = {};  // Ordered: the record's lane
};

// The lane of the device record: its start-up read from the secret store runs first on it.
inline constexpr std::string_view kDeviceLane = "device";

inline constexpr auto kCommands = std::to_array<CommandInfo>({
    {"add_folder_for", Mode::Sync},
    {"agent_can_edit", Mode::Sync},
    {"answer_approval", Mode::Sync},
    {"check_for_updates", Mode::Sync},
    {"choose_download_dir", Mode::Person},
    {"confirm_folder_access", Mode::Async},
    {"device_status", Mode::Ordered, kDeviceLane},
    {"folder_access_note", Mode::Sync},
    {"folder_for", Mode::Sync},
    {"folder_targets", Mode::Sync},
    {"folders_for", Mode::Sync},
    {"forget_device", Mode::Async},
    {"forget_folder", Mode::Sync},
    {"get_preferences", Mode::Sync},
    {"hash_file", Mode::Async},
    {"install_update", Mode::Sync},
    {"list_dir", Mode::Async},
    {"list_folders", Mode::Sync},
    {"local_agents_present", Mode::Sync},
    {"open_external", Mode::Sync},
    {"open_local_folder", Mode::Sync},
    {"pack_local_skill", Mode::Async},
    {"pending_approvals", Mode::Sync},
    {"pick_folder", Mode::Person},
    {"register_device", Mode::Ordered, kDeviceLane},
    {"remove_folder_for", Mode::Sync},
    {"reveal_download", Mode::Sync},
    {"reveal_local_file", Mode::Sync},
    {"save_to_folder", Mode::Async},
    {"saved_copy", Mode::Sync},
    {"scan_local_agents", Mode::Async},
    {"set_agent_can_edit", Mode::Sync},
    {"set_approval_session", Mode::Sync},
    {"set_folder_for", Mode::Sync},
    {"set_language", Mode::Sync},
    {"set_output_folder", Mode::Sync},
    {"set_preferences", Mode::Sync},
    {"update_busy", Mode::Sync},
    {"update_status", Mode::Sync},
    {"upload_parts", Mode::Async},
});

static_assert(std::ranges::adjacent_find(kCommands, std::ranges::greater_equal{}, &CommandInfo::name) ==
                  kCommands.end(),
              "commands are kept sorted by name and unique");

// The table row of a command, or nothing.
constexpr const CommandInfo* find_command(std::string_view name) {
    auto it = std::ranges::lower_bound(kCommands, name, {}, &CommandInfo::name);
    return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

}  // namespace quillomar::ipc
