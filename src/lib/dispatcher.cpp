/*
 * Maps each page command name to an operation over the App and runs it. `table()` builds, once, a
 * static map from each name to a Command. The Command says whether the name runs inline or as a
 * task and whether it opens a dialog, and holds the lambda that reads its arguments through
 * ArgReader and calls the module behind it. `dispatch` checks the name against the config command
 * list and looks up the entry. It then either calls `run` on the calling thread or wraps `run` in
 * a task for the blocking pool or the one-thread dialogs lane. `run` turns a missing entry, a
 * rejected argument or a thrown exception into an error, and `answer` writes the single reply.
 */
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "activity/device.hpp"
#include "bridge/emit.hpp"
#include "config/commands.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/list_dir.hpp"
#include "i18n/i18n.hpp"
#include "lib/app_state.hpp"
#include "lib/ipc_args.hpp"
#include "lib/shell.hpp"
#include "localfiles/hash.hpp"
#include "localfiles/save.hpp"
#include "localfiles/upload.hpp"
#include "navigation/commands.hpp"
#include "platform/app.hpp"
#include "prefs/prefs.hpp"

namespace quillomar::dispatcher {

namespace {

using ipc::ArgReader;
using Answer = Result<OrderedJson>;
using Op = std::function<Answer(platform::App&, const ArgReader&)>;

// `async` sends the call to a task; `waits_for_person` is read only when `async` is set, choosing
// the dialogs lane over the blocking pool.
struct Command {
    bool async;
    Op op;
    bool waits_for_person = false;  // a dialog: runs on the dialogs lane, not the blocking pool
};

// Reads one argument or returns its rejection from the enclosing operation.
#define ARG(var, expr)                                   \
    auto var##_r = (expr);                               \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

// Commands without a result answer JSON null, so the reply is still valid JSON.
Answer null() { return OrderedJson(nullptr); }

Answer unavailable(std::string_view command) {
    return fail(fmt::format("{} is not available yet in this build", command));
}

// Serialises each item with its own `to_json`, keeping the vector's order; an empty vector gives
// `[]`.
template <class T>
OrderedJson list_json(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& i : items) out.push_back(i.to_json());
    return out;
}

// Turns a void result into an Answer: the same error, or null on success.
Answer from(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return null();
}

folders::Folders& F(platform::App& app) { return app.state<folders::Folders>(); }

const std::map<std::string_view, Command>& table() {
    // The function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe, so the main thread and pool tasks may call `table()` concurrently; nothing
    // changes it afterwards.
    static const std::map<std::string_view, Command> t = [] {
        std::map<std::string_view, Command> m;
        // These helpers fix the mode flags for each group; `emplace` keeps the first entry if a
        // name were added twice.
        auto sync = [&](std::string_view name, Op op) { m.emplace(name, Command{false, std::move(op)}); };
        auto task = [&](std::string_view name, Op op) { m.emplace(name, Command{true, std::move(op)}); };
        auto dialog = [&](std::string_view name, Op op) { m.emplace(name, Command{true, std::move(op), true}); };

        // Folders and targets.
        sync("list_folders", [](platform::App& app, const ArgReader&) -> Answer {
            return list_json(folders::list_folders(F(app)));
        });
        sync("forget_folder", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            folders::forget_folder(F(app), shell::folder_hooks(app), id);
            return null();
        });
        sync("folder_for", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            auto tf = folders::folder_for(F(app), target);
            return tf ? tf->to_json() : OrderedJson(nullptr);
        });
        sync("set_folder_for", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            ARG(id, a.opt_text("bindingId"));
            ARG(write_back, a.opt_bool("writeBack"));
            // The view points into `id`, which lives until the operation returns, so it outlives
            // the call below.
            std::optional<std::string_view> idv;
            if (id) idv = *id;
            return from(folders::set_folder_for(F(app), shell::folder_hooks(app), target, idv, write_back));
        });
        sync("folders_for", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            return list_json(folders::folders_for(F(app), target));
        });
        sync("add_folder_for", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            ARG(id, a.text("bindingId"));
            return from(folders::add_folder_for(F(app), shell::folder_hooks(app), target, id));
        });
        sync("remove_folder_for", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            ARG(id, a.text("bindingId"));
            folders::remove_folder_for(F(app), shell::folder_hooks(app), target, id);
            return null();
        });
        sync("set_output_folder", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            ARG(id, a.text("bindingId"));
            return from(folders::set_output_folder(F(app), shell::folder_hooks(app), target, id));
        });
        sync("agent_can_edit", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            return OrderedJson(folders::agent_can_edit(F(app), target));
        });
        sync("set_agent_can_edit", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(target, a.text("target"));
            ARG(can_edit, a.boolean("canEdit"));
            return from(folders::set_agent_can_edit(F(app), shell::folder_hooks(app), target, can_edit));
        });
        sync("folder_targets", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(prefix, a.text("prefix"));
            return list_json(folders::folder_targets(F(app), prefix));
        });
        sync("reveal_local_file", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            ARG(rel, a.text("relPath"));
            return from(folders::reveal_local_file(F(app), app.opener(), id, rel));
        });
        sync("open_local_folder", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            return from(folders::open_local_folder(F(app), app.opener(), id));
        });
        dialog("pick_folder", [](platform::App& app, const ArgReader&) -> Answer {
            auto chosen = app.dialogs().pick_folder("Choose a folder for Quillomar");
            // Any error from the dialog is returned unchanged, before anything is bound.
            if (!chosen) return std::unexpected(chosen.error());
            auto info = folders::bind_picked(F(app), shell::folder_hooks(app), *chosen);
            if (!info) return std::unexpected(info.error());
            // bind_picked can succeed with nothing bound, which the page receives as null.
            return *info ? (*info)->to_json() : OrderedJson(nullptr);
        });

        task("list_dir", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            ARG(dir, a.opt_text("dir"));
            // list_dir already yields an Answer, so its result is passed through as it is.
            return folders::list_dir(F(app), rt::runtime(), id, dir);
        });
        sync("folder_access_note", [](platform::App& app, const ArgReader&) -> Answer {
            return OrderedJson(folder_access::folder_access_note(app.state<folder_access::FolderAccess>(), F(app)));
        });
        task("confirm_folder_access", [](platform::App& app, const ArgReader&) -> Answer {
            folder_access::ConfirmOptions o;
            // The confirmation is stored under the config directory; changes reach the page
            // through the folder-change notice, and the sync can be woken through `wake_sync`.
            o.store = folder_access::store_path(files::config_dir());
            o.on_change = shell::folder_change_notice(app);
            o.wake_sync = [&app] { shell::wake_sync(app); };
            return OrderedJson(
                folder_access::confirm_folder_access(app.state<folder_access::FolderAccess>(), F(app), rt::runtime(), o));
        });

        // Files of bound folders.
        task("hash_file", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            ARG(rel, a.text("relPath"));
            auto facts = localfiles::hash_file(app.state<localfiles::LocalFiles>(), F(app), id, rel);
            if (!facts) return std::unexpected(facts.error());
            return facts->to_json();
        });
        task("upload_parts", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            ARG(rel, a.text("relPath"));
            ARG(upload_id, a.text("uploadId"));
            ARG(part_size, a.u64("partSize"));
            ARG(parts, a.list<localfiles::PartUrl>("parts", localfiles::read_part_url));
            // Progress goes to the main window's page as "uploadProgress" notices, one for each
            // payload the upload reports.
            auto emit = [&app](const Json& payload) { bridge::emit_to_main(app, "uploadProgress", payload); };
            return from(localfiles::upload_parts(F(app), id, rel, upload_id, part_size, parts, emit));
        });
        task("save_to_folder", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("bindingId"));
            ARG(rel_dir, a.text("relDir"));
            ARG(url, a.text("url"));
            ARG(file_name, a.text("fileName"));
            auto saved = localfiles::save_to_folder(F(app), id, rel_dir, url, file_name);
            if (!saved) return std::unexpected(saved.error());
            return saved->to_json();
        });

        // Device, links and downloads.
        sync("device_status", [](platform::App& app, const ArgReader&) -> Answer {
            return activity::device_status(app.state<activity::Activity>());
        });
        sync("register_device", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(device_id, a.text("deviceId"));
            ARG(user_id, a.text("userId"));
            ARG(token, a.text("token"));
            auto ctx = shell::device_context(app);
            return from(activity::register_device(ctx, std::move(device_id), std::move(user_id), std::move(token),
                                                  [&app] { shell::wake_sync(app); }));
        });
        task("forget_device", [](platform::App& app, const ArgReader&) -> Answer {
            auto ctx = shell::device_context(app);
            activity::revoke_and_clear(ctx);
            return null();
        });
        sync("open_external", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(url, a.text("url"));
            return from(navigation::open_external(app.opener(), url));
        });
        sync("reveal_download", [](platform::App& app, const ArgReader& a) -> Answer {
            ARG(id, a.text("id"));
            auto& state = app.state<AppState>();
            // Only finished_mu is taken here, so the lock order with downloads_mu does not arise;
            // the path is copied out under the lock, so the caller uses it after the lock is
            // released.
            auto lookup = [&state](std::string_view key) -> std::optional<std::filesystem::path> {
                std::lock_guard lock(state.finished_mu);
                auto it = state.finished_downloads.find(std::string(key));
                if (it == state.finished_downloads.end()) return std::nullopt;
                return it->second;
            };
            return from(navigation::reveal_download(app.opener(), lookup, id));
        });

        // Language and preferences.
        sync("set_language", [](platform::App&, const ArgReader& a) -> Answer {
            ARG(lang, a.text("lang"));
            // Only i18n is touched; this command reads no App state.
            i18n::set_language(lang);
            return null();
        });
        sync("get_preferences", [](platform::App& app, const ArgReader&) -> Answer {
            return prefs::to_json(prefs::get_preferences(app.state<prefs::PrefsState>(), shell::login_item(app)));
        });
        sync("set_preferences", [](platform::App& app, const ArgReader& a) -> Answer {
            // The update is parsed by prefs::read_update; a rejection returns before any
            // preference changes.
            ARG(update, a.value<prefs::PreferencesUpdate>("update", prefs::read_update));
            auto view = prefs::set_preferences(app.state<prefs::PrefsState>(), shell::login_item(app), update);
            if (!view) return std::unexpected(view.error());
            return prefs::to_json(*view);
        });
        dialog("choose_download_dir", [](platform::App& app, const ArgReader&) -> Answer {
            auto chosen = app.dialogs().pick_folder(std::string(prefs::kChooseDownloadDirTitle));
            if (!chosen) return std::unexpected(chosen.error());
            auto view =
                prefs::choose_download_dir_with(app.state<prefs::PrefsState>(), shell::login_item(app), *chosen);
            if (!view) return std::unexpected(view.error());
            return prefs::to_json(*view);
        });
        return m;
    }();
    return t;
}

