/*
 * Tests the updater's pure rules and its status handling. major_of, clean_notes and
 * fill_placeholders are checked against tables. An Updates object built with a loopback endpoint,
 * and a Recorder standing in for the page, shows which statuses set_status only stores, which it
 * sends to the page, and when it sets the menu's ready flag. check is then driven with stored
 * statuses to show that it only resends them while a check is running or an update is ready.
 */
#include <gtest/gtest.h>

#include "updater/updater.hpp"

using namespace quillomar;
using namespace quillomar::updater;

namespace {

// Records every status sent and every ready flag set, in call order. The callbacks from host()
// capture this, so the Recorder must outlive the Updates built with them.
struct Recorder {
    std::vector<Json> sent;
    std::vector<bool> menu;
    Deps host() {
        Deps h;
        h.emit_status = [this](const Json& s) { sent.push_back(s); };
        h.set_update_ready = [this](bool r) { menu.push_back(r); };
        return h;
    }
};

// The current version is 1.0.2, and the endpoint points at the loopback address.
Settings offline() {
    Settings s;
    s.version = "1.0.2";
    s.endpoint = "https://127.0.0.1:9/latest.json";
    return s;
}

}  // namespace

// Leading lowercase "v"s or one "+" are skipped, then the leading digits are read. "V", "-", a
// space or "++" gives 0, and so does a value past 18446744073709551615, while that largest value
// itself is kept.
TEST(UpdaterRules, MajorOf) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1.0.2", 1},
        {"12", 12},
        {"2.0.0-beta.1", 2},
        {"v2.0.0", 2},
        {"vv3", 3},
        {"V3.0", 0},
        {"-1.0", 0},
        {"", 0},
        {"+4.1", 4},
        {"v", 0},
        {"++4", 0},
        {"18446744073709551616.0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {" 1.0", 0},
    };
    for (const auto& [text, major] : cases) EXPECT_EQ(major_of(text), major) << text;
}

// Surrounding whitespace is trimmed, and only the lowercase marker is removed. "[major] [major] x"
// shows that just the first marker goes. Empty, blank and "[major][major]" notes give nothing.
TEST(UpdaterRules, CleanNotes) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"  [major] Redesign", "Redesign"},
        {"[MAJOR] x", "[MAJOR] x"},
        {"[major][major]", std::nullopt},
        {"[major] [major] x", "[major] x"},
        {"\n\tFixes\n", "Fixes"},
        {"   ", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_notes(in), out) << in.value_or("(none)");
}

// The four placeholders are filled in braces or in percent-encoded braces. The version is
// percent-encoded, so "+" becomes "%2B", and unknown placeholders are left as they are.
TEST(UpdaterRules, Placeholders) {
    EXPECT_EQ(fill_placeholders("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}", "1.0.2+b.1"),
              "https://h/linux/x86_64/tar.gz/1.0.2%2Bb.1");
    EXPECT_EQ(fill_placeholders("https://h/%7B%7Btarget%7D%7D?v=%7B%7Bcurrent_version%7D%7D&a={{arch}}", "1.0.2"),
              "https://h/linux?v=1.0.2&a=x86_64");
    EXPECT_EQ(fill_placeholders("https://h/{{other}}/latest.json", "1"), "https://h/{{other}}/latest.json");
}

