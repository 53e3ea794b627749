/*
 * Runs both kinds of download and their bookkeeping: ids, the destinations reserved by web-view
 * downloads in flight, the finished map that reveal looks up, and the page notice. A web-view
 * download passes through two callbacks. The first picks a destination and enters it in `active`
 * under active_mu, and the second moves a success into `finished`. Native downloads fetch on the
 * calling thread and record only the finished file. Where both locks are taken, active_mu comes
 * first.
 */
#include <fmt/format.h>

#include <memory>

#include "bridge/bridge.hpp"
#include "core/log.hpp"
#include "downloads/downloads.hpp"
#include "core/fetch.hpp"
#include "core/download_name.hpp"
#include "platform/window.hpp"

namespace quillomar::downloads {

namespace fs = std::filesystem;

namespace {

// Expects active_mu to be held; it scans every in-flight destination.
bool reserved(const Downloads& downloads, const fs::path& path) {
    for (const auto& [id, entry] : downloads.active)
        if (entry.destination == path) return true;
    return false;
}

// Addresses can carry tokens in their query; the log gets the origin and the file name.
std::string loggable(const Url& url) { return url.origin() + "/…/" + download_name::file_name_from_url(url); }

}  // namespace

// fetch_add returns the previous value, so ids start at "dl-1", and concurrent callers get
// distinct numbers.
std::string take_id(Downloads& downloads) { return fmt::format("dl-{}", downloads.next_id.fetch_add(1) + 1); }

Json notice_payload(std::string_view id, const fs::path& saved, bool ok) {
    return Json{{"fileName", utf8_lossy(saved.filename().string())}, {"id", std::string(id)}, {"ok", ok}};
}

void notify_page(const PageScript& page, std::string_view id, const fs::path& saved, bool ok) {
    if (page) page(bridge::emit_js("download", notice_payload(id, saved, ok)));
}

std::optional<Started> webview_requested(Downloads& downloads, const std::optional<fs::path>& chosen_dir,
                                         std::string_view url, std::string_view suggested) {
    // Only the last path component of the suggestion is kept, so any directories in it are
    // dropped. A suggestion such as "a/" leaves an empty name and falls back to the address's file
    // name, or to "download" when the address does not parse.
    std::string name = fs::path(std::string(suggested)).filename().string();
    if (name.empty()) {
        auto parsed = Url::parse(url);
        name = parsed ? download_name::file_name_from_url(*parsed) : "download";
    }
    // The web view writes straight to its destination, so a name that another download in
    // flight was given is not free even while nothing is on disk yet.
    std::lock_guard lock(downloads.active_mu);
    // The lock spans choosing the path and inserting the entry, so two requests cannot both
    // reserve the same free name.
    auto path = download_name::prepare_path(chosen_dir, utf8_lossy(name),
                                            [&](const fs::path& p) { return reserved(downloads, p); });
    if (!path) {
        log_line("downloads", "cannot prepare download folder: " + path.error());
        return std::nullopt;
    }
    Started started{take_id(downloads), *path};
    downloads.active.insert_or_assign(started.id, ActiveDownload{std::string(url), started.destination});
    return started;
}

void webview_finished(Downloads& downloads, std::string_view id, bool ok, const PageScript& page) {
    std::lock_guard lock(downloads.active_mu);
    auto it = downloads.active.find(std::string(id));
    if (it == downloads.active.end()) return;
    // The destination is moved out before the entry is erased. finished_mu is then taken inside
    // active_mu, which keeps the lock order.
    const fs::path destination = std::move(it->second.destination);
    downloads.active.erase(it);
    if (ok) {
        std::lock_guard done(downloads.finished_mu);
        downloads.finished.insert_or_assign(std::string(id), destination);
    }
    // The page hears both failures and successes, while active_mu is still held.
    notify_page(page, id, destination, ok);
}

void handle_webview_download(Downloads& downloads, ChosenDir chosen_dir, PageScript page,
                             platform::DownloadRequest& request) {
    // Both steps belong to this one download object; a refused one has no id and ends quietly.
    auto id = std::make_shared<std::optional<std::string>>();
    // request.url is copied into the callback, so the callback does not depend on the request's
    // field later.
    request.decide_destination = [&downloads, chosen_dir = std::move(chosen_dir), url = request.url,
                                  id](std::string_view suggested) -> std::optional<std::string> {
        auto started = webview_requested(downloads, chosen_dir ? chosen_dir() : std::nullopt, url, suggested);
        if (!started) return std::nullopt;
        *id = started->id;
        return started->destination.string();
    };
    request.finished = [&downloads, page = std::move(page), id](Result<std::string> outcome) {
        // Any value in the outcome counts as success; its text is not used.
        if (*id) webview_finished(downloads, **id, outcome.has_value(), page);
    };
}

void start_native(Downloads& downloads, const std::optional<fs::path>& chosen_dir, const Url& url,
                  const PageScript& page) {
    // The id is taken before the folder is prepared, so a failed preparation still uses up a
    // number.
    const std::string id = take_id(downloads);
    auto path = download_name::prepare_path(chosen_dir, download_name::file_name_from_url(url));
    if (!path) {
        log_line("downloads", "cannot prepare download folder: " + path.error());
        return;
    }
    // A name taken meanwhile makes the file land under the next free numbered name.
    auto landed = http::fetch_to(url.href(), *path);
    if (landed) {
        std::lock_guard lock(downloads.finished_mu);
        downloads.finished.insert_or_assign(id, *landed);
    } else {
        log_line("downloads", loggable(url) + ": " + landed.error());
    }
    // On failure no file landed, so the notice names the prepared path instead.
    notify_page(page, id, landed ? *landed : *path, landed.has_value());
}

}  // namespace quillomar::downloads
