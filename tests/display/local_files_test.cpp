// Files of bound folders in the real web view: pictures, ranges, audio and video through the
// loopback media route, thumbnails on `qmlocal`, the window check against outside pages,
// and change notices from the folder watcher.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bridge/bridge.hpp"
#include "core/env.hpp"
#include "display/display_harness.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "folders/watcher.hpp"
#include "app/local_scheme.hpp"
#include "app/program.hpp"
#include "app/windows.hpp"
#include "localfiles/hash.hpp"
#include "support/temp_dir.hpp"
#include "support/test_utils.hpp"

namespace quillomar {
namespace {

using platform::testing::Harness;
using platform::testing::Pages;

// A fixed binding id used both as the in-memory key and inside every expected URL, so those URLs
// can be spelled out in full.
constexpr const char* kBinding = "3f1c2a8e-5b7d-4c9a-8e2f-1a2b3c4d5e6f";

// 1 s of a 440 Hz sine at 8 kHz, 16-bit mono.
std::string wav_bytes() {
    // 8000 samples of 2 bytes each make 16000 data bytes.
    const std::uint32_t rate = 8000, samples = rate, data = samples * 2;
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // Multi-byte fields are written little-endian by u32 and u16.
    out += "RIFF";
    // The RIFF size counts what follows this field: 36 header bytes plus 16000 data bytes, 16036.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    // Byte rate is 8000 samples/s × 2 bytes = 16000. The next two fields are the block align of 2
    // bytes and 16 bits per sample.
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
    return out;
}

void write_png(const std::filesystem::path& path, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    GError* error = nullptr;
    gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    // On success `error` stays null, so the message and the free are both guarded.
    ASSERT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
}

// An app set up like the real one: the records the local files read, the scheme, and a
// bound folder holding a picture, a tone, a short video and 1000 bytes of data.
struct LocalFilesApp {
    // Declared first, so the directory exists before the constructor writes files into it.
    test::TempDir folder{"qm-bound"};
    httplib::Server service;
    int service_port = 0;
    std::thread service_thread;
    Pages pages;
    std::unique_ptr<Harness> h;
    std::unique_ptr<app::Program> program;
    std::string data;

    LocalFilesApp() {
        write_png(folder.path() / "pic.png", 40, 30);
        std::ofstream(folder.path() / "tone.wav", std::ios::binary) << wav_bytes();
        // Byte i is i*7 % 251. For example, i = 100 gives 700 % 251 = 198. Neighbouring bytes
        // differ, so a wrong range offset shows up as a mismatch.
        for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7 % 251));
        std::ofstream(folder.path() / "data.bin", std::ios::binary) << data;
        const std::string make_video =
            "gst-launch-1.0 -q videotestsrc num-buffers=30 ! "
            "video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc ! webmmux ! "
            "filesink location='" +
            (folder.path() / "clip.webm").string() + "'";
        // 30 frames at 30 frames per second give one second of VP8 in WebM. A failure is reported
        // and setup continues.
        EXPECT_EQ(std::system(make_video.c_str()), 0) << "needs gst-launch-1.0 (gstreamer1.0-tools)";

        // Each connection serves at most one request before it is closed.
        service.set_keep_alive_max_count(1);
        service.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>service</title><body></body>", "text/html");
        });
        service_port = service.bind_to_any_port("127.0.0.1");
        service_thread = std::thread([this] { service.listen_after_bind(); });

        // The startup page goes straight on to its target.
        pages.files["/index.html"] = {"<!doctype html><script>location.replace(window.__QUILLOMAR_TARGET__)</script>",
                                      "text/html"};
        h = std::make_unique<Harness>(pages);
        auto& app = *h->app;
        // The service page is the app's site, so pages on it count as the app's own.
        auto site = Site::load_from(std::nullopt, service_url());
        EXPECT_TRUE(site) << site.error();
        program = std::make_unique<app::Program>(app, std::move(*site), std::nullopt);
        auto& bound = app.state<folders::Folders>();
        // The binding is only put into the in-memory records and never persisted.
        bound.bindings.emplace(kBinding, folders::Binding{folder.path(), "bound", 0});
    }
    ~LocalFilesApp() {
        service.stop();
        if (service_thread.joinable()) service_thread.join();
    }

    std::string service_url() const { return "http://127.0.0.1:" + std::to_string(service_port) + "/page"; }

    // Opens the main window as the app does and runs `then` once the service page has the bridge.
    void open_main(std::function<void(platform::Window&)> then) {
        // open_window is the app's own path for opening windows, unlike the raw create_window used
        // later for the outside window.
        auto w = windows::open_window(*h->app, *Url::parse(service_url()));
        ASSERT_TRUE(w) << w.error();
        // Waiting for readyState "complete" as well as the URL means that eval runs in the final
        // page, not in the page that redirects.
        h->wait_for(**w,
                    "location.href === " + json_quote(service_url()) +
                        " && document.readyState === 'complete' && window.quillomarRorovad ? true : null",
                    [then, w = *w](Json) { then(*w); });
    }
};