// During a scheduled check, statuses are only stored, and an error is also logged to stderr with
// the "[updater] " prefix. "ready" is sent to the page and sets the menu flag to true.
TEST(UpdaterStatus, StoredSentAndMenu) {
    Recorder page;
    Updates u(offline(), page.host());
    EXPECT_EQ(dump_compact(update_status(u)), R"({"state":"idle"})");

    // A scheduled check's statuses stay stored only, except "ready".
    set_status(u, Json{{"state", "checking"}});
    set_status(u, Json{{"state", "upToDate"}, {"version", "1.0.2"}});
    EXPECT_TRUE(page.sent.empty());
    EXPECT_EQ(dump_compact(update_status(u)), R"({"state":"upToDate","version":"1.0.2"})");

    testing::internal::CaptureStderr();
    set_status(u, Json{{"error", "boom"}, {"state", "error"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updater] boom\n");
    EXPECT_TRUE(page.sent.empty());

    const Json ready = {
        {"current", "1.0.2"}, {"major", false}, {"notes", nullptr}, {"state", "ready"}, {"version", "1.1.0"}};
    set_status(u, ready);
    ASSERT_EQ(page.sent.size(), 1u);
    EXPECT_EQ(dump_compact(page.sent[0]),
              R"({"current":"1.0.2","major":false,"notes":null,"state":"ready","version":"1.1.0"})");
    EXPECT_EQ(page.menu, std::vector<bool>{true});

    // A manual check reports every status until it ends.
    {
        std::lock_guard lock(u.manual_mu);
        u.manual = true;
    }
    set_status(u, Json{{"state", "checking"}});
    set_status(u, Json{{"progress", 0}, {"state", "downloading"}, {"version", "1.1.0"}});
    set_status(u, Json{{"error", "x"}, {"state", "error"}});
    set_status(u, Json{{"state", "checking"}});
    // The four statuses are checking, downloading, error and checking. Only the first three are
    // sent, because the error ends the manual check and the last checking is only stored. The
    // count of 4 is those three plus the earlier "ready".
    EXPECT_EQ(page.sent.size(), 4u);
    EXPECT_EQ(dump_compact(page.sent[2]), R"({"progress":0,"state":"downloading","version":"1.1.0"})");
}

// While a check is running or an update is ready, check starts nothing new. A scheduled call sends
// nothing. A manual call resends the stored status once and sets manual, so the running check
// reports to the page from then on.
TEST(UpdaterStatus, ACheckWhileBusyOrReadyOnlyResendsTheStoredStatus) {
    for (const char* state : {"ready", "checking", "downloading"}) {
        Recorder page;
        Updates u(offline(), page.host());
        const Json stored = {{"state", state}};
        {
            // The status is set directly under status_mu to imitate a check in progress.
            std::lock_guard lock(u.status_mu);
            u.status = stored;
        }
        check(u, false);
        EXPECT_TRUE(page.sent.empty()) << state;
        check(u, true);
        ASSERT_EQ(page.sent.size(), 1u) << state;
        EXPECT_EQ(page.sent[0], stored);
        EXPECT_EQ(update_status(u), stored);
        std::lock_guard lock(u.manual_mu);
        EXPECT_TRUE(u.manual) << state;  // the running check now reports to the page
    }
}

// Empty Deps count as no busy work, and the two callbacks' counts are reported as given. With
// nothing ready, install_update fails and the status stays idle.
TEST(UpdaterStatus, Busy) {
    Updates none(offline(), {});
    EXPECT_EQ(dump_compact(update_busy(none)), R"({"approvals":0,"localCalls":0})");
    Deps h;
    h.local_calls = [] { return std::size_t{2}; };
    h.pending_approvals = [] { return std::size_t{1}; };
    Updates u(offline(), h);
    EXPECT_EQ(dump_compact(update_busy(u)), R"({"approvals":1,"localCalls":2})");
    EXPECT_FALSE(is_ready(u));
    EXPECT_EQ(install_update(u), fail("No update is ready"));
    EXPECT_EQ(dump_compact(update_status(u)), R"({"state":"idle"})");
}

// A manual check sends "checking" and then the error status, two in all. The stderr log is
// captured only to keep it out of the test output.
TEST(UpdaterStatus, ABuildWithoutAKeyEndsItsCheckInAnError) {
    Recorder page;
    Updates u(offline(), page.host());
    testing::internal::CaptureStderr();
    check(u, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        dump_compact(update_status(u)),
        R"({"error":"This build has no update signing key, so updates cannot be checked or installed.","state":"error"})");
    ASSERT_EQ(page.sent.size(), 2u);
    EXPECT_EQ(page.sent[0], (Json{{"state", "checking"}}));
}
