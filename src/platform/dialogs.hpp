// Native dialogs: a folder picker and a message dialog with custom buttons. They are built
// on the main thread; a worker that needs the answer waits on a future, the main thread
// never waits (it uses the callback forms).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillomar::platform {

class App;

struct MessageDialogOptions {
    enum class Kind { Info, Warning, Error, Question };
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // left to right; empty means one "OK"
    Kind kind = Kind::Info;
};

struct Dialogs {
    virtual ~Dialogs() = default;
    // Any thread; `done` runs on the main thread with the folder, or nothing when cancelled.
    virtual void pick_folder_async(std::string title,
                                   std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Any thread; `done` gets the index of the chosen button, or nothing when dismissed.
    virtual void message_async(MessageDialogOptions options, std::function<void(std::optional<std::size_t>)> done) = 0;

    // Worker threads only: wait for the user. On the main thread they fail at once.
    Result<std::optional<std::filesystem::path>> pick_folder(std::string title);
    Result<std::optional<std::size_t>> message(MessageDialogOptions options);
};

// GTK dialogs, transient for the focused window of `app` when there is one.
std::unique_ptr<Dialogs> make_gtk_dialogs(App& app);

}  // namespace quillomar::platform
