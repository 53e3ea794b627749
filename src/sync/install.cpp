/*
 * Wires the sync feature into the IPC context: its store is read at start, device registration
 * wakes the loop, the page can ask for a saved copy by URL, and the loop gets its dependencies
 * lazily.
 */
#include "core/files.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "ipc/context.hpp"
#include "service/device.hpp"
#include "site/site.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

void install(ipc::Context& ctx) {
    auto& sync = ctx.manage<Sync>();
    const auto store = store_path(files::config_dir());

    ctx.on_start([&sync, store]() -> Result<void> {
        load(sync, store);
        return {};
    });
    ctx.events().on_wake_sync([&sync] { wake(sync); });

    ctx.handle("saved_copy", [&sync](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(url, a.text("url"));
        return saved_copy_json(sync, url);
    });

    // Loops start after every start step: the device and the folder stores are loaded by then.
    add_loop(ctx, sync, [&c = ctx, store] {
        auto& registration = c.state<service::Registration>();
        const Site& site = c.state<Site>();
        return Deps{c.state<folders::Folders>(), c.state<folder_access::FolderAccess>(),
                    [&registration]() -> std::optional<std::string> {
                        auto device = service::current_device(registration);
                        if (!device) return std::nullopt;
                        return std::move(device->token);
                    },
                    [&site] { return service::site_origin(site); }, store};
    });
}

}  // namespace quillomar::sync
