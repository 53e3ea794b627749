/*
 * Integration tests for localfiles::upload_parts and localfiles::read_part_url, run against an
 * HTTPS fake service that records every PUT it receives. The Upload fixture trusts the service's
 * CA while it lives, binds a temp folder as "b1" and builds lists of part URLs. It also collects
 * the progress notices, which the upload reports through a callback, under a mutex. The tests
 * check which byte range each part carries, that at most three parts are in flight and that bad
 * input is refused before any request. They also check that the first failing part ends the call,
 * and how short reads, stalls and part-URL JSON are reported.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include "core/http.hpp"
#include "localfiles/upload.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using localfiles::PartUrl;

namespace {

// Each byte is computed from its own index, so a part body taken from the wrong offset does not
// match the expected substring of the content.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return s;
}

// An HTTPS fake service that the client trusts, a bound folder and the notices sent.
struct Upload {
    // Each Upload gets its own HTTPS fake service, whose CA file the constructor adds to the
    // client's trusted set before any request is made.
    std::unique_ptr<FakeService> svc = FakeService::https();
    TempDir tmp;
    // The bound folder root; the relative paths passed to run resolve under it.
    fs::path root = tmp.path() / "proj";
    folders::Folders folders;
    // Guards notices, because the progress callback can run while other parts are still being
    // uploaded.
    std::mutex mu;
    std::vector<Json> notices;

    Upload() {
        http::add_trusted_ca_file(svc->ca_file());
        // Creates the "dir" subfolder so that uploading it can fail with "not a file".
        fs::create_directories(root / "dir");
        // Only the id "b1" is bound, and run always passes it; any other id gives "unknown
        // folder".
        folders.bindings["b1"] = folders::Binding{root, "proj", 1};
    }
    // Clears the trusted CA registration that the constructor added, so later tests start with
    // none.
    ~Upload() { http::clear_trusted_ca_files(); }

    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any upload reads it.
    void file(const char* name, const std::string& bytes) { std::ofstream(root / name, std::ios::binary) << bytes; }
    // Part n gets the URL /part/n with a query string; the first test checks that the query
    // reaches the service unchanged.
    std::vector<PartUrl> parts(std::initializer_list<std::uint64_t> numbers) {
        std::vector<PartUrl> out;
        for (auto n : numbers) out.push_back({n, svc->url(fmt::format("/part/{}?X-Sig=secret", n))});
        return out;
    }
    // Always uses folder "b1" and upload id "up-1", which is why every notice carries
    // "uploadId":"up-1".
    Result<void> run(const char* rel, std::uint64_t part_size, const std::vector<PartUrl>& parts,
                     localfiles::UploadOptions options = {}) {
        return localfiles::upload_parts(
            folders, "b1", rel, "up-1", part_size, parts,
            [this](const Json& j) {
                std::lock_guard lock(mu);
                notices.push_back(j);
            },
            options);
    }
    // Reads the "sent" field of each notice, in the order the callback received them.
    std::vector<std::uint64_t> sent() {
        std::vector<std::uint64_t> out;
        for (const auto& n : notices) out.push_back(n["sent"].get<std::uint64_t>());
        return out;
    }
    // Maps each request path to its body; if a path were requested twice, only the last body would
    // remain.
    std::map<std::string, std::string> bodies() {
        std::map<std::string, std::string> out;
        for (const auto& r : svc->requests()) out[r.path] = r.body;
        return out;
    }
};

}  // namespace

// With a 10-byte file and a part size of 4, part n covers offsets (n-1)*4 up to n*4, clipped to
// the file. So part 1 is "0123", part 2 is "4567", part 3 is "89", and part 7 starts at offset 24
// and sends an empty body.
TEST(UploadParts, SendsTheRightRangesAndTellsTheProgress) {
    Upload u;
    // Every part gets a 200 answer with an ETag.
    u.svc->on("PUT", "/part/*", FakeResponse{200, {{"ETag", "\"e\""}}, "", nullptr, std::nullopt});
    u.file("ten.bin", "0123456789");
    // Any order, a part past the end, and not the whole file.
    auto r = u.run("ten.bin", 4, u.parts({3, 1, 7, 2}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(u.bodies(), (std::map<std::string, std::string>{
                              {"/part/1", "0123"}, {"/part/2", "4567"}, {"/part/3", "89"}, {"/part/7", ""}}));
    for (const auto& req : u.svc->requests()) {
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.query, "X-Sig=secret");
        EXPECT_FALSE(req.header("expect"));
        EXPECT_FALSE(req.header("user-agent")) << "a part upload carries no header of ours";
    }
    // One notice per part, including the empty part 7.
    ASSERT_EQ(u.notices.size(), 4u);
    auto sent = u.sent();
    // "sent" is a running total that never goes down: 4+4+2+0 adds up to the final 10.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.back(), 10u);
    EXPECT_EQ(dump_compact(u.notices.back()), R"({"sent":10,"total":10,"uploadId":"up-1"})");

    // Only the listed parts go; total is still the file size.
    u.notices.clear();
    // With only part 2 listed, the first notice is sent=4, while total stays at the file size of
    // 10 rather than the size of the listed parts.
    ASSERT_TRUE(u.run("ten.bin", 4, u.parts({2})));
    EXPECT_EQ(dump_compact(u.notices.at(0)), R"({"sent":4,"total":10,"uploadId":"up-1"})");
}

// Each handler raises a live counter, keeps the highest value seen and holds the request for 150
// ms so that uploads overlap.
TEST(UploadParts, AtMostThreePartsAreInFlight) {
    Upload u;
    std::atomic<int> in_flight{0}, most{0};
    u.svc->on("PUT", "/part/*", [&](const RecordedRequest&) {
        const int now = ++in_flight;
        int seen = most.load();
        // On failure, compare_exchange_weak reloads seen, so the loop ends once most is at least
        // now, even when another thread raced ahead.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        u.svc->pause(150ms);
        --in_flight;
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    constexpr std::size_t kPart = 64 * 1024;
    // The file is 7 full parts plus 1234 bytes, so the eighth part is short.
    const std::string content = pattern(7 * kPart + 1234);
    u.file("big.bin", content);
    auto r = u.run("big.bin", kPart, u.parts({1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(r) << r.error();
    // Exactly 3 shows both that the cap holds and that the uploader actually fills it.
    EXPECT_EQ(most.load(), 3);
    auto bodies = u.bodies();
    for (std::size_t n = 1; n <= 8; ++n)
        EXPECT_EQ(bodies[fmt::format("/part/{}", n)], content.substr((n - 1) * kPart, kPart)) << n;
    EXPECT_EQ(u.sent().back(), content.size());
}

TEST(UploadParts, RefusesBadUploadsBeforeSendingAnything) {
    Upload u;
    u.file("ten.bin", "0123456789");
    struct Case {
        const char* rel;
        std::uint64_t part_size;
        std::vector<PartUrl> parts;
        std::string error;
    };
    const std::string ok = u.svc->url("/part/1");
    // In order, the cases are: a part size of 0; an uppercase HTTPS scheme next to a valid part,
    // which refuses the whole call; plain http; a part number of 0; and overflowing offsets. With
    // part size 2, part 2^64-1 would start at (2^64-2)*2. With part size 2^64-1, part 3 would
    // start at 2*(2^64-1). Both are beyond any u64 offset. The last cases are a folder path and a
    // missing file.
    const Case cases[] = {
        {"ten.bin", 0, {}, "invalid upload"},
        {"ten.bin", 4, {{1, ok}, {2, "HTTPS://example.com/p"}}, "invalid upload"},
        {"ten.bin", 4, {{1, "http://127.0.0.1/p"}}, "invalid upload"},
        {"ten.bin", 4, {{1, ok}, {0, ok}}, "invalid upload: part numbers count from 1"},
        {"ten.bin",
         2,
         {{~std::uint64_t{0}, ok}},
         fmt::format("invalid upload: part {} starts beyond the largest file offset", ~std::uint64_t{0})},
        {"ten.bin", ~std::uint64_t{0}, {{3, ok}}, "invalid upload: part 3 starts beyond the largest file offset"},
        {"dir", 4, {{1, ok}}, "not a file"},
        {"none.bin", 4, {{1, ok}}, "file not found"},
    };
    for (const auto& c : cases) {
        auto r = u.run(c.rel, c.part_size, c.parts);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // An unbound folder id fails with an empty callback and an empty part list.
    auto unknown = localfiles::upload_parts(u.folders, "nope", "ten.bin", "x", 4, {}, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown folder");
    // An empty list with a valid part size does nothing and succeeds.
    EXPECT_TRUE(u.run("ten.bin", 4, {}));
    // The request list is checked only after all the refused cases above, so none of them reached
    // the service.
    EXPECT_TRUE(u.svc->requests().empty());
    EXPECT_TRUE(u.notices.empty());
}

// The catch-all handler blocks until the service stops. Part 1 answers at once. Part 2 waits until
// part 1 has answered, waits 100 ms more, then answers 403.
TEST(UploadParts, TheFirstFailureEndsTheCall) {
    Upload u;
    u.file("twenty.bin", pattern(20));
    std::atomic<bool> first_done{false};
    // Part 3 and part 4 (which starts once part 1 is done) get no answer while the call lasts.
    u.svc->on("PUT", "/part/*", [&](const RecordedRequest&) {
        u.svc->wait_for_stop();
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    u.svc->on("PUT", "/part/1", [&](const RecordedRequest&) {
        first_done = true;
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    u.svc->on("PUT", "/part/2", [&](const RecordedRequest&) {
        // Polls every 5 ms; the loop also ends if pause returns false.
        while (!first_done && u.svc->pause(5ms)) {
        }
        u.svc->pause(100ms);  // part 1's notice goes out first
        return FakeResponse{403, {}, "denied", nullptr, std::nullopt};
    });
    auto r = u.run("twenty.bin", 4, u.parts({1, 2, 3, 4, 5}));
    ASSERT_FALSE(r);
    // The error names the part and gives the status code together with its reason phrase.
    EXPECT_EQ(r.error(), "part 2 returned HTTP 403 Forbidden");
    // Only part 1 finished, so the single notice is sent=4; the blocked parts add nothing.
    EXPECT_EQ(u.sent(), std::vector<std::uint64_t>{4});
    // Part 5 would only start after another slot freed up, and the failure of part 2 ends the call
    // first.
    EXPECT_TRUE(u.svc->requests_to("/part/5").empty());

    // A request that cannot be made names its part.
    auto refused = u.run("twenty.bin", 4, {{6, fmt::format("https://127.0.0.1:{}/p", closed_port())}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("part 6: ")) << refused.error();
}

// 40 bytes with part size 10. Parts 1 to 3 start; part 1 shrinks the file to 5 bytes and answers,
// and part 4 then needs offsets 30 to 39 and finds none. Parts 2 and 3 are still held for 1 s, so
// the read error is what the call reports.
TEST(UploadParts, AShrunkFileFailsWithTheShortReadAndAStallFailsThePart) {
    Upload u;
    u.file("forty.bin", pattern(40));
    // Part 1 cuts the file to 5 bytes before it answers; part 4 starts after it and finds
    // nothing to read, while parts 2 and 3 are still waiting for their answers.
    u.svc->on("PUT", "/part/*", [&](const RecordedRequest&) {
        u.svc->pause(1s);
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    u.svc->on("PUT", "/part/1", [&](const RecordedRequest&) {
        fs::resize_file(u.root / "forty.bin", 5);
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    auto r = u.run("forty.bin", 10, u.parts({1, 2, 3, 4}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to fill whole buffer");

    // A part whose answer never comes fails once nothing moves for the stall time.
    u.svc->on("PUT", "/stall/*", [&](const RecordedRequest&) {
        u.svc->wait_for_stop();
        return FakeResponse{200, {}, "", nullptr, std::nullopt};
    });
    u.file("small.bin", "abc");
    const auto started = std::chrono::steady_clock::now();
    // A limit of 1 byte/s over 1 s makes the never-answered part fail within about a second; the
    // 15 s bound checks that the stall settings, not a longer timeout, end it.
    auto stalled = u.run("small.bin", 4, {{1, u.svc->url("/stall/1")}}, {.low_speed_limit = 1, .low_speed_time = 1s});
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("part 1: ")) << stalled.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// read_part_url accepts an object with partNumber and url, ignoring extra fields, or a two-element
// array [number, url], and the full u64 range is accepted. Each error text is compared exactly. An
// empty object reports partNumber first. A three-element array is refused as too long, and a bare
// string or number is refused as a whole.
TEST(PartUrlReader, ObjectsArraysAndTheirErrors) {
    struct Case {
        const char* json;
        std::uint64_t number;
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {R"({"partNumber": 2, "url": "https://x/p", "extra": 1})", 2, "https://x/p", nullptr},
        {R"([18446744073709551615, "https://x/p"])", ~std::uint64_t{0}, "https://x/p", nullptr},
        {R"({"url": "https://x/p"})", 0, nullptr, "missing field `partNumber`"},
        {R"({"partNumber": 1})", 0, nullptr, "missing field `url`"},
        {R"({})", 0, nullptr, "missing field `partNumber`"},
        {R"({"partNumber": "1", "url": "u"})", 0, nullptr, R"(invalid type: string "1", expected u64)"},
        {R"({"partNumber": -1, "url": "u"})", 0, nullptr, "invalid value: integer `-1`, expected u64"},
        {R"({"partNumber": 1.5, "url": "u"})", 0, nullptr, "invalid type: floating point `1.5`, expected u64"},
        {R"({"partNumber": null, "url": "u"})", 0, nullptr, "invalid type: null, expected u64"},
        {R"({"url": 5})", 0, nullptr, "invalid type: integer `5`, expected a string"},
        {R"([1])", 0, nullptr, "invalid length 1, expected struct PartUrl with 2 elements"},
        {R"([])", 0, nullptr, "invalid length 0, expected struct PartUrl with 2 elements"},
        {R"([1, "u", 3])", 0, nullptr, "invalid length 3, expected fewer elements in array"},
        {R"(["u", 1])", 0, nullptr, R"(invalid type: string "u", expected u64)"},
        {R"("https://x/p")", 0, nullptr, R"(invalid type: string "https://x/p", expected struct PartUrl)"},
        {R"(7)", 0, nullptr, "invalid type: integer `7`, expected struct PartUrl"},
    };
    for (const auto& c : cases) {
        auto j = parse_json(c.json);
        ASSERT_TRUE(j) << c.json;
        auto r = localfiles::read_part_url(*j);
        if (c.error) {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        } else {
            ASSERT_TRUE(r) << c.json << ": " << r.error();
            EXPECT_EQ(r->part_number, c.number);
            EXPECT_EQ(r->url, c.url);
        }
    }
}
