// The updater in the running app: its commands, the "Check for Updates…" item and the quit.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

// This build carries no signing key, so every check ends in the same error without a request.
const Json kNoKey = {{"error", "This build has no update signing key, so updates cannot be checked or installed."},
                     {"state", "error"}};

TEST(E2eUpdates, CommandsAnswerAndTheMenuItemRunsAUserCheck) {
    Session s;
    // Only ever a loopback address, should a check get as far as a request.
    s.extra_env.push_back("QUILLOMAR_UPDATE_URL=https://127.0.0.1:" + std::to_string(s.port()) +
                          "/rorovad/latest.json");
    pid_t app = s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    auto r = s.eval(R"(
        window.updates = [];
        quillomarRorovad.onUpdateStatus(function (st) { window.updates.push(st); });
        const refused = await quillomarRorovad.installUpdate().then(() => 'answered', e => String(e));
        return [await quillomarRorovad.updateStatus(), await quillomarRorovad.updateBusy(), refused];)");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"value", Json::array({Json{{"state", "idle"}}, Json{{"approvals", 0}, {"localCalls", 0}},
                                               "No update is ready"})}}));

    // The menu item and the command each run a user check, whose every status reaches the page.
    const Json one_check = Json::array({Json{{"state", "checking"}}, kNoKey});
    ASSERT_EQ(choose_menu_item("check-updates").status, 0);
    r = s.eval("return await e2e.until(() => window.updates.length >= 2 && window.updates.splice(0));", 15s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"value", one_check}}));

    r = s.eval(R"(
        const answer = await quillomarRorovad.checkForUpdates();
        const seen = await e2e.until(() => window.updates.length >= 2 && window.updates.splice(0));
        return [answer, seen, await quillomarRorovad.updateStatus()];)",
               15s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"value", Json::array({nullptr, one_check, kNoKey})}}));

    // Quitting with nothing downloaded installs nothing and says nothing about it.
    EXPECT_EQ(s.stop_app(app), 0);
    EXPECT_EQ(s.app_log().find("install on quit"), std::string::npos) << s.app_log();
}

}  // namespace
}  // namespace quillomar::e2e
