/*
 * Exercises the platform App in a live GTK and WebKit session through the test harness: moving
 * work onto the main loop from other threads, the app and custom URL schemes, window hooks for
 * popups, navigation, downloads and closing, restored geometry, persistent cookies and clean-up at
 * start. Each test builds a Harness, does its work inside run's callback on the main thread and
 * ends the run with finish; results are captured into locals and checked only after run returns.
 * Loopback httplib servers play remote sites and are stopped and joined after the run. One-shot
 * GLib timers holding a heap std::function give pages time to act before state is read.
 */
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "display/display_harness.hpp"
#include "platform/window_state.hpp"

namespace quillomar::platform {
namespace {

using testing::Harness;
using testing::Pages;

// A 1x1 PNG (every chunk's CRC right: a broken one loads or fails depending on timing).
const std::string kPng = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0"
    "\xf0\x1f\x00\x05\x00\x01\xff\x56\xc7\x2f\x0d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

TEST(PlatformThreads, PostAndInvokeFromWorkerAndMainThread) {
    Harness h;
    std::thread::id main_id;
    bool inline_ran = false, posted_from_main = false;
    std::thread::id worker_seen, posted_seen;
    int worker_result = 0;
    std::string worker_error;
    std::thread worker;
    h.run([&] {
        main_id = std::this_thread::get_id();
        // On the main thread invoke runs at once; post waits for the loop.
        inline_ran = h.app->invoke([&] { return true; });
        // This runs only once the loop turns; it is checked after run returns, by which time it
        // has run.
        h.app->post([&] { posted_from_main = true; });
        worker = std::thread([&] {
            // From a worker, invoke hands the callable to the main thread, blocks until it ends
            // and returns its value: 41 + 1 gives 42, and worker_seen records the main thread's
            // id.
            worker_result = h.app->invoke([&] {
                worker_seen = std::this_thread::get_id();
                return 41 + 1;
            });
            try {
                // The exception thrown on the main thread is rethrown in the worker, where its
                // message "boom" is caught.
                h.app->invoke([]() -> int { throw std::runtime_error("boom"); });
            } catch (const std::exception& e) {
                worker_error = e.what();
            }
            // finish is posted last, after both invokes have returned, so the run ends only after
            // the worker's checks are recorded.
            h.app->post([&] {
                posted_seen = std::this_thread::get_id();
                h.finish();
            });
        });
    });
    // Joined after run returns; the worker's final post is what ends the run, so it has nothing
    // left to do.
    worker.join();
    EXPECT_TRUE(inline_ran);
    EXPECT_TRUE(posted_from_main);
    EXPECT_EQ(worker_result, 42);
    EXPECT_EQ(worker_seen, main_id);
    EXPECT_EQ(posted_seen, main_id);
    EXPECT_EQ(worker_error, "boom");
}

// Work posted from two threads at once runs in each thread's order, and an item that waits in a
// nested loop (as a modal wait does) still sees the items posted after it run.
TEST(PlatformThreads, PostedWorkKeepsEachThreadsOrderAndRunsInsideNestedLoops) {
    Harness h;
    // 2000 items per worker make interleaving between the two threads likely.
    constexpr int kEach = 2000;
    std::vector<int> seen[2];  // main thread only
    bool nested_saw_later = false;
    std::vector<std::string> order;
    std::thread workers[2];
    h.run([&] {
        for (int t = 0; t < 2; ++t)
            workers[t] = std::thread([&, t] {
                // Each item captures t and i by value; seen is written only by posted items, which
                // run on the main thread.
                for (int i = 0; i < kEach; ++i) h.app->post([&, t, i] { seen[t].push_back(i); });
            });
        // Both workers are joined inside run, so all 4000 items are queued before anything below
        // is posted and before the loop runs any of them.
        for (auto& w : workers) w.join();
        // This item posts another and then spins a nested loop until that one has run, as a modal
        // wait would.
        h.app->post([&] {
            bool later = false;
            h.app->post([&] {
                order.push_back("posted in the nested loop's caller");
                later = true;
            });
            while (!later) g_main_context_iteration(nullptr, TRUE);
            nested_saw_later = true;
            h.finish();
        });
        // Posted before the outer item runs, so it sits ahead of the inner item in the queue; the
        // nested loop runs it first, which gives the expected order below.
        h.app->post([&] { order.push_back("queued behind the nested loop's caller"); });
    });
    // iota fills 0..1999, the order in which each worker posted its items.
    std::vector<int> in_order(kEach);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(seen[0], in_order);
    EXPECT_EQ(seen[1], in_order);
    EXPECT_TRUE(nested_saw_later);
    // Whatever runs inside the nested loop runs in the order it was posted.
    EXPECT_EQ(order, (std::vector<std::string>{"queued behind the nested loop's caller",
                                               "posted in the nested loop's caller"}));
}

// The application pages are served with their media type, also to their own CORS-mode loads
// (CSS mask images are fetched that way); a remote page can neither load them nor navigate
// to them, and the asset table is never asked for it.
TEST(PlatformSchemes, AppPagesServeTheirTypeAndStayOutOfReachOfRemotePages) {
    Pages pages;
    // pic.png is loaded twice, once plainly and once with crossorigin=anonymous, which makes a
    // CORS-mode request; onerror sets -1 so a refused CORS load ends the wait instead of hanging
    // it.
    pages.files["/index.html"] = {
        "<!doctype html><img id=i src='/pic.png' onload='window.__img=this.naturalWidth'>"
        "<img crossorigin=anonymous src='/pic.png?cors' onload='window.__cors=this.naturalWidth' "
        "onerror='window.__cors=-1'>",
        "text/html"};
    pages.files["/pic.png"] = {kPng, "image/png"};
    pages.files["/settings.html"] = {"<!doctype html><p>settings</p>", "text/html"};
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
    int port = server.bind_to_any_port("127.0.0.1");
    server.Get("/remote", [](const httplib::Request&, httplib::Response& res) {
        // The remote page tries to load an image from the app scheme and, once that fails, tries
        // after 10 ms to navigate to the app's settings page.
        res.set_content(R"(<!doctype html><body><script>
const img = new Image();
img.onload = () => { window.__remote = 'loaded'; };
img.onerror = () => { window.__remote = 'blocked'; setTimeout(() => { location.href = 'qmapp://localhost/settings.html'; }, 10); };
img.src = 'qmapp://localhost/secret.png';
</script></body>)",
                        "text/html");
    });
    std::thread server_thread([&] { server.listen_after_bind(); });

