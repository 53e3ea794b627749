// The main window, the service page and the page's way to the native side.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

TEST(E2ePage, StartupPageLeavesForTheServicePage) {
    Session s;
    pid_t app = s.start_app();
    auto hello = s.wait_report("hello:main", 40s);
    ASSERT_TRUE(hello) << "the service page never reported from the main window";
    EXPECT_EQ((*hello)["href"], s.url());
    EXPECT_EQ((*hello)["opener"], false);
    EXPECT_EQ((*hello)["bridge"], "object");
    EXPECT_EQ((*hello)["version"], "0.1.0");
    EXPECT_EQ((*hello)["platform"], "macos");
    EXPECT_EQ((*hello)["rorovad"], "macos");
    // The startup page (another origin) first checks that the service answers, with a
    // no-cors fetch, then hands the window over with a navigation.
    auto loads = s.service()->requests_to("/app");
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0].header("sec-fetch-mode"), "no-cors");
    EXPECT_EQ(loads[0].header("sec-fetch-site"), "cross-site");
    EXPECT_EQ(loads[1].header("sec-fetch-mode"), "navigate");
    EXPECT_EQ(loads[1].header("user-agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/26.0 Safari/605.1.15 QuillomarRorovad/0.1.0 (macOS)");
    EXPECT_TRUE(Session::alive(app));

    // The page gets the specified size; the menu bar comes on top of it.
    auto painted = s.wait_report("painted:main", 20s);
    ASSERT_TRUE(painted);
    EXPECT_EQ(*painted, (Json{{"height", 900}, {"width", 1440}}));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty());
    expect_app_window(s, wid, "service-page", 900, [](const Picture& p, Rect page) {
        // The test page's own colour fills the page area, not the startup page's.
        return p.count(page, [](Rgb c) {
            return near(c, {0x3b, 0x6e, 0xa5});
        }) > std::size_t(page.width) * page.height * 9 / 10;
    });
}

// A menu that opens over the page and closes again leaves the page as it was.
TEST(E2ePage, ClosedMenuLeavesThePageAsItWas) {
    Session s;
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("painted:main", 40s));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty());
    auto win = window_rect(wid);
    ASSERT_TRUE(win);
    const int menu_height = win->height - 900;
    const auto page_colour = [](Rgb c) { return near(c, {0x3b, 0x6e, 0xa5}); };
    // Where the open menus hang over the page.
    const Rect below_menus{win->x, win->y + menu_height, 500, 300};
    const std::size_t all = std::size_t(below_menus.width) * below_menus.height;
    auto before = s.screenshot_when(
        "before-menu", [&](const Picture& p) { return p.count(below_menus, page_colour) > all * 95 / 100; });
    ASSERT_TRUE(before);
    const std::size_t page_pixels = before->count(below_menus, page_colour);
    ASSERT_EQ(run_tool({"xdotool", "windowactivate", "--sync", wid}).status, 0);
    // F10 opens the first menu; Right walks along the bar.
    // The last screenshot taken stands for the verdict when the wait ran out.
    const auto once_it_shows = [&](const std::string& name, const std::function<bool(std::size_t)>& page_left) {
        auto shot =
            s.screenshot_when(name, [&](const Picture& p) { return page_left(p.count(below_menus, page_colour)); });
        return shot ? shot : read_picture(s.screenshot(name));
    };
    for (const char* key : {"F10", "Right", "Right", "Right"}) {
        ASSERT_EQ(run_tool({"xdotool", "key", key}).status, 0);
        auto open = once_it_shows("menu-open", [&](std::size_t left) { return left < page_pixels; });
        ASSERT_TRUE(open);
        EXPECT_LT(open->count(below_menus, page_colour), page_pixels) << "no menu open after " << key;
    }
    ASSERT_EQ(run_tool({"xdotool", "key", "Escape"}).status, 0);
    auto after = once_it_shows("menu-closed", [&](std::size_t left) { return left == page_pixels; });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->count(below_menus, page_colour), page_pixels) << "the closed menus left marks on the page";
}

TEST(E2ePage, CallsReachTheDispatcherAndBadOnesRejectWithTheirText) {
    Session s;
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    auto folders = s.eval("return await quillomarRorovad.listFolders();");
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (Json{{"value", Json::array()}}));

    struct Case {
        const char* call;
        const char* rejection;
    };
    const Case cases[] = {
        // synchronous command, argument read on the main thread
        {R"(invoke("set_language", {}))",
         "invalid args `lang` for command `set_language`: command set_language missing required key lang"},
        // asynchronous command: the same text comes from its task
        {R"(invoke("hash_file", {bindingId: "x"}))",
         "invalid args `relPath` for command `hash_file`: command hash_file missing required key relPath"},
        // a Settings-page command is not granted to the service page
        {R"(invoke("get_preferences"))", "Command get_preferences not allowed by ACL"},
        // a name outside the table
        {R"(invoke("list_folder"))", "Command list_folder not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto r = s.eval(std::string("return await window.__QUILLOMAR_IPC__.") + c.call + ";");
        ASSERT_TRUE(r) << c.call;
        // The promise rejects with the text itself, not an error object.
        EXPECT_EQ(*r, (Json{{"error", c.rejection}, {"kind", "string"}})) << c.call;
    }
}

