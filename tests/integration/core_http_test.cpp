/*
 * Integration tests drive http::Client against in-process FakeService and SilentServer endpoints.
 * Each test sends real requests, then checks both the returned response and what the server
 * recorded through requests() and requests_to(). Small helpers build clients with a 20-second
 * total limit, plain requests, redirect responses, position-dependent payloads and chunked
 * BodySource readers that share a position counter. The tests cover method and header handling,
 * connection reuse across threads, timeouts and stall limits, redirect rules, streamed upload and
 * download through Sink callbacks, explicit certificate trust, and URL redaction. The trust test
 * adds to the process-wide CA list and clears it again before its later checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <thread>

#include "core/http.hpp"
#include "support/fake_service.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;

namespace {

// Every test client has a generous limit so that a fault never hangs the suite.
http::Client client_for_tests(http::ClientOptions options = {}) {
    // Only an unset total_timeout is filled in, so a limit the caller sets passes through
    // unchanged.
    if (!options.total_timeout) options.total_timeout = 20s;
    return http::Client(std::move(options));
}

// Builds a client that also trusts the certificates in ca_file, such as the one a
// FakeService::https() instance provides. The path is not checked here, so a bad file only shows
// up when the client is used; the last check in HttpsTrustIsExplicit expects that send to fail.
http::Client trusting_client(const std::filesystem::path& ca_file) {
    http::ClientOptions options;
    options.extra_ca_file = ca_file;
    return client_for_tests(options);
}

// Despite its name, this builds a request of any method. The method is left at Request's default,
// and tests that need POST, PUT and so on overwrite it afterwards.
http::Request get(std::string url, http::Headers headers = {}) {
    http::Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

FakeResponse redirect_to(int status, std::string location) {
    // Empty body, no stream writer and no stream length, so the fake answers with just the status
    // and a Location header, which may be relative or absolute.
    return FakeResponse{status, {{"Location", std::move(location)}}, "", nullptr, std::nullopt};
}

// A body of `size` bytes that differs at every position, so a lost or doubled piece shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // Worked example: at i = 1 the byte is 7919 & 0xFF = 239, and at i = 2 it is 15838 & 0xFF =
    // 222. The i / 251 term adds one every 251 bytes, so the 256-byte cycle of the first term
    // drifts instead of repeating exactly.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return s;
}

// A streamed body over `data`, handed out in odd-sized pieces.
http::BodySource source_over(const std::string& data, std::shared_ptr<std::size_t> pos, bool rewindable) {
    http::BodySource src;
    src.length = data.size();
    // The lambda holds a reference to data, so that string must outlive every read; the callers
    // keep it alive for the whole send. pos is shared with rewind so both see the same offset.
    src.read = [&data, pos](std::span<char> buf) -> Result<std::size_t> {
        // When buf is large enough, each read hands out 7777 bytes. A 300,000-byte body therefore
        // arrives as 38 full pieces plus one of 4,474 bytes, and 0 comes back once pos reaches the
        // end.
        const std::size_t n = std::min({buf.size(), data.size() - *pos, std::size_t{7777}});
        std::copy_n(data.data() + *pos, n, buf.data());
        *pos += n;
        return n;
    };
    // Without rewind the source can be read only once, which the redirect test uses to expect a
    // failure when a 307 would need the body a second time.
    if (rewindable)
        src.rewind = [pos] {
            *pos = 0;
            // Resets the shared offset so the next read starts at byte 0 again; returning true
            // reports that starting over worked.
            return true;
        };
    return src;
}

// A marker placed in query strings and Location headers. The tests check that no error text
// contains it, so errors must never quote a full URL.
constexpr const char* kSecret = "hush-hush";

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    FakeService svc;
    svc.on(
        "POST", "/api/things",
        FakeResponse{
            201, {{"Content-Type", "application/json"}, {"X-Answer", "Yes"}}, R"({"ok":true})", nullptr, std::nullopt});
    auto client = client_for_tests();

    // The query keeps its percent-escapes, and the server must record it byte for byte, which
    // shows the client neither decodes nor re-encodes it.
    http::Request post = get(svc.url("/api/things?since=2024-01-01T00%3A00%3A00Z"),
                             {{"X-Device-Token", "tok-123"}, {"Content-Type", "application/json"}});
    post.method = "POST";
    post.body = std::string(R"({"a":1})");
    auto r = client.send(post);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    // header() matches the name regardless of case, while the loop below checks that the stored
    // names themselves are all lower-case.
    EXPECT_EQ(r->header("X-ANSWER"), "Yes");
    bool has_lower_answer = false;
    for (const auto& [name, value] : r->headers) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << name;
        has_lower_answer |= name == "x-answer";
    }
    EXPECT_TRUE(has_lower_answer);

    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/things");
    EXPECT_EQ(seen[0].query, "since=2024-01-01T00%3A00%3A00Z");
    EXPECT_EQ(seen[0].header("x-device-token"), "tok-123");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // Content-Length 7 is the byte count of the JSON body. For a body of known size, no Expect
    // header or Transfer-Encoding may be added.
    EXPECT_EQ(seen[0].header("content-length"), "7");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_FALSE(seen[0].header("transfer-encoding"));

    // Text that would split the request line or a header is refused before sending.
    struct Bad {
        std::string method;
        http::Headers headers;
    };
    const Bad bad[] = {
        {"GET", {{"X-Note", "a\r\nX-Injected: 1"}}},
        {"GET", {{"Bad Name", "v"}}},
        {"GET", {{"", "v"}}},
        {"GET /other HTTP/1.1\r\nX:", {}},
        {"", {}},
    };
    for (const auto& b : bad) {
        http::Request req = get(svc.url("/api/things"), b.headers);
        req.method = b.method;
        EXPECT_FALSE(client.send(req)) << b.method;
    }
    // Still one recorded request, so none of the refused requests reached the server.
    EXPECT_EQ(svc.requests().size(), 1u);

    // Every method reaches the server as given, with or without a body.
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> length;
    };
    // length is the Content-Length the server must record. It is absent for GET and DELETE without
    // a body, and 0 both for an empty PATCH body and for a POST that has no body at all.
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt},
        {"DELETE", std::nullopt, std::nullopt},
        {"PUT", "put-body", "8"},
        {"PATCH", "", "0"},
        {"POST", std::nullopt, "0"},
    };
    for (const auto& c : cases) {
        svc.on(c.method, "/m", FakeResponse{200, {}, "done", nullptr, std::nullopt});
        http::Request req = get(svc.url("/m"));
        req.method = c.method;
        if (c.body) req.body = *c.body;
        auto answer = client.send(req);
        ASSERT_TRUE(answer) << c.method << ": " << answer.error();
        EXPECT_EQ(answer->body, "done") << c.method;
        auto last = svc.requests().back();
        EXPECT_EQ(last.method, c.method);
        // A request sent without a body is recorded with an empty body, hence value_or("").
        EXPECT_EQ(last.body, c.body.value_or(""));
        EXPECT_EQ(last.header("content-length"), c.length) << c.method;
    }
}

TEST(HttpClient, ReusesConnectionsAndServesSeveralThreads) {
    FakeService svc;
    svc.on("GET", "/ping", [](const RecordedRequest& req) {
        return FakeResponse{200, {}, "pong " + req.query, nullptr, std::nullopt};
    });
    auto client = client_for_tests();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(svc.url("/ping"))));
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Equal remote ports mean all three requests went over one TCP connection, so the client kept
    // it open between sends.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);

    // One client (and its copies) used from several threads at once.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t, copy = client] {
            for (int i = 0; i < 10; ++i) {
                const std::string q = fmt::format("t={}&i={}", t, i);
                auto r = (i % 2 ? copy : client).send(get(svc.url("/ping?" + q)));
                // The server echoes the query in its body, so a reply delivered to the wrong
                // thread or request fails the comparison instead of just being counted.
                if (r && r->body == "pong " + q) ++good;
            }
        });
    for (auto& th : threads) th.join();
    // Four threads times ten requests each; every single answer must have matched.
    EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, TotalTimeoutEndsASilentExchangeQuickly) {
    FakeService svc;
    // The handler blocks until the service stops, so the server accepts and reads the request but
    // never answers it.
    svc.on("GET", "/hang", [&svc](const RecordedRequest&) {
        svc.wait_for_stop();
        return FakeResponse{};
    });
    SilentServer silent;
    const std::string urls[] = {
        svc.url(std::string("/hang?sig=") + kSecret),                               // answers nothing
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/x?sig=" + kSecret,  // never even reads
    };
    for (const auto& url : urls) {
        http::ClientOptions options;
        // The 300 ms limit is set on a client built directly, so client_for_tests' 20 s default
        // does not apply.
        options.total_timeout = 300ms;
        http::Client client(options);
        const auto start = std::chrono::steady_clock::now();
        auto r = client.send(get(url));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r) << url;
        // The error must name the timeout and must not quote the URL's query. The 3 s bound
        // catches a client that ignores the 300 ms limit, while leaving room for slow machines.
        EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find(kSecret), std::string::npos) << r.error();
        EXPECT_LT(took, 3s) << url;
    }
}

TEST(HttpClient, RefusedConnectionIsAClearError) {
    auto client = client_for_tests();
    // The test expects nothing to be listening on closed_port(), so the connect step fails and its
    // error must mention connecting.
    auto r = client.send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/api?token=" + kSecret));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("connect"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(kSecret), std::string::npos) << r.error();
}

TEST(HttpClient, CallerHeadersNeverLeaveTheFirstOrigin) {
    FakeService a;
    FakeService b;  // same host, other port: another origin
    // This address reaches the same server as a.url but by a different host name, so the client
    // must treat it as a different origin.
    const std::string a_by_name = "http://localhost:" + std::to_string(a.port());
    a.on("GET", "/same", redirect_to(302, "/final"));  // relative Location
    a.on("GET", "/away", redirect_to(302, b.url("/final")));
    a.on("GET", "/renamed", redirect_to(301, a_by_name + "/final"));  // same server, other host name
    a.on("GET", "/bounce", redirect_to(302, b.url("/back")));
    b.on("GET", "/back", redirect_to(307, a.url("/final")));
    a.on("GET", "/final", FakeResponse{200, {}, "a", nullptr, std::nullopt});
    b.on("GET", "/final", FakeResponse{200, {}, "b", nullptr, std::nullopt});

    struct Case {
        std::string start;
        FakeService* lands;
        std::string body;
        bool keeps_headers;
    };
    // keeps_headers is true only for /same, the one case where every hop stays on a's own origin.
    // /bounce returns to a after a hop through b.
    const Case cases[] = {
        {"/same", &a, "a", true},
        {"/away", &b, "b", false},
        {"/renamed", &a, "a", false},
        {"/bounce", &a, "a", false},  // once gone, they stay gone
    };
    auto client = client_for_tests();
    for (const auto& c : cases) {
        // The services keep every earlier request, so counting /final before and after shows
        // exactly one new arrival per case.
        const auto before = c.lands->requests_to("/final").size();
        auto r = client.send(get(a.url(c.start), {{"X-Device-Token", "secret-token"}, {"Authorization", "Bearer x"}}));
        ASSERT_TRUE(r) << c.start << ": " << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body) << c.start;
        auto finals = c.lands->requests_to("/final");
        ASSERT_EQ(finals.size(), before + 1) << c.start;
        const auto& last = finals.back();
        EXPECT_EQ(last.header("x-device-token").has_value(), c.keeps_headers) << c.start;
        EXPECT_EQ(last.header("authorization").has_value(), c.keeps_headers) << c.start;
        // r->url reports the address after the last redirect, not the one the request started
        // with.
        EXPECT_TRUE(r->url.ends_with("/final")) << r->url;
    }
    // The first hop always carried the token.
    for (const auto& req : a.requests_to("/away")) EXPECT_EQ(req.header("x-device-token"), "secret-token");
}

TEST(HttpClient, RedirectRefusals) {
    auto tls = FakeService::https();
    FakeService plain;
    SilentServer ftp;
    plain.on("GET", "/x", FakeResponse{200, {}, "plain", nullptr, std::nullopt});
    // A downgrade from https to http. The Location carries the marker, so the error must not echo
    // it.
    tls->on("GET", "/down", redirect_to(302, plain.url("/x?token=") + kSecret));
    plain.on("GET", "/to-ftp", redirect_to(302, "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/file"));
    plain.on("GET", "/to-file", redirect_to(302, "file:///etc/passwd"));
    plain.on("GET", "/checked", redirect_to(302, "/x"));

    // This client trusts the TLS fake's authority, so the first hop succeeds and only the redirect
    // itself is refused.
    auto client = trusting_client(tls->ca_file());
    struct Case {
        std::string url;
        std::string error_part;
    };
    const Case cases[] = {
        {tls->url("/down"), "https to http"},
        {plain.url("/to-ftp"), "ftp"},
        {plain.url("/to-file"), "file"},
    };
    for (const auto& c : cases) {
        auto r = client.send(get(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find(kSecret), std::string::npos) << r.error();
    }
    // Nothing reached /x and the ftp listener accepted nothing, so each refusal happens before any
    // connection to the redirect target.
    EXPECT_TRUE(plain.requests_to("/x").empty());
    EXPECT_EQ(ftp.accepted(), 0);

    // The caller can veto each hop.
    http::Request vetoed = get(plain.url("/checked"));
    std::string asked;
    // The callback receives the next address already made absolute from the relative /x, as the
    // comparison below shows. Its error text becomes send's error unchanged.
    vetoed.check_redirect = [&asked](std::string_view next) -> Result<void> {
        asked = next;
        return fail("not that one");
    };
    auto r = client.send(vetoed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not that one");
    EXPECT_EQ(asked, plain.url("/x"));
    EXPECT_TRUE(plain.requests_to("/x").empty());
}

TEST(HttpClient, AtMostTenRedirectsInARow) {
    FakeService svc;
    svc.on("GET", "/hop/*", [](const RecordedRequest& req) {
        // path has the form /hop/N; substr(5) drops the five characters of "/hop/" to get N.
        const int n = std::stoi(req.path.substr(5));
        if (n == 0) return FakeResponse{200, {}, "arrived", nullptr, std::nullopt};
        return redirect_to(302, "/hop/" + std::to_string(n - 1));
    });
    auto client = client_for_tests();

    // /hop/10 takes exactly ten redirects, from 10 down to 0.
    auto ten = client.send(get(svc.url("/hop/10")));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->url, svc.url("/hop/0"));

    const auto before = svc.requests().size();
    auto eleven = client.send(get(svc.url("/hop/11")));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error(), "too many redirects");
    // Eleven requests are made, to /hop/11 through /hop/1, and each answers with a redirect. The
    // redirect to /hop/0 would be the eleventh, so it is refused and the count stops at 11.
    EXPECT_EQ(svc.requests().size() - before, 11u) << "the eleventh redirect is not followed";
}

TEST(HttpClient, RedirectsRewriteOrKeepMethodAndBody) {
    FakeService svc;
    svc.on("GET", "/to", FakeResponse{200, {}, "ok", nullptr, std::nullopt});
    for (const char* m : {"POST", "PUT", "DELETE"})
        svc.on(m, "/to", FakeResponse{200, {}, "ok", nullptr, std::nullopt});

    struct Case {
        int status;
        std::string method;
        std::string then_method;
        bool keeps_body;
    };
    // 301 and 302 turn POST into a bodiless GET, and 303 turns any method into GET. 307, 308, and
    // 302 with PUT keep both the method and the body.
    const Case cases[] = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false},   {303, "POST", "GET", false},
        {303, "PUT", "GET", false},  {303, "DELETE", "GET", false}, {307, "POST", "POST", true},
        {308, "PUT", "PUT", true},   {302, "PUT", "PUT", true},
    };
    auto client = client_for_tests();
    const std::string body = R"({"n":42})";
    for (const auto& c : cases) {
        // Some methods get /from registered more than once with different statuses, for example
        // PUT with 303 and then 308. The rows rely on the latest registration taking effect.
        svc.on(c.method, "/from", redirect_to(c.status, "/to"));
        http::Request req = get(svc.url("/from"), {{"Content-Type", "application/json"}, {"X-Device-Token", "t"}});
        req.method = c.method;
        req.body = body;
        auto r = client.send(req);
        ASSERT_TRUE(r) << c.status << " " << c.method << ": " << r.error();
        const auto last = svc.requests().back();
        EXPECT_EQ(last.path, "/to");
        EXPECT_EQ(last.method, c.then_method) << c.status << " " << c.method;
        EXPECT_EQ(last.body, c.keeps_body ? body : "") << c.status << " " << c.method;
        // Content-Type travels with the body: it is dropped when the body is dropped and kept when
        // the body is kept. The device token reaches the same origin either way.
        EXPECT_EQ(last.header("content-type").has_value(), c.keeps_body) << c.status << " " << c.method;
        EXPECT_EQ(last.header("x-device-token"), "t");
    }

    // A streamed body goes again when it can start over, and fails clearly when it cannot.
    svc.on("PUT", "/from", redirect_to(307, "/to"));
    // 300,000 bytes span many 7777-byte reads, so a replay must start again from byte 0 rather
    // than continue from the end.
    const std::string data = pattern(300'000);
    for (bool rewindable : {true, false}) {
        http::Request req = get(svc.url("/from"));
        req.method = "PUT";
        // Each run gets a fresh position counter. Only the rewindable source can set it back to 0
        // for the hop after the 307.
        req.body = source_over(data, std::make_shared<std::size_t>(0), rewindable);
        auto r = client.send(req);
        if (rewindable) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(svc.requests().back().body, data);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find("streamed request body"), std::string::npos) << r.error();
        }
    }
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreUsed) {
    SilentServer listener;
    const std::string port = std::to_string(listener.port());
    const std::string urls[] = {
        "file:///etc/passwd",
        "ftp://127.0.0.1:" + port + "/x",
        "gopher://127.0.0.1:" + port + "/",
        "dict://127.0.0.1:" + port + "/d",
        "telnet://127.0.0.1:" + port,
        "ws://127.0.0.1:" + port + "/",
        "not a url",
        "",
        "//127.0.0.1:" + port + "/x",
        "http://",
        std::string("http://127.0.0.1:") + port + std::string("/a\0b", 4),
    };
    auto client = client_for_tests();
    for (const auto& url : urls) {
        auto r = client.send(get(url));
        EXPECT_FALSE(r) << url;
    }
    // The exact error wording is checked for this one scheme only.
    auto file = client.send(get("file:///etc/passwd"));
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("http and https"), std::string::npos) << file.error();
    // The pause gives any stray connection time to be accepted before the count is read, so a zero
    // means no connection was attempted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.accepted(), 0);
}

TEST(HttpClient, StreamedUploadArrivesWholeWithContentLength) {
    FakeService svc;
    svc.on("PUT", "/part", FakeResponse{200, {{"ETag", "\"e1\""}}, "", nullptr, std::nullopt});
    // 3 MiB + 17 bytes is not a multiple of the 7777-byte piece size, so the upload ends with a
    // short piece of 3,837 bytes.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    auto client = client_for_tests();

    http::Request req = get(svc.url("/part?X-Amz-Signature=abc"));
    req.method = "PUT";
    req.body = source_over(data, std::make_shared<std::size_t>(0), false);
    std::uint64_t last_sent = 0, last_total = 0;
    bool monotonic = true;
    // sent must never go backwards, and both sent and total must end at the full size.
    req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
        monotonic &= sent >= last_sent;
        last_sent = sent;
        last_total = total;
    };
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->header("etag"), "\"e1\"");
    auto seen = svc.requests_to("/part");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), data.size());
    EXPECT_TRUE(seen[0].body == data);
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(data.size()));
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_FALSE(seen[0].header("transfer-encoding"));
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last_sent, data.size());
    EXPECT_EQ(last_total, data.size());

    // A source that fails or falls short ends the request with a clear error.
    struct Case {
        std::string name;
        std::function<Result<std::size_t>(std::span<char>)> read;
        std::string error_part;
    };
    // given counts the bytes already handed out. The "fails" reader therefore errors on its first
    // call after more than 100,000 bytes.
    auto given = std::make_shared<std::size_t>(0);
    const Case faulty[] = {
        {"fails",
         [given](std::span<char> buf) -> Result<std::size_t> {
             if (*given > 100'000) return fail("disk gone (os error 5)");
             *given += buf.size();
             return buf.size();
         },
         "disk gone (os error 5)"},
        {"short", [](std::span<char>) -> Result<std::size_t> { return 0; }, "ended after 0 of"},
        {"throws", [](std::span<char>) -> Result<std::size_t> { throw std::runtime_error("reader blew up"); },
         "reader blew up"},
    };
    for (const auto& c : faulty) {
        http::Request bad = get(svc.url("/part"));
        bad.method = "PUT";
        // 1,000,000 bytes are promised up front, with nullptr for rewind. The "short" reader
        // returns 0 at once, so the client reports ending after 0 of that many bytes.
        bad.body = http::BodySource{1'000'000, c.read, nullptr};
        auto failed = client.send(bad);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_NE(failed.error().find(c.error_part), std::string::npos) << c.name << ": " << failed.error();
    }
}

TEST(HttpClient, StreamedDownloadReachesTheSinkAfterTheHeaders) {
    FakeService svc;
    const std::string data = pattern(2 * 1024 * 1024 + 5);
    // Writes 64 KiB slices, and stops early if the client's write callback returns false.
    auto writer = [&data](const std::function<bool(std::string_view)>& write) {
        for (std::size_t at = 0; at < data.size(); at += 65536)
            if (!write(std::string_view(data).substr(at, 65536))) return;
    };
    // The same writer serves /sized with a declared length and /chunked without one, so both ways
    // of framing the body are exercised.
    svc.on("GET", "/sized", FakeResponse{200, {{"Content-Type", "video/mp4"}}, "", writer, data.size()});
    svc.on("GET", "/chunked", FakeResponse{200, {}, "", writer, std::nullopt});
    auto client = client_for_tests();

    for (const char* path : {"/sized", "/chunked"}) {
        std::string got;
        std::optional<http::ResponseHead> head;
        bool chunk_before_head = false;
        http::Sink sink;
        sink.on_headers = [&](const http::ResponseHead& h) -> Result<void> {
            head = h;
            return {};
        };
        sink.on_chunk = [&](std::string_view chunk) {
            // Becomes true if any chunk arrives before on_headers has filled head.
            chunk_before_head |= !head;
            got.append(chunk);
            return true;
        };
        // stream hands the body to the sink rather than returning it, yet r still carries the
        // status.
        auto r = client.stream(get(svc.url(path)), sink);
        ASSERT_TRUE(r) << path << ": " << r.error();
        ASSERT_TRUE(head);
        EXPECT_FALSE(chunk_before_head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(r->status, 200);
        if (std::string(path) == "/sized") {
            EXPECT_EQ(head->header("content-length"), std::to_string(data.size()));
            EXPECT_EQ(head->header("content-type"), "video/mp4");
        }
        EXPECT_EQ(got.size(), data.size()) << path;
        EXPECT_TRUE(got == data) << path;
    }
}

TEST(HttpClient, TheSinkCanRefuseOrStopTheBody) {
    FakeService svc;
    svc.on("GET", "/missing", FakeResponse{404, {}, "no such thing", nullptr, std::nullopt});
    svc.on("GET", "/empty", FakeResponse{500, {}, "", nullptr, std::nullopt});
    svc.on("GET", "/data", FakeResponse{200, {}, pattern(200'000), nullptr, std::nullopt});
    auto client = client_for_tests();

    // An error from on_headers refuses the body, so on_chunk must never run for these statuses.
    auto refuse_non_2xx = [](const http::ResponseHead& h) -> Result<void> {
        if (h.status < 200 || h.status > 299)
            return fail(fmt::format("HTTP {} {}", h.status, http::reason_phrase(h.status)));
        return {};
    };
    struct Case {
        std::string path;
        std::function<bool(std::string_view)> on_chunk;
        std::string error;
    };
    // A false from on_chunk yields a fixed error text, and an exception thrown by on_chunk becomes
    // the error with its message.
    const Case cases[] = {
        {"/missing", [](std::string_view) { return true; }, "HTTP 404 Not Found"},
        {"/empty", [](std::string_view) { return true; }, "HTTP 500 Internal Server Error"},
        {"/data", [](std::string_view) { return false; }, "aborted by the receiver"},
        {"/data", [](std::string_view) -> bool { throw std::runtime_error("sink blew up"); }, "sink blew up"},
    };
    for (const auto& c : cases) {
        int chunks = 0;
        http::Sink sink;
        sink.on_headers = refuse_non_2xx;
        sink.on_chunk = [&](std::string_view piece) {
            ++chunks;
            return c.on_chunk(piece);
        };
        auto r = client.stream(get(svc.url(c.path)), sink);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
        // Chunk counts are checked only where the head was refused; the /data cases necessarily
        // see at least one chunk.
        if (c.path != "/data") {
            EXPECT_EQ(chunks, 0) << c.path;
        }
    }
    // The client still works after aborted transfers.
    auto again = client.send(get(svc.url("/data")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->body.size(), 200'000u);
}

TEST(HttpClient, HttpsTrustIsExplicit) {
    auto tls = FakeService::https();
    tls->on("GET", "/hello", FakeResponse{200, {}, "over tls", nullptr, std::nullopt});
    const std::string by_name = "https://localhost:" + std::to_string(tls->port()) + "/hello";

    // Not trusted: the test authority is no system authority.
    auto untrusted = client_for_tests().send(get(tls->url("/hello?sig=") + kSecret));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
    EXPECT_EQ(untrusted.error().find(kSecret), std::string::npos);

    // Trusted by one client only.
    auto trusting = trusting_client(tls->ca_file());
    // The address by name and the address from url() reach the same server, and both must verify.
    for (const auto& url : {tls->url("/hello"), by_name}) {
        auto r = trusting.send(get(url));
        ASSERT_TRUE(r) << url << ": " << r.error();
        EXPECT_EQ(r->body, "over tls");
    }
    // A fresh client without extra_ca_file still refuses, so the trust belonged to one client
    // only.
    EXPECT_FALSE(client_for_tests().send(get(tls->url("/hello"))));

    // Trusted process-wide until cleared.
    ASSERT_TRUE(http::add_trusted_ca_file(tls->ca_file()));
    // The global list is cleared right after the send and before the assertion, so a failing
    // assert still leaves later code with the list empty.
    auto global = client_for_tests().send(get(tls->url("/hello")));
    http::clear_trusted_ca_files();
    ASSERT_TRUE(global) << global.error();
    EXPECT_FALSE(client_for_tests().send(get(tls->url("/hello"))));

    // A file without a certificate is refused up front.
    EXPECT_FALSE(http::add_trusted_ca_file("/etc/hostname"));
    EXPECT_FALSE(http::add_trusted_ca_file("/no/such/file.pem"));
    auto bad_option = trusting_client("/no/such/file.pem").send(get(tls->url("/hello")));
    EXPECT_FALSE(bad_option);
}

TEST(HttpClient, StallGuardAbortsATricklingServer) {
    FakeService svc;
    svc.on("GET", "/trickle", [&svc](const RecordedRequest&) {
        FakeResponse res;
        res.stream = [&svc](const std::function<bool(std::string_view)>& write) {
            // One byte every 300 ms is about 3 bytes per second, far below the 100 bytes per
            // second limit. The loop ends once write or svc.pause returns false.
            while (write("x") && svc.pause(300ms)) {
            }
        };
        // The promised 1,000,000 bytes would take about 300,000 s at this rate, so only the guard
        // or the total limit can end the exchange.
        res.stream_length = 1'000'000;
        return res;
    });
    // The total limit only keeps a broken guard from hanging the suite; the time check tells them apart.
    http::ClientOptions options;
    options.total_timeout = 20s;
    options.low_speed_limit = 100;
    options.low_speed_time = 1s;
    http::Client client(options);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.send(get(svc.url("/trickle")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // Finishing under 10 s shows that the 1 s low-speed guard ended the exchange, not the 20 s
    // total limit.
    EXPECT_LT(took, 10s);
}

TEST(HttpClient, RedactedAddressesKeepNoSecrets) {
    struct Case {
        std::string in, out;
    };
    // User info, query and fragment are removed, while scheme, host, port and path stay. Text that
    // is not a URL still loses everything from the question mark on.
    const Case cases[] = {
        {"https://user:pw@files.example.com/a/b.bin?X-Amz-Signature=abc#frag", "https://files.example.com/a/b.bin"},
        {"http://127.0.0.1:8080/x?token=1", "http://127.0.0.1:8080/x"},
        {"not a url?token=1", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redact_url(c.in), c.out) << c.in;
    EXPECT_EQ(http::reason_phrase(404), "Not Found");
    // An unknown status gives an empty phrase rather than an error.
    EXPECT_EQ(http::reason_phrase(599), "");
}
