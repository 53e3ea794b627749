/*
 * Builds a sink that holds its own reference to the window's web view and posts each script to the
 * main thread. There the script runs only if the app still maps that view to a window. The last
 * reference to the view is always dropped on the main thread.
 */
#include "platform/view_script.hpp"

#include <memory>

#include "platform/app.hpp"
#include "platform/main_thread.hpp"
#include "platform/native.hpp"
#include "platform/window.hpp"

namespace quillomar::platform {

std::function<void(const std::string&)> script_sink(App& app, const Window& window) {
    WebKitWebView* view = web_view(window);
    if (!view) return {};
    g_object_ref(view);
    // Widgets are let go on the GTK thread only.
    std::shared_ptr<WebKitWebView> held(view, [](WebKitWebView* v) {
        if (on_main_thread())
            g_object_unref(v);
        else
            post([v] { g_object_unref(v); });
    });
    return [&app, held](const std::string& script) {
        post([&app, held, script] {
            if (auto* shown = window_for_view(app, held.get())) shown->eval(script);
        });
    };
}

}  // namespace quillomar::platform
