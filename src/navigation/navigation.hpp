// The navigation policy of the app windows: pure decisions over a parsed URL, and the one
// place that hands an address to the system's default handler.
//
// For the window hooks (shell): WebKitGTK asks the navigation hook for frame navigations
// too. The policy is for top-level navigations only: a sub-frame navigation is left to the
// web view as it is, and never starts an external open or a native download.
#pragma once

#include <array>
#include <string_view>

#include "core/url.hpp"
#include "platform/opener.hpp"
#include "site/site.hpp"

namespace quillomar::navigation {

// What a top-level navigation of a main or numbered window is.
enum class NavClass {
    Allow,     // the web view loads it
    Probe,     // a compatibility-probe report: record it, cancel the navigation
    SignIn,    // the auth provider's authorize page: begin_sign_in, cancel
    Media,     // a media or archive file: native download, cancel
    External,  // another application's address: open_externally, cancel
};

// The scheme of compatibility-probe reports.
inline constexpr std::string_view kProbeScheme = "quillomar-probe";
// A dot and the hosted auth provider's domain: hosts strictly below it serve the sign-in.
inline constexpr std::string_view kAuthDomainSuffix = ".supabase.co";
inline constexpr std::string_view kAuthorizePath = "/auth/v1/authorize";
// Outside hosts whose pages may open inside the app (popups of checkout and social sign-in):
// the domain itself or any host below it, tested in this order.
inline constexpr std::array<std::string_view, 4> kPopupAllowedDomains = {
    "stripe.com",
    "stripe.network",
    "x.com",
    "twitter.com",
};
// Last-segment extensions that are downloaded natively instead of shown.
inline constexpr std::array<std::string_view, 18> kMediaExtensions = {
    "mp4", "mov", "m4v", "mkv", "png",  "jpg",  "gif",  "mp3",  "wav",
    "m4a", "aac", "ogg", "zip", "webm", "jpeg", "webp", "avif", "flac",
};

NavClass classify(const Url& url);

// Whether the last path segment (percent-encoded, without query or fragment) ends in a
// media extension, letter case aside.
bool is_media(const Url& url);

// Whether the address may load as a page or popup inside the app: every non-web address,
// app addresses, and hosts of the popup allow-list. The new-window hook tests this before
// is_media; the page-load hook sends a disallowed page out and goes back.
bool top_level_allowed(const Site& site, const Url& url);

// Whether a new-window request may open an app window on the address: about:blank and the
// web addresses top_level_allowed accepts; a page's own blob: or data: document never gets
// a window with the bridge.
bool popup_allowed(const Site& site, const Url& url);

// Whether an address may be handed to the system's default handler: web, mail and phone
// addresses only.
bool may_open_externally(const Url& url);

// Hands the address to the system's default handler for its scheme. A failure is only
// logged ("[navigation] could not open ... externally: ..."); the caller's navigation stays
// cancelled either way.
void open_externally(platform::Opener& opener, const Url& url);

}  // namespace quillomar::navigation