TEST(E2ePage, WithoutLocalDevelopmentALoopbackPageCannotCallCommands) {
    Session s;
    s.start_app(s.url(), /*local_dev=*/false);
    auto hello = s.wait_report("hello:main", 40s);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["bridge"], "object");
    for (const char* name : {"list_folders", "device_status"}) {
        auto r = s.eval(std::string("return await window.__QUILLOMAR_IPC__.invoke('") + name + "');");
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(*r, (Json{{"error", std::string("Command ") + name + " not allowed by ACL"}, {"kind", "string"}}));
    }
}

TEST(E2ePage, CrossOriginFrameCannotCallAnything) {
    Session s;
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    s.write_folder_store({{"b1", project}});
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    // Same server, other origin (host localhost instead of 127.0.0.1).
    const std::string frame = "http://localhost:" + std::to_string(s.port()) + "/frame";
    auto added = s.eval("var f = document.createElement('iframe'); f.src = '" + frame +
                        "'; document.body.appendChild(f); return true;");
    ASSERT_TRUE(added);
    auto seen = s.wait_report("frame", 30s);
    ASSERT_TRUE(seen) << "the framed page never reported";
    EXPECT_EQ((*seen)["ipc"], "undefined");
    EXPECT_EQ((*seen)["bridge"], "undefined");
    EXPECT_EQ((*seen)["handler"], "undefined");
    for (const char* way : {"own", "ownBridge", "message", "top", "parentBridge"}) {
        ASSERT_TRUE(seen->contains(way)) << way;
        EXPECT_FALSE((*seen)[way].get<std::string>().starts_with("resolved")) << way << ": " << (*seen)[way];
    }
    // forget_folder never ran: the binding is still there, in memory and on disk.
    auto ids = s.eval("return (await quillomarRorovad.listFolders()).map(function (f) { return f.bindingId; });");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (Json{{"value", {"b1"}}}));
    EXPECT_NE(read_text(s.config_dir() / "local-folders.json").find("\"b1\""), std::string::npos);
}

TEST(E2ePage, PopupsOpenNumberedWindowsWithTheBridge) {
    Session s;
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    const std::string wid = s.main_window_id();
    ASSERT_FALSE(wid.empty());

    for (const std::string as : {"p1", "p2"}) {
        // Windows open on the user's click only.
        ASSERT_TRUE(click_page(s, wid, "window['" + as + "'] = window.open('/app?as=" + as + "');")) << as;
        auto hello = s.wait_report("hello:" + as, 30s);
        ASSERT_TRUE(hello) << "popup " << as << " never reported";
        EXPECT_EQ((*hello)["href"], s.url("/app?as=" + as));
        EXPECT_EQ((*hello)["bridge"], "object");
        EXPECT_EQ((*hello)["version"], "0.1.0");
        EXPECT_EQ((*hello)["opener"], true) << "the window is not the asking page's popup";
        // Numbered windows ("window-*") are granted the bridge commands; a popup that got
        // another label (or the startup page) would be refused here.
        auto folders = s.eval("return await quillomarRorovad.listFolders();", 10s, as);
        ASSERT_TRUE(folders) << as;
        EXPECT_EQ(*folders, (Json{{"value", Json::array()}})) << as;
    }
    // Three windows: main and the two numbered ones.
    EXPECT_TRUE(eventually([&] { return s.visible_app_windows().size() == 3; }, 5s))
        << s.visible_app_windows().size() << " windows";
    EXPECT_EQ(s.report_count("hello:main"), 1u) << "a popup must not replace the main window's page";

    // The opener may close its popup again; the other windows stay.
    auto closed = s.eval("p1.close(); return await e2e.until(function () { return p1.closed; }, 5000);");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Json{{"value", true}}));
    EXPECT_TRUE(eventually([&] { return s.visible_app_windows().size() == 2; }, 5s))
        << s.visible_app_windows().size() << " windows";
}

TEST(E2ePage, FolderChangeNoticeReachesTheSubscribedPage) {
    Session s;
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    s.write_folder_store({{"b1", project}});
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    auto subscribed =
        s.eval("window.seen = []; quillomarRorovad.onFolderChange(function (p) { seen.push(p); }); return true;");
    ASSERT_TRUE(subscribed);
    std::ofstream(project / "new.txt") << "hello";
    auto seen = s.eval("return await e2e.until(function () { return seen.length ? seen : null; }, 8000);", 15s);
    ASSERT_TRUE(seen);
    ASSERT_TRUE((*seen)["value"].is_array()) << *seen;
    EXPECT_EQ((*seen)["value"][0], (Json{{"bindingId", "b1"}}));
}

}  // namespace
}  // namespace quillomar::e2e