    Harness h(pages);
    Json local, remote;
    std::string remote_url;
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        Window* w = *h.app->create_window("main", o);
        // Waits until both images have settled; for the 1x1 PNG naturalWidth is 1.
        h.wait_for(*w, "window.__img && window.__cors ? [document.contentType, window.__img, window.__cors] : null",
                   [&](Json r) {
                       local = r;
                       WindowOptions ro;
                       ro.url = "http://127.0.0.1:" + std::to_string(port) + "/remote";
                       Window* rw = *h.app->create_window("window-1", ro);
                       // Either image handler sets __remote; 'blocked' also starts the navigation
                       // attempt the timer below waits out.
                       h.wait_for(*rw, "window.__remote ?? null", [&, rw](Json r2) {
                           remote = r2;
                           // Give the navigation attempt time to be refused.
                           g_timeout_add(
                               700,
                               +[](gpointer d) -> gboolean {
                                   (*static_cast<std::function<void()>*>(d))();
                                   // The timer deletes its own heap function and returns
                                   // G_SOURCE_REMOVE, so it fires once and frees its copy.
                                   delete static_cast<std::function<void()>*>(d);
                                   return G_SOURCE_REMOVE;
                               },
                               new std::function<void()>([&, rw] {
                                   // An unchanged /remote address after the delay shows the
                                   // navigation to the app page never took place.
                                   remote_url = rw->url();
                                   h.finish();
                               }));
                       });
                   });
    });
    server.stop();
    server_thread.join();
    // Served as text/html, and both image loads, plain and CORS, produced width 1.
    EXPECT_EQ(local, (Json{"text/html", 1, 1}));
    EXPECT_EQ(remote, "blocked");
    EXPECT_EQ(remote_url, "http://127.0.0.1:" + std::to_string(port) + "/remote");
    // Each path the asset table was asked for is listed; neither the secret image nor the settings
    // page may appear, so the refusal comes before any lookup.
    for (const auto& key : *pages.asked) {
        EXPECT_NE(key, "/secret.png");
        EXPECT_NE(key, "/settings.html");
    }
}

