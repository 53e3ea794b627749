#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"

using namespace quillomar;
using namespace std::chrono_literals;

namespace {

// Counts arrivals and lets tests wait for a number of them without hanging forever.
class Gate {
public:
    void arrive() {
        {
            std::lock_guard lock(mu_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool wait_for_count(int n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
    }
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait_open(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
    bool open_ = false;
};

}  // namespace

TEST(Runtime, TasksRunOnOtherThreadsAndExceptionsDoNotKillWorkers) {
    rt::Runtime rt({.workers = 2});
    // Exceptions of both kinds, more of them than there are workers.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rt.spawn([] { throw std::runtime_error("boom"); }));
        ASSERT_TRUE(rt.spawn([] { throw 42; }));
    }
    // Both workers must still be alive: two tasks that only finish together.
    Gate both;
    std::mutex ids_mu;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 2; ++i) {
        rt.spawn([&] {
            {
                std::lock_guard lock(ids_mu);
                ids.insert(std::this_thread::get_id());
            }
            both.arrive();
            both.wait_for_count(2);
        });
    }
    ASSERT_TRUE(both.wait_for_count(2));
    rt.shutdown();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, RunBlockingHandsBackTheResultOrNothingWhenItThrows) {
    rt::Runtime rt({.workers = 2});
    auto ok = rt.run_blocking([] { return std::this_thread::get_id(); });
    auto bad = rt.run_blocking([]() -> int { throw std::runtime_error("lost"); });
    auto id = ok.wait_for(5s);
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, std::this_thread::get_id());
    EXPECT_FALSE(bad.wait_for(5s).has_value());
    EXPECT_TRUE(bad.ready());  // woken by the dropped sender, not by the time-out
}

TEST(OneShot, DeliversOnceAndWakesTheReceiverWhenTheSenderIsDropped) {
    {
        auto [tx, rx] = rt::OneShot<std::string>::channel();
        EXPECT_TRUE(tx.send("hello"));
        EXPECT_FALSE(tx.send("again"));
        EXPECT_EQ(rx.wait_for(rt::Duration::max()), "hello");
        EXPECT_FALSE(rx.wait().has_value());  // handed out once
    }
    {
        auto [tx, rx] = rt::OneShot<int>::channel();
        EXPECT_FALSE(rx.wait_for(20ms).has_value());  // nothing yet
        EXPECT_FALSE(rx.ready());
        std::thread sender([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(20ms);
            tx.send(7);
        });
        EXPECT_EQ(rx.wait(), 7);  // a value after a time-out still arrives
        sender.join();
    }
    {
        auto [tx, rx] = rt::OneShot<int>::channel();
        std::thread dropper([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(20ms);
            auto gone = std::move(tx);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(rx.wait().has_value());  // no hang
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        dropper.join();
    }
}

TEST(Notify, KeepsExactlyOnePermit) {
    rt::Runtime rt({.workers = 2});
    rt::Notify n(rt);
    n.notify();
    n.notify();
    n.notify();
    EXPECT_EQ(n.wait_for(0ms), rt::Wake::notified);
    EXPECT_EQ(n.wait_for(20ms), rt::Wake::timed_out);

    // A waiter without a time-out is woken from another thread; of two waiters one notify
    // wakes exactly one.
    std::atomic<int> woken{0};
    Gate done;
    for (int i = 0; i < 2; ++i) {
        rt.spawn_blocking([&] {
            if (n.wait_for(300ms) == rt::Wake::notified) ++woken;
            done.arrive();
        });
    }
    std::this_thread::sleep_for(50ms);
    n.notify();
    ASSERT_TRUE(done.wait_for_count(2));
    EXPECT_EQ(woken.load(), 1);

    auto rx = rt.run_blocking([&] { return n.wait(); });
    std::this_thread::sleep_for(20ms);
    n.notify();
    EXPECT_EQ(rx.wait_for(5s), rt::Wake::notified);
}

TEST(Runtime, ShutdownWakesSleepersPromptlyAndJoins) {
    rt::Runtime rt({.workers = 2});
    rt::Notify n(rt);
    std::atomic<int> loop_passes{0};
    std::atomic<bool> loop_ended{false};
    Gate started;
    ASSERT_TRUE(rt.spawn_background([&] {
        started.arrive();
        do ++loop_passes;
        while (rt.sleep_for(rt::Duration::max()));  // "forever" must not overflow into "now"
        loop_ended = true;
    }));
    auto waiter = rt.run_blocking([&] {
        started.arrive();
        return n.wait();  // no time-out: only the stop can end it
    });
    std::atomic<bool> worker_saw_stop{false};
    rt.spawn([&] {
        started.arrive();
        worker_saw_stop = !rt.sleep_for(std::chrono::hours(1));
    });
    ASSERT_TRUE(started.wait_for_count(3));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(rt.stopping());
    EXPECT_TRUE(loop_ended);
    EXPECT_EQ(loop_passes.load(), 1);
    EXPECT_TRUE(worker_saw_stop);
    EXPECT_EQ(waiter.wait_for(0ms), rt::Wake::stopping);

    // After the stop: nothing new is accepted, and waits end at once.
    EXPECT_FALSE(rt.spawn([] {}));
    EXPECT_FALSE(rt.spawn_blocking([] {}));
    EXPECT_FALSE(rt.spawn_background([] {}));
    EXPECT_FALSE(rt.run_blocking([] { return 1; }).wait_for(5s).has_value());
    EXPECT_FALSE(rt.sleep_for(1h));
    n.notify();
    EXPECT_EQ(n.wait_for(1h), rt::Wake::stopping);
}

TEST(Runtime, ShutdownDropsQueuedTasksAndWakesTheirReceivers) {
    rt::Runtime rt({.workers = 1});
    Gate busy;
    rt.spawn([&] {
        busy.arrive();
        busy.wait_open();
    });
    ASSERT_TRUE(busy.wait_for_count(1));
    std::atomic<bool> queued_ran{false};
    auto [tx, rx] = rt::OneShot<int>::channel();
    rt.spawn([&queued_ran, tx = std::move(tx)]() mutable {
        queued_ran = true;
        tx.send(1);
    });

    std::thread stopper([&] { rt.shutdown(); });
    // The queued task is dropped, not run, while the running one still holds the only worker.
    EXPECT_FALSE(rx.wait_for(5s).has_value());
    EXPECT_TRUE(rx.ready());
    busy.open();
    stopper.join();
    EXPECT_FALSE(queued_ran);
}

TEST(Runtime, ShutdownFromInsideTheRuntimeDoesNotDeadlock) {
    struct Case {
        const char* name;
        bool blocking;
    };
    for (const Case c : {Case{"worker", false}, Case{"blocking", true}}) {
        SCOPED_TRACE(c.name);
        auto rt = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2});
        auto [tx, rx] = rt::OneShot<bool>::channel();
        auto body = [&r = *rt, tx = std::move(tx)]() mutable {
            r.shutdown();
            tx.send(r.stopping());
        };
        if (c.blocking)
            rt->spawn_blocking(std::move(body));
        else
            rt->spawn(std::move(body));
        EXPECT_EQ(rx.wait_for(5s), true);
        // The destructor's shutdown waits for the first one and then returns.
        auto destroyer = std::async(std::launch::async, [&] { rt.reset(); });
        EXPECT_EQ(destroyer.wait_for(5s), std::future_status::ready);
    }
}

TEST(Runtime, BlockingPoolGrowsBeyondTheWorkersWithoutStarvingThem) {
    rt::Runtime rt({.workers = 2, .blocking_cap = 64});
    constexpr int kBlocking = 8;
    Gate all_in;
    for (int i = 0; i < kBlocking; ++i) {
        rt.spawn_blocking([&] {
            all_in.arrive();
            all_in.wait_open();
        });
    }
    // All eight run at once, on more threads than there are workers ...
    ASSERT_TRUE(all_in.wait_for_count(kBlocking));
    // ... and the workers still take asynchronous tasks meanwhile.
    auto [tx, rx] = rt::OneShot<int>::channel();
    rt.spawn([tx = std::move(tx)]() mutable { tx.send(5); });
    EXPECT_EQ(rx.wait_for(5s), 5);
    all_in.open();
    EXPECT_TRUE(rt.shutdown());
}

TEST(Runtime, BlockingPoolKeepsToItsCapAndRunsEverything) {
    rt::Runtime rt({.workers = 2, .blocking_cap = 2, .blocking_keep_alive = 20ms});
    std::atomic<int> running{0}, peak{0};
    Gate finished;
    for (int i = 0; i < 10; ++i) {
        rt.spawn_blocking([&] {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --running;
            finished.arrive();
        });
    }
    ASSERT_TRUE(finished.wait_for_count(10));
    EXPECT_EQ(peak.load(), 2);
    // Idle threads have exited after their keep-alive; new work starts new ones.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rt.run_blocking([] { return 3; }).wait_for(5s), 3);
}

// Every pool thread busy with a task that waits for more work on the same pool: the waiters
// run that work themselves instead of waiting for a thread that will never come free.
TEST(Runtime, NestedWaitsOnAFullBlockingPoolAllFinish) {
    rt::Runtime rt({.workers = 2, .blocking_cap = 2});
    constexpr int kTasks = 12;
    std::atomic<int> sum{0};
    Gate done;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(rt.spawn_blocking([&rt, &sum, &done] {
            auto inner = rt.run_blocking([&rt] { return 1 + rt.run_blocking([] { return 1; }).wait().value_or(0); });
            rt::JoinSet<int> parts(rt);
            for (int k = 0; k < 3; ++k) parts.spawn([] { return 1; });
            int got = inner.wait().value_or(0);
            while (parts.pending() > 0) got += parts.next().value_or(0);
            sum += got;
            done.arrive();
        }));
    }
    ASSERT_TRUE(done.wait_for_count(kTasks)) << "nested waits stopped making progress";
    EXPECT_EQ(sum.load(), kTasks * 5);
}

