// The run_command tool of the agent: one shell command line in a project folder of the
// session, after the user agreed, inside the sandbox, for at most two minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/sandbox.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::agent_tools {

// What the tools need of the approvals: the always-allow look-up and the asking itself
// (card in the chat, notification or dialog). `approve` never fails: no means no. Asking
// blocks the calling thread until the user answered or the wait ended.
struct ApprovalHooks {
    std::function<bool(const std::string& allow_key)> already_allowed;
    std::function<bool(const std::string& session_id, Json card, const std::string& dialog_title,
                       const std::string& dialog_message, std::optional<std::string> allow_key)>
        approve;
};

// A project folder and the relative path that an agent path names in it.
struct LocatedFolder {
    std::string label;
    std::filesystem::path path;  // as bound, not canonical
    std::string rel;
};

// One run_command call, its arguments already read.
struct CommandCall {
    std::string command;  // as the agent sent it
    std::string cwd;      // agent path of the working folder ("" when absent)
    std::string reason;
    std::string session_id;
    bool read_only = false;
    // Every project folder of the session, in folder order (as bound, not canonical).
    std::vector<std::filesystem::path> folder_paths;
};

// How the tool reaches the rest of the program.
struct CommandSetup {
    // agent_tools::locate over the session's project folders.
    std::function<Result<LocatedFolder>(std::string_view agent_path)> locate;
    ApprovalHooks approvals;
    std::filesystem::path status_helper = default_status_helper();
    std::filesystem::path bwrap = "/usr/bin/bwrap";
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    SandboxLimits limits;
};

// The tool: {"cwd", "exit_code", "stderr", "stdout"} or the error text for the agent.
// Blocks the calling thread while it asks and while the command runs.
Result<Json> run_command(const CommandCall& call, const CommandSetup& setup);

inline constexpr std::size_t kCapChars = 40000;
// A stream's first bytes that give `cap` the same answer as the whole stream: 40,001
// characters take at most four bytes each.
inline constexpr std::size_t kCapKeepBytes = 4 * (kCapChars + 1);

// One captured stream for the agent: UTF-8 with U+FFFD for invalid bytes, at most 40,000
// characters, then "\n… (trimmed)" when it was longer.
std::string cap(std::string_view bytes);

// Unicode text helpers shared by the tools (UTF-8 in; invalid bytes count as one non-space
// character each).
namespace text {
std::size_t count_chars(std::string_view s);
// The first `chars` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t chars);
// The pieces between runs of white space, empty ones dropped.
std::vector<std::string_view> split_space(std::string_view s);
}  // namespace text

}  // namespace quillomar::agent_tools