// An asynchronous scheme answered from a worker sees the page's Range header and streams
// its status, headers and body back; an unset qmlocal answers 404.
TEST(PlatformSchemes, AsyncSchemeAnswersFromAnotherThread) {
    Pages pages;
    // The page fetches with a Range header for bytes 2-4 and records status, Content-Range and
    // body, or the error text if the fetch fails.
    pages.files["/index.html"] = {R"(<!doctype html><script>
Promise.all([
  fetch('qmtest://files/a.txt', {headers: {Range: 'bytes=2-4'}}).then(async r => [r.status, r.headers.get('content-range'), await r.text()]),
]).then(r => { window.__r = r; }, e => { window.__r = String(e); });
</script>)",
                                  "text/html"};
    Harness h(pages);
    std::vector<std::thread> workers;
    SchemeRequest seen;
    h.app->register_scheme(
        "qmtest",
        [&](SchemeRequest req, SchemeResponder res) {
            // The request is copied so its URI, method and window label can be checked after the
            // run.
            seen = req;
            // The handler returns at once after moving the responder into a worker, which answers
            // later; the workers are kept and joined after run.
            workers.emplace_back([range = req.header("range").value_or(""), res = std::move(res)]() mutable {
                SchemeResponse r;
                // The page's origin differs from qmtest, so Access-Control-Allow-Origin lets the
                // fetch succeed and Expose-Headers lets script read Content-Range.
                r.status = 206;
                r.content_type = "text/plain";
                r.headers = {{"Content-Range", "bytes 2-4/10"},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Access-Control-Expose-Headers", "Content-Range"}};
                // "234" is sent only when the Range header arrived exactly as the page set it;
                // anything else gives "wrong" and fails the comparison.
                std::string body = range == "bytes=2-4" ? "234" : "wrong";
                r.stream_length = static_cast<std::int64_t>(body.size());
                // Each call copies up to buffer.size() bytes from position at and advances it;
                // once at reaches the end it returns 0. For the 3-byte body and a larger buffer
                // the first call returns 3, the next 0.
                r.stream = [body, at = std::size_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
                    const std::size_t n = std::min(buffer.size(), body.size() - at);
                    body.copy(buffer.data(), n, at);
                    at += n;
                    return n;
                };
                res.respond(std::move(r));
            });
        },
        true);
    Json result;
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        Window* w = *h.app->create_window("main", o);
        h.wait_for(*w, "window.__r ?? null", [&](Json r) {
            result = r;
            h.finish();
        });
    });
    for (auto& t : workers) t.join();
    // The outer array is Promise.all's result, holding the single fetch's entry.
    EXPECT_EQ(result, (Json{Json{206, "bytes 2-4/10", "234"}})) << result.dump();
    EXPECT_EQ(seen.uri, "qmtest://files/a.txt");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.window_label, "main");
}

// A script-opened popup at the very same address as its opener: each page's calls are
// still told apart and carry their own window label.
TEST(PlatformWindows, PopupsAreWindowsOfTheirOwnOnTheChannel) {
    Pages pages;
    // Only the page without an opener opens a popup, so the popup at the same address does not
    // open another; both pages then call 'who'.
    pages.files["/index.html"] = {R"(<!doctype html><script>
if (!window.opener) window.open(location.href, '_blank', 'width=500,height=400');
__QUILLOMAR_IPC__.invoke('who', null).then(v => { window.__who = v; }, e => { window.__who = 'error: ' + e; });
</script>)",
                                  "text/html"};
    Harness h(pages);
    std::vector<std::string> requested;
    std::vector<std::string> labels_seen;
    // Every call is allowed and answered with the caller's window label and URL, so each page
    // records how the channel saw it.
    h.app->set_command_check([](const CallOrigin&) -> Result<void> { return {}; });
    h.app->set_command_handler([](Call c, Reply r) { r.ok(c.window_label + " " + c.url); });
    Json main_who, popup_who;
    bool duplicate_refused = false;
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        // The popup is created as window-N, N being the number of requests so far, with the
        // request's related_view passed through; returning the window hands it to the popup, and
        // nullptr when creation fails.
        o.hooks.new_window = [&](Window&, const NewWindowRequest& req) -> Window* {
            requested.push_back(req.url);
            WindowOptions po;
            po.related_view = req.related_view;
            auto w = h.app->create_window("window-" + std::to_string(requested.size()), po);
            if (!w) return nullptr;
            // Waits for the popup's answer and then main's, so both calls have completed before
            // the labels are read.
            h.wait_for(**w, "window.__who ?? null", [&](Json v) {
                popup_who = v;
                h.wait_for(*h.app->window("main"), "window.__who ?? null", [&](Json m) {
                    main_who = m;
                    labels_seen = h.app->window_labels();
                    // window-1 is destroyed, and the check runs on a later loop turn, where its
                    // label must be gone from the App.
                    h.app->window("window-1")->destroy();
                    h.app->post([&] {
                        labels_seen.push_back(h.app->window("window-1") ? "still there" : "gone");
                        h.finish();
                    });
                });
            });
            return *w;
        };
        // The address is kept and cleared so main is created empty; script window opening is
        // enabled before navigating, so it applies when the page's script runs.
        const std::string page = o.url;
        o.url.clear();
        auto main = h.app->create_window("main", o);
        ASSERT_TRUE(main);
        // The app lets only a click open windows; this page opens its popup by script.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(web_view(**main)),
                                                                      TRUE);
        (*main)->navigate(page);
        // A second "main" while one exists must fail to be created.
        duplicate_refused = !h.app->create_window("main", WindowOptions{});
    });
    EXPECT_TRUE(duplicate_refused);
    // A single request shows the popup did not open another window.
    EXPECT_EQ(requested, (std::vector<std::string>{"qmapp://localhost/index.html"}));
    EXPECT_EQ(main_who, "main qmapp://localhost/index.html");
    EXPECT_EQ(popup_who, "window-1 qmapp://localhost/index.html");
    EXPECT_EQ(labels_seen, (std::vector<std::string>{"main", "window-1", "gone"}));
}

