// The application: a single-instance GTK application with windows addressed by label, each
// holding one web view, the command channel, URI schemes, typed state records and the
// facilities (deep links, window state, opener, dialogs, start at login).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "platform/app_dirs.hpp"
#include "platform/autostart.hpp"
#include "platform/dialogs.hpp"
#include "platform/ipc.hpp"
#include "platform/main_thread.hpp"
#include "platform/opener.hpp"
#include "platform/scheme.hpp"
#include "platform/window.hpp"

namespace quillomar::platform {

enum class RunEvent {
    Ready,   // startup finished, the loop runs (first activation)
    Reopen,  // activated again while running (a second launch without links)
    Exit,    // the loop ended, whatever ended it
};

// Links of the app's own URL scheme that opened the program.
struct DeepLinks {
    virtual ~DeepLinks() = default;
    // Links that arrive while the program runs go to `listener`, in order (main thread).
    virtual void on_link(std::function<void(const std::string&)> listener) = 0;
    // The links that launched the program (taken once).
    virtual std::vector<std::string> take_launch_links() = 0;
};

struct AppOptions {
    std::string app_id = QUILLOMAR_BUNDLE_ID;
    std::string app_name = "Quillomar";
    AppDirs dirs;                      // empty: computed from the environment for app_id
    AssetLookup app_pages;             // serves the application page scheme
    bool persist_website_data = true;  // cookies and storage under dirs.data / dirs.cache
};

// Connects to the desktop's display; false when there is no graphical session to show in.
bool open_display();

// Starts the running program again as a new, detached process with `args` (args[0] is
// replaced by the executable's path). For an exit with restart, after run() returned.
Result<void> relaunch(const std::vector<std::string>& args);

class App {
public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- state records, created in the caller's order, looked up by type
    Records& records() { return records_; }
    template <class T, class... Args>
    T& manage(Args&&... args) {
        return records_.manage<T>(std::forward<Args>(args)...);
    }
    template <class T>
    T* try_state() {
        return records_.try_state<T>();
    }
    template <class T>
    T& state() {
        return records_.state<T>();
    }

    // ---- wiring (before run)
    void on_run_event(std::function<void(App&, RunEvent)> handler);
    // A second launch that carried links or files: after they went to the deep-link listener.
    void on_second_launch(std::function<void(App&, const std::vector<std::string>&)> handler);
    void on_window_event(std::function<void(Window&, WindowEvent&)> handler);
    void set_command_check(CommandCheck check);
    void set_command_handler(CommandHandler handler);
    // An asynchronous scheme; each request is finished exactly once. With `shared`, pages of
    // other origins (the service's https pages) may load and fetch from it: it is registered
    // as secure and CORS-enabled. Registering a scheme again replaces its handler.
    void register_scheme(const std::string& scheme, SchemeHandler handler, bool shared = false);

    // Runs the loop on this thread; returns the exit status. `args` as argv (args[0] the
    // program). Links in args reach a running instance, which gets them as an open event.
    int run(const std::vector<std::string>& args);
    // Ends the loop (any thread). With `restart`, `restart_requested()` is true afterwards.
    void exit(int status = 0, bool restart = false);
    bool restart_requested() const;
    // Each of `signals` ends the loop as exit(0) does, while the loop runs.
    void exit_on_signals(std::initializer_list<int> signals);

    // ---- windows (main thread)
    Result<Window*> create_window(const std::string& label, WindowOptions options);
    Window* window(std::string_view label);
    std::vector<std::string> window_labels() const;

    // ---- threads
    void post(std::function<void()> fn) { platform::post(std::move(fn)); }
    template <class F>
    auto invoke(F&& fn) {
        return platform::invoke(std::forward<F>(fn));
    }

    // ---- facilities
    const AppOptions& options() const;
    const AppDirs& dirs() const;
    DeepLinks& deep_links();
    Opener& opener();
    Dialogs& dialogs();
    Autostart& autostart();
    // Tests and embedders may replace a facility (before use).
    void set_opener(std::unique_ptr<Opener> opener);
    void set_dialogs(std::unique_ptr<Dialogs> dialogs);

    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    Records records_;
};

}  // namespace quillomar::platform
