// The sync loop against the fake service over HTTPS, with real folders on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chrono_lite.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "support/bare_context.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"
#include "sync/sync.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The fixed base time for the fake service's clock; at(s) gives kT0 plus s seconds, so at(-120) is
// two minutes before it.
const std::string kT0 = "2024-05-01T10:00:00Z";

std::string at(int seconds) { return chrono_lite::minus(kT0, -seconds); }

// One output the fake service knows, made at `created` seconds after kT0.
struct Made {
    // key identifies the output, target picks which asked target lists it, path is the file's path
    // on the service, and created is seconds from kT0.
    std::string key, target, path, type, title, group;
    int created = 0;
};

// The service side: outputs listed from the asked "since" on (as a real service answers),
// files served under /files/, the links report answered with `links_status`.
struct Service {
    std::unique_ptr<FakeService> svc = FakeService::https();
    std::mutex mu;
    std::vector<Made> made;
    // Appended to every answer whatever the asked targets and since, so malformed items can be
    // injected.
    std::vector<Json> raw_items;  // listed as they are, whatever their "since"
    int now = 0;
    bool files_down = false;
    // Counts file requests answered 503 while files_down is set.
    int refused = 0;  // file requests answered 503
    // The status for PUT /api/rorovad/links; set to 500 to make the report fail.
    int links_status = 204;

    Service() {
        http::add_trusted_ca_file(svc->ca_file());
        svc->on("POST", "/api/rorovad/outputs", [this](const RecordedRequest& r) { return outputs(r); });
        svc->on("PUT", "/api/rorovad/links", [this](const RecordedRequest&) {
            std::lock_guard lock(mu);
            return FakeResponse{links_status, {}, "", nullptr, std::nullopt};
        });
        svc->on("GET", "/files/*", [this](const RecordedRequest& r) {
            std::lock_guard lock(mu);
            if (files_down) {
                ++refused;
                return FakeResponse{503, {}, "", nullptr, std::nullopt};
            }
            return FakeResponse{200, {}, "bytes of " + r.path, nullptr, std::nullopt};
        });
    }
    ~Service() { http::clear_trusted_ca_files(); }

    // For each asked target, lists every made output of that target created at or after its since,
    // compared as strings; this works because at() always yields the same fixed UTC format. A null
    // since becomes "", which every time passes, so all outputs are listed. For example, with
    // since at(-120), an output made at -50 is listed again on each pass. The answer's "now" is
    // at(now).
    FakeResponse outputs(const RecordedRequest& r) {
        Json asked = Json::parse(r.body);
        std::lock_guard lock(mu);
        Json items = Json::array();
        for (const auto& a : asked["targets"]) {
            const std::string since = a["since"].is_string() ? a["since"].get<std::string>() : "";
            for (const auto& m : made)
                if (m.target == a["target"] && at(m.created) >= since)
                    items.push_back({{"key", m.key},
                                     {"target", m.target},
                                     {"url", svc->url(m.path)},
                                     {"type", m.type},
                                     {"title", m.title},
                                     {"group", m.group}});
        }
        // Raw items are appended to every listing.
        for (const auto& raw : raw_items) items.push_back(raw);
        return FakeResponse{200, {}, Json{{"items", items}, {"now", at(now)}}.dump(), nullptr, std::nullopt};
    }

    void add(Made m) {
        std::lock_guard lock(mu);
        made.push_back(std::move(m));
    }
    void set_now(int seconds) {
        std::lock_guard lock(mu);
        now = seconds;
    }
    // Counts recorded requests to the exact path.
    std::size_t count(std::string_view path) const { return svc->requests_to(path).size(); }
};

struct SyncFixture : ::testing::Test {
    Service service;
    TempDir tmp;
    fs::path proj = tmp.path() / "proj";
    // The store file sits in a config folder that the sync code itself must create; the first test
    // checks its mode is 0600.
    fs::path store = tmp.path() / "config" / "folder-sync.json";
    folders::Folders folders;
    folder_access::FolderAccess access;
    // When false, the device-token callback gives nullopt, which keeps passes from contacting the
    // service.
    std::atomic<bool> registered{true};
    sync::Sync sync;

    SyncFixture() {
        fs::create_directories(proj);
        folders.bindings["b1"] = folders::Binding{proj, "proj", 1};
        // A later links report shows this target with writeBack true and readOnly false.
        folders.targets["p1"] = folders::Target{"b1", true, {}, false};
        // Folder access is treated as settled, so passes are allowed to run.
        access.settled = true;
    }
    test::BareContext app;  // after the record: its loop stops first