// The navigation hook can refuse a navigation; page loads are reported with the address.
TEST(PlatformWindows, NavigationHookDecidesAndLoadsAreReported) {
    Pages pages;
    // The page embeds a frame and after 50 ms tries to move to blocked.html, setting __tried right
    // after the attempt.
    pages.files["/index.html"] = {
        "<!doctype html><iframe src='/frame.html'></iframe><script>"
        "setTimeout(() => { location.href = '/blocked.html'; window.__tried = true; }, 50);</script>",
        "text/html"};
    pages.files["/blocked.html"] = {"<!doctype html>blocked", "text/html"};
    pages.files["/frame.html"] = {"<!doctype html>frame", "text/html"};
    Harness h(pages);
    std::vector<std::pair<std::string, bool>> asked;
    std::vector<std::string> loads;
    std::string final_url;
    h.run([&] {
        WindowOptions o;
        o.url = "qmapp://localhost/index.html";
        // Records each URL with its main-frame flag; any URL containing "blocked" is refused,
        // every other one allowed.
        o.hooks.navigation = [&](Window&, const NavigationRequest& r) {
            asked.emplace_back(r.url, r.main_frame);
            return r.url.find("blocked") == std::string::npos;
        };
        // Only Finished events are kept; the expected list holds just index.html, so the frame's
        // load is not reported.
        o.hooks.page_load = [&](Window&, LoadEvent e, std::string_view uri) {
            if (e == LoadEvent::Finished) loads.emplace_back(uri);
        };
        Window* w = *h.app->create_window("main", o);
        // After the attempt, a 500 ms timer gives a navigation time to take effect before the URL
        // is read.
        h.wait_for(*w, "window.__tried ? true : null", [&, w](Json) {
            g_timeout_add(
                500,
                +[](gpointer d) -> gboolean {
                    (*static_cast<std::function<void()>*>(d))();
                    delete static_cast<std::function<void()>*>(d);
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>([&, w] {
                    final_url = w->url();
                    h.finish();
                }));
        });
    });
    // index.html and blocked.html were asked for in the main frame, frame.html as a sub-frame.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"qmapp://localhost/index.html", true},
                                                                {"qmapp://localhost/frame.html", false},
                                                                {"qmapp://localhost/blocked.html", true}}));
    EXPECT_EQ(final_url, "qmapp://localhost/index.html");
    EXPECT_EQ(loads, (std::vector<std::string>{"qmapp://localhost/index.html"}));
}

