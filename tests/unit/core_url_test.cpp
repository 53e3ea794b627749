#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "core/url.hpp"
#include "support/node_script.hpp"

using namespace quillomar;

namespace {

// ---------------------------------------------------------------------------------------------
// Differential test against Node's WHATWG URL (tests/unit/url_oracle.js)

struct DiffCase {
    std::string input;
    std::optional<std::string> base;
};

// Inputs that exercise every corner the module is meant to get right; Node 20 (ada) must agree
// on all of them.
const std::vector<DiffCase>& diff_cases() {
    static const std::vector<DiffCase> cases = {
        // scheme and host case, default ports
        {"HTTP://EXAMPLE.COM/Path", {}},
        {"http://example.com:80/", {}},
        {"https://example.com:443/x", {}},
        {"https://example.com:80/x", {}},
        {"http://example.com:0080/", {}},
        {"http://example.com:8080/", {}},
        {"ws://example.com:80/chat", {}},
        {"wss://example.com:443/", {}},
        {"wss://example.com:444/", {}},
        {"ftp://example.com:21/file", {}},
        {"http://example.com:/", {}},
        {"http://example.com:65535/", {}},
        {"sc://example.com:80/", {}},
        // dot segments
        {"http://a/b/c/../d", {}},
        {"http://a/b/./c/.", {}},
        {"http://a/b/%2e%2E/c", {}},
        {"http://a/b/%2E/c/..", {}},
        {"http://a/../../..", {}},
        {"http://a/b/.%2e/c", {}},
        {"sc://a/b/../c", {}},
        // backslashes, spaces, tabs and newlines, C0 and space trimming
        {"http:\\\\example.com\\a\\b", {}},
        {"https:/\\example.com/", {}},
        {"sc:\\\\x\\y", {}},
        {"http://example.com/a b?c d#e f", {}},
        {"ht\ttp://exa\nmple.com/p\ra", {}},
        {"  \t http://example.com/ \n ", {}},
        {std::string("\x01\x1f http://example.com/") + '\0', {}},
        {"http://example.com/\"<>`{}|^'", {}},
        {"http://example.com/?\"<>`{}|^'", {}},
        {"sc://example.com/?\"<>`{}|^'", {}},
        {"http://example.com/#\"<>`{}|^' ", {}},
        {"http://example.com/\xC3\xA4?\xC3\xA4#\xC3\xA4", {}},
        // IPv4 in all its forms
        {"http://127.0.0.1/", {}},
        {"http://0x7f.1/", {}},
        {"http://127.1/", {}},
        {"http://0300.0250.1.1/", {}},
        {"http://2130706433/", {}},
        {"http://0x7F000001/", {}},
        {"http://017700000001/", {}},
        {"http://1.2.3.4./", {}},
        {"http://0x/", {}},
        {"http://1.2.3.0x/", {}},
        {"http://4294967295/", {}},
        {"http://4294967296/", {}},
        {"http://0x100000000/", {}},
        {"http://1.2.3.256/", {}},
        {"http://256.1.1.1/", {}},
        {"http://1.256.1/", {}},
        {"http://1.2.3.4.5/", {}},
        {"http://1.2.3.09/", {}},
        {"http://1..2/", {}},
        {"http://foo.09/", {}},
        {"http://foo.0x4/", {}},
        {"http://1.foo/", {}},
        {"http://0xfg/", {}},
        {"http://%31%32%37.0.0.1/", {}},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", {}},  // full-width digits
        {"sc://127.1/", {}},
        // IPv6
        {"http://[::1]/", {}},
        {"http://[0:0::1]:8080/", {}},
        {"http://[::ffff:1.2.3.4]/", {}},
        {"http://[::127.0.0.1]/", {}},
        {"http://[1:0:0:2::3:0]/", {}},
        {"http://[0:0:1:0:0:1:0:0]/", {}},
        {"http://[2001:DB8::A]/", {}},
        {"http://[1:2:3:4:5:6:7::]/", {}},
        {"http://[::]/", {}},
        {"http://[::1/", {}},
        {"http://[::1]x/", {}},
        {"http://[1::2::3]/", {}},
        {"http://[1:2:3:4:5:6:7:8:9]/", {}},
        {"http://[::1.2.3]/", {}},
        {"http://[::1.2.3.256]/", {}},
        {"http://[:1]/", {}},
        {"http://[12345::]/", {}},
        {"http://[::%31]/", {}},
        {"sc://[1:2::3]:99/", {}},
        {"sc://[v1.x]/", {}},
        // domains: www, trailing dots, percent-encoding, forbidden code points
        {"http://www.example.com", {}},
        {"http://WWW.Example.COM./", {}},
        {"http://www..com/", {}},
        {"http://%41%42.com/", {}},
        {"http://a%2Eb/", {}},
        {"http://ex%00ample.com/", {}},
        {"http://a b/", {}},
        {"http://a<b/", {}},
        {"http://a^b/", {}},
        {"http://a%7Cb/", {}},
        {"http://a%zz/", {}},
        {"http://a_b-c~d.com/", {}},
        {"http://a+b*c$.com/", {}},
        {"http://%ef%bc%85/", {}},
        // IDNA
        {"http://B\xC3\xBC"
         "cher.example/",
         {}},
        {"http://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5.com", {}},
        {"http://xn--bcher-kva.example/", {}},
        {"http://XN--BCHER-KVA.example/", {}},
        {"http://xn--a.com/", {}},
        {"http://xn--/", {}},
        {"http://fa\xC3\x9F.de/", {}},             // deviation kept (non-transitional)
        {"http://\xE2\x98\x83.net/", {}},          // U+2603: UTS #46 valid, IDNA2008 not
        {"http://\xC3\x9F\xE2\x98\x83.com/", {}},  // both at once
        {"http://-\xC3\xBC.com/", {}},             // CheckHyphens=false
        {"http://ab--\xC3\xBC.com/", {}},
        {"http://a+\xC3\xBC.com/", {}},
        {"http://a\xE3\x80\x82"
         "b\xEF\xBC\x8E"
         "c/",
         {}},  // ideographic and full-width dots
        {"http://a\xC2\xAD"
         "b/",
         {}},                      // soft hyphen is ignored
        {"http://\xC2\xAD/", {}},  // ...and then the host is empty
        {"http://%C3%BC.com/", {}},
        {"http://%FF.com/", {}},
        {"http://<\xCC\xB8.com/", {}},  // NFC composes U+226E
        {"http://a\xE2\x80\x8D"
         "b.com/",
         {}},                                                      // ZWJ without a virama
        {"http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D.com/", {}},  // ZWJ after a virama
        {"http://\xE1\xBA\x9E.com/", {}},                          // capital sharp s
        {"http://\xE2\x91\xA0.com/", {}},                          // circled one maps to 1
        {"http://\xF0\x9F\x98\x80.com/", {}},
        {"http://\xD7\x90\xD7\x91.com/", {}},  // right-to-left label
        {"http://xn--"
         "ls8h.la/",
         {}},
        // opaque hosts of non-special schemes
        {"sc://\xC3\xB1.com/", {}},
        {"sc://%41%zz/", {}},
        {"sc://a b/", {}},
        {"sc://a^b/", {}},
        {"sc://a%00b/", {}},
        {"sc://EXAMPLE.com/", {}},
        {"sc://:/", {}},
        {"sc://", {}},
        {"sc:///x", {}},
        {"sc:/.//x", {}},
        {"sc:/..//x", {}},
        // opaque paths
        {"mailto:Joe@Example.COM?subject=Hi%20there", {}},
        {"data:text/plain;charset=utf-8,a b\xC3\xA4", {}},
        {"data:,x#y z", {}},
        {"javascript:alert(1)", {}},
        {"javascript:a ?b", {}},
        {"JavaScript:void(0)  ", {}},
        {"urn:isbn:0451450523", {}},
        {"tel:+1-555-0100", {}},
        {"sc:\\../", {}},
        // blob origins
        {"blob:https://a.b/x", {}},
        {"blob:http://a.b:8080/uuid", {}},
        {"blob:ftp://a.b/x", {}},
        {"blob:file:///x", {}},
        {"blob:sc://a/x", {}},
        {"blob:null/uuid", {}},
        // file URLs and Windows drive letters
        {"file:///C:/x/../..", {}},
        {"file:///C|/x", {}},
        {"file:c:\\foo\\bar", {}},
        {"file://localhost/etc/hosts", {}},
        {"file://LOCALHOST/x", {}},
        {"file://host/share/x", {}},
        {"file://C:/x", {}},
        {"file:/x/../../y", {}},
        {"file:", {}},
        {"file://", {}},
        {"file:////x", {}},
        {"file://\xC3\xA4.com/x", {}},
        {"file://1.2.3.4/x", {}},
        {"file://[::1]/x", {}},
        {"file://a b/", {}},
        // credentials
        {"http://user:pass@example.com/", {}},
        {"http://user@example.com:8080/", {}},
        {"http://:pass@example.com/", {}},
        {"http://user:@example.com/", {}},
        {"http://:@example.com/", {}},
        {"http://a@b@c/", {}},
        {"http://u:p:q@example.com/", {}},
        {"http://us er:p\xC3\xA4ss@example.com/", {}},
        {"http://a^b|c:d@example.com/", {}},
        {"sc://user:pass@host/", {}},
        // invalid
        {"http://", {}},
        {"http:///", {}},
        {"https://a:99999", {}},
        {"http://a:65536/", {}},
        {"http://a:8a/", {}},
        {"http://a: 80/", {}},
        {"http://@/", {}},
        {"http://user@/", {}},
        {"sc://@/", {}},
        {"sc://a:99999/", {}},
        {"foo", {}},
        {"//example.com/", {}},
        {"", {}},
        {"http:", {}},
        // relative to a base
        {"../d?q#f", std::string("http://a/b/c/e")},
        {"./", std::string("http://a/b/c")},
        {"..", std::string("http://a/b/c")},
        {"/x", std::string("http://u:p@a:81/b/c")},
        {"//other/x", std::string("https://a/b")},
        {"\\\\other\\x", std::string("https://a/b")},
        {"?x", std::string("http://a/b?c#d")},
        {"#x", std::string("http://a/b?c#d")},
        {"", std::string("http://a/b?c#d")},
        {"http:x", std::string("http://a/b/c")},
        {"https:x", std::string("http://a/b/c")},
        {"http:/x", std::string("http://a/b/c")},
        {"sc:x", std::string("http://a/b")},
        {"x", std::string("sc://h/a/b")},
        {"/x", std::string("sc:/a/b")},
        {"x", std::string("sc:opaque")},
        {"#x", std::string("sc:opaque?q")},
        {"?x", std::string("sc:opaque")},
        {"C|/x", std::string("file:///D:/y")},
        {"/x", std::string("file:///D:/y")},
        {"x", std::string("file://host/a/b")},
        {"..", std::string("file:///C:/")},
        {"//h2/x", std::string("file:///a")},
        {"ws:x", std::string("http://a/")},
        {"a:b", std::string("http://a/")},
        {"%2e%2e/x", std::string("http://a/b/c/d")},
    };
    return cases;
}

// Runs the oracle once over all cases: one result object per case.
Result<Json> run_oracle(const Json& cases) { return test::run_node_script("tests/unit/url_oracle.js", cases); }

// Our answer in the oracle's terms.
Json describe(const Result<Url>& url) {
    if (!url) return Json{{"ok", false}};
    Json r;
    r["ok"] = true;
    r["href"] = url->href();
    r["protocol"] = url->scheme() + ":";
    r["username"] = url->username();
    r["password"] = url->password();
    r["hostname"] = url->host();
    r["port"] = url->port() ? std::to_string(*url->port()) : "";
    r["pathname"] = url->path();
    const auto query = url->query();
    r["search"] = query && !query->empty() ? "?" + *query : "";
    const auto fragment = url->fragment();
    r["hash"] = fragment && !fragment->empty() ? "#" + *fragment : "";
    r["origin"] = url->origin();
    return r;
}

}  // namespace

