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
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell.hpp"
#include "localfiles/hash.hpp"
#include "mac_notify/mac_notify.hpp"
#include "menu/menu.hpp"
#include "prefs/prefs.hpp"
#include "prefs/window.hpp"
#include "support/temp_dir.hpp"

namespace quillomar {
namespace {

using platform::testing::Harness;
using platform::testing::Pages;

// Runs `check` every 50 ms on the main loop until it answers true.
void poll(std::function<bool()> check) {
    auto* fn = new std::function<bool()>(std::move(check));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        +[](gpointer d) -> gboolean {
            return (*static_cast<std::function<bool()>*>(d))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        fn, +[](gpointer d) { delete static_cast<std::function<bool()>*>(d); });
}

using test::slurp;

// The program's App with its records, the real pages, the real authority and dispatcher.
struct ProgramApp {
    Pages pages;
    std::unique_ptr<Harness> h;
    config::acl::CommandAuthority authority;
    test::TempDir config_dir;

    explicit ProgramApp(const std::string& start_url)
        : authority(std::move(config::run_inner({})->authority)) {
        for (const char* path : {"/index.html", "/preferences.html"}) {
            auto served = assets::serve_path(path);
            if (served) pages.files[path] = platform::Asset{served->bytes, served->media_type};
        }
        h = std::make_unique<Harness>(pages);
        auto& app = *h->app;
        app.manage<activity::Activity>();
        app.manage<prefs::PrefsState>(config_dir.path() / "preferences.json");
        app.manage<folders::Folders>();
        app.manage<folder_access::FolderAccess>();
        app.manage<localfiles::LocalFiles>();
        auto site = Site::load_from(std::nullopt, std::nullopt, ("{\"startUrl\":\"" + start_url + "\"}").c_str());
        EXPECT_TRUE(site) << site.error();
        app.manage<AppState>(std::move(*site));
        app.manage<shell::Services>();
        app.set_command_check([this](const platform::CallOrigin& origin) -> Result<void> {
            return authority.check(origin.command, origin.window_label, origin.window_label,
                                   config::acl::PageOrigin::of(origin.url));
        });
        app.set_command_handler([&app](platform::Call call, platform::Reply reply) {
            dispatcher::dispatch(app, std::move(call), std::move(reply));
        });
        auto built = menu::build(app);
        EXPECT_TRUE(built) << built.error();
    }
    platform::App& app() { return *h->app; }

