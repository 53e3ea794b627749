// A question dialog for texts that come from outside the program (an agent's command, a file's
// content): shown as plain text, selectable, scrolled when long, with invisible and
// direction-changing characters made visible, and a refusing button as the default.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::platform {

class App;

struct Question {
    std::string title;                 // the question: the heading and the window title
    std::string message;               // shown literally, never as markup
    std::vector<std::string> buttons;  // left to right
    std::size_t default_button = 0;    // focused at start and pressed by Enter
};

// Gets the index of the pressed button, or nothing when the dialog was closed otherwise.
using QuestionDone = std::function<void(std::optional<std::size_t>)>;

// Any thread: shows the question on the main thread, modal to the window labelled "main" when
// it exists, and calls `done` there exactly once. The returned function (any thread, any
// number of times) closes the dialog if it is still open; `done` then gets nothing.
std::function<void()> show_question(App& app, Question question, QuestionDone done);

// The text with invalid UTF-8 replaced by U+FFFD and every invisible or direction-changing
// character (controls other than line feed and tab, bidirectional marks, embeddings,
// overrides and isolates, zero-width characters, soft hyphen, line and paragraph separators,
// the byte order mark) written as "<U+XXXX>".
std::string visible_text(std::string_view text);

}  // namespace quillomar::platform
