#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdlib>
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

void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            at_edge("post", [&] { (*static_cast<std::function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillomar::platform
