/*
 * Asks the user to approve an action by one of three routes: a card in the chat page when that
 * session is on screen, a desktop notification, or else the system dialog. `approve` picks the
 * route, registers a shared Reply in `pending` (card or notification) or `asking` (dialog), and
 * blocks on it for up to `wait`. Page answers, dialog buttons and `refuse_all` settle a Reply
 * through `send`, which accepts only the first choice. `pending` cards are fed back to the page by
 * `pending_approvals` and `resend`, and `notify_unseen` turns cards that are out of sight into
 * notifications. The maps are guarded by `pending_mu`, `shown_session_mu` and `always_allowed_mu`;
 * notices and notifications are sent after the locks are released.
 */
#include "approvals/approvals.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"

namespace quillomar::approvals {

namespace {

constexpr std::string_view kModule = "approvals";
// The only choices `answer_approval` accepts from the page.
constexpr std::array<std::string_view, 5> kChoices = {"deny", "allow", "always", "cancel", "replace"};

// A missing query answers as a failed one.
bool ask(const std::function<bool()>& query) { return query && query(); }
std::optional<bool> ask(const std::function<std::optional<bool>()>& query) { return query ? query() : std::nullopt; }

void send_notice(const Deps& ui, std::string_view kind, const Json& payload) {
    if (ui.notice) ui.notice(kind, payload);
}

// The choice of the system dialog. Buttons left to right, the refusing one first.
std::string ask_by_dialog(Approvals& approvals, const std::string& id, const std::string& title,
                          const std::string& message, bool with_allow_key, std::chrono::milliseconds wait) {
    log_line(kModule, fmt::format("{}: not on screen and notifications are off; using the system dialog", id));
    const Deps& ui = approvals.deps;
    // Without a dialog function the answer is "deny" and nobody is asked.
    if (!ui.show_dialog) return "deny";
    platform::Question q{title, message, {}, 0};
    std::vector<std::string> choices;
    // `choices` follows `q.buttons` index for index: button 2 of three gives "allow", button 1 of
    // two gives "replace", and a missing or out-of-range index gives "deny".
    if (with_allow_key) {
        q.buttons = {std::string(i18n::t("Deny", "拒否")),
                     std::string(i18n::t("Always allow in this session", "このセッションでは常に許可")),
                     std::string(i18n::t("Allow", "許可"))};
        choices = {"deny", "always", "allow"};
    } else {
        q.buttons = {std::string(i18n::t("Cancel", "キャンセル")), std::string(i18n::t("Replace", "置き換える"))};
        choices = {"deny", "replace"};
    }
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(approvals.pending_mu);
        // Registered in `asking` so that `refuse_all` can deny a dialog that is still open.
        approvals.asking[id] = reply;
    }
    std::function<void()> close_dialog;
    try {
        close_dialog = ui.show_dialog(std::move(q), [reply, choices](std::optional<std::size_t> button) {
            reply->send(button && *button < choices.size() ? choices[*button] : "deny");
        });
    } catch (...) {
        reply->send("deny");
    }
    auto choice = reply->wait_for(wait);
    // A button pressed after this point finds the channel closed: a late click never approves.
    if (!choice) choice = reply->close();
    {
        std::lock_guard lock(approvals.pending_mu);
        approvals.asking.erase(id);
    }
    // The dialog is closed only after its entry has been removed and the channel closed.
    if (close_dialog) close_dialog();
    return choice.value_or("deny");
}

}  // namespace

// ---- Reply ----

bool Reply::send(std::string choice) {
    {
        std::lock_guard lock(mu_);
        // The first choice wins: after one has been set, or after `close`, later sends return
        // false and change nothing.
        if (closed_ || choice_) return false;
        choice_ = std::move(choice);
    }
    cv_.notify_all();
    return true;
}

std::optional<std::string> Reply::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Returns nullopt when the limit passes with no choice made.
    cv_.wait_for(lock, limit, [&] { return choice_.has_value(); });
    return choice_;
}

std::string Reply::wait() {
    std::unique_lock lock(mu_);
    // Has no limit, so it is used only once a send is known to be on its way.
    cv_.wait(lock, [&] { return choice_.has_value(); });
    return *choice_;
}

std::optional<std::string> Reply::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return choice_;
}

// ---- asking ----

bool already_allowed(Approvals& approvals, std::string_view allow_key) {
    std::lock_guard lock(approvals.always_allowed_mu);
    return approvals.always_allowed.contains(std::string(allow_key));
}

