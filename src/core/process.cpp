/*
 * Starts helper programs through posix_spawnp, each in its own process group, and waits for them
 * against a deadline, killing and reaping the whole group when it passes. Child owns one spawned
 * pid plus a pidfd where the kernel offers one. wait_until alternates non-blocking try_reap calls
 * with a poll on that pidfd or a short sleep, and kill or the destructor finishes any child not
 * yet reaped. spawn_in_group builds the argument array and file actions on a SpawnSetup.
 * run_process only waits, while run_process_output first drains a pipe from the child's standard
 * output; both map the final wait status through exit_status.
 */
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
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace quillomar::proc {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A pid of 0 or below starts out reaped, so kill and the destructor never signal it. Where
// pidfd_open is unavailable the syscall yields -1, the no-pidfd case that wait_until handles by
// sleeping.
Child::Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), reaped_(pid <= 0) {}

// The source is left with pid 0 and marked reaped, so its destructor kills nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      wait_error_(std::move(other.wait_error_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held before is killed and reaped first, so assigning over a running child
        // never leaves it behind.
        kill();
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = std::exchange(other.reaped_, true);
        status_ = other.status_;
        wait_error_ = std::move(other.wait_error_);
    }
    return *this;
}

Child::~Child() { kill(); }

bool Child::try_reap() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        reaped_ = true;
    } else if (r < 0 && errno != EINTR) {  // not our child any more: nothing left to wait for
        wait_error_ = last_os_error();
        status_ = 0;
        reaped_ = true;
    }
    return reaped_;
}

bool Child::wait_until(Clock::time_point deadline) {
    // The pidfd wakes us exactly when the child ends; without one (old kernel) poll waitpid.
    for (;;) {
        if (try_reap()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // The +1 ms rounds the truncated remainder up so the last wait ends after the deadline
        // rather than just before it; e.g. 2.6 ms left truncates to 2 and waits 3.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
        }
    }
}

void Child::kill() {
    if (reaped_) return;
    // Not reaped yet, so the group id is still the child's; the child itself too in case it left.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
}

SpawnSetup::SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // SETPGROUP with group 0 makes the child lead a new group whose id equals its pid, which is
    // what Child::kill signals as -pid.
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
Result<Child> spawn_in_group(const std::vector<std::string>& argv, int stdout_fd, int stdin_fd = -1) {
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
    // posix_spawnp returns the error number instead of setting errno, hence os_error_text(err).
    int err = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (err != 0) return fail(os_error_text(err));
    return Child(pid);
}

Result<int> timed_out(Child& child, std::chrono::milliseconds timeout) {
    child.kill();
    return fail(fmt::format("timed out after {} ms", timeout.count()));
}

Result<int> exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return fail(fmt::format("killed by signal {}", WTERMSIG(status)));
    return fail("ended abnormally");
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    // The one-year cap keeps now() plus a huge timeout, such as milliseconds::max(), from
    // overflowing the clock's range.
    return Clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365));
}

}  // namespace

Result<int> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    auto child = spawn_in_group(argv, -1);
    if (!child) return fail(child.error());
    if (!child->wait_until(deadline_after(timeout))) return timed_out(*child, timeout);
    return exit_status(child->status());
}

Result<int> run_process_output(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                               const std::function<void(std::string_view)>& on_output, int stdin_fd) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto its fd 1, so
    // end of file arrives once the child and whatever inherited its output close it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd read_end(fds[0]);
    auto child = spawn_in_group(argv, fds[1], stdin_fd);
    ::close(fds[1]);  // only the child writes
    if (!child) return fail(child.error());
    const auto deadline = deadline_after(timeout);
    std::string buf(64 * 1024, '\0');
    bool late = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output: the exit status decides
        on_output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // Closing the read end before waiting means a child still writing gets SIGPIPE, its default
    // disposition, rather than blocking on a full pipe.
    read_end.reset();
    if (late || !child->wait_until(deadline)) return timed_out(*child, timeout);
    return exit_status(child->status());
}

}  // namespace quillomar::proc
