// The toolkit's side of the framework, for the sources of platform only: the GTK, WebKitGTK and
// GObject types behind App and Window, reference holders, the version shims and the native
// handles of windows and views. No other layer includes it; their headers see opaque handles.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/app.hpp"
#include "platform/question_dialog.hpp"
#include "platform/window_state.hpp"

namespace quillomar::platform {

// How a pointer type is referenced; GObject types by default, boxed types specialise it.
template <class T>
struct RefTraits {
    static void ref(T* p) { g_object_ref(p); }
    static void unref(T* p) { g_object_unref(p); }
};

// Holds one reference. `Owned<T>(p)` adopts a transfer-full pointer; `retain(p)` takes a
// new reference on a borrowed one. Copies take their own reference.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* adopted) noexcept : p_(adopted) {}
    Owned(const Owned& o) noexcept : p_(o.p_) {
        if (p_) RefTraits<T>::ref(p_);
    }
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Owned() {
        if (p_) RefTraits<T>::unref(p_);
    }

    T* get() const noexcept { return p_; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A holder that takes its own reference on a borrowed (transfer-none) pointer.
template <class T>
Owned<T> retain(T* borrowed) {
    if (borrowed) RefTraits<T>::ref(borrowed);
    return Owned<T>(borrowed);
}

// A signal handler id that is disconnected when the holder goes away, if the instance
// still lives (a weak reference tells, so the holder never keeps the instance alive).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id);
    SignalConnection(SignalConnection&& o) noexcept;
    SignalConnection& operator=(SignalConnection&& o) noexcept;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection();
    void disconnect();

private:
    GWeakRef weak_{};
    gulong id_ = 0;
    bool armed_ = false;
};

// The text of a GError (or `fallback` when there is none); frees nothing.
std::string error_text(const GError* error, const char* fallback = "unknown error");

// Runs `body` where a GLib callback enters C++: any exception is logged and `fallback`
// returned instead, so nothing unwinds through C frames.
template <class R, class F>
R at_edge(const char* where, R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        log_line("platform", std::string(where) + ": " + e.what());
    } catch (...) {
        log_line("platform", std::string(where) + ": unknown exception");
    }
    return fallback;
}

template <class F>
void at_edge(const char* where, F&& body) noexcept {
    at_edge<int>(where, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace quillomar::platform

namespace quillomar::platform::compat {

// Since 2.40 a download's destination is a file path; before, a file URI.
inline std::string download_destination(const std::string& path) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    return path;
#else
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : path;
    g_free(uri);
    return out;
#endif
}

// On an X screen without a compositing manager, a menu or window that closes over a web view
// exposes it: GTK 3 repaints the area with the window's background, while the view in
// accelerated compositing mode shows its frames apart from GTK's repaint and draws nothing
// there until its next frame. Such screens get the view drawn through GTK instead.
inline void keep_exposed_areas_drawn(WebKitSettings* settings) {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen && !gdk_screen_is_composited(screen))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The reply-capable message handler with a world name exists since 2.40.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed for the command channel"
#endif

}  // namespace quillomar::platform::compat

namespace quillomar::platform {

// ---- private parts of App and Window shared by their sources

struct Window::Impl {
    GtkWidget* window = nullptr;  // owned by GTK (a toplevel); null once destroyed
    WebKitWebView* view = nullptr;
    Owned<WebKitUserContentManager> content;
    // The content manager whose scripts and messages this view's pages really use: its own,
    // or for a script-opened popup the opener's (WebKitGTK keeps the opener's for them).
    WebKitUserContentManager* channel = nullptr;
    WindowHooks hooks;
    std::vector<SignalConnection> connections;
    bool popup = false;
    WebKitWebView* related = nullptr;  // the view a popup was made for
    bool destroyed = false;
    Size last_physical{};  // of the web view
    // Sizes asked of the window are the web view's; the window adds its own parts (the menu
    // bar) on top. `wanted` is kept until the view has it (a few tries at most).
    std::optional<Size> wanted;
    int fit_tries = 0;
    Size chrome{};         // window size minus web view size, as last laid out
    WindowState normal{};  // last unmaximized geometry, for window-state persistence
    bool maximized = false, fullscreen = false, iconified = false, focused = false;
    bool ever_shown = false;  // a window never shown has no geometry worth saving
    struct Press {
        guint button = 0;
        gint x_root = 0, y_root = 0;
        guint32 time = 0;
        bool valid = false;
    } last_press;
};

struct App::Impl {
    App* self = nullptr;
    AppOptions options;
    Owned<GtkApplication> gapp;
    Owned<WebKitWebsiteDataManager> data_manager;
    Owned<WebKitWebContext> context;
    std::vector<SignalConnection> connections;

    std::function<void(App&, RunEvent)> run_handler;
    std::function<void(App&, const std::vector<std::string>&)> second_launch;
    std::function<void(Window&, WindowEvent&)> window_handler;
    CommandCheck check;
    CommandHandler command_handler;
    std::map<std::string, SchemeHandler> schemes;

    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    WindowStates window_states;
    bool states_loaded = false;

    bool ready = false;
    bool held = false;
    int exit_status = 0;
    bool restart = false;

    // Deep links.
    std::function<void(const std::string&)> link_listener;
    std::vector<std::string> launch_links;  // taken by the setup step
    std::vector<std::string> queued_links;  // arrived before a listener was registered
    std::unique_ptr<DeepLinks> deep_links;

    std::unique_ptr<Opener> opener;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<Autostart> autostart;

    void emit_window_event(Window& w, WindowEvent& e);
    void save_window_state(Window& w);
    void deliver_links(const std::vector<std::string>& links);
    void on_command_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void dispatch_message(Window& sender, RelayText msg, Reply reply);
    void dispatch_call(Window& sender, RelayMessage msg, Reply reply);
};

// Builds the widgets and signal wiring of a window (window.cpp).
Result<void> build_window(App& app, Window& w, WindowOptions& options);
void start_download(App& app, WebKitDownload* download);

// ---- native handles (main thread)

inline WebKitWebView* native_view(ViewHandle* view) { return reinterpret_cast<WebKitWebView*>(view); }
inline ViewHandle* view_handle(WebKitWebView* view) { return reinterpret_cast<ViewHandle*>(view); }

GtkWindow* gtk_window(const Window& w);    // null once destroyed
WebKitWebView* web_view(const Window& w);  // null once destroyed
WebKitUserContentManager* content_manager(const Window& w);
GtkApplication* gtk_application(const App& app);
WebKitWebContext* web_context(const App& app);
Window* window_for_view(App& app, WebKitWebView* view);

// A responder that finishes `request` (a new reference is taken).
SchemeResponder scheme_responder(WebKitURISchemeRequest* request);

// A Reply bound to a WebKit reply object of `view`.
Reply make_webkit_reply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view);

// The question dialog, built but not shown; the response id is the button's index.
GtkWidget* build_question(GtkWindow* parent, const Question& question);

}  // namespace quillomar::platform
