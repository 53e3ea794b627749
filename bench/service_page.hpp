// The service's page for benchmarks that run the app's main window: a small page on a loopback
// port, and the startup page that sends the window on to it.
#pragma once

#include <httplib.h>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "display/display_harness.hpp"

namespace quillomar::bench {

struct ServicePage {
    httplib::Server server;
    std::thread thread;
    std::string url;
    platform::testing::Pages pages;

    ServicePage() {
        server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>service</title><body></body>", "text/html");
        });
        url = fmt::format("http://127.0.0.1:{}/page", server.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { server.listen_after_bind(); });
        pages.files["/index.html"] = {
            "<!doctype html><script>location.replace(window.__QUILLOMAR_TARGET__)</script>", "text/html"};
    }
    ~ServicePage() {
        server.stop();
        thread.join();
    }
};

}  // namespace quillomar::bench
