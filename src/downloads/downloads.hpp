// Downloads: the downloads in progress and the finished ones (what `reveal_download` looks
// up), web-view and native downloads with their page notice.
//
// Wiring: `install` registers `Downloads` (reading the download folder from the preferences)
// and `reveal_download`; the windows hand their downloads over through `download_url` and
// `download_in_view`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::platform {
struct DownloadRequest;
struct Opener;
}  // namespace quillomar::platform

namespace quillomar::downloads {

struct ActiveDownload {
    std::string url;
    std::filesystem::path destination;
};

// Evaluates a script in the web view a download belongs to; any thread, never waits.
using PageScript = std::function<void(const std::string& script)>;
// The folder chosen in the preferences, read when a download needs it.
using ChosenDir = std::function<std::optional<std::filesystem::path>()>;

// Created empty at start-up, owned by the App.
struct Downloads {
    std::mutex active_mu;  // taken before finished_mu when both are needed
    // Keyed by the download's id, not its address: two downloads of one address are two entries.
    std::map<std::string, ActiveDownload> active;
    std::mutex finished_mu;
    std::map<std::string, std::filesystem::path> finished;  // id -> saved file
    std::atomic<std::uint64_t> next_id{0};
    ChosenDir chosen_dir;  // none: no folder was chosen
};

// The module's entry point: the record Downloads and the command `reveal_download`.
void install(ipc::Context& ctx);

// The saved file of a finished download (a copy taken under the lock), or nothing.
std::optional<std::filesystem::path> finished_file(Downloads& downloads, std::string_view id);

// `reveal_download`: shows the finished download's file selected in its folder. Errors:
// "unknown download", or the opener's own text (a deleted file included).
Result<void> reveal_download(platform::Opener& opener, Downloads& downloads, std::string_view id);

// ---- what the windows hand over (on the main thread)

// An address a window asked to download: fetched on the downloads lane (transfers may be
// long, and wait there in turn) into the folder chosen by then; `page` hears how it ended.
void download_url(Downloads& downloads, const Url& url, PageScript page);
// A web view's own download: `request` is filled in to save into the download folder.
void download_in_view(Downloads& downloads, PageScript page, platform::DownloadRequest& request);

// "dl-" and the next number of the run.
std::string take_id(Downloads& downloads);

// The "download" notice's payload: {"fileName", "id", "ok"}.
Json notice_payload(std::string_view id, const std::filesystem::path& saved, bool ok);
void notify_page(const PageScript& page, std::string_view id, const std::filesystem::path& saved, bool ok);

struct Started {
    std::string id;
    std::filesystem::path destination;
};

// A web view asks where to save `url` (`suggested`: its file name for it, may be empty).
// Answers the id and a free path in the download folder, reserved against the other
// downloads in flight, or nothing when the folder cannot be made (printed; no id is taken).
std::optional<Started> webview_requested(Downloads& downloads, const std::optional<std::filesystem::path>& chosen_dir,
                                         std::string_view url, std::string_view suggested);
// The web view ended download `id`: a success is recorded as finished; either outcome is
// told to the page. An id that is not in flight does nothing.
void webview_finished(Downloads& downloads, std::string_view id, bool ok, const PageScript& page);

// Fills in a web view's download request with the two steps above.
void handle_webview_download(Downloads& downloads, ChosenDir chosen_dir, PageScript page,
                             platform::DownloadRequest& request);

// Downloads `url` into the download folder on the calling thread (it may take as long as the
// transfer does) and tells `page` how it ended.
void start_native(Downloads& downloads, const std::optional<std::filesystem::path>& chosen_dir, const Url& url,
                  const PageScript& page);

}  // namespace quillomar::downloads
