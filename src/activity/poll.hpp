// The activity poll: while a device is registered, asks the service what is in progress and
// what happened in the account, shows the number of runs in progress on the launcher icon
// and turns each new event into a desktop notification in the user's language.
//
// One poll at once, then one 15 s after each poll ends, as the program's loop "activity". The time
// cursor `since` is the service's own clock of the last good answer, sent back 30 s early so
// that consecutive windows overlap; the overlap's repeats are dropped by the 500-id window of
// `mark_seen`. An answer counts only while the device it was asked for is still the current
// one: a late answer after the device was forgotten or replaced changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "prefs/prefs.hpp"
#include "service/device.hpp"

namespace quillomar::ipc {
class Context;
}

namespace quillomar::activity {

inline constexpr std::string_view kActivityPath = "/api/activity";
// How far back the next window starts before the last answer's `now`.
inline constexpr std::int64_t kSinceOverlapSeconds = 30;
// Event ids remembered for de-duplication; the oldest leaves first.
inline constexpr std::size_t kSeenCapacity = 500;

struct Running {
    std::int64_t generations = 0;
    std::int64_t agent = 0;
};

struct ActivityEvent {
    std::string id;
    std::string type;                  // "agent.failed", "generation.succeeded", ...
    std::string path;                  // site path opened by a click on the notification
    std::optional<std::string> kind;   // "video", "image", "audio" for generations
    std::optional<std::string> title;  // the agent session's name
};

struct ActivityResponse {
    std::string now;  // the service's clock, kept as received for the next `since`
    Running running;
    std::vector<ActivityEvent> events;
};

// Strict reading of an answer: one JSON object and nothing after it, every required member
// present with its type, integers within signed 64 bits and written without a fraction or
// an exponent. Unknown members are ignored at every level.
Result<ActivityResponse> read_activity_response(std::string_view body);

// generations + agent, saturating at the ends of the signed 64-bit range.
std::int64_t runs_in_progress(const Running& running);

// True when `id` was not remembered (it is now); false when it was.
bool mark_seen(Activity& activity, const std::string& id);

struct Notification {
    std::string title;
    std::string body;
};

// The notification of an event in the current language; none for a type without one.
std::optional<Notification> describe(const ActivityEvent& event);

// What the poll needs of the application; the shell builds it, tests give their own.
struct Deps {
    service::DeviceContext device;  // the registration, the site (service origin), secrets, badge
    Activity& activity;             // the ids already notified
    // The preferences as they are now; read for every event. Empty: the defaults.
    std::function<prefs::Preferences()> preferences;
    // The user is looking at the main window: it exists, is visible and has the focus. A
    // failed query answers false. Empty: never looking.
    std::function<bool()> looking;
    // Posts a notification that opens `path` when clicked (activity::post). Empty: none.
    std::function<bool(const std::string& title, const std::string& body, const std::string& path)> post;
};

// Posts the event's notification when its preference allows and its type has a text.
void notify(const Deps& deps, const ActivityEvent& event);

// The query of the next request: since = the cursor moved back by the overlap; none
// without a cursor.
QueryPairs since_query(const std::optional<std::string>& since);

// One poll with `client` (its time-out bounds the request). Does nothing without a device.
void poll_once(const Deps& deps, const http::Client& client);

struct PollOptions {
    std::chrono::milliseconds interval{15'000};  // pause after the end of each poll
    std::chrono::milliseconds timeout{10'000};   // whole request, body included
};

// Adds the loop "activity" to `ctx`: one poll at once, then one `interval` after each poll
// ends, until the context stops (which waits for a poll in progress, bounded by the
// time-out). `deps` is asked once, at the first poll.
void add_loop(ipc::Context& ctx, std::function<Deps()> deps, PollOptions options = {});

}  // namespace quillomar::activity
