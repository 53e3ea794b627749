// The service's agent working on a bound folder through the running app: its local calls,
// the user's approval on the page and the answers that go back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "agent_tools/sandbox.hpp"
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

// The page registers the device and binds the folder to agent session s1; `shown` also makes
// s1 the session the page shows, so its approvals come as cards.
void sign_in(Session& s, bool shown) {
    auto ready = s.eval(std::string(R"(
        window.cards = []; window.done = [];
        quillomarRorovad.onLocalApproval(function (c) { cards.push(c); });
        quillomarRorovad.onLocalApprovalDone(function (d) { done.push(d.id); });
        await quillomarRorovad.registerDevice({deviceId: "d1", userId: "u1", token: "qmd_e2e"});
        await quillomarRorovad.setFolderFor("agent:s1", "b1", false);)") +
                        (shown ? "await quillomarRorovad.setApprovalSession('s1');" : "") + "return true;");
    ASSERT_TRUE(ready);
    ASSERT_EQ(*ready, (Json{{"value", true}}));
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

    ASSERT_NO_FATAL_FAILURE(sign_in(s, true));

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

// The approval's system dialog once it is on the screen: its X window id, "" when none shows.
std::string question_window() {
    std::string id;
    eventually(
        [&] {
            auto r = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Allow this command\\?$"});
            id = r.out.substr(0, r.out.find('\n'));
            return !id.empty();
        },
        30s);
    return id;
}

// The buttons a screenshot shows in the bottom of the dialog `area`, left to right: the runs
// of a button's frame along a row, where three or more frames stand side by side.
std::vector<Rect> buttons_in(const Picture& p, Rect area) {
    const Rgb background = p.at(area.x + 2, area.y + area.height / 2);
    auto frame = [&](Rgb c) { return contrast(c, background) > 1.15; };
    for (int y = area.y + area.height - 4; y > area.y + area.height - 90; --y) {
        std::vector<Rect> runs;
        for (int x = area.x + 2; x < area.x + area.width - 2;) {
            int end = x;
            while (end < area.x + area.width - 2 && frame(p.at(end, y))) ++end;
            if (end - x >= 30) runs.push_back({x, y, end - x, 0});
            x = end + 1;
        }
        if (runs.size() < 3) continue;
        // `y` is the frames' bottom edge: the top edge is the next such row above.
        for (int top = y - 8; top > y - 80; --top) {
            if (!frame(p.at(runs.back().x + runs.back().width / 2, top))) continue;
            for (auto& r : runs) r.y = top, r.height = y - top + 1;
            return runs;
        }
    }
    return {};
}

// A screenshot of the dialog in `area` once it shows its three buttons, and the buttons.
std::optional<std::pair<Picture, std::vector<Rect>>> shown_buttons(Session& s, Rect area) {
    std::vector<Rect> found;
    auto shot = s.screenshot_when("approval-dialog",
                                  [&](const Picture& p) { return (found = buttons_in(p, area)).size() == 3; });
    EXPECT_TRUE(shot) << "the dialog shows no Deny, Always allow and Allow buttons";
    if (!shot) return std::nullopt;
    return std::pair{std::move(*shot), std::move(found)};
}

// The system dialog asks when the session is not on screen and no notification can be shown;
// a person answers it with the keyboard or the pointer: Return refuses, Tab reaches Allow,
// and a click on the Allow button the screen shows runs the command.
TEST(E2eAgent, TheSystemDialogIsAnsweredWithRealInput) {
    unlock_keyring();
    Session s;
    Agent agent(*s.service());
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    s.write_folder_store({{"b1", project}});
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    ASSERT_NO_FATAL_FAILURE(sign_in(s, false));

    struct Case {
        const char* id;
        std::function<void(const std::string& dialog)> answer;
        bool runs;
    };
    const Case cases[] = {
        {"return",
         [](const std::string&) {
             run_tool({"xdotool", "key", "Return"});
         },
         false},
        {"keys",
         [&](const std::string& dialog) {
             // Tab until the focus ring is on Allow, then Space, as a person at the keyboard does.
             auto area = window_rect(dialog);
             ASSERT_TRUE(area);
             auto before = shown_buttons(s, *area);
             ASSERT_TRUE(before);
             const Rect allow = before->second.back();
             for (int i = 0; i < 6; ++i) {
                 run_tool({"xdotool", "key", "Tab"});
                 auto now = read_picture(s.screenshot("approval-keys"));
                 ASSERT_TRUE(now);
                 if (now->count(allow, [&](Rgb) { return true; }) == 0) continue;
                 std::size_t changed = 0;
                 for (int y = allow.y; y < allow.y + allow.height; ++y)
                     for (int x = allow.x; x < allow.x + allow.width; ++x)
                         changed += !near(now->at(x, y), before->first.at(x, y), 8);
                 if (changed > 20) {
                     run_tool({"xdotool", "key", "space"});
                     return;
                 }
             }
             ADD_FAILURE() << "Tab never reached Allow";
         },
         true},
        {"click",
         [&](const std::string& dialog) {
             auto area = window_rect(dialog);
             ASSERT_TRUE(area);
             auto shown = shown_buttons(s, *area);
             ASSERT_TRUE(shown);
             const Rect allow = shown->second.back();
             run_tool({"xdotool", "mousemove", std::to_string(allow.x + allow.width / 2),
                       std::to_string(allow.y + allow.height / 2), "click", "1"});
         },
         true},
    };
    const auto no_sandbox = agent_tools::sandbox_unavailable();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string marker = std::string("ran-") + c.id;
        agent.call(c.id, "run_command", {{"command", "touch " + marker}, {"cwd", "alpha"}, {"reason", "test"}});
        const std::string dialog = question_window();
        ASSERT_FALSE(dialog.empty()) << "no system dialog";
        ASSERT_TRUE(activate_window(dialog));
        c.answer(dialog);
        ASSERT_TRUE(eventually([&] { return agent.answer(c.id).has_value(); }, 60s));
        const Json answer = *agent.answer(c.id);
        if (c.runs && no_sandbox) {
            // An ordinary user without user namespaces (a chroot): allowed, yet nothing can run.
            EXPECT_EQ(answer.value("error", ""), "could not start the command: " + *no_sandbox) << answer;
            EXPECT_FALSE(fs::exists(project / marker));
        } else {
            EXPECT_EQ(answer.contains("output"), c.runs) << answer;
            EXPECT_EQ(fs::exists(project / marker), c.runs);
        }
        EXPECT_TRUE(eventually([&] { return !viewable(dialog); }, 10s)) << "the dialog stayed";
    }
}