    // org.gtk.Actions.Activate on the application's bus object, as another process would.
    void activate_over_bus(const std::string& action) {
        GApplication* gapp = G_APPLICATION(app().gtk_application());
        g_dbus_connection_call(g_application_get_dbus_connection(gapp), g_application_get_application_id(gapp),
                               g_application_get_dbus_object_path(gapp), "org.gtk.Actions", "Activate",
                               g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    void activate(const std::string& action) {
        g_action_group_activate_action(G_ACTION_GROUP(app().gtk_application()), action.c_str(), nullptr);
    }
};

// A page server on 127.0.0.1 answering every path with a small page.
struct PageServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    PageServer() {
        server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>page</title><p>page</p>", "text/html");
        });
        port = server.bind_to_any_port("127.0.0.1");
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
    const auto file = p.config_dir.path() / "preferences.json";
    int opened_again = 0;
    p.h->run([&] {
        p.activate_over_bus("settings");
        poll([&] {
            auto* w = p.app().window(prefs::kWindowLabel);
            if (!w) return false;
            EXPECT_STREQ(gtk_window_get_title(w->gtk_window()), "Settings");
            EXPECT_FALSE(gtk_window_get_resizable(w->gtk_window()));
            // The page asked get_preferences through the command channel and shows the answer.
            const char* shown_view =
                "document.getElementById('notify-agent').checked ? document.getElementById('download-dir').title : null";
            p.h->wait_for(*w, shown_view, [&, w](Json shown) {
                EXPECT_EQ(shown.get<std::string>(), prefs::effective_download_dir({}).string());
                EXPECT_FALSE(std::filesystem::exists(file));
                w->eval("document.getElementById('notify-agent').click(); true");
                poll([&] {
                    if (!std::filesystem::exists(file)) return false;
                    const std::string text = slurp(file);
                    EXPECT_NE(text.find("\"notifyAgent\": false"), std::string::npos) << text;
                    EXPECT_FALSE(prefs::get(p.app().state<prefs::PrefsState>()).notify_agent);
                    // Asking again brings the same window forward.
                    p.activate("settings");
                    for (const auto& label : p.app().window_labels())
                        if (label == prefs::kWindowLabel) ++opened_again;
                    p.h->finish();
                    return true;
                });
            });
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
        auto made = p.app().create_window("main", std::move(o));
        ASSERT_TRUE(made);
        platform::Window* w = *made;
        p.h->wait_for(*w, "document.readyState === 'complete' ? (window.__mark = 1) : null", [&, w](Json) {
            p.activate("reload");
            p.h->wait_for(*w, "window.__mark === undefined && document.readyState === 'complete' ? true : null",
                          [&, w](Json) {
                              p.activate("zoom-in");
                              p.activate("zoom-in");
                              zoom_seen = w->zoom();
                              p.h->finish();
                          });
        });
    });
    EXPECT_NEAR(zoom_seen, 1.2, 1e-9);
    EXPECT_EQ(p.app().state<AppState>().zoom, 1.0 + 0.1 + 0.1);
}

// A notification server of our own on the private bus: it records what it is asked to show
// and can report a click on one (ActionInvoked with "default").
class FakeNotificationServer {
public:
    struct Shown {
        std::uint32_t id;
        std::string summary, body;
        std::vector<std::string> actions;
        std::string sound_name;
    };

    FakeNotificationServer() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return owned_ || failed_; });
    }
    ~FakeNotificationServer() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(mu_);
        return owned_;
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mu_);
        return shown_;
    }
    void click(std::uint32_t id) {
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        const std::string m = method;
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "quillomar-tests", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", "sound", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            Shown s{0, summary, body, {}, {}};
            const gchar* a;
            while (g_variant_iter_next(actions, "&s", &a)) s.actions.emplace_back(a);
            g_variant_iter_free(actions);
            const gchar* sound = nullptr;
            if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound_name = sound;
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mu_);
                s.id = ++self->next_id_;
                self->shown_.push_back(s);
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
        } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }

    void serve() {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address)
            conn_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (conn_)
            g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
        loop_ = g_main_loop_new(ctx, FALSE);
        if (conn_) {
            g_bus_own_name_on_connection(
                conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer d) {
                    auto* self = static_cast<FakeNotificationServer*>(d);
                    std::lock_guard lock(self->mu_);
                    self->owned_ = true;
                    self->cv_.notify_all();
                },
                +[](GDBusConnection*, const gchar*, gpointer d) {
                    auto* self = static_cast<FakeNotificationServer*>(d);
                    std::lock_guard lock(self->mu_);
                    self->failed_ = true;
                    self->cv_.notify_all();
                },
                this, nullptr);
        } else {
            std::lock_guard lock(mu_);
            failed_ = true;
            cv_.notify_all();
        }
        if (error) g_error_free(error);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        if (conn_) g_object_unref(conn_);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false;
    std::uint32_t next_id_ = 0;
    std::vector<Shown> shown_;
};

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
        EXPECT_EQ(mac_notify::STATUS.load(), 1);
        platform::WindowOptions o;
        o.url = pages.origin() + "/start";
        auto made = p.app().create_window("main", std::move(o));
        ASSERT_TRUE(made);
        platform::Window* w = *made;
        // Posted from a worker, as the activity poll does.
        std::thread([&, w] {
            posted = activity::post(p.app(), "Video ready", "Open your assets to view it.", "/agent/s-1?tab=2#m");
            p.app().post([&, w] {
                shown = server.shown();
                ASSERT_EQ(shown.size(), 1u);
                server.click(shown[0].id);
                p.h->wait_for(*w, "location.pathname === '/agent/s-1' ? location.href : null", [&](Json href) {
                    opened = href.get<std::string>();
                    // The target was taken by the first click; the test notification comes next.
                    EXPECT_TRUE(p.app().state<activity::Activity>().click_targets.empty());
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
    EXPECT_TRUE(posted);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Video ready");
    EXPECT_EQ(shown[0].body, "Open your assets to view it.");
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
    bool posted = true;
    p.h->run([&] {
        activity::init_notifications(p.app());
        posted = activity::post(p.app(), "t", "b", "/agent");
        p.h->finish();
    });
    EXPECT_EQ(mac_notify::STATUS.load(), 0);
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
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::vector<std::string> written;
    for (const char* given : {"CmdOrCtrl+,", "CmdOrCtrl+Shift+N", "CmdOrCtrl+[", "CmdOrCtrl+]", "CmdOrCtrl+0",
                              "CmdOrCtrl+=", "CmdOrCtrl+-", "CmdOrCtrl++", "F11", "CmdOrCtrl+Q"})
        written.push_back(gtk_accelerator(given));
    for (const auto& row : go_table()) written.push_back(gtk_accelerator(row.accelerator));
    for (const auto& accel : written) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel.c_str(), &key, &mods);
        EXPECT_NE(key, 0u) << accel;
    }
}

}  // namespace
}  // namespace quillomar::menu