bool approve(Approvals& approvals, const std::string& session_id, Json card, const std::string& dialog_title,
             const std::string& dialog_message, std::optional<std::string> allow_key, std::chrono::milliseconds wait) {
    std::string choice = "deny";
    try {
        const Deps& ui = approvals.deps;
        const std::string id = ids::uuid_v4();
        // A card that is not an object is replaced by an empty one before the id and session are
        // added.
        if (!card.is_object()) card = Json::object();
        card["id"] = id;
        card["sessionId"] = session_id;

        bool notified = false;
        // Routes are tried in order: on screen, then notification (which also sets `notified`),
        // then the dialog.
        bool road_found = on_screen(approvals, session_id);
        if (!road_found) road_found = notified = notify(approvals, session_id, card);

        if (!road_found) {
            choice = ask_by_dialog(approvals, id, dialog_title, dialog_message, allow_key.has_value(), wait);
        } else {
            log_line(kModule, fmt::format("{}: {}", id, notified ? "notification sent" : "card shown in the chat"));
            auto reply = std::make_shared<Reply>();
            {
                std::lock_guard lock(approvals.pending_mu);
                // The entry is stored before the notice goes out, so an answer coming straight
                // back from the page finds it.
                approvals.pending[id] = Pending{session_id, card, reply, notified};
            }
            if (!notified) {
                send_notice(ui, "localApproval", card);
                // Attention is requested only when a main window exists and is not reported as
                // focused; an unknown focus state counts as unfocused.
                if (ask(ui.main_exists) && ask(ui.main_focused) != true && ui.request_attention) ui.request_attention();
            }
            auto answer = reply->wait_for(wait);
            if (!answer) {
                bool removed = false;
                {
                    std::lock_guard lock(approvals.pending_mu);
                    // Whoever erases the entry decides the race: if the timeout erases it, the
                    // result is "deny"; otherwise `answer_approval` already took it.
                    removed = approvals.pending.erase(id) > 0;
                }
                // Not removed: `answer_approval` took the entry and is sending its choice,
                // which then counts, as the page was told.
                answer = removed ? std::string("deny") : reply->wait();
            }
            choice = std::move(*answer);
            // The page is told the card is done whether the answer was given or the wait timed
            // out.
            send_notice(ui, "localApprovalDone", Json{{"id", id}});
        }
    } catch (const std::exception& e) {
        // Any failure while asking refuses the action, and no allow key is recorded.
        log_line(kModule, fmt::format("asking failed: {}", e.what()));
        return false;
    } catch (...) {
        return false;
    }

    // "allow" and "replace" approve this one request; "always" approves and remembers the key only
    // when one was given; every other choice, including "always" without a key, refuses.
    if (choice == "allow" || choice == "replace") return true;
    if (choice == "always" && allow_key) {
        std::lock_guard lock(approvals.always_allowed_mu);
        approvals.always_allowed.insert(*allow_key);
        return true;
    }
    return false;
}

// ---- the waiting approvals ----

Result<void> answer_approval(Approvals& approvals, std::string_view id, std::string_view choice) {
    bool known = false;
    // A choice outside `kChoices` is rejected before the entry is looked up, so the request keeps
    // waiting.
    for (auto c : kChoices) known = known || c == choice;
    if (!known) return fail("unknown choice");
    std::shared_ptr<Reply> reply;
    {
        std::lock_guard lock(approvals.pending_mu);
        auto it = approvals.pending.find(std::string(id));
        if (it == approvals.pending.end()) return fail("This request is no longer waiting.");
        // The entry is taken out under the lock, so a second answer for the same id finds nothing;
        // the send itself happens after the lock is released.
        reply = std::move(it->second.reply);
        approvals.pending.erase(it);
    }
    if (reply) reply->send(std::string(choice));
    return {};
}

Json pending_approvals(Approvals& approvals, std::string_view session_id) {
    Json out = Json::array();
    std::lock_guard lock(approvals.pending_mu);
    for (const auto& [id, p] : approvals.pending)
        if (p.session_id == session_id) out.push_back(p.request);
    return out;
}

void set_approval_session(Approvals& approvals, std::optional<std::string> session_id) {
    {
        std::lock_guard lock(approvals.shown_session_mu);
        // The newly shown session is left out, so cards waiting for other sessions become
        // notifications.
        approvals.shown_session = session_id;
    }
    notify_unseen(approvals, session_id);
}

