// Running a helper program: no shell, no inherited standard streams, a hard time limit.
#pragma once

#include <spawn.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quillomar::proc
