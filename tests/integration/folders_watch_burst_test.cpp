/*
 * Stress tests for watch_tree and list_dir_in on real folders. The watcher tests create files in
 * bulk and record each notice from the callback under a mutex, using a condition variable to wait
 * for notices. They check that notices are spaced by kNoticeInterval, that the last change is
 * still reported, and that an inotify queue overflow counts as a change while folders made during
 * it still get watched. The listing test checks the cap and the sort order on a folder of 100000
 * files.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folders/list_dir.hpp"
#include "folders/watcher.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void create_empty(const fs::path& p) {
    // O_EXCL makes a repeated name fail the assert instead of reusing the file.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
}

}  // namespace

TEST(FolderWatcherBurst, ThousandsOfChangesGiveFewNoticesAndTheLastChangeIsReported) {
    test::TempDir tmp;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> notices;
    auto w = watch_tree(tmp.path(), [&] {
        std::lock_guard lock(mu);
        notices.push_back(Clock::now());
        cv.notify_all();
    });
    ASSERT_TRUE(w) << w.error();

    const auto start = Clock::now();
    Clock::time_point before_last;
    for (int i = 0; i < 10000; ++i) {
        if (i % 100 == 0) fs::create_directory(tmp.path() / ("d" + std::to_string(i / 100)));
        // Timestamp taken just before the last create; a notice at or after it must cover that
        // change.
        if (i == 9999) before_last = Clock::now();
        create_empty(tmp.path() / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)));
    }
    const auto burst = Clock::now() - start;

    // Wait for the trailing notice, then for quiet.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !notices.empty() && notices.back() >= before_last; }))
        << "the last change was not reported";
    // Waits until 500 ms pass with no new notice, so late notices are counted too.
    while (cv.wait_for(lock, 500ms, [n = notices.size(), &notices] { return notices.size() != n; })) {
    }
    // Allows one notice per kNoticeInterval over the burst's length, plus two of slack.
    const auto allowed = static_cast<std::size_t>(burst / kNoticeInterval) + 2;
    EXPECT_LE(notices.size(), allowed) << "burst took " << std::chrono::duration_cast<std::chrono::milliseconds>(burst);
}

TEST(FolderWatcherBurst, LostEventsCountAsAChangeAndFoldersMadeMeanwhileAreWatched) {
    test::TempDir tmp;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int notices = 0;
    auto w = watch_tree(tmp.path(), [&] {
        std::unique_lock lock(mu);
        ++notices;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // the first notice holds the watcher up
    });
    ASSERT_TRUE(w) << w.error();
    create_empty(tmp.path() / "first");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return notices == 1; }));
    }
    // Far more events than the kernel queues (16384 by default): the rest are lost, the
    // creation of "late" and "late/inner" among them.
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int queued = 16384;
    limit >> queued;
    // Fills the queue while the callback is blocked, so the watcher cannot drain it.
    for (int i = 0; i < queued; ++i) create_empty(tmp.path() / ("f" + std::to_string(i)));
    fs::create_directories(tmp.path() / "late/inner");
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return notices >= 2; })) << "the overflow is a change";
    // Lets the notices settle before taking the baseline count.
    while (cv.wait_for(lock, 300ms, [n = notices, &notices] { return notices != n; })) {
    }
    const int before = notices;
    lock.unlock();
    // A file inside the folder made during the overflow must still raise a notice, so the watcher
    // added a watch for late/inner although its creation event was lost.
    create_empty(tmp.path() / "late/inner/f");
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return notices > before; })) << "a folder made while events were lost";
}

TEST(ListDirLarge, AFolderOfOneHundredThousandFilesListsTheFirstTwoThousand) {
    test::TempDir tmp;
    for (int i = 0; i < 100000; ++i) create_empty(tmp.path() / ("file-" + std::to_string(i) + ".txt"));
    // The listing is cut at kListLimit entries out of the 100000.
    auto got = list_dir_in(tmp.path(), std::nullopt);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), kListLimit);
    // Strictly increasing lower_full order of names also means no entry appears twice.
    for (std::size_t i = 1; i < got->size(); ++i) ASSERT_LT(lower_full((*got)[i - 1].name), lower_full((*got)[i].name));
    // A .txt name is classed as document.
    EXPECT_EQ((*got)[0].media_type, "document");
}
