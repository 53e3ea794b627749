/*
 * Checks that the folders store survives abrupt ends. Child processes made by fork save or change
 * folder bindings in a loop, and the parent kills them with SIGKILL at random moments, then reads
 * the store from disk. The first test checks that the file always parses. The second checks that
 * every change whose answer reached the parent through a pipe is present after a reload. The third
 * runs inside a private mount namespace: saves that fail on a full or read-only tmpfs must return
 * the system's error and leave memory and disk as they were. Children leave only by _exit or by
 * being killed, so they never return into the gtest run copied from the parent.
 */
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "folders/folders.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

// Saves ever-changing stores of different sizes until it is killed.
[[noreturn]] void save_forever(const fs::path& store) {
    Folders f;
    // i grows without end; each round rebuilds the bindings with i % 300 + 1 entries, so the saved
    // file keeps changing size and a kill can land during a write of any length.
    for (unsigned i = 0;; ++i) {
        {
            std::lock_guard lock(f.bindings_mu);
            f.bindings.clear();
            for (unsigned k = 0; k <= i % 300; ++k)
                f.bindings["binding-" + std::to_string(k)] = {"/home/u/projects/folder-number-" + std::to_string(k),
                                                              "folder " + std::to_string(i), i};
        }
        // Saves each version in turn; the parent kills the process at some point in this loop.
        persist(f, store);
    }
}

}  // namespace

TEST(FoldersStoreCrash, AKilledSaveNeverLeavesATornStore) {
    TempDir tmp;
    // store_path yields an optional path, dereferenced below in both child and parent.
    auto store = store_path(tmp.path());
    {
        // A valid seed store is written before any kill, so an empty load afterwards can only mean
        // the store was lost.
        Folders first;
        first.bindings["seed"] = {"/seed", "seed", 1};
        persist(first, store);
    }
    // Fixed seed: the kill delays, 200 µs to 20 ms, are the same from run to run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(200, 20000);
    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never returns from save_forever; only the parent goes past this line.
        if (child == 0) save_forever(*store);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFSIGNALED confirms the child died from the kill rather than ending on its own.
        ASSERT_TRUE(WIFSIGNALED(status));

        std::ifstream in(*store, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A torn write would fail to parse; the message gives the number of bytes read.
        ASSERT_TRUE(parse_json(text.str())) << "round " << round << ": " << text.str().size() << " bytes";
        Folders loaded;
        load(loaded, store);
        // The store loads with at least one binding, either the seed or one the child saved.
        ASSERT_FALSE(loaded.bindings.empty()) << "round " << round;
    }
}

namespace {

// Makes folder changes one after the other, telling the parent of each one as its answer
// comes (as the page hears it), until it is killed.
[[noreturn]] void change_and_tell(const fs::path& config, int out) {
    Folders f;
    Deps hooks;
    // The folder operations persist to hooks.store; load starts the child from the seed written by
    // the parent.
    hooks.store = store_path(config);
    (void)load(f, hooks.store);
    for (unsigned i = 0;; ++i) {
        const std::string target = "t" + std::to_string(i);
        Result<void> done;
        // Cycles through three kinds of change: case 0 sets target ti to binding b with false as
        // the last argument, case 1 adds a folder for ti, and case 2 calls set_agent_can_edit with
        // false on the previous target, t(i-1).
        switch (i % 3) {
            case 0: done = set_folder_for(f, hooks, target, "b", false); break;
            case 1: done = add_folder_for(f, hooks, target, "b"); break;
            default: done = set_agent_can_edit(f, hooks, "t" + std::to_string(i - 1), false); break;
        }
        // A failed change ends the child with code 2, so the parent's read or its signal check
        // fails instead of counting a change that did not happen.
        if (!done) ::_exit(2);
        // The index is written only after the change has returned, which is when it counts as
        // answered; a short write ends the child with code 3.
        if (::write(out, &i, sizeof i) != sizeof i) ::_exit(3);
    }
}

}  // namespace

TEST(FoldersStoreCrash, EveryAnsweredChangeIsOnDiskWhenTheProcessIsKilled) {
    TempDir tmp;
    std::mt19937 rng(777);
    // Each round waits for between 1 and 12 answers before the kill.
    std::uniform_int_distribution<unsigned> answers(1, 12);
    for (int round = 0; round < 200; ++round) {
        const fs::path config = tmp.path() / ("round-" + std::to_string(round));
        {
            Folders seed;
            // Binding b points at tmp, and every change below refers to it.
            seed.bindings["b"] = {tmp.path(), "b", 1};
            ASSERT_TRUE(persist(seed, store_path(config)));
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            change_and_tell(config, fds[1]);
        }
        ::close(fds[1]);
        // Killed right after the answer to the n-th change arrived.
        const unsigned n = answers(rng);
        unsigned last = 0;
        // Reads n answers, so last ends as the index of the n-th change; for example, n=4 gives
        // last=3.
        for (unsigned got = 0; got < n; ++got) ASSERT_EQ(::read(fds[0], &last, sizeof last), ssize_t(sizeof last));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        Folders after;
        (void)load(after, store_path(config));
        // Every change up to last must be on disk; for i % 3 == 2 the change was to t(i-1), so i=5
        // checks t4.
        for (unsigned i = 0; i <= last; ++i) {
            const std::string target = "t" + std::to_string(i % 3 == 2 ? i - 1 : i);
            ASSERT_TRUE(after.targets.contains(target)) << "round " << round << ": change " << i << " of " << last;
            if (i % 3 == 0) {
                // Case 0 passed false to set_folder_for, and the target must have kept write_back
                // off.
                EXPECT_FALSE(after.targets[target].write_back) << target;
            }
            if (i % 3 == 2) {
                // Case 2's set_agent_can_edit with false must show up as read_only on the target.
                EXPECT_TRUE(after.targets[target].read_only) << target;
            }
        }
    }
}

