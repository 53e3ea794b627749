#include "core/files.hpp"
#include "core/runtime.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "ipc/context.hpp"

namespace quillomar::folder_access {

void install(ipc::Context& ctx) {
    auto& access = ctx.manage<FolderAccess>();
    auto& bound = ctx.state<folders::Folders>();
    const auto notice = folders::change_notice(ctx);
    // The watchers start with the setup step, but walking a large tree would compete with the
    // main window's first page load: their first scans wait for it.
    bound.first_scans = std::make_shared<folders::ScanGate>();
    ctx.events().on_main_page_loaded([gate = bound.first_scans] { gate->open(); });
    // A newly bound folder is watched as far as consent allows.
    ctx.state<folders::Deps>().watch = [&bound, &access, notice](const std::string& id) {
        watch(bound, access, id, notice);
    };

    ctx.on_start([&bound, &access, notice]() -> Result<void> {
        load(access, bound, store_path(files::config_dir()));
        watch_all(bound, access, notice);
        return {};
    });

    ctx.handle("folder_access_note", [&bound, &access](ipc::Context&, const ipc::ArgReader&) -> ipc::Answer {
        return OrderedJson(folder_access_note(access, bound));
    });
    ctx.handle("confirm_folder_access",
               [&bound, &access, notice](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
                   ConfirmOptions o;
                   o.store = store_path(files::config_dir());
                   o.on_change = notice;
                   o.wake_sync = [&events = c.events()] { events.wake_sync(); };
                   return OrderedJson(confirm_folder_access(access, bound, rt::runtime(), o));
               });
}

}  // namespace quillomar::folder_access
