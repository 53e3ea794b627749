#include "downloads/downloads.hpp"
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
    ctx.handle("reveal_download", [](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("id"));
        auto& downloads = c.state<downloads::Downloads>();
        auto lookup = [&downloads](std::string_view key) { return downloads::finished_file(downloads, key); };
        auto done = reveal_download(c.opener(), lookup, id);
        if (!done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });
}

}  // namespace quillomar::navigation
