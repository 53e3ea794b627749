// One sync pass: the links report, the outputs request and the saving of new outputs.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/chrono_lite.hpp"
#include "core/text.hpp"
#include "service/service_api.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "core/download_name.hpp"
#include "core/fetch.hpp"
#include "core/utf8.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kGroupChars = 80;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Whether a failed download may work later: the network, the disk, or a service that is busy
// or failing for now. Any other answer refuses the address itself and will refuse it again.
bool may_pass(std::string_view error) {
    const auto status = http::failed_status(error);
    return !status || *status >= 500 || *status == 408 || *status == 429;
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) return s.substr(0, i);
    }
    return s;
}

// A title or group: its first characters, trimmed, or `fallback`.
std::string shortened(std::string_view text, std::size_t chars, std::string_view fallback) {
    std::string_view t = utf8::trim_white_space(first_chars(text, chars), utf8::Form::loose);
    return std::string(t.empty() ? fallback : t);
}

// What one save will do, decided from the item alone. A failure here is final for the item:
// the same item fails the same way every time.
struct Plan {
    std::string url, rel_dir, file_name;
};

Result<Plan> plan_save(const OutputItem& item) {
    auto url = Url::parse(item.url);
    if (!url) return fail("invalid URL");
    if (url->scheme() != "https") return fail("only https results are saved");
    const std::string name = output_file_name(item, output_extension(url->path(), item.type));
    const auto kind = folders::media_type(name);
    if (!kind || (*kind != "image" && *kind != "video" && *kind != "audio")) return fail("not a media file");
    return Plan{url->href(), std::string(kOutputsFolder) + "/" + output_group_name(item), name};
}

// The one place the sync downloads: the first free name for `name` in `dir`, written through
// the directory's descriptor so that a link swapped in at its path cannot lead the file out
// of the folder. The download itself never replaces a file and refuses to leave https on a
// redirect.
Result<fs::path> fetch_into(const folders::ConfinedDir& dir, std::string_view name, std::string_view url,
                            const http::FetchOptions& options) {
    const std::string free_name = download_name::unique_path(dir.path, name).filename().string();
    auto landed = http::fetch_to(url, dir.fd.get(), free_name, options);
    if (!landed) return fail(landed.error());
    return dir.path / *landed;
}

// The steps of a save that touch the disk and the network; a failure here may pass.
Result<std::string> carry_out(const fs::path& folder, const Plan& plan, const http::FetchOptions& options = {}) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return fail("folder not found");
    auto dir = folders::open_dir_creating(root, plan.rel_dir);
    if (!dir) return fail(dir.error());
    auto landed = fetch_into(*dir, plan.file_name, plan.url, options);
    if (!landed) return fail(landed.error());
    fs::path rel = landed->lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") rel = *landed;
    return files::path_text(rel);
}

// Sends the links report; true when the service took it.
bool report_links(const http::Client& client, std::string_view origin, std::string_view token,
                  const std::vector<folders::TargetSnapshot>& snaps) {
    Json links = Json::array();
    for (const auto& s : snaps) {
        Json link = Json::object();
        link["target"] = s.target;
        link["folderLabels"] = s.labels;
        link["writeBack"] = s.write_back;
        link["readOnly"] = s.read_only;
        links.push_back(std::move(link));
    }
    Json body = Json::object();
    body["links"] = std::move(links);
    auto request = service::service_request(origin, token, {"PUT", std::string(kLinksPath), {}, std::move(body)});
    if (!request) return false;
    auto response = client.answer(*request, http::status_only());
    return response && is_2xx(response->status);
}

}  // namespace

std::string output_extension(std::string_view url_path, std::string_view type) {
    const auto slash = url_path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
    const auto dot = segment.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        const std::string_view ext = segment.substr(dot + 1);
        if (ext.size() >= 2 && ext.size() <= 4) return ascii_lower(ext);
    }
    if (type == "video") return "mp4";
    if (type == "audio") return "mp3";
    return "png";
}

std::string output_file_name(const OutputItem& item, std::string_view extension) {
    return download_name::fit_name(
        download_name::sanitize(shortened(item.title, kTitleChars, "Result") + "." + std::string(extension)));
}

