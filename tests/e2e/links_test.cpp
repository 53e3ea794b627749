// Addresses that leave the app, browser sign-in and deep links, the folder-access question of
// the startup page, and the compatibility probe.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& v, const std::string& prefix) {
    for (const auto& s : v)
        if (s.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(E2eLinks, OutsideAddressOpensInTheSystemHandlerAndTheWindowGoesBack) {
    Session s;
    s.install_fake_browser();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    s.eval("setTimeout(() => { location.href = 'https://outside.example/pricing?x=1'; }, 50); return true;");
    EXPECT_TRUE(eventually([&] { return contains(s.opened(), "https://outside.example/pricing?x=1"); }, 15s))
        << "opened: " << ::testing::PrintToString(s.opened());
    // The window never leaves its page: the same page instance still answers.
    auto still = s.eval("return location.href;");
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, (Json{{"value", s.url()}}));
    EXPECT_EQ(s.report_count("hello:main"), 1u) << "the window left its page";
    // A mailto link through the page command goes out too; a file address is refused.
    auto mail = s.eval("return await window.quillomarRorovad.openExternal('mailto:team@quillomar.example');");
    ASSERT_TRUE(mail);
    EXPECT_EQ(*mail, (Json{{"value", nullptr}}));
    auto file = s.eval("return await window.quillomarRorovad.openExternal('file:///etc/passwd');");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["error"], "only http, https and mailto links can be opened");
    EXPECT_TRUE(eventually([&] { return contains(s.opened(), "mailto:team@quillomar.example"); }, 10s));
}

TEST(E2eLinks, SignInGoesToTheBrowserAndTheCallbackLinkComesBack) {
    Session s;
    s.install_fake_browser();
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    s.eval(
        "window.quillomarRorovad.onExternalAuth(p => fetch('/report?name=auth', {method: 'POST', body: "
        "JSON.stringify(p)}));"
        "const back = encodeURIComponent(location.origin + '/after');"
        "setTimeout(() => { location.href = 'https://proj.supabase.co/auth/v1/authorize?provider=google&redirect_to=' "
        "+ back; }, 50);"
        "return true;");
    ASSERT_TRUE(eventually([&] { return contains(s.opened(), "https://proj.supabase.co/auth/v1/authorize"); }, 15s))
        << "opened: " << ::testing::PrintToString(s.opened());
    const std::string browser = s.opened().front();
    // The provider is told to come back to the service's desktop callback, not to the page.
    EXPECT_NE(browser.find("rorovad-callback"), std::string::npos) << browser;
    auto notice = s.wait_report("auth", 10s);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["state"], "open");

    // The browser hands the result back through a second launch with the deep link.
    pid_t second = s.start_app(s.url(), true, {"quillomar://auth/callback?code=abc123"});
    auto status = s.wait_exit(second, 15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto back = s.wait_report("hello:main", 20s, 1);
    ASSERT_TRUE(back) << "the main window did not go to the callback address";
    EXPECT_EQ((*back)["href"], s.url("/after?code=abc123"));
}

TEST(E2eLinks, OpenLinkShowsThatPageOfTheService) {
    Session s;
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    pid_t second = s.start_app(s.url(), true, {"quillomar://open?path=/x"});
    ASSERT_TRUE(s.wait_exit(second, 15s));
    auto page = s.wait_report("hello:main", 20s, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["href"], s.url("/x"));
}

TEST(E2eStartupPage, AccessPanelAsksOnceThenOpensTheService) {
    Session s;
    const fs::path folder = s.home() / "Downloads" / "clips";
    fs::create_directories(folder);
    s.write_folder_store({{"b1", folder}});
    s.start_window_manager();
    s.start_app();
    const std::string wid = s.main_window_id(20s);
    ASSERT_FALSE(wid.empty());
    // The page waits for the user: nothing reaches the service before the answer.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(s.report_count("hello:main"), 0u);
    ASSERT_EQ(run_tool({"xdotool", "windowactivate", "--sync", wid}).status, 0);
    ASSERT_EQ(run_tool({"xdotool", "key", "--clearmodifiers", "Tab", "Return"}).status, 0);
    ASSERT_TRUE(s.wait_report("hello:main", 30s)) << "the page did not go on after the answer";
    EXPECT_EQ(read_text(s.config_dir() / "folder-access.json"), "[\"Downloads\"]");
}

TEST(E2eProbe, ProbeReportsAppearOnStandardOutput) {
    Session s;
    s.extra_env.push_back("QUILLOMAR_PROBE=1");
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    EXPECT_TRUE(eventually([&] { return s.app_log().find("[m0-probe] ") != std::string::npos; }, 30s)) << s.app_log();
}

}  // namespace
}  // namespace quillomar::e2e

namespace quillomar::e2e {
namespace {

// Starts the app under a window manager, chooses a menu item the way the menu does (every
// item is an application action on the bus) and finds the window it opens by its title.
std::string window_from_menu(Session& s, const std::string& action, const std::string& title) {
    s.start_window_manager();
    s.start_app();
    if (!s.wait_report("hello:main", 40s)) return "";
    auto r = choose_menu_item(action);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string id;
    eventually(
        [&] {
            auto found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            id = found.status == 0 ? found.out.substr(0, found.out.find('\n')) : "";
            return !id.empty();
        },
        15s);
    return id;
}

TEST(E2eSettings, SettingsWindowOpensFromItsMenuAction) {
    Session s;
    const std::string wid = window_from_menu(s, "settings", "Settings");
    ASSERT_FALSE(wid.empty()) << "no Settings window";
    auto win = window_rect(wid);
    ASSERT_TRUE(win);
    EXPECT_EQ(win->width, 520);
    EXPECT_EQ(win->height, 470);
    // Its page in the light scheme: the ground, the white groups and their dark texts.
    expect_app_window(s, wid, "settings-page", win->height, [](const Picture& p, Rect page) {
        const std::size_t all = std::size_t(page.width) * page.height;
        return p.count(page,
                       [](Rgb c) {
                           return near(c, {0xf5, 0xf3, 0xf4}, 2);
                       }) > all / 10 &&
               p.count(page,
                       [](Rgb c) {
                           return near(c, {0xff, 0xff, 0xff}, 0);
                       }) > all / 4 &&
               p.count(page, [](Rgb c) { return c.r < 0x60 && c.g < 0x60 && c.b < 0x60; }) > 300;
    });
}

TEST(E2eAbout, AboutDialogShowsTheAppIcon) {
    Session s;
    const std::string wid = window_from_menu(s, "about", "About Quillomar");
    ASSERT_FALSE(wid.empty()) << "no About dialog";
    auto win = window_rect(wid);
    ASSERT_TRUE(win);
    // The logo is the app icon (its red ground), not a missing-picture sign.
    expect_app_window(s, wid, "about", win->height, [](const Picture& p, Rect dialog) {
        return p.count(dialog, [](Rgb c) { return near(c, {0xab, 0x36, 0x4e}, 12); }) > 4000;
    });
}

}  // namespace
}  // namespace quillomar::e2e