// The id wrapped in single quotes, ready to paste into the scripts as a JavaScript string literal.
const std::string kId = std::string("'") + kBinding + "'";

TEST(LocalFiles, PicturesRangesAndThumbnailsLoadInTheAppPage) {
    LocalFilesApp t;
    Json result;
    t.h->run([&] {
        t.open_main([&](platform::Window& w) {
            w.eval(R"(
window.__out = null;
(async () => {
  const api = window.quillomarRorovad;
  const load = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => resolve('error');
    img.src = src;
  });
  const out = {};
  out.picUrl = api.localFileUrl()" +
                   kId + R"(, 'pic.png');
  out.pic = await load(out.picUrl);
  const r = await fetch(api.localFileUrl()" +
                   kId + R"(, 'data.bin'), { headers: { Range: 'bytes=100-199' } });
  out.status = r.status;
  out.bytes = Array.from(new Uint8Array(await r.arrayBuffer()));
  const whole = await fetch(api.localFileUrl()" +
                   kId + R"(, 'data.bin'));
  out.wholeStatus = whole.status;
  out.wholeLength = (await whole.arrayBuffer()).byteLength;
  out.thumbUrl = api.localFileUrl()" +
                   kId + R"(, 'pic.png', 'thumb');
  out.thumb = await load(out.thumbUrl);
  out.missing = (await fetch(api.localFileUrl()" +
                   kId + R"(, 'nope.png'))).status;
  window.__out = out;
})();)");
            t.h->wait_for(w, "window.__out", [&](Json r) {
                result = r;
                t.h->finish();
            });
        });
    });
    // The result is null if the loop ended before the page wrote `__out`.
    ASSERT_TRUE(result.is_object()) << result.dump();
    // Files come over the loopback route on the app's own page; thumbnails stay on qmlocal.
    const auto pic_url = result["picUrl"].get<std::string>();
    EXPECT_TRUE(pic_url.starts_with("http://127.0.0.1:")) << pic_url;
    EXPECT_TRUE(pic_url.ends_with(std::string("/file/") + kBinding + "/pic.png")) << pic_url;
    EXPECT_EQ(result["pic"], "40x30");
    // 206 is the partial-content answer to the Range request.
    EXPECT_EQ(result["status"], 206);
    // (Content-Range itself is not exposed to a page of another origin.)
    Json expected = Json::array();
    // "bytes=100-199" is inclusive, so the expected array holds the 100 bytes at offsets 100 to
    // 199, taken from the same generated data.
    for (int i = 100; i < 200; ++i) expected.push_back(static_cast<unsigned char>(t.data[static_cast<std::size_t>(i)]));
    EXPECT_EQ(result["bytes"], expected);
    EXPECT_EQ(result["wholeStatus"], 200);
    EXPECT_EQ(result["wholeLength"], 1000);
    // Thumbnail URLs stay on the qmlocal scheme even on the app's page.
    EXPECT_EQ(result["thumbUrl"], std::string("qmlocal://localhost/thumb/") + kBinding + "/pic.png");
    // A picture of its own (PNG), however large the tool makes it.
    const auto thumb = result["thumb"].get<std::string>();
    // A result starting with "0x" would mean the image loaded with zero width. "error" means it
    // did not load at all.
    EXPECT_TRUE(thumb != "error" && !thumb.starts_with("0x")) << thumb;
    // A file name that is absent from the bound folder gets 404.
    EXPECT_EQ(result["missing"], 404);
}

TEST(LocalFiles, AudioAndVideoOfABoundFolderPlay) {
    LocalFilesApp t;
    Json result;
    t.h->run([&] {
        t.open_main([&](platform::Window& w) {
            w.eval(R"(
window.__out = null;
(async () => {
  const api = window.quillomarRorovad;
  const play = (tag, name) => new Promise((resolve) => {
    const el = document.createElement(tag);
    const seen = { src: api.localFileUrl()" +
                   kId + R"(, name) };
    el.muted = true;
    el.onloadedmetadata = () => { seen.duration = el.duration; };
    el.onerror = () => resolve(Object.assign(seen, { error: el.error ? el.error.code : -1 }));
    el.ontimeupdate = () => { if (el.currentTime > 0.2) { seen.advanced = true; resolve(seen); } };
    document.body.appendChild(el);
    el.src = seen.src;
    el.play().catch((e) => resolve(Object.assign(seen, { error: String(e) })));
  });
  window.__out = { audio: await play('audio', 'tone.wav'), video: await play('video', 'clip.webm') };
})();)");
            t.h->wait_for(w, "window.__out", [&](Json r) {
                result = r;
                t.h->finish();
            });
        });
    });
    ASSERT_TRUE(result.is_object()) << result.dump();
    // Both files are about one second long. Each must come from the loopback address, report a
    // duration over 0.5 s and play past 0.2 s without an error.
    for (const char* kind : {"audio", "video"}) {
        const Json& seen = result[kind];
        SCOPED_TRACE(kind);
        EXPECT_TRUE(seen["src"].get<std::string>().starts_with("http://127.0.0.1:")) << seen.dump();
        EXPECT_FALSE(seen.contains("error")) << seen.dump();
        // The default of 0.0 stands in when loadedmetadata never fired, so the check fails instead
        // of throwing.
        EXPECT_GT(seen.value("duration", 0.0), 0.5) << seen.dump();
        EXPECT_EQ(seen.value("advanced", false), true) << seen.dump();
    }
}

TEST(LocalFiles, OutsidePagesInANumberedWindowGetNoFilesAndNoMediaBase) {
    LocalFilesApp t;
    // A second server, separate from the app's service, plays the outside site.
    httplib::Server outside;
    outside.set_keep_alive_max_count(1);
    outside.Get("/outside", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>outside</title><body></body>", "text/html");
    });
    const int port = outside.bind_to_any_port("127.0.0.1");
    // The thread captures `outside` by reference, so the server is stopped and the thread joined
    // before either goes out of scope.
    std::thread outside_thread([&] { outside.listen_after_bind(); });
    // "localhost" is not one of the service's hosts: this page is not the app's.
    const std::string outside_url = "http://localhost:" + std::to_string(port) + "/outside";

    Json app_base, result;
    t.h->run([&] {
        t.open_main([&](platform::Window& main) {
            // The main window's media base is read first, to contrast it with the outside window,
            // which must have none.
            main.eval("window.__QUILLOMAR_MEDIA_BASE__", [&](Result<Json> base) {
                if (base) app_base = *base;
                // A numbered window with what the app puts into every window it opens.
                platform::WindowOptions o;
                o.url = outside_url;
                // The outside window gets the same bridge script as every app window, so any
                // difference in access comes from the page's origin.
                o.init_scripts.push_back(bridge::init_script());
                // The media base script is added only when the app gives one.
                if (auto media = shell::media_base_script(*t.h->app)) o.init_scripts.push_back(*media);
                auto w = t.h->app->create_window("window-1", std::move(o));
                ASSERT_TRUE(w) << w.error();
                t.h->wait_for(**w,
                              "location.href === " + json_quote(outside_url) +
                                  " && document.readyState === 'complete' && window.quillomarRorovad ? true : null",
                              [&, w = *w](Json) {
                                  w->eval(R"(
window.__out = null;
(async () => {
  const api = window.quillomarRorovad;
  const out = { base: typeof window.__QUILLOMAR_MEDIA_BASE__, wav: api.localFileUrl()" +
                                          kId + R"(, 'tone.wav') };
  try {
    const r = await fetch(api.localFileUrl()" +
                                          kId + R"(, 'data.bin'));
    out.fetch = r.status;
  } catch (e) { out.fetch = 'failed'; }
  out.pic = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('error');
    img.src = api.localFileUrl()" + kId + R"(, 'pic.png');
  });
  window.__out = out;
})();)");
                                  t.h->wait_for(*w, "window.__out", [&](Json r) {
                                      result = r;
                                      t.h->finish();
                                  });
                              });
            });
        });
    });
    outside.stop();
    outside_thread.join();
    // The app's page has the base; the outside page has neither the base nor the files.
    ASSERT_TRUE(app_base.is_string()) << app_base.dump();
    EXPECT_TRUE(app_base.get<std::string>().starts_with("http://127.0.0.1:"));
    ASSERT_TRUE(result.is_object()) << result.dump();
    // No media base is defined in the outside page.
    EXPECT_EQ(result["base"], "undefined");
    // Without a base, the file address the bridge gives falls back to the qmlocal scheme.
    EXPECT_EQ(result["wav"], std::string("qmlocal://localhost/file/") + kBinding + "/tone.wav");
    // Either a 404 or a network failure counts as refused.
    EXPECT_TRUE(result["fetch"] == 404 || result["fetch"] == "failed") << result.dump();
    // The picture must not load from the outside page.
    EXPECT_EQ(result["pic"], "error");
}

TEST(LocalFiles, AFileCreatedInABoundFolderReachesThePageAsFolderChange) {
    LocalFilesApp t;
    Json seen;
    t.h->run([&] {
        t.open_main([&](platform::Window& w) {
            w.eval(
                "window.__changes = []; window.quillomarRorovad.onFolderChange((p) => "
                "window.__changes.push(p.bindingId));",
                [&](Result<Json>) {
                    auto& app = *t.h->app;
                    // The watch starts only after the page has registered its listener, so the
                    // first notice cannot arrive before there is a handler.
                    folder_access::watch(app.state<folders::Folders>(), app.state<folder_access::FolderAccess>(),
                                         kBinding, folders::change_notice(t.program->context()));
                    // The new file is two directories down, so the notice must cover changes below
                    // the top level of the folder.
                    std::filesystem::create_directories(t.folder.path() / "deep" / "er");
                    std::ofstream(t.folder.path() / "deep" / "er" / "new.txt") << "x";
                    // Waits until at least one change has reached the page.
                    t.h->wait_for(w, "window.__changes.length ? window.__changes : null", [&](Json r) {
                        seen = r;
                        t.h->finish();
                    });
                });
        });
    });
    // Stop the watcher before the app goes.
    {
        // The watchers are cleared while holding their mutex, before `t` and its app are
        // destroyed.
        auto& bound = t.h->app->state<folders::Folders>();
        std::lock_guard lock(bound.watchers_mu);
        bound.watchers.clear();
    }
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    // The first notice carries the binding id of the watched folder.
    EXPECT_EQ(seen[0], kBinding);
}

}  // namespace
}  // namespace quillomar

