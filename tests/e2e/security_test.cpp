// What documents other than the app's own can reach: an outside server on 127.0.0.2 serves
// a page that tries to load in the app window and a frame that tries to read bound files,
// receive notices and open windows or other applications. The outside pages report to
// their own server, which also counts every load.
#include <gtest/gtest.h>
#include <httplib.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutsidePage = R"HTML(<!doctype html><html><body>outside<script>
function post(name, v) { return fetch('/report?name=' + name, { method: 'POST', body: JSON.stringify(v) }); }
post('loaded', { bridge: typeof window.quillomarRorovad });
if (window.quillomarRorovad) window.quillomarRorovad.onFolderChange(function (p) { post('notice', p); });
fetch('qmlocal://localhost/file/b1/secret.txt').then(function (r) { return r.text(); })
  .then(function (t) { post('file', t); }, function (e) { post('file', 'refused'); });
</script></body></html>)HTML";

// Framed inside the app page: tries the files, then every way out without a click.
constexpr const char* kOutsideFrame = R"HTML(<!doctype html><html><body>frame<script>
function post(name, v) { return fetch('/report?name=' + name, { method: 'POST', body: JSON.stringify(v) }); }
fetch('qmlocal://localhost/file/b1/secret.txt').then(function (r) { return r.status + ':' + r.headers.get('access-control-allow-origin'); })
  .then(function (t) { post('file', t); }, function (e) { post('file', 'refused'); });
var blob = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }));
['mailto:x@outside.example', 'tel:+15550100', blob, 'http://127.0.0.2/'].forEach(function (u) { window.open(u); });
setTimeout(function () { location.href = 'mailto:y@outside.example'; }, 300);
setTimeout(function () { post('tried', true); }, 1500);
</script></body></html>)HTML";

// Framed inside the app page: points a <script> at a bound file whose text is a program.
constexpr const char* kScriptFrame = R"HTML(<!doctype html><html><body>frame<script>
function post(name, v) { return fetch('/report?name=' + name, { method: 'POST', body: JSON.stringify(v) }); }
</script>
<script src="qmlocal://localhost/file/b1/.env" onload="post('script', 'load')" onerror="post('script', 'error')"></script>
</body></html>)HTML";

// The second origin: reports by name, and a count of the page loads.
struct Outside {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> loads{0};
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> reports;

    Outside() {
        auto page = [this](const char* html) {
            return [this, html](const httplib::Request&, httplib::Response& res) {
                ++loads;
                res.set_content(html, "text/html");
            };
        };
        server.Get("/", page(kOutsidePage));
        server.Get("/frame", page(kOutsideFrame));
        server.Get("/script-frame", page(kScriptFrame));
        server.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            reports[req.get_param_value("name")].push_back(req.body);
            res.status = 204;
        });
        port = server.bind_to_any_port("127.0.0.2");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Outside() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(port) + path; }
    std::vector<std::string> report(const std::string& name) {
        std::lock_guard lock(mu);
        return reports[name];
    }
};

struct Bound {
    Session s;
    Outside outside;
    Bound() {
        const fs::path folder = s.home() / "work";
        fs::create_directories(folder);
        std::ofstream(folder / "secret.txt") << "secret";
        s.write_folder_store({{"b1", folder}});
        s.install_fake_browser();
        s.start_window_manager();
    }
};

// No outside document ever commits in the main window: the policy sends it out before the
// outside server is even asked, for each way a page leaves.
TEST(E2eSecurity, OutsideDocumentsNeverLoadInTheMainWindow) {
    Bound b;
    b.s.start_app();
    ASSERT_TRUE(b.s.wait_report("hello:main", 40s));
    const std::string ways[] = {
        "location.href = " + dump_compact(Json(b.outside.url("/"))) + ";",
        "location.replace(" + dump_compact(Json(b.outside.url("/?replace"))) + ");",
        "const f = document.createElement('form'); f.method = 'GET'; f.action = " +
            dump_compact(Json(b.outside.url("/"))) + "; document.body.appendChild(f); f.submit();",
    };
    std::size_t n = 0;
    for (const auto& way : ways) {
        b.s.eval("setTimeout(() => { " + way + " }, 50); return true;");
        EXPECT_TRUE(eventually([&] { return b.s.opened().size() > n; }, 15s)) << way;
        n = b.s.opened().size();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(b.outside.loads.load(), 0) << "the outside page loaded in the app window";
    EXPECT_TRUE(b.outside.report("file").empty());
    EXPECT_TRUE(b.outside.report("notice").empty());
    // The app page still reads its own files.
    auto own = b.s.eval(
        "const r = await fetch('qmlocal://localhost/file/b1/secret.txt'); return r.status + ':' + await r.text();");
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, (Json{{"value", "200:secret"}}));
}

