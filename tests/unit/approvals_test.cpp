/*
 * Tests for the approval an agent action waits on before it runs. A FakeUi supplies the window,
 * notice, notification and dialog hooks of ap::Deps under one mutex and records each call. Fixture
 * wires it into an Approvals object and runs ap::approve on another thread, so the test can answer
 * while approve waits. The tests cover which road a request takes: a card in the page when its
 * session is on screen, otherwise a system notification, otherwise a modal dialog. They also cover
 * how each answer maps to a result and an always-allow grant, time-outs, refuse_all, resend, and
 * the text helpers used for cards, dialogs and file names.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent_tools/agent_tools.hpp"
#include "approvals/approvals.hpp"
#include "core/ids.hpp"
#include "i18n/i18n.hpp"
#include "platform/question_dialog.hpp"

using namespace quillomar;
using namespace std::chrono_literals;
namespace ap = quillomar::approvals;

namespace {

// The window, the page, the notifications and the dialog as the approvals see them.
struct FakeUi {
    // Guards every field below, because approve calls these hooks from its own thread while the
    // test reads and changes the same fields.
    std::mutex mu;
    bool exists = true;
    // These are optional so a case can model a failed query. The road table sends a nullopt
    // visibility or minimised state off screen, but a nullopt focus still gets the card, with an
    // attention request.
    std::optional<bool> visible = true, minimized = false, focused = true;
    // notify_agent is the user's setting for agent notifications. notification_shown is what
    // post_notification reports back; false means the system did not show it, and the request goes
    // on to the dialog.
    bool notify_agent = true, notification_shown = true;
    // Counts request_attention calls; the table expects one when a card is shown in a window that
    // is not known to be focused.
    int attention = 0;
    std::vector<std::pair<std::string, Json>> notices;
    struct Posted {
        std::string title, body, path;
    };
    std::vector<Posted> posted;
    std::vector<platform::Question> questions;
    // Only the latest dialog's callback is kept. press moves it out before calling it, and
    // wait_dialog relies on it being empty afterwards so that the next ask waits for a new dialog.
    platform::QuestionDone dialog_done;  // the open dialog's answer
    // Counts calls to the close function returned by show_dialog; the tests show approvals call it
    // for answered dialogs as well as expired ones.
    int dialogs_closed = 0;

    ap::Deps ui() {
        ap::Deps u;
        u.main_exists = [this] {
            std::lock_guard l(mu);
            return exists;
        };
        u.main_visible = [this] {
            std::lock_guard l(mu);
            return visible;
        };
        u.main_minimized = [this] {
            std::lock_guard l(mu);
            return minimized;
        };
        u.main_focused = [this] {
            std::lock_guard l(mu);
            return focused;
        };
        u.request_attention = [this] {
            std::lock_guard l(mu);
            ++attention;
        };
        u.notice = [this](std::string_view kind, const Json& payload) {
            std::lock_guard l(mu);
            notices.emplace_back(kind, payload);
        };
        u.notify_agent = [this] {
            std::lock_guard l(mu);
            return notify_agent;
        };
        u.post_notification = [this](const std::string& t, const std::string& b, const std::string& p) {
            std::lock_guard l(mu);
            posted.push_back({t, b, p});
            return notification_shown;
        };
        // Records the question and keeps its answer callback. The returned function is how
        // approvals close this dialog, and here it is only counted.
        u.show_dialog = [this](platform::Question q, platform::QuestionDone done) {
            std::lock_guard l(mu);
            questions.push_back(std::move(q));
            dialog_done = std::move(done);
            return std::function<void()>([this] {
                std::lock_guard closed(mu);
                ++dialogs_closed;
            });
        };
        return u;
    }
    std::vector<std::string> notice_kinds() {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (auto& [k, p] : notices) out.push_back(k);
        return out;
    }
    bool has_dialog() {
        std::lock_guard l(mu);
        return static_cast<bool>(dialog_done);
    }
    // A nullopt button stands for closing the dialog with the window's own button. The callback is
    // taken out under the lock but called after releasing it, because std::mutex is not recursive:
    // if the answer calls back into any hook, that hook would lock mu again on the same thread.
    void press(std::optional<std::size_t> button) {
        platform::QuestionDone done;
        {
            std::lock_guard l(mu);
            done = std::move(dialog_done);
        }
        done(button);
    }
};

struct Fixture {
    FakeUi fake;
    ap::Approvals approvals;
    Fixture() { approvals.deps = fake.ui(); }

    // Builds a card with a fixed title and path, setting allowAlways only when a key is given, and
    // starts approve on its own thread. The future carries approve's yes or no. A std::async
    // future blocks in its destructor, so a test that leaves scope waits for approve to end. The
    // 10-second default is long enough that only explicit answers end most tests.
    std::future<bool> ask(std::string session, std::optional<std::string> key, std::string kind = "edit",
                          std::chrono::milliseconds wait = 10s) {
        Json card{{"kind", kind}, {"title", "Edit a file"}, {"path", "Shots/a.md"}, {"allowAlways", key.has_value()}};
        return std::async(std::launch::async, [this, session, key, card, wait] {
            return ap::approve(approvals, session, card, "Allow this edit?", "message", key, wait);
        });
    }
    // The id of the one approval waiting, once there is one.
    std::string waiting_id() {
        // Polls up to 500 times, 5 ms apart (about 2.5 s), reading pending under its mutex. It
        // returns the first id in the map, which is the only id while a single request waits, or
        // an empty string if none appeared in time.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard l(approvals.pending_mu);
                if (!approvals.pending.empty()) return approvals.pending.begin()->first;
            }
            std::this_thread::sleep_for(5ms);
        }
        return {};
    }
    bool wait_dialog() {
        // Uses the same 2.5-second polling, this time for a dialog callback to be stored.
        for (int i = 0; i < 500 && !fake.has_dialog(); ++i) std::this_thread::sleep_for(5ms);
        return fake.has_dialog();
    }
};

// An always-allow key is the session id, a NUL byte, then the action and path. It is built by
// std::string concatenation because a NUL inside one literal would end the C string right after
// "s1".
const std::string kKey = std::string("s1") + '\0' + "edit:Shots/a.md";

}  // namespace

// In this table, a request gets the card when its own session is shown and the window exists, is
// visible and is not minimised. Otherwise it gets a notification when notifications are on and the
// post reports shown. Failing both, it gets the dialog.
TEST(Approve, ChoosesTheCardThenTheNotificationThenTheDialog) {
    enum Road { card, notification, dialog };
    struct Case {
        const char* name;
        std::optional<std::string> shown;
        bool exists;
        std::optional<bool> visible, minimized, focused;
        bool notify_agent, shown_ok;
        Road road;
        int attention;
    };
    // The fields run in order: name, shown session, window exists, visible, minimised, focused,
    // notify setting, notification shown, expected road, expected attention requests. For example,
    // "other session shown" shows "s2" while "s1" asks, so the request takes the notification road
    // with no attention request.
    const Case cases[] = {
        {"on screen, focused", "s1", true, true, false, true, true, true, card, 0},
        {"on screen, not focused", "s1", true, true, false, false, true, true, card, 1},
        {"on screen, focus query failed", "s1", true, true, false, std::nullopt, true, true, card, 1},
        {"other session shown", "s2", true, true, false, true, true, true, notification, 0},
        {"no session shown", std::nullopt, true, true, false, true, true, true, notification, 0},
        {"minimised", "s1", true, true, true, false, true, true, notification, 0},
        {"hidden", "s1", true, false, false, false, true, true, notification, 0},
        {"visibility query failed", "s1", true, std::nullopt, false, true, true, true, notification, 0},
        {"minimised query failed", "s1", true, true, std::nullopt, true, true, true, notification, 0},
        {"no main window", "s1", false, std::nullopt, std::nullopt, std::nullopt, true, true, notification, 0},
        {"hidden, notifications off", "s1", true, false, false, false, false, true, dialog, 0},
        {"hidden, notification not shown", "s1", true, false, false, false, true, false, dialog, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.fake.exists = c.exists;
        f.fake.visible = c.visible;
        f.fake.minimized = c.minimized;
        f.fake.focused = c.focused;
        f.fake.notify_agent = c.notify_agent;
        f.fake.notification_shown = c.shown_ok;
        // Sets which session's page is on screen; nullopt means no agent session is shown.
        ap::set_approval_session(f.approvals, c.shown);
        auto result = f.ask("s1", kKey);
        // In the three-button dialog used when a key is given, button 2 is Allow. The dialog road
        // sends no notice.
        if (c.road == dialog) {
            ASSERT_TRUE(f.wait_dialog());
            EXPECT_EQ(ap::pending_count(f.approvals), 0u) << "the dialog road is never listed";
            f.fake.press(2);  // Allow
            EXPECT_TRUE(result.get());
            EXPECT_TRUE(f.fake.notices.empty());
            continue;
        }
        // On the card and notification roads, the request is listed under its session with a v4
        // UUID id. The test answers it through answer_approval, as the page would.
        const std::string id = f.waiting_id();
        ASSERT_FALSE(id.empty());
        const Json listed = ap::pending_approvals(f.approvals, "s1");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["id"], id);
        EXPECT_EQ(listed[0]["sessionId"], "s1");
        EXPECT_EQ(listed[0]["kind"], "edit");
        EXPECT_TRUE(ids::is_uuid_v4(id));
        ASSERT_TRUE(ap::answer_approval(f.approvals, id, "allow").has_value());
        EXPECT_TRUE(result.get());
        EXPECT_EQ(f.fake.attention, c.attention);
        EXPECT_TRUE(f.fake.questions.empty());
        // The card road sends localApproval carrying the same JSON the listing returns, then
        // localApprovalDone. The notification road sends only the done notice and posts one
        // notification whose path is /agent/<session>.
        if (c.road == card) {
            EXPECT_EQ(f.fake.notice_kinds(), (std::vector<std::string>{"localApproval", "localApprovalDone"}));
            EXPECT_EQ(f.fake.notices[0].second, listed[0]);
            EXPECT_TRUE(f.fake.posted.empty());
        } else {
            EXPECT_EQ(f.fake.notice_kinds(), (std::vector<std::string>{"localApprovalDone"}));
            ASSERT_EQ(f.fake.posted.size(), 1u);
            EXPECT_EQ(f.fake.posted[0].path, "/agent/s1");
        }
        // On either road, the done notice carries only the id.
        EXPECT_EQ(f.fake.notices.back().second, (Json{{"id", id}}));
    }
}

TEST(Approve, MapsEveryChoiceAndGrantsOnlyWithAKey) {
    struct Case {
        std::string choice;
        bool with_key;
        bool approved;
        bool granted;
    };
    // "always" approves and grants only on a keyed request; without a key it counts as a refusal
    // and grants nothing. "replace" approves like "allow", while "deny" and "cancel" refuse.
    // Requests without a key use the kind "replace".
    const Case cases[] = {
        {"allow", true, true, false},    {"replace", true, true, false}, {"always", true, true, true},
        {"always", false, false, false}, {"deny", true, false, false},   {"cancel", true, false, false},
        {"allow", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice + (c.with_key ? " with key" : " without key"));
        Fixture f;
        ap::set_approval_session(f.approvals, "s1");
        auto key = c.with_key ? std::optional<std::string>(kKey) : std::nullopt;
        auto result = f.ask("s1", key, c.with_key ? "edit" : "replace");
        ASSERT_TRUE(ap::answer_approval(f.approvals, f.waiting_id(), c.choice).has_value());
        EXPECT_EQ(result.get(), c.approved);
        // The check is always against kKey, so a grant can come only from "always" on the keyed
        // request.
        EXPECT_EQ(ap::already_allowed(f.approvals, kKey), c.granted);
    }
    // A grant is per key: another file, or the same file in another session, is not covered.
    Fixture f;
    // Inserts into always_allowed directly to test matching on its own: only the exact key
    // matches.
    f.approvals.always_allowed.insert(kKey);
    EXPECT_TRUE(ap::already_allowed(f.approvals, kKey));
    EXPECT_FALSE(ap::already_allowed(f.approvals, std::string("s2") + '\0' + "edit:Shots/a.md"));
    EXPECT_FALSE(ap::already_allowed(f.approvals, std::string("s1") + '\0' + "edit:Shots/b.md"));
}

TEST(Approve, NoAnswerInTimeIsARefusalAndALateAnswerIsTurnedAway) {
    Fixture f;
    ap::set_approval_session(f.approvals, "s1");
    // With 100 ms to wait and no answer, approve returns false, drops the request and still sends
    // the done notice. The late "always" below fails and grants nothing.
    auto result = f.ask("s1", kKey, "edit", 100ms);
    const std::string id = f.waiting_id();
    EXPECT_FALSE(result.get());
    EXPECT_EQ(ap::pending_count(f.approvals), 0u);
    EXPECT_EQ(f.fake.notice_kinds(), (std::vector<std::string>{"localApproval", "localApprovalDone"}));
    EXPECT_EQ(ap::answer_approval(f.approvals, id, "always"), Result<void>(fail("This request is no longer waiting.")));
    EXPECT_FALSE(ap::already_allowed(f.approvals, kKey));
}

TEST(Approve, TheDialogOffersTheRightButtonsAndALateClickNeverApproves) {
    // The button labels come from i18n, in French here. The title and message pass through
    // unchanged.
    i18n::set_language("fr");
    Fixture f;
    f.fake.notify_agent = false;
    auto with_key = f.ask("s1", kKey);
    ASSERT_TRUE(f.wait_dialog());
    {
        const auto& q = f.fake.questions.at(0);
        EXPECT_EQ(q.buttons,
                  (std::vector<std::string>{"Refuser", "Toujours autoriser dans cette session", "Autoriser"}));
        EXPECT_EQ(q.default_button, 0u) << "the refusing button is the default";
        EXPECT_EQ(q.title, "Allow this edit?");
        EXPECT_EQ(q.message, "message");
    }
    // Button 1 is "always allow": it approves and also grants the key.
    f.fake.press(1);  // Always allow
    EXPECT_TRUE(with_key.get());
    EXPECT_TRUE(ap::already_allowed(f.approvals, kKey));

    auto replace = f.ask("s1", std::nullopt, "replace");
    ASSERT_TRUE(f.wait_dialog());
    // Without a key the dialog has two buttons, cancel then replace, and the refusing one is again
    // the default.
    EXPECT_EQ(f.fake.questions.at(1).buttons, (std::vector<std::string>{"Annuler", "Remplacer"}));
    EXPECT_EQ(f.fake.questions.at(1).default_button, 0u);
    f.fake.press(std::nullopt);  // closed with the window's button
    EXPECT_FALSE(replace.get());
    // Restores English so that later texts and tests see English strings.
    i18n::set_language("en");

    // Nobody answers: the dialog is closed when the wait ends; a click just after changes nothing.
    auto late = f.ask("s1", std::string("s1") + '\0' + "save", "save", 100ms);
    ASSERT_TRUE(f.wait_dialog());
    EXPECT_FALSE(late.get());
    // dialogs_closed reaches 3: the two answered dialogs and the expired one were each closed by
    // approvals.
    EXPECT_EQ(f.fake.dialogs_closed, 3);
    // Button 1 still reaches the stored callback after the close, but it grants nothing and leaves
    // nothing pending.
    f.fake.press(1);
    EXPECT_FALSE(ap::already_allowed(f.approvals, std::string("s1") + '\0' + "save"));
    EXPECT_EQ(ap::pending_count(f.approvals), 0u);
    EXPECT_TRUE(f.fake.notices.empty()) << "the dialog road sends no notice";
}

// Signing out (or quitting) refuses what waits on every road: the card and the dialog both end
// refused at once, the dialog is closed and answers given afterwards change nothing.
TEST(Approve, RefusingAllEndsCardsAndDialogsAndTurnsLateAnswersAway) {
    Fixture f;
    // With notifications off, the s2 request, whose session is not shown, falls through to the
    // dialog, while the s1 request gets a card. The 300-second waits mean that only refuse_all can
    // end them here.
    f.fake.notify_agent = false;
    ap::set_approval_session(f.approvals, "s1");
    auto card = f.ask("s1", kKey, "edit", 300s);
    const std::string id = f.waiting_id();
    ASSERT_FALSE(id.empty());
    auto dialog = f.ask("s2", std::string("s2") + '\0' + "edit:Shots/a.md", "edit", 300s);
    ASSERT_TRUE(f.wait_dialog());

    ap::refuse_all(f.approvals);
    EXPECT_FALSE(card.get());
    EXPECT_FALSE(dialog.get());
    // refuse_all closed the dialog exactly once, and the card got its done notice.
    EXPECT_EQ(f.fake.dialogs_closed, 1);
    EXPECT_EQ(f.fake.notice_kinds(), (std::vector<std::string>{"localApproval", "localApprovalDone"}));
    EXPECT_EQ(ap::answer_approval(f.approvals, id, "allow").error(), "This request is no longer waiting.");
    f.fake.press(2);  // Allow, on a dialog that was already closed
    EXPECT_FALSE(ap::already_allowed(f.approvals, kKey));
    EXPECT_EQ(ap::pending_count(f.approvals), 0u);
}

// Each of the 40 tries waits 30 ms, then answers between 28.0 and 31.9 ms after the id is seen (28
// 000 + 100·i µs), so some answers land before the time-out and some after it.
TEST(Approve, AnswerRacingTheTimeOutEitherCountsOrIsRefusedButNeverBoth) {
    // Answers land right around the end of the wait: whenever answer_approval succeeds, its
    // choice is the result; whenever it fails, the result is a refusal.
    for (int i = 0; i < 40; ++i) {
        Fixture f;
        ap::set_approval_session(f.approvals, "s1");
        auto result = f.ask("s1", kKey, "edit", 30ms);
        const std::string id = f.waiting_id();
        std::this_thread::sleep_for(std::chrono::microseconds(28'000 + 100 * (i % 40)));
        const bool taken = ap::answer_approval(f.approvals, id, "allow").has_value();
        EXPECT_EQ(result.get(), taken) << "attempt " << i;
    }
}

// The choice is checked before the id. "Allow" with a capital letter and "yes" are unknown
// choices, even with a bad id, and the request keeps waiting. A valid choice with an unknown id,
// or a second answer to the same id, fails as no longer waiting.
TEST(Approvals, AnswerChecksTheChoiceFirstAndTakesAnIdOnce) {
    Fixture f;
    ap::set_approval_session(f.approvals, "s1");
    auto result = f.ask("s1", kKey);
    const std::string id = f.waiting_id();
    EXPECT_EQ(ap::answer_approval(f.approvals, id, "Allow"), Result<void>(fail("unknown choice")));
    EXPECT_EQ(ap::answer_approval(f.approvals, "nope", "yes"), Result<void>(fail("unknown choice")));
    EXPECT_EQ(ap::pending_count(f.approvals), 1u) << "still waiting";
    EXPECT_EQ(ap::answer_approval(f.approvals, "nope", "deny"),
              Result<void>(fail("This request is no longer waiting.")));
    EXPECT_TRUE(ap::answer_approval(f.approvals, id, "deny").has_value());
    EXPECT_EQ(ap::answer_approval(f.approvals, id, "deny"), Result<void>(fail("This request is no longer waiting.")));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(ap::pending_approvals(f.approvals, "s1"), Json::array());
}

// Switching the shown session away from A posts one notification for A's unseen card. Its title is
// fixed, its body is the kind's title, " · " and the path, and its path is /agent/A. Switching
// back and forth and calling notify_unseen do not post it again.
TEST(Approvals, UnseenCardsAreAnnouncedOnceWhenThePageTurnsAwayOrTheWindowHides) {
    Fixture f;
    ap::set_approval_session(f.approvals, "A");
    auto a = f.ask("A", kKey);
    const std::string id_a = f.waiting_id();
    ASSERT_TRUE(f.fake.posted.empty());

    ap::set_approval_session(f.approvals, "B");
    ASSERT_EQ(f.fake.posted.size(), 1u);
    EXPECT_EQ(f.fake.posted[0].title, "The Agent needs your OK");
    EXPECT_EQ(f.fake.posted[0].body, "Edit a file · Shots/a.md");
    EXPECT_EQ(f.fake.posted[0].path, "/agent/A");
    ap::set_approval_session(f.approvals, "B");
    ap::set_approval_session(f.approvals, "A");
    ap::notify_unseen(f.approvals, std::nullopt);
    EXPECT_EQ(f.fake.posted.size(), 1u) << "announced once only";

    // With notifications off the card is marked all the same and never announced later.
    f.fake.notify_agent = false;
    ap::set_approval_session(f.approvals, "A");
    auto b = f.ask("A", std::string("A") + '\0' + "save", "save");
    // ask returns before approve has registered the request, so the test polls until both are
    // pending.
    for (int i = 0; i < 500 && ap::pending_count(f.approvals) < 2; ++i) std::this_thread::sleep_for(5ms);
    ap::set_approval_session(f.approvals, "B");
    f.fake.notify_agent = true;
    ap::notify_unseen(f.approvals, std::nullopt);
    EXPECT_EQ(f.fake.posted.size(), 1u);

    // Closing the window announces never-announced cards of every session, the shown one too.
    auto c = f.ask("B", std::string("B") + '\0' + "save", "save");
    for (int i = 0; i < 500 && ap::pending_count(f.approvals) < 3; ++i) std::this_thread::sleep_for(5ms);
    ap::notify_unseen(f.approvals, std::nullopt);
    ASSERT_EQ(f.fake.posted.size(), 2u);
    EXPECT_EQ(f.fake.posted[1].path, "/agent/B");

    // Every remaining card is denied so that all three futures end false now, rather than after
    // their 10-second waits.
    for (const Json& card : ap::pending_approvals(f.approvals, "A"))
        ASSERT_TRUE(ap::answer_approval(f.approvals, card["id"].get<std::string>(), "deny").has_value());
    for (const Json& card : ap::pending_approvals(f.approvals, "B"))
        ASSERT_TRUE(ap::answer_approval(f.approvals, card["id"].get<std::string>(), "deny").has_value());
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_FALSE(c.get());
    (void)id_a;
}

// resend sends localApproval again for each pending card of the shown session. With no session
// shown it sends nothing, and after switching to s2 it sends nothing because the only card belongs
// to s1. The first send plus two resends make three notices.
TEST(Approvals, ResendSendsTheShownSessionsCardsAgain) {
    Fixture f;
    ap::resend(f.approvals);
    EXPECT_TRUE(f.fake.notices.empty()) << "no session shown";
    ap::set_approval_session(f.approvals, "s1");
    auto r = f.ask("s1", kKey);
    const std::string id = f.waiting_id();
    ap::resend(f.approvals);
    ap::resend(f.approvals);
    EXPECT_EQ(f.fake.notice_kinds(), (std::vector<std::string>{"localApproval", "localApproval", "localApproval"}));
    ap::set_approval_session(f.approvals, "s2");
    ap::resend(f.approvals);
    EXPECT_EQ(f.fake.notices.size(), 3u);
    ASSERT_TRUE(ap::answer_approval(f.approvals, id, "cancel").has_value());
    EXPECT_FALSE(r.get());
}

// The body is the kind's user title, followed by " · " and the path, command or url when one is
// given. An empty path gives the title alone, and so does a non-string path such as 3, even when a
// command is present. An unknown kind, including "Command" with a capital letter or a number,
// becomes "A local action".
TEST(Approvals, NotificationBodyNamesTheKindAndItsDetail) {
    struct Case {
        Json card;
        std::string body;
    };
    const Case cases[] = {
        {{{"kind", "edit"}, {"path", "Shots/a.md"}}, "Edit a file · Shots/a.md"},
        {{{"kind", "save"}, {"path", ""}}, "Save to your project"},
        {{{"kind", "command"}, {"path", 3}, {"command", "ls"}}, "Run a command on this computer"},
        {{{"kind", "command"}, {"command", "ls -la"}}, "Run a command on this computer · ls -la"},
        {{{"kind", "fetch"}, {"url", "http://10.0.0.2/"}}, "Read an address on your network · http://10.0.0.2/"},
        {{{"kind", "Command"}}, "A local action"},
        {{{"kind", 5}}, "A local action"},
    };
    for (const Case& c : cases) {
        Fixture f;
        EXPECT_TRUE(ap::notify(f.approvals, "s9", c.card));
        ASSERT_EQ(f.fake.posted.size(), 1u);
        EXPECT_EQ(f.fake.posted[0].body, c.body) << c.card.dump();
    }
    Fixture off;
    off.fake.notify_agent = false;
    // notify returns whether it posted; with notifications off it returns false and posts nothing.
    EXPECT_FALSE(ap::notify(off.approvals, "s9", Json{{"kind", "edit"}}));
    EXPECT_TRUE(off.fake.posted.empty());

    // user_title follows the current language.
    i18n::set_language("ja");
    EXPECT_EQ(ap::user_title("command"), "このコンピュータでコマンドを実行");
    EXPECT_EQ(ap::user_title("edit"), "ファイルを編集");
    i18n::set_language("tr");
    EXPECT_EQ(ap::user_title("command"), "Bu bilgisayarda komut çalıştır");
    i18n::set_language("en");
}

// Limits are counted in characters, not bytes. snippet turns empty text into "(nothing)" and keeps
// 500 characters: 501 two-byte "é" give 500 plus a note of 1 more. card_text returns a Json string
// and keeps 6000 characters, checked with four-byte emoji.
TEST(ApprovalTexts, SnippetAndCardTextCutByCharacters) {
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_EQ(agent_tools::snippet(""), "(nothing)");
    EXPECT_EQ(agent_tools::snippet(repeat("a", 500)), repeat("a", 500));
    EXPECT_EQ(agent_tools::snippet(repeat("é", 501)), repeat("é", 500) + "\n… (1 more characters)");
    EXPECT_EQ(agent_tools::card_text(""), Json(""));
    EXPECT_EQ(agent_tools::card_text(repeat("😀", 6000)), Json(repeat("😀", 6000)));
    EXPECT_EQ(agent_tools::card_text(repeat("😀", 6001)), Json(repeat("😀", 6000) + "\n… (1 more characters)"));
}

// visible_text keeps newline, tab, markup and printf signs as they are. It writes bidi controls,
// zero-width characters, BOM, CR, ESC, DEL, soft hyphen and line separator as <U+XXXX>, and
// replaces an invalid byte with U+FFFD. Other non-ASCII text passes through unchanged.
TEST(ApprovalTexts, DialogTextShowsHiddenCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"rm -rf ~/x\n\tls", "rm -rf ~/x\n\tls"},
        {"<b>bold</b> %s %n &amp;", "<b>bold</b> %s %n &amp;"},
        {"echo \u202Egnp.exe", "echo <U+202E>gnp.exe"},
        {"a\u2066b\u2069c\u200Bd\u200Fe\uFEFF", "a<U+2066>b<U+2069>c<U+200B>d<U+200F>e<U+FEFF>"},
        {"x\ry\x1b[2Jz\x7f", "x<U+000D>y<U+001B>[2Jz<U+007F>"},
        {"bad \xff byte", "bad \uFFFD byte"},
        {"soft\u00ADhyphen \u2028", "soft<U+00AD>hyphen <U+2028>"},
        {"日本語 é", "日本語 é"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::visible_text(c.in), c.out);
}

TEST(SaveNames, SafeNameAndExtension) {
    struct Name {
        std::string title, stem;
    };
    // As the cases show, colon, slashes, wildcard, quote, angle brackets, bar and control
    // characters such as \x01 and U+0085 each become "-". Outer spaces are trimmed, then leading
    // dots are removed, so ". a" keeps its space. An empty result becomes "Result", and long names
    // are cut to 80 characters.
    const Name names[] = {
        {"My clip: take 2/3", "My clip- take 2-3"},
        {"...", "Result"},
        {"   ", "Result"},
        {". a", " a"},
        {"a\\b*c?d\"e<f>g|h\x01i\u0085j", "a-b-c-d-e-f-g-h-i-j"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {"  ..hidden  ", "hidden"},
    };
    for (const Name& n : names) EXPECT_EQ(agent_tools::safe_name(n.title), n.stem) << n.title;

    struct Ext {
        std::string url, type, ext;
    };
    // The extension is taken from the last path segment, ignoring the query and fragment, and
    // lowercased. A five-letter one such as webmx, or one with a dash, is not taken. The fallback
    // then depends on the type, case-sensitively: video gives mp4, audio mp3, image png, and
    // anything else, including "Video", gives bin.
    const Ext exts[] = {
        {"https://cdn.x/a/abc.MOV?sig=1", "video", "mov"}, {"https://cdn.x/a/abc", "audio", "mp3"},
        {"https://cdn.x/a/abc.webmx", "audio", "mp3"},     {"https://cdn.x/a/abc.webmx", "Video", "bin"},
        {"https://cdn.x/a/abc.png#x.mp4", "video", "png"}, {"https://cdn.x/a.b/abc", "image", "png"},
        {"https://cdn.x/a/abc.m-4", "video", "mp4"},       {"https://cdn.x/a/x.7z", "", "7z"},
    };
    for (const Ext& e : exts) EXPECT_EQ(agent_tools::extension_for(e.url, e.type), e.ext) << e.url;
}
