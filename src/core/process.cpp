#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quillomar::proc {

namespace {

using Clock = std::chrono::steady_clock;

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits until the child has ended (true, status filled) or the deadline passed (false).
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
    // A pidfd wakes us exactly when the child ends; without one (old kernel) poll waitpid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) ::close(pidfd);
            return true;
        }
        if (r < 0 && errno != EINTR) {  // not our child any more: nothing left to wait for
            if (pidfd >= 0) ::close(pidfd);
            status = 0;
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
        }
    }
}

}  // namespace

SpawnSetup::SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
}

SpawnSetup::~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

namespace {

// Starts argv in a process group of its own with default signal handling, standard error on
// /dev/null and standard input and output on `stdin_fd` and `stdout_fd` (-1: /dev/null too).
Result<pid_t> spawn_in_group(const std::vector<std::string>& argv, int stdout_fd, int stdin_fd = -1) {
    if (argv.empty() || argv.front().empty()) return fail("empty command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == 1 && stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, 1);
        else if (fd == 0 && stdin_fd >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, 0);
        else
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (err != 0) return fail(os_error_text(err));
    return pid;
}

Result<int> timed_out(pid_t pid, std::chrono::milliseconds timeout) {
    ::kill(-pid, SIGKILL);  // the child is not reaped yet, so its group id is still ours
    wait_blocking(pid);
    return fail(fmt::format("timed out after {} ms", timeout.count()));
}

Result<int> exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return fail(fmt::format("killed by signal {}", WTERMSIG(status)));
    return fail("ended abnormally");
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    return Clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365));
}

}  // namespace

Result<int> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    auto pid = spawn_in_group(argv, -1);
    if (!pid) return fail(pid.error());
    int status = 0;
    if (!wait_until(*pid, deadline_after(timeout), status)) return timed_out(*pid, timeout);
    return exit_status(status);
}

Result<int> run_process_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               const std::function<void(std::string_view)>& on_output, int stdin_fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
    auto pid = spawn_in_group(argv, fds[1], stdin_fd);
    ::close(fds[1]);  // only the child writes
    if (!pid) {
        ::close(fds[0]);
        return fail(pid.error());
    }
    const auto deadline = deadline_after(timeout);
    std::string buf(64 * 1024, '\0');
    bool late = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output: the exit status decides
        on_output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
    int status = 0;
    if (late || !wait_until(*pid, deadline, status)) return timed_out(*pid, timeout);
    return exit_status(status);
}

}  // namespace quillomar::proc