// A download goes where the hook decides, and the hook hears of its end.
TEST(PlatformWindows, DownloadsGoWhereTheHookDecides) {
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
    int port = server.bind_to_any_port("127.0.0.1");
    // /page moves to /file by script, and the Content-Disposition header on /file turns it into a
    // download.
    server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><script>location.href = '/file';</script>", "text/html");
    });
    server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
        res.set_content("downloaded bytes", "application/octet-stream");
    });
    std::thread server_thread([&] { server.listen_after_bind(); });
    // The process id in the name keeps concurrent runs from sharing the folder.
    auto dir = std::filesystem::temp_directory_path() / ("qm-dl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    Harness h;
    std::string url, suggested;
    // Starts as a failure so a download that never ends leaves an error to report.
    Result<std::string> finished = fail("not finished");
    h.run([&] {
        WindowOptions o;
        o.url = "http://127.0.0.1:" + std::to_string(port) + "/page";
        // decide_destination receives the suggested name from Content-Disposition and returns the
        // full target path; finished gets the saved path or an error and ends the run.
        o.hooks.download = [&](Window&, DownloadRequest& d) {
            url = d.url;
            d.decide_destination = [&](std::string_view name) -> std::optional<std::string> {
                suggested = name;
                return (dir / "saved.txt").string();
            };
            d.finished = [&](Result<std::string> r) {
                finished = r;
                h.finish();
            };
        };
        ASSERT_TRUE(h.app->create_window("main", o));
    });
    server.stop();
    server_thread.join();
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/file");
    EXPECT_EQ(suggested, "report.txt");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, (dir / "saved.txt").string());
    std::ifstream in(dir / "saved.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "downloaded bytes");
    std::filesystem::remove_all(dir);
}

// The saved geometry of "main" is restored at creation, but not for a hidden window.
TEST(PlatformWindows, MainWindowStateIsRestoredOnlyWhenShown) {
    Harness h;
    // Saves a state for "main" sized 700x500, which differs from the 900x600 both windows ask for.
    WindowStates states{{"main", WindowState{700, 500, 30, 40, false, false}}};
    // Saved before the run so the window creations below can find it in the config folder.
    ASSERT_TRUE(save_window_states(h.app->dirs().config, states));
    Size shown{}, hidden{};
    h.run([&] {
        WindowOptions hidden_opts;
        hidden_opts.visible = false;
        hidden_opts.inner_size = {900, 600};
        Window* w = *h.app->create_window("main", hidden_opts);
        // A hidden window keeps the size it asked for.
        hidden = w->inner_size();
        w->destroy();
        // The second window is made on a later loop turn, after the first is destroyed, so the
        // "main" label is free again.
        h.app->post([&] {
            WindowOptions o;
            o.inner_size = {900, 600};
            Window* w2 = *h.app->create_window("main", o);
            // A visible "main" gets the saved 700x500 instead of the requested size.
            shown = w2->inner_size();
            h.finish();
        });
    });
    EXPECT_EQ(hidden.width, 900);
    EXPECT_EQ(hidden.height, 600);
    EXPECT_EQ(shown.width, 700);
    EXPECT_EQ(shown.height, 500);
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// Close requests go to the window-event handler, which may keep a window; resizes report
// the physical inner size.
TEST(PlatformWindows, CloseRequestsAndResizesReachTheWindowEventHandler) {
    testing::Harness h;
    std::vector<std::string> events;
    Size resized{};
    // Registered before run so it sees every window's events from creation on.
    h.app->on_window_event([&](Window& w, WindowEvent& e) {
        switch (e.kind) {
            case WindowEvent::CloseRequested:
                events.push_back("close " + w.label());
                // main is kept and hidden instead of closed; any other window closes and is
                // destroyed.
                if (w.label() == "main") {
                    e.prevent_close = true;
                    w.hide();
                }
                break;
            case WindowEvent::Destroyed: events.push_back("destroyed " + w.label()); break;
            case WindowEvent::Resized:
                if (w.label() == "main") resized = e.physical_size;
                break;
            default: break;
        }
    });
    bool main_visible = true, main_exists = false, other_exists = true;
    h.run([&] {
        WindowOptions o;
        o.inner_size = {640, 480};
        Window* main = *h.app->create_window("main", o);
        ASSERT_TRUE(h.app->create_window("window-1", o));
        // This resize must reach the handler as the Resized event checked at the end.
        main->set_inner_size({700, 500});
        // Schedules fn to run once after ms milliseconds, holding it on the heap and deleting it
        // after it runs.
        auto later = [](guint ms, std::function<void()> fn) {
            g_timeout_add(
                ms,
                +[](gpointer d) -> gboolean {
                    (*static_cast<std::function<void()>*>(d))();
                    delete static_cast<std::function<void()>*>(d);
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(fn)));
        };
        // The first 500 ms let the resize arrive; the second let both closes be handled before the
        // windows are examined.
        later(500, [&, later] {
            // gtk_window_close issues a close request, as a window's close button does, so it goes
            // through the handler.
            gtk_window_close(gtk_window(*h.app->window("main")));
            gtk_window_close(gtk_window(*h.app->window("window-1")));
            later(500, [&] {
                Window* m = h.app->window("main");
                main_exists = m != nullptr;
                // A missing window counts as not visible.
                main_visible = m && m->is_visible();
                other_exists = h.app->window("window-1") != nullptr;
                h.finish();
            });
        });
    });
    EXPECT_TRUE(main_exists);
    EXPECT_FALSE(main_visible);
    EXPECT_FALSE(other_exists);
    // The kept main window is destroyed only when the application ends.
    EXPECT_EQ(events,
              (std::vector<std::string>{"close main", "close window-1", "destroyed window-1", "destroyed main"}));
    EXPECT_EQ(resized.width, 700);
    EXPECT_EQ(resized.height, 500);
}

}  // namespace
}  // namespace quillomar::platform

