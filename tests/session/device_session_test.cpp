// The device registration against the real Secret Service (gnome-keyring in a private
// session bus), its revocation against a fake service on 127.0.0.1, and the launcher badge
// signal on that bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "service/device.hpp"
#include "service/service_api.hpp"
#include "core/http.hpp"
#include "support/fake_service.hpp"
#include "support/notification_server.hpp"

using namespace quillomar;
using namespace quillomar::service;
using quillomar::test::FakeResponse;
using quillomar::test::FakeService;

namespace {

// Keeps every count passed to set_count, in order, so a test can tell which steps touched the
// badge; an empty vector means no badge update happened at all.
struct CountingBadge : platform::Badge {
    std::vector<std::int64_t> counts;
    void set_count(std::int64_t count) override { counts.push_back(count); }
};

// Loads a Site from a start URL with no stored value; a load error is reported as a non-fatal
// expectation carrying the error text.
Site site_at(const std::string& start) {
    auto site = Site::load_from(std::nullopt, start);
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

// One application's view of the registration: its own memory, the shared real keyring.
struct App {
    // Each App has its own Site, Registration and badge, but its LibsecretStore reaches the one
    // session keyring, so a second App over the same origin sees what a restarted program would
    // read.
    explicit App(const std::string& start) : site(site_at(start)) {}
    Site site;
    Registration registration;
    platform::LibsecretStore store;
    CountingBadge badge;
    // Built from the members declared above it, which C++ constructs first in declaration order;
    // moving this line above them would hand it unconstructed objects.
    DeviceContext ctx{registration, site, store, badge};
};

// What another Secret Service client finds under our two attributes.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
    // The account is placed between single quotes in a shell command, and stderr is discarded so
    // that a missing item simply produces no output.
    const std::string cmd =
        "secret-tool lookup service '" QUILLOMAR_BUNDLE_ID "' account '" + account + "' 2>/dev/null";
    // pclose as the deleter closes the pipe and waits for secret-tool on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 256> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    // No output means no item was found; otherwise the text is returned exactly as read from the
    // pipe.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

// Two registrations in a row each run their wake callback once and clear since; only the second
// one remains in the keyring, under the origin without its trailing slash.
TEST(DeviceKeyring, RegistrationSurvivesARestartInTheStoredForm) {
    {
        App app("https://quillomar.app/");
        app.registration.since = "2024-01-01T00:00:00Z";
        int wakes = 0;
        ASSERT_TRUE(register_device(app.ctx, "dev-1", "user-1", "qmd_first", [&] { ++wakes; }));
        ASSERT_TRUE(register_device(app.ctx, "dev-2", "user-1", "qmd_second", [&] { ++wakes; }));
        EXPECT_EQ(wakes, 2);
        EXPECT_FALSE(app.registration.since);
    }
    // The stored form is JSON with deviceId, userId and token, and here it holds only the latest
    // registration.
    EXPECT_EQ(secret_tool_lookup("device:https://quillomar.app"),
              R"({"deviceId":"dev-2","userId":"user-1","token":"qmd_second"})");

    // The www host is a separate origin with its own account, so loading finds no device.
    App www("https://www.quillomar.app/other");  // another host: another origin, another item
    load(www.ctx);
    EXPECT_FALSE(current_device(www.registration));
    App same("https://quillomar.app:443/somewhere");
    load(same.ctx);
    EXPECT_EQ(current_device(same.registration), (Device{"dev-2", "user-1", "qmd_second"}));

    // An item that is not a valid device leaves the program unregistered; a registration
    // then overwrites it.
    ASSERT_TRUE(
        same.store.write(QUILLOMAR_BUNDLE_ID, "device:https://quillomar.app", "x", R"({"deviceId":"d","userId":"u"})"));
    // The item has no token, so load leaves the registration empty instead of failing.
    load(same.ctx);
    EXPECT_FALSE(current_device(same.registration));
    // Storing a valid device replaces the invalid item under the same account.
    ASSERT_TRUE(store_device(same.ctx, Device{"dev-3", "user-1", "qmd_third"}));
    load(same.ctx);
    EXPECT_EQ(current_device(same.registration), (Device{"dev-3", "user-1", "qmd_third"}));
}

// begin_load marks the start-up read as pending; until load finishes, current_device waits up to
// its given time before answering.
TEST(DeviceKeyring, ReadersWaitForTheStartUpReadAndARegistrationMeanwhileStays) {
    {
        App before("https://quillomar.app/");
        ASSERT_TRUE(store_device(before.ctx, Device{"d-start", "u", "qmd_start"}));
    }
    App app("https://quillomar.app/");
    begin_load(app.registration);
    // Not read yet: a reader with no time to wait sees no device.
    EXPECT_FALSE(current_device(app.registration, std::chrono::milliseconds(0)));
    std::optional<Device> seen;
    // The two threads may run in either order; in both cases the reader, using the default wait,
    // blocks until load has published d-start.
    std::thread reader([&] { seen = current_device(app.registration); });
    std::thread loader([&] { load(app.ctx); });
    reader.join();
    loader.join();
    EXPECT_EQ(seen, (Device{"d-start", "u", "qmd_start"}));

    // A registration that races the start-up read is what remains, in memory and in the keyring.
    App racing("https://quillomar.app/");
    begin_load(racing.registration);
    std::thread late_loader([&] { load(racing.ctx); });
    // The registration can land before or after the concurrent load, and the load must not
    // overwrite it with the older keyring value; a null wake callback is accepted.
    ASSERT_TRUE(register_device(racing.ctx, "d-new", "u", "qmd_new", nullptr));
    late_loader.join();
    EXPECT_EQ(current_device(racing.registration), (Device{"d-new", "u", "qmd_new"}));
    EXPECT_EQ(secret_tool_lookup("device:https://quillomar.app"),
              R"({"deviceId":"d-new","userId":"u","token":"qmd_new"})");
}

// Each origin keeps its own keyring item, so clearing the localhost:3015 device leaves the
// production item for a fresh App to load.
TEST(DeviceKeyring, TwoOriginsKeepTwoItems) {
    App production("https://quillomar.app/");
    App local("http://localhost:3015/");
    ASSERT_TRUE(store_device(production.ctx, Device{"p", "u", "qmd_prod"}));
    ASSERT_TRUE(store_device(local.ctx, Device{"l", "u", "qmd_local"}));

    clear_device(local.ctx);
    EXPECT_FALSE(current_device(local.registration));
    // Clearing sets the badge to zero exactly once.
    EXPECT_EQ(local.badge.counts, std::vector<std::int64_t>{0});
    EXPECT_FALSE(secret_tool_lookup("device:http://localhost:3015"));

    App production_again("https://quillomar.app/");
    load(production_again.ctx);
    EXPECT_EQ(current_device(production_again.registration), (Device{"p", "u", "qmd_prod"}));
    // Clearing what is already gone is no error.
    clear_device(local.ctx);
}

// clear_device_if_current clears only when the given token belongs to the current device; on a
// mismatch it returns false and leaves memory, keyring and badge as they were.
TEST(DeviceKeyring, ALateClearSparesANewerRegistration) {
    App app("https://quillomar.app/");
    ASSERT_TRUE(store_device(app.ctx, Device{"d1", "u", "qmd_one"}));
    ASSERT_TRUE(store_device(app.ctx, Device{"d2", "u", "qmd_two"}));

    EXPECT_FALSE(clear_device_if_current(app.ctx, "qmd_one"));  // the rejected token is gone already
    EXPECT_EQ(current_device(app.registration), (Device{"d2", "u", "qmd_two"}));
    EXPECT_TRUE(secret_tool_lookup("device:https://quillomar.app"));
    EXPECT_TRUE(app.badge.counts.empty());

    // A matching token clears memory, keyring item and badge and returns true; repeating the call
    // with nothing current returns false.
    EXPECT_TRUE(clear_device_if_current(app.ctx, "qmd_two"));
    EXPECT_FALSE(current_device(app.registration));
    EXPECT_FALSE(secret_tool_lookup("device:https://quillomar.app"));
    EXPECT_EQ(app.badge.counts, std::vector<std::int64_t>{0});
    EXPECT_FALSE(clear_device_if_current(app.ctx, "qmd_two"));
}

// A revocation sends one DELETE carrying the device token and no body, then clears the device,
// since, the keyring item and the badge.
TEST(DeviceRevoke, OneDeleteWithTheTokenThenCleared) {
    FakeService service;
    service.on("DELETE", "/api/rorovad/devices/current", FakeResponse{204, {}, "", nullptr, std::nullopt});
    // The /app path does not change the origin; the origin is the fake service's base URL, whose
    // account the lookups below use.
    App app(service.base_url() + "/app");
    ASSERT_TRUE(store_device(app.ctx, Device{"d", "u", "qmd_revoke"}));
    app.registration.since = "2024-01-01T00:00:00Z";

    revoke_and_clear(app.ctx);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, "/api/rorovad/devices/current");
    EXPECT_EQ(requests[0].header("x-device-token"), "qmd_revoke");
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(current_device(app.registration));
    EXPECT_FALSE(app.registration.since);
    EXPECT_EQ(app.badge.counts, std::vector<std::int64_t>{0});
    EXPECT_FALSE(secret_tool_lookup(device_account(site_origin(app.site))));

    // Without a device nothing is sent, and a stored item of this origin still goes.
    ASSERT_TRUE(app.store.write(QUILLOMAR_BUNDLE_ID, device_account(site_origin(app.site)), "x", "not json"));
    // With no device in memory no request is sent, but the unparsable item stored under this
    // origin's account is still deleted, and the badge is set to zero again.
    revoke_and_clear(app.ctx);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(secret_tool_lookup(device_account(site_origin(app.site))));
    EXPECT_EQ(app.badge.counts, (std::vector<std::int64_t>{0, 0}));
}

// A closed port refuses at once, while the silent server accepts and never answers, so only the
// given time limit ends that request; five seconds of slack cover start-up and the keyring.
TEST(DeviceRevoke, UnreachableOrSilentServiceStillClearsInBoundedTime) {
    test::SilentServer silent;
    struct Case {
        std::string start;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", std::chrono::milliseconds(1000)},
        {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", std::chrono::milliseconds(1000)},
    };
    for (const auto& c : cases) {
        App app(c.start);
        ASSERT_TRUE(store_device(app.ctx, Device{"d", "u", "qmd_x"}));
        const auto t0 = std::chrono::steady_clock::now();
        revoke_and_clear(app.ctx, c.limit);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, c.limit + std::chrono::seconds(5)) << c.start;
        EXPECT_FALSE(current_device(app.registration)) << c.start;
        EXPECT_FALSE(secret_tool_lookup(device_account(site_origin(app.site)))) << c.start;
    }
    // Shows the silent case really connected instead of failing before any request was sent.
    EXPECT_GE(silent.accepted(), 1);
    // Pins the revocation time limit that applies when none is passed.
    EXPECT_EQ(kRevokeTimeout, std::chrono::seconds(30));
}

// The handler runs on a server thread while revoke_and_clear waits for its answer and stores a new
// device; the clear that follows must then remove only the revoked device.
TEST(DeviceRevoke, ARegistrationMadeDuringTheRevocationStays) {
    FakeService service;
    App app(service.base_url() + "/");
    ASSERT_TRUE(store_device(app.ctx, Device{"old", "u", "qmd_old"}));
    // The page registers again while the revocation's answer is still on its way.
    service.on("DELETE", "/api/rorovad/devices/current", [&](const test::RecordedRequest&) {
        EXPECT_TRUE(store_device(app.ctx, Device{"new", "u", "qmd_new"}));
        return FakeResponse{204, {}, "", nullptr, std::nullopt};
    });
    revoke_and_clear(app.ctx);
    EXPECT_EQ(current_device(app.registration), (Device{"new", "u", "qmd_new"}));
    // A fresh load shows that the keyring kept the new device as well, and the untouched badge
    // confirms no clear happened.
    App restarted(service.base_url() + "/");
    load(restarted.ctx);
    EXPECT_EQ(current_device(restarted.registration), (Device{"new", "u", "qmd_new"}));
    EXPECT_TRUE(app.badge.counts.empty());
}

// A 307 to another port counts as a redirect to another origin: the client follows it but drops
// x-device-token, while a 302 to a relative path on the same origin keeps the token.
TEST(ServiceApi, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    FakeService other;  // another port: another origin
    FakeService service;
    service.on("POST", "/api/rorovad/outputs",
               FakeResponse{307, {{"Location", other.url("/api/rorovad/outputs")}}, "", nullptr, std::nullopt});
    service.on("GET", "/api/activity",
               FakeResponse{302, {{"Location", "/api/activity/next"}}, "", nullptr, std::nullopt});
    service.on("GET", "/api/activity/next", FakeResponse{200, {}, "{}", nullptr, std::nullopt});
    other.on("POST", "/api/rorovad/outputs", FakeResponse{200, {}, "{}", nullptr, std::nullopt});

    http::Client client;
    // A JSON body makes the request send application/json and the compact serialized body, as
    // checked on the first hop below.
    auto away = service_request(service.base_url(), "qmd_secret",
                                ServiceCall{"POST", "/api/rorovad/outputs", {}, Json{{"targets", Json::array()}}});
    ASSERT_TRUE(away);
    auto r1 = client.send(*away);
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_EQ(r1->status, 200);
    auto reached = other.requests_to("/api/rorovad/outputs");
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_FALSE(reached[0].header("x-device-token"));
    EXPECT_EQ(service.requests_to("/api/rorovad/outputs").at(0).header("x-device-token"), "qmd_secret");
    EXPECT_EQ(service.requests_to("/api/rorovad/outputs").at(0).header("content-type"), "application/json");
    EXPECT_EQ(service.requests_to("/api/rorovad/outputs").at(0).body, R"({"targets":[]})");

    // Within the origin the token goes along.
    auto same = service_request(service.base_url(), "qmd_secret", ServiceCall{"GET", "/api/activity", {}, {}});
    ASSERT_TRUE(same);
    auto r2 = client.send(*same);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(service.requests_to("/api/activity/next").at(0).header("x-device-token"), "qmd_secret");
    // A GET without a body sends no content-type header.
    EXPECT_FALSE(service.requests_to("/api/activity").at(0).header("content-type"));
}

// A positive count is sent and shown; zero and a negative count are both sent as 0 and hidden.
TEST(LauncherBadge, UpdateSignalCarriesCountAndVisibility) {
    test::LauncherEntryListener listener;
    ASSERT_TRUE(listener.ready());
    platform::LauncherEntryBadge badge;
    set_badge(badge, 3);
    set_badge(badge, 0);
    set_badge(badge, -4);
    // Collects the three update signals from the bus; the size check fails if fewer arrived.
    const auto seen = listener.wait_for(3);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].uri, "application://" QUILLOMAR_BUNDLE_ID ".desktop");
    EXPECT_EQ(seen[0].path, platform::LauncherEntryBadge::kObjectPath);
    EXPECT_EQ(seen[0].count, 3);
    EXPECT_TRUE(seen[0].visible);
    for (int i : {1, 2}) {
        EXPECT_EQ(seen[i].count, 0);
        EXPECT_FALSE(seen[i].visible);
    }
}