    // Stops the loop in the destructor body, before any member is destroyed, so no pass runs while
    // sync, access or the service go away.
    ~SyncFixture() override { app.ctx.stop(); }

    // The device token and base URL are read through callbacks each time, so changes to registered
    // take effect on later passes.
    sync::Deps deps() {
        return sync::Deps{folders, access,
                          [this]() -> std::optional<std::string> {
                              if (!registered) return std::nullopt;
                              return "qmd_secret";
                          },
                          [this] { return service.svc->base_url(); }, store};
    }
    // The store is loaded before the loop is added, so its first pass already sees what was saved
    // earlier.
    void start() {
        sync::load(sync, store);
        sync::add_loop(app.ctx, sync, [this] { return deps(); });
        ASSERT_TRUE(app.ctx.start());
    }
    // Lets one more pass run without touching the links flag, and waits until it has asked
    // for outputs: by then every earlier pass has ended.
    void next_pass() {
        // Taken before the wake, so only a request from the woken pass counts.
        const auto before = service.count("/api/rorovad/outputs");
        sync.loop_wake.wake();
        // A pass that saves thousands of outputs takes a while before the next one asks.
        ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/outputs") > before; }, 300s));
    }
    // Gives the since of the first target in each outputs request, in order, with "null" for JSON
    // null.
    std::vector<std::string> asked_since() {
        std::vector<std::string> out;
        for (const auto& r : service.svc->requests_to("/api/rorovad/outputs")) {
            auto since = Json::parse(r.body)["targets"][0]["since"];
            out.push_back(since.is_null() ? "null" : since.get<std::string>());
        }
        return out;
    }
    // Saved copies are looked up by the full file URL, query included.
    std::optional<sync::SavedCopy> copy_of(const std::string& path) {
        return sync::saved_copy(sync, service.svc->url(path));
    }
};

}  // namespace

// The first pass, asked with since null, records the two older p1 keys as primed without fetching
// them, and the p2 output is never fetched either. New titles are trimmed ("  Sunset " becomes
// Sunset). The extension comes from the URL path without its query, or from the type when the path
// has none. A second Sunset becomes "Sunset (1)", and a blank group falls back to Results.
TEST_F(SyncFixture, PrimesThenSavesNewOutputsUnderTheirGroupWithUniqueNames) {
    service.add({"old-1", "p1", "/files/old1.mp4", "video", "Old", "Renders", -50});
    service.add({"old-2", "p1", "/files/old2.mp4", "video", "Old", "Renders", -40});
    service.add({"other", "p2", "/files/other.mp4", "video", "Other", "Renders", -40});
    start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(sync.store_mu);
        auto it = sync.store.targets.find("p1");
        return it != sync.store.targets.end() && it->second.primed;
    }));
    EXPECT_EQ(sync.store.targets.at("p1").keys.size(), 2u);
    EXPECT_EQ(service.count("/files/old1.mp4") + service.count("/files/old2.mp4"), 0u);
    EXPECT_FALSE(fs::exists(proj / "Quillomar Outputs"));

    // Outputs made at 100, 200 and 250 are all at or after the next since, at(-120), so all three
    // are listed.
    service.set_now(300);
    service.add({"new-1", "p1", "/files/n1.mp4?sig=abc", "video", "  Sunset ", "Renders", 100});
    service.add({"new-2", "p1", "/files/n2", "video", "Sunset", "Renders", 200});
    service.add({"new-3", "p1", "/files/n3.wav", "audio", "Song", "  ", 250});
    next_pass();
    ASSERT_TRUE(eventually([&] { return copy_of("/files/n3.wav").has_value(); }));

    const auto c1 = copy_of("/files/n1.mp4?sig=abc");
    const auto c2 = copy_of("/files/n2");
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(*c1, (sync::SavedCopy{"b1", "Quillomar Outputs/Renders/Sunset.mp4"}));
    EXPECT_EQ(*c2, (sync::SavedCopy{"b1", "Quillomar Outputs/Renders/Sunset (1).mp4"}));
    EXPECT_EQ(*copy_of("/files/n3.wav"), (sync::SavedCopy{"b1", "Quillomar Outputs/Results/Song.wav"}));
    EXPECT_EQ(slurp(proj / c1->rel_path), "bytes of /files/n1.mp4");
    EXPECT_EQ(slurp(proj / c2->rel_path), "bytes of /files/n2");
    EXPECT_EQ(service.count("/files/other.mp4"), 0u);

    next_pass();  // the one before has ended: its store is on disk
    // Each since is the previous answer's now minus 120 s: null first, then now 0 gives at(-120),
    // then now 300 gives at(180).
    EXPECT_EQ(asked_since(), (std::vector<std::string>{"null", at(-120), at(300 - 120)}));
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // Only the owner may read or write the store file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The loop is stopped before a fresh Sync reads the same file.
    app.ctx.stop();

    // A new run answers the page from the file.
    sync::Sync fresh;
    sync::load(fresh, store);
    EXPECT_EQ(sync::saved_copy_json(fresh, service.svc->url("/files/n2")).dump(),
              R"({"bindingId":"b1","relPath":"Quillomar Outputs/Renders/Sunset (1).mp4"})");
    // The lookup is exact: the same URL with a different case in its path finds nothing.
    EXPECT_TRUE(sync::saved_copy_json(fresh, service.svc->url("/files/N2")).is_null());
}

