// The activity poll against a fake service on 127.0.0.1, with the real Secret Service of the
// private session bus for the registration, the launcher badge as a D-Bus signal and the
// notifications through a fake notification server on the same bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/notify.hpp"
#include "activity/poll.hpp"
#include "i18n/i18n.hpp"
#include "platform/notifications.hpp"
#include "platform/main_thread.hpp"
#include "service/device.hpp"
#include "support/bare_context.hpp"
#include "support/fake_service.hpp"
#include "support/notification_server.hpp"

using namespace quillomar;
using namespace quillomar::activity;
using quillomar::test::FakeResponse;
using quillomar::test::FakeService;

namespace {

// kMax and kMin drive the badge cases whose sums overflow a 64-bit count.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Keeps every count the poll sets; the lock lets the polling loop's thread record while the test
// thread reads.
struct RecordingBadge : platform::Badge {
    std::mutex mu;
    std::vector<std::int64_t> counts;
    void set_count(std::int64_t count) override {
        std::lock_guard lock(mu);
        counts.push_back(count);
    }
    // Returns a copy, so callers compare without holding the lock.
    std::vector<std::int64_t> seen() {
        std::lock_guard lock(mu);
        return counts;
    }
};

// One call of the poster; the defaulted == lets whole vectors of calls be compared.
struct Posted {
    std::string title, body, path;
    bool operator==(const Posted&) const = default;
};

// A fake response with the given status and body and a JSON content type.
FakeResponse json_answer(std::string body, int status = 200) {
    return FakeResponse{status, {{"Content-Type", "application/json"}}, std::move(body), nullptr, std::nullopt};
}

// Builds an answer body without escaping; e.g. ("T", 2, 1) gives
// {"now":"T","running":{"generations":2,"agent":1},"events":[]}. Text goes in as raw bytes, so a
// test can slip in "\xff".
std::string answer_text(std::string_view now, std::int64_t generations, std::int64_t agent,
                        std::string_view events = "[]") {
    return "{\"now\":\"" + std::string(now) + "\",\"running\":{\"generations\":" + std::to_string(generations) +
           ",\"agent\":" + std::to_string(agent) + "},\"events\":" + std::string(events) + "}";
}

// A failed load is reported as a test failure carrying the load's error.
Site site_at(const std::string& start) {
    auto site = Site::load_from(std::nullopt, start);
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

// The poll's view of an application: its records, the real keyring, a recording badge (or
// one of the caller's) and the poster that the test chooses.
struct PollApp {
    // site is built from the fake service's address, so service must be declared before site;
    // badge is the caller's badge or, without one, the recording one.
    explicit PollApp(platform::Badge* bus_badge = nullptr)
        : site(site_at(service.base_url() + "/app")), badge(bus_badge ? *bus_badge : recording) {}

    FakeService service;
    Site site;
    Activity activity;
    service::Registration registration;
    platform::LibsecretStore store;
    RecordingBadge recording;
    platform::Badge& badge;
    // Uses registration, site, store and badge, so those members must stay declared above it.
    service::DeviceContext ctx{registration, site, store, badge};
    prefs::Preferences prefs;
    bool looking = false;
    std::mutex posted_mu;
    std::vector<Posted> posted;
    // The client's total time-out equals the default poll time-out.
    http::Client client{[] {
        http::ClientOptions o;
        o.total_timeout = PollOptions{}.timeout;
        return o;
    }()};

    // prefs and looking are read through lambdas at each poll, so a test can change them between
    // polls; the poster records each call under its lock and reports success.
    Deps deps() {
        Deps d{ctx, activity, [this] { return prefs; }, [this] { return looking; },
               [this](const std::string& t, const std::string& b, const std::string& p) {
                   std::lock_guard lock(posted_mu);
                   posted.push_back({t, b, p});
                   return true;
               }};
        return d;
    }
    // One poll with this app's dependencies and its client, on the calling thread.
    void poll() { poll_once(deps(), client); }
    // Sets the answer that later GET /api/activity requests receive.
    void answer(std::string body, int status = 200) {
        service.on("GET", "/api/activity", json_answer(std::move(body), status));
    }
    // The cursor is read under the registration's own mutex, as the poll writes it.
    std::optional<std::string> since() {
        std::lock_guard lock(registration.since_mu);
        return registration.since;
    }
    // The query string of each request to /api/activity, in order of arrival, "" for none.
    std::vector<std::string> queries() {
        std::vector<std::string> out;
        for (const auto& r : service.requests_to("/api/activity")) out.push_back(r.query);
        return out;
    }
};

// The default main context served on a thread that counts as the program's main thread,
// as the GTK loop does in the program.
struct MainThread {
    // Starts the default main loop on its own thread and waits until that thread has run a source
    // on the default context; by then mark_main_thread has run there.
    MainThread() {
        loop = g_main_loop_new(nullptr, FALSE);
        std::promise<void> started;
        thread = std::thread([&] {
            platform::mark_main_thread();
            g_main_context_invoke(
                nullptr,
                +[](gpointer p) -> gboolean {
                    static_cast<std::promise<void>*>(p)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &started);
            g_main_loop_run(loop);
        });
        started.get_future().wait();
    }
    // The quit is queued on the default context so the loop stops on its own thread; joining
    // before the unref keeps the loop alive while it still runs.
    ~MainThread() {
        g_main_context_invoke(
            nullptr,
            +[](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        thread.join();
        g_main_loop_unref(loop);
    }
    GMainLoop* loop;
    std::thread thread;
};

}  // namespace

// Without a device no request is sent. After that the first request has no cursor and each later
// one sends the last "now" less 30 seconds, URL-encoded.
TEST(ActivityPoll, SinceCursorOverlapsTheLastAnswerByThirtySeconds) {
    PollApp app;
    app.poll();  // no device: no request
    EXPECT_TRUE(app.service.requests().empty());

    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d", "u", "qmd_poll"}));
    app.answer(answer_text("2024-05-01T10:00:00Z", 0, 0));
    app.poll();
    // The third request carries this value as it is, encoded as "a+b*%7E": space as "+", "*" kept,
    // "~" as "%7E".
    app.answer(answer_text("a b*~", 0, 0));  // not a timestamp: goes back unchanged
    app.poll();
    app.poll();

    // Three requests: no cursor, then 10:00:00 less 30 s = 09:59:30 with each ":" as %3A, then the
    // unparsed text.
    EXPECT_EQ(app.queries(), (std::vector<std::string>{"", "since=2024-05-01T09%3A59%3A30Z", "since=a+b*%7E"}));
    const auto requests = app.service.requests_to("/api/activity");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("x-device-token"), "qmd_poll");
    // A GET with no body has no content type.
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_EQ(app.since(), "a b*~");

    // A new registration starts again without a cursor.
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d2", "u", "qmd_again"}));
    // Storing a second device dropped the cursor, so this request goes without one.
    app.poll();
    EXPECT_EQ(app.queries().back(), "");
}

// A good first answer sets the cursor, the badge to 1 + 1 = 2 and one notification; each bad
// answer after it must log its reason and change none of the three.
TEST(ActivityPoll, UnreadableAnswersLeaveSinceAndBadgeAlone) {
    PollApp app;
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d", "u", "qmd_poll"}));
    // Unknown members and null optionals are fine.
    app.answer(R"({"now":"2024-05-01T10:00:00Z","extra":[1.5],"running":{"generations":1,"agent":1,"x":{}},)"
               R"("events":[{"id":"e0","type":"agent.completed","path":"/a","kind":null,"title":null,"more":1}]})");
    // The unknown members "extra", "x" and "more" and the null kind and title do not make the
    // answer unreadable.
    app.poll();
    ASSERT_EQ(app.since(), "2024-05-01T10:00:00Z");
    ASSERT_EQ(app.recording.seen(), std::vector<std::int64_t>{2});
    ASSERT_EQ(app.posted.size(), 1u);

    const std::string event = R"({"id":"e1","type":"generation.succeeded","path":"/p"})";
    struct Case {
        int status;
        std::string body;
        std::string message;  // start of the "[activity] " line
    };
    // HTTP errors log the status with its reason phrase, even when the body is good (503). Bad 200
    // bodies cover: not JSON, text after the object, a top-level array, counts that are not exact
    // integers (1.0, 1e0, -0.0), 2^63 just past the int64 range, a string count, missing or
    // mistyped members, a null now, events that are not an array, and invalid UTF-8. One bad event
    // fails the whole answer, even after a good one.
    const Case cases[] = {
        {500, "", "poll returned HTTP 500 Internal Server Error"},
        {503, answer_text("2024-06-01T00:00:00Z", 5, 0), "poll returned HTTP 503 Service Unavailable"},
        {599, "", "poll returned HTTP 599 <unknown status code>"},
        {403, "", "poll returned HTTP 403 Forbidden"},
        {200, "", "bad response: "},
        {200, "not json", "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0) + "x", "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0) + "{}", "bad response: "},
        {200, "[]", "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1.0,"agent":0},"events":[]})",
         "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1,"agent":1e0},"events":[]})",
         "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1,"agent":-0.0},"events":[]})",
         "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":9223372036854775808,"agent":0},"events":[]})",
         "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":"1","agent":0},"events":[]})",
         "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1},"events":[]})", "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","events":[]})", "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":[1,2],"events":[]})", "bad response: "},
        {200, R"({"running":{"generations":1,"agent":0},"events":[]})", "bad response: "},
        {200, R"({"now":null,"running":{"generations":1,"agent":0},"events":[]})", "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1,"agent":0}})", "bad response: "},
        {200, R"({"now":"2024-06-01T00:00:00Z","running":{"generations":1,"agent":0},"events":{}})", "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, "[" + event + ",{\"type\":\"x\",\"path\":\"/\"}]"),
         "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, "[" + event + ",{\"id\":7,\"type\":\"x\",\"path\":\"/\"}]"),
         "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, R"([{"id":"e2","type":"x"}])"), "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, R"([{"id":"e2","type":"x","path":"/","kind":3}])"),
         "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, R"([{"id":"e2","type":"x","path":"/","title":false}])"),
         "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z", 5, 0, R"(["e2"])"), "bad response: "},
        {200, answer_text("2024-06-01T00:00:00Z\xff", 5, 0), "bad response: "},
    };
    for (const auto& c : cases) {
        app.answer(c.body, c.status);
        testing::internal::CaptureStderr();
        app.poll();
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind at position 0 is 0 only when the captured text begins with the expected prefix.
        EXPECT_EQ(err.rfind("[activity] " + c.message, 0), 0u) << c.body << "\n" << err;
        EXPECT_EQ(app.since(), "2024-05-01T10:00:00Z") << c.body;
        EXPECT_EQ(app.recording.seen(), std::vector<std::int64_t>{2}) << c.body;
        EXPECT_EQ(app.posted.size(), 1u) << c.body;
    }
    // None of these failures drops the device.
    EXPECT_TRUE(service::current_device(app.registration));
}

