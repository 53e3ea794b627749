#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/process.hpp"

extern char** environ;

using namespace quillomar;
using namespace std::chrono_literals;

namespace {

// `script` under sh in a process group of its own, its standard output on `out` when given.
pid_t spawn_sh(const char* script, int out = -1) {
    proc::SpawnSetup setup;
    if (out >= 0) posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// Blocks until the process `pid` (not a child of ours) has ended; true when it has. A process
// already gone counts as ended.
bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 60'000);  // a cap so a fault fails instead of hanging
    ::close(fd);
    return ready == 1;
}

// Reads the first line the child writes: the pid its script put into the background.
pid_t read_pid(int fd) {
    std::string text;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
    return static_cast<pid_t>(std::stol(text));
}

constexpr const char* kBackgroundSleeper = "sleep 1000 & echo $!; wait";

}  // namespace

TEST(ProcChild, DroppedItKillsItsWholeProcessGroupAndReapsTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = spawn_sh(kBackgroundSleeper, fds[1]);
    ::close(fds[1]);
    const pid_t grandchild = read_pid(fds[0]);
    ::close(fds[0]);
    {
        proc::Child child(pid);
        EXPECT_FALSE(child.reaped());
        EXPECT_GE(child.pidfd(), 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // reaped already
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(ends(grandchild));
}

TEST(ProcChild, WaitsForTheEndOrTheDeadline) {
    proc::Child done(spawn_sh("exit 3"));
    ASSERT_TRUE(done.wait_until(proc::Child::Clock::now() + 60s));
    EXPECT_TRUE(done.reaped());
    EXPECT_TRUE(WIFEXITED(done.status()));
    EXPECT_EQ(WEXITSTATUS(done.status()), 3);

    proc::Child sleeping(spawn_sh("sleep 1000"));
    EXPECT_FALSE(sleeping.wait_until(proc::Child::Clock::now()));
    EXPECT_FALSE(sleeping.try_reap());
    sleeping.kill();
    EXPECT_TRUE(sleeping.reaped());
    EXPECT_TRUE(WIFSIGNALED(sleeping.status()));
    EXPECT_EQ(WTERMSIG(sleeping.status()), SIGKILL);
}

TEST(ProcChild, AMovedChildIsKilledOnceByItsLastHolder) {
    proc::Child first(spawn_sh("sleep 1000"));
    const pid_t pid = first.pid();
    proc::Child second(std::move(first));
    EXPECT_TRUE(first.reaped());  // nothing left for the moved-from holder to kill
    EXPECT_EQ(second.pid(), pid);
    proc::Child third;
    third = std::move(second);
    EXPECT_FALSE(third.reaped());
    third.kill();
    EXPECT_TRUE(WIFSIGNALED(third.status()));
}

TEST(RunProcess, ATimeOutKillsEverythingTheCommandStarted) {
    pid_t grandchild = 0;
    std::string out;
    auto r = proc::run_process_output({"/bin/sh", "-c", kBackgroundSleeper}, 300ms, [&](std::string_view bytes) {
        out += bytes;
        if (out.find('\n') != std::string::npos && grandchild == 0) grandchild = std::stoi(out);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out after 300 ms");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends(grandchild));

    auto quiet = proc::run_process({"/bin/sh", "-c", "sleep 1000"}, 100ms);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "timed out after 100 ms");
    auto exited = proc::run_process({"/bin/sh", "-c", "exit 7"}, 60s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, 7);
}
