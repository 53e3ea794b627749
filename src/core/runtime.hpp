// The task runtime: a worker pool, a blocking pool, lanes (small pools of their own for slow
// tools and waits on a person), dedicated threads for background loops, one-shot channels,
// wake-up notifications and a clean stop.
//
// Design: no task ever blocks a pool thread waiting for work queued behind it. Work handed
// to a pool as a result (`run_blocking`, `Lane::run`, `JoinSet`) stays claimable until a pool
// thread starts it: a task of this runtime that waits for such a result and finds it not
// started yet takes it out of the queue and runs it on its own thread (threads outside the
// runtime just wait). So a wait is always on work that is running somewhere, and nested
// waits can never use up a pool. The one rule for callers: wait for pool work only through a
// `Receiver` or a `JoinSet` (never spawn and then wait on a condition of one's own). Lane
// work is claimed only by the lane's own threads, so a lane's limit holds whoever waits for
// it; lanes run tools and waits that may last long, and their queues grow instead of holding
// threads that commands and file answers need.
//
// Thread map: every thread of the process is one of the entries of `kThreadMap` below, told
// apart by the name it carries (/proc/<pid>/task/<tid>/comm).
// Anything that touches a window or a widget goes through `platform::invoke`/`App::post`.
//
// Every task is guarded: an exception that escapes it is logged as one "[runtime] " line and
// the thread goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillomar::rt {

class Runtime;
class Lane;

using Task = std::move_only_function<void()>;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
// A queued task that whoever gets to it first runs: a pool thread, or a waiter (see above).
struct Claim {
    std::mutex mu;
    Task task;
    const void* runtime = nullptr;  // only this runtime's threads take it over
    const void* lane = nullptr;     // the lane it is queued on; none for the shared pools

    Task take() {
        std::lock_guard lock(mu);
        return std::exchange(task, nullptr);
    }
};
// Runs the claimed task on this thread when it has not started and this thread may run it;
// true when it ran here.
bool run_if_unstarted(Claim& claim);
}  // namespace detail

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
        // out once; later calls give nothing. Pool work that has not started yet is run here.
        std::optional<T> wait() {
            if (!state_) return std::nullopt;
            run_claim();
            std::unique_lock lock(state_->mu);
            state_->cv.wait(lock, [&] { return state_->closed; });
            return take(lock);
        }
        // As `wait`, but gives nothing after `timeout` too (then the value may still come).
        // Work run here because it had not started is waited for whatever its length.
        std::optional<T> wait_for(Duration timeout) {
            if (!state_) return std::nullopt;
            run_claim();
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
        friend class Runtime;
        friend class Lane;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        void run_claim() {
            if (auto c = std::exchange(claim_, nullptr)) detail::run_if_unstarted(*c);
        }
        std::optional<T> take(std::unique_lock<std::mutex>&) {
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            return out;
        }
        std::shared_ptr<State> state_;
        std::shared_ptr<detail::Claim> claim_;  // the work that sends the value, while queued
    };

    static std::pair<Sender, Receiver> channel() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

enum class Wake { notified, timed_out, stopping };

template <class T>
class JoinSet;

struct RuntimeOptions {
    // Worker threads; 0 means one per processor, at least 2.
    std::size_t workers = 0;
    // Most threads of the blocking pool at once; tasks beyond wait in its queue.
    std::size_t blocking_cap = 64;
    // A blocking (or lane) thread that found no work for this long exits.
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
    // Queue a task on the blocking pool, which starts threads on demand up to its cap. For
    // fire-and-forget work; work whose result someone waits for goes through `run_blocking`.
    bool spawn_blocking(Task task);
    // Run a task on a thread of its own, for a loop that lasts until the runtime stops. The
    // loop waits through `sleep_for` or `Notify::wait_for` and ends when they say stopping.
    bool spawn_background(Task task);

    // Runs `fn` on the blocking pool and hands its result to the receiver; a receiver that
    // waits before a pool thread started `fn` runs it itself. Nothing arrives when `fn`
    // throws or the runtime is stopping.
    template <class F>
    auto run_blocking(F fn) -> typename OneShot<std::invoke_result_t<F&>>::Receiver {
        return claimable(*impl_, nullptr, std::move(fn));
    }

