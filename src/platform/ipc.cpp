#include "platform/ipc.hpp"

#include <webkit2/webkit2.h>

#include <atomic>

#include "embedded/kIpcPageScript.hpp"
#include "embedded/kIpcRelayScript.hpp"

#include "platform/gobject.hpp"
#include "platform/main_thread.hpp"
#include "platform/scheme.hpp"

namespace quillomar::platform {

template <>
struct RefTraits<WebKitScriptMessageReply> {
    static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
    static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};

// Page side. Captures the built-ins it needs before any page script runs, so a page that
// replaces JSON or dispatchEvent later cannot see or change the calls in flight.
std::string ipc_page_script() { return std::string(embedded::kIpcPageScript); }

// Isolated world, top frame only. Takes calls as events on this very window (a frame of
// another origin cannot dispatch one there) and answers only into it.
std::string ipc_relay_script() { return std::string(embedded::kIpcRelayScript); }

Result<RelayMessage> parse_relay_message(std::string_view json_text) {
    // The relay puts the page's own text beside the address and the document value: a key
    // given twice could stand in for them, so it makes the message invalid.
    static constexpr std::string_view kKeys[] = {"cmd", "args", "url", "doc"};
    unsigned seen = 0;
    bool repeated = false;
    auto keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event != Json::parse_event_t::key || depth != 1) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        for (unsigned i = 0; i < std::size(kKeys); ++i)
            if (key == kKeys[i]) {
                repeated = repeated || (seen & (1u << i));
                seen |= 1u << i;
            }
        return true;
    };
    Json j;
    try {
        j = Json::parse(json_text.begin(), json_text.end(), keys);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("invalid IPC message: ") + e.what());
    }
    if (repeated) return fail("invalid IPC message: a key given twice");
    if (!j.is_object()) return fail("invalid IPC message: not an object");
    auto cmd = j.find("cmd");
    auto url = j.find("url");
    if (cmd == j.end() || !cmd->is_string()) return fail("invalid IPC message: no command");
    if (url == j.end() || !url->is_string()) return fail("invalid IPC message: no page address");
    RelayMessage m;
    m.command = cmd->get<std::string>();
    m.url = url->get<std::string>();
    auto args = j.find("args");
    if (args == j.end() || args->is_null())
        m.args = Json::object();
    else if (args->is_object())
        m.args = std::move(*args);
    else
        return fail("invalid IPC message: arguments must be an object");
    if (m.command.empty()) return fail("invalid IPC message: no command");
    if (auto doc = j.find("doc"); doc != j.end() && doc->is_string()) m.document = doc->get<std::string>();
    return m;
}

std::string reply_envelope(const Result<Json>& result) {
    Json env = Json::object();
    if (result) {
        env["ok"] = true;
        env["value"] = *result;
    } else {
        env["ok"] = false;
        env["error"] = result.error();
    }
    return dump_compact(env);
}

struct Reply::State {
    Owned<WebKitScriptMessageReply> reply;
    Owned<JSCContext> context;
    GWeakRef view;
    std::atomic<bool> done{false};
    State() { g_weak_ref_init(&view, nullptr); }
    ~State() { g_weak_ref_clear(&view); }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

Reply::~Reply() {
    if (state_ && !state_->done.load()) error(std::string(kNoAnswerText));
}

bool Reply::answered() const { return !state_ || state_->done.load(); }

bool Reply::answer(const Result<Json>& result) { return deliver_envelope(reply_envelope(result)); }

bool Reply::ok_json_text(const std::string& compact_json) {
    return deliver_envelope("{\"ok\":true,\"value\":" + compact_json + "}");
}

bool Reply::deliver_envelope(std::string text) {
    if (!state_ || state_->done.exchange(true)) return false;
    auto state = state_;
    auto envelope = std::make_shared<std::string>(std::move(text));
    auto deliver = [state, envelope] {
        gpointer view = g_weak_ref_get(&state->view);
        if (view && state->reply && state->context) {
            Owned<JSCValue> v(jsc_value_new_string(state->context.get(), envelope->c_str()));
            webkit_script_message_reply_return_value(state->reply.get(), v.get());
        }
        if (view) g_object_unref(view);
        // Release the WebKit objects here, on the main thread.
        state->reply = {};
        state->context = {};
    };
    if (on_main_thread())
        deliver();
    else
        post(std::move(deliver));
    return true;
}

bool Reply::ok(const Json& value) { return answer(Result<Json>(value)); }
bool Reply::error(std::string text) { return answer(Result<Json>(fail(std::move(text)))); }

Reply make_webkit_reply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view) {
    auto state = std::make_shared<Reply::State>();
    state->reply = retain(reply);
    state->context = retain(context);
    g_weak_ref_set(&state->view, view);
    return Reply(std::move(state));
}

}  // namespace quillomar::platform
