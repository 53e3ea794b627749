// The application's IPC commands: the one list that the dispatcher accepts and from which the
// application's permission manifest is derived.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quillomar::config {

inline constexpr std::array<std::string_view, 40> kCommandNames = {
    "add_folder_for",      "agent_can_edit",      "answer_approval",      "check_for_updates",
    "choose_download_dir", "confirm_folder_access", "device_status",      "folder_access_note",
    "folder_for",          "folder_targets",      "folders_for",          "forget_device",
    "forget_folder",       "get_preferences",     "hash_file",            "install_update",
    "list_dir",            "list_folders",        "local_agents_present", "open_external",
    "open_local_folder",   "pack_local_skill",    "pending_approvals",    "pick_folder",
    "register_device",     "remove_folder_for",   "reveal_download",      "reveal_local_file",
    "save_to_folder",      "saved_copy",          "scan_local_agents",    "set_agent_can_edit",
    "set_approval_session", "set_folder_for",     "set_language",         "set_output_folder",
    "set_preferences",     "update_busy",         "update_status",        "upload_parts",
};

static_assert(std::ranges::adjacent_find(kCommandNames, std::ranges::greater_equal{}) == kCommandNames.end(),
              "command names are kept sorted and unique");

// Whether `name` is one of the application's commands.
bool is_command(std::string_view name);

// The permission identifier of a command: "allow-"/"deny-" + the name with each "_" as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

}  // namespace quillomar::config
