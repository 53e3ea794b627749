// fetch_url against a fake server on 127.0.0.1: local addresses in every form ask before a
// byte moves, redirects are judged hop by hop, and the result objects are exact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "agent_tools/fetch_url.hpp"
#include "support/fake_service.hpp"

using namespace quillomar;
using namespace quillomar::agent_tools;
using namespace quillomar::test;
using namespace std::chrono_literals;

namespace {

// Maps names to loopback only: no lookup ever leaves this machine.
Result<std::vector<std::string>> test_resolver(const std::string& host) {
    static const std::set<std::string> loopback_names{"localhost",
                                                      "localhost.",
                                                      "printer.local",
                                                      "app.localhost",
                                                      "nas",
                                                      "svc.internal",
                                                      "public-looking.example.com",
                                                      "redirector.test",
                                                      "also-public.example.org"};
    // Any other name fails with "Could not resolve host: <name>", which the tests expect verbatim.
    if (loopback_names.count(host)) return std::vector<std::string>{"127.0.0.1"};
    return fail("Could not resolve host: " + host);
}

// An empty type sends no Content-Type header at all, the case the "/bare" route needs.
FakeResponse answer(int status, std::string type, std::string body) {
    FakeResponse r;
    r.status = status;
    if (!type.empty()) r.headers.push_back({"Content-Type", std::move(type)});
    r.body = std::move(body);
    return r;
}

// A 302 whose only header is Location.
FakeResponse redirect(const std::string& to) {
    return FakeResponse{302, {{"Location", to}}, "", nullptr, std::nullopt};
}

class AgentFetch : public ::testing::Test {
protected:
    // Only client_ is set here: its total timeout of 30 seconds bounds every fetch made through
    // it.
    AgentFetch() : client_(options()) {}

    static http::ClientOptions options() {
        http::ClientOptions o;
        o.total_timeout = 30s;
        return o;
    }

    // A fresh FetchSetup for each fetch, whose hooks write into this fixture; net.is_local is left
    // as the library sets it.
    FetchSetup setup() {
        FetchSetup s;
        s.approvals.already_allowed = [this](const std::string& key) { return granted_.count(key) > 0; };
        s.approvals.approve = [this](const std::string& session, Json card, const std::string& title,
                                     const std::string& message, std::optional<std::string> key) {
            asked_.push_back(card);
            // The server's request count at the moment of asking; a later count one higher proves
            // the request came after the question.
            requests_when_asked_.push_back(svc_.requests().size());
            last_title_ = title;
            last_message_ = message;
            // Empty when the question carries no key.
            last_key_ = key.value_or("");
            last_session_ = session;
            return answer_;
        };
        s.client = &client_;
        s.net.resolve = test_resolver;
        return s;
    }

    Result<Json> fetch(const std::string& url, const std::string& session = "sess-1") {
        return fetch_url(url, session, setup());
    }

    // Same key form as the one approve receives: session, a NUL byte, "host:" and the host alone.
    void grant(const std::string& host, const std::string& session = "sess-1") {
        granted_.insert(session + '\0' + "host:" + host);
    }

    std::string port() const { return std::to_string(svc_.port()); }
    // A URL on the fake server at 127.0.0.1.
    std::string at(const std::string& path) const { return svc_.url(path); }

    FakeService svc_;
    http::Client client_;
    std::set<std::string> granted_;
    std::vector<Json> asked_;
    std::vector<std::size_t> requests_when_asked_;
    std::string last_title_, last_message_, last_key_, last_session_;
    bool answer_ = false;
};

}  // namespace

