// The one way the program runs a background loop: ipc::Context::loop.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/context.hpp"
#include "support/bare_context.hpp"

using namespace quillomar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What a loop did, in order, and a way to wait for it.
struct Trace {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<Clock::time_point> begins, ends;

    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void wait_for_count(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return events.size() >= n; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return events;
    }
};

}  // namespace

TEST(ContextLoop, RunsAtOnceThenAPeriodAfterTheEndOfEachRun) {
    test::BareContext app;
    Trace trace;
    std::string thread_name;
    app.ctx.loop("pace", 300ms, [&](std::stop_token) {
        {
            std::lock_guard lock(trace.mu);
            trace.begins.push_back(Clock::now());
            if (thread_name.empty()) {
                char name[16] = {};
                ::pthread_getname_np(::pthread_self(), name, sizeof name);
                thread_name = name;
            }
        }
        std::this_thread::sleep_for(200ms);  // a long run: the pause starts after it
        {
            std::lock_guard lock(trace.mu);
            trace.ends.push_back(Clock::now());
        }
        trace.add("run");
    });
    EXPECT_EQ(app.ctx.loop_names(), (std::vector<std::string>{"pace"}));
    EXPECT_TRUE(trace.seen().empty());  // nothing before start
    ASSERT_TRUE(app.ctx.start());
    trace.wait_for_count(3);
    app.ctx.stop();
    std::lock_guard lock(trace.mu);
    EXPECT_EQ(thread_name, "loop-pace");
    ASSERT_GE(trace.ends.size(), 3u);
    // Each run begins a whole period after the one before ended, never overlapping it.
    for (std::size_t i = 1; i < trace.ends.size(); ++i) EXPECT_GE(trace.begins[i] - trace.ends[i - 1], 300ms);
}

TEST(ContextLoop, AWakeUpBringsTheNextRunForwardAndAFirstDelayHoldsTheFirst) {
    test::BareContext app;
    Trace trace;
    int runs = 0;
    auto wake = app.ctx.loop("woken", ipc::Pace{std::chrono::hours(1), std::chrono::hours(1)},
                             [&](std::stop_token) { trace.add("run " + std::to_string(++runs)); });
    ASSERT_TRUE(app.ctx.start());
    EXPECT_TRUE(trace.seen().empty());
    wake.wake();  // ends the first delay
    trace.wait_for_count(1);
    wake.wake();  // ends the hour's pause
    trace.wait_for_count(2);
    EXPECT_EQ(trace.seen(), (std::vector<std::string>{"run 1", "run 2"}));
    app.ctx.stop();
    ipc::LoopWake{}.wake();  // a wake-up of no loop does nothing
}

TEST(ContextLoop, StopWakesAWaitingLoopAndReturnsOnlyOnceTheRunHasReturned) {
    test::BareContext app;
    Trace trace;
    std::promise<void> inside;
    app.ctx.loop("long", std::chrono::hours(1), [&](std::stop_token stop) {
        trace.add("begin");
        inside.set_value();
        // A run that only a stop ends, and that takes a moment to wind down after it.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        std::this_thread::sleep_for(100ms);
        trace.add("end");
    });
    app.ctx.loop("waiting", std::chrono::hours(1), [&](std::stop_token) { trace.add("waiting ran"); });
    app.ctx.on_stop([&] { trace.add("stop step"); });
    ASSERT_TRUE(app.ctx.start());
    inside.get_future().wait();
    trace.wait_for_count(2);
    app.ctx.stop();
    const auto seen = trace.seen();
    // Both loops are done when stop returns: the long run's end is in, the waiting loop ran once.
    EXPECT_EQ(std::ranges::count(seen, "end"), 1);
    EXPECT_EQ(std::ranges::count(seen, "waiting ran"), 1);
    EXPECT_EQ(std::ranges::count(seen, "stop step"), 1);
    app.ctx.stop();  // a second stop does nothing
    EXPECT_EQ(trace.seen(), seen);
}

TEST(ContextLoop, ARunThatThrowsIsLoggedAndTheLoopGoesOn) {
    test::BareContext app;
    Trace trace;
    int runs = 0;
    auto wake = app.ctx.loop("faulty", std::chrono::hours(1), [&](std::stop_token) {
        trace.add("run");
        if (++runs == 1) throw std::runtime_error("no luck");
    });
    testing::internal::CaptureStderr();
    ASSERT_TRUE(app.ctx.start());
    trace.wait_for_count(1);
    wake.wake();
    trace.wait_for_count(2);
    app.ctx.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[loop] faulty failed: no luck\n"), std::string::npos) << err;
    EXPECT_EQ(runs, 2);
}
