// Downloads: the downloads in progress and the finished ones (what `reveal_download` looks
// up), web-view and native downloads with their page notice, file naming and fetching.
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
#include "core/url.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::platform {
struct DownloadRequest;
}  // namespace quillomar::platform

namespace quillomar::downloads {

struct ActiveDownload {
    std::string url;
    std::filesystem::path destination;
};

// Created empty at start-up, owned by the App.
struct Downloads {
    std::mutex active_mu;  // taken before finished_mu when both are needed
    // Keyed by the download's id, not its address: two downloads of one address are two entries.
    std::map<std::string, ActiveDownload> active;
    std::mutex finished_mu;
    std::map<std::string, std::filesystem::path> finished;  // id -> saved file
    std::atomic<std::uint64_t> next_id{0};
};

// Evaluates a script in the web view a download belongs to; any thread, never waits.
using PageScript = std::function<void(const std::string& script)>;
// The folder chosen in the preferences, read when a download needs it.
using ChosenDir = std::function<std::optional<std::filesystem::path>()>;

// The module's entry point: the record Downloads.
void install(ipc::Context& ctx);

// The saved file of a finished download (a copy taken under the lock), or nothing.
std::optional<std::filesystem::path> finished_file(Downloads& downloads, std::string_view id);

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