// The badge shows generations + agent, shown only when above 0. The sum is taken first and then
// clamped: {-5, 1} gives -4, shown as 0; {kMax, kMin} gives -1, shown as 0. An overflowing sum
// saturates: {kMax, 1} shows kMax.
TEST(ActivityPoll, BadgeShowsTheRunsInProgressOnTheBus) {
    test::LauncherEntryListener listener;
    ASSERT_TRUE(listener.ready());
    platform::LauncherEntryBadge bus_badge;
    PollApp app(&bus_badge);
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d", "u", "qmd_badge"}));
    struct Case {
        std::int64_t generations, agent, shown;
    };
    const Case cases[] = {{2, 1, 3}, {0, 0, 0}, {-5, 1, 0}, {kMax, 1, kMax}, {kMin, -1, 0}, {kMax, kMin, 0}, {0, 7, 7}};
    for (const auto& c : cases) {
        app.answer(answer_text("2024-05-01T10:00:00Z", c.generations, c.agent));
        app.poll();
    }
    // One signal is expected per poll, in the order of the polls.
    const auto updates = listener.wait_for(std::size(cases));
    ASSERT_EQ(updates.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(updates[i].count, cases[i].shown) << i;
        EXPECT_EQ(updates[i].visible, cases[i].shown > 0) << i;
    }
}

