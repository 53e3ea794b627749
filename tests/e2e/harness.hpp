// End-to-end harness: the real quillomar binary as a child process, a fake service on
// 127.0.0.1 that serves a test page, and a channel to that page. The page reports what it
// sees (POST /report?name=...) and runs scripts the test hands it (it long-polls GET /cmd),
// so a scenario reads like: start the app, eval in the page, assert on the answer.
//
// The test program runs under tests/support/with-display.sh, so every app started by one
// test case shares one Xvfb display and one session bus (a second launch finds the first).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

namespace quillomar::e2e {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Rgb {
    int r = 0, g = 0, b = 0;
};
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
// A screenshot's pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
    // Pixels of `area` (clipped to the picture) for which `pred` holds.
    std::size_t count(Rect area, const std::function<bool(Rgb)>& pred) const;
};
std::optional<Picture> read_picture(const std::filesystem::path& png);
// Each channel within `tolerance`.
bool near(Rgb a, Rgb b, int tolerance = 3);
// The contrast ratio of two colours (1 to 21).
double contrast(Rgb a, Rgb b);
// The best contrast of any pixel of `area` against its most common colour (its background):
// what text drawn there reaches.
double text_contrast(const Picture& p, Rect area);
// The client area of a window on the screen.
std::optional<Rect> window_rect(const std::string& window_id);
// Width and height of the first picture of the window's icon; nothing without an icon.
std::optional<std::pair<int, int>> window_icon_size(const std::string& window_id);

class Session;

struct ToolResult {
    int status = -1;  // exit status; -1 when it could not run or was killed
    std::string out;  // standard output
};

// Runs a program (looked up in PATH, no shell) with the session's display; waits up to `limit`.
ToolResult run_tool(const std::vector<std::string>& argv, milliseconds limit = 10s);

// Chooses one of the app's own menu items the way the menu does: every item is an application
// action on the session bus.
ToolResult choose_menu_item(const std::string& action);

using test::eventually;

// Makes the page of `as` run `on_click` (a script) on a real click of the user's: it covers
// itself with a clear button, and the pointer clicks the window's middle. False when the click
// could not be made.
bool click_page(Session& s, const std::string& window_id, const std::string& on_click, const std::string& as = "main");
// Makes the window the active one (needs openbox) and waits until the X server says it is.
bool activate_window(const std::string& window_id);
// The window is mapped and shown (all its ancestors too).
bool viewable(const std::string& window_id);
// Asks the window to close the way a user does: the window manager's Alt+F4 (needs openbox),
// once the window is active; true once it is no longer shown.
bool close_window(const std::string& window_id);

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& file);

class Session {
public:
    struct Options {
        int port = 0;  // the service's port; 0 picks a free one
    };
    Session();
    explicit Session(Options options);
    // Stops every app still running (SIGTERM, then SIGKILL) and the window manager; takes a
    // screenshot first when the test has failed.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- the fake service
    test::FakeService* service() { return service_.get(); }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path. The test page answers every GET that no other route takes.
    std::string url(const std::string& path = "/app") const;
    void stop_service();   // the port then refuses connections
    void start_service();  // again on the same port, with the same routes
    // GET requests of the test page (any path but the harness's own) seen by the current service.
    std::size_t page_loads() const;

    // ---- the temp desktop
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_dir() const;  // $XDG_CONFIG_HOME/<app id>
    std::filesystem::path data_dir() const;    // $XDG_DATA_HOME/<app id>
    // Writes the folder store with these bindings (id -> folder), labels = folder names.
    void write_folder_store(const std::map<std::string, std::filesystem::path>& bindings);

    // ---- the app
    // Starts the binary with QUILLOMAR_ENV=local (unset when `local_dev` is false) and
    // QUILLOMAR_URL = `quillomar_url` (unset when nullopt). Output goes to a log file next to
    // the screenshots.
    pid_t start_app(std::optional<std::string> quillomar_url, bool local_dev = true,
                    const std::vector<std::string>& args = {});
    pid_t start_app() { return start_app(url()); }
    static bool alive(pid_t pid);
    // The exit status once the process ended within `limit` (reaped), else nullopt.
    std::optional<int> wait_exit(pid_t pid, milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; returns the status (or -1 when killed).
    int stop_app(pid_t pid, milliseconds grace = 5s);
    void start_window_manager();
    // Everything the `index`-th app started so far wrote (0 = first).
    std::string app_log(std::size_t index = 0) const;
    // Further "NAME=VALUE" entries for the apps started from now on.
    std::vector<std::string> extra_env;
    // The command line that starts the app, before `args`; empty: the build's program.
    std::vector<std::string> program;
    // Registers a default handler for http, https and mailto addresses in the temp desktop that
    // records each address it is asked to open; `opened()` reads them back.
    void install_fake_browser();
    std::vector<std::string> opened() const;

    // ---- the page channel
    // The `nth` report named `name` (0 = first), waiting up to `limit`.
    std::optional<Json> wait_report(const std::string& name, milliseconds limit = 20s, std::size_t nth = 0);
    std::size_t report_count(const std::string& name) const;
    // Runs `script` as the body of an async function in the page that reported "hello:<as>".
    // Answers {"value": V} (the returned value) or {"error": TEXT, "kind": typeof}; nullopt when
    // the page did not answer in time.
    std::optional<Json> eval(const std::string& script, milliseconds limit = 10s, const std::string& as = "main");

    // Screenshot of the whole display into the artefacts folder; returns its path.
    std::filesystem::path screenshot(const std::string& name);
    // Takes screenshot `name` until `shows` holds for it (the page has reached the screen);
    // nothing when it never did within `limit` (the last one stays as the artefact).
    std::optional<Picture> screenshot_when(const std::string& name, const std::function<bool(const Picture&)>& shows,
                                           milliseconds limit = 15s);
    // X window ids of the visible windows titled exactly "Quillomar".
    std::vector<std::string> visible_app_windows();
    // The first of them once one is visible (the main window when it is the only one); "" when
    // none shows up within `limit`.
    std::string main_window_id(milliseconds limit = 10s);

private:
    void install_routes();
    std::vector<std::string> child_env(const std::optional<std::string>& quillomar_url, bool local_dev = true) const;
    std::string artefact_stem() const;

    test::TempDir dir_{"qm-e2e"};
    std::filesystem::path home_, config_home_, data_home_, cache_home_;
    std::unique_ptr<test::FakeService> service_;
    int port_ = 0;
    std::vector<pid_t> apps_;
    std::vector<std::filesystem::path> logs_;
    pid_t wm_ = -1;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<Json>> reports_;
    std::map<std::string, std::deque<Json>> commands_;  // per page ("as"), waiting for its poll
    int next_command_ = 0;
};

// Checks what the user sees of an app window: takes screenshot `name` once the page area (the
// bottom `page_height` pixels of the window) shows what `page_shows` looks for, then the menu
// bar above it must be readable (contrast 4.5:1 or more) and the window must carry its icon.
void expect_app_window(Session& s, const std::string& window_id, const std::string& name, int page_height,
                       const std::function<bool(const Picture&, Rect page)>& page_shows);

// The folder where screenshots and app logs of e2e runs are kept.
std::filesystem::path artefacts_dir();

}  // namespace quillomar::e2e
