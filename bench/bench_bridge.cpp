// The page bridge's round trip against WebKit's own, in one process on the same page: a plain
// web view whose page calls a reply-capable script message handler that answers at once, and
// the app's main window calling `quillomarRorovad.folderTargets('')` and
// `quillomarRorovad.listFolders()` (commands answered on the main thread) and
// `quillomarRorovad.listDir('none')` (one that runs on the blocking pool: it answers that no
// folder has that id) through the real window, page check, ACL and dispatcher. WebKit's floor is measured from the page's
// world and from an isolated world (where the app's relay runs). Sequential (median per call,
// from blocks of calls: the page's clock is coarse) and 2000 calls at once (median total).
// Rounds alternate between all five.
// Needs a display (run through tests/support/with-display.sh, as `make bench` does).
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/program.hpp"
#include "app/windows.hpp"
#include "config/config.hpp"
#include "display/display_harness.hpp"
#include "service_page.hpp"
#include "stats.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

constexpr int kCalls = 2000;
constexpr int kBlock = 250;  // the page clock reads whole milliseconds: a block lasts tens of them
constexpr int kRounds = 9;

// `CALL` is an expression that makes one call and gives its promise.
std::string loop_script(const std::string& call) {
    return fmt::format(R"(
window.__bench = null;
(async () => {{
  const call = () => {0};
  for (let i = 0; i < 200; ++i) await call();
  const blocks = [];
  for (let b = 0; b < {1} / {2}; ++b) {{
    const t = performance.now();
    for (let i = 0; i < {2}; ++i) await call();
    blocks.push((performance.now() - t) / {2});
  }}
  const t = performance.now();
  const all = await Promise.all(Array.from({{ length: {1} }}, call));
  const burst = performance.now() - t;
  if (all.length !== {1}) throw new Error('lost calls');
  window.__bench = {{ blocks, burst }};
}})().catch((e) => {{ window.__bench = {{ error: String(e) }}; }});)",
                       call, kCalls, kBlock);
}

constexpr const char* kIsolatedWorld = "qm-bench-isolated";

// The plain web view: its own content manager, a handler in the page's world that answers at once.
struct BareView {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* view = nullptr;

    explicit BareView(const std::string& url) {
        auto answer_at_once =
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
            JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "[]");
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            return TRUE;
        };
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(answer_at_once), nullptr);
        // The same handler for a script of an isolated world: the floor of any relay that keeps
        // its channel out of the page's reach.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", kIsolatedWorld);
        g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(answer_at_once), nullptr);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, url.c_str());
    }
    ~BareView() {
        gtk_widget_destroy(window);
        g_object_unref(ucm);
    }
};

// Evaluates `expr` in `view` every 20 ms until it gives something other than null.
void poll_view(WebKitWebView* view, std::string expr, std::function<void(Json)> then, const char* world = nullptr) {
    struct Ctx {
        WebKitWebView* view;
        std::string expr;
        std::function<void(Json)> then;
        const char* world;
    };
    auto* ctx = new Ctx{view, std::move(expr), std::move(then), world};
    auto attempt = +[](gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        webkit_web_view_evaluate_javascript(
            c->view, ("JSON.stringify(" + c->expr + ")").c_str(), -1, c->world, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer step) {
                auto* cur = static_cast<Ctx*>(step);
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                Json j;
                if (v && jsc_value_is_string(v)) {
                    gchar* text = jsc_value_to_string(v);
                    j = parse_json(text).value_or(Json());
                    g_free(text);
                }
                if (v) g_object_unref(v);
                if (j.is_null()) {
                    g_timeout_add(
                        20,
                        +[](gpointer d) -> gboolean {
                            // The same step again, from a fresh main-loop turn.
                            auto* again = static_cast<Ctx*>(d);
                            std::unique_ptr<Ctx> done(again);
                            poll_view(again->view, std::move(again->expr), std::move(again->then), again->world);
                            return G_SOURCE_REMOVE;
                        },
                        cur);
                    return;
                }
                auto next = std::move(cur->then);
                delete cur;
                next(std::move(j));
            },
            c);
        return G_SOURCE_REMOVE;
    };
    attempt(ctx);
}

struct Samples {
    std::vector<double> blocks, bursts;
    bool add(const Json& r) {
        if (!r.is_object() || r.contains("error") || !r.contains("blocks")) {
            fmt::print(stderr, "the page failed: {}\n", r.dump());
            return false;
        }
        for (const auto& b : r["blocks"]) blocks.push_back(b.get<double>());
        bursts.push_back(r["burst"].get<double>());
        return true;
    }
};

}  // namespace

