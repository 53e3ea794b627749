// The application menu, the Settings window and notification clicks in a real App under the
// test display, with a fake notification server on the private session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <httplib.h>
// <arpa/nameser_compat.h>, through httplib, defines STATUS as a macro.
#undef STATUS

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "activity/notify.hpp"
#include "assets/assets.hpp"
#include "config/config.hpp"
#include "display/display_harness.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "app/program.hpp"
#include "app/windows.hpp"
#include "localfiles/hash.hpp"
#include "platform/notifications.hpp"
#include "menu/menu.hpp"
#include "prefs/prefs.hpp"
#include "prefs/window.hpp"
#include "support/notification_server.hpp"
#include "support/temp_dir.hpp"

namespace quillomar {
namespace {

using platform::testing::Harness;
using platform::testing::Pages;

// Runs `check` every 50 ms on the main loop until it answers true.
void poll(std::function<bool()> check) {
    // The callable is moved to the heap because the GLib timer outlives this call; the destroy
    // notify passed last deletes it once the source is removed, so each poll frees its own
    // function after its check first returns true.
    auto* fn = new std::function<bool()>(std::move(check));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        +[](gpointer d) -> gboolean {
            // A true answer returns G_SOURCE_REMOVE and ends the timer; false keeps it firing
            // every 50 ms, so a check that never passes polls until the loop stops.
            return (*static_cast<std::function<bool()>*>(d))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        fn, +[](gpointer d) { delete static_cast<std::function<bool()>*>(d); });
}

using test::slurp;

// The program's App with its records, the real pages, the real authority and dispatcher.
struct ProgramApp {
    // Filled with the built-in index and preferences pages in the constructor before h is made,
    // because the Harness is built from these pages.
    Pages pages;
    // Owns the App; it must exist before program, which is given the App by reference.
    std::unique_ptr<Harness> h;
    std::unique_ptr<app::Program> program;
    // Every command from a page is checked against this authority before it is dispatched.
    config::acl::CommandAuthority authority;
    // Holds preferences.json for the program, so each test starts with no preferences file on
    // disk.
    test::TempDir config_dir;

    // The authority is moved out of what config::run_inner returns for an empty input.
    explicit ProgramApp(const std::string& start_url) : authority(std::move(config::run_inner({})->authority)) {
        // Only paths the asset table can serve are added; an asset it cannot serve is skipped here
        // rather than failing the constructor.
        for (const char* path : {"/index.html", "/preferences.html"}) {
            auto served = assets::serve_path(path);
            if (served) pages.files[path] = platform::Asset{served->bytes, served->media_type};
        }
        h = std::make_unique<Harness>(pages);
        auto& app = *h->app;
        // The site is loaded from a JSON string holding only startUrl; start_url is spliced in
        // unescaped, so it must contain no quote or backslash.
        auto site = Site::load_from(std::nullopt, std::nullopt, ("{\"startUrl\":\"" + start_url + "\"}").c_str());
        EXPECT_TRUE(site) << site.error();
        program = std::make_unique<app::Program>(app, std::move(*site), config_dir.path() / "preferences.json");
        // The check passes the window label in both label arguments and the page origin derived
        // from the call's URL; its Result decides whether the call goes on to the handler.
        app.set_command_check([this](const platform::CallOrigin& origin) -> Result<void> {
            return authority.check(origin.command, origin.window_label, origin.window_label,
                                   config::acl::PageOrigin::of(origin.url));
        });
        // Calls that pass the check go to Program::dispatch, which answers through the Reply.
        app.set_command_handler([this](platform::Call call, platform::Reply reply) {
            program->dispatch(std::move(call), std::move(reply));
        });
        // The menu's new-window callback reads the Site state when it fires and opens a window at
        // its start URL, ignoring the outcome.
        auto built = menu::build(app, [&app] { (void)windows::open_window(app, app.state<Site>().start_url); });
        EXPECT_TRUE(built) << built.error();
    }
    platform::App& app() { return *h->app; }

