// The process and its main window: second launch, close, last address, losing the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

// Free when nothing listens there. (A bind test would also fail on the TIME_WAIT leftovers of
// an earlier run, which the fake service's own bind tolerates.)
bool port_is_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

TEST(E2eLifecycle, SecondLaunchExitsAndBringsTheFirstForward) {
    Session s;
    s.start_window_manager();
    pid_t first = s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty()) << "no visible main window";
    ASSERT_EQ(run_tool({"xdotool", "windowminimize", wid}).status, 0);
    ASSERT_TRUE(eventually([&] { return s.visible_app_windows().empty(); }, 5s)) << "the window did not minimize";

    const std::size_t loads = s.page_loads();
    pid_t second = s.start_app();
    auto status = s.wait_exit(second, 10s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 0);
    // The first one comes forward again and keeps serving its page; nothing started anew.
    EXPECT_TRUE(eventually([&] { return !s.visible_app_windows().empty(); }, 5s)) << "main window not shown again";
    EXPECT_TRUE(eventually(
        [&] {
            return run_tool({"xdotool", "getactivewindow"}).out == wid + "\n";
        },
        5s))
        << "the main window did not get the focus";
    EXPECT_TRUE(Session::alive(first));
    auto answer = s.eval("return 6 * 7;");
    ASSERT_TRUE(answer) << "the first app's page stopped answering";
    EXPECT_EQ(*answer, (Json{{"value", 42}}));
    EXPECT_EQ(s.page_loads(), loads);
    EXPECT_EQ(s.report_count("hello:main"), 1u);
}

TEST(E2eLifecycle, ClosingTheMainWindowHidesItAndKeepsRunning) {
    Session s;
    s.start_window_manager();
    pid_t app = s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty()) << "no visible main window";

    ASSERT_TRUE(close_window(wid));
    EXPECT_TRUE(eventually([&] { return s.visible_app_windows().empty(); }, 5s)) << "the main window is still shown";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Session::alive(app)) << "closing the main window ended the process";
    auto answer = s.eval("return document.visibilityState !== undefined;");
    ASSERT_TRUE(answer) << "the hidden window's page stopped answering";

    // Opening the program again shows it.
    pid_t second = s.start_app();
    auto status = s.wait_exit(second, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(eventually([&] { return !s.visible_app_windows().empty(); }, 5s)) << "main window not shown again";
    EXPECT_EQ(s.report_count("hello:main"), 1u);
}

TEST(E2eLifecycle, ClosingTheMainWindowQuitsWhenNotKeptRunning) {
    Session s;
    fs::create_directories(s.config_dir());
    std::ofstream(s.config_dir() / "preferences.json") << R"({"keepRunningWhenClosed": false})";
    s.start_window_manager();
    pid_t app = s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty()) << "no visible main window";

    ASSERT_TRUE(close_window(wid));
    auto status = s.wait_exit(app, 10s);
    ASSERT_TRUE(status) << "closing the main window did not end the process";
    EXPECT_EQ(*status, 0);
}

// Without a display the program says in one line what it needs and ends with a failure.
TEST(E2eLifecycle, WithoutADisplayItSaysSoAndFails) {
    const auto r = run_tool({"sh", "-c", "exec env -u DISPLAY -u WAYLAND_DISPLAY \"$0\" 2>&1", QM_APP_BINARY});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "quillomar: a graphical session is needed, and no display could be opened\n");
}

TEST(E2eLifecycle, LastAddressComesBackOnlyWithoutAnOverride) {
    // Without QUILLOMAR_URL the local start URL is http://localhost:3015.
    // Another program may hold it for a moment (a dev server, a parallel run of this test).
    if (!eventually([] { return port_is_free(3015); }, 15s))
        GTEST_SKIP() << "port 3015 of 127.0.0.1 stayed in use; the local start URL needs it";
    Session s(Session::Options{3015});
    const fs::path last = s.data_dir() / "last-url";
    const std::string root = "http://localhost:3015/";
    const std::string page = "http://localhost:3015/x/page";

    pid_t app = s.start_app(std::nullopt);
    auto hello = s.wait_report("hello:main", 40s);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["href"], root);
    ASSERT_TRUE(s.eval("setTimeout(function () { location.href = '/x/page'; }, 50); return true;"));
    hello = s.wait_report("hello:main", 20s, 1);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["href"], page);
    EXPECT_TRUE(eventually([&] { return read_text(last) == page; }, 5s)) << "last-url holds: " << read_text(last);
    s.stop_app(app);

    // The next start without an override opens the remembered page.
    app = s.start_app(std::nullopt);
    hello = s.wait_report("hello:main", 40s, 2);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["href"], page);
    s.stop_app(app);

    // A remembered sign-in address is not opened again.
    std::ofstream(last, std::ios::trunc) << "http://localhost:3015/auth/callback";
    app = s.start_app(std::nullopt);
    hello = s.wait_report("hello:main", 40s, 3);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["href"], root);
    s.stop_app(app);

    // An override wins over the remembered address.
    std::ofstream(last, std::ios::trunc) << page;
    app = s.start_app("http://localhost:3015/app");
    hello = s.wait_report("hello:main", 40s, 4);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["href"], "http://localhost:3015/app");
    s.stop_app(app);
}

