// The task runtime: a worker pool for asynchronous commands, a blocking pool for work that
// blocks, dedicated threads for background loops, one-shot channels, wake-up notifications
// and a clean stop.
//
// Tasks are plain callables run on pool threads. Blocking work (files, HTTP, dialogs,
// hashing) belongs on the blocking pool so that the few workers stay free; a loop that lives
// as long as the program gets its own thread through `spawn_background`. Every task is
// guarded: an exception that escapes it is logged as one "[runtime] " line and the thread
// goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace quillomar::rt {

using Task = std::move_only_function<void()>;
using Duration = std::chrono::steady_clock::duration;

// Waits longer than this count as "forever"; keeps deadline arithmetic from overflowing.
inline Duration clamp_wait(Duration d) {
    constexpr Duration kLongest = std::chrono::hours(24 * 365 * 10);
    return d > kLongest ? kLongest : d;
}

// A channel for exactly one value. The receiver waits until the value arrives or the sender
// is gone: a sender destroyed without sending (a dropped task, a task that threw) wakes the
// receiver with nothing, so no one waits forever.
template <class T>
class OneShot {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
        bool closed = false;  // sent, or the sender is gone
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        // Delivers the value. False when this sender already sent (or was moved from).
        bool send(T value) {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mu);
                state_->value.emplace(std::move(value));
                state_->closed = true;
            }
            state_->cv.notify_all();
            state_.reset();
            return true;
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mu);
                state_->closed = true;
            }
            state_->cv.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        // The value, or nothing once the sender is gone without sending. The value is handed
        // out once; later calls give nothing.
        std::optional<T> wait() {
            if (!state_) return std::nullopt;
            std::unique_lock lock(state_->mu);
            state_->cv.wait(lock, [&] { return state_->closed; });
            return take(lock);
        }
        // As `wait`, but gives nothing after `timeout` too (then the value may still come).
        std::optional<T> wait_for(Duration timeout) {
            if (!state_) return std::nullopt;
            std::unique_lock lock(state_->mu);
            state_->cv.wait_for(lock, clamp_wait(timeout), [&] { return state_->closed; });
            return take(lock);
        }
        // True once a value arrived or the sender is gone: `wait` will not block.
        bool ready() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mu);
            return state_->closed;
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::optional<T> take(std::unique_lock<std::mutex>&) {
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            return out;
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> channel() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

enum class Wake { notified, timed_out, stopping };

class Runtime;

struct RuntimeOptions {
    // Worker threads; 0 means one per processor, at least 2.
    std::size_t workers = 0;
    // Most threads of the blocking pool at once; tasks beyond wait in its queue.
    std::size_t blocking_cap = 64;
    // A blocking thread that found no work for this long exits.
    Duration blocking_keep_alive = std::chrono::seconds(10);
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down (as `shutdown()`).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queue a task on the worker pool. False (and the task is destroyed unrun) once stopping.
    bool spawn(Task task);
    // Queue a task on the blocking pool, which starts threads on demand up to its cap.
    bool spawn_blocking(Task task);
    // Run a task on a thread of its own, for a loop that lasts until the runtime stops. The
    // loop waits through `sleep_for` or `Notify::wait_for` and ends when they say stopping.
    bool spawn_background(Task task);

    // Runs `fn` on the blocking pool and hands its result to the receiver. Nothing arrives
    // when `fn` throws or the runtime is stopping.
    template <class F>
    auto run_blocking(F fn) -> typename OneShot<std::invoke_result_t<F&>>::Receiver {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "run_blocking needs a result; use spawn_blocking");
        auto [tx, rx] = OneShot<R>::channel();
        spawn_blocking([fn = std::move(fn), tx = std::move(tx)]() mutable { tx.send(fn()); });
        return std::move(rx);
    }

    // Waits for `duration` or until the runtime stops; false when stopping.
    bool sleep_for(Duration duration);
    bool stopping() const;
    // Fires when the runtime starts to stop (for waits of one's own: std::stop_callback).
    std::stop_token stop_token() const;

    // Stops accepting tasks, drops the queued ones unrun (so their one-shot senders wake
    // their receivers with nothing), wakes every sleeper and Notify waiter, and waits for
    // the running tasks: worker threads are joined; blocking and background threads are
    // waited for up to `blocking_grace`, then left to end on their own (a task may sit in a
    // dialog or a slow file system). Called from a task of this runtime it does not wait
    // for its own thread. Later and concurrent calls wait for the first one (from inside
    // the runtime they return at once) and return true. True when every thread ended in time.
    bool shutdown(Duration blocking_grace = std::chrono::seconds(10));

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide runtime, made on first use and never destroyed; the program calls
// `runtime().shutdown()` when its event loop ends.
Runtime& runtime();

// A wake-up that remembers one pending notification: `notify` while nobody waits stores one
// permit (several count as one), which the next wait consumes at once. With several waiters
// one is woken. Waits also end when the runtime stops.
class Notify {
public:
    // Bound to the process-wide runtime, looked up when first waited on.
    Notify() = default;
    explicit Notify(Runtime& runtime) : runtime_(&runtime) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify();
    Wake wait();
    Wake wait_for(Duration timeout);

private:
    Wake wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
    Runtime* runtime_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool permit_ = false;
};

}  // namespace quillomar::rt
