/*
 * Tests that decide which pages and windows count as the app's own. The first test checks
 * is_app_page against a table of sites and URLs. It then sends each URL, with the app_page_js rule
 * for that case's site, to a Node script and expects the script to return the same answer for
 * every row. The second test checks platform::is_app_window against a set of window labels.
 */
#include <gtest/gtest.h>

#include "platform/labels.hpp"
#include "site/site.hpp"
#include "support/node_script.hpp"

using namespace quillomar;

namespace {

// Loads a Site from the two optional overrides, over a fixed config whose start URL is the
// production host, and reports the load error if there is one.
Site load(std::optional<std::string> env, std::optional<std::string> url) {
    auto site = Site::load_from(env, url, "{\"startUrl\":\"https://quillomar.example\"}");
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

}  // namespace

// The C++ rule and its page-script form answer alike on every case.
TEST(AppPage, OneRuleInCppAndInPageScript) {
    // There are three sites. prod has no overrides. dev uses env "local", and the table shows it
    // accepts loopback hosts on any port but rejects the production host. nohost uses a data: URL
    // with no host as its url override, and the table shows it still accepts the page scheme.
    const Site prod = load(std::nullopt, std::nullopt);
    const Site dev = load("local", std::nullopt);
    const Site nohost = load(std::nullopt, "data:,x");
    struct Case { const Site* site; const char* url; bool ours; };
    const Case cases[] = {
        {&prod, "qmapp://localhost/index.html", true},
        {&prod, "QMAPP://localhost/preferences.html", true},
        // Any host of the page scheme serves the same embedded pages.
        {&prod, "qmapp://localhostevil/index.html", true},
        {&prod, "https://qmapp://localhost/", false},
        {&prod, "https://quillomar.example/projects", true},
        {&prod, "http://www.quillomar.example/", true},
        {&prod, "https://quillomar.example.evil/", false},
        {&prod, "qmlocal://localhost/file/b/x.png", false},
        {&prod, "http://localhost:3015/", false},
        {&prod, "about:blank", false},
        {&prod, "file:///tmp/x.html", false},
        {&dev, "http://localhost:3015/", true},
        {&dev, "http://127.0.0.1:5173/", true},
        {&dev, "http://[::1]:8080/", true},
        {&dev, "qmapp://localhost/index.html", true},
        {&dev, "https://quillomar.example/", false},
        {&nohost, "https://quillomar.example/", false},
        {&nohost, "qmapp://localhost/index.html", true},
    };
    // Each entry pairs a URL with the rule generated for its own site, so the oracle judges every
    // row against the right site.
    Json input = Json::array();
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_page(*c.site, std::string_view(c.url)), c.ours) << c.url;
        input.push_back(Json{{"url", c.url}, {"js", app_page_js(*c.site)}});
    }
    // A string that does not parse as a URL is not an app page.
    EXPECT_FALSE(is_app_page(prod, std::string_view("not a url")));

    // The script answers with a JSON array holding one boolean per case, in the table's order,
    // which is why the size is checked before indexing.
    auto js = test::run_node_script("tests/unit/app_page_oracle.js", input);
    ASSERT_TRUE(js) << js.error();
    ASSERT_EQ(js->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*js)[i].get<bool>(), cases[i].ours) << cases[i].url;
}

// The accepted labels are exactly "main" and labels starting with "window-", even with nothing
// after the dash. Case matters, and text before "window-" or after "main" rejects the label.
TEST(AppWindow, MainAndNumberedWindowsOnly) {
    struct Case { const char* label; bool ours; };
    for (const auto& c : {Case{"main", true}, Case{"window-1", true}, Case{"window-", true}, Case{"preferences", false},
                          Case{"Main", false}, Case{"", false}, Case{"main-2", false}, Case{"xwindow-1", false}})
        EXPECT_EQ(platform::is_app_window(c.label), c.ours) << c.label;
}