    // org.gtk.Actions.Activate on the application's bus object, as another process would.
    void activate_over_bus(const std::string& action) {
        // The GApplication behind the App supplies the bus connection, the application id used as
        // the destination, and the object path.
        GApplication* gapp = G_APPLICATION(gtk_application(app()));
        // The arguments are the action name, an empty parameter array and empty platform data, the
        // (sava{sv}) form Activate takes; no reply callback is given, so callers learn of the
        // effect only by polling.
        g_dbus_connection_call(
            g_application_get_dbus_connection(gapp), g_application_get_application_id(gapp),
            g_application_get_dbus_object_path(gapp), "org.gtk.Actions", "Activate",
            g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    void activate(const std::string& action) {
        // Activates in-process with no parameter, without passing through D-Bus as
        // activate_over_bus does.
        g_action_group_activate_action(G_ACTION_GROUP(gtk_application(app())), action.c_str(), nullptr);
    }
};

// A page server on 127.0.0.1 answering every path with a small page.
struct PageServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    PageServer() {
        // The ".*" pattern matches every path, so any address under origin() loads this same page.
        server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>page</title><p>page</p>", "text/html");
        });
        // bind_to_any_port picks a free loopback port before the thread starts, so origin() is
        // valid as soon as the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on its own thread; stop() in the destructor makes
        // it return so join() can finish.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~PageServer() {
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(MenuSettings, OpensFromItsBusActionAndChangesThePreferencesOnDisk) {
    PageServer pages;
    ProgramApp p(pages.origin());
    // The file is written only when a preference changes, which the test confirms before clicking.
    const auto file = p.config_dir.path() / "preferences.json";
    // Counts Settings windows after a second activation; it must come out as exactly one.
    int opened_again = 0;
    p.h->run([&] {
        p.activate_over_bus("settings");
        // The bus call is asynchronous, so the window is polled for until it exists.
        poll([&] {
            auto* w = p.app().window(prefs::kWindowLabel);
            if (!w) return false;
            EXPECT_STREQ(gtk_window_get_title(gtk_window(*w)), "Settings");
            EXPECT_FALSE(gtk_window_get_resizable(gtk_window(*w)));
            EXPECT_FALSE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(gtk_window(*w))));
            // The page asked get_preferences through the command channel and shows the answer.
            const char* shown_view =
                "document.getElementById('notify-agent').checked ? document.getElementById('download-dir').title : "
                "null";
            // The expression yields null while notify-agent is unchecked, so the wait lasts until
            // the page has applied preferences with notifications on, then yields the download
            // folder shown in the title.
            p.h->wait_for(*w, shown_view, [&, w](Json shown) {
                // With empty preferences the effective download directory is the default, which
                // must be what the page shows.
                EXPECT_EQ(shown.get<std::string>(), prefs::effective_download_dir({}).string());
                EXPECT_FALSE(std::filesystem::exists(file));
                // Clicking unchecks notify-agent, which must make the page save notifyAgent as
                // false.
                w->eval("document.getElementById('notify-agent').click(); true");
                poll([&] {
                    // The file appears only once the save reaches disk, so polling continues until
                    // then.
                    if (!std::filesystem::exists(file)) return false;
                    const std::string text = slurp(file);
                    EXPECT_NE(text.find("\"notifyAgent\": false"), std::string::npos) << text;
                    // Both the written file and the in-memory PrefsState must carry the change.
                    EXPECT_FALSE(prefs::get(p.app().state<prefs::PrefsState>()).notify_agent);
                    // Asking again brings the same window forward.
                    p.activate("settings");
                    // Each open window's label is listed once, so a second Settings window would
                    // make the count 2.
                    for (const auto& label : p.app().window_labels())
                        if (label == prefs::kWindowLabel) ++opened_again;
                    p.h->finish();
                    return true;
                });
            });
            // Ends only this outer poll; the inner poll keeps running until it calls finish.
            return true;
        });
    });
    EXPECT_EQ(opened_again, 1);
}

TEST(MenuView, ReloadAndZoomActOnTheMainWindowWhenNoneIsFocused) {
    PageServer pages;
    ProgramApp p(pages.origin());
    double zoom_seen = 0;
    p.h->run([&] {
        platform::WindowOptions o;
        o.url = pages.origin() + "/start";
        // The window gets the "main" label, since the menu actions fall back to the main window
        // when no window is focused.
        auto made = p.app().create_window("main", std::move(o));
        ASSERT_TRUE(made);
        platform::Window* w = *made;
        // window.__mark exists only on the page that was loaded first; the second wait requires it
        // gone, which shows the reload produced a fresh page.
        p.h->wait_for(*w, "document.readyState === 'complete' ? (window.__mark = 1) : null", [&, w](Json) {
            p.activate("reload");
            p.h->wait_for(*w, "window.__mark === undefined && document.readyState === 'complete' ? true : null",
                          [&, w](Json) {
                              // Each zoom-in adds 0.1 to the zoom starting at 1.0.
                              p.activate("zoom-in");
                              p.activate("zoom-in");
                              zoom_seen = w->zoom();
                              p.h->finish();
                          });
        });
    });
    // 1.0 + 0.1 + 0.1 in floating point is not exactly 1.2, so the window's zoom is compared
    // within a tolerance, while the menu state is compared against that same sum.
    EXPECT_NEAR(zoom_seen, 1.2, 1e-9);
    EXPECT_EQ(p.app().state<menu::MenuState>().zoom, 1.0 + 0.1 + 0.1);
}

using test::FakeNotificationServer;

TEST(Notifications, AClickOpensItsPathInTheMainWindowOnce) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.ready());
    PageServer pages;
    ProgramApp p(pages.origin());
    bool posted = false;
    std::string opened;
    std::vector<FakeNotificationServer::Shown> shown;
    p.h->run([&] {
        activity::init_notifications(p.app());
        // The server is asked without holding the main loop: not known yet here.
        EXPECT_FALSE(platform::desktop_notifications().available());
        platform::WindowOptions o;
        o.url = pages.origin() + "/start";
        auto made = p.app().create_window("main", std::move(o));
        ASSERT_TRUE(made);
        platform::Window* w = *made;
        // Posted from a worker, as the activity poll does.
        std::thread([&, w] {
            EXPECT_TRUE(platform::desktop_notifications().available());  // waits for the answer
            // The path carries a query and a fragment so the test can check both survive into the
            // opened URL.
            posted = activity::post(p.app(), "Video ready", "Open your assets to view it.", "/agent/s-1?tab=2#m");
            // Reading the server and clicking happen back on the main thread through post.
            p.app().post([&, w] {
                shown = server.shown();
                ASSERT_EQ(shown.size(), 1u);
                // Clicking fires the notification's default action, which must navigate the main
                // window to the recorded path under the page origin.
                server.click(shown[0].id);
                // Only the pathname is waited for; the full href, query and fragment included, is
                // compared after the run.
                p.h->wait_for(*w, "location.pathname === '/agent/s-1' ? location.href : null", [&](Json href) {
                    opened = href.get<std::string>();
                    // The target was taken by the first click; the test notification comes next.
                    EXPECT_TRUE(p.app().state<activity::Activity>().click_targets.empty());
                    // A zero delay posts the test notification at once; the poll below waits until
                    // the server holds two.
                    activity::schedule_test_notification(p.app(), std::chrono::milliseconds(0));
                    poll([&] {
                        if (server.shown().size() < 2) return false;
                        p.h->finish();
                        return true;
                    });
                });
            });
        }).detach();
    });
    // posted is written by the worker before its post, so it is set by the time run returns.
    EXPECT_TRUE(posted);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Video ready");
    EXPECT_EQ(shown[0].body, "Open your assets to view it.");
    // A sound name and a "default" action must be requested; the default action is what the click
    // above invokes.
    EXPECT_EQ(shown[0].sound_name, "message-new-instant");
    EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"), shown[0].actions.end());
    EXPECT_EQ(opened, pages.origin() + "/agent/s-1?tab=2#m");
    auto all = server.shown();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].summary, "Quillomar test");
    EXPECT_EQ(all[1].body, "If you can read this, notifications work.");
}

