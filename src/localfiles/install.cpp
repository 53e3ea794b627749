/*
 * Registers three IPC commands on the context. Each is a lambda that reads its named arguments
 * with IPC_ARG, calls one localfiles function with the bound-folder state, and returns either the
 * call's error or its JSON. The LocalFiles object and the Folders state are captured by reference,
 * so the handlers rely on both outliving the context's use of them.
 */
#include "folders/folders.hpp"
#include "ipc/context.hpp"
#include "localfiles/hash.hpp"
#include "localfiles/save.hpp"
#include "localfiles/upload.hpp"

namespace quillomar::localfiles {

void install(ipc::Context& ctx) {
    auto& local = ctx.manage<LocalFiles>();
    auto& bound = ctx.state<folders::Folders>();

    ctx.handle("hash_file", [&local, &bound](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("bindingId"));
        IPC_ARG(rel, a.text("relPath"));
        auto facts = hash_file(local, bound, id, rel);
        if (!facts) return std::unexpected(facts.error());
        return facts->to_json();
    });
    ctx.handle("upload_parts", [&bound](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("bindingId"));
        IPC_ARG(rel, a.text("relPath"));
        IPC_ARG(upload_id, a.text("uploadId"));
        IPC_ARG(part_size, a.u64("partSize"));
        IPC_ARG(parts, a.list<PartUrl>("parts", read_part_url));
        // Progress reported by upload_parts goes out as "uploadProgress" notices on the context
        // that received the call, while the upload runs.
        auto emit = [&notices = c.notices()](const Json& payload) { notices.emit("uploadProgress", payload); };
        auto done = upload_parts(bound, id, rel, upload_id, part_size, parts, emit);
        if (!done) return std::unexpected(done.error());
        // A finished upload has nothing to report, so success is a JSON null.
        return OrderedJson(nullptr);
    });
    ctx.handle("save_to_folder", [&bound](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("bindingId"));
        IPC_ARG(rel_dir, a.text("relDir"));
        IPC_ARG(url, a.text("url"));
        IPC_ARG(file_name, a.text("fileName"));
        auto saved = save_to_folder(bound, id, rel_dir, url, file_name);
        if (!saved) return std::unexpected(saved.error());
        return saved->to_json();
    });
}

}  // namespace quillomar::localfiles