TEST(UrlDifferential, AgreesWithNode) {
    const auto& cases = diff_cases();
    ASSERT_GE(cases.size(), 80u);
    Json input = Json::array();
    for (const auto& c : cases)
        input.push_back(Json{{"input", c.input}, {"base", c.base ? Json(*c.base) : Json(nullptr)}});
    auto oracle = run_oracle(input);
    ASSERT_TRUE(oracle) << oracle.error();
    ASSERT_TRUE(oracle->is_array());
    ASSERT_EQ(oracle->size(), cases.size());

    std::size_t valid = 0, invalid = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Result<Url> ours = fail("base did not parse");
        if (c.base) {
            auto base = Url::parse(*c.base);
            ASSERT_TRUE(base) << *c.base;
            ours = Url::parse(c.input, &*base);
        } else {
            ours = Url::parse(c.input);
        }
        const Json mine = describe(ours);
        const Json& node = (*oracle)[i];
        const std::string label = json_quote(c.input) + (c.base ? " against " + json_quote(*c.base) : "");
        ASSERT_EQ(mine["ok"], node["ok"])
            << label << (ours ? " parsed as " + ours->href() : " failed: " + ours.error());
        if (!node["ok"].get<bool>()) {
            ++invalid;
            continue;
        }
        ++valid;
        // href, host, port and origin first, then the remaining components.
        for (const char* key :
             {"href", "hostname", "port", "origin", "protocol", "username", "password", "pathname", "search", "hash"})
            EXPECT_EQ(mine[key], node[key]) << label << " (" << key << ")";
    }
    // The table has both kinds.
    EXPECT_GT(valid, 50u);
    EXPECT_GT(invalid, 20u);
}