// Notifications go through the real poster to the fake server, in the language set before each
// poll. The main loop thread is needed because the notifications are set up through
// platform::invoke.
TEST(ActivityPoll, NotificationsInThePagesLanguageThroughTheNotificationServer) {
    test::FakeNotificationServer server;
    ASSERT_TRUE(server.ready());
    MainThread main;
    platform::invoke([] { platform::desktop_notifications().init("Quillomar", [](const std::string&) {}); });
    ASSERT_TRUE(platform::desktop_notifications().available());

    PollApp app;
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d", "u", "qmd_note"}));
    Deps deps = app.deps();
    // Replaces the recording poster with the real one, so notifications reach the server.
    deps.post = [&](const std::string& t, const std::string& b, const std::string& p) {
        return post(app.activity, t, b, p);
    };
    const auto poll = [&](const std::string& events) {
        app.answer(answer_text("2024-05-01T10:00:00Z", 0, 0, events));
        poll_once(deps, app.client);
    };

    // In Japanese: the video success and the agent failure with a null title are shown; the
    // repeated g1 is shown only once, and agent.started and upload.done not at all.
    i18n::set_language("ja");
    poll(R"([{"id":"g1","type":"generation.succeeded","path":"/assets","kind":"video"},)"
         R"({"id":"a1","type":"agent.failed","path":"/agent/s1","title":null},)"
         R"({"id":"g1","type":"generation.succeeded","path":"/assets","kind":"video"},)"
         R"({"id":"x1","type":"agent.started","path":"/"},{"id":"x2","type":"upload.done","path":"/"}])");
    // In French: g1 was already seen; "VIDEO" is not taken as video, so the generic failure text
    // appears; a waiting agent shows its title as the body.
    i18n::set_language("fr-FR");
    poll(R"([{"id":"g1","type":"generation.succeeded","path":"/assets","kind":"video"},)"
         R"({"id":"g2","type":"generation.failed","path":"/assets","kind":"VIDEO"},)"
         R"({"id":"a2","type":"agent.waiting_user","path":"/agent/s2","title":"Trailer"}])");
    // In Korean: an empty title gives an empty body.
    i18n::set_language("ko");
    poll(R"([{"id":"a3","type":"agent.completed","path":"/agent/s3","title":""},)"
         R"({"id":"g3","type":"generation.succeeded","path":"/assets","kind":"audio"}])");

    // Switched off, or looked at: marked seen and never shown, not even later.
    app.prefs.notify_agent = false;
    poll(
        R"([{"id":"a4","type":"agent.completed","path":"/agent/s4"},{"id":"g4","type":"generation.failed","path":"/a","kind":"image"}])");
    app.prefs = {};
    app.prefs.notify_generations = false;
    poll(
        R"([{"id":"g5","type":"generation.succeeded","path":"/a"},{"id":"a4","type":"agent.completed","path":"/agent/s4"}])");
    app.prefs = {};
    app.looking = true;
    poll(R"([{"id":"a6","type":"agent.completed","path":"/agent/s6"}])");
    app.looking = false;
    poll(
        R"([{"id":"a6","type":"agent.completed","path":"/agent/s6"},{"id":"g5","type":"generation.succeeded","path":"/a"}])");
    // Switches back to English so later tests get English texts.
    i18n::set_language("en");

    using Texts = std::pair<std::string, std::string>;
    // Seven notifications: two from the first poll, two from the second, two from the third and
    // the image failure from the fourth; none from the last three polls.
    const std::vector<Texts> expected = {
        {"動画ができました", "アセットで確認できます。"},
        {"Agent がエラーで停止しました", "Agent セッション"},
        {"Génération : échec", "Vos crédits ont été remboursés."},
        {"L’Agent a besoin de votre réponse", "Trailer"},
        {"에이전트 작업 완료", ""},
        {"오디오 준비 완료", "에셋을 열어 확인하세요."},
        {"이미지 실패", "크레딧이 환불되었습니다."},
    };
    std::vector<Texts> shown;
    for (const auto& s : server.shown()) shown.emplace_back(s.summary, s.body);
    EXPECT_EQ(shown, expected);
    // Click targets are keyed by the server's notification ids, 1 to 7 in the order shown, each
    // with its event's path.
    const std::map<std::int32_t, std::string> targets = {{1, "/assets"},   {2, "/agent/s1"}, {3, "/assets"},
                                                         {4, "/agent/s2"}, {5, "/agent/s3"}, {6, "/assets"},
                                                         {7, "/a"}};
    EXPECT_EQ(app.activity.click_targets, targets);
}

