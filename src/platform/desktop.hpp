// Small views of the application for the modules, so that a module holds what it uses rather
// than the whole App: the main window's state and the end of the program. Made over an App;
// the program provides them as records, and tests can provide their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/question_dialog.hpp"

namespace quillomar::platform {

class App;

// The window labelled "main". Any thread.
class MainWindowState {
public:
    struct Facts {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
    };
    virtual ~MainWindowState() = default;
    // Read on the main thread (inline there, awaited elsewhere: for at most `limit` when one is
    // given); nothing without a main window, once the loop has ended or when the limit passed.
    virtual std::optional<Facts> facts(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
    // Marks it as wanting the user until it gains focus (posted; nothing without the window).
    virtual void request_attention() = 0;
    // A question dialog, modal to it when it shows (see show_question).
    virtual std::function<void()> ask(Question question, QuestionDone done) = 0;
};

// Ends the program's loop (any thread); with `restart` the program starts again afterwards.
class ExitHook {
public:
    virtual ~ExitHook() = default;
    virtual void exit(int status, bool restart) = 0;
};

// Views of `app`, which must outlive them.
std::shared_ptr<MainWindowState> main_window_state(App& app);
std::shared_ptr<ExitHook> exit_hook(App& app);

}  // namespace quillomar::platform
