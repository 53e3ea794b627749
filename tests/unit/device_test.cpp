/*
 * Tests the device service: the stored JSON form of a device, the origin and keychain account
 * derived from a site's start URL, how service requests are built, the fallback order for the
 * computer name, and the register, store, clear, load and status commands. The commands run
 * against a Fixture that wires a Registration, a Site, an in-memory secret store and a counting
 * badge into one DeviceContext. A command changes both the Registration in memory and the store
 * item kept under the bundle id and the account "device:" plus the origin. Each case builds its
 * own Fixture, so no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "service/device.hpp"
#include "service/service_api.hpp"

using namespace quillomar;
using namespace quillomar::service;

namespace {

// The secret store's contract in memory, with a switch for each way it can fail.
struct MemoryStore : platform::SecretStore {
    // Keyed by the (service, account) pair. A write to an existing key overwrites it, and removing
    // a missing key does nothing.
    std::map<std::pair<std::string, std::string>, std::string> items;
    // When set, every call returns this error before it touches items, so one switch makes reads,
    // writes and removes all fail.
    std::optional<platform::SecretError> failure;

    platform::SecretResult<std::optional<std::string>> read(std::string_view s, std::string_view a) override {
        if (failure) return std::unexpected(*failure);
        auto it = items.find({std::string(s), std::string(a)});
        // A missing item is a successful empty result, not an error; the load test relies on the
        // two being different.
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    platform::SecretResult<void> write(std::string_view s, std::string_view a, std::string_view,
                                       std::string_view secret) override {
        if (failure) return std::unexpected(*failure);
        items[{std::string(s), std::string(a)}] = std::string(secret);
        return {};
    }
    platform::SecretResult<void> remove(std::string_view s, std::string_view a) override {
        if (failure) return std::unexpected(*failure);
        items.erase({std::string(s), std::string(a)});
        return {};
    }
};

// Records every count in call order, so a test can check both the values set and how many times
// set_count ran.
struct CountingBadge : platform::Badge {
    std::vector<std::int64_t> counts;
    void set_count(std::int64_t count) override { counts.push_back(count); }
};

// Builds a Site from a start URL alone; if loading fails, the expectation prints the load error.
Site site_at(const char* start) {
    auto site = Site::load_from(std::nullopt, std::string(start));
    EXPECT_TRUE(site) << (site ? "" : site.error());
    return *site;
}

// Members are constructed in declaration order, so ctx comes last and binds the registration,
// site, store and badge that already exist.
struct Fixture {
    Site site = site_at("https://quillomar.app/");
    Registration registration;
    MemoryStore store;
    CountingBadge badge;
    DeviceContext ctx{registration, site, store, badge};

    // The account is the one device_account gives for this fixture's origin, which has no trailing
    // slash (see the origin cases below).
    std::optional<std::string> stored() const {
        auto it = store.items.find({QUILLOMAR_BUNDLE_ID, "device:https://quillomar.app"});
        if (it == store.items.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace

TEST(DeviceJson, StoredFormIsCompactInDeclaredOrder) {
    EXPECT_EQ(device_json(Device{"d\"1", "u1", "qmd_é"}), R"({"deviceId":"d\"1","userId":"u1","token":"qmd_é"})");
    EXPECT_EQ(read_device_json(device_json(Device{"d\"1", "u1", "qmd_é"})), (Device{"d\"1", "u1", "qmd_é"}));
}

TEST(DeviceJson, StrictReading) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"deviceId":"d","userId":"u","token":"t"})", true},
        {R"({"token":"t","userId":"u","deviceId":"d"})", true},
        {" {\"deviceId\":\"d\",\"userId\":\"u\",\"token\":\"t\"}\n\t ", true},
        {R"({"deviceId":"","userId":"","token":""})", true},
        {R"({"deviceId":"d","userId":"u"})", false},
        {R"({"deviceId":"d","userId":"u","token":"t","extra":"x"})", false},
        {R"({"deviceId":"d","userId":"u","token":"t","token":"t2"})", false},
        {R"({"deviceId":"d","deviceId":"d","userId":"u","token":"t"})", false},
        {R"({"deviceId":1,"userId":"u","token":"t"})", false},
        {R"({"deviceId":"d","userId":null,"token":"t"})", false},
        {R"({"deviceId":"d","userId":"u","token":["t"]})", false},
        {R"({"deviceId":"d","userId":"u","token":{"v":"t"}})", false},
        {R"({"deviceId":"d","userId":"u","token":"t"} x)", false},
        {R"({"deviceId":"d","userId":"u","token":"t"}{})", false},
        {R"([{"deviceId":"d","userId":"u","token":"t"}])", false},
        {R"({"deviceId":"d","userId":"u","token":"t")", false},
        {"{\"deviceId\":\"d\",\"userId\":\"u\",\"token\":\"\xff\"}", false},
        {"\"qmd_token\"", false},
        {"", false},
        {"null", false},
    };
    // Valid input allows any key order, surrounding whitespace and empty strings. A missing, extra
    // or repeated key, a non-string value, trailing text, a non-object root, a truncated object or
    // bytes that are not UTF-8 make reading fail.
    for (const auto& c : cases) EXPECT_EQ(read_device_json(c.text).has_value(), c.valid) << c.text;
}

TEST(DeviceOrigin, AsciiOriginOfTheStartUrl) {
    struct Case {
        const char* start;
        const char* origin;
    };
    const Case cases[] = {
        {"https://quillomar.app/", "https://quillomar.app"},
        {"https://Quillomar.APP:443/app?x=1#y", "https://quillomar.app"},
        {"http://localhost:3015/", "http://localhost:3015"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://bücher.example:8443/x", "https://xn--bcher-kva.example:8443"},
        {"https://ＱＵＩＬＬＯＭＡＲ.app/", "https://quillomar.app"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"data:text/plain,hi", "null"},
    };
    for (const auto& c : cases) {
        // The origin is lowercased, drops the default port (443 for https, 80 for http) but keeps
        // any other port, puts a Unicode host in punycode, folds fullwidth letters, keeps IPv6
        // brackets, and is "null" for a data URL.
        EXPECT_EQ(site_origin(site_at(c.start)), c.origin) << c.start;
        // The account is always "device:" followed by the origin text, including the "null"
        // origin.
        EXPECT_EQ(device_account(site_origin(site_at(c.start))), std::string("device:") + c.origin);
    }
}

TEST(ServiceRequest, AddressHeadersAndBodyFollowTheConvention) {
    auto get = service_request("https://quillomar.app", "qmd_tok",
                               ServiceCall{"GET", "/api/activity", {{"since", "2024-01-01T00:00:00Z"}}, {}});
    ASSERT_TRUE(get);
    // Query values are percent-encoded, so each colon in the timestamp becomes %3A. A GET carries
    // only the token header and no body.
    EXPECT_EQ(get->url, "https://quillomar.app/api/activity?since=2024-01-01T00%3A00%3A00Z");
    EXPECT_EQ(get->headers, (http::Headers{{"X-Device-Token", "qmd_tok"}}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(get->body));

    auto put = service_request("http://localhost:3015", "qmd_tok",
                               ServiceCall{"PUT", "/api/rorovad/links", {}, Json{{"links", Json::array()}, {"a", 1}}});
    ASSERT_TRUE(put);
    EXPECT_EQ(put->method, "PUT");
    EXPECT_EQ(put->url, "http://localhost:3015/api/rorovad/links");
    // Content-Type is added only when the call has a body.
    EXPECT_EQ(put->headers, (http::Headers{{"X-Device-Token", "qmd_tok"}, {"Content-Type", "application/json"}}));
    // The body is compact and its keys come out sorted, so "a" comes before "links" whatever order
    // they were given in.
    EXPECT_EQ(std::get<std::string>(put->body), R"({"a":1,"links":[]})");

    // An opaque "null" origin yields no request at all.
    EXPECT_FALSE(service_request("null", "qmd_tok", ServiceCall{"DELETE", "/api/rorovad/devices/current", {}, {}}));
}

TEST(DeviceName, PrettyNameThenHostNameThenMac) {
    using O = std::optional<std::string>;
    struct Case {
        O info;
        O host;
        const char* name;
    };
    // PRETTY_HOSTNAME wins when set: double quotes allow backslash escapes, single quotes keep
    // backslashes literally, unquoted values are trimmed, comment lines are skipped and the last
    // assignment counts. A blank value or bad bytes fall back to the trimmed host name, and an
    // empty or undecodable host name falls back to "Mac".
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "ada-pc", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='  Studio \\ One '\n", "h", "Studio \\ One"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "h", "Say \"hi\""},
        {"PRETTY_HOSTNAME=Plain Name  \n", "h", "Plain Name"},
        {"# PRETTY_HOSTNAME=\"Old\"\nPRETTY_HOSTNAME=\"A\"\nPRETTY_HOSTNAME=\"B\"\n", "h", "B"},
        {"PRETTY_HOSTNAME=\"  \"\n", " ada-pc\n", "ada-pc"},
        {"PRETTY_HOSTNAME=\"\xff\xfe\"\n", "ada-pc", "ada-pc"},
        {"CHASSIS=laptop\n", "ada-pc", "ada-pc"},
        {std::nullopt, "ada-pc\n", "ada-pc"},
        {std::nullopt, "", "Mac"},
        {std::nullopt, "\xc3", "Mac"},
        {std::nullopt, std::nullopt, "Mac"},
    };
    for (const auto& c : cases) EXPECT_EQ(computer_name_from(c.info, c.host), c.name) << c.info.value_or("-");
    // This reads the real machine and only checks that some name comes out.
    EXPECT_FALSE(computer_name().empty());
}

TEST(DeviceCommands, RegisterValidatesBeforeStoringAndWakesOnlyOnSuccess) {
    struct Case {
        const char* id;
        const char* user;
        const char* token;
        bool ok;
    };
    // A token must start with lowercase "qmd_", and "qmd_" alone is accepted. The device id and
    // user id must not be empty.
    const Case cases[] = {
        {"d1", "u1", "qmd_abc", true},   {"d1", "u1", "qmd_", true},     {"d1", "u1", "qmd", false},
        {"d1", "u1", "", false},         {"d1", "u1", "xyz_abc", false}, {"d1", "u1", "QMD_abc", false},
        {"d1", "u1", " qmd_abc", false}, {"", "u1", "qmd_abc", false},   {"d1", "", "qmd_abc", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        int wakes = 0;
        auto r = register_device(f.ctx, c.id, c.user, c.token, [&] { ++wakes; });
        EXPECT_EQ(r.has_value(), c.ok) << c.token;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "invalid device registration");
        }
        // The wake callback runs once on success and never on a rejected registration. A rejection
        // also stores nothing and leaves no current device.
        EXPECT_EQ(wakes, c.ok ? 1 : 0);
        EXPECT_EQ(f.stored().has_value(), c.ok);
        EXPECT_EQ(current_device(f.registration).has_value(), c.ok);
    }
}

TEST(DeviceCommands, StoreFailuresLeaveTheRegistrationAsItWas) {
    Fixture f;
    ASSERT_TRUE(store_device(f.ctx, Device{"d1", "u1", "qmd_1"}));
    f.registration.since = "2024-01-01T00:00:00Z";
    struct Case {
        platform::SecretError error;
        const char* text;
    };
    // An error whose first field is true is reported with one fixed text; otherwise the store's
    // own message is passed through.
    const Case cases[] = {
        {{true, "Could not connect: No such file or directory"}, "Keychain is unavailable"},
        {{false, "Cannot create an item in a locked collection"}, "Cannot create an item in a locked collection"},
    };
    for (const auto& c : cases) {
        f.store.failure = c.error;
        int wakes = 0;
        auto r = register_device(f.ctx, "d2", "u2", "qmd_2", [&] { ++wakes; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(wakes, 0);
        // A failed write keeps the earlier device and its since value; the registration is not
        // half-updated.
        EXPECT_EQ(current_device(f.registration), (Device{"d1", "u1", "qmd_1"}));
        EXPECT_EQ(f.registration.since, "2024-01-01T00:00:00Z");
    }
    // A clear whose deletion fails still forgets memory and the badge.
    clear_device(f.ctx);
    EXPECT_FALSE(current_device(f.registration));
    EXPECT_FALSE(f.registration.since);
    // Clearing sets the badge to 0 exactly once.
    EXPECT_EQ(f.badge.counts, std::vector<std::int64_t>{0});
}

TEST(DeviceCommands, StatusIsARecordWithoutTheToken) {
    Fixture f;
    const std::string name = computer_name();
    EXPECT_EQ(
        dump_compact(device_status(f.registration)),
        dump_compact(OrderedJson{{"registered", false}, {"deviceId", nullptr}, {"userId", nullptr}, {"name", name}}));
    ASSERT_TRUE(store_device(f.ctx, Device{"d1", "u1", "qmd_secret"}));
    const std::string status = dump_compact(device_status(f.registration));
    EXPECT_EQ(status,
              dump_compact(OrderedJson{{"registered", true}, {"deviceId", "d1"}, {"userId", "u1"}, {"name", name}}));
    // The token must never appear in the status text.
    EXPECT_EQ(status.find("qmd_secret"), std::string::npos);
}

TEST(DeviceCommands, LoadTakesOnlyAValidStoredDevice) {
    struct Case {
        std::optional<std::string> item;
        bool fails;
        std::optional<Device> device;
    };
    // Only a readable, valid item replaces the device. An invalid item, no item or a failed read
    // each leave no device, even though an old one was set before load.
    const Case cases[] = {
        {R"({"deviceId":"d","userId":"u","token":"qmd_t"})", false, Device{"d", "u", "qmd_t"}},
        {R"({"deviceId":"d","userId":"u"})", false, std::nullopt},
        {std::nullopt, false, std::nullopt},
        {R"({"deviceId":"d","userId":"u","token":"qmd_t"})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.registration.device = Device{"old", "old", "qmd_old"};
        f.registration.since = "2024-01-01T00:00:00Z";
        if (c.item) f.store.items[{QUILLOMAR_BUNDLE_ID, "device:https://quillomar.app"}] = *c.item;
        if (c.fails) f.store.failure = platform::SecretError{false, "access denied"};
        load(f.ctx);
        EXPECT_EQ(current_device(f.registration), c.device);
        // Loading never changes since, in any case.
        EXPECT_EQ(f.registration.since, "2024-01-01T00:00:00Z");
    }
}

TEST(DeviceBadge, PositiveCountsOnly) {
    CountingBadge badge;
    for (std::int64_t n : {3, 0, -2, 1}) set_badge(badge, n);
    // Negative counts are set as 0; zero and positive counts pass through unchanged.
    EXPECT_EQ(badge.counts, (std::vector<std::int64_t>{3, 0, 0, 1}));
}
