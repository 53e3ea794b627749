#include "core/runtime.hpp"

#include <pthread.h>

#include <deque>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace quillomar::rt {

// A pool of threads started on demand up to a cap: the blocking pool and each lane.
struct Runtime::Pool {
    std::string name;
    std::size_t cap = 1;
    std::deque<Task> queue;
    std::condition_variable cv;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
    RuntimeOptions options;
    std::stop_source stop;

    std::mutex mu;  // guards everything below
    bool closed = false;
    bool shutdown_started = false;
    bool shutdown_done = false;
    std::condition_variable done_cv;

    std::deque<Task> work_queue;
    std::condition_variable work_cv;
    std::vector<std::thread> workers;

    Pool blocking;
    std::map<std::string, std::unique_ptr<Pool>, std::less<>> lane_pools;
    std::map<Pool*, std::unique_ptr<Lane>> lanes;

    // Blocking and background threads; each removes (detaches) itself when it ends.
    std::map<std::thread::id, std::thread> side_threads;
    std::condition_variable side_exit_cv;
};

namespace {

// Which runtime the current thread belongs to, so that shutdown never waits for itself.
thread_local const Runtime::Impl* current_runtime = nullptr;
// The pool (blocking or a lane) whose thread this is.
thread_local const Runtime::Pool* current_pool = nullptr;

void run_guarded(Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log_line("runtime", fmt::format("task failed: {}", e.what()));
    } catch (...) {
        log_line("runtime", "task failed: unknown exception");
    }
}

// Destroying a task may run arbitrary destructors; never let one escape a thread.
void destroy_guarded(Task& task) {
    try {
        task = nullptr;
    } catch (...) {
        log_line("runtime", "task cleanup failed");
    }
}

void worker_loop(std::shared_ptr<Runtime::Impl> s) {
    current_runtime = s.get();
    name_this_thread("rt-worker");
    for (;;) {
        Task task;
        {
            std::unique_lock lock(s->mu);
            s->work_cv.wait(lock, [&] { return s->closed || !s->work_queue.empty(); });
            if (s->closed) return;
            task = std::move(s->work_queue.front());
            s->work_queue.pop_front();
        }
        run_guarded(task);
        destroy_guarded(task);
    }
}

// Called with the lock held by a side thread that is about to end.
void leave_side(Runtime::Impl& s) {
    auto it = s.side_threads.find(std::this_thread::get_id());
    if (it != s.side_threads.end()) {
        it->second.detach();
        s.side_threads.erase(it);
    }
    s.side_exit_cv.notify_all();
}

void pool_loop(std::shared_ptr<Runtime::Impl> s, Runtime::Pool* pool) {
    current_runtime = s.get();
    current_pool = pool;
    name_this_thread(pool == &s->blocking ? std::string("rt-blocking") : "lane-" + pool->name);
    std::unique_lock lock(s->mu);
    for (;;) {
        ++pool->idle;
        pool->cv.wait_for(lock, clamp_wait(s->options.blocking_keep_alive),
                          [&] { return s->closed || !pool->queue.empty(); });
        --pool->idle;
        if (s->closed || pool->queue.empty()) break;
        Task task = std::move(pool->queue.front());
        pool->queue.pop_front();
        lock.unlock();
        run_guarded(task);
        destroy_guarded(task);
        lock.lock();
    }
    --pool->threads;
    leave_side(*s);
}

// Queues on a pool, starting a thread when none is idle and the cap allows.
bool spawn_on(const std::shared_ptr<Runtime::Impl>& impl, Runtime::Pool& pool, Task task) {
    if (!task) return false;
    auto& s = *impl;
    std::unique_lock lock(s.mu);
    if (s.closed) {
        lock.unlock();
        destroy_guarded(task);
        return false;
    }
    pool.queue.push_back(std::move(task));
    if (pool.queue.size() <= pool.idle) {
        lock.unlock();
        pool.cv.notify_one();
        return true;
    }
    if (pool.threads >= pool.cap) return true;  // runs when a thread frees up
    try {
        // Registered under the lock, before the new thread can look itself up.
        std::thread th(pool_loop, impl, &pool);
        s.side_threads.emplace(th.get_id(), std::move(th));
        ++pool.threads;
    } catch (const std::exception& e) {
        log_line("runtime", fmt::format("cannot start a {} thread: {}", pool.name, e.what()));
        if (pool.threads == 0) {
            Task lost = std::move(pool.queue.back());
            pool.queue.pop_back();
            lock.unlock();
            destroy_guarded(lost);
            return false;
        }
    }
    return true;
}