    // The lane called `name`, made with `threads` threads of its own on first use (later
    // calls get the same lane whatever they pass). Lanes live as long as the runtime.
    Lane& lane(std::string_view name, std::size_t threads);

    // Waits for `duration` or until the runtime stops; false when stopping.
    bool sleep_for(Duration duration);
    bool stopping() const;
    // Fires when the runtime starts to stop (for waits of one's own: std::stop_callback).
    std::stop_token stop_token() const;

    // Stops accepting tasks, drops the queued ones unrun (so their one-shot senders wake
    // their receivers with nothing), wakes every sleeper and Notify waiter, and waits for
    // the running tasks: worker threads are joined; blocking, lane and background threads
    // are waited for up to `blocking_grace`, then left to end on their own (a task may sit in
    // a dialog or a slow file system). Called from a task of this runtime it does not wait
    // for its own thread. Later and concurrent calls wait for the first one (from inside
    // the runtime they return at once) and return true. True when every thread ended in time.
    bool shutdown(Duration blocking_grace = std::chrono::seconds(10));

    struct Impl;
    struct Pool;

private:
    friend class Lane;
    template <class T>
    friend class JoinSet;

    // Queues the claim on `pool` (none: the blocking pool); false once stopping.
    static bool queue_claim(Impl& impl, Pool* pool, std::shared_ptr<detail::Claim> claim);

    template <class F>
    static auto claimable(Impl& impl, Pool* pool, F fn) -> typename OneShot<std::invoke_result_t<F&>>::Receiver {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "waited-for work needs a result");
        auto [tx, rx] = OneShot<R>::channel();
        auto claim = std::make_shared<detail::Claim>();
        claim->runtime = &impl;
        claim->lane = pool;
        claim->task = [fn = std::move(fn), tx = std::move(tx)]() mutable { tx.send(fn()); };
        rx.claim_ = claim;
        queue_claim(impl, pool, std::move(claim));
        return std::move(rx);
    }

    std::shared_ptr<Impl> impl_;
};

// A small pool with threads of its own and its own queue: at most its number of tasks run at
// once, the others wait. Only the lane's own threads run its work, also for a waiter.
class Lane {
public:
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queue a task; false (and the task destroyed unrun) once the runtime stops.
    bool spawn(Task task);
    // Runs `fn` on the lane and hands its result to the receiver.
    template <class F>
    auto run(F fn) -> typename OneShot<std::invoke_result_t<F&>>::Receiver {
        return Runtime::claimable(*rt_, pool_, std::move(fn));
    }

    // Made by `Runtime::lane`; owned by the runtime's state.
    Lane(Runtime::Impl* rt, Runtime::Pool* pool) : rt_(rt), pool_(pool) {}

private:
    Runtime::Impl* rt_;
    Runtime::Pool* pool_;
};

// A set of blocking-pool tasks whose results are taken in the order they finish. Taking a
// result while none has finished runs a task that has not started yet on the taking thread.
// Tasks not started when the set is destroyed never run.
template <class T>
class JoinSet {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::optional<T>> done;
    };
    // Reports its task's end exactly once, with nothing when the task was dropped or threw.
    class Reporter {
    public:
        explicit Reporter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Reporter(Reporter&& o) noexcept : s_(std::move(o.s_)) {}
        Reporter& operator=(Reporter&&) = delete;
        ~Reporter() { report(std::nullopt); }
        void report(std::optional<T> value) {
            auto s = std::exchange(s_, nullptr);
            if (!s) return;
            {
                std::lock_guard lock(s->mu);
                s->done.push_back(std::move(value));
            }
            s->cv.notify_all();
        }

    private:
        std::shared_ptr<Shared> s_;
    };

