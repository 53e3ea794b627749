// The user's approvals of the agent's local actions: asking (card in the chat, notification,
// system dialog), the always-allow grants, the waiting approvals and the page's commands on them.
//
// Wiring: `install` creates `Approvals` and fills its `deps` with the main window's queries;
// the page commands call `set_approval_session`, `pending_approvals` and `answer_approval`;
// the main window's close handler (hidden, not quit) calls `notify_unseen` with no session,
// its focus-gained handler and `show_main` call `resend`. The agent tools, installed after,
// ask through `approve` and `already_allowed`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/question_dialog.hpp"

namespace quillomar::ipc {
class Context;
}

namespace quillomar::approvals {

// Registers `Approvals` (before the agent tools, which ask through it), its page commands and
// the re-sending.
void install(ipc::Context& ctx);

// How long a card or a notification waits for the page's answer (and a dialog for a button).
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(330);

// What approvals reach of the windows, the page, the notifications and the dialogs. Each
// member may be empty: a missing query counts as failed, a missing action does nothing, a
// missing dialog refuses.
struct Deps {
    // The window labelled "main" exists.
    std::function<bool()> main_exists;
    // Queries of that window; nothing when it does not exist or the query failed.
    std::function<std::optional<bool>()> main_visible;
    std::function<std::optional<bool>()> main_minimized;
    std::function<std::optional<bool>()> main_focused;
    // Asks the desktop for the user's attention on the main window (informational).
    std::function<void()> request_attention;
    // A page notice to the main window ("localApproval", "localApprovalDone").
    std::function<void(std::string_view kind, const Json& payload)> notice;
    // The preference `notifyAgent`.
    std::function<bool()> notify_agent;
    // Posts a notification whose click opens `path` of the service; true when it was shown.
    std::function<bool(const std::string& title, const std::string& body, const std::string& path)> post_notification;
    // Shows a question (see platform::show_question): `done` once with the pressed button;
    // returns a function that closes the dialog if it is still open.
    std::function<std::function<void()>(platform::Question question, platform::QuestionDone done)> show_dialog;
};

// A one-shot channel for one choice: the first send wins; once closed nothing more gets in.
class Reply {
public:
    // False when a choice was already sent or the channel is closed.
    bool send(std::string choice);
    // The choice, when one arrives within `limit`.
    std::optional<std::string> wait_for(std::chrono::milliseconds limit);
    // Waits for the choice without a limit (for a sender that is known to be on its way).
    std::string wait();
    // Closes the channel; answers the choice that got in before, if any.
    std::optional<std::string> close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> choice_;
    bool closed_ = false;
};

// One approval waiting for the page's answer.
struct Pending {
    std::string session_id;
    Json request;  // the card, with "id" and "sessionId"
    std::shared_ptr<Reply> reply;
    bool notified = false;  // announced by notification (or tried to)
};

// The module's state record. Each lock guards the fields below it; no two are held together,
// nor across a notice, a notification, a window query or a wait.
struct Approvals {
    std::mutex pending_mu;
    std::map<std::string, Pending> pending;  // approval id -> waiting approval
    // Approvals asked by system dialog (not the page's to answer): approval id -> its channel.
    std::map<std::string, std::shared_ptr<Reply>> asking;

    std::mutex shown_session_mu;
    std::optional<std::string> shown_session;  // the agent session the page shows

    std::mutex always_allowed_mu;
    std::set<std::string> always_allowed;  // allow keys granted "always" in this run

    Deps deps;  // set by the shell before the first approval
};

// ---- asking ----

// The key is among the grants of this run.
bool already_allowed(Approvals& approvals, std::string_view allow_key);

// Asks the user about one action and answers whether it is approved; never fails. The card
// gets a new "id" and the "sessionId". Roads, in order: the card in the chat when the session
// is on screen, a notification leading to the session's page, else the system dialog. A card
// or notification waits at most `wait` for the page; the dialog is closed after `wait` too.
// Anything but an answer in time is a refusal. "always" with an allow key adds the grant.
// Blocks the calling thread (a tool call's own thread, never the main thread).
bool approve(Approvals& approvals, const std::string& session_id, Json card, const std::string& dialog_title,
             const std::string& dialog_message, std::optional<std::string> allow_key,
             std::chrono::milliseconds wait = kWait);

// ---- the waiting approvals ----

// `answer_approval`: errors "unknown choice" (tested first) and "This request is no longer waiting.".
Result<void> answer_approval(Approvals& approvals, std::string_view id, std::string_view choice);
// `pending_approvals`: copies of the waiting cards of exactly that session, in no set order.
Json pending_approvals(Approvals& approvals, std::string_view session_id);
// `set_approval_session`: the session the page shows (none clears it), then `notify_unseen`.
void set_approval_session(Approvals& approvals, std::optional<std::string> session_id);
// Announces by notification every waiting approval never announced, except those of
// `left_out`; each is marked announced even when no notification could be shown.
void notify_unseen(Approvals& approvals, const std::optional<std::string>& left_out);
// Sends the waiting cards of the shown session to the page again as `localApproval`.
void resend(Approvals& approvals);
// The approval's notification (heading, kind's title and detail, click path "/agent/{session}");
// false when `notifyAgent` is off or it was not shown.
bool notify(Approvals& approvals, const std::string& session_id, const Json& card);
// The session is shown in the main window, which is visible and not minimised.
bool on_screen(Approvals& approvals, std::string_view session_id);
// Refuses every waiting approval at once, open dialogs included (the program is ending, or the
// user signed out).
void refuse_all(Approvals& approvals);
// The number of waiting approvals (for `update_busy`).
std::size_t pending_count(Approvals& approvals);

// The title of an approval kind as the user reads it on this system (notifications); card
// titles for the page stay as the tools write them.
std::string_view user_title(std::string_view kind);

}  // namespace quillomar::approvals