// The queue's hold on a claimed task: runs it if nobody took it first; dropped unrun (the
// runtime stopping), it drops the task too, so a waiter learns that nothing will come.
struct ClaimEntry {
    std::shared_ptr<detail::Claim> claim;
    explicit ClaimEntry(std::shared_ptr<detail::Claim> c) : claim(std::move(c)) {}
    ClaimEntry(ClaimEntry&&) noexcept = default;
    ClaimEntry& operator=(ClaimEntry&&) = delete;
    ~ClaimEntry() {
        if (!claim) return;
        Task left = claim->take();
        destroy_guarded(left);
    }
    void operator()() {
        if (Task t = claim->take()) t();
    }
};

// Waits for `timeout` or until `stop` fires, on a condition of the caller's; true when stopped.
template <class Pred>
bool wait_stoppable(std::mutex& mu, std::condition_variable& cv, const std::stop_token& stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline, Pred done) {
    // Constructed before the lock is taken: if the stop already fired, the callback runs here.
    std::stop_callback on_stop(stop, [&] {
        std::lock_guard g(mu);
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    auto pred = [&] { return stop.stop_requested() || done(); };
    if (deadline)
        cv.wait_until(lock, *deadline, pred);
    else
        cv.wait(lock, pred);
    return stop.stop_requested();
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
    std::size_t n = options.workers;
    if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    if (options.blocking_cap == 0) options.blocking_cap = 1;
    impl_->options = options;
    impl_->blocking.name = "blocking";
    impl_->blocking.cap = options.blocking_cap;
    impl_->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) impl_->workers.emplace_back(worker_loop, impl_);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(Task task) {
    if (!task) return false;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return false;
        impl_->work_queue.push_back(std::move(task));
    }
    impl_->work_cv.notify_one();
    return true;
}

bool Runtime::spawn_blocking(Task task) { return spawn_on(impl_, impl_->blocking, std::move(task)); }

bool Runtime::queue_claim(Impl& impl, Pool* pool, std::shared_ptr<detail::Claim> claim) {
    // Every Impl is owned by a shared_ptr (the runtime, its threads and lanes).
    return spawn_on(impl.shared_from_this(), pool ? *pool : impl.blocking, ClaimEntry(std::move(claim)));
}

Lane& Runtime::lane(std::string_view name, std::size_t threads) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->lane_pools.find(name);
    if (it == impl_->lane_pools.end()) {
        auto pool = std::make_unique<Pool>();
        pool->name = std::string(name);
        pool->cap = std::max<std::size_t>(1, threads);
        it = impl_->lane_pools.emplace(std::string(name), std::move(pool)).first;
        Pool* p = it->second.get();
        impl_->lanes.emplace(p, std::make_unique<Lane>(impl_.get(), p));
    }
    return *impl_->lanes.at(it->second.get());
}

bool Lane::spawn(Task task) { return spawn_on(rt_->shared_from_this(), *pool_, std::move(task)); }

namespace detail {
bool run_if_unstarted(Claim& claim) {
    // Only the runtime's own threads can be the ones a wait would starve; the main thread and
    // outside threads never run pool work.
    if (claim.runtime != current_runtime) return false;
    // Lane work stays on the lane's threads, so its limit holds for every waiter.
    if (claim.lane != nullptr && claim.lane != current_pool) return false;
    Task t = claim.take();
    if (!t) return false;
    run_guarded(t);
    destroy_guarded(t);
    return true;
}
}  // namespace detail

bool Runtime::spawn_background(Task task) {
    if (!task) return false;
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    if (s.closed) return false;
    try {
        auto body = [impl = impl_, task = std::move(task)]() mutable {
            current_runtime = impl.get();
            name_this_thread("rt-background");
            run_guarded(task);
            destroy_guarded(task);
            std::lock_guard g(impl->mu);
            leave_side(*impl);
        };
        std::thread th(std::move(body));
        s.side_threads.emplace(th.get_id(), std::move(th));
    } catch (const std::exception& e) {
        log_line("runtime", fmt::format("cannot start a background thread: {}", e.what()));
        return false;
    }
    return true;
}

bool Runtime::sleep_for(Duration duration) {
    std::mutex mu;
    std::condition_variable cv;
    const auto token = impl_->stop.get_token();
    const auto deadline = std::chrono::steady_clock::now() + clamp_wait(duration);
    return !wait_stoppable(mu, cv, token, deadline, [] { return false; });
}

