/*
 * Registers the Downloads record and the reveal_download command, and looks up finished downloads
 * under their lock. It also routes the two kinds of download a window hands over: native ones are
 * queued on a background lane, and web-view ones are wired into the request's callbacks.
 */
#include "core/runtime.hpp"
#include "downloads/downloads.hpp"
#include "ipc/context.hpp"
#include "platform/opener.hpp"
#include "prefs/prefs.hpp"

namespace quillomar::downloads {

void install(ipc::Context& ctx) {
    auto& downloads = ctx.manage<Downloads>();
    // The lambda holds a reference to the managed prefs state and reads it on every call, so a
    // folder changed after start-up applies to later downloads.
    downloads.chosen_dir = [&prefs = ctx.state<prefs::PrefsState>()] { return prefs::get(prefs).download_dir; };

    ctx.handle("reveal_download", [&downloads](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("id"));
        auto done = reveal_download(c.opener(), downloads, id);
        if (!done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });
}

std::optional<std::filesystem::path> finished_file(Downloads& downloads, std::string_view id) {
    std::lock_guard lock(downloads.finished_mu);
    auto it = downloads.finished.find(std::string(id));
    if (it == downloads.finished.end()) return std::nullopt;
    return it->second;
}

Result<void> reveal_download(platform::Opener& opener, Downloads& downloads, std::string_view id) {
    auto path = finished_file(downloads, id);
    if (!path) return fail("unknown download");
    return opener.reveal(*path);
}

void download_url(Downloads& downloads, const Url& url, PageScript page) {
    // The folder is read on the calling thread before the task is queued, and the task carries its
    // own copy.
    auto chosen = downloads.chosen_dir ? downloads.chosen_dir() : std::nullopt;
    // `downloads` is captured by reference, so the managed record has to outlive every queued
    // transfer.
    rt::runtime().lane("downloads", 4).spawn([&downloads, chosen = std::move(chosen), url, page = std::move(page)] {
        start_native(downloads, chosen, url, page);
    });
}

void download_in_view(Downloads& downloads, PageScript page, platform::DownloadRequest& request) {
    handle_webview_download(downloads, downloads.chosen_dir, std::move(page), request);
}

}  // namespace quillomar::downloads
