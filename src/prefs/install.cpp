/*
 * Registers the preferences module with the IPC context. It creates the shared PrefsState, adds a
 * start step that reads the file, and binds three commands that each answer with the same JSON
 * view. Each handler reads the Autostart record from the context when it is called, so that record
 * must be installed before any command runs.
 */
#include "ipc/context.hpp"
#include "platform/dialogs.hpp"
#include "prefs/prefs.hpp"

namespace quillomar::prefs {

void install(ipc::Context& ctx, std::optional<std::filesystem::path> file) {
    auto& state = ctx.manage<PrefsState>(std::move(file));
    ctx.on_start([&state]() -> Result<void> {
        // load reports nothing, so this start step succeeds even when the file is missing or bad.
        load(state);
        return {};
    });

    ctx.handle("get_preferences", [&state](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        return to_json(get_preferences(state, c.state<platform::Autostart>()));
    });
    ctx.handle("set_preferences", [&state](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(update, a.value<PreferencesUpdate>("update", read_update));
        auto view = set_preferences(state, c.state<platform::Autostart>(), update);
        if (!view) return std::unexpected(view.error());
        return to_json(*view);
    });
    ctx.handle("choose_download_dir", [&state](ipc::Context& c, const ipc::ArgReader&) -> ipc::Answer {
        auto chosen = c.dialogs().pick_folder(std::string(kChooseDownloadDirTitle));
        // A picker failure ends the command with its error; a cancel reaches the next call as an
        // empty optional and changes nothing.
        if (!chosen) return std::unexpected(chosen.error());
        auto view = choose_download_dir_with(state, c.state<platform::Autostart>(), *chosen);
        if (!view) return std::unexpected(view.error());
        return to_json(*view);
    });
}

}  // namespace quillomar::prefs