TEST(Notifications, WithoutAServerNothingIsSetUpAndPostsFail) {
    PageServer pages;
    ProgramApp p(pages.origin());
    // Starts true so the check proves that post set it to false.
    bool posted = true;
    p.h->run([&] {
        activity::init_notifications(p.app());
        posted = activity::post(p.app(), "t", "b", "/agent");
        p.h->finish();
    });
    // No FakeNotificationServer is on the bus in this test, so availability ends up false.
    EXPECT_FALSE(platform::desktop_notifications().available());
    EXPECT_FALSE(posted);
    // The target is still recorded under the first number.
    EXPECT_EQ(p.app().state<activity::Activity>().click_targets.at(1), "/agent");
}

}  // namespace
}  // namespace quillomar

namespace quillomar::menu {
namespace {

// Every accelerator the menu writes is one GTK can parse (GTK needs the display for that).
TEST(MenuAccelerators, GtkParsesEveryAcceleratorWeWrite) {
    // gtk_accelerator_parse needs GTK initialised; gtk_init_check fails without a display, and
    // ASSERT stops the test there.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string> written;
    // The fixed strings cover punctuation keys such as comma, brackets, equals, minus and plus,
    // whose characters gtk_accelerator must turn into GTK key names.
    for (const char* given : {"CmdOrCtrl+,", "CmdOrCtrl+Shift+N", "CmdOrCtrl+[", "CmdOrCtrl+]", "CmdOrCtrl+0",
                              "CmdOrCtrl+=", "CmdOrCtrl+-", "CmdOrCtrl++", "F11", "CmdOrCtrl+Q"})
        written.push_back(platform::gtk_accelerator(given));
    // Every row of the go table's accelerators is checked the same way.
    for (const auto& row : go_table()) written.push_back(platform::gtk_accelerator(row.accelerator));
    for (const auto& accel : written) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel.c_str(), &key, &mods);
        // gtk_accelerator_parse leaves the key at 0 for a string it cannot parse, so a non-zero
        // key shows each one parsed; the failing string is printed.
        EXPECT_NE(key, 0u) << accel;
    }
}

}  // namespace
}  // namespace quillomar::menu