void notify_unseen(Approvals& approvals, const std::optional<std::string>& left_out) {
    std::vector<std::pair<std::string, Json>> unseen;
    {
        std::lock_guard lock(approvals.pending_mu);
        for (auto& [id, p] : approvals.pending) {
            // The flag is set under the lock, so each card is turned into a notification at most
            // once.
            if (p.notified || (left_out && p.session_id == *left_out)) continue;
            p.notified = true;
            unseen.emplace_back(p.session_id, p.request);
        }
    }
    for (const auto& [session, card] : unseen) notify(approvals, session, card);
}

void resend(Approvals& approvals) {
    std::optional<std::string> session;
    {
        std::lock_guard lock(approvals.shown_session_mu);
        session = approvals.shown_session;
    }
    if (!session) return;
    for (const Json& card : pending_approvals(approvals, *session)) send_notice(approvals.deps, "localApproval", card);
}

bool notify(Approvals& approvals, const std::string& session_id, const Json& card) {
    const Deps& ui = approvals.deps;
    // A card without a string "kind" gets an empty kind, which is passed on to `user_title`.
    const std::string kind = card.is_object() && card.contains("kind") && card["kind"].is_string()
                                 ? card["kind"].get<std::string>()
                                 : std::string();
    const std::string title(user_title(kind));
    std::string body = title;
    if (card.is_object()) {
        // Only the first of these keys present counts: {"command":"ls"} gives "title · ls", while
        // an empty or non-string value leaves the body as the bare title and later keys are not
        // checked.
        for (const char* key : {"path", "command", "url"}) {
            auto it = card.find(key);
            if (it == card.end()) continue;
            if (it->is_string() && !it->get_ref<const std::string&>().empty())
                body = fmt::format("{} · {}", title, it->get_ref<const std::string&>());
            break;
        }
    }
    const std::string heading(i18n::t("The Agent needs your OK", "Agent が確認を待っています"));
    // With notifications off or no way to post them, this returns false, and `approve` falls
    // through to the dialog.
    if (!ask(ui.notify_agent) || !ui.post_notification) return false;
    try {
        // The notification carries the session's page path, "/agent/" followed by the session id.
        return ui.post_notification(heading, body, fmt::format("/agent/{}", session_id));
    } catch (...) {
        return false;
    }
}

bool on_screen(Approvals& approvals, std::string_view session_id) {
    {
        std::lock_guard lock(approvals.shown_session_mu);
        // The card counts as on screen only when the page is showing this very session.
        if (approvals.shown_session != session_id) return false;
    }
    const Deps& ui = approvals.deps;
    if (!ask(ui.main_exists)) return false;
    // An unknown visibility counts as hidden, and an unknown minimized state also fails, since
    // only an explicit false passes.
    if (ask(ui.main_visible) != true) return false;
    return ask(ui.main_minimized) == false;
}

void refuse_all(Approvals& approvals) {
    std::map<std::string, Pending> waiting;
    std::map<std::string, std::shared_ptr<Reply>> asking;
    {
        std::lock_guard lock(approvals.pending_mu);
        // `pending` is emptied by the swap, but `asking` is only copied, because each dialog
        // removes its own entry when it finishes.
        waiting.swap(approvals.pending);
        asking = approvals.asking;
    }
    for (auto& [id, p] : waiting)
        if (p.reply) p.reply->send("deny");
    // A send to a reply that already has a choice returns false, so answers given earlier stand.
    for (auto& [id, reply] : asking) reply->send("deny");
}

std::size_t pending_count(Approvals& approvals) {
    std::lock_guard lock(approvals.pending_mu);
    return approvals.pending.size();
}

std::string_view user_title(std::string_view kind) {
    // The page's card title names a Mac; what this system shows names this computer.
    if (kind == "command") {
        switch (i18n::language()) {
            case i18n::English: return "Run a command on this computer";
            case i18n::Japanese: return "このコンピュータでコマンドを実行";
            case i18n::Korean: return "이 컴퓨터에서 명령 실행";
            case i18n::French: return "Exécuter une commande sur cet ordinateur";
            case i18n::Portuguese: return "Executar um comando neste computador";
            case i18n::Arabic: return "تشغيل أمر على هذا الكمبيوتر";
            case i18n::Turkish: return "Bu bilgisayarda komut çalıştır";
        }
    }
    return i18n::approval_title(kind);
}

}  // namespace quillomar::approvals