// A 401 clears the device only if the rejected token is still the current one.
TEST(ActivityPoll, A401ClearsOnlyTheTokenItWasSentWith) {
    PollApp app;
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d1", "u", "qmd_old"}));
    // Loads a fresh registration from the keyring, so the check sees what is stored rather than
    // the app's memory.
    const auto stored = [&] {
        service::Registration fresh;
        service::DeviceContext other{fresh, app.site, app.store, app.recording};
        service::load(other);
        return service::current_device(fresh);
    };

    // The page registers anew while the rejection of the old token is on its way.
    app.service.on("GET", "/api/activity", [&](const test::RecordedRequest&) {
        EXPECT_TRUE(service::store_device(app.ctx, service::Device{"d2", "u", "qmd_new"}));
        return json_answer("", 401);
    });
    testing::internal::CaptureStderr();
    app.poll();
    // A 401 for an old token is dropped quietly: no log line, the new device kept in memory and
    // keyring, the badge untouched.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(service::current_device(app.registration), (service::Device{"d2", "u", "qmd_new"}));
    EXPECT_EQ(stored(), (service::Device{"d2", "u", "qmd_new"}));
    EXPECT_TRUE(app.recording.seen().empty());

    // The current token rejected: cleared everywhere, and no more requests.
    app.answer(answer_text("2024-05-01T10:00:00Z", 2, 0));
    app.poll();
    app.answer("", 401);
    testing::internal::CaptureStderr();
    app.poll();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[activity] device token rejected; cleared\n");
    EXPECT_FALSE(service::current_device(app.registration));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(app.since());
    EXPECT_EQ(app.recording.seen(), (std::vector<std::int64_t>{2, 0}));
    // Without a device this poll sends nothing: 3 requests in all.
    app.poll();
    EXPECT_EQ(app.service.requests_to("/api/activity").size(), 3u);
}