namespace quillomar {
namespace {

// A busy page: 300 each of list_dir, hash_file and confirm_folder_access through the real
// dispatcher, and 200 thumbnails made by a tool that waits, all at once. A 1-byte hash_file
// sent in the middle answers while every thumbnail still waits (the tool is released only
// after that answer), so it never queues behind them; then everything finishes.
TEST(LocalFiles, CommandsAndFileAnswersKeepMovingUnderSlowThumbnailsAndManyCommands) {
    // A fake thumbnailer under the same name as the real tool; its directory is put first on PATH
    // below.
    test::TempDir bin{"qm-fake-tools"};
    const auto tool = bin.path() / "gdk-pixbuf-thumbnailer";
    const auto release = bin.path() / "release";
    // Bounded (60 s), so that a failing run leaves no tool waiting behind it.
    std::ofstream(tool) << "#!/bin/sh\n# -s SIZE INPUT OUTPUT\ni=0\nwhile [ ! -e '" << release.native()
                        << "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\ncp \"$3\" \"$4\"\n";
    // Owner read, write and execute, so the script can be run.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    test::EnvGuard guard;
    // The fake tool's directory comes first, so it is found before any real thumbnailer. If PATH
    // is unset, /usr/bin:/bin follows.
    guard.set("PATH", bin.path().native() + ":" + env::get_raw("PATH").value_or("/usr/bin:/bin"));

    // The app is built after PATH is changed.
    LocalFilesApp t;
    // 200 distinct copies, so each thumbnail request is for its own file.
    for (int i = 0; i < 200; ++i)
        std::filesystem::copy_file(t.folder.path() / "pic.png", t.folder.path() / ("t" + std::to_string(i) + ".png"));
    // The one-byte file that every timed hash_file reads.
    std::ofstream(t.folder.path() / "one.bin") << "1";
    auto& app = *t.h->app;
    // The check accepts every origin and all calls go to the real dispatcher, so the 900 calls
    // compete with the thumbnails for real.
    app.set_command_check([](const platform::CallOrigin&) -> Result<void> { return {}; });
    app.set_command_handler(
        [&t](platform::Call call, platform::Reply reply) { t.program->dispatch(std::move(call), std::move(reply)); });

    // `at_answer` captures the page state at the moment the timed hash answered under load.
    Json result, at_answer;
    t.h->run(
        [&] {
            t.open_main([&](platform::Window& w) {
                // The page times seven idle hashes and takes the middle one, idle[3] after
                // sorting. It then starts 200 thumbnails and 900 calls and times one more hash.
                // `__loaded` is written as soon as that hash answers.
                w.eval(R"(
window.__out = null;
window.__loaded = null;
(async () => {
  const api = window.quillomarRorovad, id = )" +
                       kId + R"(;
  const invoke = window.__QUILLOMAR_IPC__.invoke;
  const timed = async (f) => { const s = performance.now(); await f(); return performance.now() - s; };
  const idle = [];
  for (let i = 0; i < 7; i++) idle.push(await timed(() => api.hashFile(id, 'one.bin')));
  idle.sort((a, b) => a - b);
  const thumbs = [], calls = [];
  for (let i = 0; i < 200; i++)
    thumbs.push(fetch(api.localFileUrl(id, 't' + i + '.png', 'thumb')).then(r => r.status, () => 0));
  for (let i = 0; i < 300; i++) {
    calls.push(api.listDir(id, null));
    calls.push(api.hashFile(id, 'one.bin'));
    calls.push(invoke('confirm_folder_access', {}));
  }
  let thumbsDone = 0;
  thumbs.forEach(p => p.then(() => { thumbsDone++; }));
  const loaded = await timed(() => api.hashFile(id, 'one.bin'));
  window.__loaded = {thumbsDone};
  const statuses = await Promise.all(thumbs);
  const settled = await Promise.allSettled(calls);
  window.__out = {
    idle: idle[3], loaded,
    thumbs: statuses.filter(s => s === 200).length,
    calls: settled.filter(r => r.status === 'fulfilled').length,
    failure: String((settled.find(r => r.status === 'rejected') || {}).reason),
  };
})();)");
                // The release file is written only after `__loaded` appears. Every tool is
                // therefore still waiting while the timed hash runs, so `thumbsDone` must be 0.
                t.h->wait_for(w, "window.__loaded", [&](Json r) {
                    at_answer = r;
                    // Each fake tool checks for this file every 0.05 s, at most 1200 times (60 s),
                    // then copies its input to its output.
                    std::ofstream(release) << "go";
                    t.h->wait_for(w, "window.__out", [&](Json out) {
                        result = out;
                        t.h->finish();
                    });
                });
            });
        },
        std::chrono::seconds(100));
    ASSERT_TRUE(result.is_object()) << result.dump();
    // 300 rounds of three calls each make 900, and every one of them must be fulfilled.
    EXPECT_EQ(result["calls"], 900) << result.dump();
    EXPECT_EQ(result["thumbs"], 200) << result.dump();
    // `idle` is the median of seven idle timings, and `loaded` is the single hash timed under
    // load.
    const double idle = result["idle"].get<double>(), loaded = result["loaded"].get<double>();
    // The timings are only printed for reference; they are not asserted.
    std::printf("[ stress ] 1-byte hash_file idle %.1f ms, under load %.1f ms\n", idle, loaded);
    // The answer came while no thumbnail could have finished: it never waited for them.
    EXPECT_EQ(at_answer["thumbsDone"], 0) << at_answer.dump();
}

}  // namespace
}  // namespace quillomar