// Every form of this computer or the local network asks first; a refusal sends nothing.
TEST_F(AgentFetch, LocalAddressesInEveryFormAskFirstAndDeniedOnesSendNothing) {
    svc_.on("GET", "/*", answer(200, "text/plain", "reached"));
    const std::string p = port();
    // Loopback written as names, in upper case, with a trailing dot, in shortened, octal, hex and
    // numeric spellings, and as an IPv4-mapped IPv6 address; the fake server answers each of them.
    const std::vector<std::string> loopback_forms = {
        "http://localhost:" + p + "/",
        "http://localhost.:" + p + "/",
        "http://LOCALHOST:" + p + "/x",
        "http://127.0.0.1:" + p + "/",
        "http://127.1:" + p + "/",
        "http://0x7f.1:" + p + "/",
        "http://2130706433:" + p + "/",
        "http://0177.0.0.1:" + p + "/",
        "http://0x7f000001:" + p + "/",
        "http://[::ffff:127.0.0.1]:" + p + "/",
        "http://printer.local:" + p + "/",
        "http://app.localhost:" + p + "/",
        "http://nas:" + p + "/",
        "http://svc.internal:" + p + "/",
        "http://public-looking.example.com:" + p + "/",
    };
    // Never connected to, even when approved.
    const std::vector<std::string> other_local_forms = {
        "http://[::1]:" + p + "/",
        "http://[::127.0.0.1]/",
        "http://[64:ff9b::7f00:1]/",
        "http://[2002:c0a8:101::1]/",
        "http://[fe80::1]/",
        "http://[fd00::1]/",
        "http://[::]/",
        "http://0.0.0.0/",
        "http://10.1.2.3/",
        "http://172.16.0.1/",
        "http://192.168.1.20/",
        "http://169.254.169.254/",
        "http://100.64.0.1/",
        "https://[::ffff:10.0.0.1]/",
    };
    // First pass: every form from both lists is asked about, one card per URL with the URL as
    // given, and declined.
    answer_ = false;
    std::size_t asked = 0;
    for (const auto& forms : {loopback_forms, other_local_forms}) {
        for (const auto& url : forms) {
            EXPECT_EQ(fetch(url).error(), "The user declined this request.") << url;
            ASSERT_EQ(asked_.size(), ++asked) << url;
            EXPECT_EQ(asked_.back()["url"], url);
        }
    }
    // No declined form sent a single request.
    EXPECT_TRUE(svc_.requests().empty());

    // Second pass over the loopback forms only, approved: each asks once more and then reaches the
    // server.
    answer_ = true;
    for (const auto& url : loopback_forms) {
        auto r = fetch(url);
        ASSERT_TRUE(r) << url << ": " << r.error();
        EXPECT_EQ((*r)["text"], "reached") << url;
        ASSERT_EQ(asked_.size(), ++asked) << url;
        // The request count seen at asking is one below the count after, so the one request
        // followed the question.
        EXPECT_EQ(requests_when_asked_.back(), svc_.requests().size() - 1) << url << ": fetched before asking";
    }
    EXPECT_EQ(svc_.requests().size(), loopback_forms.size());
}