void answer(platform::Reply& reply, const Answer& a) {
    // A success is serialised compactly as the reply text; an error sends its message.
    if (a)
        reply.ok_json_text(dump_compact(*a));
    else
        reply.error(a.error());
}

void run(platform::App& app, const Command* cmd, const platform::Call& call, platform::Reply& reply) {
    ArgReader args(call.command, call.args);
    Answer a = [&]() -> Answer {
        // A null entry is an accepted name without an operation, answered "<name> is not available
        // yet in this build".
        if (!cmd) return unavailable(call.command);
        // Exceptions from argument reading or from the operation become error answers, so the
        // reply is always sent once.
        try {
            return cmd->op(app, args);
        } catch (const std::exception& e) {
            return fail(e.what());
        } catch (...) {
            return fail("the command failed");
        }
    }();
    answer(reply, a);
}

// The operations of modules not built yet answer this, never a made-up value.
const std::map<std::string_view, bool>& pending_modes() {
    // The bool is the name's async mode, used only to decide where the "not available" answer is
    // produced.
    static const std::map<std::string_view, bool> m = {
        {"saved_copy", false},
        {"set_approval_session", false}, {"pending_approvals", false}, {"answer_approval", false},
        {"update_status", false},        {"check_for_updates", false}, {"install_update", false},
        {"update_busy", false},          {"local_agents_present", false}, {"scan_local_agents", true},
        {"pack_local_skill", true},
    };
    return m;
}

}  // namespace

