#include "activity/notify.hpp"
#include "activity/poll.hpp"
#include "core/env.hpp"
#include "ipc/context.hpp"
#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "prefs/prefs.hpp"
#include "service/device.hpp"

namespace quillomar::activity {

void install(ipc::Context& ctx) {
    auto& activity = ctx.manage<Activity>();
    // Notifications: the click handler, then the start-up test when asked for. The poll
    // starts once every start step is done: the device is loaded and notifications can show.
    ctx.on_start([&ctx]() -> Result<void> {
        auto& app = ctx.state<platform::App>();
        init_notifications(app);
        if (env::get("QUILLOMAR_TEST_NOTIFY")) schedule_test_notification(app);
        return {};
    });
    add_loop(ctx, [&ctx, &activity] {
        return Deps{
            service::device_context(ctx),
            activity,
            [&prefs = ctx.state<prefs::PrefsState>()] { return prefs::get(prefs); },
            [&main = ctx.state<platform::MainWindowState>()] { return main_window_in_view(main); },
            [&activity](const std::string& title, const std::string& body, const std::string& path) {
                return post(activity, title, body, path);
            },
        };
    });
}

}  // namespace quillomar::activity
