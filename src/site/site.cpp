/*
 * Holds the site settings chosen at start-up and answers, from them, whether an address, an Origin
 * header value or, in page script, window.location belongs to the app. load_from takes the start
 * URL from QUILLOMAR_URL, or else from the built-in JSON for the chosen environment, then fixes
 * the two hosts once. Every later check compares against start_url and hosts. is_app_origin and
 * app_page_js restate the is_app_page rule for their own input forms.
 */
#include "site/site.hpp"

#include <algorithm>

#include "core/env.hpp"
#include "core/json.hpp"
#include "platform/scheme.hpp"

namespace quillomar {

namespace {

std::array<std::string, 2> hosts_of(const Url& url, bool local_dev) {
    std::string host = url.host();
    if (local_dev && host == kLoopbackTwins[0]) return {host, std::string(kLoopbackTwins[1])};
    if (local_dev && host == kLoopbackTwins[1]) return {host, std::string(kLoopbackTwins[0])};
    std::string twin = host.starts_with("www.") ? host.substr(4) : "www." + host;
    return {host, twin};
}

}  // namespace

Result<Site> Site::load() { return load_from(env::get("QUILLOMAR_ENV"), env::get("QUILLOMAR_URL")); }

Result<Site> Site::load_from(const std::optional<std::string>& env_value, const std::optional<std::string>& url_value,
                             const char* production_config, const char* local_config) {
    Site site;
    // Any value of QUILLOMAR_ENV other than exactly "local", or none at all, means production;
    // with QUILLOMAR_URL set, this flag still decides the loopback twins.
    site.local_dev = env_value && *env_value == "local";
    if (url_value) {
        auto url = Url::parse(*url_value);
        if (!url) return fail("QUILLOMAR_URL must be a valid URL: " + url.error());
        site.start_url = std::move(*url);
    } else {
        auto config = parse_json(site.local_dev ? local_config : production_config);
        if (!config) return fail("shell config must be valid JSON: " + config.error());
        if (!config->is_object() || !config->contains("startUrl") || !(*config)["startUrl"].is_string())
            return fail("shell config must be valid JSON: missing field `startUrl`");
        auto url = Url::parse((*config)["startUrl"].get<std::string>());
        if (!url) return fail("startUrl must be a valid URL: " + url.error());
        site.start_url = std::move(*url);
    }
    site.hosts = hosts_of(site.start_url, site.local_dev);
    return site;
}

bool Site::is_app_url(const Url& url) const {
    if (url.scheme() != "http" && url.scheme() != "https") return false;
    // A start URL without a host (a "data:" override) owns no web host at all.
    if (!start_url.has_host() || !url.has_host()) return false;
    if (url.scheme() != start_url.scheme()) return false;
    if (url.port_or_known_default() != start_url.port_or_known_default()) return false;
    const std::string host = url.host();
    return host == hosts[0] || host == hosts[1];
}

bool is_embedded_page(const Url& url) { return url.scheme() == platform::kAppPageScheme; }

bool is_embedded_page(std::string_view url) {
    auto parsed = Url::parse(url);
    return parsed && is_embedded_page(*parsed);
}

bool is_app_page(const Site& site, const Url& url) { return is_embedded_page(url) || site.is_app_url(url); }

bool is_app_page(const Site& site, std::string_view url) {
    auto parsed = Url::parse(url);
    return parsed && is_app_page(site, *parsed);
}

bool is_app_origin(const Site& site, std::string_view origin) {
    auto parsed = Url::parse(origin);
    // Exactly scheme, host and port: no user, path, query or fragment slipped in.
    // (A special scheme's address gets its "/" path; the embedded page scheme's does not.)
    return parsed && parsed->href() == std::string(origin) + (parsed->is_special() ? "/" : "") &&
           parsed->username().empty() && parsed->password().empty() && is_app_page(site, *parsed);
}

std::string app_page_js(const Site& site) {
    // A start URL without a host leaves the list empty, so in the page only the embedded scheme
    // matches.
    Json origins = Json::array();
    if (site.start_url.has_host()) {
        const std::string port = site.start_url.port() ? ":" + std::to_string(*site.start_url.port()) : "";
        for (const auto& host : site.hosts) origins.push_back(site.start_url.scheme() + "://" + host + port);
    }
    const std::string embedded = json_quote(std::string(platform::kAppPageScheme) + ":");
    // `origin` is "null" in sandboxed and opaque documents, so they never match.
    return "(function (l) {\n"
           "  return l.protocol === " +
           embedded + " || " + dump_compact(origins) +
           ".indexOf(l.origin) >= 0;\n"
           "})(window.location)";
}

}  // namespace quillomar
