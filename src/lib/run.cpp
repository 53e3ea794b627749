/*
 * Starts the program and runs it until its event loop ends. It loads the site settings, creates
 * the application with its state records and the local scheme, and builds the configuration
 * context on a large-stack thread. It then wires the command check and dispatch, the menu, the
 * run, window and second-launch events, and the Unix signals. Real setup waits for the Ready
 * event: it loads preferences, folders and folder access, starts the watchers, opens the main
 * window, loads activity, and turns on notifications and deep links. The `shell` functions give
 * other modules hooks over the application's state records.
 */
#include "lib/run.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>

#include "assets/assets.hpp"
#include "bridge/bridge.hpp"
#include "config/acl.hpp"
#include "config/config.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "activity/notify.hpp"
#include "bridge/emit.hpp"
#include "menu/menu.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/watcher.hpp"
#include "lib/app_state.hpp"
#include "localfiles/hash.hpp"
#include "lib/dispatcher.hpp"
#include "lib/local_scheme.hpp"
#include "lib/shell.hpp"
#include "lib/windows.hpp"
#include "navigation/sign_in.hpp"
#include "localfiles/scheme.hpp"
#include "platform/app.hpp"
#include "platform/icon.hpp"
#include "prefs/prefs.hpp"

namespace quillomar {

namespace {

// The explicit flush is needed because `std::_Exit` ends the process without flushing stdio
// buffers or running destructors and exit handlers.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "quillomar: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The context is built on a thread of its own with an 8 MiB stack while this thread waits.
config::Context build_context_on_thread() {
    // The lambda captures nothing, so it converts to the plain function pointer that
    // `pthread_create` takes. The result comes back through this record, passed as the `void*`
    // argument.
    struct Job {
        std::optional<config::Context> ctx;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto icon = assets::default_icon();
            config::EmbeddedAssets embedded{assets::table().data(), config::Image{icon.rgba, icon.width, icon.height}};
            static_cast<Job*>(p)->ctx.emplace(config::run_inner_or_exit(embedded));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // `pthread_create` returns its error number rather than setting errno, so `rc` itself is
    // turned into text. The attributes are destroyed first because they are not needed once the
    // call returns.
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    // `job.ctx` is read only after the join, so the two threads never touch it at the same time.
    // The dereference relies on the thread having emplaced it.
    return std::move(*job.ctx);
}

// Maps the preferences' start-at-login item onto the application's autostart facility. A failed
// status query becomes nullopt rather than false.
class LoginItemAdapter final : public prefs::LoginItem {
public:
    explicit LoginItemAdapter(platform::App& app) : app_(app) {}
    Result<void> set_enabled(bool on) override {
        return on ? app_.autostart().enable() : app_.autostart().disable();
    }
    std::optional<bool> enabled() override {
        auto r = app_.autostart().is_enabled();
        if (!r) return std::nullopt;
        return *r;
    }

private:
    platform::App& app_;
};

}  // namespace

namespace shell {

folders::ChangeFn folder_change_notice(platform::App& app) {
    // The lambda holds `app` by reference, so the application must outlive every copy of it.
    return [&app](const std::string& id) { bridge::emit_to_main(app, "folderChange", folders::change_payload(id)); };
}

void wake_sync(platform::App&) {
    // The output sync is woken here once it exists.
}

// The store path is worked out from the configuration folder at each call. Each hook captures
// `app` by reference.
folders::Hooks folder_hooks(platform::App& app) {
    folders::Hooks h;
    h.store = folders::store_path(files::config_dir());
    h.wake_sync = [&app] { wake_sync(app); };
    h.watch = [&app](const std::string& id) {
        folders::watch(app.state<folders::Folders>(), app.state<folder_access::FolderAccess>(), id,
                       folder_change_notice(app));
    };
    return h;
}

activity::DeviceContext device_context(platform::App& app) {
    auto& services = app.state<Services>();
    return activity::DeviceContext{app.state<activity::Activity>(), app.state<AppState>().site, services.secrets,
                                   services.badge};
}

prefs::LoginItem& login_item(platform::App& app) {
    auto& services = app.state<Services>();
    // `call_once` lets any thread ask for the item first. The adapter lives in the `Services`
    // record, so the returned reference stays valid as long as that record does.
    std::call_once(services.login_item_once, [&] { services.login_item = std::make_unique<LoginItemAdapter>(app); });
    return *services.login_item;
}

}  // namespace shell

namespace {

// Carries out a deep link: the main window goes to its address, the page hears of it, and
// the window comes forward.
void handle_deep_link(platform::App& app, const std::string& text) {
    auto link = Url::parse(text);
    // Text that does not parse as a URL is dropped without notice.
    if (!link) return;
    auto& state = app.state<AppState>();
    auto route = navigation::handle_deep_link(state.sign_in, state.site, *link);
    auto* main = app.window("main");
    // Navigation needs the main window. The page notice and the showing of the window still run
    // when there is no main window.
    if (main && route.navigate) main->navigate(route.navigate->href());
    if (route.notice_path) bridge::emit_to_main(app, "deepLink", Json{{"path", *route.notice_path}});
    if (route.show_main) windows::show_main(app);
}

Result<void> setup(platform::App& app, config::acl::CommandAuthority& authority) {
    auto& state = app.state<AppState>();
    prefs::load(app.state<prefs::PrefsState>());
    auto& bound = app.state<folders::Folders>();
    auto& access = app.state<folder_access::FolderAccess>();
    // Bindings load before folder access, because the access load reads them. Watchers start only
    // after both are loaded.
    auto ids = folders::load(bound, folders::store_path(files::config_dir()));
    folder_access::load(access, bound, folder_access::store_path(files::config_dir()));
    for (const auto& id : ids) folders::watch(bound, access, id, shell::folder_change_notice(app));
    if (state.site.local_dev) {
        // The development capability is added before the main window opens. If adding it fails,
        // setup stops, and the Ready handler turns that into a fatal exit.
        auto added = authority.add_capability(config::dev_local_bridge_capability());
        if (!added) return fail(added.error());
    }
    auto main = windows::open_window(app, windows::restored_url(app));
    if (!main) return fail(main.error());
    {
        auto ctx = shell::device_context(app);
        activity::load(ctx);
    }
    // Notifications: the click handler, then the start-up test when asked for.
    activity::init_notifications(app);
    if (env::get("QUILLOMAR_TEST_NOTIFY")) activity::schedule_test_notification(app);
    // Links that arrive while the program runs, then the ones that launched it.
    app.deep_links().on_link([&app](const std::string& link) { handle_deep_link(app, link); });
    for (const auto& link : app.deep_links().take_launch_links()) handle_deep_link(app, link);
    return {};
}

}  // namespace

int run(int argc, char** argv) {
    auto site = Site::load();
    // An invalid site setting ends the program before any application object exists.
    if (!site) fatal(site.error());

    platform::AppOptions options;
    options.app_pages = [](std::string_view path) -> std::optional<platform::Asset> {
        auto served = assets::serve_path(path);
        // Unknown paths give nullopt instead of an asset.
        if (!served) return std::nullopt;
        return platform::Asset{std::move(served->bytes), std::move(served->media_type)};
    };
    platform::App app(std::move(options));

    // State records, in their fixed order.
    app.manage<activity::Activity>();
    app.manage<prefs::PrefsState>(prefs::file_path());
    app.manage<folders::Folders>();
    app.manage<folder_access::FolderAccess>();
    app.manage<localfiles::LocalFiles>();
    app.manage<AppState>(std::move(*site));
    app.manage<shell::Services>();
    shell::register_local_scheme(app);

    // `context` lives in this frame until `run` returns, which is after `app.run`. That keeps the
    // `authority` reference safe for the command check and the Ready handler, both of which
    // capture it.
    config::Context context = build_context_on_thread();
    auto& authority = context.authority;
    {
        const auto& icon = context.assets.default_window_icon;
        // A missing large icon is passed as an empty string. Failing to set the icon is only
        // logged.
        auto big = assets::lookup("/app-icon.png");
        if (auto set = platform::set_default_window_icon({icon.rgba, icon.width, icon.height}, big ? *big : "");
            !set)
            std::fprintf(stderr, "quillomar: %s\n", set.error().c_str());
    }

    // Every page command is checked against the authority, with the page origin taken from the
    // calling URL.
    app.set_command_check([&authority](const platform::CallOrigin& origin) -> Result<void> {
        return authority.check(origin.command, origin.window_label, origin.window_label,
                               config::acl::PageOrigin::of(origin.url));
    });
    app.set_command_handler([&app](platform::Call call, platform::Reply reply) {
        dispatcher::dispatch(app, std::move(call), std::move(reply));
    });
    if (auto built = menu::build(app); !built) fatal("error while building Quillomar: " + built.error());
    app.on_run_event([&authority](platform::App& a, platform::RunEvent ev) {
        if (ev == platform::RunEvent::Ready) {
            auto ok = setup(a, authority);
            if (!ok) fatal("Failed to setup app: " + ok.error());
        } else if (ev == platform::RunEvent::Reopen) {
            windows::show_main(a);
        }
    });
    app.on_second_launch([](platform::App& a, const std::vector<std::string>&) { windows::show_main(a); });
    app.on_window_event([&app](platform::Window& w, platform::WindowEvent& ev) {
        // Only the main window's events are handled. Events of other windows fall through
        // untouched.
        if (w.label() != "main") return;
        switch (ev.kind) {
            case platform::WindowEvent::Resized:
                windows::reset_if_undersized(w, ev.physical_size.width, ev.physical_size.height);
                break;
            case platform::WindowEvent::CloseRequested:
                // With "keep running" set, closing only hides the window and the app stays alive.
                // Otherwise the whole application exits with status 0.
                if (prefs::get(app.state<prefs::PrefsState>()).keep_running_when_closed) {
                    ev.prevent_close = true;
                    w.hide();
                } else {
                    app.exit(0);
                }
                break;
            default: break;
        }
    });

    // A session logout or `kill` ends the loop cleanly, so the exit steps still run.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            sig, +[](gpointer data) -> gboolean {
                static_cast<platform::App*>(data)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            &app);

    std::vector<std::string> args(argv, argv + argc);
    int status = app.run(args);
    // The runtime is shut down after the event loop returns and before the status goes back to the
    // caller.
    rt::runtime().shutdown();
    return status;
}

}  // namespace quillomar