namespace {

// The addresses of this computer's interfaces other than loopback; those that no private range
// covers (where this computer has any) come first.
std::vector<std::string> own_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // When the interface list can't be read, the empty result makes the test skip.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries without an address and loopback interfaces are skipped.
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        const int family = i->ifa_addr->sa_family;
        // Picks the address field by family; any family other than IPv4 and IPv6 gives null and is
        // skipped.
        const void* raw =
            family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                                 : nullptr;
        if (raw && ::inet_ntop(family, raw, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    // Moves addresses that no private range covers to the front, keeping the order within each
    // group.
    std::stable_partition(out.begin(), out.end(), [](const std::string& a) { return !is_private_address(a); });
    return out;
}

}  // namespace

TEST_F(AgentFetch, AddressesOfThisComputersOwnInterfacesAskFirst) {
    const auto own = own_addresses();
    if (own.empty()) GTEST_SKIP() << "this machine has no network interface address besides loopback";
    svc_.on("GET", "/*", answer(200, "text/plain", "reached"));
    answer_ = false;
    for (const auto& a : own) {
        // IPv6 addresses need brackets in a URL host.
        const std::string host = a.find(':') == std::string::npos ? a : "[" + a + "]";
        EXPECT_EQ(fetch("http://" + host + ":" + port() + "/").error(), "The user declined this request.") << a;
    }
    // Each of this computer's own addresses asked once, and none was connected to.
    EXPECT_EQ(asked_.size(), own.size());
    EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(AgentFetch, AsksWithTheCardTextsAndTheHostKey) {
    answer_ = false;
    const std::string url = "http://nas:" + port() + "/a?b";
    (void)fetch(url);
    ASSERT_EQ(asked_.size(), 1u);
    // The compact dump lists keys in alphabetical order, so the card is compared as exact text.
    EXPECT_EQ(
        dump_compact(asked_[0]),
        R"({"allowAlways":true,"kind":"fetch","title":"Read an address on your network","url":")" + url + R"("})");
    EXPECT_EQ(last_title_, "Allow this request?");
    // The dialog is the desktop's own text: it names this computer, not a Mac.
    EXPECT_EQ(last_message_,
              "The Agent wants to read this address from this computer (your own computer or network):\n\n" + url);
    EXPECT_EQ(last_key_, std::string("sess-1") + '\0' + "host:nas");
    EXPECT_EQ(last_session_, "sess-1");

    // A grant names the host alone: another scheme, port and path go ahead without asking
    // (nothing listens on 127.0.0.1:443, so the request fails after the check).
    grant("nas");
    // Default port 443, where nothing listens, so the request fails after the check without a
    // question.
    auto other = fetch("https://nas/b");
    EXPECT_TRUE(other.error().starts_with("request failed: ")) << other.error();
    EXPECT_EQ(asked_.size(), 1u);
    // Another session asks again.
    (void)fetch("https://nas/b", "sess-2");
    EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(AgentFetch, RefusesABadAddressBeforeAnythingElse) {
    // A malformed URL, another scheme and an unresolvable name are all refused without a question.
    EXPECT_EQ(fetch("not a url").error(), "invalid URL");
    EXPECT_EQ(fetch("ftp://example.org/").error(), "Only http and https URLs can be fetched.");
    EXPECT_EQ(fetch("http://unknown.example/").error(), "request failed: Could not resolve host: unknown.example");
    EXPECT_TRUE(asked_.empty());
}

// The first host is granted, so it is read without asking; every redirect to another local
// host (by name, by any address form, or by what its name resolves to) ends the request.
TEST_F(AgentFetch, RedirectsToAnotherLocalHostEndTheRequest) {
    // The first hop needs no question; each target below is another local host reached only by
    // redirect.
    grant("redirector.test");
    const std::string p = port();
    const std::vector<std::string> targets = {
        "http://127.0.0.1:" + p + "/secret",
        "http://localhost.:" + p + "/secret",
        "http://0x7f.1:" + p + "/secret",
        "http://[::ffff:127.0.0.1]:" + p + "/secret",
        "http://public-looking.example.com:" + p + "/secret",
    };
    svc_.on("GET", "/secret", answer(200, "text/plain", "secret"));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        svc_.on("GET", "/go" + std::to_string(i), redirect(targets[i]));
        auto r = fetch("http://redirector.test:" + p + "/go" + std::to_string(i));
        ASSERT_FALSE(r) << targets[i];
        // Each redirect ends the request with this prefix instead of a question.
        EXPECT_TRUE(r.error().starts_with("request failed: refused to connect to ")) << r.error();
    }
    EXPECT_TRUE(asked_.empty());
    // Only the /goN requests reached the server, one per target.
    EXPECT_EQ(svc_.requests().size(), targets.size());
    EXPECT_TRUE(svc_.requests_to("/secret").empty());
}

TEST_F(AgentFetch, FollowsARedirectWithinTheApprovedHost) {
    // The redirect stays on host nas, so the single approval covers both hops.
    answer_ = true;
    svc_.on("GET", "/a", redirect("http://nas:" + port() + "/login"));
    svc_.on("GET", "/login", answer(200, "text/plain", "login page"));
    auto r = fetch("http://nas:" + port() + "/a");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["text"], "login page");
    EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(AgentFetch, SendsNoHeaderOfItsOwnAndKeepsNoCookies) {
    grant("127.0.0.1");
    // A relative redirect that also sets a cookie; the second fetch would carry it back if cookies
    // were kept.
    FakeResponse first = redirect("/next");
    first.headers.push_back({"Set-Cookie", "session=abc; Path=/"});
    svc_.on("GET", "/first", first);
    svc_.on("GET", "/next", answer(200, "text/plain", "ok"));
    ASSERT_TRUE(fetch(at("/first")));
    ASSERT_TRUE(fetch(at("/next")));
    // Every request, redirects included, carries only host and accept headers.
    for (const auto& req : svc_.requests()) {
        for (const auto& [name, value] : req.headers)
            EXPECT_TRUE(name == "host" || name == "accept") << name << ": " << value;
    }
}

TEST_F(AgentFetch, AnswersTheExactResultObjects) {
    grant("127.0.0.1");
    // The invalid byte comes back as U+FFFD in text.
    svc_.on("GET", "/text", answer(200, "text/plain; charset=utf-8", "hello \xff"));
    // Style and script contents and all tags are dropped, entities decoded and whitespace runs
    // collapsed, giving "Hello World < x".
    svc_.on("GET", "/html",
            answer(200, "text/html",
                   "<html><head><STYLE>p{}</STYLE><script>var x = '<b>';</script></head>"
                   "<body>Hello&nbsp;<b>World</b>\n &amp;lt; x</body></html>"));
    // A "+json" type counts as text.
    svc_.on("GET", "/json", answer(200, "application/problem+json", "{\"title\": \"bad\"}"));
    // Binary content returns bytes and a note instead of text and url.
    svc_.on("GET", "/pdf", answer(200, "application/pdf", std::string("%PDF-1.7\0\x01\x02", 11)));
    // "Text/HTML" in mixed case is not taken as text.
    svc_.on("GET", "/Upper", answer(200, "Text/HTML", "<b>x</b>"));
    // A 404 still returns its text and status, not an error.
    svc_.on("GET", "/missing", answer(404, "text/html", "<h1>Not here</h1>"));
    svc_.on("GET", "/bare", answer(200, "", "plain"));
    // A control character voids the type: content_type is empty but the body is read as text.
    svc_.on("GET", "/bad-type", answer(200, "text/plain\x01", "odd"));

    auto json_of = [this](const std::string& path) {
        auto r = fetch(at(path));
        return r ? dump_compact(*r) : "error: " + r.error();
    };
    // The url field echoes the fetched address, so expectations are built from the server's base
    // URL.
    const std::string u = svc_.base_url();
    EXPECT_EQ(json_of("/text"), R"({"content_type":"text/plain; charset=utf-8","status":200,"text":"hello �","url":")" +
                                    u + R"(/text"})");
    EXPECT_EQ(json_of("/html"),
              R"({"content_type":"text/html","status":200,"text":"Hello World < x","url":")" + u + R"(/html"})");
    EXPECT_EQ(json_of("/json"),
              R"({"content_type":"application/problem+json","status":200,"text":"{\"title\": \"bad\"}","url":")" + u +
                  R"(/json"})");
    EXPECT_EQ(json_of("/pdf"),
              R"({"bytes":11,"content_type":"application/pdf","note":"Not text; nothing to show.","status":200})");
    EXPECT_EQ(json_of("/Upper"),
              R"({"bytes":8,"content_type":"Text/HTML","note":"Not text; nothing to show.","status":200})");
    EXPECT_EQ(json_of("/missing"),
              R"({"content_type":"text/html","status":404,"text":"Not here","url":")" + u + R"(/missing"})");
    EXPECT_EQ(json_of("/bad-type"), R"({"content_type":"","status":200,"text":"odd","url":")" + u + R"(/bad-type"})");
    auto bare = fetch(at("/bare"));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ((*bare)["text"], "plain");
}

