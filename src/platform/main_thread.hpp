// Running work on the GTK main thread: `post` (fire and forget) and `invoke` (wait for the
// answer; runs inline when already on the main thread, so it never deadlocks there).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quillomar::platform {

// Marks the calling thread as the main (GTK) thread; App does this when it is created.
void mark_main_thread();
bool on_main_thread();

// Logs `where` and aborts: a toolkit call from another thread corrupts GTK's state silently.
[[noreturn]] void die_off_main_thread(const char* where);

// Window and App methods that touch the toolkit open with this. Active where
// QUILLOMAR_CHECK_MAIN_THREAD is defined (the builds that run the tests); NDEBUG leaves it on.
#ifdef QUILLOMAR_CHECK_MAIN_THREAD
#define QM_ASSERT_MAIN_THREAD()                                                                             \
    do {                                                                                                    \
        if (!::quillomar::platform::on_main_thread()) ::quillomar::platform::die_off_main_thread(__func__); \
    } while (0)
#else
#define QM_ASSERT_MAIN_THREAD() \
    do {                        \
    } while (0)
#endif

// Queues `fn` on the default main context; items run in the order they were posted. An
// exception thrown by `fn` is logged. What is still queued when the loop stops running stays
// queued, unrun, until the process ends.
void post(std::function<void()> fn);

// Runs `fn` on the main thread and returns its future. Inline when called there.
template <class F>
auto invoke_async(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    if (on_main_thread()) {
        (*task)();
    } else {
        post([task] { (*task)(); });
    }
    return fut;
}

// Blocking form of `invoke_async`. From a worker it waits for the main loop; an exception of
// `fn` (or a loop that ended before running it: std::future_error) is rethrown here.
template <class F>
auto invoke(F&& fn) -> std::invoke_result_t<F> {
    return invoke_async(std::forward<F>(fn)).get();
}

}  // namespace quillomar::platform
