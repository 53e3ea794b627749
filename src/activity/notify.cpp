/*
 * Gives each notification a number from the Activity counter, records its click path under that
 * number and shows it through the Activity's notification server. A click hands the number back as
 * text: handle_click parses it, then takes and erases the recorded path on the main thread, and
 * open_path resolves the path against the site's start URL, navigates the main window and brings
 * it forward. Clicks reach handle_click only after init_notifications has given the desktop server
 * that callback.
 */
#include "activity/notify.hpp"

#include <cstdio>
#include <limits>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "ipc/context.hpp"
#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "platform/labels.hpp"
#include "platform/notifications.hpp"
#include "prefs/prefs.hpp"
#include "site/site.hpp"

namespace quillomar::activity {

std::int32_t next_notification_id(Activity& activity) {
    // Atomic arithmetic on signed integers wraps; the +1 on the old value is done unsigned
    // so that 2147483647 + 1 is not an overflow.
    const std::int32_t old = activity.next_notification_id.fetch_add(1);
    // The counter starts at 0, so the first number is 1; an old value of 2147483647 becomes
    // 2147483648 unsigned and casts back to -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + 1u);
}

std::optional<std::int32_t> parse_notification_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The cap of 2^31 lets "-2147483648" through (magnitude 2147483648) and stops long digit
        // strings before the int64 can overflow; "2147483648" without a minus passes here and
        // fails the range check below.
        if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<Url> click_url(const Url& start_url, std::string_view path) {
    // Rejecting "//" keeps a protocol-relative path from naming another host; the origin
    // comparison below catches any other join that still lands elsewhere.
    if (path.empty() || path.front() != '/' || path.starts_with("//")) return std::nullopt;
    auto url = start_url.join(path);
    if (!url || url->origin() != start_url.origin()) return std::nullopt;
    return std::move(*url);
}

bool post(platform::App& app, const std::string& title, const std::string& body, const std::string& path) {
    return post(app.state<Activity>(), title, body, path);
}

bool post(Activity& activity, const std::string& title, const std::string& body, const std::string& path) {
    const std::int32_t n = next_notification_id(activity);
    {
        std::lock_guard lock(activity.click_targets_mu);
        // The path is stored before the notification shows, so a quick click finds it;
        // insert_or_assign lets a number reused after wrapping replace the older target.
        activity.click_targets.insert_or_assign(n, path);
    }
    // The identifier is the decimal number, which parse_notification_id reads back on a click.
    if (activity.notifications->available()) return activity.notifications->show(std::to_string(n), title, body);
    log_line("activity", "notification failed: no notification server");
    return false;
}

void open_path(platform::App& app, std::string_view path) {
    auto url = click_url(app.state<Site>().start_url, path);
    if (!url) return;
    // The href is captured by value for the main-thread task; with no main window nothing
    // navigates, but show_main is still requested.
    app.post([&app, href = url->href()] {
        if (auto* main = app.window(platform::kMainWindow)) main->navigate(href);
    });
    app.state<ipc::Events>().show_main();
}

void handle_click(platform::App& app, const std::string& identifier) {
    auto n = parse_notification_id(identifier);
    if (!n) return;
    app.post([&app, n = *n] {
        auto& activity = app.state<Activity>();
        std::optional<std::string> path;
        {
            std::lock_guard lock(activity.click_targets_mu);
            auto it = activity.click_targets.find(n);
            if (it != activity.click_targets.end()) {
                // Taking the path out means a second click on the same notification only brings
                // the window forward.
                path = std::move(it->second);
                activity.click_targets.erase(it);
            }
        }
        if (path)
            open_path(app, *path);
        else
            app.state<ipc::Events>().show_main();
    });
}

void schedule_test_notification(platform::App& app, std::chrono::milliseconds delay) {
    rt::runtime().spawn_blocking([&app, delay] {
        // When the sleep is cut short nothing is posted and nothing is printed.
        if (!rt::runtime().sleep_for(delay)) return;
        bool sent = false;
        // Only the agent preference is checked; when it is off, sent stays false and the line is
        // still printed.
        if (prefs::get(app.state<prefs::PrefsState>()).notify_agent)
            sent = post(app, "Quillomar test", "If you can read this, notifications work.", "/agent");
        std::fprintf(stderr, "[test-notify] sent=%s\n", sent ? "true" : "false");
        std::fflush(stderr);
    });
}

void init_notifications(platform::App& app) {
    platform::desktop_notifications().init(std::string(config::kProductName),
                                           [&app](const std::string& identifier) { handle_click(app, identifier); });
}

bool main_window_in_view(platform::MainWindowState& main, std::chrono::milliseconds limit) {
    // A busy or ended main loop answers "not looking" rather than holding the poll.
    auto facts = main.facts(limit);
    return facts && facts->visible && facts->focused;
}

}  // namespace quillomar::activity