// Where Node 20 (ada 2.9) departs from the standard, this module follows the standard.
TEST(UrlParse, WhereNode20DepartsFromTheStandard) {
    // UTS #46 (15.1): an A-label must decode to a non-ASCII label.
    EXPECT_FALSE(Url::parse("http://xn--abc-/"));
    EXPECT_FALSE(Url::parse("http://xn--xn--xn--/"));
    // The Bidi rule: a right-to-left label may not start with a digit nor mix in left-to-right.
    EXPECT_FALSE(Url::parse("http://1\xD7\x90/"));
    EXPECT_FALSE(Url::parse("http://z\xD7\x90/"));
    EXPECT_TRUE(
        Url::parse("http://\xD7\x90"
                   "1/"));
    // Path state: a ".." at the end shortens and then appends an empty segment.
    auto base = Url::parse("sc://h/a/b");
    ASSERT_TRUE(base);
    EXPECT_EQ(Url::parse("../..", &*base)->href(), "sc://h/");
    EXPECT_EQ(Url::parse("sc://h/..")->href(), "sc://h/");
    EXPECT_EQ(Url::parse("sc:/..")->href(), "sc:/");
    // No scheme and an opaque base: only a fragment-only input is relative to it.
    auto opaque = Url::parse("sc:o");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(Url::parse("x#", &*opaque));
    EXPECT_EQ(Url::parse("#x", &*opaque)->href(), "sc:o#x");
}

