// The updater in the running app: the Updates record wired to the page, the menu, the agent's
// records and the app's exit, its commands, and the schedule started and stopped with the app.
#include "agent_tools/agent_tools.hpp"
#include "approvals/approvals.hpp"
#include "ipc/context.hpp"
#include "platform/desktop.hpp"
#include "updater/updater.hpp"

namespace quillomar::updater {

void install(ipc::Context& ctx) {
    Deps deps;
    deps.emit_status = [&ctx](const Json& status) { ctx.notices().emit("updateStatus", status); };
    deps.set_update_ready = [&ctx](bool ready) { ctx.events().update_ready(ready); };
    // Records that are not part of this build count as nothing running and nothing waiting.
    deps.local_calls = [&ctx]() -> std::size_t {
        auto* tools = ctx.try_state<agent_tools::AgentTools>();
        return tools ? agent_tools::in_flight_count(*tools) : 0;
    };
    deps.pending_approvals = [&ctx]() -> std::size_t {
        auto* waiting = ctx.try_state<approvals::Approvals>();
        return waiting ? approvals::pending_count(*waiting) : 0;
    };
    deps.request_restart = [&ctx] {
        if (auto* program = ctx.try_state<platform::ExitHook>()) program->exit(0, true);
    };
    // The settings record the executable now, before an install can replace it.
    auto& updates = ctx.manage<Updates>(build_settings(), std::move(deps));

    ctx.handle("update_status", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        return OrderedJson(update_status(c.state<Updates>()));
    });
    ctx.handle("check_for_updates", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        check_now(c.state<Updates>());
        return OrderedJson(nullptr);
    });
    ctx.handle("update_busy", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        return OrderedJson(update_busy(c.state<Updates>()));
    });
    // On success the loop is already ending for the restart: the page never reads the answer.
    ctx.handle("install_update", [](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        if (auto done = install_update(c.state<Updates>()); !done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });

    ctx.manage<MenuItem>([&ctx, &updates] {
        ctx.events().show_main();
        if (is_ready(updates))
            ctx.notices().emit("updateRestartRequested", Json::object());
        else
            check_now(updates);
    });

    schedule(ctx, updates);
}

}  // namespace quillomar::updater
