/*
 * Tests Site. It checks how load_from picks the start URL and two hosts from an environment value,
 * an optional URL override and a JSON config text. It also checks how is_app_url, is_app_page and
 * is_app_origin decide which URLs belong to the app. The local load helper supplies a fixed config
 * whose startUrl applies when no override is given. The last test also pairs each case with
 * app_page_js and runs the pairs through a script oracle, requiring its answers to match the C++
 * answers case by case.
 */
#include <gtest/gtest.h>

#include "site/site.hpp"
#include "support/node_script.hpp"

using namespace quillomar;

namespace {

// Uses a fixed config text; if loading fails, the error text is attached to the failed
// expectation.
Site load(std::optional<std::string> env, std::optional<std::string> url) {
    auto site = Site::load_from(env, url, "{\"startUrl\":\"https://quillomar.example\"}");
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

Url u(const char* text) { return *Url::parse(text); }

}  // namespace

TEST(Site, LoadPicksStartUrlAndHosts) {
    struct Case {
        std::optional<std::string> env, url;
        const char* start;
        const char* h0;
        const char* h1;
        bool local;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "https://quillomar.example/", "quillomar.example", "www.quillomar.example", false},
        {"local", std::nullopt, "http://localhost:3015/", "localhost", "127.0.0.1", true},
        {"local", "http://127.0.0.1:4000/", "http://127.0.0.1:4000/", "127.0.0.1", "localhost", true},
        {"Local", std::nullopt, "https://quillomar.example/", "quillomar.example", "www.quillomar.example", false},
        {" local", std::nullopt, "https://quillomar.example/", "quillomar.example", "www.quillomar.example", false},
        {"local", "https://www.Example.COM/app?x=1", "https://www.example.com/app?x=1", "www.example.com",
         "example.com", true},
        {std::nullopt, "data:text/plain,hi", "data:text/plain,hi", "", "www.", false},
        {std::nullopt, "http://www./", "http://www./", "www.", "", false},
        {std::nullopt, "http://[::1]:8080/", "http://[::1]:8080/", "[::1]", "www.[::1]", false},
    };
    for (const auto& c : cases) {
        Site s = load(c.env, c.url);
        EXPECT_EQ(s.start_url.href(), c.start);
        EXPECT_EQ(s.hosts[0], c.h0);
        EXPECT_EQ(s.hosts[1], c.h1);
        EXPECT_EQ(s.local_dev, c.local);
    }
}

TEST(Site, FatalErrors) {
    // A bad override, bad JSON and a bad startUrl each fail with a prefix that names which input
    // was wrong.
    auto bad_url = Site::load_from(std::nullopt, "not a url");
    ASSERT_FALSE(bad_url);
    EXPECT_TRUE(bad_url.error().starts_with("QUILLOMAR_URL must be a valid URL: ")) << bad_url.error();
    auto bad_json = Site::load_from(std::nullopt, std::nullopt, "{startUrl:");
    ASSERT_FALSE(bad_json);
    EXPECT_TRUE(bad_json.error().starts_with("shell config must be valid JSON: ")) << bad_json.error();
    auto bad_start = Site::load_from(std::nullopt, std::nullopt, "{\"startUrl\":\"::nope\"}");
    ASSERT_FALSE(bad_start);
    EXPECT_TRUE(bad_start.error().starts_with("startUrl must be a valid URL: ")) << bad_start.error();
    // The built-in texts are valid.
    EXPECT_TRUE(Site::load_from(std::nullopt, std::nullopt));
    EXPECT_TRUE(Site::load_from("local", std::nullopt));
}

