// The one web service the program shows: its start URL, the two host names that belong to
// it, and whether it runs against a local development server. Loaded once, then read-only.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/url.hpp"

namespace quillomar {

// The built-in shell configuration: production start URL (a build setting) and local dev.
inline constexpr const char* kProductionShellConfig = "{\"startUrl\":\"" QUILLOMAR_PRODUCTION_URL "\"}";
inline constexpr const char* kLocalShellConfig = "{\"startUrl\":\"http://localhost:3015\"}";

struct Site {
    Url start_url;
    std::array<std::string, 2> hosts;  // start URL's host, then its twin with/without "www."
    bool local_dev = false;

    // From QUILLOMAR_ENV and QUILLOMAR_URL. The error is one of the fatal start-up texts.
    static Result<Site> load();
    // The same from given values (nullopt = unset) and shell configuration texts.
    static Result<Site> load_from(const std::optional<std::string>& env_value,
                                  const std::optional<std::string>& url_value,
                                  const char* production_config = kProductionShellConfig,
                                  const char* local_config = kLocalShellConfig);

    bool is_app_url(const Url& url) const;
    bool is_same_site(const Url& url) const;
};

}  // namespace quillomar
