/*
 * Connects the agent tools to the IPC context. approval_hooks turns the approvals store into the
 * two callbacks the tools use. install gathers folder, access, file, device, site, notice and
 * approval state into Deps and starts the polling loop.
 */
#include "agent_tools/agent_tools.hpp"
#include "approvals/approvals.hpp"
#include "ipc/context.hpp"
#include "site/site.hpp"

namespace quillomar::agent_tools {

// Both callbacks keep a reference to approvals, so the store must outlive the Approver. wait is
// copied into approve and passed on with each call.
Approver approval_hooks(approvals::Approvals& approvals, std::chrono::milliseconds wait) {
    Approver out;
    out.already_allowed = [&approvals](const std::string& key) { return approvals::already_allowed(approvals, key); };
    out.approve = [&approvals, wait](const std::string& session_id, Json card, const std::string& title,
                                     const std::string& message, std::optional<std::string> allow_key) {
        return approvals::approve(approvals, session_id, std::move(card), title, message, std::move(allow_key), wait);
    };
    return out;
}

void install(ipc::Context& ctx) {
    auto& tools = ctx.manage<AgentTools>();
    auto& registration = ctx.state<service::Registration>();
    const Site& site = ctx.state<Site>();
    Deps deps{
        ctx.state<folders::Folders>(),
        ctx.state<folder_access::FolderAccess>(),
        ctx.state<localfiles::LocalFiles>(),
        [&registration] { return service::current_device(registration); },
        [&site] { return service::site_origin(site); },
        [&notices = ctx.notices()](const Json& payload) { notices.emit("uploadProgress", payload); },
        nullptr,
        approval_hooks(ctx.state<approvals::Approvals>(), approvals::kWait),
    };
    // The poll itself waits for settled folder access, a device and an agent target.
    add_loop(ctx, tools, deps);
}

}  // namespace quillomar::agent_tools