TEST(Site, AppUrlIsTheStartOriginOnItsTwoHosts) {
    const Site prod = load(std::nullopt, std::nullopt);
    const Site www = load(std::nullopt, "https://www.quillomar.example/start?q=1");
    const Site dev = load("local", std::nullopt);
    // Dev mode with a production URL: the override decides the hosts, so the local addresses no
    // longer match.
    const Site dev_url = load("local", "https://quillomar.example");
    const Site nohost = load(std::nullopt, "data:,x");
    struct Case {
        const Site* site;
        const char* url;
        bool app;
    };
    const Case cases[] = {
        {&prod, "https://quillomar.example/any/path?x#y", true},
        {&prod, "https://www.quillomar.example/", true},
        {&prod, "https://QUILLOMAR.example/", true},
        {&prod, "http://quillomar.example/", false},
        {&prod, "https://quillomar.example:8443/", false},
        {&prod, "https://quillomar.example:443/", true},
        {&prod, "https://app.quillomar.example/", false},
        {&prod, "https://quillomar.example.evil/", false},
        {&prod, "wss://quillomar.example/", false},
        {&prod, "mailto:a@quillomar.example", false},
        {&prod, "data:text/html,hi", false},
        {&prod, "http://localhost:3015/", false},
        {&www, "https://quillomar.example/", true},
        {&www, "https://www.quillomar.example/other", true},
        {&dev, "http://localhost:3015/", true},
        {&dev, "http://127.0.0.1:3015/x", true},
        {&dev, "http://localhost:9999/", false},
        {&dev, "https://localhost:3015/", false},
        {&dev, "ws://127.0.0.1:3015/socket", false},
        {&dev, "http://127.0.0.2:3015/", false},
        {&dev, "http://[::1]:3015/", false},
        {&dev, "http://www.localhost:3015/", false},
        {&dev, "https://quillomar.example/", false},
        {&dev_url, "http://127.0.0.1:5/", false},
        {&dev_url, "https://quillomar.example/", true},
        {&nohost, "https://quillomar.example/", false},
        {&nohost, "http://www./", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.site->is_app_url(u(c.url)), c.app) << c.url << " on " << c.site->start_url.href();
}

// The C++ rule and its page-script form answer alike on every case.
TEST(AppPage, OneRuleInCppAndInPageScript) {
    const Site prod = load(std::nullopt, std::nullopt);
    const Site dev = load("local", std::nullopt);
    const Site nohost = load(std::nullopt, "data:,x");
    struct Case {
        const Site* site;
        const char* url;
        bool ours;
    };
    // An app page is any URL with the qmapp scheme, in any case and on any host, or an app URL of
    // the site. Other custom schemes, file pages and about pages are not.
    const Case cases[] = {
        {&prod, "qmapp://localhost/index.html", true},
        {&prod, "QMAPP://localhost/preferences.html", true},
        // Any host of the page scheme serves the same embedded pages.
        {&prod, "qmapp://localhostevil/index.html", true},
        {&prod, "https://qmapp://localhost/", false},
        {&prod, "https://quillomar.example/projects", true},
        {&prod, "https://www.quillomar.example/", true},
        {&prod, "http://www.quillomar.example/", false},
        {&prod, "https://quillomar.example:444/", false},
        {&prod, "https://quillomar.example.evil/", false},
        {&prod, "qmlocal://localhost/file/b/x.png", false},
        {&prod, "http://localhost:3015/", false},
        {&prod, "about:blank", false},
        {&prod, "file:///tmp/x.html", false},
        {&dev, "http://localhost:3015/", true},
        {&dev, "http://127.0.0.1:3015/", true},
        {&dev, "http://127.0.0.1:5173/", false},
        {&dev, "http://127.0.0.2:3015/", false},
        {&dev, "http://[::1]:8080/", false},
        {&dev, "qmapp://localhost/index.html", true},
        {&dev, "https://quillomar.example/", false},
        {&nohost, "https://quillomar.example/", false},
        {&nohost, "qmapp://localhost/index.html", true},
    };
    // Pairs each URL with the site's script rule so the oracle judges the same inputs in the same
    // order.
    Json input = Json::array();
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_page(*c.site, std::string_view(c.url)), c.ours) << c.url;
        input.push_back(Json{{"url", c.url}, {"js", app_page_js(*c.site)}});
    }
    // Text that does not parse as a URL is never an app page.
    EXPECT_FALSE(is_app_page(prod, std::string_view("not a url")));

    // An Origin header's value: the same rule, for exact origins only.
    const std::pair<const char*, bool> origins[] = {
        {"https://quillomar.example", true},
        {"https://www.quillomar.example", true},
        {"qmapp://localhost", true},
        {"http://quillomar.example", false},
        {"https://quillomar.example:444", false},
        {"https://quillomar.example/x", false},
        {"https://a@quillomar.example", false},
        {"https://quillomar.example?x", false},
        {"null", false},
        {"", false},
    };
    for (const auto& [origin, ours] : origins) EXPECT_EQ(is_app_origin(prod, origin), ours) << origin;

    // The oracle must return one boolean per case, which is compared with the expected answer
    // index by index.
    auto js = test::run_node_script("tests/unit/app_page_oracle.js", input);
    ASSERT_TRUE(js) << js.error();
    ASSERT_EQ(js->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*js)[i].get<bool>(), cases[i].ours) << cases[i].url;
}
