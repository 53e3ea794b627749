// The service's agent working on a bound folder through the running app: its local calls,
// the user's approval on the page and the answers that go back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

// The agent's side on the fake service: the calls it leaves for the device and the answers
// it gets back.
class Agent {
public:
    explicit Agent(test::FakeService& svc) {
        svc.on("GET", "/api/rorovad/local-calls", [this](const test::RecordedRequest&) {
            std::lock_guard lock(mu_);
            return test::FakeResponse{200,
                                      {{"Content-Type", "application/json"}},
                                      dump_compact(Json{{"calls", calls_}}),
                                      nullptr,
                                      std::nullopt};
        });
        svc.on("POST", "/api/rorovad/local-calls/*", [this](const test::RecordedRequest& r) {
            std::lock_guard lock(mu_);
            auto body = Json::parse(r.body);
            answers_.push_back(body);
            Json left = Json::array();
            for (const auto& c : calls_)
                if (c["toolCallId"] != body["toolCallId"]) left.push_back(c);
            calls_ = std::move(left);
            return test::FakeResponse{200, {}, "", nullptr, std::nullopt};
        });
    }
    void call(const std::string& id, const std::string& tool, Json arguments) {
        std::lock_guard lock(mu_);
        calls_.push_back(
            {{"runId", "run-1"}, {"sessionId", "s1"}, {"toolCallId", id}, {"tool", tool}, {"arguments", arguments}});
    }
    std::optional<Json> answer(const std::string& id) const {
        std::lock_guard lock(mu_);
        for (const auto& a : answers_)
            if (a["toolCallId"] == id) return a;
        return std::nullopt;
    }

private:
    mutable std::mutex mu_;
    Json calls_ = Json::array();
    std::vector<Json> answers_;
};

// The device token goes to the Secret Service: an unlocked keyring on this test's bus, so
// storing it asks nobody.
void unlock_keyring() {
    ASSERT_EQ(std::system("printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"), 0);
}

TEST(E2eAgent, AnEditWaitsForTheAnswerOnThePage) {
    unlock_keyring();
    Session s;
    Agent agent(*s.service());
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    const std::string original = "title: draft\nscene one\n";
    std::ofstream(project / "notes.txt", std::ios::binary) << original;
    s.write_folder_store({{"b1", project}});
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));

    // The page registers the device, binds the folder to the agent session and shows it.
    auto ready = s.eval(R"(
        window.cards = []; window.done = [];
        quillomarRorovad.onLocalApproval(function (c) { cards.push(c); });
        quillomarRorovad.onLocalApprovalDone(function (d) { done.push(d.id); });
        await quillomarRorovad.registerDevice({deviceId: "d1", userId: "u1", token: "qmd_e2e"});
        await quillomarRorovad.setFolderFor("agent:s1", "b1", false);
        await quillomarRorovad.setApprovalSession("s1");
        return true;)");
    ASSERT_TRUE(ready);
    ASSERT_EQ(*ready, (Json{{"value", true}}));

    struct Case {
        const char* id;
        const char* choice;
        const char* file_after;
        Json answer;
    };
    const Case cases[] = {
        {"c-deny", "deny", "title: draft\nscene one\n", Json("The user declined this edit.")},
        {"c-allow", "allow", "title: final\nscene one\n", nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.choice);
        agent.call(c.id, "edit_project_file",
                   {{"path", "alpha/notes.txt"}, {"old_text", "draft"}, {"new_text", "final"}});
        auto card = s.eval(
            "return await e2e.until(function () { return cards[" + std::to_string(i) + "] || null; }, 20000);", 30s);
        ASSERT_TRUE(card);
        const Json& got = (*card)["value"];
        ASSERT_TRUE(got.is_object()) << *card;
        EXPECT_EQ(got["kind"], "edit");
        EXPECT_EQ(got["title"], "Edit a file");
        EXPECT_EQ(got["path"], "alpha/notes.txt");
        EXPECT_EQ(got["sessionId"], "s1");
        // Asked and not yet answered: the file is as it was, the card is listed as waiting.
        EXPECT_EQ(read_text(project / "notes.txt"), original);
        auto waiting =
            s.eval("return (await quillomarRorovad.pendingApprovals('s1')).map(function (c) { return c.id; });");
        ASSERT_TRUE(waiting);
        EXPECT_EQ((*waiting)["value"], Json::array({got["id"]}));

        const std::string id = got["id"].get<std::string>();
        auto answered = s.eval("return await quillomarRorovad.answerApproval('" + id + "', '" + c.choice + "');");
        ASSERT_TRUE(answered);
        EXPECT_EQ(*answered, (Json{{"value", nullptr}}));
        auto closed = s.eval(
            "return await e2e.until(function () { return done.indexOf('" + id + "') >= 0 || null; }, 10000);", 15s);
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["value"], true);

        ASSERT_TRUE(eventually([&] { return agent.answer(c.id).has_value(); }, 15s));
        auto answer = *agent.answer(c.id);
        if (c.answer.is_null())
            EXPECT_TRUE(answer.contains("output")) << answer;
        else
            EXPECT_EQ(answer["error"], c.answer);
        // Byte for byte: a denied edit leaves nothing behind, not even a temporary file.
        EXPECT_EQ(read_text(project / "notes.txt"), c.file_after);
        EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);
    }
    // Answered once: a second answer finds nothing waiting.
    auto again = s.eval("return await quillomarRorovad.answerApproval(cards[1].id, 'allow');");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Json{{"error", "This request is no longer waiting."}, {"kind", "string"}}));
}

}  // namespace
}  // namespace quillomar::e2e