std::string output_group_name(const OutputItem& item) {
    return download_name::fit_name(download_name::sanitize(shortened(item.group, kGroupChars, "Results")),
                                   download_name::kMaxNameBytes);
}

Result<std::string> save(const fs::path& folder, const OutputItem& item) {
    auto plan = plan_save(item);
    if (!plan) return fail(plan.error());
    return carry_out(folder, *plan);
}

namespace {

using Wanted = std::vector<const folders::TargetSnapshot*>;
using Picked = std::vector<const OutputItem*>;

// Targets that are no longer bound lose their state.
void forget_gone_targets(Sync& sync, const std::vector<folders::TargetSnapshot>& snaps) {
    std::set<std::string_view> present;
    for (const auto& s : snaps) present.insert(s.target);
    std::lock_guard lock(sync.store_mu);
    if (std::erase_if(sync.store.targets, [&](const auto& e) { return !present.contains(e.first); }) > 0)
        ++sync.revision;
}

// The outputs request: each wanted target, from a little before what it last saw.
Json outputs_body(Sync& sync, const Wanted& wanted) {
    Json asked = Json::array();
    {
        std::lock_guard lock(sync.store_mu);
        for (const auto* w : wanted) {
            Json element = Json::object();
            element["target"] = w->target;
            element["since"] = nullptr;
            auto it = sync.store.targets.find(w->target);
            if (it != sync.store.targets.end() && it->second.primed && it->second.since)
                element["since"] = chrono_lite::minus(*it->second.since, kOverlapSeconds);
            asked.push_back(std::move(element));
        }
    }
    Json body = Json::object();
    body["targets"] = std::move(asked);
    return body;
}

// The service's outputs; nothing (and no error) when the answer passed the client's cap.
Result<std::optional<Outputs>> fetch_outputs(const http::Client& client, const std::string& origin,
                                             const std::string& token, Json body) {
    auto request = service::service_request(origin, token, {"POST", std::string(kOutputsPath), {}, std::move(body)});
    if (!request) return fail("outputs failed: " + request.error());
    auto response = client.answer(*request);
    if (!response) return fail("outputs failed: " + response.error());
    if (!is_2xx(response->status)) return fail(fmt::format("outputs returned HTTP {}", response->status));
    if (response->too_large()) return std::optional<Outputs>();  // the client says so once
    if (response->body_error) return fail("outputs failed: " + *response->body_error);
    auto outputs = parse_outputs(response->body);
    if (!outputs) return fail("bad outputs: " + outputs.error());
    for (const auto& skipped : outputs->skipped) log_line("sync", "skipped an output: " + skipped);
    return std::optional<Outputs>(std::move(*outputs));
}

// True when the target was primed before; otherwise the first answer only records what
// exists already.
bool was_primed(Sync& sync, const std::string& target, const Picked& picked, const std::string& now) {
    std::lock_guard lock(sync.store_mu);
    auto it = sync.store.targets.find(target);
    if (it != sync.store.targets.end() && it->second.primed) return true;
    TargetState& st = sync.store.targets[target];
    for (const auto* item : picked) st.keys.push_back(item->key);
    st.primed = true;
    st.since = now;
    ++sync.revision;
    return false;
}

struct Saved {
    std::size_t passing_failures = 0;  // outputs that failed for a reason that may pass
    bool stopped = false;
};

// Saves the target's outputs not saved or refused before.
Saved save_new(Sync& sync, const folders::TargetSnapshot& w, const Picked& picked, const http::FetchOptions& fetch,
               std::stop_token stop) {
    Saved out;
    for (const auto* item : picked) {
        if (stop.stop_requested()) {
            out.stopped = true;
            break;
        }
        {
            std::lock_guard lock(sync.store_mu);
            auto it = sync.store.targets.find(w.target);
            if (it != sync.store.targets.end() &&
                (it->second.keys.contains(item->key) || it->second.refused.contains(item->key)))
                continue;
        }
        auto plan = plan_save(*item);
        auto saved = plan ? carry_out(w.output_folder->path, *plan, fetch) : Result<std::string>(fail(plan.error()));
        if (!saved) {
            log_line("sync", fmt::format("could not save {}: {}", http::redact_url(item->url), saved.error()));
            if (plan && may_pass(saved.error())) {
                ++out.passing_failures;
            } else {
                std::lock_guard lock(sync.store_mu);
                sync.store.targets[w.target].refused.insert(item->key);
            }
            continue;
        }
        std::lock_guard lock(sync.store_mu);
        if (sync.store.copies.size() > kMaxCopies) sync.store.copies.clear();
        sync.store.copies.insert_or_assign(item->url, SavedCopy{w.output_folder->binding_id, std::move(*saved)});
        sync.store.targets[w.target].keys.push_back(item->key);
        ++sync.revision;
    }
    return out;
}

// After the saves: the kept keys and refusals trimmed to what the answer listed, and the
// target's "since" moved on unless an output may still be saved from the old one.
void settle_target(Sync& sync, const std::string& target, const std::unordered_set<std::string_view>& listed,
                   const Saved& saved, const std::string& now) {
    std::lock_guard lock(sync.store_mu);
    auto it = sync.store.targets.find(target);
    if (it == sync.store.targets.end()) return;
    TargetState& st = it->second;
    const std::size_t keys_before = st.keys.size();
    st.keys.keep_newest(kMaxKeys, listed);
    if (st.keys.size() != keys_before) ++sync.revision;
    std::erase_if(st.refused, [&](const std::string& key) { return !listed.contains(key); });
    if (saved.stopped) return;
    if (saved.passing_failures > 0) {
        if (++st.held_passes < kMaxHeldPasses) return;
        log_line("sync", fmt::format("gave up on {} output(s) that could not be saved in {} passes",
                                     saved.passing_failures, kMaxHeldPasses));
    }
    st.held_passes = 0;
    if (st.since != now) {
        st.since = now;
        ++sync.revision;
    }
}

}  // namespace

