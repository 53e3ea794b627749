// The command sandbox of the agent tools: bubblewrap with the whole file system read-only,
// only the session's project folders writable, private scratch folders, the desktop's
// sockets out of reach, and a status helper inside that reports how the command ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillomar::agent_tools {

// Everything the bubblewrap command line is built from.
struct SandboxPlan {
    std::filesystem::path bwrap = "/usr/bin/bwrap";
    std::filesystem::path status_helper;  // quillomar-sandbox-status
    std::filesystem::path shell = "/bin/zsh";
    std::string command;  // handed to the shell's -c as it is
    std::filesystem::path cwd;
    // Bound back read-write on top of the read-only system (canonical paths).
    std::vector<std::filesystem::path> writable;
    // Bound back read-only: project folders of a read-only project, so that folders under a
    // hidden place (the private /tmp) stay visible.
    std::vector<std::filesystem::path> readable;
    // Replaced by an empty private folder: the user's runtime folders (session bus, keyring,
    // Wayland socket, ...).
    std::vector<std::filesystem::path> hidden;
    int status_fd = 3;   // the helper's report pipe inside the sandbox
    int seccomp_fd = 4;  // the socket filter program
};

// The program and arguments that start bubblewrap for `plan` (argv[0] is plan.bwrap). Pure.
std::vector<std::string> bwrap_arguments(const SandboxPlan& plan);

// The user's runtime folders to hide: $XDG_RUNTIME_DIR when absolute, and /run/user/UID
// when it exists. Canonical paths, without repeats.
std::vector<std::filesystem::path> desktop_folders_to_hide();

// The status helper next to the running program.
std::filesystem::path default_status_helper();

// The seccomp program (classic BPF, the bytes of a sock_filter array) that refuses to create
// AF_UNIX sockets: abstract sockets (the X server's, a session bus's) are not files, so no
// mount can hide them while the network is shared. socketpair() keeps working.
std::string unix_socket_filter();

// How one sandboxed run ended.
struct SandboxOutcome {
    enum class Kind {
        Finished,     // the command ran: exit_code / signal, out, err
        StartFailed,  // nothing ran; `error` says why
        TimedOut,     // killed at the limit with everything it started
        WaitFailed,   // waiting broke down; `error` says why (the sandbox was killed)
    };
    Kind kind = Kind::Finished;
    std::optional<int> exit_code;  // absent when a signal ended the command
    int signal = 0;
    std::string out, err;                     // the first `keep_bytes` bytes of each stream
    bool out_more = false, err_more = false;  // more came than was kept
    std::string error;
};

// Starts bubblewrap for `plan` (standard input on /dev/null, the environment unchanged) and
// waits at most `limit` for it to end and for both pipes to close, reading both as they fill
// and keeping only the first `keep_bytes` of each. At the limit, and whenever this returns
// early, the sandbox and everything in it is killed. Blocks the calling thread; the sandbox
// also dies if that thread ends.
SandboxOutcome run_sandboxed(const SandboxPlan& plan, std::chrono::milliseconds limit, std::size_t keep_bytes);

}  // namespace quillomar::agent_tools
