// The command sandbox of the agent tools: bubblewrap with the whole file system read-only,
// only the session's project folders writable, private scratch folders, the desktop's
// sockets out of reach, and a status helper inside that reports how the command ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillomar::agent_tools {

// Half the RAM: the most one command may use.
std::uint64_t half_the_ram();

// What one command may use. Without a cgroup the memory bound is per process (address space),
// and the task bound counts the sandbox's own processes (its user namespace's), so the user's
// other processes neither use it up nor feel it.
struct SandboxLimits {
    std::uint64_t memory = half_the_ram();
    std::uint64_t tasks = 1024;
    std::uint64_t tmpfs = std::uint64_t{1} << 30;  // each private scratch folder
    std::uint64_t file = std::uint64_t{32} << 30;  // each file written
};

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
    SandboxLimits limits;
    int status_fd = 3;   // the helper's report pipe inside the sandbox
    int seccomp_fd = 4;  // the socket filter program
};

// The program and arguments that start bubblewrap for `plan` (argv[0] is plan.bwrap). Pure.
std::vector<std::string> bwrap_arguments(const SandboxPlan& plan);

// The folders to hide: the user's runtime folders ($XDG_RUNTIME_DIR when absolute, and
// /run/user/UID), this program's own configuration, data and cache folders (its web view's
// cookies and storage among them) and the keyring folder. Those that exist, as canonical
// paths, without repeats.
std::vector<std::filesystem::path> folders_to_hide();

// The status helper next to the running program.
std::filesystem::path default_status_helper();

// The seccomp program (classic BPF, the bytes of a sock_filter array) for the sandbox: refuses
// io_uring, namespaces, keyrings, BPF, perf, userfaultfd, mounting, terminal injection and
// every socket family but IPv4, IPv6 and netlink, in every ABI the kernel runs. socketpair()
// keeps working. Empty on an architecture it does not know.
std::string sandbox_filter();

// Why no command can run on this system, or nothing when the sandbox can start: an ordinary
// user needs user namespaces, which a chroot, some containers or a kernel setting refuse.
std::optional<std::string> sandbox_unavailable();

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
    enum class Limit { None, FileSize } limit = Limit::None;  // the bound that stopped it, when known
    std::string out, err;                                     // the first `keep_bytes` bytes of each stream
    bool out_more = false, err_more = false;                  // more came than was kept
    std::string error;
};

// Starts bubblewrap for `plan` (standard input on /dev/null, the environment unchanged) and
// waits at most `limit` for it to end and for both pipes to close, reading both as they fill
// and keeping only the first `keep_bytes` of each. At the limit, and whenever this returns
// early, the sandbox and everything in it is killed. Blocks the calling thread; the sandbox
// also dies if that thread ends.
SandboxOutcome run_sandboxed(const SandboxPlan& plan, std::chrono::milliseconds limit, std::size_t keep_bytes);

}  // namespace quillomar::agent_tools
