// The site: the one web service the program shows (its start URL, the two host names that
// belong to it, whether it runs against a local development server; loaded once, then
// read-only), and the one rule for which pages are the app's own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"

namespace quillomar {

// The built-in shell configuration: production start URL (a build setting) and local dev.
inline constexpr const char* kProductionShellConfig = "{\"startUrl\":\"" QUILLOMAR_PRODUCTION_URL "\"}";
inline constexpr const char* kLocalShellConfig = "{\"startUrl\":\"http://localhost:3015\"}";

// The two names of a local development server: one is the twin of the other.
inline constexpr std::array<std::string_view, 2> kLoopbackTwins = {"localhost", "127.0.0.1"};

struct Site {
    Url start_url;
    // Start URL's host, then its twin: with/without "www.", or the other loopback name while
    // developing locally.
    std::array<std::string, 2> hosts;
    bool local_dev = false;

    // From QUILLOMAR_ENV and QUILLOMAR_URL. The error is one of the fatal start-up texts.
    static Result<Site> load();
    // The same from given values (nullopt = unset) and shell configuration texts.
    static Result<Site> load_from(const std::optional<std::string>& env_value,
                                  const std::optional<std::string>& url_value,
                                  const char* production_config = kProductionShellConfig,
                                  const char* local_config = kLocalShellConfig);

    // The service's own web addresses (not the embedded pages; see is_app_page): the start
    // URL's scheme and port on one of its two hosts. Another scheme or port of the same host
    // is somebody else's origin.
    bool is_app_url(const Url& url) const;
};

// Whether the address is one of the embedded pages (the application page scheme).
bool is_embedded_page(const Url& url);
bool is_embedded_page(std::string_view url);

// Whether a page is one of the app's own: an embedded page or an app address of the site.
// Every check of "is this our page" (notices, local files, command permissions, the media
// base) goes through this or is_embedded_page.
bool is_app_page(const Site& site, const Url& url);
bool is_app_page(const Site& site, std::string_view url);
// The same rule for the value of an Origin header ("https://host[:port]"): true only for an
// exact origin of an app page, never for "null" or a text with a path.
bool is_app_origin(const Site& site, std::string_view origin);

// The same rule for a page script: a JavaScript expression over `window.location` that is
// true exactly on the pages is_app_page accepts.
std::string app_page_js(const Site& site);

}  // namespace quillomar
