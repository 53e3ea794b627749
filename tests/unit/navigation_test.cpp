/*
 * Unit tests pin down where a web-view navigation may go: how addresses are classed, which may
 * load inside the app or as popups, which are handed to the system opener, how a sign-in authorize
 * address is rewritten toward the desktop callback, and how custom-scheme deep links are routed.
 * Most tests run a table of addresses through one free function each. RecordingOpener takes the
 * place of the system handler so a test can read back what would have been opened and make that
 * fail on demand. Sign-in tests share a SignInState: begin_sign_in sets its pending return address
 * and a callback deep link uses it up, so the calls must come in that order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "downloads/downloads.hpp"
#include "navigation/commands.hpp"
#include "navigation/navigation.hpp"
#include "navigation/sign_in.hpp"

using namespace quillomar;
using namespace quillomar::navigation;

namespace {

// Loads a Site from a start address alone, with the first argument left empty; a load error is
// reported through the expectation together with its text.
Site site_at(const char* start) {
    auto site = Site::load_from(std::nullopt, std::string(start));
    // The ternary asks for site.error() only when loading failed, so a successful result is never
    // asked for an error.
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

// Parses text into a Url and records a failure naming the text if it does not parse; a default Url
// is then returned so a table loop goes on with its other rows.
Url u(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : Url{};
}

// Records what would reach the system's handlers; fails when told to.
struct RecordingOpener : platform::Opener {
    // Every address given to open, in call order, recorded even when the call then fails.
    std::vector<std::string> opened;
    // Every path given to reveal, in call order, recorded the same way.
    std::vector<std::filesystem::path> revealed;
    // When set, both calls fail with this text, but only after recording, so tests can see
    // attempts that failed.
    std::optional<std::string> failure;

    Result<void> open(std::string_view url) override {
        opened.emplace_back(url);
        if (failure) return fail(*failure);
        return {};
    }
    Result<void> reveal(const std::filesystem::path& file) override {
        revealed.push_back(file);
        if (failure) return fail(*failure);
        return {};
    }
};

// Gives the enum value its name so EXPECT_STREQ prints a readable mismatch; "?" covers values
// outside the five enumerators.
const char* name(NavClass c) {
    switch (c) {
        case NavClass::Allow: return "Allow";
        case NavClass::Probe: return "Probe";
        case NavClass::SignIn: return "SignIn";
        case NavClass::Media: return "Media";
        case NavClass::External: return "External";
    }
    return "?";
}

}  // namespace

// One table for both decisions: how a window navigation is classed, and whether the same
// address may open as a popup or page inside the app.
TEST(Navigation, ClassifyAndTopLevelAllowed) {
    const Site site = site_at("https://quillomar.app/");
    // One row: the address, the class classify is expected to give it, and what top_level_allowed
    // is expected to say for the same Url against the site.
    struct Case {
        const char* address;
        NavClass nav;
        bool allowed;
    };
    // classify takes no site, so a foreign address can still be Allow while top_level_allowed
    // refuses it. For example, archive.tar.gz on the service is Allow and allowed, because only
    // the last extension counts and the table does not treat gz as media, while the exact sign-in
    // path is SignIn yet not allowed inside.
    const Case cases[] = {
        // the service itself
        {"https://quillomar.app/projects/7", NavClass::Allow, true},
        {"HTTPS://WWW.Quillomar.APP/x", NavClass::Allow, true},
        {"http://quillomar.app/", NavClass::Allow, false},  // plain http is another origin
        {"https://quillomar.app.evil.com/", NavClass::Allow, false},
        // sign-in: only the exact path strictly below the provider's domain
        {"https://abc.supabase.co/auth/v1/authorize?provider=google&redirect_to=x", NavClass::SignIn, false},
        {"https://abc.supabase.co/auth/v1/authorize", NavClass::SignIn, false},
        {"HTTP://ABC.SUPABASE.CO/auth/v1/authorize?x", NavClass::SignIn, false},
        {"https://abc.supabase.co/auth/v1/authorize/", NavClass::Allow, false},
        {"https://abc.supabase.co/AUTH/v1/authorize", NavClass::Allow, false},
        {"https://supabase.co/auth/v1/authorize", NavClass::Allow, false},
        {"https://evilsupabase.co/auth/v1/authorize", NavClass::Allow, false},
        {"https://abc.supabase.co.evil.com/auth/v1/authorize", NavClass::Allow, false},
        {"https://abc.supabase.co/auth/v1/authorize.mp4", NavClass::Media, false},
        // media and archives by the last segment's extension
        {"https://quillomar.app/v/video.MP4", NavClass::Media, true},  // a popup opens a window
        {"https://cdn.example.com/photo.jpeg", NavClass::Media, false},
        {"https://quillomar.app/files.zip?sig=1#x", NavClass::Media, true},
        {"https://quillomar.app/a.flac", NavClass::Media, true},
        {"https://quillomar.app/archive.tar.gz", NavClass::Allow, true},
        {"https://quillomar.app/clip.mp4/", NavClass::Allow, true},
        {"https://quillomar.app/clip.mp4.bak", NavClass::Allow, true},
        {"https://quillomar.app/get?name=a.mp4", NavClass::Allow, true},
        {"https://quillomar.app/get#a.mp4", NavClass::Allow, true},
        {"https://quillomar.app/clip.", NavClass::Allow, true},
        {"https://quillomar.app/mp4", NavClass::Allow, true},
        {"https://quillomar.app/clip%2Emp4", NavClass::Allow, true},  // percent-encoded form counts
        {"https://quillomar.app/clip.bmp", NavClass::Allow, true},
        {"https://quillomar.app", NavClass::Allow, true},
        // in-app schemes
        {"about:blank", NavClass::Allow, true},
        {"data:text/html,hi", NavClass::Allow, true},
        {"data:video/mp4;base64,AAAA.mp4", NavClass::Allow, true},
        {"blob:https://quillomar.app/5f0c", NavClass::Allow, true},
        {"qmapp://localhost/index.html", NavClass::Allow, true},
        {"ipc://localhost/x", NavClass::Allow, true},
        {"asset://localhost/x.png", NavClass::Allow, true},
        {"quillomar-probe://report?ok=1", NavClass::Probe, true},
        // everything else belongs to another application
        {"qmlocal://localhost/b1/clip.mp4", NavClass::External, true},
        {"mailto:someone@example.com", NavClass::External, true},
        {"tel:+15551234", NavClass::External, true},
        {"file:///etc/passwd", NavClass::External, true},
        {"javascript:alert(1)", NavClass::External, true},
        {"quillomar://open?path=/x", NavClass::External, true},
        // popup allow-list: the domain or a host below it
        {"https://checkout.stripe.com/c/pay", NavClass::Allow, true},
        {"https://stripe.com/", NavClass::Allow, true},
        {"https://js.stripe.network/v3", NavClass::Allow, true},
        {"https://x.com/i/oauth2/authorize", NavClass::Allow, true},
        {"https://Mobile.Twitter.COM/", NavClass::Allow, true},
        {"https://docs.stripe.com/logo.png", NavClass::Media, true},
        {"https://notstripe.com/", NavClass::Allow, false},
        {"https://stripe.com.evil.net/", NavClass::Allow, false},
        {"https://evil-x.com/", NavClass::Allow, false},
        {"https://stripe.community/", NavClass::Allow, false},
        {"https://example.com/", NavClass::Allow, false},
        {"http://[::1]/", NavClass::Allow, false},
        {"http://127.0.0.1:3015/", NavClass::Allow, false},
    };
    // Both checks read the same parsed Url, and each streams the address so a failing row names
    // itself.
    for (const auto& c : cases) {
        const Url url = u(c.address);
        // Names are compared as text, not enum values, so a failure prints both names.
        EXPECT_STREQ(name(classify(url)), name(c.nav)) << c.address;
        EXPECT_EQ(top_level_allowed(site, url), c.allowed) << c.address;
    }
}

TEST(Navigation, LocalDevelopmentKeepsLoopbackPagesInside) {
    auto site = Site::load_from(std::string("local"), std::nullopt);
    ASSERT_TRUE(site);
    EXPECT_TRUE(top_level_allowed(*site, u("http://localhost:3015/x")));
    EXPECT_TRUE(top_level_allowed(*site, u("http://127.0.0.1:3015/")));
    // Another port or loopback address is another server, not the one being developed.
    EXPECT_FALSE(top_level_allowed(*site, u("http://127.0.0.1:9999/")));
    EXPECT_FALSE(top_level_allowed(*site, u("http://127.0.0.2:3015/")));
    EXPECT_FALSE(top_level_allowed(*site, u("https://quillomar.app/")));
}

// popup_allowed is narrower than top_level_allowed: about:blank is the one in-app scheme expected
// to open a window, while blob:, data:, about:srcdoc and qmapp pages are refused even though
// classify calls them Allow.
TEST(Navigation, NewWindowsOnlyForAppAddressesAllowedDomainsAndBlank) {
    auto site = Site::load_from(std::nullopt, std::string("https://quillomar.app/"));
    ASSERT_TRUE(site);
    struct Case {
        const char* address;
        bool popup;
    };
    const Case cases[] = {
        {"about:blank", true},
        {"https://quillomar.app/clip.mp4", true},
        {"https://checkout.stripe.com/c/pay", true},
        {"about:srcdoc", false},
        {"blob:https://quillomar.app/5f0c", false},
        {"data:text/html,<script>1</script>", false},
        {"http://quillomar.app/", false},
        {"https://example.com/", false},
        {"mailto:a@example.com", false},
        {"qmapp://localhost/index.html", false},
    };
    // Each address is streamed so a failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(popup_allowed(*site, u(c.address)), c.popup) << c.address;
}

// open_externally hands the opener the whole address, user info, query and fragment included, and
// on failure only writes a log line, which the expected text shows without the user info, query
// and fragment.
TEST(Navigation, OpenExternallyPassesTheWholeAddressAndOnlyLogsAFailure) {
    RecordingOpener opener;
    open_externally(opener, u("mailto:a@example.com?subject=Hi"));
    // Set after the first call so only the second call fails.
    opener.failure = "no handler";
    // Capture starts before the failing call so its log line is caught.
    testing::internal::CaptureStderr();
    open_externally(opener, u("https://user:pw@example.com/x?code=secret#frag"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"mailto:a@example.com?subject=Hi",
                                                       "https://user:pw@example.com/x?code=secret#frag"}));
    EXPECT_NE(err.find("[navigation] could not open https://example.com/x externally: no handler\n"), std::string::npos)
        << err;
    // The query value must not show up anywhere in the log.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// Only web, tel and mailto addresses are expected to reach the opener; file, qmlocal, smb and
// javascript addresses are refused with a log line.
TEST(Navigation, OnlyWebMailAndPhoneAddressesLeaveTheProgram) {
    RecordingOpener opener;
    testing::internal::CaptureStderr();
    for (const char* url : {"file:///etc/passwd", "qmlocal://localhost/file/b/a.png", "smb://host/share",
                            "javascript:alert(1)", "https://example.com/", "tel:+123", "mailto:a@b.example"})
        open_externally(opener, u(url));
    const std::string err = testing::internal::GetCapturedStderr();
    // The opener keeps call order, so the allowed addresses appear in the order they were tried.
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/", "tel:+123", "mailto:a@b.example"}));
    EXPECT_NE(err.find("refused to open file:///etc/passwd externally"), std::string::npos) << err;
}

TEST(SignIn, RewriteSendsTheBrowserToTheDesktopCallback) {
    const Site site = site_at("https://quillomar.app/");
    struct Case {
        const char* authorize;
        const char* browser;
        const char* return_to;
    };
    const Case cases[] = {
        {"https://abc.supabase.co/auth/v1/"
         "authorize?provider=google&redirect_to=https%3A%2F%2Fquillomar.app%2Fprojects%2F7%3Ftab%3Dfiles&scopes=a%20b%"
         "2Bc#f",
         "https://abc.supabase.co/auth/v1/"
         "authorize?provider=google&redirect_to=https%3A%2F%2Fquillomar.app%2Fauth%2Frorovad-callback&scopes=a+b%2Bc#f",
         "https://quillomar.app/projects/7?tab=files"},
        // every "redirect_to" is replaced, only the first is checked; the fragment stays
        {"https://abc.supabase.co/auth/v1/authorize?redirect_to=https://www.quillomar.app/"
         "p?x=1%23top&redirect_to=https://evil.com/",
         "https://abc.supabase.co/auth/v1/"
         "authorize?redirect_to=https%3A%2F%2Fwww.quillomar.app%2Fauth%2Frorovad-callback%23top&redirect_to=https%3A%"
         "2F%2Fwww.quillomar.app%2Fauth%2Frorovad-callback%23top",
         "https://www.quillomar.app/p?x=1#top"},
        // pairs are written again in the form encoding whatever form they had
        {"https://abc.supabase.co/auth/v1/authorize?a=%7e*&redirect_to=https%3A//quillomar.app/&empty",
         "https://abc.supabase.co/auth/v1/"
         "authorize?a=%7E*&redirect_to=https%3A%2F%2Fquillomar.app%2Fauth%2Frorovad-callback&empty=",
         "https://quillomar.app/"},
    };
    for (const auto& c : cases) {
        auto r = sign_in_rewrite(site, u(c.authorize));
        ASSERT_TRUE(r) << c.authorize;
        EXPECT_EQ(r->browser_url.href(), c.browser);
        EXPECT_EQ(r->return_url.href(), c.return_to);
    }
    // Refused: no redirect_to, a relative path, a foreign host, the app host on another port, an
    // address that does not parse, a javascript address, and a foreign first redirect_to followed
    // by an app one.
    for (const char* bad : {
             "https://abc.supabase.co/auth/v1/authorize?provider=google",
             "https://abc.supabase.co/auth/v1/authorize?redirect_to=%2Fprojects%2F7",
             "https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2Fevil.com%2F",
             "https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2Fquillomar.app%3A8443%2F",
             "https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2F%5Bbad",
             "https://abc.supabase.co/auth/v1/authorize?redirect_to=javascript%3Aalert(1)",
             "https://abc.supabase.co/auth/v1/"
             "authorize?redirect_to=https%3A%2F%2Fevil.com%2F&redirect_to=https%3A%2F%2Fquillomar.app%2F",
         })
        EXPECT_FALSE(sign_in_rewrite(site, u(bad))) << bad;
}

// With the opener failing, begin_sign_in is still expected to try the rewritten address once, send
// the page one externalAuth notice with state "open", and remember the return address.
TEST(SignIn, BeginRemembersOpensAndTellsThePageEvenWhenTheBrowserFails) {
    const Site site = site_at("https://quillomar.app/");
    SignInState state;
    RecordingOpener opener;
    opener.failure = "no browser";
    std::vector<std::string> scripts;
    // Collects each script the page would be asked to run, in order.
    auto eval = [&](const std::string& s) { scripts.push_back(s); };

    // Capture spans both calls so the failed open and the refused redirect are both logged into
    // err.
    testing::internal::CaptureStderr();
    begin_sign_in(state, site,
                  u("https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2Fquillomar.app%2Fa"), opener,
                  eval);
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(
        opener.opened[0],
        "https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2Fquillomar.app%2Fauth%2Frorovad-callback");
    // The expected script is built with bridge::emit_js, so the test does not repeat the script's
    // exact format.
    EXPECT_EQ(scripts, std::vector<std::string>{bridge::emit_js("externalAuth", Json{{"state", "open"}})});
    ASSERT_TRUE(state.pending_return);
    EXPECT_EQ(state.pending_return->href(), "https://quillomar.app/a");

    // A foreign redirect changes nothing: no browser, no notice, the earlier return address stays.
    begin_sign_in(state, site, u("https://abc.supabase.co/auth/v1/authorize?redirect_to=https%3A%2F%2Fevil.com%2F"),
                  opener, eval);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_EQ(state.pending_return->href(), "https://quillomar.app/a");
    EXPECT_NE(err.find("[navigation] could not open"), std::string::npos) << err;
    EXPECT_NE(err.find("[navigation] sign-in redirect_to is missing or not an app URL; ignoring\n"), std::string::npos)
        << err;
}

TEST(DeepLinks, RoutingTable) {
    const Site site = site_at("https://quillomar.app/");
    struct Case {
        // The return address waiting from an earlier sign-in, if any.
        std::optional<const char*> pending;
        const char* link;
        // Expected navigation target, notice path and whether the main window is shown.
        std::optional<const char*> navigate;
        std::optional<const char*> notice;
        bool show;
    };
    // A callback appends its query to the pending address without state: projects/7?tab=files plus
    // code=abc&state=xyz gives ?tab=files&code=abc. Other pairs keep link order and duplicates, a
    // space is written as "+", code goes before a fragment, and an empty callback query leaves a
    // bare "?". A trailing slash or an uppercase host is not the callback.
    const Case cases[] = {
        {"https://quillomar.app/projects/7?tab=files", "quillomar://auth/callback?code=abc&state=xyz",
         "https://quillomar.app/projects/7?tab=files&code=abc", std::nullopt, true},
        {"https://quillomar.app/auth/callback",
         "quillomar://auth/callback?state=s&error_description=Bad+thing&code=a%20b&error=x&error_code=401&code=2",
         "https://quillomar.app/auth/callback?error_description=Bad+thing&code=a+b&error=x&error_code=401&code=2",
         std::nullopt, true},
        {"https://quillomar.app/a", "quillomar://auth/callback", "https://quillomar.app/a?", std::nullopt, true},
        // No sign-in pending: a callback link is somebody else's code.
        {std::nullopt, "quillomar://auth/callback?code=X", std::nullopt, std::nullopt, true},
        // "open" never reaches the callback pages or carries sign-in results.
        {std::nullopt, "quillomar://open?path=/auth/callback%3Fcode%3DX", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/auth/./callback/x", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/auth/rorovad-callback", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/projects%3Ferror_description%3Dx", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/auth/callbacks", "https://quillomar.app/auth/callbacks",
         "/auth/callbacks", true},
        {"https://quillomar.app/p#frag", "quillomar://auth/callback?code=1", "https://quillomar.app/p?code=1#frag",
         std::nullopt, true},
        {"https://quillomar.app/p?", "QUILLOMAR://auth/callback?code=1", "https://quillomar.app/p?code=1", std::nullopt,
         true},
        {"https://quillomar.app/p", "quillomar://auth/callback/?code=1", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://AUTH/callback?code=1", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/agent/42%3Fx%3D1", "https://quillomar.app/agent/42?x=1", "/agent/42?x=1",
         true},
        {std::nullopt, "quillomar://open?path=%2Fa%23b&path=/c", "https://quillomar.app/a#b", "/a#b", true},
        {std::nullopt, "quillomar://open?path=", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=agent/42", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=//evil.com/x", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?path=/%5Cevil.com/x", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open?x=/a", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://open", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar://elsewhere?path=/a", std::nullopt, std::nullopt, true},
        {std::nullopt, "quillomar:open?path=/a", std::nullopt, std::nullopt, true},
        {"https://quillomar.app/p", "https://quillomar.app/auth/callback?code=1", std::nullopt, std::nullopt, false},
        {std::nullopt, "mailto:open@example.com", std::nullopt, std::nullopt, false},
    };
    // Optional Urls become optional href strings so a missing and a present target compare
    // cleanly.
    for (const auto& c : cases) {
        std::optional<Url> pending;
        if (c.pending) pending = u(*c.pending);
        const DeepLinkRoute r = route_deep_link(site, u(c.link), pending);
        EXPECT_EQ(r.navigate ? std::optional<std::string>(r.navigate->href()) : std::nullopt,
                  c.navigate ? std::optional<std::string>(*c.navigate) : std::nullopt)
            << c.link;
        EXPECT_EQ(r.notice_path, c.notice ? std::optional<std::string>(*c.notice) : std::nullopt) << c.link;
        EXPECT_EQ(r.show_main, c.show) << c.link;
    }
}

TEST(DeepLinks, OnlyTheCallbackUsesUpTheReturnAddress) {
    // The start address here carries a query and a fragment, so the open link is checked against a
    // site whose start is not a bare origin.
    const Site site = site_at("https://quillomar.app/base?q=1#f");
    SignInState state;
    state.pending_return = u("https://quillomar.app/projects/7?tab=files");
    // An open link yields a target but must leave the pending return address in place.
    EXPECT_FALSE(handle_deep_link(state, site, u("quillomar://open?path=/x")).navigate->href().empty());
    EXPECT_TRUE(state.pending_return);
    // The callback yields the stored address plus its code and clears the pending state.
    EXPECT_EQ(handle_deep_link(state, site, u("quillomar://auth/callback?code=c")).navigate->href(),
              "https://quillomar.app/projects/7?tab=files&code=c");
    EXPECT_FALSE(state.pending_return);
    // A second callback right after finds no sign-in waiting: it only shows the window.
    const auto again = handle_deep_link(state, site, u("quillomar://auth/callback?code=d"));
    EXPECT_FALSE(again.navigate);
    EXPECT_TRUE(again.show_main);
}

// parse_deep_link_payload accepts only a whole JSON array of strings that each parse as a Url;
// trailing text, a number, one bad address, a bare string, an object or null all give an empty
// list.
TEST(DeepLinks, EventPayloadIsAnArrayOfUrlsOrNothing) {
    auto links = parse_deep_link_payload(R"(["quillomar://open?path=/a","quillomar://auth/callback?code=1"])");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].href(), "quillomar://open?path=/a");
    EXPECT_EQ(links[1].href(), "quillomar://auth/callback?code=1");
    for (const char* bad : {"", "\"quillomar://open\"", "{\"url\":\"quillomar://open\"}", "[\"quillomar://open\",1]",
                            "[\"quillomar://open\",\"not a url\"]", "[\"quillomar://open\"] x", "null"})
        EXPECT_TRUE(parse_deep_link_payload(bad).empty()) << bad;
    // An empty array is valid yet also gives an empty list.
    EXPECT_TRUE(parse_deep_link_payload("[]").empty());
}

// open_external takes page text: text that does not parse gives "invalid URL", and a parsed
// address outside http, https and mailto gives the scheme error; in both cases nothing reaches the
// opener.
TEST(LinkCommands, OpenExternalTakesWebAndMailAddressesOnly) {
    struct Case {
        const char* url;
        std::optional<const char*> error;
    };
    const Case cases[] = {
        {"https://quillomar.app/pricing", std::nullopt},
        {"HTTP://Example.com/a b", std::nullopt},
        {"mailto:help@quillomar.app", std::nullopt},
        {"/pricing", "invalid URL"},
        {"", "invalid URL"},
        {"https://[::1", "invalid URL"},
        {"tel:+15551234", "only http, https and mailto links can be opened"},
        {"file:///etc/passwd", "only http, https and mailto links can be opened"},
        {"javascript:alert(1)", "only http, https and mailto links can be opened"},
        {"qmlocal://localhost/x", "only http, https and mailto links can be opened"},
    };
    for (const auto& c : cases) {
        // A fresh opener per row, so each row's opened list holds only its own call.
        RecordingOpener opener;
        auto r = open_external(opener, c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_TRUE(opener.opened.empty()) << c.url;
        } else {
            EXPECT_TRUE(r) << c.url;
            ASSERT_EQ(opener.opened.size(), 1u) << c.url;
            EXPECT_EQ(opener.opened[0], u(c.url).href());
        }
    }
    // A failure to open is only logged: the page still gets success.
    RecordingOpener broken;
    broken.failure = "no handler";
    testing::internal::CaptureStderr();
    // The failure goes to the log only; the captured text is thrown away so it does not clutter
    // the test output.
    EXPECT_TRUE(open_external(broken, "https://quillomar.app/"));
    testing::internal::GetCapturedStderr();
}

// reveal_download looks an id up in the finished record by exact text, so a different case or a
// trailing space counts as unknown; an opener failure comes back with the opener's own text
// unchanged.
TEST(LinkCommands, RevealDownloadByIssuedIdOnly) {
    downloads::Downloads record;
    record.finished = {{"dl-1", "/tmp/Quillomar/clip.mp4"}};
    RecordingOpener opener;
    EXPECT_TRUE(downloads::reveal_download(opener, record, "dl-1"));
    EXPECT_EQ(opener.revealed, std::vector<std::filesystem::path>{"/tmp/Quillomar/clip.mp4"});
    for (const char* id : {"dl-2", "DL-1", "", "dl-1 "})
        EXPECT_EQ(downloads::reveal_download(opener, record, id).error(), "unknown download");
    opener.failure = "No such file or directory (os error 2)";
    EXPECT_EQ(downloads::reveal_download(opener, record, "dl-1").error(), "No such file or directory (os error 2)");
}