namespace quillomar::platform {
namespace {

// Cookies live in the app's data folder, so a later run is still signed in.
TEST(PlatformWebsiteData, CookiesOutliveTheRun) {
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
    int port = server.bind_to_any_port("127.0.0.1");
    // Starts as "none"; after /check it holds the request's Cookie header, or an empty string when
    // none was sent.
    std::string seen_cookie = "none";
    server.Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "sid=abc123; Max-Age=3600; Path=/");
        res.set_content("<!doctype html>set", "text/html");
    });
    // Runs on the server thread; seen_cookie is read only after that thread is joined.
    server.Get("/check", [&](const httplib::Request& req, httplib::Response& res) {
        seen_cookie = req.get_header_value("Cookie");
        res.set_content("<!doctype html>check", "text/html");
    });
    std::thread server_thread([&] { server.listen_after_bind(); });
    auto root = std::filesystem::temp_directory_path() / ("qm-data-" + std::to_string(getpid()));
    // Both visits use these folders under a pid-named root, so the second Harness finds the first
    // one's website data.
    AppDirs dirs{root / "config", root / "data", root / "cache", root / "autostart"};
    // Each visit builds its own Harness, a separate run, and ends at the first finished page load.
    auto visit = [&](const std::string& path) {
        testing::Harness h({}, dirs);
        h.run([&] {
            WindowOptions o;
            o.url = "http://127.0.0.1:" + std::to_string(port) + path;
            o.hooks.page_load = [&](Window&, LoadEvent e, std::string_view) {
                if (e == LoadEvent::Finished) h.finish();
            };
            ASSERT_TRUE(h.app->create_window("main", o));
        });
    };
    // Max-Age of 3600 gives the cookie a lifetime, so it is stored beyond the run rather than kept
    // only for the session.
    visit("/set");
    visit("/check");
    server.stop();
    server_thread.join();
    EXPECT_EQ(seen_cookie, "sid=abc123");
    // The cookie store must sit in the data folder under webkit.
    EXPECT_TRUE(std::filesystem::exists(root / "data" / "webkit" / "cookies.sqlite"));
    std::filesystem::remove_all(root);
}

// A run killed mid-write leaves temporary files in the program's own folders; the next start
// clears them away and keeps everything else.
TEST(PlatformStart, ClearsTheTemporaryFilesOfAKilledRunFromItsOwnFolders) {
    auto root = std::filesystem::temp_directory_path() / ("qm-leftovers-" + std::to_string(getpid()));
    AppDirs dirs{root / "config", root / "data", root / "cache", root / "autostart"};
    // Each seeded folder gets this leftover next to a real prefs.json; the start must remove only
    // the leftover.
    const std::string leftover = ".prefs.json.quillomar-0b6f3c1e-5d2a-4c8b-9e7f-1a2b3c4d5e6f";
    // Only config, data and cache are seeded; the autostart folder is left untouched.
    for (const auto& dir : {dirs.config, dirs.data, dirs.cache}) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / leftover) << "half";
        std::ofstream(dir / "prefs.json") << "{}";
    }
    bool cleared = false;
    testing::Harness h({}, dirs);
    // The clearing has already happened by the time run's callback runs, so the files are checked
    // here.
    h.run([&] {
        cleared = true;
        for (const auto& dir : {dirs.config, dirs.data, dirs.cache})
            cleared =
                cleared && !std::filesystem::exists(dir / leftover) && std::filesystem::exists(dir / "prefs.json");
        h.finish();
    });
    EXPECT_TRUE(cleared);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quillomar::platform
