/*
 * Registers the "open_external" IPC command: it reads the "url" text argument, runs open_external,
 * and answers JSON null or the error text.
 */
#include "ipc/context.hpp"
#include "navigation/commands.hpp"

namespace quillomar::navigation {

void install(ipc::Context& ctx) {
    ctx.handle("open_external", [](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(url, a.text("url"));
        auto done = open_external(c.opener(), url);
        if (!done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });
}

}  // namespace quillomar::navigation
