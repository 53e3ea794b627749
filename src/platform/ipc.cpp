#include "platform/ipc.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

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

namespace {

// The relay puts the page's own text beside the address and the document value: a key given
// twice could stand in for them, so it makes the message invalid.
constexpr std::string_view kMessageKeys[] = {"cmd", "args", "url", "doc", "batch"};
constexpr std::string_view kCallKeys[] = {"id", "cmd", "args"};

template <std::size_t N>
unsigned key_bit(const std::string& key, const std::string_view (&keys)[N]) {
    for (unsigned i = 0; i < N; ++i)
        if (key == keys[i]) return 1u << i;
    return 0;
}

bool is_call_id(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// An absent or null argument object is {}.
Result<Json> call_args(Json::iterator args, Json::iterator end) {
    if (args == end || args->is_null()) return Json::object();
    if (args->is_object()) return std::move(*args);
    return fail("invalid IPC message: arguments must be an object");
}

Result<RelayBatch> read_batch(Json& j, Json& batch) {
    RelayBatch b;
    if (j.contains("cmd") || j.contains("args")) return fail("invalid IPC message: a batch with a command of its own");
    if (!batch.is_array() || batch.empty()) return fail("invalid IPC message: the batch is not a list of calls");
    if (batch.size() > kMaxBatchCalls)
        return fail(fmt::format("invalid IPC message: more than {} calls in one message", kMaxBatchCalls));
    b.calls.reserve(batch.size());
    for (auto& item : batch) {
        if (!item.is_object()) return fail("invalid IPC message: a call is not an object");
        auto id = item.find("id");
        auto cmd = item.find("cmd");
        auto args = item.find("args");
        if (id == item.end() || !id->is_string() || !is_call_id(id->get_ref<const std::string&>()))
            return fail("invalid IPC message: a call without a valid id");
        if (cmd == item.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
            return fail("invalid IPC message: no command");
        if (args == item.end()) return fail("invalid IPC message: a call without arguments");
        auto a = call_args(args, item.end());
        if (!a) return fail(a.error());
        b.calls.push_back({id->get<std::string>(), cmd->get<std::string>(), std::move(*a)});
    }
    return b;
}

}  // namespace

Result<RelayText> parse_relay_text(std::string_view json_text) {
    unsigned seen = 0, call_seen = 0;
    bool repeated = false, stray = false, top_stray = false, in_batch = false;
    // Depths as the reader counts them: 1 the message's keys, 2 a call object, 3 a call's keys.
    auto keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start && depth == 2 && in_batch) call_seen = 0;
        if (event != Json::parse_event_t::key) return true;
        if (depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            unsigned bit = key_bit(key, kMessageKeys);
            top_stray = top_stray || !bit;
            repeated = repeated || (seen & bit);
            seen |= bit;
            in_batch = key == "batch";
        } else if (depth == 3 && in_batch) {
            unsigned bit = key_bit(parsed.get_ref<const std::string&>(), kCallKeys);
            stray = stray || !bit;
            repeated = repeated || (call_seen & bit);
            call_seen |= bit;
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
    auto url = j.find("url");
    auto doc = j.find("doc");
    if (auto batch = j.find("batch"); batch != j.end()) {
        if (stray || top_stray) return fail("invalid IPC message: an unknown key");
        if (url == j.end() || !url->is_string()) return fail("invalid IPC message: no page address");
        auto b = read_batch(j, *batch);
        if (!b) return fail(b.error());
        b->url = url->get<std::string>();
        if (doc != j.end() && doc->is_string()) b->document = doc->get<std::string>();
        return RelayText(std::move(*b));
    }
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return fail("invalid IPC message: no command");
    if (url == j.end() || !url->is_string()) return fail("invalid IPC message: no page address");
    RelayMessage m;
    m.command = cmd->get<std::string>();
    m.url = url->get<std::string>();
    auto args = call_args(j.find("args"), j.end());
    if (!args) return fail(args.error());
    m.args = std::move(*args);
    if (m.command.empty()) return fail("invalid IPC message: no command");
    if (doc != j.end() && doc->is_string()) m.document = doc->get<std::string>();
    return RelayText(std::move(m));
}

Result<RelayMessage> parse_relay_message(std::string_view json_text) {
    auto r = parse_relay_text(json_text);
    if (!r) return fail(r.error());
    if (auto* m = std::get_if<RelayMessage>(&*r)) return std::move(*m);
    return fail("invalid IPC message: several calls where one was expected");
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
    // A call of a batched message answers into its message's collector instead.
    std::shared_ptr<BatchAnswers::Collector> batch;
    std::string id;
    std::atomic<bool> done{false};
    State() { g_weak_ref_init(&view, nullptr); }
    ~State() { g_weak_ref_clear(&view); }
};

struct BatchAnswers::Collector : std::enable_shared_from_this<Collector> {
    Reply message_reply;
    GWeakRef sender;  // where late answers go
    std::string document;
    std::mutex mutex;
    bool closed = false;
    bool late_queued = false;
    std::string given, late;  // "ID\tENVELOPE" lines

    Collector() { g_weak_ref_init(&sender, nullptr); }
    ~Collector() { g_weak_ref_clear(&sender); }

    void add(const std::string& id, std::string envelope) {
        // Compact JSON has no raw line break; a text handed in as such must not split a line.
        std::replace(envelope.begin(), envelope.end(), '\n', ' ');
        std::unique_lock lock(mutex);
        std::string& out = closed ? late : given;
        if (!out.empty()) out += '\n';
        out += id;
        out += '\t';
        out += envelope;
        if (!closed || late_queued) return;
        late_queued = true;
        lock.unlock();
        post([self = shared_from_this()] { self->send_late(); });
    }

    // Main thread. The relay's world takes them only while its document value is this one, so
    // they never reach a later document of the view.
    void send_late() {
        std::string text;
        {
            std::lock_guard lock(mutex);
            text.swap(late);
            late_queued = false;
        }
        gpointer view = text.empty() ? nullptr : g_weak_ref_get(&sender);
        if (!view) return;
        const std::string script = "typeof __qmLateAnswers === 'function' && __qmLateAnswers(" + json_quote(document) +
                                   ", " + json_quote(text) + ")";
        const std::string world(kIpcWorld);
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                            world.c_str(), nullptr, nullptr, nullptr, nullptr);
        g_object_unref(view);
    }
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
    if (state_->batch) {
        auto batch = std::move(state_->batch);
        batch->add(state_->id, std::move(text));
        return true;
    }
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

BatchAnswers::BatchAnswers(Reply message_reply, std::string document, WebKitWebView* sender)
    : collector_(std::make_shared<Collector>()) {
    collector_->message_reply = std::move(message_reply);
    collector_->document = std::move(document);
    g_weak_ref_set(&collector_->sender, sender);
}

BatchAnswers::~BatchAnswers() { close(); }

Reply BatchAnswers::item(std::string id) {
    auto state = std::make_shared<Reply::State>();
    state->batch = collector_;
    state->id = std::move(id);
    return Reply(std::move(state));
}

void BatchAnswers::close() {
    std::string given;
    {
        std::lock_guard lock(collector_->mutex);
        if (collector_->closed) return;
        collector_->closed = true;
        given.swap(collector_->given);
    }
    collector_->message_reply.deliver_envelope(std::move(given));
}

Reply make_webkit_reply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view) {
    auto state = std::make_shared<Reply::State>();
    state->reply = retain(reply);
    state->context = retain(context);
    g_weak_ref_set(&state->view, view);
    return Reply(std::move(state));
}

}  // namespace quillomar::platform