bool is_async(std::string_view command) {
    // The table takes precedence over pending_modes; a name in neither counts as synchronous.
    if (auto it = table().find(command); it != table().end()) return it->second.async;
    if (auto it = pending_modes().find(command); it != pending_modes().end()) return it->second;
    return false;
}

void dispatch(platform::App& app, platform::Call call, platform::Reply reply) {
    // The config command list is checked first, so a name missing from it gets "Command X not
    // found" and never reaches `run`.
    if (!config::is_command(call.command)) {
        reply.error(fmt::format("Command {} not found", call.command));
        return;
    }
    const auto it = table().find(call.command);
    const Command* cmd = it == table().end() ? nullptr : &it->second;
    // For example, "scan_local_agents" has no table entry, so cmd is null, but pending_modes marks
    // it async, so a blocking-pool task answers "scan_local_agents is not available yet in this
    // build".
    if (!is_async(call.command)) {
        run(app, cmd, call, reply);
        return;
    }
    // Every asynchronous command blocks (files, network): it runs on the blocking pool, whose
    // nested waits cannot deadlock (see core/runtime.hpp). One that waits for a person runs
    // on a lane of its own, so open dialogs never hold threads that other commands need.
    auto task = [&app, cmd, call = std::move(call), reply = std::move(reply)]() mutable { run(app, cmd, call, reply); };
    if (cmd && cmd->waits_for_person) rt::runtime().lane("dialogs", 1).spawn(std::move(task));
    else rt::runtime().spawn_blocking(std::move(task));
}

}  // namespace quillomar::dispatcher
