#include <fmt/format.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "display/display_harness.hpp"

namespace quillomar::platform {
namespace {

using testing::Harness;
using testing::page_results;
using testing::Pages;

// The check used in these tests: a fixed refusal for "denied", everything else passes.
Result<void> test_check(const CallOrigin& o) {
    if (o.command == "denied") return fail("Command denied not allowed by ACL");
    return {};
}

constexpr const char* kCallsPage = R"(<!doctype html><html><body><script>
const ipc = window.__QUILLOMAR_IPC__;
const run = (cmd, args) => ipc.invoke(cmd, args).then(v => ({ok: v}), e => ({err: e}));
Promise.all([
  run('echo', {a: 1, s: 'x"y'}),
  run('denied', {}),
  run('later', {}),
  run('dropped', {}),
  run('plugin:foo|bar', {}),
  run('throws', {}),
  Promise.resolve(Object.getOwnPropertyDescriptor(window, '__QUILLOMAR_IPC__')).then(d =>
    ({ok: [d.writable, d.configurable, Object.isFrozen(d.value)]})),
]).then(r => { window.__results = r; });
</script></body></html>)";

TEST(PlatformIpc, PageCallsReachTheHandlerAndSettleWithItsAnswers) {
    Pages pages;
    pages.files["/index.html"] = {kCallsPage, "text/html"};
    Harness h(pages);
    std::vector<CallOrigin> checked;
    std::vector<Call> handled;
    std::thread worker;
    h.app->set_command_check([&](const CallOrigin& o) {
        checked.push_back(o);
        return test_check(o);
    });
    h.app->set_command_handler([&](Call call, Reply reply) {
        handled.push_back(call);
        if (call.command == "echo")
            reply.ok(Json{{"args", call.args}, {"label", call.window_label}});
        else if (call.command == "later")
            worker = std::thread([r = std::move(reply)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                r.ok(42);
            });
        else if (call.command == "throws")
            throw std::runtime_error("handler failed");
        // "dropped": the reply goes away unanswered.
    });
    Json results = page_results(h);
    if (worker.joinable()) worker.join();
    ASSERT_EQ(results.size(), 7u) << results.dump();
    EXPECT_EQ(results[0], (Json{{"ok", {{"args", {{"a", 1}, {"s", "x\"y"}}}, {"label", "main"}}}}));
    EXPECT_EQ(results[1], (Json{{"err", "Command denied not allowed by ACL"}}));
    EXPECT_EQ(results[2], (Json{{"ok", 42}}));
    EXPECT_EQ(results[3], (Json{{"err", std::string(kNoAnswerText)}}));
    EXPECT_EQ(results[4], (Json{{"err", "Command plugin:foo|bar not found"}}));
    EXPECT_EQ(results[5], (Json{{"err", std::string(kNoAnswerText)}}));
    EXPECT_EQ(results[6], (Json{{"ok", {false, false, true}}}));
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked[0].window_label, "main");
    EXPECT_EQ(checked[0].url, "qmapp://localhost/index.html");
    // The refused call and the unknown plugin command never reach the handler.
    for (const auto& c : handled) EXPECT_NE(c.command, "denied");
    EXPECT_EQ(handled.size(), 4u);
}