// The output made at 30 is listed while since is held at at(-120). Had since moved to at(600-120)
// = at(480), an output made at 30 would no longer be listed, and the failed save could never be
// retried.
TEST_F(SyncFixture, AFailedSaveIsRetriedAfterAnOutageLongerThanTheOverlap) {
    start();
    ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/outputs") == 1; }));
    {
        std::lock_guard lock(service.mu);
        service.files_down = true;
    }
    service.add({"late", "p1", "/files/late.mp4", "video", "Late", "G", 30});
    // The service moves on by minutes between answers while the files cannot be fetched.
    for (int now : {60, 600, 1200}) {
        service.set_now(now);
        next_pass();
    }
    // Each of the three passes tried it and was refused.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(service.mu);
        return service.refused == 3;
    }));
    {
        std::lock_guard lock(service.mu);
        service.files_down = false;
    }
    service.set_now(1800);
    next_pass();
    ASSERT_TRUE(eventually([&] { return copy_of("/files/late.mp4").has_value(); }));
    EXPECT_EQ(slurp(proj / "Quillomar Outputs/G/Late.mp4"), "bytes of /files/late.mp4");
    next_pass();
    // Held at the first answer's time until the output arrived, then moved on.
    EXPECT_EQ(asked_since(),
              (std::vector<std::string>{"null", at(-120), at(-120), at(-120), at(-120), at(1800 - 120)}));
}

// A non-string title, a non-object item, an http URL and a .pdf URL typed as image are all listed
// with a good PNG. Only the PNG is fetched and keyed.
TEST_F(SyncFixture, ABadItemOrARefusedOutputDoesNotStopTheOthers) {
    start();
    ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/outputs") == 1; }));
    {
        std::lock_guard lock(service.mu);
        service.raw_items.push_back(Json{{"key", "bad"},
                                         {"target", "p1"},
                                         {"url", service.svc->url("/files/bad.png")},
                                         {"type", "image"},
                                         {"title", 42},
                                         {"group", "G"}});
        service.raw_items.push_back("not an object");
        service.raw_items.push_back(Json{{"key", "http"},
                                         {"target", "p1"},
                                         {"url", "http://127.0.0.1:1/y.png"},
                                         {"type", "image"},
                                         {"title", "Plain"},
                                         {"group", "G"}});
    }
    service.set_now(100);
    service.add({"pdf", "p1", "/files/doc.pdf", "image", "Doc", "G", 20});
    service.add({"good", "p1", "/files/good.png", "image", "Good", "G", 50});
    next_pass();
    ASSERT_TRUE(eventually([&] { return copy_of("/files/good.png").has_value(); }));
    next_pass();

    EXPECT_EQ(slurp(proj / "Quillomar Outputs/G/Good.png"), "bytes of /files/good.png");
    EXPECT_FALSE(copy_of("/files/doc.pdf"));
    // Neither the bad-title item nor the PDF is ever requested.
    EXPECT_EQ(service.count("/files/bad.png") + service.count("/files/doc.pdf"), 0u);
    std::lock_guard lock(sync.store_mu);
    const auto& state = sync.store.targets.at("p1");
    EXPECT_TRUE(state.keys.contains("good"));
    EXPECT_FALSE(state.keys.contains("bad") || state.keys.contains("http") || state.keys.contains("pdf"));
    // Outputs that can never be saved do not hold the target's time back.
    EXPECT_EQ(state.since, at(100));
}