TEST(UrlParse, ErrorTexts) {
    EXPECT_EQ(Url::parse("foo").error(), "relative URL without a base");
    auto opaque = Url::parse("mailto:x");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(Url::parse("y", &*opaque).error(), "relative URL with a cannot-be-a-base base");
    EXPECT_EQ(Url::parse("http://").error(), "empty host");
    EXPECT_EQ(Url::parse("http://user@/").error(), "empty host");
    EXPECT_EQ(Url::parse("https://a:99999").error(), "invalid port number");
    EXPECT_EQ(Url::parse("http://a:8a/").error(), "invalid port number");
    EXPECT_EQ(Url::parse("http://1.2.3.256/").error(), "invalid IPv4 address");
    EXPECT_EQ(Url::parse("http://[::1").error(), "invalid IPv6 address");
    EXPECT_EQ(Url::parse("http://[1::2::3]/").error(), "invalid IPv6 address");
    EXPECT_EQ(Url::parse("http://a b/").error(), "invalid domain character");
    EXPECT_EQ(Url::parse("sc://a<b/").error(), "invalid domain character");
    EXPECT_EQ(Url::parse("http://xn--a.com/").error(), "invalid international domain name");
}

TEST(UrlParse, Accessors) {
    auto url = Url::parse("HTTPS://us%20er:pw@Example.COM:8443/a/./b/../c?x=1&y=%20+z#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://us%20er:pw@example.com:8443/a/c?x=1&y=%20+z#frag");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "us%20er");
    EXPECT_EQ(url->password(), "pw");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->hostname(), "example.com");
    EXPECT_TRUE(url->has_host());
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->port_or_known_default(), 8443);
    EXPECT_EQ(url->path(), "/a/c");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->query(), "x=1&y=%20+z");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->origin(), "https://example.com:8443");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->query_pairs(), (QueryPairs{{"x", "1"}, {"y", "  z"}}));

    auto plain = Url::parse("http://example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->port_or_known_default(), 80);
    EXPECT_EQ(plain->query(), std::nullopt);
    EXPECT_EQ(plain->fragment(), std::nullopt);
    EXPECT_EQ(Url::parse("http://a/?#")->query(), "");
    EXPECT_EQ(Url::parse("http://a/?#")->fragment(), "");

    auto mail = Url::parse("mailto:someone@example.com?subject=hi");
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_FALSE(mail->has_host());
    EXPECT_EQ(mail->host(), "");
    EXPECT_EQ(mail->path(), "someone@example.com");
    EXPECT_EQ(mail->origin(), "null");
    EXPECT_FALSE(mail->is_special());
    EXPECT_EQ(mail->port_or_known_default(), std::nullopt);

    auto file = Url::parse("file:///tmp/x");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->has_host());
    EXPECT_EQ(file->host(), "");
    EXPECT_EQ(file->origin(), "null");

    EXPECT_EQ(Url::parse("http://[::ffff:1.2.3.4]:80/")->host(), "[::ffff:102:304]");
    EXPECT_EQ(Url::parse("http://0x7f.1/")->host(), "127.0.0.1");
    EXPECT_EQ(Url::parse("blob:https://a.b:8443/x")->origin(), "https://a.b:8443");

    auto base = Url::parse("http://a/b/c");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->join("../d")->href(), "http://a/d");
    EXPECT_EQ(*Url::parse("http://A/b/c"), *base);
}

