// The service's page for benchmarks that run the app's main window: a small page on a loopback
// port, and the startup page that sends the window on to it.
#pragma once

#include <httplib.h>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "app/program.hpp"
#include "config/config.hpp"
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
        pages.files["/index.html"] = {"<!doctype html><script>location.replace(window.__QUILLOMAR_TARGET__)</script>",
                                      "text/html"};
    }
    ~ServicePage() {
        server.stop();
        thread.join();
    }
};

// The app's real command path for a page on a loopback port: the built-in authority with the
// capability a local development site gets, then the program's dispatcher.
struct RealBridge {
    config::acl::CommandAuthority authority = built_in();

    static config::acl::CommandAuthority built_in() {
        auto inner = config::run_inner({});
        if (!inner) throw std::runtime_error(inner.error());
        auto out = std::move(inner->authority);
        if (auto added = out.add_capability(config::dev_local_bridge_capability()); !added)
            throw std::runtime_error(added.error());
        return out;
    }

    RealBridge(platform::App& app, app::Program& program) {
        app.set_command_check([this](const platform::CallOrigin& origin) -> Result<void> {
            return authority.check_page(origin.command, origin.window_label, origin.window_label, origin.url);
        });
        app.set_command_handler([&program](platform::Call call, platform::Reply reply) {
            program.dispatch(std::move(call), std::move(reply));
        });
    }
};

}  // namespace quillomar::bench
