// Browser sign-in and the app's own deep links (quillomar://...).
//
// The sign-in page of the auth provider runs in the system browser: its authorize address is
// rewritten to come back to the service's desktop callback page, which hands the result to
// the app through the deep link "quillomar://auth/callback?...". The decisions are pure
// functions; the shell wires the effects:
//   - begin_sign_in from the navigation hook on NavClass::SignIn (then it cancels the
//     navigation itself);
//   - each deep link (at launch and from the running instance) through handle_deep_link,
//     whose DeepLinkRoute the shell carries out in this order: navigate the main window,
//     send the `deepLink` notice to it, then show_main. Without a main window the first two
//     do nothing and show_main does nothing either.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"
#include "platform/opener.hpp"
#include "site/site.hpp"

namespace quillomar::navigation {

// Where the app returns once the browser sign-in ends. One sign-in is remembered at a time;
// the lock is held only to swap the value.
struct SignInState {
    std::mutex mu;
    std::optional<Url> pending_return;
};

inline constexpr std::string_view kDeepLinkScheme = "quillomar";
// Where the provider sends the browser, and where the app goes when nothing is remembered.
inline constexpr std::string_view kDesktopCallbackPath = "/auth/rorovad-callback";
inline constexpr std::string_view kAppCallbackPath = "/auth/callback";

struct SignInRewrite {
    Url browser_url;  // the authorize address, its "redirect_to" values pointing at the desktop callback
    Url return_url;   // the first "redirect_to" as given: where the app goes afterwards
};

// The rewrite of an authorize address, or nothing when its first "redirect_to" is missing,
// not an absolute URL or not an app URL.
std::optional<SignInRewrite> sign_in_rewrite(const Site& site, const Url& authorize_url);

// Begins a sign-in: remembers the return address, opens the rewritten address in the
// browser and evaluates the `externalAuth` notice ({"state":"open"}) through `eval_in_main`
// (which does nothing without a main window), even when the browser could not be opened.
// A bad "redirect_to" only logs a line.
void begin_sign_in(SignInState& state, const Site& site, const Url& authorize_url, platform::Opener& opener,
                   const std::function<void(const std::string& script)>& eval_in_main);

// True for exactly "quillomar://auth/callback" (any query).
bool is_auth_callback(const Url& link);

// The address the main window goes to after "auth/callback": the remembered return address,
// else "/auth/callback" on the start URL without its query; then the link's pairs `code`,
// `error`, `error_code` and `error_description` appended to its query, in the link's order
// (the query is opened even when nothing is appended).
Url callback_target(const Site& site, std::optional<Url> pending_return, const Url& link);

// What the shell does for one deep link.
struct DeepLinkRoute {
    std::optional<Url> navigate;             // the main window's next address
    std::optional<std::string> notice_path;  // payload `path` of the `deepLink` notice
    bool show_main = false;
};

// The route of one link, given the remembered return address (used for "auth/callback"
// only). A link of another scheme has an empty route. "auth/callback" without a remembered
// address, and "open" on a callback page or with sign-in result keys, only show the window.
DeepLinkRoute route_deep_link(const Site& site, const Url& link, std::optional<Url> pending_return);

// Routes one link; an "auth/callback" link takes the remembered return address out (used up
// even when there is no main window to go to).
DeepLinkRoute handle_deep_link(SignInState& state, const Site& site, const Url& link);

// The links of a deep-link event: a JSON array of URL texts. Anything else (not an array,
// an element that is not a text or does not parse) gives no link at all.
std::vector<Url> parse_deep_link_payload(std::string_view payload);

}  // namespace quillomar::navigation
