// Running a helper program: no shell, no inherited standard streams, a hard time limit.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quillomar::proc {

// Starts argv[0] (looked up in PATH when it has no "/") with the arguments as given, standard
// input, output and error on /dev/null, in a process group of its own with default signal
// dispositions and an empty signal mask, and waits for it. When it outlives `timeout`, its
// whole process group is killed (SIGKILL) and reaped.
// Answers the exit status of a normal exit. Errors: "empty command", the system's error text
// when it cannot be started, "timed out after N ms", "killed by signal N".
Result<int> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// As run_process, but the child's standard output goes to `on_output` piece by piece as it
// comes (standard error stays on /dev/null, standard input too unless `stdin_fd` is given).
// The time limit covers the output and the exit; when it passes, the whole process group is
// killed and reaped.
Result<int> run_process_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               const std::function<void(std::string_view)>& on_output, int stdin_fd = -1);

// posix_spawn attributes and file actions, freed on every exit path. The child starts in a
// process group of its own (so a time-out can kill all it started) with default signal
// dispositions and an empty signal mask; file actions are the caller's.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A started child that leads a process group of its own. Dropped before it was reaped, it
// kills the group and the child (SIGKILL) and reaps it, so no way out leaves it running.
class Child {
public:
    using Clock = std::chrono::steady_clock;

    Child() = default;
    explicit Child(pid_t pid);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Readable once the child has ended; -1 where the kernel has no pidfd.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    // The wait status once reaped (0 when the child was no longer ours to wait for).
    int status() const { return status_; }
    // Why waiting failed when the child was not ours any more; empty otherwise.
    const std::string& wait_error() const { return wait_error_; }

    // Reaps it if it has ended, without blocking; true once reaped.
    bool try_reap();
    // Waits until it has ended (true, reaped) or the deadline has passed (false).
    bool wait_until(Clock::time_point deadline);
    // Kills the group and the child, then waits for the child to be reaped.
    void kill();

private:
    pid_t pid_ = 0;
    UniqueFd pidfd_;
    bool reaped_ = true;
    int status_ = 0;
    std::string wait_error_;
};

}  // namespace quillomar::proc