// Calls sync::save directly. A redirect to a path on the same HTTPS service is followed; a
// redirect to a plain-HTTP service is not.
TEST_F(SyncFixture, SavesStayOnHttpsThroughEveryRedirect) {
    FakeService plain;
    plain.on("GET", "/*", FakeResponse{200, {}, "plain", nullptr, std::nullopt});
    service.svc->on("GET", "/hop/https",
                    FakeResponse{302, {{"Location", "/files/hopped.png"}}, "", nullptr, std::nullopt});
    service.svc->on("GET", "/hop/http",
                    FakeResponse{302, {{"Location", plain.url("/x.png")}}, "", nullptr, std::nullopt});
    auto item = [&](std::string url) { return sync::OutputItem{"k", "p1", std::move(url), "image", "Hop", "G"}; };

    auto ok = sync::save(proj, item(service.svc->url("/hop/https")));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "Quillomar Outputs/G/Hop.png");
    EXPECT_EQ(slurp(proj / *ok), "bytes of /files/hopped.png");

    // The redirect to http fails and the plain service is never contacted, as the empty request
    // list below shows.
    EXPECT_FALSE(sync::save(proj, item(service.svc->url("/hop/http"))));
    EXPECT_EQ(sync::save(proj, item(plain.url("/x.png"))).error(), "only https results are saved");
    EXPECT_EQ(sync::save(proj, item("not a url")).error(), "invalid URL");
    EXPECT_EQ(sync::save(proj, item(service.svc->url("/files/a.pdf"))).error(), "not a media file");
    // A binding root that does not exist fails before the file is fetched.
    EXPECT_EQ(sync::save(tmp.path() / "gone", item(service.svc->url("/files/a.png"))).error(), "folder not found");
    EXPECT_TRUE(plain.requests().empty());
    // Hop.png already exists, so a failed save that had still written a file would show up as Hop
    // (1).png.
    EXPECT_FALSE(fs::exists(proj / "Quillomar Outputs/G/Hop (1).png"));
}

TEST_F(SyncFixture, TheLinksReportGoesOutOnceAfterAChangeAndAgainAfterAWakeUp) {
    // This target appears in the links report but not in the outputs request.
    folders.targets["agent:s1"] = folders::Target{"b1", false, {}, true};
    {
        std::lock_guard lock(service.mu);
        service.links_status = 500;
    }
    start();
    ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/outputs") == 1; }));
    // The report sent by the first pass got 500, so the next pass sends it again: 2 in all.
    next_pass();  // the first report failed: sent again
    ASSERT_EQ(service.count("/api/rorovad/links"), 2u);
    {
        std::lock_guard lock(service.mu);
        service.links_status = 204;
    }
    next_pass();
    next_pass();
    next_pass();
    // Once a report succeeds (the third), later passes send none until something changes.
    EXPECT_EQ(service.count("/api/rorovad/links"), 3u);

    // wake marks the links to be sent again and runs a pass, giving the fourth report.
    sync::wake(sync);
    ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/links") == 4; }));
    next_pass();
    EXPECT_EQ(service.count("/api/rorovad/links"), 4u);

    const auto report = service.svc->requests_to("/api/rorovad/links").back();
    // Targets are ordered by name, and each lists the label of its bound folder.
    EXPECT_EQ(report.body,
              R"({"links":[{"folderLabels":["proj"],"readOnly":true,"target":"agent:s1","writeBack":false},)"
              R"({"folderLabels":["proj"],"readOnly":false,"target":"p1","writeBack":true}]})");
    EXPECT_EQ(report.header("x-device-token"), "qmd_secret");
    EXPECT_EQ(report.header("content-type"), "application/json");
    const auto asked = service.svc->requests_to("/api/rorovad/outputs").front();
    EXPECT_EQ(asked.body, R"({"targets":[{"since":null,"target":"p1"}]})");
}

