/*
 * Implements the MainWindowState and ExitHook views over an App, each holding only a reference to
 * it. Window facts are read by a task handed to invoke_async and awaited with an optional limit.
 * Attention requests are posted to the App, and questions and exits are forwarded to show_question
 * and App::exit.
 */
#include "platform/desktop.hpp"

#include <future>

#include "platform/app.hpp"
#include "platform/labels.hpp"

namespace quillomar::platform {
namespace {

class AppMainWindow final : public MainWindowState {
public:
    explicit AppMainWindow(App& app) : app_(app) {}

    std::optional<Facts> facts(std::optional<std::chrono::milliseconds> limit) override {
        try {
            // read.get() rethrows whatever the task threw, and the catch below turns that, like
            // any throw while queuing, into nothing.
            auto read = invoke_async([&app = app_]() -> std::optional<Facts> {
                auto* main = app.window(kMainWindow);
                if (!main) return std::nullopt;
                return Facts{main->is_visible(), main->is_minimized(), main->has_focus()};
            });
            // A busy main loop answers nothing rather than holding the caller past its limit.
            if (limit && read.wait_for(*limit) != std::future_status::ready) return std::nullopt;
            return read.get();
        } catch (...) {
            return std::nullopt;
        }
    }

    void request_attention() override {
        // The window is looked up inside the posted task rather than now, so a main window closed
        // before the task runs is simply skipped.
        app_.post([&app = app_] {
            if (auto* main = app.window(kMainWindow)) main->request_attention();
        });
    }

    std::function<void()> ask(Question question, QuestionDone done) override {
        return show_question(app_, std::move(question), std::move(done));
    }

private:
    App& app_;
};

class AppExit final : public ExitHook {
public:
    explicit AppExit(App& app) : app_(app) {}
    void exit(int status, bool restart) override { app_.exit(status, restart); }

private:
    App& app_;
};

}  // namespace

std::shared_ptr<MainWindowState> main_window_state(App& app) { return std::make_shared<AppMainWindow>(app); }
std::shared_ptr<ExitHook> exit_hook(App& app) { return std::make_shared<AppExit>(app); }

}  // namespace quillomar::platform
