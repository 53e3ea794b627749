#include "core/runtime.hpp"

#include <deque>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace quillomar::rt {

struct Runtime::Impl {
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

    std::deque<Task> blocking_queue;
    std::condition_variable blocking_cv;
    std::size_t blocking_threads = 0;
    std::size_t blocking_idle = 0;

    // Blocking and background threads; each removes (detaches) itself when it ends.
    std::map<std::thread::id, std::thread> side_threads;
    std::condition_variable side_exit_cv;
};

namespace {

// Which runtime the current thread belongs to, so that shutdown never waits for itself.
thread_local const Runtime::Impl* current_runtime = nullptr;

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

void blocking_loop(std::shared_ptr<Runtime::Impl> s) {
    current_runtime = s.get();
    std::unique_lock lock(s->mu);
    for (;;) {
        ++s->blocking_idle;
        s->blocking_cv.wait_for(lock, clamp_wait(s->options.blocking_keep_alive),
                                [&] { return s->closed || !s->blocking_queue.empty(); });
        --s->blocking_idle;
        if (s->closed || s->blocking_queue.empty()) break;
        Task task = std::move(s->blocking_queue.front());
        s->blocking_queue.pop_front();
        lock.unlock();
        run_guarded(task);
        destroy_guarded(task);
        lock.lock();
    }
    --s->blocking_threads;
    leave_side(*s);
}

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
    if (deadline) cv.wait_until(lock, *deadline, pred);
    else cv.wait(lock, pred);
    return stop.stop_requested();
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
    std::size_t n = options.workers;
    if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    if (options.blocking_cap == 0) options.blocking_cap = 1;
    impl_->options = options;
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

bool Runtime::spawn_blocking(Task task) {
    if (!task) return false;
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    if (s.closed) return false;
    s.blocking_queue.push_back(std::move(task));
    if (s.blocking_queue.size() <= s.blocking_idle) {
        lock.unlock();
        s.blocking_cv.notify_one();
        return true;
    }
    if (s.blocking_threads >= s.options.blocking_cap) return true;  // runs when a thread frees up
    try {
        // Registered under the lock, before the new thread can look itself up.
        std::thread th(blocking_loop, impl_);
        s.side_threads.emplace(th.get_id(), std::move(th));
        ++s.blocking_threads;
    } catch (const std::exception& e) {
        log_line("runtime", fmt::format("cannot start a blocking thread: {}", e.what()));
        if (s.blocking_threads == 0) {
            Task lost = std::move(s.blocking_queue.back());
            s.blocking_queue.pop_back();
            lock.unlock();
            destroy_guarded(lost);
            return false;
        }
    }
    return true;
}

bool Runtime::spawn_background(Task task) {
    if (!task) return false;
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    if (s.closed) return false;
    try {
        auto body = [impl = impl_, task = std::move(task)]() mutable {
            current_runtime = impl.get();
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
        dropped_blocking.swap(s.blocking_queue);
    }
    s.stop.request_stop();
    s.work_cv.notify_all();
    s.blocking_cv.notify_all();
    for (auto& t : dropped_work) destroy_guarded(t);
    for (auto& t : dropped_blocking) destroy_guarded(t);

    // The worker list never changes after construction.
    const auto self = std::this_thread::get_id();
    for (auto& w : s.workers) {
        if (w.get_id() == self) w.detach();
        else if (w.joinable()) w.join();
    }

    std::unique_lock lock(s.mu);
    const auto others_left = [&] {
        return s.side_threads.size() - (s.side_threads.count(self) ? 1 : 0);
    };
    const bool all_ended =
        s.side_exit_cv.wait_for(lock, clamp_wait(blocking_grace), [&] { return others_left() == 0; });
    if (!all_ended)
        log_line("runtime", fmt::format("{} blocking task(s) still running at shutdown", others_left()));
    // Threads still running keep the shared state alive and end on their own.
    for (auto& [id, th] : s.side_threads) th.detach();
    s.side_threads.clear();
    s.shutdown_done = true;
    s.done_cv.notify_all();
    return all_ended;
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

Wake Notify::wait_for(Duration timeout) {
    return wait_until(std::chrono::steady_clock::now() + clamp_wait(timeout));
}

Wake Notify::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    Runtime& rt = runtime_ != nullptr ? *runtime_ : runtime();
    const auto stop = rt.stop_token();
    // Constructed before the lock is taken: if the stop already fired, the callback runs here.
    std::stop_callback on_stop(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
        if (stop.stop_requested()) return Wake::stopping;
        // The permit is taken under the same lock that saw it, so two waiters never share one.
        if (permit_) {
            permit_ = false;
            return Wake::notified;
        }
        if (!deadline) {
            cv_.wait(lock);
        } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            if (stop.stop_requested()) return Wake::stopping;
            if (!permit_) return Wake::timed_out;
        }
    }
}

}  // namespace quillomar::rt
