// The application's IPC command names as the permission manifest sees them, taken from the
// command table.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "ipc/commands.hpp"

namespace quillomar::config {

// The names of the command table, in its (sorted) order.
inline constexpr auto kCommandNames = [] {
    std::array<std::string_view, ipc::kCommands.size()> names{};
    std::ranges::transform(ipc::kCommands, names.begin(), &ipc::CommandInfo::name);
    return names;
}();

// Whether `name` is one of the application's commands.
bool is_command(std::string_view name);

// The permission identifier of a command: "allow-"/"deny-" + the name with each "_" as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

}  // namespace quillomar::config