// A lane keeps to its number of threads whoever waits, and its own nested waits finish.
TEST(Runtime, LaneKeepsItsLimitAndOutsideWaitersDoNotRunItsWork) {
    rt::Runtime rt({.workers = 2});
    rt::Lane& lane = rt.lane("tools", 2);
    EXPECT_EQ(&rt.lane("tools", 9), &lane);
    std::atomic<int> running{0}, most{0};
    auto tool = [&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        return std::this_thread::get_id();
    };
    std::vector<rt::OneShot<std::thread::id>::Receiver> results;
    for (int i = 0; i < 8; ++i) results.push_back(lane.run(tool));
    for (auto& r : results) {
        auto id = r.wait();
        ASSERT_TRUE(id);
        EXPECT_NE(*id, std::this_thread::get_id()) << "lane work ran on an outside waiter";
    }
    EXPECT_LE(most.load(), 2);

    // A lane task waiting for work queued behind it on the same one-thread lane.
    rt::Lane& single = rt.lane("single", 1);
    auto nested = single.run([&single] { return single.run([] { return 7; }).wait().value_or(0); });
    EXPECT_EQ(nested.wait_for(5s), std::optional<int>(7));
}

TEST(Runtime, JoinSetGivesResultsAsTheyFinishAndNothingForAThrowingTask) {
    rt::Runtime rt({.workers = 2});
    rt::JoinSet<int> set(rt);
    Gate slow;
    set.spawn([&] {
        slow.arrive();
        slow.wait_open();
        return 1;
    });
    ASSERT_TRUE(slow.wait_for_count(1));  // running on the pool, so no one takes it over
    set.spawn([]() -> int { throw std::runtime_error("boom"); });
    set.spawn([] { return 2; });
    std::multiset<std::optional<int>> first_two{set.next(), set.next()};
    EXPECT_EQ(first_two, (std::multiset<std::optional<int>>{std::nullopt, 2}));
    slow.open();
    EXPECT_EQ(set.next(), std::optional<int>(1));
    EXPECT_EQ(set.pending(), 0u);
}