Result<void> pass(Sync& sync, const Deps& deps, const http::Client& client, std::stop_token stop) {
    if (!deps.access.settled.load()) return {};
    const auto token = deps.device_token ? deps.device_token() : std::nullopt;
    if (!token) return {};
    const std::string origin = deps.origin ? deps.origin() : std::string();
    const auto snaps = folders::snapshot(deps.folders);

    if (sync.links_dirty.exchange(false) && !report_links(client, origin, *token, snaps))
        sync.links_dirty.exchange(true);
    forget_gone_targets(sync, snaps);

    Wanted wanted;
    for (const auto& s : snaps)
        if (s.write_back && s.output_folder) wanted.push_back(&s);
    if (wanted.empty()) {
        persist(sync, deps.store);
        return {};
    }

    auto outputs = fetch_outputs(client, origin, *token, outputs_body(sync, wanted));
    if (!outputs) return fail(outputs.error());
    if (!*outputs) return {};

    // The downloads keep the stall guard of the pass's client: a trickling file ends and is retried later.
    http::FetchOptions fetch;
    fetch.low_speed_limit = client.options().low_speed_limit;
    fetch.low_speed_time = client.options().low_speed_time;
    std::unordered_map<std::string_view, Picked> by_target;
    for (const auto& item : (*outputs)->items) by_target[item.target].push_back(&item);
    const Picked none;

    for (const auto* w : wanted) {
        if (stop.stop_requested()) break;
        const auto found = by_target.find(w->target);
        const auto& picked = found == by_target.end() ? none : found->second;
        if (!was_primed(sync, w->target, picked, (*outputs)->now)) continue;

        // Keys the next answer may list again; evicting one of them would save its output twice.
        std::unordered_set<std::string_view> listed;
        for (const auto* item : picked) listed.insert(item->key);
        // "since" is held at its old value while an output could not be saved for a reason that
        // may pass, so the next request, asking from there, lists that output again.
        const Saved saved = save_new(sync, *w, picked, fetch, stop);
        settle_target(sync, w->target, listed, saved, (*outputs)->now);
    }

    persist(sync, deps.store);
    return {};
}

}  // namespace quillomar::sync