// An answer that comes back after its device was forgotten or replaced sets no cursor, no badge
// and no notification, and its events stay unseen.
TEST(ActivityPoll, ALateAnswerAfterTheDeviceChangedDoesNothing) {
    struct Case {
        const char* meanwhile;
        std::function<void(PollApp&)> change;
        std::optional<service::Device> after;
        std::vector<std::int64_t> badge;
    };
    // Forgetting the device sets the badge to 0 itself; a new registration leaves the badge alone.
    const Case cases[] = {
        {"forget_device", [](PollApp& a) { revoke_and_clear(a.ctx); }, std::nullopt, {0}},
        {"new registration",
         [](PollApp& a) {
             EXPECT_TRUE(service::store_device(a.ctx, service::Device{"d2", "u", "qmd_new"}));
         },
         service::Device{"d2", "u", "qmd_new"},
         {}},
    };
    const std::string events = R"([{"id":"g1","type":"generation.succeeded","path":"/assets","kind":"image"}])";
    for (const auto& c : cases) {
        PollApp app;
        // Forgetting the device sends this DELETE, so the fake service needs an answer for it.
        app.service.on("DELETE", "/api/rorovad/devices/current", FakeResponse{204, {}, "", nullptr, std::nullopt});
        ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d1", "u", "qmd_old"}));
        app.service.on("GET", "/api/activity", [&](const test::RecordedRequest&) {
            // The device changes while its request is being answered.
            c.change(app);
            return json_answer(answer_text("2024-05-01T10:00:00Z", 4, 0, events));
        });
        app.poll();
        EXPECT_EQ(service::current_device(app.registration), c.after) << c.meanwhile;
        EXPECT_FALSE(app.since()) << c.meanwhile;
        EXPECT_EQ(app.recording.seen(), c.badge) << c.meanwhile;
        EXPECT_TRUE(app.posted.empty()) << c.meanwhile;

        // The events were not used up: the next answer for the current device shows them.
        ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d3", "u", "qmd_now"}));
        app.answer(answer_text("2024-05-01T10:00:15Z", 4, 0, events));
        app.poll();
        EXPECT_EQ(app.posted, (std::vector<Posted>{{"Image ready", "Open your assets to view it.", "/assets"}}))
            << c.meanwhile;
        EXPECT_EQ(app.since(), "2024-05-01T10:00:15Z") << c.meanwhile;
        EXPECT_EQ(app.recording.seen().back(), 4) << c.meanwhile;
    }
}

