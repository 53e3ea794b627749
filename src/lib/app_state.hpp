// The shell's own state record: the site, the sign-in return address, downloads, the last
// in-app address per window, the shared page zoom and the numbered-window counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/url.hpp"
#include "lib/site.hpp"
#include "navigation/sign_in.hpp"

namespace quillomar {

struct AppState {
    explicit AppState(Site s) : site(std::move(s)) {}

    const Site site;

    navigation::SignInState sign_in;  // the return address of a browser sign-in

    std::mutex downloads_mu;  // taken before finished_mu when both are needed
    std::map<std::string, std::pair<std::string, std::filesystem::path>> active_downloads;  // url -> (id, dest)
    std::mutex finished_mu;
    std::map<std::string, std::filesystem::path> finished_downloads;  // id -> saved file
    std::atomic<std::uint64_t> next_download_id{0};

    std::mutex last_urls_mu;
    std::map<std::string, Url> last_urls;  // window label -> last in-app address

    std::mutex zoom_mu;
    double zoom = 1.0;

    std::atomic<std::uint32_t> window_seq{0};
};

}  // namespace quillomar