// A page on 127.0.0.1 embeds a frame from another origin (localhost). The frame tries every
// way it has to reach the channel; none gets an answer and the handler never sees them.
TEST(PlatformIpc, CrossOriginFrameCannotReachTheChannel) {
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::string frame_src = "http://localhost:" + std::to_string(port) + "/frame";
    server.Get("/top",
               [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content(R"(<!doctype html><body><script>
window.__frame = null;
window.addEventListener('message', e => { if (typeof e.data === 'string' && e.data.startsWith('frame-done:')) window.__frame = JSON.parse(e.data.slice(11)); });
window.__QUILLOMAR_IPC__.invoke('echo', {from: 'top'}).then(v => { window.__top = v; });
</script><iframe src=")" + frame_src + R"("></iframe></body>)",
                                   "text/html");
               });
    server.Get("/frame", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><body><script>
let replies = 0;
window.addEventListener('message', e => { if (typeof e.data === 'string' && e.data.startsWith('qm-ipc-reply:')) replies++; });
const call = 'qm-ipc-call:' + JSON.stringify({id: 'frame:1', cmd: 'echo', args: {from: 'frame'}});
parent.postMessage(call, '*');
window.postMessage(call, '*');
const direct = typeof window.__QUILLOMAR_IPC__;
const handlers = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillomarIpc);
let parentIpc = 'blocked';
try { parentIpc = typeof parent.__QUILLOMAR_IPC__; } catch (e) { parentIpc = 'blocked'; }
setTimeout(() => parent.postMessage('frame-done:' + JSON.stringify({replies, direct, handlers, parentIpc}), '*'), 1500);
</script></body>)",
                        "text/html");
    });
    std::thread server_thread([&] { server.listen_after_bind(); });

    Harness h;
    std::vector<Call> handled;
    h.app->set_command_check(test_check);
    h.app->set_command_handler([&](Call call, Reply reply) {
        handled.push_back(call);
        reply.ok(call.args);
    });
    Json frame, top;
    h.run([&] {
        WindowOptions o;
        o.url = "http://127.0.0.1:" + std::to_string(port) + "/top";
        auto w = h.app->create_window("main", o);
        ASSERT_TRUE(w);
        h.wait_for(**w, "window.__frame && window.__top ? [window.__frame, window.__top] : null", [&](Json r) {
            frame = r[0];
            top = r[1];
            h.finish();
        });
    });
    server.stop();
    server_thread.join();
    EXPECT_EQ(top, (Json{{"from", "top"}}));
    EXPECT_EQ(frame,
              (Json{{"direct", "undefined"}, {"handlers", "undefined"}, {"parentIpc", "blocked"}, {"replies", 0}}));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].args, (Json{{"from", "top"}}));
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// Presses on a marked element itself ask for dragging (single press) or the maximize toggle
// (second release of a double-click at the second press's point), through the same check;
// presses on its children, other buttons and a double-click that moved do nothing.
TEST(PlatformIpc, DragRegionPressesBecomeWindowCommands) {
    testing::Pages pages;
    pages.files["/index.html"] = {
        R"(<!doctype html><div id=d data-qm-drag-region style="height:50px"><span id=c>x</span></div><script>
const fire = (type, el, detail, button, x = 10) =>
  el.dispatchEvent(new MouseEvent(type, {bubbles: true, detail, button, screenX: x, screenY: 5}));
const d = document.getElementById('d');
fire('mousedown', document.getElementById('c'), 1, 0);
fire('mousedown', d, 1, 2);
fire('mousedown', d, 1, 0);
fire('mousedown', d, 2, 0);
fire('mouseup', d, 2, 0, 40);  // moved between press and release: no toggle
fire('mousedown', d, 2, 0);
fire('mouseup', d, 2, 0);
setTimeout(() => { window.__done = true; }, 300);
</script>)",
        "text/html"};
    testing::Harness h(pages);
    std::vector<std::string> checked;
    bool handler_called = false;
    h.app->set_command_check([&](const CallOrigin& o) -> Result<void> {
        checked.push_back(o.command);
        return {};
    });
    h.app->set_command_handler([&](Call, Reply r) {
        handler_called = true;
        r.ok(nullptr);
    });
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        Window* w = *h.app->create_window("main", o);
        h.wait_for(*w, "window.__done ?? null", [&](Json) { h.finish(); });
    });
    EXPECT_EQ(checked,
              (std::vector<std::string>{"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}));
    EXPECT_FALSE(handler_called);
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// An answer that arrives after its window is gone is dropped without harm.
TEST(PlatformIpc, LateAnswerForAClosedWindowIsDropped) {
    testing::Pages pages;
    pages.files["/index.html"] = {
        "<!doctype html><script>__QUILLOMAR_IPC__.invoke('slow', {}); window.__sent = true;</script>", "text/html"};
    testing::Harness h(pages);
    std::optional<Reply> kept;
    bool answered = false;
    std::thread worker;
    h.app->set_command_check([](const CallOrigin&) -> Result<void> { return {}; });
    // The call reaches the handler some time after the page sent it: close the window from there.
    h.app->set_command_handler([&](Call, Reply r) {
        kept.emplace(std::move(r));
        h.app->post([&] {
            h.app->window("main")->destroy();
            worker = std::thread([&] {
                answered = kept->ok("too late");
                h.app->post([&] { h.finish(); });
            });
        });
    });
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        (void)*h.app->create_window("main", o);
    });
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(kept->ok("twice"));
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// Calls made in one turn travel together (more of them than one message holds): every promise
// settles with its own answer, whether the handler answers at once, later from another thread,
// or the check refuses the call.
TEST(PlatformIpc, CallsOfOneTurnSettleEachWithItsOwnAnswer) {
    constexpr int kCalls = 1200;
    Pages pages;
    pages.files["/index.html"] = {fmt::format(R"(<!doctype html><script>
const ipc = window.__QUILLOMAR_IPC__;
const kinds = ['now', 'later', 'denied'];
Promise.all(Array.from({{length: {}}}, (_, i) =>
  ipc.invoke(kinds[i % 3], {{i}}).then(v => v, e => 'refused: ' + e)))
  .then(r => {{ window.__results = r; }});
</script>)",
                                              kCalls),
                                  "text/html"};
    Harness h(pages);
    int handled = 0;
    std::vector<std::thread> workers;
    h.app->set_command_check(test_check);
    h.app->set_command_handler([&](Call call, Reply reply) {
        ++handled;
        const int i = call.args.at("i").get<int>();
        if (call.command == "now") {
            reply.ok(i);
            return;
        }
        workers.emplace_back([i, r = std::move(reply)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r.ok(fmt::format("later {}", i));
        });
    });
    Json results = page_results(h);
    for (auto& t : workers) t.join();
    ASSERT_EQ(results.size(), std::size_t(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        const Json want = i % 3 == 0   ? Json(i)
                          : i % 3 == 1 ? Json(fmt::format("later {}", i))
                                       : Json("refused: Command denied not allowed by ACL");
        ASSERT_EQ(results[i], want) << i;
    }
    EXPECT_EQ(handled, kCalls - kCalls / 3);
}

// Calls of one turn travel together; one the native side cannot read (half of a split emoji,
// arguments that are no object, no command) is refused with its own plain error while the good
// calls around it run.
TEST(PlatformIpc, ABadCallOfATurnFailsAloneWithItsOwnError) {
    Pages pages;
    pages.files["/index.html"] = {R"(<!doctype html><script>
const ipc = window.__QUILLOMAR_IPC__;
const run = (cmd, args) => ipc.invoke(cmd, args).then(v => ({ok: v}), e => ({err: e}));
const split = '\ud83d\ude00'.slice(0, 1);
Promise.all([
  run('echo', {i: 0}),
  run('echo', {i: 1}),
  run('echo', {i: 2, s: split}),
  run('echo', {i: 3}),
  run('echo', 5),
  run('echo', {i: 5}),
  run('', {i: 6}),
  run('echo', {i: 7}),
  run('echo' + split, {i: 8}),
  run('echo', {i: 9}),
]).then(r => { window.__results = r; });
</script>)",
                                  "text/html"};
    Harness h(pages);
    std::vector<int> handled;
    h.app->set_command_check(test_check);
    h.app->set_command_handler([&](Call call, Reply reply) {
        handled.push_back(call.args.at("i").get<int>());
        reply.ok(call.args.at("i"));
    });
    Json results = page_results(h);
    const Json want = {
        {{"ok", 0}},
        {{"ok", 1}},
        {{"err", "invalid IPC message: the arguments are not valid UTF-8"}},
        {{"ok", 3}},
        {{"err", "invalid IPC message: arguments must be an object"}},
        {{"ok", 5}},
        {{"err", "invalid IPC message: no command"}},
        {{"ok", 7}},
        {{"err", "invalid IPC message: the command is not valid UTF-8"}},
        {{"ok", 9}},
    };
    EXPECT_EQ(results, want);
    EXPECT_EQ(handled, (std::vector<int>{0, 1, 3, 5, 7, 9}));
}

// An answer given after the page has moved on never reaches the next document, even where that
// document waits for a call with the same id; the new document's own answers still arrive.
TEST(PlatformIpc, LateAnswerDoesNotReachTheNextDocument) {
    Pages pages;
    pages.files["/a.html"] = {
        "<!doctype html><script>for (const c of ['quick', 'slow']) __QUILLOMAR_IPC__.invoke(c, {});</script>",
        "text/html"};
    pages.files["/b.html"] = {R"(<!doctype html><script>
Promise.all([1, 2].map(n => __QUILLOMAR_IPC__.invoke('hold', {n}))).then(r => { window.__results = r; });
</script>)",
                              "text/html"};
    Harness h(pages);
    std::optional<Reply> stale;
    std::vector<std::pair<int, Reply>> held;
    std::thread worker;
    bool stale_sent = false;
    h.app->set_command_check([](const CallOrigin&) -> Result<void> { return {}; });
    h.app->set_command_handler([&](Call call, Reply reply) {
        if (call.command == "quick") {
            reply.ok("quick");
        } else if (call.command == "slow") {
            stale.emplace(std::move(reply));
            h.app->post([&] { h.app->window("main")->navigate("qmapp://localhost/b.html"); });
        } else if (call.command == "hold") {
            held.emplace_back(call.args.at("n").get<int>(), std::move(reply));
            if (held.size() < 2) return;
            // The old page's answer first, to the id the new page is waiting on; then the new
            // page's own answers.
            h.app->post([&] {
                stale_sent = stale->ok("stale");
                worker = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    for (auto& [n, r] : held) r.ok(fmt::format("fresh {}", n));
                });
                h.wait_for(*h.app->window("main"), "window.__results ?? null", [&](Json r) {
                    EXPECT_EQ(r, (Json{"fresh 1", "fresh 2"}));
                    h.finish();
                });
            });
        }
    });
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/a.html";
        ASSERT_TRUE(h.app->create_window("main", o));
    });
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(stale_sent);
    EXPECT_EQ(held.size(), 2u);
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// A script-opened popup shares its opener's channel: calls it makes in one turn are told apart
// from the opener's, and the answers given later reach the popup's own document.
TEST(PlatformIpc, PopupCallsOfOneTurnGetTheirLateAnswers) {
    Pages pages;
    pages.files["/index.html"] = {R"(<!doctype html><script>
if (!window.opener) window.open(location.href, '_blank', 'width=500,height=400');
Promise.all(['who', 'later'].map(c => __QUILLOMAR_IPC__.invoke(c, null)))
  .then(v => { window.__who = v; }, e => { window.__who = 'error: ' + e; });
</script>)",
                                  "text/html"};
    Harness h(pages);
    std::vector<std::thread> workers;
    h.app->set_command_check([](const CallOrigin&) -> Result<void> { return {}; });
    h.app->set_command_handler([&](Call c, Reply r) {
        if (c.command == "who") {
            r.ok(c.window_label);
            return;
        }
        workers.emplace_back([label = c.window_label, r = std::move(r)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.ok("later " + label);
        });
    });
    Json main_who, popup_who;
    h.run([&] {
        WindowOptions o;
        o.hooks.new_window = [&](Window&, const NewWindowRequest& req) -> Window* {
            WindowOptions po;
            po.related_view = req.related_view;
            auto w = h.app->create_window("popup", po);
            if (!w) return nullptr;
            h.wait_for(**w, "window.__who ?? null", [&](Json v) {
                popup_who = v;
                h.wait_for(*h.app->window("main"), "window.__who ?? null", [&](Json m) {
                    main_who = m;
                    h.finish();
                });
            });
            return *w;
        };
        auto main = h.app->create_window("main", o);
        ASSERT_TRUE(main);
        // The app lets only a click open windows; this page opens its popup by script.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(web_view(**main)),
                                                                      TRUE);
        (*main)->navigate("qmapp://localhost/index.html");
    });
    for (auto& t : workers) t.join();
    EXPECT_EQ(main_who, (Json{"main", "later main"}));
    EXPECT_EQ(popup_who, (Json{"popup", "later popup"}));
}

}  // namespace
}  // namespace quillomar::platform
