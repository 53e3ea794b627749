#include "agent_tools/agent_tools.hpp"
#include "ipc/context.hpp"
#include "site/site.hpp"

namespace quillomar::agent_tools {

void install(ipc::Context& ctx) {
    auto& tools = ctx.manage<AgentTools>();
    auto& registration = ctx.state<service::Registration>();
    const Site& site = ctx.state<Site>();
    // The approvals module adds its hooks when it installs; the poll copies this at start.
    auto& services = ctx.manage<Services>(Services{
        ctx.state<folders::Folders>(),
        ctx.state<folder_access::FolderAccess>(),
        ctx.state<localfiles::LocalFiles>(),
        [&registration] { return service::current_device(registration); },
        [&site] { return service::site_origin(site); },
        [&notices = ctx.notices()](const Json& payload) { notices.emit("uploadProgress", payload); },
        nullptr,
    });
    // The poll itself waits for settled folder access, a device and an agent target.
    add_loop(ctx, tools, services);
}

}  // namespace quillomar::agent_tools