TEST(E2eLifecycle, OfflineBarComesAndGoesWithTheService) {
    Session s;
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    // Keep a history of the bar's presence; the service is down while it matters.
    auto watching = s.eval(
        "window.bar = [];"
        "new MutationObserver(function () {"
        "  var on = !!document.querySelector('quillomar-offline-bar');"
        "  if (bar[bar.length - 1] !== on) bar.push(on);"
        "}).observe(document.body, { childList: true });"
        "return !!document.querySelector('quillomar-offline-bar');");
    ASSERT_TRUE(watching);
    EXPECT_EQ(*watching, (Json{{"value", false}}));

    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty());
    auto win = window_rect(wid);
    ASSERT_TRUE(win);

    // The page's own requests (its command poll) now fail on the network, which starts a
    // reachability check that fails too.
    s.stop_service();
    // Nothing can be asked of the page while the service is down (questions go through it):
    // the bar is watched for on the screen, a dark strip across the page's middle 68 px below
    // its top.
    const Rect bar{win->x + win->width / 2 - 60, win->y + (win->height - 900) + 72, 120, 24};
    const auto bar_colour = [](Rgb c) { return near(c, {0x2a, 0x2a, 0x2a}); };
    EXPECT_TRUE(s.screenshot_when(
        "offline-bar",
        [&](const Picture& p) { return p.count(bar, bar_colour) > std::size_t(bar.width) * bar.height / 2; }, 60s))
        << "the offline bar never showed";
    s.start_service();

    auto history = s.eval("return bar;", 20s);
    ASSERT_TRUE(history) << "the page did not come back after the service did";
    ASSERT_TRUE((*history)["value"].is_array() && !(*history)["value"].empty())
        << "the offline bar never appeared: " << *history;
    EXPECT_EQ((*history)["value"][0], true) << *history;
    // The bar's repeat check (every 10 s) finds the service again and removes it.
    auto gone = s.eval(
        "return await e2e.until(function () { return !document.querySelector('quillomar-offline-bar'); }, 15000);",
        20s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (Json{{"value", true}}));
}

TEST(E2eLifecycle, StartupPageShowsOfflinePanelThenRecovers) {
    Session s;
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    s.write_folder_store({{"b1", project}, {"b2", s.home() / "projects" / "gone"}});
    s.stop_service();
    s.start_window_manager();
    s.start_app();
    // The startup page's check fails at once; it shows its offline panel with the projects.
    const std::string wid = s.main_window_id(20s);
    ASSERT_FALSE(wid.empty());
    expect_app_window(s, wid, "startup-offline", 900, [](const Picture& p, Rect page) {
        // The page's dark ground and the project buttons of the offline panel.
        return p.count(page,
                       [](Rgb c) {
                           return near(c, {0x1a, 0x1a, 0x1a});
                       }) > std::size_t(page.width) * page.height / 2 &&
               p.count(page, [](Rgb c) {
                   return near(c, {0x24, 0x24, 0x24}, 1);
               }) > 2000;
    });
    EXPECT_EQ(s.report_count("hello:main"), 0u);

    // It retries on its own (every 10 s) and hands over once the service answers; the load
    // after that retry takes a while on a busy two-core machine.
    s.start_service();
    auto hello = s.wait_report("hello:main", 30s);
    ASSERT_TRUE(hello) << "the startup page did not retry";
    EXPECT_EQ((*hello)["href"], s.url());
}

}  // namespace
}  // namespace quillomar::e2e
