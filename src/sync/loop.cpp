// The sync loop on its own thread, and the wake-up that callers give it.
#include <exception>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "sync/sync.hpp"

namespace quillomar::sync {

void Notifier::notify() {
    {
        std::lock_guard lock(mu_);
        permit_ = true;
    }
    cv_.notify_one();
}

void Notifier::wait_for(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return permit_; });
    permit_ = false;
}

void wake(Sync& sync) {
    sync.links_dirty.exchange(true);
    sync.notifier.notify();
}

void run(Sync& sync, const Deps& deps, std::stop_token stop) {
    std::optional<http::Client> client;
    try {
        http::ClientOptions options;
        options.total_timeout = kRequestTimeout;
        client.emplace(options);
    } catch (const std::exception& e) {
        log_line("sync", std::string("HTTP client: ") + e.what());
        return;
    }
    while (!stop.stop_requested()) {
        try {
            if (auto done = pass(sync, deps, *client, stop); !done) log_line("sync", done.error());
        } catch (const std::exception& e) {
            // Nothing may end the loop: the next pass starts from the store as it is.
            log_line("sync", e.what());
        }
        // A wake-up during the pass is held as the permit and ends this wait at once.
        sync.notifier.wait_for(stop, kPeriod);
    }
}

void start(Sync& sync, Deps deps) {
    std::lock_guard lock(sync.loop_mu);
    if (sync.loop.joinable()) return;
    sync.loop = std::jthread([&sync, deps = std::move(deps)](std::stop_token stop) { run(sync, deps, stop); });
}

void stop(Sync& sync) {
    std::jthread loop;
    {
        std::lock_guard lock(sync.loop_mu);
        loop = std::move(sync.loop);
    }
    if (!loop.joinable()) return;
    loop.request_stop();
    loop.join();
}

}  // namespace quillomar::sync