namespace {

// What the child of the next test saw, one line per step.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    // Reads until EOF, which comes only once every write end is closed; the parent closes its own
    // copy first, or this would never return.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

}  // namespace

namespace {

// A mount namespace of this process's own; an ordinary user gets one inside a user namespace
// where it is root (its own ids mapped), which a chroot or some containers refuse.
bool private_mounts() {
    // Tries a plain mount namespace first, which works when the process already has the rights.
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // uid and gid are read before the unshare, since inside the new user namespace they are
    // unmapped until the maps are written.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
        std::ofstream f(file);
        f << text;
        f.flush();
        return static_cast<bool>(f);
    };
    // setgroups must be denied before an unprivileged process may write gid_map; each map places
    // the caller's one id at 0 inside the namespace.
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

// The configuration folder on a file system of its own (a mount namespace of the child): full,
// then read-only. A change that cannot be stored fails with the system's reason and leaves
// memory as it was; a fresh start finds exactly the changes that were answered as made.
TEST(FoldersStoreCrash, AChangeThatCannotBeStoredFailsAndChangesNothing) {
    TempDir tmp;
    const fs::path config = tmp.path() / "config";
    fs::create_directories(config);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        FILE* out = ::fdopen(fds[1], "w");
        // Makes all mounts private so the new tmpfs stays inside the child, then mounts a 64 KiB
        // tmpfs over config; any failure reports skip.
        if (!private_mounts() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=64k") != 0) {
            std::fputs("skip\n", out);
            std::fclose(out);
            ::_exit(0);
        }
        Folders f;
        Deps hooks;
        hooks.store = store_path(config);
        int woken = 0;
        // Counts wake_sync calls; after the first successful set the count must not move.
        hooks.wake_sync = [&] { ++woken; };
        f.bindings["b"] = {tmp.path(), "b", 1};
        f.bindings["c"] = {tmp.path(), "c", 1};
        // One line per step, holding the result and the in-memory counts; the parent compares the
        // whole text at once.
        auto show = [&](const char* step, const Result<void>& r) {
            std::fprintf(out, "%s: %s | %zu bindings, %zu targets | woken %d\n", step, r ? "ok" : r.error().c_str(),
                         f.bindings.size(), f.targets.size(), woken);
        };
        show("set", set_folder_for(f, hooks, "kept", "b", true));
        {
            std::ofstream fill(config / "filler", std::ios::binary);
            fill << std::string(256 * 1024, 'x');  // stops where the file system is full
        }
        show("set when full", set_folder_for(f, hooks, "lost", "b", true));
        show("remove when full", remove_folder_for(f, hooks, "kept", "b"));
        // Removing filler frees space, so the two failures below come from the read-only remount,
        // not from a full disk.
        fs::remove(config / "filler");
        ::mount(nullptr, config.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
        show("forget when read-only", forget_folder(f, hooks, "c"));
        show("add when read-only", add_folder_for(f, hooks, "lost", "b"));
        // The next start of the program.
        Folders again;
        (void)load(again, hooks.store);
        std::fprintf(out, "restart: %zu bindings, targets:", again.bindings.size());
        for (const auto& [key, t] : again.targets) std::fprintf(out, " %s", key.c_str());
        std::fputs("\n", out);
        std::fclose(out);
        ::_exit(0);
    }
    ::close(fds[1]);
    const std::string seen = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child writes skip when it cannot get the namespace or the mounts.
    if (seen == "skip\n") GTEST_SKIP() << "no mount namespace for a small file system here";
    // Each failure leaves 2 bindings, 1 target and 1 wake. The restart sees only kept, so the
    // failed remove did not take it off the disk either.
    EXPECT_EQ(seen,
              "set: ok | 2 bindings, 1 targets | woken 1\n"
              "set when full: No space left on device (os error 28) | 2 bindings, 1 targets | woken 1\n"
              "remove when full: No space left on device (os error 28) | 2 bindings, 1 targets | woken 1\n"
              "forget when read-only: Read-only file system (os error 30) | 2 bindings, 1 targets | woken 1\n"
              "add when read-only: Read-only file system (os error 30) | 2 bindings, 1 targets | woken 1\n"
              "restart: 2 bindings, targets: kept\n");
}
