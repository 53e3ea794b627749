#include <fmt/format.h>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "folders/folders.hpp"
#include "folders/list_dir.hpp"
#include "folders/watcher.hpp"
#include "ipc/context.hpp"
#include "platform/dialogs.hpp"

namespace quillomar::folders {

namespace {

using ipc::Answer;
using ipc::ArgReader;
using ipc::Context;

template <class T>
OrderedJson list_json(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& i : items) out.push_back(i.to_json());
    return out;
}

Answer from(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
}

Folders& F(Context& ctx) { return ctx.state<Folders>(); }
const Deps& D(Context& ctx) { return ctx.state<Deps>(); }

}  // namespace

std::function<void(const std::string&)> change_notice(ipc::Context& ctx) {
    return [&notices = ctx.notices()](const std::string& id) { notices.emit("folderChange", change_payload(id)); };
}

void install(ipc::Context& ctx) {
    ctx.manage<Folders>();
    auto& deps = ctx.manage<Deps>();
    deps.store = store_path(files::config_dir());
    deps.wake_sync = [&events = ctx.events()] { events.wake_sync(); };

    ctx.on_start([&ctx]() -> Result<void> {
        (void)load(F(ctx), D(ctx).store);
        return {};
    });

    ctx.handle("list_folders", [](Context& c, const ArgReader&) -> Answer { return list_json(list_folders(F(c))); });
    ctx.handle("forget_folder", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(id, a.text("bindingId"));
        return from(forget_folder(F(c), D(c), id));
    });
    ctx.handle("folder_for", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        auto tf = folder_for(F(c), target);
        return tf ? tf->to_json() : OrderedJson(nullptr);
    });
    ctx.handle("set_folder_for", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        IPC_ARG(id, a.opt_text("bindingId"));
        IPC_ARG(write_back, a.opt_bool("writeBack"));
        std::optional<std::string_view> idv;
        if (id) idv = *id;
        return from(set_folder_for(F(c), D(c), target, idv, write_back));
    });
    ctx.handle("folders_for", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        return list_json(folders_for(F(c), target));
    });
    ctx.handle("add_folder_for", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        IPC_ARG(id, a.text("bindingId"));
        return from(add_folder_for(F(c), D(c), target, id));
    });
    ctx.handle("remove_folder_for", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        IPC_ARG(id, a.text("bindingId"));
        return from(remove_folder_for(F(c), D(c), target, id));
    });
    ctx.handle("set_output_folder", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        IPC_ARG(id, a.text("bindingId"));
        return from(set_output_folder(F(c), D(c), target, id));
    });
    ctx.handle("agent_can_edit", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        return OrderedJson(agent_can_edit(F(c), target));
    });
    ctx.handle("set_agent_can_edit", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(target, a.text("target"));
        IPC_ARG(can_edit, a.boolean("canEdit"));
        return from(set_agent_can_edit(F(c), D(c), target, can_edit));
    });
    ctx.handle("folder_targets", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(prefix, a.text("prefix"));
        return list_json(folder_targets(F(c), prefix));
    });
    ctx.handle("reveal_local_file", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(id, a.text("bindingId"));
        IPC_ARG(rel, a.text("relPath"));
        return from(reveal_local_file(F(c), c.opener(), id, rel));
    });
    ctx.handle("open_local_folder", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(id, a.text("bindingId"));
        return from(open_local_folder(F(c), c.opener(), id));
    });
    ctx.handle("pick_folder", [](Context& c, const ArgReader&) -> Answer {
        auto chosen = c.dialogs().pick_folder("Choose a folder for Quillomar");
        if (!chosen) return std::unexpected(chosen.error());
        auto info = bind_picked(F(c), D(c), *chosen);
        if (!info) return std::unexpected(info.error());
        return *info ? (*info)->to_json() : OrderedJson(nullptr);
    });
    ctx.handle("list_dir", [](Context& c, const ArgReader& a) -> Answer {
        IPC_ARG(id, a.text("bindingId"));
        IPC_ARG(dir, a.opt_text("dir"));
        return list_dir(F(c), rt::runtime(), id, dir);
    });
}

}  // namespace quillomar::folders