// Calls sync::pass directly with a client of its own. With registration off, first with access
// unsettled and then with it settled, the pass returns true, sends nothing and leaves links_dirty
// set.
TEST_F(SyncFixture, NothingHappensUntilFolderAccessSettlesAndADeviceIsRegistered) {
    access.settled = false;
    registered = false;
    sync::load(sync, store);
    // The pass itself keeps the gates: with either one closed it sends nothing and keeps the
    // links for later.
    const http::Client client;
    const sync::Deps gated = deps();
    EXPECT_TRUE(sync::pass(sync, gated, client));
    access.settled = true;
    EXPECT_TRUE(sync::pass(sync, gated, client));
    EXPECT_TRUE(service.svc->requests().empty());
    EXPECT_TRUE(sync.links_dirty.load());

    start();

    // The loop's first pass may already see the device, and the wake-up then brings a second.
    registered = true;
    // Whether or not the loop's first pass already saw the device, the links go out only once,
    // because the first successful report clears the dirty flag.
    sync::wake(sync);
    ASSERT_TRUE(eventually([&] { return service.count("/api/rorovad/outputs") >= 1; }));
    EXPECT_EQ(service.count("/api/rorovad/links"), 1u);
}

TEST_F(SyncFixture, ASaveKeepsTheNewestKeysAndStartsAFullCopiesListAfresh) {
    // A stored state with 3000 keys (k0 to k2999) and 20001 saved copies, written to disk before
    // the loop starts.
    sync::Stored full;
    auto& p1 = full.targets["p1"];
    p1.primed = true;
    p1.since = at(0);
    for (int i = 0; i < 3000; ++i) p1.keys.push_back("k" + std::to_string(i));
    for (int i = 0; i <= 20000; ++i) full.copies["https://cdn.example/" + std::to_string(i)] = {"b1", "x"};
    fs::create_directories(store.parent_path());
    { std::ofstream(store, std::ios::binary) << sync::serialise_store(full); }
    service.set_now(60);
    service.add({"fresh", "p1", "/files/fresh.png", "image", "Fresh", "G", 30});
    start();
    ASSERT_TRUE(eventually([&] { return copy_of("/files/fresh.png").has_value(); }));
    next_pass();
    std::lock_guard lock(sync.store_mu);
    // Saving with a copies list this large starts the list afresh, holding only the new copy.
    EXPECT_EQ(sync.store.copies.size(), 1u);
    const auto& keys = sync.store.targets.at("p1").keys;
    // Adding "fresh" to 3000 keys drops the oldest, k0, and keeps the count at 3000 with fresh
    // last.
    EXPECT_EQ(keys.size(), 3000u);
    EXPECT_FALSE(keys.contains("k0"));
    EXPECT_TRUE(keys.contains("k1"));
    EXPECT_EQ(keys.items().back(), "fresh");
}

// A file that trickles at 2 bytes a second ends once the stall window of the pass's client has
// passed below the floor; the pass moves on, and the next one saves the file when it comes.
TEST_F(SyncFixture, ATricklingFileEndsWithinTheStallWindowAndIsSavedLater) {
    http::ClientOptions options;
    options.total_timeout = 20s;
    options.low_speed_time = 1s;  // the product's window is a minute
    const http::Client client(options);
    ASSERT_TRUE(sync::pass(sync, deps(), client));  // primes
    std::atomic<bool> trickle{true};
    service.svc->on("GET", "/files/slow.mp4", [&](const RecordedRequest& r) {
        if (!trickle) return FakeResponse{200, {}, "bytes of " + r.path, nullptr, std::nullopt};
        FakeResponse res;
        // Declares a 1 MiB body but writes one byte every 500 ms (2 bytes/s), so the fetch never
        // completes and is ended by the stall window.
        res.stream_length = 1 << 20;
        res.stream = [this](const std::function<bool(std::string_view)>& write) {
            while (write("x") && service.svc->pause(500ms)) {
            }
        };
        return res;
    });
    service.add({"slow", "p1", "/files/slow.mp4", "video", "Slow", "G", 10});
    service.add({"quick", "p1", "/files/quick.mp4", "video", "Quick", "G", 20});
    service.set_now(60);
    // The slow fetch fails while the quick one in the same pass is saved.
    ASSERT_TRUE(sync::pass(sync, deps(), client));
    EXPECT_FALSE(copy_of("/files/slow.mp4"));
    EXPECT_TRUE(copy_of("/files/quick.mp4"));
    trickle = false;
    service.set_now(120);
    // With the trickle off, the slow output is listed again on the next pass and saved.
    ASSERT_TRUE(sync::pass(sync, deps(), client));
    ASSERT_TRUE(copy_of("/files/slow.mp4"));
    EXPECT_EQ(slurp(proj / "Quillomar Outputs/G/Slow.mp4"), "bytes of /files/slow.mp4");
}

