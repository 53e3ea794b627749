/*
 * Checks that the sync store stays readable and loses nothing when its writer is killed at random
 * moments. A seed entry is persisted once, and then in each of 30 rounds a forked child loads the
 * store and keeps adding copies and persisting them, sending one byte down a pipe after each
 * finished write, until the parent sends SIGKILL. After each kill the parent parses the file and
 * requires the seed entry and at least as many copies as the round before. The file's permission
 * bits must be 0600 both before the first round and after the last.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

// Loads the store and keeps adding to it, writing after every change and telling `done` of
// each finished write, until it is killed.
[[noreturn]] void add_forever(const fs::path& store, int done) {
    // Each child loads whatever the last killed child left on disk, so the store keeps growing
    // from round to round.
    sync::Sync s;
    sync::load(s, store);
    for (unsigned i = 0;; ++i) {
        {
            // The store is changed under store_mu, and persist runs only after the lock is
            // released at the end of this block.
            std::lock_guard lock(s.store_mu);
            // The key joins the child's pid and its counter, so children of different rounds add
            // different keys and every write that lands adds one more copy.
            const std::string n = std::to_string(::getpid()) + "-" + std::to_string(i);
            // The 200-character signature makes each entry at least 200 characters longer, so the
            // file and each write of it grow quickly.
            s.store.copies["https://cdn.example/out/" + n + ".mp4?sig=" + std::string(200, 'x')] = {
                "b1", "Quillomar Outputs/G/" + n + ".mp4"};
            auto& t = s.store.targets["p1"];
            t.primed = true;
            t.since = "2024-05-01T10:00:00Z";
            t.keys.push_back(n);
            // The revision is bumped after each change, as the seed below also does before it
            // persists.
            ++s.revision;
        }
        // The byte goes to the pipe only after persist returns, so each byte the parent reads
        // stands for one finished write.
        sync::persist(s, store);
        (void)!::write(done, "w", 1);
    }
}

}  // namespace

TEST(SyncStoreCrash, AKilledWriteLeavesAReadableStoreThatLosesNothing) {
    test::TempDir tmp;
    // store_path's answer is dereferenced without a check, so the test needs a config folder that
    // resolves to a store path.
    const auto store = *sync::store_path(tmp.path() / "config");
    {
        sync::Sync seed;
        seed.store.copies["https://cdn.example/seed.mp4"] = {"b1", "Quillomar Outputs/G/seed.mp4"};
        ++seed.revision;
        sync::persist(seed, store);
    }
    // The first persist creates the file, and its mode must then be 0600, owner read and write
    // only.
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A fixed seed gives the same delays on every run, so a failing round can be run again the
    // same way.
    std::mt19937 rng(4242);
    // Each kill comes 0.5 ms to 30 ms after the last awaited write.
    std::uniform_int_distribution<int> delay_us(500, 30000);
    // seen is the copy count of the last store that was read back. It starts at 1 for the seed
    // entry and may not go down.
    std::size_t seen = 1;
    for (int round = 0; round < 30; ++round) {
        int done[2];
        // done[0] stays with the parent for reading, and done[1] goes to the child for writing.
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // add_forever never returns, so the child cannot run on into the parent's part of the
        // round.
        if (child == 0) {
            ::close(done[0]);
            add_forever(store, done[1]);
        }
        ::close(done[1]);
        // Most rounds let a write or two finish first, whatever the machine's load; then the
        // kill comes at a random moment, mostly in the middle of a later write.
        char c;
        // round % 3 gives 0, 1 or 2 awaited writes, so in a third of the rounds the kill can come
        // before any write of that child has finished.
        for (int writes = round % 3; writes > 0; --writes) ASSERT_EQ(::read(done[0], &c, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        ::close(done[0]);
        int status = 0;
        // Reaping the child here also makes sure it has stopped before the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died by the signal; an exit would mean add_forever stopped on its
        // own.
        ASSERT_TRUE(WIFSIGNALED(status));

        // The whole file is parsed, so a torn or half-written store fails here and names the
        // round.
        auto stored = sync::parse_store(test::slurp(store));
        ASSERT_TRUE(stored) << "round " << round;
        ASSERT_TRUE(stored->copies.contains("https://cdn.example/seed.mp4")) << "round " << round;
        // Copies are only ever added, so a count below the last round's means that a finished
        // write was lost.
        ASSERT_GE(stored->copies.size(), seen) << "round " << round;
        seen = stored->copies.size();
    }
    // At least one write of a killed child must have landed over the 30 rounds, or no kill
    // happened after a write.
    EXPECT_GT(seen, 1u);
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
