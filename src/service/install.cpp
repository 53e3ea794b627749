#include <memory>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "ipc/context.hpp"
#include "service/device.hpp"
#include "site/site.hpp"

namespace quillomar::service {

DeviceContext device_context(ipc::Context& ctx) {
    return DeviceContext{ctx.state<Registration>(), ctx.state<Site>(), ctx.state<platform::SecretStore>(),
                         ctx.state<platform::Badge>()};
}

void install(ipc::Context& ctx) {
    ctx.manage<Registration>();
    // The secret store may take long to answer (starting, or asking to unlock the keyring):
    // read it on the record's lane, never on the main loop. The page's device commands queue
    // behind it on that lane in call order, so the first of them sees the stored record.
    ctx.on_start([&ctx]() -> Result<void> {
        auto& registration = ctx.state<Registration>();
        begin_load(registration);
        // A task dropped unrun at shutdown still ends the wait, with no device.
        std::shared_ptr<void> done(nullptr, [&registration](void*) { end_load(registration); });
        const bool queued = rt::runtime().lane(ipc::kDeviceLane, 1).spawn([&ctx, done] {
            auto dc = device_context(ctx);
            load(dc);
        });
        if (!queued) {
            log_line("service", "could not read the device registration in the background; reading it now");
            auto dc = device_context(ctx);
            load(dc);
        }
        return {};
    });
    // Quitting never waits for the keyring: calls under way end, and so do the waits for the
    // start-up read.
    ctx.on_stop([&ctx] {
        ctx.state<platform::SecretStore>().close();
        end_load(ctx.state<Registration>());
    });

    ctx.handle("device_status", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        return device_status(c.state<Registration>());
    });
    ctx.handle("register_device", [](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(device_id, a.text("deviceId"));
        IPC_ARG(user_id, a.text("userId"));
        IPC_ARG(token, a.text("token"));
        auto dc = device_context(c);
        auto done = register_device(dc, std::move(device_id), std::move(user_id), std::move(token),
                                    [&events = c.events()] { events.wake_sync(); });
        if (!done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });
    ctx.handle("forget_device", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        // First, so that nothing waiting for the user's OK goes ahead while the device goes.
        c.events().signed_out();
        auto dc = device_context(c);
        revoke_and_clear(dc);
        return OrderedJson(nullptr);
    });
}

}  // namespace quillomar::service
