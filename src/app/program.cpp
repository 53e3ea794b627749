#include "app/program.hpp"

#include "activity/notify.hpp"
#include "agent_tools/agent_tools.hpp"
#include "approvals/approvals.hpp"
#include "app/app_state.hpp"
#include "app/local_scheme.hpp"
#include "app/windows.hpp"
#include "bridge/bridge.hpp"
#include "downloads/downloads.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "i18n/i18n.hpp"
#include "local_agents/local_agents.hpp"
#include "localfiles/hash.hpp"
#include "navigation/commands.hpp"
#include "navigation/sign_in.hpp"
#include "platform/app.hpp"
#include "platform/badge.hpp"
#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/labels.hpp"
#include "platform/secret_store.hpp"
#include "prefs/prefs.hpp"
#include "service/device.hpp"
#include "sync/sync.hpp"
#include "updater/updater.hpp"

namespace quillomar::app {

void MainWindowNotices::emit(std::string_view kind, const Json& payload) {
    auto script = std::make_shared<std::string>(bridge::emit_js(kind, payload));
    app_.post([&app = app_, script] { windows::notify_main(app, *script); });
}

// Carries out a deep link: the main window goes to its address, the page hears of it, and
// the window comes forward.
void handle_deep_link(platform::App& app, ipc::Context& ctx, const std::string& text) {
    auto link = Url::parse(text);
    if (!link) return;
    auto route = navigation::handle_deep_link(app.state<AppState>().sign_in, app.state<Site>(), *link);
    auto* main = app.window(platform::kMainWindow);
    if (main && route.navigate) main->navigate(route.navigate->href());
    if (route.notice_path) ctx.notices().emit("deepLink", Json{{"path", *route.notice_path}});
    if (route.show_main) ctx.events().show_main();
}

void install_modules(ipc::Context& ctx, std::optional<std::filesystem::path> prefs_file, AppSteps steps) {
    auto step = [&ctx](std::function<Result<void>()> fn) {
        if (fn) ctx.on_start(std::move(fn));
    };
    prefs::install(ctx, std::move(prefs_file));
    folders::install(ctx);
    folder_access::install(ctx);
    sync::install(ctx);
    step(std::move(steps.open_main_window));
    localfiles::install(ctx);
    downloads::install(ctx);
    service::install(ctx);
    navigation::install(ctx);
    i18n::install(ctx);
    activity::install(ctx);
    approvals::install(ctx);
    agent_tools::install(ctx);
    local_agents::install(ctx);
    updater::install(ctx);
    step(std::move(steps.take_links));
}

Program::Program(platform::App& app, Site site, std::optional<std::filesystem::path> prefs_file,
                 std::function<Result<void>()> before_main_window)
    : app_(app), notices_(app) {
    ipc::Facilities facilities{[&app]() -> platform::Opener& { return app.opener(); },
                               [&app]() -> platform::Dialogs& { return app.dialogs(); }};
    ctx_ = std::make_unique<ipc::Context>(app.records(), notices_, std::move(facilities));
    auto& ctx = *ctx_;

    // Records that several modules read, then the modules in start-up order.
    ctx.manage<Site>(std::move(site));
    ctx.records().provide<platform::SecretStore>(std::make_shared<platform::LibsecretStore>());
    ctx.records().provide<platform::Badge>(std::make_shared<platform::LauncherEntryBadge>());
    // Borrowed: the App owns its facilities and outlives the records.
    ctx.records().provide<platform::Autostart>(
        std::shared_ptr<platform::Autostart>(&app.autostart(), [](platform::Autostart*) {}));
    auto& state = ctx.manage<AppState>();
    // The last address is on disk before the program ends, and so before a restart begins.
    ctx.on_stop([&state] { state.writer.flush(); });
    // The main window's state and the program's end, for the modules that follow them.
    ctx.records().provide<platform::MainWindowState>(platform::main_window_state(app));
    ctx.records().provide<platform::ExitHook>(platform::exit_hook(app));
    // The App itself, borrowed, for the modules that still reach the toolkit through it.
    ctx.records().provide<platform::App>(std::shared_ptr<platform::App>(&app, [](platform::App*) {}));
    ctx.events().on_show_main([&app] { windows::show_main(app); });

    AppSteps steps;
    steps.open_main_window = [&app, step = std::move(before_main_window)]() -> Result<void> {
        if (step)
            if (auto done = step(); !done) return done;
        auto main = windows::open_window(app, windows::restored_url(app));
        if (!main) return fail(main.error());
        return {};
    };
    // Links that arrive while the program runs, then the ones that launched it.
    steps.take_links = [&app, &ctx]() -> Result<void> {
        app.deep_links().on_link([&app, &ctx](const std::string& link) { handle_deep_link(app, ctx, link); });
        for (const auto& link : app.deep_links().take_launch_links()) handle_deep_link(app, ctx, link);
        return {};
    };
    install_modules(ctx, std::move(prefs_file), std::move(steps));

    // Made after the records its requests read, so it is destroyed (its server stopped) first.
    shell::register_local_scheme(app);
}

Program::~Program() { ctx_->stop(); }

void Program::dispatch(platform::Call call, platform::Reply reply) {
    ipc::dispatch(*ctx_, std::move(call.command), std::move(call.args),
                  [reply = std::make_shared<platform::Reply>(std::move(reply))](ipc::Answer a) {
                      if (a)
                          reply->ok_json_text(dump_compact(*a));
                      else
                          reply->error(a.error());
                  });
}

}  // namespace quillomar::app
