// A 200 MiB file of a bound folder fetched by the app's own page through `localFileUrl`'s
// address, against the same file from a plain loopback HTTP server (Python's http.server, a
// separate program) fetched by the same page, alternating, in the same run. While each
// transfer runs the page keeps making bridge calls: their p99 is set against the p99 of the
// same calls with nothing else going on. Also prints the UI process's memory growth.
// Needs a display (run through tests/support/with-display.sh, as `make bench` does).
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program.hpp"
#include "app/windows.hpp"
#include "display/display_harness.hpp"
#include "folders/folders.hpp"
#include "service_page.hpp"
#include "stats.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

// kSize is 200 MiB, 209,715,200 bytes; every drained transfer must report exactly this count.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 200 * kMiB;
constexpr int kRounds = 5;
// The binding key registered below and passed to localFileUrl in the page script.
constexpr const char* kBinding = "b7c1d2e3-0000-4000-8000-000000000001";

// Python's http.server on a free loopback port with a CORS header (the page is of another
// origin); answers its port, or 0.
pid_t start_plain_server(const std::filesystem::path& dir, int& port) {
    // The pipe carries the child's standard output back, which is where the script prints its
    // port.
    int info[2];
    if (::pipe(info) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(info[1], 1);
        ::close(info[0]);
        // The handler adds the CORS header to every response and drops request logging; binding
        // port 0 lets the system choose a free port, and the flush makes the port reach the pipe
        // at once.
        const char* script =
            "import http.server, sys, functools\n"
            "class H(http.server.SimpleHTTPRequestHandler):\n"
            "    def end_headers(self):\n"
            "        self.send_header('Access-Control-Allow-Origin', '*')\n"
            "        super().end_headers()\n"
            "    def log_message(self, *a): pass\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
            "print(s.server_address[1], flush=True)\n"
            "s.serve_forever()\n";
        ::execlp("python3", "python3", "-c", script, dir.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(info[1]);
    // Reads up to the newline; if execlp fails the child exits 127 without writing, the read sees
    // end of file, the line stays empty and atoi yields 0, which main reports.
    std::string line;
    char c;
    while (::read(info[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(info[0]);
    port = std::atoi(line.c_str());
    return pid;
}

// With a field name it takes that field of each element, such as each transfer's "ms"; without one
// it takes each element itself, as for the ping times.
std::vector<double> numbers(const Json& list, const char* field = nullptr) {
    std::vector<double> out;
    for (const auto& v : list) out.push_back(field ? v[field].get<double>() : v.get<double>());
    return out;
}

}  // namespace

int main() {
    test::TempDir folder("qm-bench-serving");
    {
        // Written one 1 MiB block at a time, each filled from its block index m, so blocks differ
        // and memory holds only one block.
        std::vector<char> block(kMiB);
        std::ofstream out(folder.path() / "big.bin", std::ios::binary);
        for (std::uint64_t m = 0; m < kSize / kMiB; ++m) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(m * 31 + i * 7);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int plain_port = 0;
    const pid_t plain = start_plain_server(folder.path(), plain_port);
    if (plain <= 0 || plain_port == 0) {
        fmt::print(stderr, "the plain server did not start (needs python3)\n");
        return 1;
    }

    bench::ServicePage service;
    const std::string& page = service.url;
    Json result;
    long rss_before = 0, peak = 0;
    {
        platform::testing::Harness h(service.pages);
        auto site = Site::load_from(std::nullopt, page);
        if (!site) return 1;
        app::Program program(*h.app, std::move(*site), std::nullopt);
        // Bridge pings go the whole way (page check, ACL, dispatcher), as the page's own calls do.
        bench::RealBridge bridge(*h.app, program);
        // Registered straight in the app's folder state before the window opens, so
        // localFileUrl(kBinding, 'big.bin') resolves to the temporary folder.
        h.app->state<folders::Folders>().bindings.emplace(kBinding, folders::Binding{folder.path(), "bound", 0});

        // Doubled braces are fmt escapes; {0}, {1} and {2} become kBinding, kRounds and the plain
        // port. The script takes 500 idle pings, drains our address once to warm up, then each
        // round drains the plain server and then our address, with pings running alongside into
        // busyPlain and busyOurs; window.__bench gets the results or an error object.
        const std::string script = fmt::format(R"(
window.__bench = null;
(async () => {{
  const api = window.quillomarRorovad;
  const drain = async (url) => {{
    const t = performance.now();
    const r = await fetch(url, {{ cache: 'no-store' }});
    if (!r.ok) throw new Error(url + ': ' + r.status);
    const reader = r.body.getReader();
    let bytes = 0;
    for (;;) {{ const {{ done, value }} = await reader.read(); if (done) break; bytes += value.byteLength; }}
    return {{ ms: performance.now() - t, bytes }};
  }};
  const ping = async () => {{
    const t = performance.now();
    try {{ await api.folderTargets(''); }} catch (e) {{}}
    return performance.now() - t;
  }};
  // Bridge calls one after another while `work` runs.
  const during = async (work, into) => {{
    let running = true;
    const calls = (async () => {{ while (running) into.push(await ping()); }})();
    try {{ return await work(); }} finally {{ running = false; await calls; }}
  }};
  const out = {{ ours: [], plain: [], idle: [], busyOurs: [], busyPlain: [], url: api.localFileUrl('{0}', 'big.bin') }};
  for (let i = 0; i < 500; ++i) out.idle.push(await ping());
  await drain(out.url);  // warm-up: starts the loopback route, fills the page cache
  for (let round = 0; round < {1}; ++round) {{
    out.plain.push(await during(() => drain('http://127.0.0.1:{2}/big.bin'), out.busyPlain));
    out.ours.push(await during(() => drain(out.url), out.busyOurs));
  }}
  window.__bench = out;
}})().catch((e) => {{ window.__bench = {{ error: String(e) }}; }});)",
                                               kBinding, kRounds, plain_port);
        // The whole page run is limited to 600 seconds.
        h.run(
            [&] {
                auto w = windows::open_window(*h.app, *Url::parse(page));
                if (!w) {
                    fmt::print(stderr, "no window: {}\n", w.error());
                    h.finish();
                    return;
                }
                // The expression yields null until the page is loaded and the bridge object
                // exists, so the callback runs only once both hold.
                h.wait_for(**w,
                           "location.href === " + json_quote(page) +
                               " && document.readyState === 'complete' && window.quillomarRorovad ? true : null",
                           [&, w = *w](Json) {
                               // The baseline is read and the peak reset just before the script
                               // starts, so the peak covers only the benchmark.
                               rss_before = bench::status_kib("VmRSS:");
                               bench::reset_peak();
                               w->eval(script);
                               h.wait_for(*w, "window.__bench", [&](Json r) {
                                   peak = bench::status_kib("VmHWM:");
                                   result = std::move(r);
                                   h.finish();
                               });
                           });
            },
            std::chrono::seconds(600));
    }
    ::kill(plain, SIGTERM);
    ::waitpid(plain, nullptr, 0);

    // A result that is not an object means the page never set window.__bench before the run ended.
    if (!result.is_object() || result.contains("error")) {
        fmt::print(stderr, "the page failed: {}\n", result.dump());
        return 1;
    }
    // Every transfer must have delivered the whole file, otherwise the rates below would mean
    // nothing.
    for (const char* kind : {"ours", "plain"})
        for (const auto& r : result[kind])
            if (r["bytes"].get<std::uint64_t>() != kSize) {
                fmt::print(stderr, "{}: {} bytes instead of {}\n", kind, r["bytes"].dump(), kSize);
                return 1;
            }
    const double ours = bench::median(numbers(result["ours"], "ms")) / 1000;
    const double plain_s = bench::median(numbers(result["plain"], "ms")) / 1000;
    // p99 of the idle pings and of the pings made during each kind of transfer.
    const double idle = bench::quantile(numbers(result["idle"]), 0.99);
    const double busy = bench::quantile(numbers(result["busyOurs"]), 0.99);
    const double busy_plain = bench::quantile(numbers(result["busyPlain"]), 0.99);
    const double mib = static_cast<double>(kSize) / kMiB;
    fmt::print("serving through WebKit, {} MiB, median of {} (address {}...)\n", kSize / kMiB, kRounds,
               result["url"].get<std::string>().substr(0, 22));
    fmt::print("  localFileUrl address: {:.3f} s, {:.0f} MiB/s\n", ours, mib / ours);
    fmt::print("  plain loopback server (python3 http.server): {:.3f} s, {:.0f} MiB/s\n", plain_s, mib / plain_s);
    // Both sides move the same bytes, so the time ratio plain_s / ours is our throughput over the
    // plain server's, e.g. 1.6 s against 2.0 s gives 0.80.
    fmt::print("  ratio localFileUrl / plain server throughput: {:.3f} (goal >= 0.8)\n", plain_s / ours);
    fmt::print("  bridge p99: idle {:.2f} ms, during our transfer {:.2f} ms, during the plain one {:.2f} ms\n", idle,
               busy, busy_plain);
    fmt::print("  ratio bridge p99 during transfer / idle: {:.2f} (goal <= 3)\n", busy / idle);
    // Growth is the peak minus the reading taken before the script, shown with its sign.
    fmt::print("  UI process memory: {:.1f} MiB before, peak {:.1f} MiB during ({:+.1f} MiB)\n", rss_before / 1024.0,
               peak / 1024.0, (peak - rss_before) / 1024.0);
    return 0;
}
