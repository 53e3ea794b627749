/*
 * Runs end-to-end tests of the desktop app against a local fake HTTP service, and inspects the X
 * display it draws on. A Session gives each test private home and XDG directories, serves a test
 * page, and starts app and openbox processes whose output goes to log files in the artefacts
 * directory. The page posts reports to /report and long-polls /cmd for scripts. eval queues a
 * script in commands_ and waits for its answer in reports_; both maps are shared with the
 * service's handlers under mu_, and cv_ wakes waiters on each report. A page must post its hello
 * before it is handed any command. Free functions drive and read windows through xdotool,
 * xwininfo, xprop and import, and turn screenshots into Picture pixels for colour and contrast
 * checks.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment, copied by current_env so that children can be given an edited copy of
// it.
extern char** environ;

namespace quillomar::e2e {

namespace fs = std::filesystem;

namespace {

// The test page. It says hello once loaded, then long-polls /cmd for scripts to run and posts
// each answer; reports are retried until the service takes them (it may be down for a while).
constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>e2e page</title>
<style>html, body { margin: 0; background: #3b6ea5; color: #fff; }</style></head>
<body><header><nav>e2e</nav></header><main id="content">e2e</main>
<script>
(function () {
  var as = new URLSearchParams(location.search).get('as') || 'main';
  var inst = Math.random().toString(36).slice(2);
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function post(name, value) {
    var body = JSON.stringify(value === undefined ? null : value);
    function attempt() {
      return fetch('/report?name=' + encodeURIComponent(name), { method: 'POST', body: body, cache: 'no-store' })
        .then(function (r) { if (!r.ok) throw new Error('HTTP ' + r.status); })
        .catch(function () { return sleep(300).then(attempt); });
    }
    return attempt();
  }
  async function until(fn, ms) {
    var end = Date.now() + (ms || 5000);
    for (;;) {
      var v = await fn();
      if (v || Date.now() > end) return v;
      await sleep(100);
    }
  }
  window.e2e = { report: post, sleep: sleep, until: until, as: as };
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  function run(cmd) {
    var p;
    try { p = Promise.resolve(new AsyncFunction(cmd.script)()); } catch (e) { p = Promise.reject(e); }
    p.then(function (v) { return { value: v === undefined ? null : v }; },
           function (e) {
             var text = typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
             return { error: text, kind: typeof e };
           })
     .then(function (r) { return post('eval:' + cmd.id, r); });
  }
  function poll() {
    fetch('/cmd?as=' + encodeURIComponent(as) + '&inst=' + inst, { cache: 'no-store' })
      .then(function (r) { return r.status === 200 ? r.json() : null; })
      .then(function (cmd) { if (cmd) run(cmd); poll(); }, function () { setTimeout(poll, 300); });
  }
  var b = window.quillomarRorovad;
  var mark = document.documentElement.dataset.rorovad;
  post('hello:' + as, {
    inst: inst, href: location.href, bridge: typeof b,
    version: b ? b.version : null, platform: b ? b.platform : null,
    rorovad: mark === undefined ? null : mark, ipc: typeof window.__QUILLOMAR_IPC__,
    opener: !!window.opener
  }).then(poll);
  // Painted: two frames after load, with the size the page got.
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    post('painted:' + as, { width: innerWidth, height: innerHeight });
  }); });
})();
</script></body></html>
)HTML";

// A page meant to be framed from another origin: it tries every way to reach the native side
// and reports how each attempt ended ("pending" when it neither resolved nor rejected).
constexpr const char* kFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<script>
(async function () {
  var out = {
    ipc: typeof window.__QUILLOMAR_IPC__,
    bridge: typeof window.quillomarRorovad,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillomarIpc)
  };
  function attempt(name, fn) {
    var p;
    try { p = Promise.resolve(fn()); } catch (e) { out[name] = 'threw: ' + (e && e.name); return Promise.resolve(); }
    return Promise.race([
      p.then(function (v) { return 'resolved: ' + JSON.stringify(v); },
             function (e) { return 'rejected: ' + (typeof e === 'string' ? e : e && e.message); }),
      new Promise(function (r) { setTimeout(function () { r('pending'); }, 3000); })
    ]).then(function (s) { out[name] = s; });
  }
  var args = { bindingId: 'b1' };
  await Promise.all([
    attempt('own', function () { return window.__QUILLOMAR_IPC__.invoke('forget_folder', args); }),
    attempt('ownBridge', function () { return window.quillomarRorovad.forgetFolder('b1'); }),
    attempt('message', function () {
      return window.webkit.messageHandlers.quillomarIpc.postMessage(
        { cmd: 'forget_folder', args: args, url: location.href, doc: '' });
    }),
    attempt('top', function () { return window.top.__QUILLOMAR_IPC__.invoke('forget_folder', args); }),
    attempt('parentBridge', function () { return window.parent.quillomarRorovad.forgetFolder('b1'); })
  ]);
  fetch('/report?name=frame', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>
)HTML";

// Turns each %XX escape into its byte and '+' into a space, so "a%20b+c" gives "a b c". A '%'
// without two parsable characters after it is copied as it stands.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            unsigned v = 0;
            if (std::sscanf(std::string(in.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i] == '+' ? ' ' : in[i]);
    }
    return out;
}

// Returns the decoded value of the first key=value pair whose key matches. An absent key and an
// empty value both give an empty string.
std::string query_value(const std::string& query, const std::string& key) {
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return percent_decode(pair.substr(eq + 1));
    }
    return {};
}

// The pointers point into the strings of `v`, so `v` must stay alive and unchanged while they are
// used. The trailing null ends the list, as exec-style argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawnp with stdout and stderr to `log` (or a pipe end when `out_fd` >= 0).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log, int out_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so a child that reads input gets end of file at once and cannot
    // block.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        // The pipe end becomes the child's stdout and stderr is dropped, so only stdout reaches
        // the reader.
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        // Appending keeps the output of every run that shares a log. stderr is then duplicated
        // onto the same file.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting
    // errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // ADD_FAILURE marks the test as failed but lets it go on, and callers see -1.
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

std::vector<std::string> current_env() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
}

// Keeps the last `max` bytes: a 10000-byte log gives its bytes 6000 to 9999.
std::string tail_of(const fs::path& file, std::size_t max = 4000) {
    std::string text = read_text(file);
    return text.size() > max ? text.substr(text.size() - max) : text;
}

// Without a display every app start would only time out: say so at once instead.
class NeedsDisplay : public ::testing::Environment {
public:
    // Registered as a global environment, so it runs once before any test and fails the run at
    // once when DISPLAY is unset or empty.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            GTEST_FAIL()
                << "no display: run the end-to-end tests through tests/support/with-display.sh "
                   "(ctest does), e.g. tests/support/with-display.sh build/tests/e2e_tests --gtest_filter=NAME";
    }
};
// Registered during static initialisation; googletest takes ownership of the environment object.
[[maybe_unused]] auto* const needs_display = ::testing::AddGlobalTestEnvironment(new NeedsDisplay);

}  // namespace

// Creation errors go into `ec` and are ignored, so a path is returned even when the directory
// could not be made.
fs::path artefacts_dir() {
    fs::path dir = fs::path(QM_BINARY_DIR) / "e2e-artefacts";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

// Collects the tool's stdout until end of file, an error or the deadline, then waits for the
// process on the same deadline. If the tool does not exit by then it is killed, and `status` keeps
// the default from ToolResult, as it also does for a death by signal.
ToolResult run_tool(const std::vector<std::string>& argv, milliseconds limit) {
    ToolResult result;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of children; the dup2 in spawn gives the tool a stdout
    // copy without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t pid = spawn(argv, current_env(), {}, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A poll timeout or error ends the reading; the deadline is then checked again while
        // waiting for the exit below.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Polls without blocking, so a tool that keeps running after closing stdout can still be
    // killed at the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Activates a GApplication action over the session bus, with an empty parameter array and empty
// platform data, as if its menu item had been chosen.
ToolResult choose_menu_item(const std::string& action) {
    return run_tool({"gdbus", "call", "--session", "--dest", "app.quillomar.client", "--object-path",
                     "/app/quillomar/client", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"});
}

// Covers the page with an invisible full-viewport button whose handler removes itself and then
// runs `on_click`, and clicks it with a real X pointer event at the window centre. This makes the
// page see a user click. Returns false if the button could not be placed, the window has no
// geometry, activation or xdotool fails, or three attempts of about 5 s each pass unseen.
bool click_page(Session& s, const std::string& window_id, const std::string& on_click, const std::string& as) {
    auto armed = s.eval(
        "const b = document.createElement('button');"
        "b.id = '__e2e_click';"
        "b.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;opacity:0';"
        "b.onclick = () => { b.remove(); " +
            on_click +
            " };"
            "document.body.appendChild(b); return true;",
        10s, as);
    // Screen geometry of the whole window; the overlay fills the page, so its centre is on the
    // button.
    auto rect = window_rect(window_id);
    if (!armed || !rect) return false;
    // Under load the window manager may call the window active before it is raised over
    // another one, and the click lands there: click again until the button has seen it (it
    // removes itself, so a late first click never runs the handler twice).
    auto clicked = [&] {
        // The button's absence proves the click arrived, since only its handler removes it.
        auto gone = s.eval("return !document.getElementById('__e2e_click');", 5s, as);
        return gone && *gone == Json{{"value", true}};
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!activate_window(window_id)) return false;
        // The centre of a window at x=100 and width 800 is x=500.
        if (run_tool({"xdotool", "mousemove", std::to_string(rect->x + rect->width / 2),
                      std::to_string(rect->y + rect->height / 2), "click", "1"})
                .status != 0)
            return false;
        if (eventually(clicked, 5s)) return true;
    }
    return false;
}

// Compares ids as numbers, so the newline in xdotool's output does not matter. Each round asks for
// activation and allows 2 s for it to hold, with up to 15 s in all.
bool activate_window(const std::string& window_id) {
    auto active = [&] {
        auto r = run_tool({"xdotool", "getactivewindow"});
        return r.status == 0 &&
               std::strtoul(r.out.c_str(), nullptr, 10) == std::strtoul(window_id.c_str(), nullptr, 10);
    };
    // A busy window manager may not take the first request: ask again until it holds.
    return eventually(
        [&] {
            if (active()) return true;
            run_tool({"xdotool", "windowactivate", window_id});
            return eventually(active, 2s);
        },
        15s);
}

// True only when xwininfo reports the window as mapped and viewable; a missing or unknown window
// makes xwininfo fail, which also gives false.
bool viewable(const std::string& window_id) {
    auto r = run_tool({"xwininfo", "-id", window_id});
    return r.status == 0 && r.out.find("IsViewable") != std::string::npos;
}

// alt+F4 is sent to the active window and handled by the window manager. Success means the window
// stopped being viewable within 8 s.
bool close_window(const std::string& window_id) {
    // Under load the window manager may call the window active before the keyboard focus has
    // followed: a key that went nowhere is sent again, to the window made active again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!activate_window(window_id)) return false;
        // --clearmodifiers releases any modifier keys held at the time, so they do not change the
        // key sent.
        if (run_tool({"xdotool", "key", "--clearmodifiers", "alt+F4"}).status != 0) return false;
        if (eventually([&] { return !viewable(window_id); }, 8s)) return true;
    }
    return false;
}

// A missing or unreadable file gives an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

Session::Session() : Session(Options{}) {}

// port_ starts as the requested port and is replaced by the one the service reports once it runs.
// The four directories sit under the session's own directory and become the app's HOME and XDG
// paths through child_env.
Session::Session(Options options) : port_(options.port) {
    home_ = dir_.path() / "home";
    config_home_ = dir_.path() / "config";
    data_home_ = dir_.path() / "data";
    cache_home_ = dir_.path() / "cache";
    for (const auto& d : {home_, config_home_, data_home_, cache_home_}) fs::create_directories(d);
    start_service();
}

// When the test has failed, a screenshot and the tail of each app log are printed before anything
// is stopped, so they show the state at the failure. Apps are stopped before the window manager,
// and the service last.
Session::~Session() {
    if (::testing::Test::HasFailure()) {
        auto shot = screenshot("failure");
        std::fprintf(stderr, "e2e: failure screenshot %s\n", shot.c_str());
        for (const auto& log : logs_) std::fprintf(stderr, "---- %s (tail)\n%s\n", log.c_str(), tail_of(log).c_str());
    }
    // Iterates over a copy because stop_app, through wait_exit, erases pids from apps_.
    for (pid_t pid : std::vector<pid_t>(apps_)) stop_app(pid);
    if (wm_ > 0) {
        ::kill(wm_, SIGTERM);
        // Up to 3 s for openbox to quit on SIGTERM before it is killed and reaped.
        if (!wait_exit(wm_, 3s)) {
            ::kill(wm_, SIGKILL);
            ::waitpid(wm_, nullptr, 0);
        }
    }
    service_.reset();
}

std::string Session::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Drops the service, and with it every route. The page keeps retrying its posts every 300 ms, so a
// later start_service, which passes the port_ in use back, lets it reach the service again.
void Session::stop_service() { service_.reset(); }

void Session::start_service() {
    // The page's reports are POSTs: no connection is reused (see FakeService).
    service_ = std::make_unique<test::FakeService>(port_, true);
    // Adopts the port the service actually bound.
    port_ = service_->port();
    install_routes();
}

// The handlers capture `this` and the raw service pointer, so they rely on the Session outliving
// the service it owns.
void Session::install_routes() {
    test::FakeService* svc = service_.get();
    auto html = [](const char* text) {
        return test::FakeResponse{200,
                                  {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                                  text,
                                  nullptr,
                                  std::nullopt};
    };
    // The wildcard GET route serves the test page, so the app can be sent to the service under
    // various paths.
    svc->on("GET", "/*", html(kPage));
    svc->on("GET", "/frame", html(kFrame));
    svc->on("GET", "/favicon.ico", test::FakeResponse{404, {}, "", nullptr, std::nullopt});
    // Stores every report under its name, in arrival order. A body that is not JSON is kept as a
    // JSON string. The Access-Control-Allow-Origin header lets pages from other origins read the
    // status, so their fetch does not reject and retry forever.
    svc->on("POST", "/report", [this](const test::RecordedRequest& req) {
        const std::string name = query_value(req.query, "name");
        Json body = parse_json(req.body).value_or(Json(req.body));
        {
            std::lock_guard lock(mu_);
            reports_[name].push_back(body);
        }
        // Notified after the lock is released, so woken waiters can take mu_ at once.
        cv_.notify_all();
        return test::FakeResponse{204, {{"Access-Control-Allow-Origin", "*"}}, "", nullptr, std::nullopt};
    });
    // Long poll: a script for the newest page instance of that name, or 204 after a second.
    svc->on("GET", "/cmd", [this, svc](const test::RecordedRequest& req) {
        const std::string as = query_value(req.query, "as");
        const std::string inst = query_value(req.query, "inst");
        for (int i = 0; i < 40; ++i) {
            {
                std::lock_guard lock(mu_);
                auto hello = reports_.find("hello:" + as);
                // Only the instance named in the latest hello for that name may take commands. A
                // stale poller left by an earlier load of the page gets 204 and cannot consume a
                // script meant for the current one.
                bool newest =
                    hello != reports_.end() && !hello->second.empty() && hello->second.back().value("inst", "") == inst;
                auto& queue = commands_[as];
                if (newest && !queue.empty()) {
                    Json cmd = queue.front();
                    queue.pop_front();
                    return test::FakeResponse{200,
                                              {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                              dump_compact(cmd),
                                              nullptr,
                                              std::nullopt};
                }
            }
            // A false return from pause ends the wait early with 204.
            if (!svc->pause(25ms)) break;
        }
        // 204 makes the page's poll resolve to null and poll again at once.
        return test::FakeResponse{204, {{"Cache-Control", "no-store"}}, "", nullptr, std::nullopt};
    });
}

// Counts test-page loads among the recorded requests, leaving out command polls, the frame and the
// favicon. With no service running it is 0.
std::size_t Session::page_loads() const {
    std::size_t n = 0;
    if (!service_) return 0;
    for (const auto& r : service_->requests())
        if (r.method == "GET" && r.path != "/cmd" && r.path != "/frame" && r.path != "/favicon.ico") ++n;
    return n;
}

fs::path Session::config_dir() const { return config_home_ / QUILLOMAR_BUNDLE_ID; }
fs::path Session::data_dir() const { return data_home_ / QUILLOMAR_BUNDLE_ID; }

// Writes the folder store into the app's config directory. last_used_ms counts up from 1000 in key
// order, so bindings "a" and "b" get 1000 and 1001. Each label is the last component of its path.
void Session::write_folder_store(const std::map<std::string, fs::path>& bindings) {
    Json root = {{"bindings", Json::object()}, {"targets", Json::object()}};
    std::uint64_t used = 1000;
    for (const auto& [id, path] : bindings)
        root["bindings"][id] = {{"path", path.string()}, {"label", path.filename().string()}, {"last_used_ms", used++}};
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "local-folders.json") << dump_pretty(root);
}

// Passes on the test's environment without the user's home, XDG config, data and cache paths and
// any QUILLOMAR_ variables, then adds the session's own values. extra_env entries come last.
std::vector<std::string> Session::child_env(const std::optional<std::string>& quillomar_url, bool local_dev) const {
    std::vector<std::string> out;
    for (auto& e : current_env()) {
        std::string key = e.substr(0, e.find('='));
        if (key == "HOME" || key.starts_with("XDG_CONFIG_HOME") || key == "XDG_DATA_HOME" || key == "XDG_CACHE_HOME" ||
            key.starts_with("QUILLOMAR_"))
            continue;
        out.push_back(e);
    }
    out.push_back("HOME=" + home_.string());
    out.push_back("XDG_CONFIG_HOME=" + config_home_.string());
    out.push_back("XDG_DATA_HOME=" + data_home_.string());
    out.push_back("XDG_CACHE_HOME=" + cache_home_.string());
    if (local_dev) out.push_back("QUILLOMAR_ENV=local");
    if (quillomar_url) out.push_back("QUILLOMAR_URL=" + *quillomar_url);
    for (const auto& e : extra_env) out.push_back(e);
    return out;
}

// Logs are numbered in start order, so index 0 is the first app started. An out-of-range index
// gives an empty string.
std::string Session::app_log(std::size_t index) const { return index < logs_.size() ? read_text(logs_[index]) : ""; }

// Installs a shell script as the user's default handler for http, https, mailto and tel links.
// Each link it is handed is appended as one line to opened.txt, so tests can see what the app
// asked the desktop to open.
void Session::install_fake_browser() {
    const fs::path record = home_ / "opened.txt";
    const fs::path handler = home_ / "fake-browser.sh";
    {
        std::ofstream sh(handler);
        sh << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    }
    // owner_all sets rwx for the owner only, enough for the script to be run by path.
    fs::permissions(handler, fs::perms::owner_all);
    fs::create_directories(data_home_ / "applications");
    {
        std::ofstream entry(data_home_ / "applications" / "fake-browser.desktop");
        entry << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << handler.string()
              << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/"
                 "tel;\n";
    }
    fs::create_directories(config_home_);
    std::ofstream list(config_home_ / "mimeapps.list");
    list << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
            "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/"
            "mailto=fake-browser.desktop\nx-scheme-handler/tel=fake-browser.desktop\n";
}

// Lists the recorded links in order, skipping blank lines; nothing opened, or no record file,
// gives an empty list.
std::vector<std::string> Session::opened() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(home_ / "opened.txt"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Names artefacts "Suite.Test" after the running test. Slashes from parameterised names become
// underscores, so "P/S.T/0" becomes "P_S.T_0". Outside a test the stem is "e2e".
std::string Session::artefact_stem() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "e2e";
    for (char& c : stem)
        if (c == '/') c = '_';
    return stem;
}

pid_t Session::start_app(std::optional<std::string> quillomar_url, bool local_dev,
                         const std::vector<std::string>& args) {
    // Each start gets its own log: the first is "-app1.log", the second "-app2.log". A leftover
    // from an earlier run is removed first, since spawn appends.
    fs::path log = artefacts_dir() / (artefact_stem() + "-app" + std::to_string(logs_.size() + 1) + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    std::vector<std::string> argv = program.empty() ? std::vector<std::string>{QM_APP_BINARY} : program;
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, child_env(quillomar_url, local_dev), log);
    // Only successful starts are recorded, so logs_ stays aligned with start order, while apps_
    // shrinks as children are reaped.
    if (pid > 0) {
        apps_.push_back(pid);
        logs_.push_back(log);
    }
    return pid;
}

// False for a non-positive pid, for a pid that is not an unreaped child, and for one that has
// already exited, which waitid reports with a nonzero si_pid.
bool Session::alive(pid_t pid) {
    // Looks without reaping, so wait_exit still gets the status.
    siginfo_t info{};
    return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Reaps the child and returns its exit code, or 128 plus the signal number for a death by signal,
// as shells do: SIGKILL gives 137. Gives nullopt on timeout or when the pid is not an unreaped
// child.
std::optional<int> Session::wait_exit(pid_t pid, milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            std::erase(apps_, pid);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Gives the app `grace` to exit on SIGTERM. Otherwise the test fails, the app is killed and
// reaped, and -1 is returned. A pid not in apps_ is left untouched.
int Session::stop_app(pid_t pid, milliseconds grace) {
    // Only our own, unreaped children: a reaped pid may belong to someone else by now.
    if (pid <= 0 || std::find(apps_.begin(), apps_.end(), pid) == apps_.end()) return -1;
    ::kill(pid, SIGTERM);
    if (auto status = wait_exit(pid, grace)) return *status;
    ADD_FAILURE() << "the app (pid " << pid << ") did not stop on SIGTERM within " << grace.count() << " ms";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(apps_, pid);
    return -1;
}

void Session::start_window_manager() {
    // Openbox touches the ready file from its start-up command, which marks that it now manages
    // the screen.
    const fs::path log = artefacts_dir() / (artefact_stem() + "-openbox.log");
    const fs::path ready = dir_.path() / "openbox-ready";
    std::error_code ec;
    fs::remove(log, ec);
    // openbox runs its start-up command once it manages the screen; one that dies while
    // starting gets a second chance, then the test fails with its log.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        fs::remove(ready, ec);
        wm_ = spawn({"openbox", "--sm-disable", "--startup", "touch '" + ready.string() + "'"}, child_env(std::nullopt),
                    log);
        if (wm_ < 0) return;
        std::optional<int> died;
        // wait_exit with 0 ms checks once without sleeping, so a crashed openbox ends the wait at
        // once instead of after 30 s.
        bool up = eventually([&] { return fs::exists(ready) || (died = wait_exit(wm_, 0ms)).has_value(); }, 30s);
        if (up && !died) return;
        // Still running but never ready: wm_ is kept, so the destructor stops it.
        if (!died) {
            ADD_FAILURE() << "openbox did not get ready within 30 s:\n" << tail_of(log);
            return;
        }
        // Already reaped, so the pid is dropped before the retry.
        wm_ = -1;
        std::fprintf(stderr, "e2e: openbox ended with %d while starting (attempt %d)\n", *died, attempt);
    }
    ADD_FAILURE() << "openbox did not start:\n" << tail_of(log);
}

// Waits until at least nth+1 reports of that name exist (nth is zero-based, so 1 waits for the
// second) and returns a copy. Reports are never removed, so a repeated wait returns at once.
std::optional<Json> Session::wait_report(const std::string& name, milliseconds limit, std::size_t nth) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] {
        auto it = reports_.find(name);
        return it != reports_.end() && it->second.size() > nth;
    });
    if (!ok) return std::nullopt;
    return reports_[name][nth];
}

std::size_t Session::report_count(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = reports_.find(name);
    return it == reports_.end() ? 0 : it->second.size();
}

// Queues the script for the page instance named `as` under a fresh id and waits for its
// "eval:<id>" report. The answer is {"value": ...} or {"error": ..., "kind": ...}. A command
// nobody takes within `limit` stays queued and may still run later.
std::optional<Json> Session::eval(const std::string& script, milliseconds limit, const std::string& as) {
    int id;
    {
        std::lock_guard lock(mu_);
        id = ++next_command_;
        commands_[as].push_back(Json{{"id", id}, {"script", script}});
    }
    return wait_report("eval:" + std::to_string(id), limit);
}

// Captures the whole root window with ImageMagick's import. The path is returned even when the
// capture failed, so callers must check the file.
fs::path Session::screenshot(const std::string& name) {
    fs::path file = artefacts_dir() / (artefact_stem() + "-" + name + ".png");
    auto r = run_tool({"import", "-window", "root", file.string()}, 15s);
    if (r.status != 0) std::fprintf(stderr, "e2e: screenshot %s failed\n", file.c_str());
    return file;
}

// Waits up to `limit` for a visible app window and returns the first id, or an empty string.
std::string Session::main_window_id(milliseconds limit) {
    std::vector<std::string> ids;
    eventually([&] { return !(ids = visible_app_windows()).empty(); }, limit);
    return ids.empty() ? std::string() : ids.front();
}

std::vector<std::string> Session::visible_app_windows() {
    // The anchored pattern matches only windows titled exactly with the app's name, leaving out
    // other titles that contain it.
    auto r = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillomar$"});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// Copies only the first three channels of each pixel into tightly packed RGB rows, dropping alpha
// and row padding. A file that cannot be loaded gives nullopt, with the GError discarded.
std::optional<Picture> read_picture(const fs::path& png) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!pb) return std::nullopt;
    Picture p;
    p.width = gdk_pixbuf_get_width(pb);
    p.height = gdk_pixbuf_get_height(pb);
    const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    p.rgb.reserve(static_cast<std::size_t>(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) p.rgb.push_back(px[y * stride + x * channels + c]);
    g_object_unref(pb);
    return p;
}

Rgb Picture::at(int x, int y) const {
    // Row-major with 3 bytes per pixel: with width 100, pixel (2, 1) starts at (100 + 2) * 3 =
    // 306. x and y must be inside the picture.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The area is clipped to the picture, so x=-10 with width 30 counts columns 0 to 19.
std::size_t Picture::count(Rect area, const std::function<bool(Rgb)>& pred) const {
    std::size_t n = 0;
    for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
        for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x)
            if (pred(at(x, y))) ++n;
    return n;
}

// Each channel may differ by up to `tolerance`, so (10, 20, 30) and (15, 25, 35) are near at 5 but
// not at 4.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Relative luminance of an sRGB colour: each channel is linearised, then weighted, so white gives
// 1 and black 0.
double luminance(Rgb c) {
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

// Ranges from 1 for equal luminance up to 21 for white against black, (1 + 0.05) / (0 + 0.05).
double contrast(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Takes the most frequent colour in the area as the background and returns the highest contrast
// any colour in it has with that background. A single-coloured area gives 1. The area is not
// clipped and must lie inside the picture.
double text_contrast(const Picture& p, Rect area) {
    std::map<std::tuple<int, int, int>, std::size_t> seen;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const Rgb c = p.at(x, y);
            ++seen[{c.r, c.g, c.b}];
        }
    if (seen.empty()) return 0;
    // On a tie in counts the first colour in map order wins, which is the smallest (r, g, b).
    auto bg = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    const Rgb background{std::get<0>(bg), std::get<1>(bg), std::get<2>(bg)};
    double best = 1;
    for (const auto& [c, n] : seen)
        best = std::max(best, contrast(background, {std::get<0>(c), std::get<1>(c), std::get<2>(c)}));
    return best;
}

// Parses xdotool's KEY=value lines. WIDTH and HEIGHT are required, while a missing X or Y reads as
// 0 through operator[].
std::optional<Rect> window_rect(const std::string& window_id) {
    auto r = run_tool({"xdotool", "getwindowgeometry", "--shell", window_id});
    if (r.status != 0) return std::nullopt;
    std::map<std::string, int> v;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    if (!v.contains("WIDTH") || !v.contains("HEIGHT")) return std::nullopt;
    return Rect{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
}

std::optional<std::pair<int, int>> window_icon_size(const std::string& window_id) {
    // The first two numbers of the property are the first picture's width and height.
    auto r =
        run_tool({"xprop", "-id", window_id, "-notype", "-len", "16", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
    int w = 0, h = 0;
    auto eq = r.out.find('=');
    if (r.status != 0 || eq == std::string::npos || std::sscanf(r.out.c_str() + eq + 1, " %d, %d", &w, &h) != 2)
        return std::nullopt;
    return std::pair{w, h};
}

// Takes at least one screenshot even with a zero limit, then retries every 200 ms, overwriting the
// same file, until `shows` accepts a picture or the deadline passes.
std::optional<Picture> Session::screenshot_when(const std::string& name,
                                                const std::function<bool(const Picture&)>& shows, milliseconds limit) {
    std::optional<Picture> last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        last = read_picture(screenshot(name));
        if (last && shows(*last)) return last;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void expect_app_window(Session& s, const std::string& window_id, const std::string& name, int page_height,
                       const std::function<bool(const Picture&, Rect page)>& page_shows) {
    auto win = window_rect(window_id);
    ASSERT_TRUE(win) << "no geometry for window " << window_id;
    const int menu_height = win->height - page_height;
    const Rect page{win->x, win->y + menu_height, win->width, page_height};
    auto shot = s.screenshot_when(name, [&](const Picture& p) { return page_shows(p, page); });
    ASSERT_TRUE(shot) << "the page never showed in " << name;
    if (menu_height > 0) {
        // The menu titles sit at the left of the strip above the page.
        const double ratio = text_contrast(*shot, {win->x, win->y, std::min(win->width, 360), menu_height});
        EXPECT_GE(ratio, 4.5) << "menu titles are hard to read in " << name;
    }
    auto icon = window_icon_size(window_id);
    ASSERT_TRUE(icon) << "window without an icon in " << name;
    EXPECT_GE(icon->first, 32);
    EXPECT_EQ(icon->first, icon->second);
}

}  // namespace quillomar::e2e
