// Private parts of App and Window shared by their sources; not part of the surface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/window_state.hpp"

namespace quillomar::platform {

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

}  // namespace quillomar::platform