// The loop polls at once, then waits one interval after each poll ends, and stopping cuts a long
// wait short.
TEST(ActivityPoll, TheLoopPollsAtOnceThenAPauseAfterEachPollEnds) {
    EXPECT_EQ(PollOptions{}.interval, std::chrono::seconds(15));
    EXPECT_EQ(PollOptions{}.timeout, std::chrono::seconds(10));
    using Clock = std::chrono::steady_clock;

    PollApp app;
    ASSERT_TRUE(service::store_device(app.ctx, service::Device{"d", "u", "qmd_loop"}));
    std::mutex mu;
    std::vector<Clock::time_point> arrived;
    app.service.on("GET", "/api/activity", [&](const test::RecordedRequest&) {
        std::size_t n;
        {
            std::lock_guard lock(mu);
            arrived.push_back(Clock::now());
            n = arrived.size();
        }
        // The first answer is delayed past the 300 ms time-out.
        if (n == 1) app.service.pause(std::chrono::milliseconds(1500));  // outlasts the time-out
        return json_answer(answer_text("2024-05-01T10:00:00Z", 1, 0));
    });
    {
        // The loop context lives only in this block, so it is stopped before the arrival times are
        // read.
        test::BareContext loop;
        add_loop(
            loop.ctx, [&app] { return app.deps(); },
            PollOptions{std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
        ASSERT_TRUE(loop.ctx.start());
        ASSERT_TRUE(app.service.wait_for_requests(3, std::chrono::seconds(10)));
        loop.ctx.stop();
    }
    const auto times = [&] {
        std::lock_guard lock(mu);
        return arrived;
    }();
    // The first poll ends at its time-out (300 ms); the next begins a pause (200 ms) after that.
    // The times are arrivals at the service, which may lag a request's start by some tens of
    // milliseconds on a loaded machine; a pause counted from the poll's start would give 300.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(400));
    // Under 1400 ms shows the first poll gave up at its time-out rather than waiting for the
    // delayed answer.
    EXPECT_LT(times[1] - times[0], std::chrono::milliseconds(1400));
    // The second poll ends quickly, so the third comes about one interval (200 ms) later, with
    // some slack.
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(150));
    // The second answer set the cursor after the first poll timed out.
    EXPECT_EQ(app.since(), "2024-05-01T10:00:00Z");

    // Stopping wakes a long pause at once.
    test::BareContext idle;
    // With an hour-long interval only the first poll, made at once, can arrive before the stop.
    add_loop(
        idle.ctx, [&app] { return app.deps(); }, PollOptions{std::chrono::hours(1), std::chrono::seconds(10)});
    ASSERT_TRUE(idle.ctx.start());
    const std::size_t before = app.service.requests().size();
    ASSERT_TRUE(app.service.wait_for_requests(before + 1, std::chrono::seconds(10)));
    const auto t0 = Clock::now();
    idle.ctx.stop();
    // The stop returns well before the hour's wait would end.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}
