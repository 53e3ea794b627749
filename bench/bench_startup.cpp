// Start-up: from process start to the first request for the start page, the app against the
// smallest WebKitGTK 4.1 program loading the same page (bench/startup_minimal.cpp), with no
// bound folder and with one bound folder of 50,000 subfolders (bound through the app's folder
// store, as the end-to-end tests do). The minimal program gets the app's compositing setting
// (no accelerated compositing on a screen without a compositing manager, as under Xvfb). Runs
// alternate app and minimal; medians. Also the peak PSS of each process tree (the program and
// the WebKit processes it starts) from start until shortly after that first request.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stats.hpp"
#include "core/json.hpp"

using namespace quillomar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr int kRuns = 7;
constexpr int kSubfolders = 50'000;

// Counts the start page's requests and tells the time of the first one.
struct Server {
    httplib::Server http;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> first;
    int port = 0;
    std::thread thread;

    Server() {
        http.Get("/app", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mu);
                if (!first) first = Clock::now();
            }
            cv.notify_all();
            res.set_content("<!doctype html><title>start</title><p>start page</p>", "text/html");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    ~Server() {
        http.stop();
        thread.join();
    }
    void reset() {
        std::lock_guard lock(mu);
        first.reset();
    }
    std::optional<Clock::time_point> wait_first(std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [&] { return first.has_value(); });
        return first;
    }
};

// A desktop of its own per program: home and XDG folders under `dir`.
std::vector<std::string> child_env(const fs::path& dir, const std::string& url) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        std::string key = s.substr(0, s.find('='));
        if (key == "HOME" || key.starts_with("XDG_CONFIG") || key == "XDG_DATA_HOME" || key == "XDG_CACHE_HOME" ||
            key.starts_with("QUILLOMAR_"))
            continue;
        out.push_back(s);
    }
    for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directories(dir / sub);
    out.push_back("HOME=" + (dir / "home").string());
    out.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    out.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    out.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    out.push_back("QUILLOMAR_ENV=local");
    out.push_back("QUILLOMAR_URL=" + url);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setpgid(0, 0);  // its helper processes go with it
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(25ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// PSS in KiB of `root` and all its descendants, read from /proc.
long tree_pss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
        }
        ::closedir(d);
    }
    long total = 0;
    for (const auto& [pid, ppid] : parent) {
        pid_t up = pid;
        for (int depth = 0; depth < 16 && up > 1 && up != root; ++depth) up = parent.contains(up) ? parent[up] : 0;
        if (up != root) continue;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    return total;
}

struct Start {
    double seconds;
    long peak_pss_kib;
};

// Seconds from the start of the process to the page's first request; nothing when it never came.
std::optional<Start> one_start(Server& server, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
    server.reset();
    const auto t0 = Clock::now();
    const pid_t pid = spawn(argv, env);
    if (pid < 0) return std::nullopt;
    long peak = 0;
    std::optional<Clock::time_point> first;
    // Sampled every 10 ms until the first request, then for another 250 ms.
    for (auto until = t0 + 60s; Clock::now() < until;) {
        peak = std::max(peak, tree_pss_kib(pid));
        if (!first) {
            first = server.wait_first(0s);
            if (first) until = std::min(until, Clock::now() + 250ms);
        }
        std::unique_lock lock(server.mu);
        server.cv.wait_for(lock, 10ms);
    }
    stop(pid);
    std::this_thread::sleep_for(200ms);  // the desktop settles (bus names, X resources)
    if (!first) return std::nullopt;
    return Start{std::chrono::duration<double>(*first - t0).count(), peak};
}

void write_store(const fs::path& config_home, const std::optional<fs::path>& folder) {
    const fs::path dir = config_home / QUILLOMAR_BUNDLE_ID;
    fs::create_directories(dir);
    Json root = {{"bindings", Json::object()}, {"targets", Json::object()}};
    if (folder)
        root["bindings"]["b0000000-0000-4000-8000-000000000001"] = {
            {"path", folder->string()}, {"label", folder->filename().string()}, {"last_used_ms", 1000}};
    std::ofstream(dir / "local-folders.json") << dump_pretty(root, 2);
}

void make_tree(const fs::path& root) {
    for (int i = 0; i < kSubfolders; ++i)
        fs::create_directories(root / ("g" + std::to_string(i / 1000)) / std::to_string(i));
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/qm-bench-startup.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path base = tmpl;
    Server server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/app";
    const fs::path tree = base / "bound";
    make_tree(tree);  // 50 groups of 1,000: 50,050 folders below the bound one

    const auto app_env = child_env(base / "app", url);
    const auto minimal_env = child_env(base / "minimal", url);
    const std::vector<std::string> app_argv{QM_APP_BINARY};
    const std::vector<std::string> minimal_argv{QM_STARTUP_MINIMAL, url};

    // Warm both programs' caches (fonts, shaders, the web data folders) before measuring.
    write_store(base / "app" / "config", std::nullopt);
    (void)one_start(server, app_argv, app_env);
    (void)one_start(server, minimal_argv, minimal_env);

    bool ok = true;
    for (const bool bound : {false, true}) {
        write_store(base / "app" / "config", bound ? std::optional<fs::path>(tree) : std::nullopt);
        std::vector<double> app, minimal, app_pss, minimal_pss;
        for (int i = 0; i < kRuns; ++i) {
            // Which one goes first alternates too, so neither always follows the other's exit.
            std::optional<Start> a, m;
            if (i % 2 == 0) {
                a = one_start(server, app_argv, app_env);
                m = one_start(server, minimal_argv, minimal_env);
            } else {
                m = one_start(server, minimal_argv, minimal_env);
                a = one_start(server, app_argv, app_env);
            }
            if (!a || !m) {
                std::printf("startup: a start never asked for the page (%s)\n", !a ? "app" : "minimal program");
                ok = false;
                continue;
            }
            app.push_back(a->seconds);
            minimal.push_back(m->seconds);
            app_pss.push_back(static_cast<double>(a->peak_pss_kib) / 1024);
            minimal_pss.push_back(static_cast<double>(m->peak_pss_kib) / 1024);
        }
        if (app.empty()) continue;
        const double ma = bench::median(app), mm = bench::median(minimal);
        const double pa = bench::median(app_pss), pm = bench::median(minimal_pss);
        std::printf(
            "startup, %s bound subfolders: app %.0f ms, minimal WebKitGTK program %.0f ms (medians of %zu): "
            "ratio %.2f (goal <= 1.1)\n",
            bound ? "50,000" : "0", ma * 1000, mm * 1000, app.size(), ma / mm);
        std::printf(
            "  peak PSS of the process tree: app %.1f MiB, minimal %.1f MiB (medians): ratio %.2f (goal <= 1.1)\n", pa,
            pm, pa / pm);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return ok ? 0 : 1;
}
