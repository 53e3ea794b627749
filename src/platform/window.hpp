// One window holding one web view, addressed by a label. Made and owned by App.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::platform {

class App;
class Window;
// A web view, opaque outside the framework: a popup's asking view is only passed on.
struct ViewHandle;

struct Size {
    int width = 0;
    int height = 0;
};
struct Position {
    int x = 0;
    int y = 0;
};
struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;  // 0..1
};

// A top-level navigation or a sub-frame navigation, asked before it happens.
struct NavigationRequest {
    std::string url;
    bool main_frame = true;
    bool user_initiated = false;
};

// A page asks for a new window (link with a target, window.open).
struct NewWindowRequest {
    std::string url;
    bool user_initiated = false;
    // The page's requested position and size are not known yet at this point in WebKitGTK;
    // the framework applies them to the popup's window when WebKit reports them.
    ViewHandle* related_view = nullptr;  // the asking view: pass it on in WindowOptions
};

// A download that a web view started. The hook fills in what should happen next.
struct DownloadRequest {
    std::string url;
    // Called with the suggested file name once WebKit knows it: return an absolute path to
    // save to, or nothing to cancel. Without it the download is cancelled.
    std::function<std::optional<std::string>(std::string_view suggested_name)> decide_destination;
    // Called once at the end: the saved path, or the error text.
    std::function<void(Result<std::string>)> finished;
};

enum class LoadEvent { Started, Redirected, Committed, Finished };

struct WindowHooks {
    // Return false to ignore the navigation.
    std::function<bool(Window&, const NavigationRequest&)> navigation;
    // Return the window that shows the popup (made with `related_view`), or null to refuse.
    std::function<Window*(Window&, const NewWindowRequest&)> new_window;
    std::function<void(Window&, DownloadRequest&)> download;
    std::function<void(Window&, LoadEvent, std::string_view uri)> page_load;
};

struct WindowOptions {
    std::string title;
    Size inner_size{800, 600};     // of the web view
    std::optional<Size> min_size;  // of the web view
    std::optional<Position> position;
    bool resizable = true;
    bool maximizable = true;  // GTK 3 only honours it through the window type hint
    bool minimizable = true;
    std::optional<Rgba> background;
    std::string user_agent;
    bool visible = true;
    bool centered = false;
    std::string url;                        // loaded at creation (ignored for a popup)
    std::vector<std::string> init_scripts;  // top frame, document start, in this order
    // The application's menu bar above the page; windows with a fixed page size go without.
    bool menu_bar = true;
    WindowHooks hooks;
    ViewHandle* related_view = nullptr;  // set for a popup: WebKit loads it itself
};

// What happened to a window, for the application's window-event handler.
struct WindowEvent {
    enum Kind { CloseRequested, Resized, Focused, Destroyed } kind;
    Size physical_size{};        // Resized: the web view's size in physical pixels
    bool focused = false;        // Focused
    bool prevent_close = false;  // CloseRequested: set to keep the window open
};

class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    App& app() const { return app_; }

    // Main-thread operations.
    void navigate(const std::string& url);
    void reload();
    std::string url() const;
    void set_zoom(double factor);
    double zoom() const;
    void eval(const std::string& script);  // fire and forget
    void eval(const std::string& script, std::function<void(Result<Json>)> done);

    void show();
    void hide();
    void focus();
    // Marks the window as wanting the user (the taskbar's urgency hint) until it gains focus.
    void request_attention();
    void unminimize();
    bool is_minimized() const;
    bool is_maximized() const;
    bool is_fullscreen() const;
    bool is_visible() const;
    bool has_focus() const;
    // The inner size is the web view's: the window grows by its menu bar.
    void set_inner_size(Size logical);
    Size inner_size() const;  // logical
    Position position() const;
    void move(Position p);
    void center();
    int scale_factor() const;
    // The logical size of the work area of the monitor the window is on.
    std::optional<Size> work_area() const;
    void toggle_maximize();
    void set_maximized(bool on);
    void set_fullscreen(bool on);
    // Starts moving the window with the last mouse press on its web view.
    Result<void> start_dragging();
    // Destroys the window (no close request is asked).
    void destroy();

    struct Impl;
    Window(App& app, std::string label);
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    App& app_;
    std::string label_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillomar::platform