// Signing out while an edit waits for the user's OK refuses it: the page hears that it ended,
// a late answer finds nothing waiting and the file stays as it was.
TEST(E2eAgent, SigningOutRefusesWhatWaits) {
    unlock_keyring();
    Session s;
    Agent agent(*s.service());
    fs::path project = s.home() / "projects" / "alpha";
    fs::create_directories(project);
    const std::string original = "title: draft\n";
    std::ofstream(project / "notes.txt", std::ios::binary) << original;
    s.write_folder_store({{"b1", project}});
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    ASSERT_NO_FATAL_FAILURE(sign_in(s, true));

    agent.call("c1", "edit_project_file", {{"path", "alpha/notes.txt"}, {"old_text", "draft"}, {"new_text", "final"}});
    auto card = s.eval("return await e2e.until(function () { return cards[0] || null; }, 20000);", 30s);
    ASSERT_TRUE(card);
    ASSERT_TRUE((*card)["value"].is_object()) << *card;
    const std::string id = (*card)["value"]["id"].get<std::string>();

    auto ended = s.eval(
        "await quillomarRorovad.forgetDevice();"
        "return await e2e.until(function () { return done.indexOf('" +
            id + "') >= 0 || null; }, 10000);",
        20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["value"], true) << "the page never heard the approval end";
    auto late = s.eval("return await quillomarRorovad.answerApproval('" + id + "', 'allow');");
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, (Json{{"error", "This request is no longer waiting."}, {"kind", "string"}}));

    // The call is over once its refusal went to the service or was dropped for want of a device.
    ASSERT_TRUE(eventually(
        [&] {
            return agent.answer("c1") ||
                   s.app_log().find("could not answer edit_project_file: signed out") != std::string::npos;
        },
        20s));
    if (auto answer = agent.answer("c1")) {
        EXPECT_EQ((*answer)["error"], "The user declined this edit.");
    }
    EXPECT_EQ(read_text(project / "notes.txt"), original);
    EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quillomar::e2e
