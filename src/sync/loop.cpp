// The sync loop, and the wake-up that callers give it.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

void wake(Sync& sync) {
    sync.links_dirty.exchange(true);
    sync.loop_wake.wake();
}

void add_loop(ipc::Context& ctx, Sync& sync, std::function<Deps()> make_deps) {
    // Made at the first pass: the records behind the dependencies are loaded by then.
    struct Made {
        std::optional<Deps> deps;
        std::optional<http::Client> client;
        bool failed = false;
    };
    auto made = std::make_shared<Made>();
    sync.loop_wake = ctx.loop("sync", kPeriod, [&sync, made, make_deps](std::stop_token stop) {
        if (made->failed) return;
        if (!made->client) {
            try {
                http::ClientOptions options;
                options.total_timeout = kRequestTimeout;
                made->client.emplace(options);
            } catch (const std::exception& e) {
                log_line("sync", std::string("HTTP client: ") + e.what());
                made->failed = true;
                return;
            }
            made->deps.emplace(make_deps());
        }
        try {
            if (auto done = pass(sync, *made->deps, *made->client, stop); !done) log_line("sync", done.error());
        } catch (const std::exception& e) {
            // Nothing may end the loop: the next pass starts from the store as it is.
            log_line("sync", e.what());
        }
    });
}

}  // namespace quillomar::sync
