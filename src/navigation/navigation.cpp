/*
 * Holds the pure URL decisions used by the window hooks, plus the one call that launches external
 * handlers. classify tests scheme groups in a fixed order. Internal schemes and embedded pages are
 * allowed, then the probe scheme is checked, then web addresses split into sign-in, media or
 * allow; anything else is external. top_level_allowed and popup_allowed gate in-app loading by app
 * address and host list. open_externally checks may_open_externally before calling the opener and
 * logs refusals and failures using loggable addresses.
 */
#include "navigation/navigation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quillomar::navigation {

namespace {

bool is_web(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// The address for a log line: no user info, query or fragment, which may carry secrets.
std::string loggable(const Url& url) {
    // Web addresses are stripped by http::redact_url; for other schemes only the query and
    // fragment are removed here.
    if (is_web(url)) return http::redact_url(url.href());
    Url copy = url;
    copy.set_query(std::nullopt);
    copy.set_fragment(std::nullopt);
    return copy.href();
}

}  // namespace

NavClass classify(const Url& url) {
    const std::string& scheme = url.scheme();
    // These schemes are tested before the web checks, so an embedded page is allowed even if it
    // would otherwise match the sign-in or media rules.
    if (scheme == "ipc" || scheme == "data" || scheme == "blob" || scheme == "about" || scheme == "asset" ||
        is_embedded_page(url))
        return NavClass::Allow;
    if (scheme == kProbeScheme) return NavClass::Probe;
    if (is_web(url)) {
        const std::string& host = url.host();
        // Byte comparison of the host's end: the provider's bare domain does not match.
        if (host.size() >= kAuthDomainSuffix.size() && host.ends_with(kAuthDomainSuffix) &&
            url.path() == kAuthorizePath)
            return NavClass::SignIn;
        if (is_media(url)) return NavClass::Media;
        return NavClass::Allow;
    }
    return NavClass::External;
}

bool is_media(const Url& url) {
    // Opaque paths and addresses without segments have no file name to test.
    if (url.has_opaque_path() || url.path_segments().empty()) return false;
    const std::string& segment = url.path_segments().back();
    const auto dot = segment.rfind('.');
    // "clip.MP4" gives "mp4", which matches; "a.tar.gz" gives "gz", which does not. No dot, or a
    // dot at the very end, is never media.
    if (dot == std::string::npos || dot + 1 == segment.size()) return false;
    const std::string ext = ascii_lower(segment.substr(dot + 1));
    return std::ranges::find(kMediaExtensions, ext) != kMediaExtensions.end();
}

bool top_level_allowed(const Site& site, const Url& url) {
    // Non-web addresses always pass here; classify and the other hooks decide what happens to
    // them.
    if (!is_web(url)) return true;
    if (site.is_app_url(url)) return true;
    const std::string& host = url.host();
    for (std::string_view domain : kPopupAllowedDomains) {
        if (host == domain) return true;
        // A host passes only as the domain itself or under it after a dot: for domain "d.com",
        // "a.d.com" passes but "ad.com" does not.
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

bool popup_allowed(const Site& site, const Url& url) {
    // Only the exact text "about:blank" passes; any other about: address is refused.
    if (url.scheme() == "about") return url.href() == "about:blank";
    return is_web(url) && top_level_allowed(site, url);
}

bool may_open_externally(const Url& url) {
    const std::string& s = url.scheme();
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

void open_externally(platform::Opener& opener, const Url& url) {
    // A page must not make the system open local files or arbitrary scheme handlers.
    if (!may_open_externally(url)) {
        log_line("navigation",
                 fmt::format("refused to open {} externally: not a web, mail or phone address", loggable(url)));
        return;
    }
    // A failed open is only logged, so callers never learn of it.
    auto opened = opener.open(url.href());
    if (!opened) log_line("navigation", fmt::format("could not open {} externally: {}", loggable(url), opened.error()));
}

}  // namespace quillomar::navigation
