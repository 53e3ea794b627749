#include "navigation/sign_in.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "bridge/bridge.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "navigation/navigation.hpp"

namespace quillomar::navigation {

namespace {

// These keys are copied from the callback link into the target, and any of them in a query marks
// an address as a sign-in result.
constexpr std::array<std::string_view, 4> kCallbackKeys = {"code", "error", "error_code", "error_description"};

// Returns the first match only. The pointer points into `pairs` and is valid only while `pairs` is
// unchanged.
const std::string* first_value(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return &v;
    return nullptr;
}

bool same_origin(const Url& a, const Url& b) {
    const std::string origin = a.origin();
    // Opaque origins are never the same, not even as each other's "null".
    return origin != "null" && origin == b.origin();
}

}  // namespace

std::optional<SignInRewrite> sign_in_rewrite(const Site& site, const Url& authorize_url) {
    QueryPairs pairs = authorize_url.query_pairs();
    // The pointer points into `pairs`, so it is parsed here, before the loop below overwrites the
    // values.
    const std::string* redirect_to = first_value(pairs, "redirect_to");
    if (!redirect_to) return std::nullopt;
    auto redirect = Url::parse(*redirect_to);
    if (!redirect || !site.is_app_url(*redirect)) return std::nullopt;

    Url callback = *redirect;
    callback.set_path(kDesktopCallbackPath);
    callback.set_query(std::nullopt);
    // Every "redirect_to" pair is rewritten, not just the first, so no copy keeps its original
    // target.
    for (auto& [key, value] : pairs)
        if (key == "redirect_to") value = callback.href();

    Url browser = authorize_url;
    browser.set_query_pairs(pairs);
    // return_url is the redirect exactly as parsed, its query included.
    return SignInRewrite{std::move(browser), std::move(*redirect)};
}

void begin_sign_in(SignInState& state, const Site& site, const Url& authorize_url, platform::Opener& opener,
                   const std::function<void(const std::string& script)>& eval_in_main) {
    auto rewrite = sign_in_rewrite(site, authorize_url);
    if (!rewrite) {
        log_line("navigation", "sign-in redirect_to is missing or not an app URL; ignoring");
        return;
    }
    {
        // A newer sign-in replaces any earlier pending return address.
        std::lock_guard lock(state.mu);
        state.pending_return = std::move(rewrite->return_url);
    }
    // Even when open_externally refuses or fails, the return address stays stored and the notice
    // below is still sent.
    open_externally(opener, rewrite->browser_url);
    if (eval_in_main) eval_in_main(bridge::emit_js("externalAuth", Json{{"state", "open"}}));
}

bool is_auth_callback(const Url& link) {
    // The scheme, host and path must all match exactly; the query is not inspected.
    return link.scheme() == kDeepLinkScheme && link.has_host() && link.host() == "auth" && link.path() == "/callback";
}

Url callback_target(const Site& site, std::optional<Url> pending_return, const Url& link) {
    Url target;
    if (pending_return) {
        target = std::move(*pending_return);
    } else {
        target = site.start_url;
        target.set_path(kAppCallbackPath);
        target.set_query(std::nullopt);
    }
    std::string query = target.query().value_or("");
    for (const auto& pair : link.query_pairs()) {
        if (std::ranges::find(kCallbackKeys, pair.first) == kCallbackKeys.end()) continue;
        // Pairs follow whatever the query already holds, joined by "&" unless it is empty.
        if (!query.empty()) query += '&';
        query += form_urlencoded_serialize({pair});
    }
    target.set_query(query);
    return target;
}

namespace {

bool under(std::string_view path, std::string_view base) {
    // path[base.size()] is read only when path starts with base and is not equal to it, so it lies
    // inside path. "/auth/callback/x" is under "/auth/callback"; "/auth/callbacks" is not.
    return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

// A page of the sign-in callback, or an address that carries a sign-in result.
bool is_sign_in_result(const Url& url) {
    // Any query key from kCallbackKeys counts, so "/?code=1" is a result too.
    if (under(url.path(), kAppCallbackPath) || under(url.path(), kDesktopCallbackPath)) return true;
    return std::ranges::any_of(url.query_pairs(), [](const auto& pair) {
        return std::ranges::find(kCallbackKeys, pair.first) != kCallbackKeys.end();
    });
}

}  // namespace

DeepLinkRoute route_deep_link(const Site& site, const Url& link, std::optional<Url> pending_return) {
    DeepLinkRoute route;
    // Links of another scheme get no route at all, not even show_main.
    if (link.scheme() != kDeepLinkScheme) return route;
    route.show_main = true;
    if (is_auth_callback(link)) {
        // Only a sign-in this app started may finish: a callback link nobody waits for would
        // sign the user in with somebody else's code.
        if (pending_return) route.navigate = callback_target(site, std::move(pending_return), link);
        return route;
    }
    // Hosts other than "auth" and "open" only show the main window.
    if (!link.has_host() || link.host() != "open") return route;

    const QueryPairs pairs = link.query_pairs();
    const std::string* path = first_value(pairs, "path");
    // The path must be absolute and must not start with "//", which would resolve to another host.
    if (!path || path->empty() || !path->starts_with('/') || path->starts_with("//")) return route;
    auto resolved = Url::parse(*path, &site.start_url);
    if (resolved) {
        // "/\evil.example" reads as "//evil.example" on web schemes: another origin is no path.
        if (!same_origin(*resolved, site.start_url)) return route;
        // The sign-in's own pages and results come only through the callback link above.
        if (is_sign_in_result(*resolved)) return route;
        route.navigate = std::move(*resolved);
    }
    // The notice carries the raw text; it is also sent when the path did not resolve and nothing
    // is navigated.
    route.notice_path = *path;
    return route;
}

DeepLinkRoute handle_deep_link(SignInState& state, const Site& site, const Url& link) {
    std::optional<Url> pending;
    // Only callback links take the stored address, so an "open" link leaves a sign-in in progress
    // untouched. The exchange empties the slot, so a second callback link finds nothing.
    if (is_auth_callback(link)) {
        std::lock_guard lock(state.mu);
        pending = std::exchange(state.pending_return, std::nullopt);
    }
    return route_deep_link(site, link, std::move(pending));
}

std::vector<Url> parse_deep_link_payload(std::string_view payload) {
    auto json = parse_json(payload);
    if (!json || !json->is_array()) return {};
    std::vector<Url> links;
    // A single bad element discards the whole list, including links already parsed.
    for (const auto& item : *json) {
        if (!item.is_string()) return {};
        auto url = Url::parse(item.get<std::string>());
        if (!url) return {};
        links.push_back(std::move(*url));
    }
    return links;
}

}  // namespace quillomar::navigation