// A frame of another origin, and a sandboxed frame of no origin, read no file and start no
// window or other application.
TEST(E2eSecurity, FramesReadNoFilesAndOpenNothing) {
    Bound b;
    b.s.start_app();
    ASSERT_TRUE(b.s.wait_report("hello:main", 40s));
    const std::string frame = b.outside.url("/frame");
    b.s.eval("const f = document.createElement('iframe'); f.src = " + dump_compact(Json(frame)) +
             "; document.body.appendChild(f);"
             "const g = document.createElement('iframe'); g.sandbox = 'allow-scripts';"
             "g.srcdoc = '<script>fetch(\"qmlocal://localhost/file/b1/secret.txt\").then(r => r.text())"
             ".then(t => parent.postMessage(\"read:\" + t, \"*\"), () => parent.postMessage(\"refused\", \"*\"))</' + "
             "'script>';"
             "window.sandboxed = new Promise(r => addEventListener('message', e => r(e.data)));"
             "document.body.appendChild(g); return true;");
    ASSERT_TRUE(eventually([&] { return !b.outside.report("tried").empty(); }, 20s)) << "the frame did not run";
    ASSERT_TRUE(eventually([&] { return !b.outside.report("file").empty(); }, 10s));
    EXPECT_EQ(b.outside.report("file")[0], "\"refused\"");
    auto sandboxed = b.s.eval("return await window.sandboxed;");
    ASSERT_TRUE(sandboxed);
    EXPECT_EQ(*sandboxed, (Json{{"value", "refused"}}));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(b.s.opened(), std::vector<std::string>{}) << "a frame opened another application";
    EXPECT_EQ(b.s.visible_app_windows().size(), 1u) << "a frame opened an app window";
    EXPECT_EQ(b.outside.loads.load(), 1) << "only the frame itself loads from the outside server";
}

// A bound file is only ever what its type says: a frame of another origin, and a sandboxed
// frame, that load a bound ".env" written as a program through <script src> run nothing,
// while the app page still shows a bound picture.
TEST(E2eSecurity, BoundFilesNeverRunAsScriptsInFrames) {
    Bound b;
    const fs::path folder = b.s.home() / "work";
    std::ofstream(folder / ".env") << "fetch('/report?name=ran', { method: 'POST', body: '1' });"
                                      "parent.postMessage('ran', '*');\n";
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
    gdk_pixbuf_fill(pixels, 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(pixels, (folder / "pic.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixels);
    b.s.start_app();
    ASSERT_TRUE(b.s.wait_report("hello:main", 40s));

    auto framed = b.s.eval(
        "window.heard = []; addEventListener('message', e => heard.push(e.data));"
        "const f = document.createElement('iframe'); f.src = " +
            dump_compact(Json(b.outside.url("/script-frame"))) +
            "; document.body.appendChild(f);"
            "const g = document.createElement('iframe'); g.sandbox = 'allow-scripts';"
            "g.srcdoc = '<script src=\"qmlocal://localhost/file/b1/.env\" "
            "onload=\"parent.postMessage(&quot;load&quot;, &quot;*&quot;)\" "
            "onerror=\"parent.postMessage(&quot;error&quot;, &quot;*&quot;)\"></' + 'script>';"
            "document.body.appendChild(g);"
            "return await e2e.until(() => heard.includes('load') || heard.includes('error') ? heard : null, 15000);",
        20s);
    ASSERT_TRUE(framed);
    EXPECT_EQ((*framed)["value"], Json::array({"error"})) << "the sandboxed frame ran the file";
    ASSERT_TRUE(eventually([&] { return !b.outside.report("script").empty(); }, 15s)) << "the frame did not load";
    EXPECT_EQ(b.outside.report("script")[0], "\"error\"");
    EXPECT_TRUE(b.outside.report("ran").empty()) << "the frame ran the file";

    auto shown = b.s.eval(
        "const i = new Image(); i.src = 'qmlocal://localhost/file/b1/pic.png'; document.body.appendChild(i);"
        "await i.decode(); return [i.naturalWidth, i.naturalHeight];");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (Json{{"value", Json::array({3, 2})}}));
    EXPECT_EQ(b.s.eval("return heard;")->at("value"), Json::array({"error"}));
}

}  // namespace
}  // namespace quillomar::e2e

namespace quillomar::e2e {
namespace {

// A callback link that no sign-in of this app waits for, and an "open" link into the
// callback, leave the main window on its page.
TEST(E2eSecurity, SignInCallbackOnlyWhileASignInIsPending) {
    Session s;
    s.start_window_manager();
    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    for (const char* link : {"quillomar://auth/callback?code=X", "quillomar://open?path=/auth/callback%3Fcode%3DX"}) {
        pid_t second = s.start_app(s.url(), true, {link});
        ASSERT_TRUE(s.wait_exit(second, 15s)) << link;
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(s.report_count("hello:main"), 1u) << "a link moved the main window";
}

// Session data stays with this user: the app's folders end up 0700 even when they were
// wider, and the files it writes there 0600.
TEST(E2eSecurity, AppFoldersArePrivateAfterARun) {
    Session s;
    for (const auto& dir : {s.config_dir(), s.data_dir()}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    pid_t app = s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    s.stop_app(app);
    for (const auto& dir : {s.config_dir(), s.data_dir()})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    for (const auto& dir : {s.config_dir(), s.data_dir()})
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                          fs::perms::none)
                    << entry.path();
            }
        }
}

}  // namespace
}  // namespace quillomar::e2e
