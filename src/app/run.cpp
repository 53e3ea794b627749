/*
 * Runs the desktop application from process entry to exit. `run` opens the display, waits for an
 * updated predecessor, loads the Site, builds the platform::App with app pages served from the
 * embedded assets, and builds the config setup on a large-stack thread. It then creates the
 * Program and wires the command check, command handler, menu, run events, second launches and
 * window events before running the loop. The authority held by that setup checks command calls
 * and, in local development, gains one extra capability just before the main window opens. After
 * the loop returns, the program and runtime are stopped, and only then is any requested restart
 * started.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>

#include "app/program.hpp"
#include "approvals/approvals.hpp"
#include "app/windows.hpp"
#include "assets/assets.hpp"
#include "config/acl.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "menu/menu.hpp"
#include "platform/app.hpp"
#include "platform/icon.hpp"
#include "platform/labels.hpp"
#include "prefs/prefs.hpp"
#include "site/site.hpp"
#include "updater/updater.hpp"

namespace quillomar {

namespace {

// Ends through std::_Exit(1) after flushing the message, so no destructors or atexit handlers run;
// used where start-up cannot go on.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "quillomar: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The context is built on a thread of its own with an 8 MiB stack while this thread waits.
config::AppSetup build_context_on_thread() {
    // Carries the result back from the thread: the optional stays empty until the thread body
    // emplaces the setup into it.
    struct Job {
        std::optional<config::AppSetup> ctx;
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
    // The attribute is destroyed before the check, so a failed create leaks nothing; on failure
    // the process ends before any join on a thread that never started.
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    // The join orders this read after the thread's emplace, so the optional is filled by the time
    // it is moved out here.
    return std::move(*job.ctx);
}

}  // namespace

int run(int argc, char** argv) {
    // Without a display GTK would abort with a trap on its first window.
    if (!platform::open_display()) fatal("a graphical session is needed, and no display could be opened");
    // A program restarted after an update waits for the old one to end, so it becomes the
    // running instance instead of handing itself over to the one that is quitting.
    updater::await_predecessor();
    auto site = Site::load();
    if (!site) fatal(site.error());

    platform::AppOptions options;
    // Maps a requested path to its bytes and media type; a path the embedded assets do not serve
    // gives nullopt.
    options.app_pages = [](std::string_view path) -> std::optional<platform::Asset> {
        auto served = assets::serve_path(path);
        if (!served) return std::nullopt;
        return platform::Asset{std::move(served->bytes), std::move(served->media_type)};
    };
    platform::App app(std::move(options));

    config::AppSetup context = build_context_on_thread();
    // A reference into `context`, which lives until `run` returns; the command check and start-up
    // step below capture it by reference and rely on that lifetime.
    auto& authority = context.authority;
    {
        const auto& icon = context.assets.default_window_icon;
        auto big = assets::lookup("/app-icon.png");
        // When "/app-icon.png" is not found, an empty string stands for the large icon; failing to
        // set the icon is only printed and start-up goes on.
        if (auto set = platform::set_default_window_icon({icon.rgba, icon.width, icon.height}, big ? *big : ""); !set)
            std::fprintf(stderr, "quillomar: %s\n", set.error().c_str());
    }
    // Read before `*site` is moved into the Program, because the lambda needs it afterwards.
    const bool local_dev = site->local_dev;
    app::Program program(app, std::move(*site), prefs::file_path(), [&authority, local_dev]() -> Result<void> {
        // Outside local development the step does nothing; a capability that cannot be added fails
        // this start-up step.
        if (!local_dev) return {};
        auto added = authority.add_capability(config::dev_local_bridge_capability());
        if (!added) return fail(added.error());
        return {};
    });

    app.set_command_check([&authority](const platform::CallOrigin& origin) -> Result<void> {
        return authority.check_page(origin.command, origin.window_label, origin.window_label, origin.url);
    });
    app.set_command_handler([&program](platform::Call call, platform::Reply reply) {
        program.dispatch(std::move(call), std::move(reply));
    });
    auto new_window = [&app] {
        auto made = windows::open_window(app, app.state<Site>().start_url);
        if (!made) log_line("menu", "could not open a new window: " + made.error());
    };
    // A menu that cannot be built ends the process.
    if (auto built = menu::build(app, new_window); !built) fatal("error while building Quillomar: " + built.error());
    auto& events = program.context().events();
    // Ready runs the Program's start-up steps once the loop is up, and a failure is fatal; Exit
    // installs a waiting update only when the Updates record exists.
    app.on_run_event([&program, &events](platform::App&, platform::RunEvent ev) {
        if (ev == platform::RunEvent::Ready) {
            auto ok = program.start();
            if (!ok) fatal("Failed to setup app: " + ok.error());
        } else if (ev == platform::RunEvent::Reopen) {
            events.show_main();
        } else if (ev == platform::RunEvent::Exit) {
            if (auto* updates = program.context().try_state<updater::Updates>()) updater::install_on_quit(*updates);
        }
    });
    app.on_second_launch([&events](platform::App&, const std::vector<std::string>&) { events.show_main(); });
    app.on_window_event([&app](platform::Window& w, platform::WindowEvent& ev) {
        // Only the main window's events are handled; numbered windows keep the platform's default
        // behaviour.
        if (w.label() != platform::kMainWindow) return;
        switch (ev.kind) {
            case platform::WindowEvent::Resized:
                windows::reset_if_undersized(w, ev.physical_size.width, ev.physical_size.height);
                break;
            case platform::WindowEvent::CloseRequested:
                // With the preference on, closing hides the window instead and the app keeps
                // running; otherwise the whole app exits.
                if (prefs::get(app.state<prefs::PrefsState>()).keep_running_when_closed) {
                    ev.prevent_close = true;
                    w.hide();
                    // Cards the page showed are out of sight now: announce them.
                    approvals::notify_unseen(app.state<approvals::Approvals>(), std::nullopt);
                } else {
                    app.exit(0);
                }
                break;
            case platform::WindowEvent::Focused:
                // Only gaining focus resends the waiting approvals; losing it does nothing.
                if (ev.focused) app.state<ipc::Events>().resend_approvals();
                break;
            default: break;
        }
    });

    // A session logout or `kill` ends the loop cleanly, so the exit steps still run.
    app.exit_on_signals({SIGTERM, SIGINT, SIGHUP});

    // Kept so a restart without a recorded executable can relaunch with the same arguments.
    std::vector<std::string> args(argv, argv + argc);
    int status = app.run(args);
    // Recorded at start-up: after an install, /proc/self/exe names the replaced file.
    std::filesystem::path executable;
    // Read before `program.stop()`; left empty when there is no Updates record, which picks the
    // argument-based relaunch below.
    if (auto* updates = program.context().try_state<updater::Updates>()) executable = updates->settings.executable;
    const bool restart = app.restart_requested();
    // The program and the runtime are shut down before the new process is started, so the two do
    // not overlap their work.
    program.stop();
    rt::runtime().shutdown();
    if (restart) {
        auto started = executable.empty() ? platform::relaunch(args) : updater::relaunch(executable);
        if (!started) std::fprintf(stderr, "quillomar: could not restart: %s\n", started.error().c_str());
    }
    // The loop's status is returned even when the restart could not be started.
    return status;
}

}  // namespace quillomar
