// Desktop notifications of the program and what a click on one opens.
//
// Every notification goes through `post`: it takes the next number of the run (a signed
// 32-bit counter that wraps) and remembers the site path to open under that number. A click
// hands the number back; the main window then opens the path on the service and comes
// forward.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity.hpp"
#include "core/url.hpp"

namespace quillomar::platform {
class App;
class MainWindowState;
}  // namespace quillomar::platform
namespace quillomar::ipc {
class Context;
}

namespace quillomar::activity {

// The module's entry point: the record Activity, the start step that sets up the
// notifications (and the start-up test notification when asked for) and the loop "activity"
// (the poll, from the end of start-up on; it ends with the app). Needs the records
// platform::App,
// platform::MainWindowState, the preferences and the device registration (loaded by an earlier start step).
void install(ipc::Context& ctx);

// The user is looking at the main window: it exists, is visible and has the focus. Asked on
// the main thread (inline when called there); false when the answer does not come within
// `limit` or the query fails.
bool main_window_in_view(platform::MainWindowState& main, std::chrono::milliseconds limit = std::chrono::seconds(2));

// The next notification number: the counter's incremented value, wrapping from 2147483647
// to -2147483648.
std::int32_t next_notification_id(Activity& activity);

// A clicked notification's identifier as its number: an optional "+" or "-", then decimal
// digits only, within 32 signed bits.
std::optional<std::int32_t> parse_notification_id(std::string_view identifier);

// Where a click target leads: `path` (non-empty, one leading "/", not "//") resolved against
// the start URL, keeping its query and fragment; nothing for any other path or a result on
// another origin.
std::optional<Url> click_url(const Url& start_url, std::string_view path);

// Shows a notification (any thread). The path is recorded under its number whether or not
// it shows. False when it was not handed over ("[activity] notification failed: ..." when no
// notification server is set up).
bool post(platform::App& app, const std::string& title, const std::string& body, const std::string& path);
// The same on the Activity record alone (the App's one is this on its registered record).
bool post(Activity& activity, const std::string& title, const std::string& body, const std::string& path);

// Opens a site path in the main window and brings it forward; a refused path does nothing.
// Any thread.
void open_path(platform::App& app, std::string_view path);

// Sets up the notifications with the click handler. Main thread, once, at start-up.
void init_notifications(platform::App& app);

// What a click on the notification `identifier` does: its recorded target is taken and
// opened; without one the main window comes forward; an identifier that is no number does
// nothing. Any thread (the work runs on the main thread).
void handle_click(platform::App& app, const std::string& identifier);

// The start-up check that notifications work (QUILLOMAR_TEST_NOTIFY): after `delay`, when
// the agent notifications are on, posts "Quillomar test" with the click path "/agent"; then
// prints "[test-notify] sent=true|false" on standard error. Queued on the blocking pool.
void schedule_test_notification(platform::App& app, std::chrono::milliseconds delay = std::chrono::seconds(5));

}  // namespace quillomar::activity
