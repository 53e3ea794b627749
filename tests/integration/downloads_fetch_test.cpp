/*
 * Exercises http::fetch_to against an in-process FakeService, with real files in a TempDir. Each
 * download is streamed into a sibling ".part" file and renamed onto the destination only once the
 * body is whole. Streamed responses can stop mid-body on svc.pause, so the tests can inspect the
 * folder while a transfer is in flight, or hold two transfers open at once. The checks cover
 * replace and keep-both naming, error texts, leftovers after a cut body, concurrent downloads of
 * one name, symlinked part paths and aborts for low speed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/fetch.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::slurp;

// Deterministic bytes that differ by seed, so a misplaced or swapped chunk shows up as a mismatch;
// the i / 97 term shifts the sequence every 97 bytes so it does not simply repeat every 256. For
// example, i=0 gives 7 with seed 1 and 14 with seed 2.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) & 0xFF);
    return s;
}

// Only file names are collected, into a sorted set, so a comparison catches any stray .part file
// or numbered copy whatever the order of iteration.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A body sent in two halves with a wait in between, until `go` is set.
FakeResponse held_body(std::string body, const FakeService& svc, std::atomic<bool>& go) {
    FakeResponse r;
    // The declared length is the whole body, so the client knows more is due after the first half
    // arrives.
    r.stream_length = body.size();
    // body is copied into the lambda, while svc and go are captured by reference and must outlive
    // the response.
    r.stream = [body, &svc, &go](const std::function<bool(std::string_view)>& write) {
        const std::size_t half = body.size() / 2;
        // A false return from write means the client stopped taking data, so there is nothing to
        // hold.
        if (!write(std::string_view(body).substr(0, half))) return;
        // Polls in 5 ms steps; the loop also ends as soon as svc.pause returns false, so it cannot
        // outlast the service.
        while (!go && svc.pause(5ms)) {
        }
        write(std::string_view(body).substr(half));
    };
    return r;
}

}  // namespace

TEST(FetchTo, WritesThroughAPartFileAndKeepsExistingFilesUntilTheRename) {
    FakeService svc;
    const std::string body = pattern(300000, 1);
    std::atomic<bool> go{false};
    svc.on("GET", "/clip.mp4", held_body(body, svc, go));
    // /moved answers 302 to /clip.mp4, so the first fetch also follows a redirect while keeping
    // the caller's destination name.
    svc.on("GET", "/moved", FakeResponse{302, {{"Location", "/clip.mp4"}}, "", nullptr, std::nullopt});
    TempDir tmp;
    const fs::path dest = tmp.path() / "clip.mp4";
    // A destination with known contents already exists, to show that it survives until the rename.
    std::ofstream(dest) << "old";

    // Replacing: the old file stays whole while the body arrives, then is replaced.
    std::optional<Result<fs::path>> result;
    // Runs on its own thread because the body is held after its first half until go is set; result
    // is written there and read only after join.
    std::thread t(
        [&] { result = http::fetch_to(svc.url("/moved"), dest, {.on_existing = http::OnExisting::replace}); });
    while (!fs::exists(tmp.path() / "clip.mp4.part")) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(slurp(dest), "old");
    go = true;
    t.join();
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ(**result, dest);
    EXPECT_EQ(slurp(dest), body);
    // Only clip.mp4 remains: the part file was renamed onto it, not left beside it.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"clip.mp4"}));

    // Keeping both: an existing destination is never overwritten.
    auto kept = http::fetch_to(svc.url("/clip.mp4"), dest);
    ASSERT_TRUE(kept) << kept.error();
    // The default on_existing keeps both files, and the new one takes the first free numbered
    // name, " (1)" before the extension.
    EXPECT_EQ(*kept, tmp.path() / "clip (1).mp4");
    EXPECT_EQ(slurp(*kept), body);
    for (const auto& req : svc.requests())
        EXPECT_FALSE(req.header("user-agent")) << "a download carries no header of ours";

    // An empty body is a file too; a name without an extension gets ".part" all the same.
    svc.on("GET", "/empty", FakeResponse{204, {}, "", nullptr, std::nullopt});
    auto empty = http::fetch_to(svc.url("/empty"), tmp.path() / "README");
    ASSERT_TRUE(empty) << empty.error();
    // A 204 with no body still yields a zero-length file at the destination.
    EXPECT_EQ(fs::file_size(tmp.path() / "README"), 0u);
}

TEST(FetchTo, FailuresReportTheirTextAndLeaveThePartFile) {
    FakeService svc;
    svc.on("GET", "/missing", FakeResponse{404, {}, "nope", nullptr, std::nullopt});
    svc.on("GET", "/odd", FakeResponse{599, {}, "", nullptr, std::nullopt});
    FakeResponse cut;
    cut.stream_length = 100000;
    // Declares 100000 bytes but sends only 1000 and returns, so the body ends early.
    cut.stream = [](const std::function<bool(std::string_view)>& write) { write(std::string(1000, 'a')); };
    svc.on("GET", "/cut", cut);
    svc.on("GET", "/whole", FakeResponse{200, {}, "whole", nullptr, std::nullopt});
    TempDir tmp;
    const fs::path dest = tmp.path() / "clip.mp4";

    struct Case {
        const char* path;
        std::string error;
    };
    // 599 has no known reason phrase, so the error carries a placeholder in its place.
    const Case cases[] = {
        {"/missing", "HTTP 404 Not Found"},
        {"/odd", "HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        auto r = http::fetch_to(svc.url(c.path), dest);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
        // A status failure comes before any body is written: no part file is left and the folder
        // stays empty.
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.path;
    }
    auto refused = http::fetch_to(fmt::format("http://127.0.0.1:{}/x", closed_port()), dest);
    // A connection that fails also leaves the folder empty.
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    auto r = http::fetch_to(svc.url("/cut"), dest);
    ASSERT_FALSE(r);
    // A cut body fails without the rename: dest is absent and the part file holds exactly the 1000
    // bytes that arrived.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(slurp(tmp.path() / "clip.mp4.part"), std::string(1000, 'a'));

    // The leftover is taken over by the next download of that name.
    auto again = http::fetch_to(svc.url("/whole"), dest);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(slurp(dest), "whole");
    // The leftover clip.mp4.part is gone after the successful fetch, so the download reused that
    // part name instead of moving to a numbered name.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"clip.mp4"}));

    // A missing folder is the system's error.
    auto nodir = http::fetch_to(svc.url("/whole"), tmp.path() / "none" / "a.png");
    ASSERT_FALSE(nodir);
    // The error ends with the OS code; errno 2 is ENOENT, for the missing parent folder.
    EXPECT_NE(nodir.error().find("(os error 2)"), std::string::npos) << nodir.error();
}

TEST(FetchTo, TwoDownloadsOfOneNameAtOnceKeepBothFiles) {
    FakeService svc;
    std::atomic<int> arrived{0};
    svc.on("GET", "/clip.mp4", [&](const RecordedRequest& req) {
        FakeResponse r;
        // The query picks the seed, so each download carries distinct bytes and a mix-up between
        // the two files shows.
        std::string body = pattern(200000, req.query == "n=1" ? 1 : 2);
        r.stream_length = body.size();
        r.stream = [&, body](const std::function<bool(std::string_view)>& write) {
            // Sending the first 1000 bytes means each client has its part file open before the
            // wait.
            if (!write(std::string_view(body).substr(0, 1000))) return;
            // Both downloads are writing before either finishes.
            ++arrived;
            // Blocks until both streams have sent their first chunk, or until svc.pause returns
            // false.
            while (arrived < 2 && svc.pause(5ms)) {
            }
            // An extra 50 ms keeps both transfers open together before the rest is sent.
            svc.pause(50ms);
            write(std::string_view(body).substr(1000));
        };
        return r;
    });
    TempDir tmp;
    const fs::path dest = tmp.path() / "clip.mp4";
    // Both start as failures, so a thread that never assigns its result shows as a failure.
    Result<fs::path> a = fail(""), b = fail("");
    std::thread ta([&] { a = http::fetch_to(svc.url("/clip.mp4?n=1"), dest); });
    std::thread tb([&] { b = http::fetch_to(svc.url("/clip.mp4?n=2"), dest); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Which download got which name is not fixed; the test checks only that the names differ and
    // both contents arrive intact.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(slurp(*a), pattern(200000, 1));
    EXPECT_EQ(slurp(*b), pattern(200000, 2));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"clip.mp4", "clip (1).mp4"}));
}

TEST(FetchTo, APlantedPartLinkIsNotFollowed) {
    FakeService svc;
    svc.on("GET", "/f", FakeResponse{200, {}, "payload", nullptr, std::nullopt});
    TempDir outside, tmp;
    std::ofstream(outside.path() / "victim") << "precious";
    // a.png.part links to an existing file outside tmp, and b.png.part links to a path outside
    // that does not exist.
    fs::create_symlink(outside.path() / "victim", tmp.path() / "a.png.part");
    fs::create_symlink(outside.path() / "created", tmp.path() / "b.png.part");

    for (const char* name : {"a.png", "b.png"}) {
        auto r = http::fetch_to(svc.url("/f"), tmp.path() / name);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(slurp(*r), "payload");
    }
    // The outside file is unchanged and nothing was created through the dangling link; the links
    // themselves no longer appear in tmp.
    EXPECT_EQ(slurp(outside.path() / "victim"), "precious");
    EXPECT_FALSE(fs::exists(outside.path() / "created"));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"a.png", "b.png"}));
}

TEST(FetchTo, AStalledTransferFails) {
    FakeService svc;
    FakeResponse stall;
    stall.stream_length = 100000;
    stall.stream = [&svc](const std::function<bool(std::string_view)>& write) {
        write("x");
        // Sends one byte and then holds the connection for 30 s.
        svc.pause(30s);
    };
    svc.on("GET", "/slow", stall);
    TempDir tmp;
    const auto started = std::chrono::steady_clock::now();
    // A rate below 1 byte/s sustained for 1 s counts as stalled, so the transfer must abort long
    // before the server stops.
    auto r = http::fetch_to(svc.url("/slow"), tmp.path() / "s.bin",
                            {.low_speed_limit = 1, .low_speed_time = std::chrono::seconds(1)});
    ASSERT_FALSE(r);
    // The 15 s bound is under the 30 s pause, so a pass shows the speed limit fired, not that the
    // server ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The single byte received stays behind in the part file.
    EXPECT_EQ(slurp(tmp.path() / "s.bin.part"), "x");
}
