// Runs a real App under the test display: the body starts when the loop is ready, the
// test ends with finish() or fails after a time limit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app.hpp"
#include "platform/native.hpp"  // the tests reach the toolkit behind App and Window

namespace quillomar::platform::testing {

inline std::string unique_app_id() {
    static int n = 0;
    return "app.quillomar.test.p" + std::to_string(getpid()) + "n" + std::to_string(++n);
}

// A tiny asset table for the application page scheme.
struct Pages {
    std::map<std::string, Asset> files;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    AssetLookup lookup() const {
        auto f = files;
        auto a = asked;
        return [f, a](std::string_view key) -> std::optional<Asset> {
            a->emplace_back(key);
            auto it = f.find(std::string(key));
            if (it == f.end()) return std::nullopt;
            return it->second;
        };
    }
};

struct Harness {
    std::unique_ptr<App> app;
    ~Harness() { alive.reset(); }

    explicit Harness(const Pages& pages = {}, std::optional<AppDirs> dirs = std::nullopt) {
        AppOptions o;
        o.app_id = unique_app_id();
        o.app_pages = pages.lookup();
        o.persist_website_data = dirs.has_value();
        if (dirs) o.dirs = *dirs;
        app = std::make_unique<App>(std::move(o));
    }

    // Runs the loop; `body` runs once it is ready. Fails the test after `limit`.
    void run(std::function<void()> body, std::chrono::seconds limit = std::chrono::seconds(40)) {
        app->on_run_event([this, body](App&, RunEvent e) {
            if (events) events(e);
            if (e == RunEvent::Ready) body();
        });
        guint timer = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Harness*>(data);
                self->timed_out = true;
                self->app->exit(1);
                return G_SOURCE_REMOVE;
            },
            this);
        app->run({"display_tests"});
        if (!timed_out) g_source_remove(timer);
        EXPECT_FALSE(timed_out) << "the test did not finish in time";
    }
    void finish() { app->exit(0); }

    // Evaluates `expr` in `w` every 50 ms until it gives something other than null.
    void wait_for(Window& w, std::string expr, std::function<void(Json)> then) {
        auto label = w.label();
        auto attempt = std::make_shared<std::function<void()>>();
        std::weak_ptr<bool> alive_token = alive;
        // The pending evaluation or timer holds the retry; holding itself would leak it.
        std::weak_ptr<std::function<void()>> self = attempt;
        *attempt = [this, label, expr, then, self, alive_token] {
            // Retries left over from an earlier test in this process do nothing.
            if (alive_token.expired()) return;
            Window* win = app->window(label);
            if (!win) return;
            win->eval(expr, [then, attempt = self.lock(), alive_token](Result<Json> r) {
                if (alive_token.expired()) return;
                if (r && !r->is_null()) {
                    then(*r);
                    return;
                }
                g_timeout_add_full(
                    G_PRIORITY_DEFAULT, 50,
                    +[](gpointer d) -> gboolean {
                        (**static_cast<std::shared_ptr<std::function<void()>>*>(d))();
                        return G_SOURCE_REMOVE;
                    },
                    new std::shared_ptr<std::function<void()>>(attempt),
                    +[](gpointer d) { delete static_cast<std::shared_ptr<std::function<void()>>*>(d); });
            });
        };
        (*attempt)();
    }

    bool timed_out = false;
    std::function<void(RunEvent)> events;  // sees every run event
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Opens the main window at the index page and gives what the page leaves in `__results`.
inline Json page_results(Harness& h, std::chrono::seconds limit = std::chrono::seconds(40)) {
    Json results;
    h.run(
        [&] {
            WindowOptions o;
            o.url = "qmapp://localhost/index.html";
            auto w = h.app->create_window("main", o);
            ASSERT_TRUE(w);
            h.wait_for(**w, "window.__results ?? null", [&](Json r) {
                results = r;
                h.finish();
            });
        },
        limit);
    return results;
}

}  // namespace quillomar::platform::testing
