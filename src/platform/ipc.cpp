#include "platform/ipc.hpp"

#include <webkit2/webkit2.h>

#include <atomic>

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
// replaces JSON or postMessage later cannot see or change the calls in flight.
std::string ipc_page_script() {
    return R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUILLOMAR_IPC__')) return;
  var stringify = JSON.stringify, parse = JSON.parse, post = window.postMessage.bind(window);
  var MapCtor = Map, PromiseCtor = Promise, StringCtor = String;
  var pending = new MapCtor();
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var seq = 0;
  window.addEventListener('message', function (e) {
    if (e.source !== window || typeof e.data !== 'string' || e.data.indexOf('qm-ipc-reply:') !== 0) return;
    var m;
    try { m = parse(e.data.slice(13)); } catch (_) { return; }
    if (!m || typeof m.id !== 'string' || !pending.has(m.id)) return;
    var p = pending.get(m.id);
    pending.delete(m.id);
    var env = m.env || {};
    if (env.ok === true) p.resolve(env.value); else p.reject(StringCtor(env.error));
  });
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nonce + ':' + (++seq);
      var body;
      try {
        body = stringify({ id: id, cmd: StringCtor(command), args: args === undefined ? null : args });
      } catch (err) { reject(StringCtor(err)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      post('qm-ipc-call:' + body, '*');
    });
  }
  Object.defineProperty(window, '__QUILLOMAR_IPC__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
  function onStrip(e) {
    var t = e.target;
    return e.button === 0 && t && typeof t.hasAttribute === 'function' && t.hasAttribute('data-qm-drag-region');
  }
  // A double-click toggles maximize when its second release lands where its second press did.
  var secondPress = null;
  document.addEventListener('mousedown', function (e) {
    secondPress = null;
    if (!onStrip(e)) return;
    if (e.detail === 1) invoke('plugin:window|start_dragging').catch(function () {});
    else if (e.detail === 2) secondPress = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener('mouseup', function (e) {
    var press = secondPress;
    secondPress = null;
    if (!press || e.detail !== 2 || !onStrip(e) || e.screenX !== press.x || e.screenY !== press.y) return;
    invoke('plugin:window|internal_toggle_maximize').catch(function () {});
  }, true);
})();)JS";
}

// Isolated world, top frame only. Accepts calls only from this very window (never from
// frames) and answers only into it.
std::string ipc_relay_script() {
    return R"JS(var __qmDocNonce = (function () {
  var b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
})();
(function () {
  'use strict';
  if (window.top !== window) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillomarIpc;
  if (!h) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window || typeof e.data !== 'string' || e.data.indexOf('qm-ipc-call:') !== 0) return;
    var m;
    try { m = JSON.parse(e.data.slice(12)); } catch (_) { return; }
    if (!m || typeof m.id !== 'string') return;
    var id = m.id;
    function answer(envText) {
      window.postMessage('qm-ipc-reply:{"id":' + JSON.stringify(id) + ',"env":' + envText + '}', '*');
    }
    var msg = JSON.stringify({ cmd: m.cmd, args: m.args, url: location.href, doc: __qmDocNonce });
    h.postMessage(msg).then(function (envText) {
      if (typeof envText === 'string') answer(envText);
      else answer(JSON.stringify({ ok: false, error: 'no answer' }));
    }, function (err) {
      answer(JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
    });
  });
})();)JS";
}

Result<RelayMessage> parse_relay_message(std::string_view json_text) {
    auto parsed = parse_json(json_text);
    if (!parsed) return fail("invalid IPC message: " + parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return fail("invalid IPC message: not an object");
    auto cmd = j.find("cmd");
    auto url = j.find("url");
    if (cmd == j.end() || !cmd->is_string()) return fail("invalid IPC message: no command");
    if (url == j.end() || !url->is_string()) return fail("invalid IPC message: no page address");
    RelayMessage m;
    m.command = cmd->get<std::string>();
    m.url = url->get<std::string>();
    auto args = j.find("args");
    if (args == j.end() || args->is_null()) m.args = Json::object();
    else if (args->is_object()) m.args = *args;
    else return fail("invalid IPC message: arguments must be an object");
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
    if (on_main_thread()) deliver();
    else post(std::move(deliver));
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