TEST(UrlParse, DefaultPorts) {
    EXPECT_EQ(Url::default_port("http"), 80);
    EXPECT_EQ(Url::default_port("https"), 443);
    EXPECT_EQ(Url::default_port("ws"), 80);
    EXPECT_EQ(Url::default_port("wss"), 443);
    EXPECT_EQ(Url::default_port("ftp"), 21);
    EXPECT_EQ(Url::default_port("file"), std::nullopt);
    EXPECT_EQ(Url::default_port("gopher"), std::nullopt);
    EXPECT_TRUE(Url::is_special_scheme("file"));
    EXPECT_FALSE(Url::is_special_scheme("blob"));
}

TEST(UrlParse, InvalidUtf8IsRepaired) {
    auto url = Url::parse("http://a/\xFF?\xC3#\xE2\x82");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://a/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(Url::parse("http://\xFF/"));
}

TEST(UrlParse, NoQuadraticBlowUp) {
    // Long inputs of the shapes that rewind or shorten: they must finish promptly.
    std::string dots = "http://a/";
    for (int i = 0; i < 200000; ++i) dots += "x/../";
    auto a = Url::parse(dots);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->href(), "http://a/");
    std::string userinfo = "http://" + std::string(500000, 'u') + "@h/";
    auto b = Url::parse(userinfo);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host(), "h");
    EXPECT_FALSE(Url::parse("http://" + std::string(100000, '1') + "/"));
    EXPECT_TRUE(Url::parse("http://" + std::string(100000, 'a') + "/"));
    std::string umlauts;
    for (int i = 0; i < 100000; ++i) umlauts += "\xC3\xBC";
    EXPECT_FALSE(Url::parse("http://" + umlauts + "/"));
    EXPECT_FALSE(Url::parse("http://xn--" + std::string(100000, 'a') + "/"));
    std::string many_labels;
    for (int i = 0; i < 20000; ++i) many_labels += "\xC3\xBC.";
    EXPECT_TRUE(Url::parse("http://" + many_labels + "/"));
}

// ---------------------------------------------------------------------------------------------
// Hosts

