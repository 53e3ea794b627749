#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/log.hpp"

#include "platform/native.hpp"

namespace quillomar::platform {
namespace {
std::atomic<std::thread::id> g_main_id{};
}

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() {
    auto id = g_main_id.load();
    if (id != std::thread::id{}) return id == std::this_thread::get_id();
    return g_main_context_is_owner(g_main_context_default());
}

void die_off_main_thread(const char* where) {
    log_line("thread", std::string(where) + " ran off the main thread");
    std::abort();
}

namespace {

// Work posted to the main thread: one source that a poster wakes only when the queue was
// empty, so a burst of answers costs one wake-up and no source of its own per item.
struct Posted {
    GSource base;
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    std::atomic<bool> waiting{false};
};

gboolean posted_prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<Posted*>(s)->waiting.load(std::memory_order_acquire);
}

gboolean posted_check(GSource* s) { return reinterpret_cast<Posted*>(s)->waiting.load(std::memory_order_acquire); }

gboolean posted_dispatch(GSource* s, GSourceFunc, gpointer) {
    auto* p = reinterpret_cast<Posted*>(s);
    std::size_t n = 0;
    {
        std::lock_guard lock(p->mu);
        n = p->queue.size();
    }
    // One at a time from the front: an item that runs a nested loop lets the ones after it run
    // there, still in order. What the items post in turn waits for the next iteration, as a new
    // idle source would.
    for (; n > 0; --n) {
        std::function<void()> fn;
        {
            std::lock_guard lock(p->mu);
            if (p->queue.empty()) break;
            fn = std::move(p->queue.front());
            p->queue.pop_front();
            if (p->queue.empty()) p->waiting.store(false, std::memory_order_release);
        }
        at_edge("post", [&] { fn(); });
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs posted_funcs = {posted_prepare, posted_check, posted_dispatch, nullptr, nullptr, nullptr};

// Attached once to the default context and never let go, like the idle sources it stands for:
// what is queued when the loop stops running stays queued.
Posted& posted() {
    static Posted* p = [] {
        GSource* s = g_source_new(&posted_funcs, sizeof(Posted));
        auto* q = reinterpret_cast<Posted*>(s);
        new (&q->mu) std::mutex();
        new (&q->queue) std::deque<std::function<void()>>();
        new (&q->waiting) std::atomic<bool>(false);
        g_source_set_priority(s, G_PRIORITY_DEFAULT);
        // A posted item that runs a nested loop must not hold up the ones after it.
        g_source_set_can_recurse(s, TRUE);
        g_source_set_name(s, "quillomar posted work");
        g_source_attach(s, g_main_context_default());
        return q;
    }();
    return *p;
}

}  // namespace

void post(std::function<void()> fn) {
    auto& p = posted();
    bool first = false;
    {
        std::lock_guard lock(p.mu);
        first = p.queue.empty();
        p.queue.push_back(std::move(fn));
        p.waiting.store(true, std::memory_order_release);
    }
    // The main thread looks at the queue before it next sleeps; another thread wakes it once.
    if (first && !on_main_thread()) g_main_context_wakeup(g_main_context_default());
}

}  // namespace quillomar::platform