public:
    explicit JoinSet(Runtime& runtime) : rt_(runtime.impl_) {}
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() {
        for (auto& c : claims_) c->take();
    }

    // Queues `fn` on the blocking pool; false once the runtime stops (then `next` gives
    // nothing for it).
    template <class F>
    bool spawn(F fn) {
        auto claim = std::make_shared<detail::Claim>();
        claim->runtime = rt_.get();
        claim->task = [fn = std::move(fn), r = Reporter(shared_)]() mutable { r.report(fn()); };
        claims_.push_back(claim);
        ++pending_;
        return Runtime::queue_claim(*rt_, nullptr, std::move(claim));
    }

    // Tasks spawned whose result has not been taken.
    std::size_t pending() const { return pending_; }

    // The result of the next task to finish: nothing when it threw or was dropped unrun.
    // Call only while `pending()` is not 0.
    std::optional<T> next() {
        for (;;) {
            {
                std::unique_lock lock(shared_->mu);
                if (!shared_->done.empty()) return pop(lock);
            }
            bool ran = false;
            while (!claims_.empty() && !ran) {
                auto c = std::move(claims_.front());
                claims_.pop_front();
                ran = detail::run_if_unstarted(*c);
            }
            if (ran) continue;
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait(lock, [&] { return !shared_->done.empty(); });
            return pop(lock);
        }
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        std::optional<T> out = std::move(shared_->done.front());
        shared_->done.pop_front();
        --pending_;
        return out;
    }
    std::shared_ptr<Runtime::Impl> rt_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::deque<std::shared_ptr<detail::Claim>> claims_;
    std::size_t pending_ = 0;
};

// One entry of the thread map: the name its threads carry (a trailing "*" matches any rest)
// and what they do.
struct ThreadKind {
    std::string_view name;
    std::string_view what;
};

inline constexpr ThreadKind kThreadMap[] = {
    {"quillomar",
     "the GTK main thread (the process's name): event loop, synchronous commands, every window "
     "call; never waits. Toolkit threads that name themselves nothing carry it too"},
    {"rt-worker", "the worker pool (one per processor, at least 2): short tasks that do not block"},
    {"rt-blocking", "the blocking pool (at most 64): asynchronous commands, `qmlocal` answers, file and network work"},
    {"lane-*",
     "lanes, small pools with a queue of their own: \"thumbnails\" (thumbnail tools), \"dialogs\" "
     "(commands that wait for a person), \"device\" (the device record, in call order), \"downloads\" "
     "(page downloads), \"updates\" (user update checks)"},
    {"rt-background", "one thread per agent tool call, from its start to its answer (`spawn_background`)"},
    {"loop-*",
     "one per background loop of `ipc::Context::loop`: \"sync\", \"activity\", \"agent-poll\", "
     "\"updates\"; stopped and waited for when the app stops"},
    {"store-writer", "writes store files in order (`files::StoreWriter`)"},
    {"folder-watch", "one per watched folder tree (inotify; it makes the first scan too), posting to the main loop"},
    {"media-accept", "the media server's accepting thread on 127.0.0.1"},
    {"media-conn", "one per media server connection"},
    {"keyring-call", "one per Secret Service call of the keyring"},
    {"hash-read", "reads a file beside the hashing of a big upload"},
    // The toolkit's own threads (GLib, GIO, GTK, WebKitGTK's UI process).
    {"gmain", "toolkit: GLib's worker context"},
    {"gdbus", "toolkit: GIO's D-Bus connection thread"},
    {"pool-*", "toolkit: GLib thread pools"},
    {"dconf worker", "toolkit: settings writes"},
    {"gvfs*", "toolkit: the virtual file system's helpers"},
    {"WebKit*", "toolkit: WebKitGTK's threads in the app's own process"},
    {"ReceiveQueue", "toolkit: WebKitGTK's messages from its web and network processes"},
    {"ebsiteDataStore", "toolkit: WebKitGTK's website data store (the name keeps its last 15 bytes)"},
    {"PressureMonitor", "toolkit: WebKitGTK's memory pressure monitor"},
    {"VBlankMonitor", "toolkit: WebKitGTK's display refresh monitor"},
    {"JSC*", "toolkit: WebKitGTK's script engine helpers"},
    {"llvmpipe-*", "toolkit: Mesa's software renderer"},
    {"quillom:*", "toolkit: Mesa's shader cache queue (named after the process)"},
};

// The entry of the thread map a thread named `name` belongs to; none for a thread the map
// does not know.
const ThreadKind* thread_kind(std::string_view name);

// Names the calling thread as /proc shows it (cut to 15 bytes), so that every thread of the
// process can be told by its entry in the thread map.
void name_this_thread(std::string_view name);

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
    // As `wait_for`, and also ends (saying `stopping`) as soon as `stop` is requested.
    Wake wait_for(Duration timeout, std::stop_token stop);

private:
    Wake wait_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token also = {});
    Runtime* runtime_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool permit_ = false;
};

}  // namespace quillomar::rt
