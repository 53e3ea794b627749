/*
 * Display-free rules for windows: how window labels are handed out, when a main window counts as
 * undersized, and how the last in-app address is read back and written out. `restored_url` and
 * `last_url_text` are the read and write halves of the same file: the writer strips sign-in
 * results from the query, and the reader refuses anything that is not an app address or lies under
 * "/auth/", falling back to the start URL.
 */
#include "app/window_rules.hpp"

#include <algorithm>
#include <array>

#include "core/files.hpp"
#include "core/utf8.hpp"

namespace quillomar::windows {

// fetch_add returns the old value, so a counter at 0 gives the prefix followed by "1" and leaves 1
// behind; the counter never moves while no main window exists.
std::string next_label(bool main_exists, std::atomic<std::uint32_t>& window_seq) {
    if (!main_exists) return std::string(platform::kMainWindow);
    return std::string(platform::kNumberedWindowPrefix) + std::to_string(window_seq.fetch_add(1) + 1);
}

// A scale that is zero, negative or NaN never asks for a reset. Example: 1100 x 800 physical at
// scale 1.0 is below 1200 wide, so it is small, but a 1366 x 768 work area is below 1440 x 900 and
// the answer is false; 2400 x 1500 at scale 2.0 is 1200 x 750 logical and is not small.
bool needs_reset(std::uint32_t w, std::uint32_t h, double scale, std::optional<std::pair<int, int>> work_area) {
    if (!(scale > 0)) return false;
    const bool small = w / scale < kMinWidth || h / scale < kMinHeight;
    if (!small) return false;
    if (work_area && (work_area->first < kDefaultWidth || work_area->second < kDefaultHeight)) return false;
    return true;
}

std::optional<std::filesystem::path> last_url_path() {
    auto dir = files::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "last-url";
}

namespace {

bool under_auth(const Url& url) { return url.path().starts_with("/auth/"); }

}  // namespace

Url restored_url(const Site& site, bool url_override, const std::optional<std::filesystem::path>& file) {
    if (url_override || !file) return site.start_url;
    // At most 64 KiB is read; a read failure falls back to the start URL.
    auto text = files::read_file(*file, 64 * 1024);
    if (!text) return site.start_url;
    auto url = Url::parse(utf8::trim_ascii(*text));
    // Surrounding ASCII whitespace is trimmed first; an unparsable, non-app or "/auth/" address
    // falls back to the start URL.
    if (!url || !site.is_app_url(*url) || under_auth(*url)) return site.start_url;
    return *url;
}

bool persistable(std::string_view label, const Url& url) { return label == platform::kMainWindow && !under_auth(url); }

// Example: "?code=abc&tab=2" becomes "?tab=2", "?code=abc" loses its query entirely, and a query
// with none of the four keys keeps its href untouched without being serialized again.
std::string last_url_text(const Url& url) {
    static constexpr std::array<std::string_view, 4> kSecretKeys = {"code", "error", "error_code", "error_description"};
    if (!url.query()) return url.href();
    auto pairs = url.query_pairs();
    std::vector<std::pair<std::string, std::string>> kept;
    bool dropped = false;
    for (auto& [k, v] : pairs) {
        if (std::find(kSecretKeys.begin(), kSecretKeys.end(), k) != kSecretKeys.end())
            dropped = true;
        else
            kept.emplace_back(k, v);
    }
    if (!dropped) return url.href();
    Url copy = url;
    if (kept.empty())
        copy.set_query(std::nullopt);
    else
        copy.set_query(form_urlencoded_serialize(kept));
    return copy.href();
}

// The result of the atomic write is discarded, so a failed write leaves the previous file in place
// and is not reported.
void write_last_url(const std::filesystem::path& file, const Url& url) {
    (void)files::atomic_write(file, last_url_text(url), files::WriteOptions{.create_parents = true});
}

}  // namespace quillomar::windows