int main() {
    bench::ServicePage service;
    const std::string& page = service.url;
    Samples bare, isolated, ours, ours_second, ours_pool;
    bool failed = false;
    {
        platform::testing::Harness h(service.pages);
        auto site = Site::load_from(std::nullopt, page);
        if (!site) return 1;
        test::TempDir config_dir("qm-bench-bridge");
        app::Program program(*h.app, std::move(*site), config_dir.path() / "preferences.json");
        bench::RealBridge bridge(*h.app, program);
        std::unique_ptr<BareView> plain;
        h.run(
            [&] {
                plain = std::make_unique<BareView>(page);
                auto w = windows::open_window(*h.app, *Url::parse(page));
                if (!w) {
                    fmt::print(stderr, "no window: {}\n", w.error());
                    failed = true;
                    h.finish();
                    return;
                }
                platform::Window* win = *w;
                const std::string ready =
                    "location.href === " + json_quote(page) + " && document.readyState === 'complete' ? true : null";
                auto round = std::make_shared<std::function<void(int)>>();
                *round = [&, win, round](int n) {
                    if (n == kRounds || failed) {
                        h.finish();
                        return;
                    }
                    webkit_web_view_evaluate_javascript(
                        plain->view,
                        loop_script("window.webkit.messageHandlers.bare.postMessage('folder_targets')").c_str(), -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr);
                    poll_view(plain->view, "window.__bench", [&, win, round, n](Json r) {
                        failed = failed || !bare.add(r);
                        webkit_web_view_evaluate_javascript(
                            plain->view,
                            loop_script("window.webkit.messageHandlers.bare.postMessage('folder_targets')").c_str(), -1,
                            kIsolatedWorld, nullptr, nullptr, nullptr, nullptr);
                        poll_view(
                            plain->view, "window.__bench",
                            [&, win, round, n](Json iso) {
                                failed = failed || !isolated.add(iso);
                                win->eval(loop_script("window.quillomarRorovad.folderTargets('')"));
                                h.wait_for(*win, "window.__bench", [&, win, round, n](Json mine) {
                                    failed = failed || !ours.add(mine);
                                    win->eval(loop_script("window.quillomarRorovad.listFolders()"));
                                    h.wait_for(*win, "window.__bench", [&, win, round, n](Json second) {
                                        failed = failed || !ours_second.add(second);
                                        // Refused on the pool: the page's promise rejects.
                                        win->eval(loop_script("window.quillomarRorovad.listDir('none').catch(String)"));
                                        h.wait_for(*win, "window.__bench", [&, round, n](Json pooled) {
                                            failed = failed || !ours_pool.add(pooled);
                                            (*round)(n + 1);
                                        });
                                    });
                                });
                            },
                            kIsolatedWorld);
                    });
                };
                poll_view(plain->view, ready, [&, win, round, ready](Json) {
                    h.wait_for(*win, ready + " && window.quillomarRorovad ? true : null",
                               [round](Json) { (*round)(0); });
                });
            },
            std::chrono::seconds(600));
        plain.reset();
    }
    if (failed || bare.blocks.empty() || isolated.blocks.empty() || ours.blocks.empty() || ours_second.blocks.empty() ||
        ours_pool.blocks.empty())
        return 1;

    const double bare_seq = bench::median(bare.blocks) * 1000, iso_seq = bench::median(isolated.blocks) * 1000;
    const double bare_burst = bench::median(bare.bursts);
    fmt::print("bridge round trip against WebKit's script message round trip, same page, {} rounds\n", kRounds);
    fmt::print("  WebKit's bare reply, sequential, median per call: page world {:.1f} us, isolated world {:.1f} us\n",
               bare_seq, iso_seq);
    const struct {
        const char* name;
        const Samples& s;
    } rows[] = {{"sync command (folderTargets)", ours},
                {"sync command (listFolders)", ours_second},
                {"pool command (listDir)", ours_pool}};
    for (const auto& row : rows) {
        const double seq = bench::median(row.s.blocks) * 1000, burst = bench::median(row.s.bursts);
        fmt::print(
            "  {}: sequential {:.1f} us per call, ratio {:.2f} to the page world (goal <= 1.25), {:.2f} to "
            "the isolated world\n",
            row.name, seq, seq / bare_seq, seq / iso_seq);
        fmt::print("  {}: {} calls at once {:.1f} ms against WebKit's {:.1f} ms, ratio {:.2f} (goal <= 1.5)\n",
                   row.name, kCalls, burst, bare_burst, burst / bare_burst);
    }
    return 0;
}
