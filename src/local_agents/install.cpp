#include "core/files.hpp"
#include "ipc/context.hpp"
#include "local_agents/local_agents.hpp"

namespace quillomar::local_agents {

namespace {

ipc::Answer answer(Result<OrderedJson> r) {
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

}  // namespace

// The home folder is read at each call, like the agents' files under it. The scan and the
// packing are asynchronous commands: the dispatcher already runs them on the blocking pool.
void install(ipc::Context& ctx) {
    ctx.handle("local_agents_present", [](ipc::Context&, const ipc::ArgReader&) -> ipc::Answer {
        return answer(local_agents_present(files::home_dir()));
    });
    ctx.handle("scan_local_agents", [](ipc::Context&, const ipc::ArgReader&) -> ipc::Answer {
        return answer(scan_local_agents(files::home_dir()));
    });
    ctx.handle("pack_local_skill", [](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("id"));
        return answer(pack_local_skill(files::home_dir(), id));
    });
}

}  // namespace quillomar::local_agents
