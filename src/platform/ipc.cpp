#include "platform/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <optional>
#include <mutex>

#include "embedded/kIpcPageScript.hpp"
#include "embedded/kIpcRelayScript.hpp"

#include "platform/native.hpp"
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

bool is_call_id(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// The message is read piece by piece: its members and the batch's calls are found by their
// brackets and quotes alone, and each value is decoded on its own, so a value the reader
// refuses (a lone surrogate escape from a split emoji) fails only the call it belongs to.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    bool eat(char c) {
        space();
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool at_end() {
        space();
        return i_ == t_.size();
    }
    // The raw text of the next value; nothing when none starts here.
    std::optional<std::string_view> value() {
        space();
        const std::size_t start = i_;
        if (i_ >= t_.size()) return std::nullopt;
        const char c = t_[i_];
        if (c == '"') {
            if (!skip_string()) return std::nullopt;
        } else if (c == '{' || c == '[') {
            for (int depth = 0;;) {
                if (i_ >= t_.size()) return std::nullopt;
                const char d = t_[i_];
                if (d == '"') {
                    if (!skip_string()) return std::nullopt;
                    continue;
                }
                ++i_;
                if (d == '{' || d == '[') ++depth;
                if ((d == '}' || d == ']') && --depth == 0) break;
            }
        } else {
            while (i_ < t_.size() && std::string_view(",:{}[]\" \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
            if (i_ == start) return std::nullopt;
        }
        return t_.substr(start, i_ - start);
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
    }
    bool skip_string() {
        for (++i_; i_ < t_.size();) {
            const char c = t_[i_++];
            if (c == '\\') ++i_;
            if (c == '"') return i_ <= t_.size();
        }
        return false;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// A string of printable ASCII without escapes, taken as it stands: the relay's own keys and
// values are all such, and the JSON reader would give the same text. Anything else is read by it.
std::optional<std::string> plain_text(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    for (const char c : inner)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
    return std::string(inner);
}

struct Member {
    std::string key;
    std::string_view value;  // raw, not decoded yet
};

// The members of an object, keys decoded; nothing when the text is not shaped as one.
std::optional<std::vector<Member>> members(std::string_view text) {
    Scanner s(text);
    if (!s.eat('{')) return std::nullopt;
    std::vector<Member> out;
    if (!s.eat('}')) {
        do {
            auto key = s.value();
            if (!key || key->front() != '"' || !s.eat(':')) return std::nullopt;
            auto value = s.value();
            if (!value) return std::nullopt;
            if (auto plain = plain_text(*key)) {
                out.push_back({std::move(*plain), *value});
                continue;
            }
            auto decoded = parse_json(*key);
            if (!decoded) return std::nullopt;
            out.push_back({decoded->get<std::string>(), *value});
        } while (s.eat(','));
        if (!s.eat('}')) return std::nullopt;
    }
    if (!s.at_end()) return std::nullopt;
    return out;
}

// The raw elements of an array; nothing when the text is not shaped as one.
std::optional<std::vector<std::string_view>> elements(std::string_view text) {
    Scanner s(text);
    if (!s.eat('[')) return std::nullopt;
    std::vector<std::string_view> out;
    if (!s.eat(']')) {
        do {
            auto value = s.value();
            if (!value) return std::nullopt;
            out.push_back(*value);
        } while (s.eat(','));
        if (!s.eat(']')) return std::nullopt;
    }
    if (!s.at_end()) return std::nullopt;
    return out;
}

// The relay's keys of one object, each at most once: a key given twice could stand in for the
// address or the document value; `stray` is set for any other key.
template <std::size_t N>
Result<std::array<std::optional<std::string_view>, N>> known_members(const std::vector<Member>& all,
                                                                     const std::string_view (&keys)[N], bool& stray) {
    std::array<std::optional<std::string_view>, N> out;
    for (const auto& m : all) {
        auto k = std::find(std::begin(keys), std::end(keys), m.key);
        if (k == std::end(keys)) {
            stray = true;
            continue;
        }
        auto& slot = out[static_cast<std::size_t>(k - std::begin(keys))];
        if (slot) return fail("invalid IPC message: a key given twice");
        slot = m.value;
    }
    return out;
}

// A text member: its value when it is a string.
std::optional<std::string> text_member(const std::optional<std::string_view>& raw) {
    if (!raw) return std::nullopt;
    if (auto plain = plain_text(*raw)) return plain;
    auto v = parse_json(*raw);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

Result<std::string> command_of(const std::optional<std::string_view>& raw) {
    if (!raw) return fail("invalid IPC message: no command");
    if (auto plain = plain_text(*raw)) {
        if (plain->empty()) return fail("invalid IPC message: no command");
        return std::move(*plain);
    }
    auto v = parse_json(*raw);
    if (!v) return fail("invalid IPC message: the command is " + v.error());
    if (!v->is_string() || v->get_ref<const std::string&>().empty()) return fail("invalid IPC message: no command");
    return v->get<std::string>();
}

// An absent or null argument object is {}.
Result<Json> args_of(const std::optional<std::string_view>& raw) {
    if (!raw) return Json::object();
    auto v = parse_json(*raw);
    if (!v) return fail("invalid IPC message: the arguments are " + v.error());
    if (v->is_null()) return Json::object();
    if (v->is_object()) return std::move(*v);
    return fail("invalid IPC message: arguments must be an object");
}

std::string not_an_object(std::string_view text) {
    auto whole = parse_json(text);
    return whole ? "invalid IPC message: not an object" : "invalid IPC message: the message is " + whole.error();
}

// One call of a batch. Only what the relay writes itself can refuse the whole message; what
// came from the page fails this call alone.
Result<RelayCall> read_call(std::string_view text) {
    auto all = members(text);
    if (!all) return fail("invalid IPC message: a call is not an object");
    bool stray = false;
    auto m = known_members(*all, kCallKeys, stray);
    if (!m) return fail(m.error());
    if (stray) return fail("invalid IPC message: an unknown key");
    auto& [id_raw, cmd_raw, args_raw] = *m;
    auto id = text_member(id_raw);
    if (!id || !is_call_id(*id)) return fail("invalid IPC message: a call without a valid id");
    RelayCall call{std::move(*id), {}, {}, {}};
    auto cmd = command_of(cmd_raw);
    auto args = args_raw ? args_of(args_raw) : Result<Json>(fail("invalid IPC message: a call without arguments"));
    if (!cmd)
        call.error = cmd.error();
    else if (!args)
        call.error = args.error();
    else {
        call.command = std::move(*cmd);
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace

Result<RelayText> parse_relay_text(std::string_view json_text) {
    auto all = members(json_text);
    if (!all) return fail(not_an_object(json_text));
    bool stray = false;
    auto m = known_members(*all, kMessageKeys, stray);
    if (!m) return fail(m.error());
    auto& [cmd_raw, args_raw, url_raw, doc_raw, batch_raw] = *m;
    auto url = text_member(url_raw);
    auto doc = text_member(doc_raw);
    if (batch_raw) {
        if (stray) return fail("invalid IPC message: an unknown key");
        if (cmd_raw || args_raw) return fail("invalid IPC message: a batch with a command of its own");
        if (!url) return fail("invalid IPC message: no page address");
        auto items = elements(*batch_raw);
        if (!items || items->empty()) return fail("invalid IPC message: the batch is not a list of calls");
        if (items->size() > kMaxBatchCalls)
            return fail(fmt::format("invalid IPC message: more than {} calls in one message", kMaxBatchCalls));
        RelayBatch b{std::move(*url), doc.value_or(std::string()), {}};
        b.calls.reserve(items->size());
        for (auto item : *items) {
            auto call = read_call(item);
            if (!call) return fail(call.error());
            b.calls.push_back(std::move(*call));
        }
        return RelayText(std::move(b));
    }
    auto cmd = command_of(cmd_raw);
    if (!cmd) return fail(cmd.error());
    if (!url) return fail("invalid IPC message: no page address");
    auto args = args_of(args_raw);
    if (!args) return fail(args.error());
    return RelayText(RelayMessage{std::move(*cmd), std::move(*args), std::move(*url), doc.value_or(std::string())});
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
    auto deliver = [state = state_, envelope = std::move(text)] {
        gpointer view = g_weak_ref_get(&state->view);
        if (view && state->reply && state->context) {
            Owned<JSCValue> v(jsc_value_new_string(state->context.get(), envelope.c_str()));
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

BatchAnswers::BatchAnswers(Reply message_reply, std::string document, const Window& sender)
    : collector_(std::make_shared<Collector>()) {
    collector_->message_reply = std::move(message_reply);
    collector_->document = std::move(document);
    g_weak_ref_set(&collector_->sender, web_view(sender));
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