TEST_F(AgentFetch, ReadsExactlyFiveMebibytesAndRefusesOneByteMore) {
    grant("127.0.0.1");
    // A body of exactly kFetchLimitBytes (5242880, as the bytes field shows) is read in full.
    svc_.on("GET", "/exact-bin", answer(200, "application/octet-stream", std::string(kFetchLimitBytes, 'z')));
    // Text at the limit comes back cut to 40000 characters, with total_chars and truncated telling
    // the whole size.
    svc_.on("GET", "/exact-text", answer(200, "text/plain", std::string(kFetchLimitBytes, 'a')));
    // One byte over the limit is refused.
    svc_.on("GET", "/over", answer(200, "application/octet-stream", std::string(kFetchLimitBytes + 1, 'z')));
    FakeResponse chunked;
    chunked.headers = {{"Content-Type", "text/plain"}};
    // Eight 1 MiB pieces with no length given ahead; the loop stops early once write returns
    // false.
    chunked.stream = [](const std::function<bool(std::string_view)>& write) {
        const std::string piece(1 << 20, 'c');
        for (int i = 0; i < 8 && write(piece); ++i) {
        }
    };
    svc_.on("GET", "/over-chunked", chunked);

    auto bin = fetch(at("/exact-bin"));
    ASSERT_TRUE(bin) << bin.error();
    EXPECT_EQ(
        dump_compact(*bin),
        R"({"bytes":5242880,"content_type":"application/octet-stream","note":"Not text; nothing to show.","status":200})");
    auto text = fetch(at("/exact-text"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, (Json{{"content_type", "text/plain"},
                           {"status", 200},
                           {"text", std::string(40000, 'a')},
                           {"total_chars", 5242880},
                           {"truncated", true},
                           {"url", at("/exact-text")}}));
    // Refused by size whether the length is declared or only found while reading the chunks.
    EXPECT_EQ(fetch(at("/over")).error(), "The response is larger than 5 MB.");
    EXPECT_EQ(fetch(at("/over-chunked")).error(), "The response is larger than 5 MB.");
}