bool Runtime::stopping() const { return impl_->stop.stop_requested(); }

std::stop_token Runtime::stop_token() const { return impl_->stop.get_token(); }

bool Runtime::shutdown(Duration blocking_grace) {
    auto& s = *impl_;
    const bool inside = current_runtime == impl_.get();
    std::deque<Task> dropped_work, dropped_blocking;
    {
        std::unique_lock lock(s.mu);
        if (s.shutdown_started) {
            if (!inside) s.done_cv.wait(lock, [&] { return s.shutdown_done; });
            return true;
        }
        s.shutdown_started = true;
        s.closed = true;
        dropped_work.swap(s.work_queue);
        dropped_blocking.swap(s.blocking.queue);
        for (auto& [name, pool] : s.lane_pools)
            for (auto& t : pool->queue) dropped_blocking.push_back(std::move(t));
        for (auto& [name, pool] : s.lane_pools) pool->queue.clear();
    }
    s.stop.request_stop();
    s.work_cv.notify_all();
    s.blocking.cv.notify_all();
    {
        std::lock_guard lock(s.mu);
        for (auto& [name, pool] : s.lane_pools) pool->cv.notify_all();
    }
    for (auto& t : dropped_work) destroy_guarded(t);
    for (auto& t : dropped_blocking) destroy_guarded(t);

    // The worker list never changes after construction.
    const auto self = std::this_thread::get_id();
    for (auto& w : s.workers) {
        if (w.get_id() == self)
            w.detach();
        else if (w.joinable())
            w.join();
    }

    std::unique_lock lock(s.mu);
    const auto others_left = [&] { return s.side_threads.size() - (s.side_threads.count(self) ? 1 : 0); };
    const bool all_ended =
        s.side_exit_cv.wait_for(lock, clamp_wait(blocking_grace), [&] { return others_left() == 0; });
    if (!all_ended) log_line("runtime", fmt::format("{} blocking task(s) still running at shutdown", others_left()));
    // Threads still running keep the shared state alive and end on their own.
    for (auto& [id, th] : s.side_threads) th.detach();
    s.side_threads.clear();
    s.shutdown_done = true;
    s.done_cv.notify_all();
    return all_ended;
}

const ThreadKind* thread_kind(std::string_view name) {
    for (const auto& kind : kThreadMap) {
        const std::string_view pattern = kind.name;
        const bool prefix = pattern.ends_with('*');
        if (prefix ? name.starts_with(pattern.substr(0, pattern.size() - 1)) : name == pattern) return &kind;
    }
    return nullptr;
}

void name_this_thread(std::string_view name) {
    char cut[16] = {};
    name.copy(cut, sizeof cut - 1);
    ::pthread_setname_np(::pthread_self(), cut);
}

Runtime& runtime() {
    // Never destroyed: tasks may still run while static objects are torn down at exit.
    static Runtime* instance = new Runtime();
    return *instance;
}

void Notify::notify() {
    {
        std::lock_guard lock(mu_);
        permit_ = true;
    }
    cv_.notify_one();
}

Wake Notify::wait() { return wait_until(std::nullopt); }

Wake Notify::wait_for(Duration timeout) { return wait_until(std::chrono::steady_clock::now() + clamp_wait(timeout)); }

Wake Notify::wait_for(Duration timeout, std::stop_token also) {
    return wait_until(std::chrono::steady_clock::now() + clamp_wait(timeout), std::move(also));
}

Wake Notify::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token also) {
    Runtime& rt = runtime_ != nullptr ? *runtime_ : runtime();
    const auto stop = rt.stop_token();
    const auto wake_all = [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    };
    // Constructed before the lock is taken: if a stop already fired, the callback runs here.
    std::stop_callback on_stop(stop, wake_all);
    std::stop_callback on_also(also, wake_all);
    const auto stopping = [&] { return stop.stop_requested() || also.stop_requested(); };
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping()) return Wake::stopping;
        // The permit is taken under the same lock that saw it, so two waiters never share one.
        if (permit_) {
            permit_ = false;
            return Wake::notified;
        }
        if (!deadline) {
            cv_.wait(lock);
        } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            if (stopping()) return Wake::stopping;
            if (!permit_) return Wake::timed_out;
        }
    }
}

}  // namespace quillomar::rt
