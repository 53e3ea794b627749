// The page-to-native command channel. The page calls
//   window.__QUILLOMAR_IPC__.invoke(command, args) -> Promise
// in its main world; a relay in an isolated world (top frame only) forwards the call with
// the page address to a reply-capable message handler. The native side checks the call
// (window label, page address cross-checked with the web view) before any handler runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::platform {

class Window;

// Who is calling: the input of the command check.
struct CallOrigin {
    std::string command;  // the command key as the page sent it
    std::string window_label;
    std::string url;  // the page's current address
};

// One checked call handed to the command handler.
struct Call {
    std::string command;
    Json args;  // always an object (an absent argument object becomes {})
    std::string window_label;
    std::string url;
};

// Answers one call exactly once, from any thread. The answer is carried to the main thread
// and settles the page's promise: a value resolves it, an error text rejects it with that
// text. Destroyed unanswered, it rejects with a clear text; when the web view is gone the
// answer is dropped.
class Reply {
public:
    Reply() = default;  // answers nothing (for tests of handlers)
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    ~Reply();

    bool ok(const Json& value);  // false when already answered
    // A value already written as compact JSON (records keep their field order this way).
    bool ok_json_text(const std::string& compact_json);
    bool error(std::string text);
    bool answer(const Result<Json>& result);
    bool answered() const;

    struct State;
    explicit Reply(std::shared_ptr<State> state);

private:
    friend class BatchAnswers;
    bool deliver_envelope(std::string text);
    std::shared_ptr<State> state_;
};

using CommandCheck = std::function<Result<void>(const CallOrigin&)>;
using CommandHandler = std::function<void(Call, Reply)>;

inline constexpr std::string_view kIpcGlobal = "__QUILLOMAR_IPC__";
inline constexpr std::string_view kIpcWorld = "quillomar-ipc";
inline constexpr std::string_view kIpcHandler = "quillomarIpc";
inline constexpr std::string_view kDragRegionAttribute = "data-qm-drag-region";

// The text given to a page when an unanswered Reply is destroyed.
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

// Scripts injected at document start of the top frame: the page-side invoke (main world,
// with the window-drag marker) and the relay (isolated world, which also defines the
// per-document value `__qmDocNonce` there).
std::string ipc_page_script();
std::string ipc_relay_script();

// A message as the relay sends it: {"cmd": text, "args": object|null, "url": text,
// "doc": text}, in any order; a key given twice makes it invalid. "doc" is a random value the relay draws per document in its isolated world:
// WebKitGTK gives a script-opened popup its opener's content manager, so the native side
// asks the candidate views for it to learn which one sent the call.
struct RelayMessage {
    std::string command;
    Json args;
    std::string url;
    std::string document;
};
Result<RelayMessage> parse_relay_message(std::string_view json_text);

// Several calls the page made in one turn, in one message: {"doc": text, "url": text,
// "batch": [{"id": text, "cmd": text, "args": object|null}, ...]}. What the relay writes is
// checked as strictly as a single call: a key given twice at the top or inside a call, any key
// of neither, or a call without a valid id makes the whole message invalid. What the page wrote
// (the command and the arguments) fails only its own call, through `error`.
struct RelayCall {
    std::string id;  // the relay's, 1-32 of [0-9A-Za-z_.:-]: it heads an answer line
    std::string command;
    Json args;
    std::string error;  // set: this call is refused with it, the others go on
};
struct RelayBatch {
    std::string url;
    std::string document;
    std::vector<RelayCall> calls;
};
inline constexpr std::size_t kMaxBatchCalls = 512;
// Either form, as the relay sends it; parse_relay_message takes the single form only.
using RelayText = std::variant<RelayMessage, RelayBatch>;
Result<RelayText> parse_relay_text(std::string_view json_text);

// The answers of one batched message. Each call's Reply adds its answer here; close() returns
// those given so far as the message's own answer, lines "ID\tENVELOPE". Answers given later
// reach the relay's world of `sender` (the view the calls came from: a popup's messages arrive
// on its opener's channel) as late answers, which it takes only while `document` is still its
// own. Made, filled and closed on the main thread; the call Replies answer from any thread.
class BatchAnswers {
public:
    BatchAnswers(Reply message_reply, std::string document, const Window& sender);
    BatchAnswers(const BatchAnswers&) = delete;
    BatchAnswers& operator=(const BatchAnswers&) = delete;
    ~BatchAnswers();  // closes

    Reply item(std::string id);
    void close();

    struct Collector;

private:
    std::shared_ptr<Collector> collector_;
};

// The envelope the relay turns back into a resolved or rejected promise.
std::string reply_envelope(const Result<Json>& result);

}  // namespace quillomar::platform
