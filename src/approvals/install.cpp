#include <exception>
#include <stdexcept>

#include "activity/notify.hpp"
#include "approvals/approvals.hpp"
#include "ipc/context.hpp"
#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "prefs/prefs.hpp"

namespace quillomar::approvals {

namespace {

// A fact of the main window, read on the main thread (inline there, awaited from a tool's
// thread); nothing without the desktop, without a main window or once the main loop has ended.
template <class Fact>
std::optional<bool> ask_main(ipc::Context& ctx, Fact fact) {
    auto* main = ctx.try_state<platform::MainWindowState>();
    if (!main) return std::nullopt;
    auto facts = main->facts();
    if (!facts) return std::nullopt;
    return fact(*facts);
}

Deps window_deps(ipc::Context& ctx) {
    auto& prefs = ctx.state<prefs::PrefsState>();
    Deps ui;
    using Facts = platform::MainWindowState::Facts;
    ui.main_exists = [&ctx] { return ask_main(ctx, [](const Facts&) { return true; }).value_or(false); };
    ui.main_visible = [&ctx] { return ask_main(ctx, [](const Facts& f) { return f.visible; }); };
    ui.main_minimized = [&ctx] { return ask_main(ctx, [](const Facts& f) { return f.minimized; }); };
    ui.main_focused = [&ctx] { return ask_main(ctx, [](const Facts& f) { return f.focused; }); };
    ui.request_attention = [&ctx] {
        if (auto* main = ctx.try_state<platform::MainWindowState>()) main->request_attention();
    };
    ui.notice = [&notices = ctx.notices()](std::string_view kind, const Json& payload) { notices.emit(kind, payload); };
    ui.notify_agent = [&prefs] { return prefs::get(prefs).notify_agent; };
    ui.post_notification = [&ctx](const std::string& title, const std::string& body, const std::string& path) {
        auto* app = ctx.try_state<platform::App>();
        return app && activity::post(*app, title, body, path);
    };
    ui.show_dialog = [&ctx](platform::Question question, platform::QuestionDone done) -> std::function<void()> {
        auto* main = ctx.try_state<platform::MainWindowState>();
        if (!main) throw std::runtime_error("no dialogs without the desktop");
        return main->ask(std::move(question), std::move(done));
    };
    return ui;
}

}  // namespace

void install(ipc::Context& ctx) {
    auto& approvals = ctx.manage<Approvals>();
    approvals.deps = window_deps(ctx);

    ctx.handle("set_approval_session", [&approvals](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(session, a.opt_text("sessionId"));
        set_approval_session(approvals, std::move(session));
        return OrderedJson(nullptr);
    });
    ctx.handle("pending_approvals", [&approvals](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(session, a.text("sessionId"));
        return OrderedJson(pending_approvals(approvals, session));
    });
    ctx.handle("answer_approval", [&approvals](ipc::Context&, const ipc::ArgReader& a) -> ipc::Answer {
        IPC_ARG(id, a.text("id"));
        IPC_ARG(choice, a.text("choice"));
        auto done = answer_approval(approvals, id, choice);
        if (!done) return std::unexpected(done.error());
        return OrderedJson(nullptr);
    });
    // The main window came forward (focus or show_main): its page gets the waiting cards again.
    ctx.events().on_resend_approvals([&approvals] { resend(approvals); });
    // At exit or sign-out nobody can answer any more: the waiting tool calls end refused.
    ctx.events().on_signed_out([&approvals] { refuse_all(approvals); });
    ctx.on_stop([&approvals] { refuse_all(approvals); });
}

}  // namespace quillomar::approvals
