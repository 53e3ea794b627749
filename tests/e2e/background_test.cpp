// The output sync, the activity poll and the local-agent commands in the running app.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/harness.hpp"
#include "support/notification_server.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

using test::write_file;

test::FakeResponse json_answer(std::string body) {
    return test::FakeResponse{200, {{"Content-Type", "application/json"}}, std::move(body), nullptr, std::nullopt};
}

TEST(E2eBackground, LocalAgentCommandsReadTheHomeFolder) {
    Session s;
    const std::string skill_md = "---\nname: Demo\ndescription: Says hello\n---\nHello.\n";
    write_file(s.home() / ".claude" / "skills" / "demo" / "SKILL.md", skill_md);
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    auto r = s.eval(R"(
        const present = await quillomarRorovad.localAgentsPresent();
        const scan = await quillomarRorovad.scanLocalAgents();
        const packed = await quillomarRorovad.packLocalSkill(scan.skills[0].id);
        let unknown = null;
        try { await quillomarRorovad.packLocalSkill('no-such-skill'); } catch (e) { unknown = e; }
        return {present, names: scan.skills.map(function (k) { return k.name; }), file: packed.fileName,
                text: atob(packed.data), unknown};)");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->contains("value")) << *r;
    const Json& v = (*r)["value"];
    EXPECT_EQ(v["present"], (Json{{"claude", true}, {"codex", false}}));
    EXPECT_EQ(v["names"], Json::array({"Demo"}));
    EXPECT_TRUE(v["file"].get<std::string>().ends_with(".md")) << v["file"];
    EXPECT_EQ(v["text"], skill_md);
    EXPECT_EQ(v["unknown"], "unknown skill");
}

// With a device registered from the page, the sync reports the folder links and the poll puts
// the runs in progress on the launcher icon; `saved_copy` answers from the store loaded at start.
TEST(E2eBackground, RegisteredDeviceStartsTheSyncAndThePoll) {
    Session s;
    // The registration lives in the Secret Service: an unlocked keyring on this test's bus.
    ASSERT_EQ(std::system("printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"), 0);
    test::LauncherEntryListener badge;
    ASSERT_TRUE(badge.ready());

    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    s.write_folder_store({{"b1", project}});
    const std::string saved_url = "https://cdn.example/out/a.mp4";
    write_file(s.config_dir() / "folder-sync.json",
               R"({"targets":{},"copies":{")" + saved_url + R"(":["b1","Quillomar Outputs/Group/a.mp4"]}})");

    s.service()->on("PUT", "/api/rorovad/links", json_answer("{}"));
    s.service()->on("GET", "/api/activity",
                    json_answer(R"({"now":"2030-01-01T00:00:00Z","running":{"generations":2,"agent":1},"events":[]})"));

    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    auto copies = s.eval("return [await quillomarRorovad.savedCopy('" + saved_url +
                         "'), await quillomarRorovad.savedCopy('https://cdn.example/out/b.mp4')];");
    ASSERT_TRUE(copies);
    EXPECT_EQ(*copies,
              (Json{{"value", {{{"bindingId", "b1"}, {"relPath", "Quillomar Outputs/Group/a.mp4"}}, nullptr}}}));
    // Nothing goes to the service before a device is registered.
    EXPECT_TRUE(s.service()->requests_to("/api/rorovad/links").empty());

    const std::string token = "qmd_e2e-token";
    auto registered =
        s.eval("return await quillomarRorovad.registerDevice({deviceId: 'd1', userId: 'u1', token: '" + token + "'});");
    ASSERT_TRUE(registered);
    ASSERT_EQ(*registered, (Json{{"value", nullptr}}));

    // The registration wakes the sync at once; the poll comes round within its 15 s pause.
    ASSERT_TRUE(eventually([&] { return !s.service()->requests_to("/api/rorovad/links").empty(); }, 10s))
        << "the sync never reported the folder links";
    const auto links = s.service()->requests_to("/api/rorovad/links").front();
    EXPECT_EQ(links.header("x-device-token"), token);
    EXPECT_EQ(Json::parse(links.body), (Json{{"links", Json::array()}}));

    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& u : badge.updates())
                if (u.count == 3 && u.visible) return true;
            return false;
        },
        30s))
        << "the launcher icon never showed the runs in progress";
    const auto polls = s.service()->requests_to("/api/activity");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().header("x-device-token"), token);
}

}  // namespace
}  // namespace quillomar::e2e