// One output the service refuses for good, one it cannot serve for now and 3001 good ones,
// all listed again while the target's time is held: every good output is saved once, the
// refused one is tried and logged once, and the held time moves on after the bounded holds.
TEST_F(SyncFixture, AHeldWindowNeverSavesAnOutputTwiceAndAPermanentRefusalIsLoggedOnce) {
    // 404 is a refusal that lasts; 503 is one that passes, so busy.png keeps the window held.
    service.svc->on("GET", "/files/gone.png", FakeResponse{404, {}, "", nullptr, std::nullopt});
    service.svc->on("GET", "/files/busy.png", FakeResponse{503, {}, "", nullptr, std::nullopt});
    start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(sync.store_mu);
        auto it = sync.store.targets.find("p1");
        return it != sync.store.targets.end() && it->second.primed;
    }));
    service.add({"gone", "p1", "/files/gone.png", "image", "Gone", "G", 1});
    service.add({"busy", "p1", "/files/busy.png", "image", "Busy", "G", 1});
    // 3001 good outputs, all made at 2, listed again on every held pass.
    constexpr int kGood = 3001;
    for (int i = 0; i < kGood; ++i)
        service.add({"k" + std::to_string(i), "p1", "/files/o" + std::to_string(i) + ".png", "image",
                     "O" + std::to_string(i), "G", 2});

    // stderr is captured so the log lines can be counted.
    testing::internal::CaptureStderr();
    // kMaxHeldPasses+1 passes, with now moving 600 s per pass.
    for (std::uint32_t pass = 1; pass <= sync::kMaxHeldPasses + 1; ++pass) {
        service.set_now(600 * static_cast<int>(pass));
        next_pass();
    }
    next_pass();  // the passes before have ended
    // The loop is stopped before stderr is read, so no pass writes after the capture ends.
    app.ctx.stop();
    const std::string err = testing::internal::GetCapturedStderr();

    std::size_t good_fetches = 0;
    for (int i = 0; i < kGood; ++i) good_fetches += service.count("/files/o" + std::to_string(i) + ".png");
    // Each good file is fetched exactly once, even though it is listed on every pass.
    EXPECT_EQ(good_fetches, static_cast<std::size_t>(kGood));
    // Exactly 3001 files in the group folder, so none was saved a second time under a "(1)" name.
    EXPECT_EQ(std::distance(fs::directory_iterator(proj / "Quillomar Outputs/G"), fs::directory_iterator()), kGood);
    EXPECT_EQ(service.count("/files/gone.png"), 1u);
    // The busy output is fetched once per held pass, after which the pass gives up on it.
    EXPECT_EQ(service.count("/files/busy.png"), sync::kMaxHeldPasses);
    auto occurrences = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto pos = err.find(needle); pos != std::string::npos; pos = err.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("[sync] could not save " + service.svc->url("/files/gone.png")), 1u) << err;
    EXPECT_EQ(occurrences("[sync] gave up on 1 output(s)"), 1u) << err;

    // Held at the first answer's time through the bounded holds, then moved on.
    auto asked = asked_since();
    // One request for the priming pass, kMaxHeldPasses held ones, the pass that moves on, and the
    // final next_pass.
    ASSERT_EQ(asked.size(), sync::kMaxHeldPasses + 3);
    for (std::uint32_t pass = 1; pass <= sync::kMaxHeldPasses; ++pass) EXPECT_EQ(asked[pass], at(-120)) << pass;
    // The pass after the bounded holds asks from the last held pass's now (600*kMaxHeldPasses)
    // minus 120 s.
    EXPECT_EQ(asked[sync::kMaxHeldPasses + 1], at(600 * static_cast<int>(sync::kMaxHeldPasses) - 120));

    // What was saved is on disk, within the key cap once the window has moved on.
    sync::Sync fresh;
    sync::load(fresh, store);
    // The fresh Sync reads all 3001 saved copies from the file.
    EXPECT_EQ(fresh.store.copies.size(), static_cast<std::size_t>(kGood));
    // Once since has moved on, the stored keys are cut to kMaxKeys.
    EXPECT_EQ(fresh.store.targets.at("p1").keys.size(), sync::kMaxKeys);
}