TEST(UrlHost, Ipv4) {
    using url_detail::parse_ipv4;
    EXPECT_EQ(parse_ipv4("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(parse_ipv4("0x7f.1"), 0x7F000001u);
    EXPECT_EQ(parse_ipv4("127.1"), 0x7F000001u);
    EXPECT_EQ(parse_ipv4("0300.0250.1.1"), 0xC0A80101u);
    EXPECT_EQ(parse_ipv4("4294967295"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_ipv4("1.2.3.4."), 0x01020304u);
    EXPECT_EQ(parse_ipv4("0x"), 0u);
    EXPECT_EQ(parse_ipv4("4294967296"), std::nullopt);
    EXPECT_EQ(parse_ipv4("1.2.3.256"), std::nullopt);
    EXPECT_EQ(parse_ipv4("256.1"), std::nullopt);
    EXPECT_EQ(parse_ipv4("1.2.3.4.5"), std::nullopt);
    EXPECT_EQ(parse_ipv4("09"), std::nullopt);
    EXPECT_EQ(parse_ipv4("1..2"), std::nullopt);
    EXPECT_TRUE(url_detail::ends_in_a_number("a.1"));
    EXPECT_TRUE(url_detail::ends_in_a_number("a.0x"));
    EXPECT_TRUE(url_detail::ends_in_a_number("a.09."));
    EXPECT_FALSE(url_detail::ends_in_a_number("1.a"));
    EXPECT_FALSE(url_detail::ends_in_a_number("0xg"));
    EXPECT_FALSE(url_detail::ends_in_a_number("."));
}

TEST(UrlHost, Ipv6) {
    using url_detail::parse_ipv6;
    using url_detail::serialize_ipv6;
    const std::pair<const char*, const char*> round_trips[] = {
        {"::1", "::1"},
        {"0:0::1", "::1"},
        {"::", "::"},
        {"1:0:0:2::3:0", "1::2:0:0:3:0"},
        {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
        {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
        {"2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    };
    for (const auto& [in, out] : round_trips) {
        auto address = parse_ipv6(in);
        ASSERT_TRUE(address) << in;
        EXPECT_EQ(serialize_ipv6(*address), out) << in;
    }
    for (const char* bad : {"", ":", ":1", "1:", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "::1.2.3", "::1.2.3.04",
                            "1:2:3:4:5:6:7:1.2.3.4", "::g"})
        EXPECT_FALSE(parse_ipv6(bad)) << bad;
}

TEST(UrlHost, DomainToAscii) {
    using url_detail::domain_to_ascii;
    EXPECT_EQ(domain_to_ascii("Example.COM").value(), "example.com");
    EXPECT_EQ(domain_to_ascii("B\xC3\xBC"
                              "cher.example")
                  .value(),
              "xn--bcher-kva.example");
    EXPECT_EQ(domain_to_ascii("fa\xC3\x9F.de").value(), "xn--fa-hia.de");
    EXPECT_EQ(domain_to_ascii("\xE2\x98\x83.net").value(), "xn--n3h.net");
    EXPECT_EQ(domain_to_ascii("\xC3\x9F\xE2\x98\x83.com").value(), "xn--zca031q.com");
    EXPECT_EQ(domain_to_ascii("-\xC3\xBC.com").value(), "xn----eha.com");
    std::string long_label;
    for (int i = 0; i < 70; ++i) long_label += "\xC3\xBC";
    EXPECT_EQ(domain_to_ascii(long_label).value(), "xn--tda" + std::string(69, 'a'));
    EXPECT_FALSE(
        domain_to_ascii("a\xE2\x80\x8D"
                        "b"));
    EXPECT_FALSE(domain_to_ascii("xn--a"));
    EXPECT_FALSE(domain_to_ascii("a%b"));
    EXPECT_FALSE(domain_to_ascii("\xC2\xAD"));
}

TEST(UrlHost, Punycode) {
    const std::pair<std::u32string, std::string> cases[] = {
        {U"b\u00FCcher", "bcher-kva"},
        {U"\u2603", "n3h"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"-\u00FC", "--eha"},
    };
    for (const auto& [unicode, ascii] : cases) {
        EXPECT_EQ(url_detail::punycode_encode(unicode), ascii);
        EXPECT_EQ(url_detail::punycode_decode(ascii), unicode);
    }
    EXPECT_FALSE(url_detail::punycode_decode("a\xC3\xBC-x"));
    EXPECT_FALSE(url_detail::punycode_decode("99999999999"));
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding, encodeURIComponent and application/x-www-form-urlencoded

TEST(PercentEncoding, Sets) {
    // Every character the sets disagree on, plus controls, DEL and a non-ASCII letter. The
    // expected values are what Node's setters produce for the same text.
    const std::string s = " \"#<>`{}|\\^[]:;=@$%&+,!'()*~?/" + std::string("\x00\x1f\x7f", 3) + "\xC3\xA9-._";
    struct Case {
        PercentEncodeSet set;
        std::string input, expected;
    };
    const Case cases[] = {
        {PercentEncodeSet::C0Control, s, " \"#<>`{}|\\^[]:;=@$%&+,!'()*~?/%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Fragment, s, "%20%22#%3C%3E%60{}|\\^[]:;=@$%&+,!'()*~?/%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Query, s, "%20%22%23%3C%3E`{}|\\^[]:;=@$%&+,!'()*~?/%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::SpecialQuery, s, "%20%22%23%3C%3E`{}|\\^[]:;=@$%&+,!%27()*~?/%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Path, s, "%20%22%23%3C%3E%60%7B%7D|\\^[]:;=@$%&+,!'()*~%3F/%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Userinfo, s,
         "%20%22%23%3C%3E%60%7B%7D%7C%5C%5E%5B%5D%3A%3B%3D%40$%&+,!'()*~%3F%2F%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Component, s,
         "%20%22%23%3C%3E%60%7B%7D%7C%5C%5E%5B%5D%3A%3B%3D%40%24%25%26%2B%2C!'()*~%3F%2F%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::FormUrlencoded, s,
         "%20%22%23%3C%3E%60%7B%7D%7C%5C%5E%5B%5D%3A%3B%3D%40%24%25%26%2B%2C%21%27%28%29*%7E%3F%2F%00%1F%7F%C3%A9-._"},
        {PercentEncodeSet::Path, "", ""},
        {PercentEncodeSet::Component, "AZaz09", "AZaz09"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.input, c.set), c.expected) << static_cast<int>(c.set);
}

TEST(PercentEncoding, Decode) {
    const std::pair<std::string, std::string> cases[] = {
        {"%41%42c", "ABc"}, {"%c3%A9", "\xC3\xA9"},          {"%", "%"},      {"%4", "%4"},   {"%zz%4g", "%zz%4g"},
        {"100%25", "100%"}, {"%00x", std::string("\0x", 2)}, {"%FF", "\xFF"}, {"a+b", "a+b"}, {"%%41", "%A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PercentEncoding, EncodeUriComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\x7f",
         "%20!%22%23%24%25%26'()*%2B%2C-.%2F09%3A%3B%3C%3D%3E%3F%40AZ%5B%5C%5D%5E_%60az%7B%7C%7D~%7F"},
        {std::string("\x00\x1f", 2), "%00%1F"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "%C3%A9%E2%82%AC%F0%9F%98%80"},
        {"/home/user/My Project/a#1.mp4", "%2Fhome%2Fuser%2FMy%20Project%2Fa%231.mp4"},
        {"", ""},
        {"a\xFF", "a%EF%BF%BD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_uri_component(in), out) << in;
}

TEST(FormUrlencoded, Parse) {
    const std::pair<std::string, QueryPairs> cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"&&a&=b&c==d&", {{"a", ""}, {"", "b"}, {"c", "=d"}}},
        {"%zz=%41%4", {{"%zz", "A%4"}}},
        {"%C3%BC=%FF", {{"\xC3\xBC", "\xEF\xBF\xBD"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"", {}},
        {"=", {{"", ""}}},
        {"%2B=%26", {{"+", "&"}}},
        {"?a=1", {{"?a", "1"}}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencoded_parse(in), out) << in;
}

TEST(FormUrlencoded, Serialize) {
    EXPECT_EQ(form_urlencoded_serialize({{"a b", "c&d=e"}, {"\xC3\xBC", "+%~*'()!"}, {"", ""}, {"x", ""}}),
              "a+b=c%26d%3De&%C3%BC=%2B%25%7E*%27%28%29%21&=&x=");
    EXPECT_EQ(form_urlencoded_serialize({}), "");
    EXPECT_EQ(form_urlencoded_serialize({{"q", "a/b?c#d"}}), "q=a%2Fb%3Fc%23d");
    const QueryPairs pairs = {{"name", "J\xC3\xB6rg & co"}, {"x", "1+1=2"}};
    EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)), pairs);
}

// ---------------------------------------------------------------------------------------------
// Setters (expected values from Node's search/hash/pathname setters)

TEST(UrlSetters, Table) {
    enum class Op { Query, Fragment, Path };
    struct Case {
        const char* url;
        Op op;
        std::optional<std::string> value;
        const char* expected;
    };
    const Case cases[] = {
        {"http://a/b?c#d", Op::Query, "x y#z", "http://a/b?x%20y%23z#d"},
        {"http://a/b?c#d", Op::Query, std::nullopt, "http://a/b#d"},
        {"http://a/b?c#d", Op::Query, "", "http://a/b?#d"},
        {"sc://h/p", Op::Query, "it's", "sc://h/p?it's"},
        {"http://a/b", Op::Query, "it's", "http://a/b?it%27s"},
        {"javascript:x  ?q", Op::Query, std::nullopt, "javascript:x"},
        {"http://a/b?c#d", Op::Fragment, "a b<`>#", "http://a/b?c#a%20b%3C%60%3E#"},
        {"http://a/b?c#d", Op::Fragment, std::nullopt, "http://a/b?c"},
        {"data:a b  #f", Op::Fragment, std::nullopt, "data:a b"},
        {"data:a b  #f", Op::Fragment, "g", "data:a b  #g"},
        {"http://a/b", Op::Fragment, "\xC3\xA4\t\n", "http://a/b#%C3%A4"},
        {"http://a/b?q", Op::Path, "x/../y z?#", "http://a/y%20z%3F%23?q"},
        {"http://a/b", Op::Path, "", "http://a/"},
        {"http://a/b", Op::Path, "\\a\\b", "http://a/a/b"},
        {"http://a/b", Op::Path, "\\\\a", "http://a//a"},
        {"sc://h/p", Op::Path, "a\\b", "sc://h/a\\b"},
        {"sc:/p", Op::Path, "//x", "sc:/.//x"},
        {"sc://h", Op::Path, "", "sc://h"},
        {"sc:p", Op::Path, "/x", "sc:p"},
        {"file:///C:/x", Op::Path, "/..", "file:///"},
        {"file:///x", Op::Path, "C|/y", "file:///C:/y"},
        {"http://a/", Op::Path, "%2e%2E/{}", "http://a/%7B%7D"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        switch (c.op) {
            case Op::Query: url->set_query(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt); break;
            case Op::Fragment:
                url->set_fragment(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
                break;
            case Op::Path: url->set_path(c.value.value_or("")); break;
        }
        EXPECT_EQ(url->href(), c.expected) << c.url << " <- " << c.value.value_or("(none)");
        // The serialisation parses back to itself.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << url->href();
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(UrlSetters, RoundTripAndPairs) {
    auto url = Url::parse("http://a/b?x=%20y#f%20g");
    ASSERT_TRUE(url);
    url->set_query(url->query());
    url->set_fragment(url->fragment());
    EXPECT_EQ(url->href(), "http://a/b?x=%20y#f%20g");
    EXPECT_FALSE(Url::parse("mailto:a@b")->set_path("/x"));
    EXPECT_TRUE(url->set_path("c/d"));
    EXPECT_EQ(url->path(), "/c/d");

    url->set_query_pairs({{"q", "a b&c"}, {"\xC3\xBC", ""}});
    EXPECT_EQ(url->href(), "http://a/c/d?q=a+b%26c&%C3%BC=#f%20g");
    EXPECT_EQ(url->query_pairs(), (QueryPairs{{"q", "a b&c"}, {"\xC3\xBC", ""}}));
    url->set_query_pairs({});
    EXPECT_EQ(url->href(), "http://a/c/d#f%20g");
}
