/*
 * Polls the service's activity endpoint for the current device, reads the JSON answer member by
 * member, and turns new events into desktop notifications. Each poll sends the stored `since`
 * moved back by kSinceOverlapSeconds, sets the badge to the number of runs in progress, skips
 * events already marked seen, and finally stores the answer's `now` as the next `since`. The
 * device token is checked again under the registration locks between these steps, so a cleared or
 * replaced device stops the poll from writing anything more. add_loop makes the HTTP client and
 * the Deps on the first tick and catches every exception inside the loop body.
 */
#include "activity/poll.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "core/chrono_lite.hpp"
#include "service/service_api.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "ipc/context.hpp"

namespace quillomar::activity {

namespace {

void log(std::string_view message) { log_line("activity", message); }

// ---- strict reading: each helper names the member it read in its error text

std::string at(std::string_view where, std::string_view key) {
    // at("", "now") gives "now"; at("running", "agent") gives "running.agent", the name used in
    // each error text.
    return where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
}

Result<const Json*> required(const Json& object, std::string_view where, const char* key) {
    auto it = object.find(key);
    // The pointer points into `object` and is valid only while that Json lives.
    if (it == object.end()) return fail("missing field `" + at(where, key) + "`");
    return &*it;
}

Result<std::string> string_member(const Json& object, std::string_view where, const char* key) {
    auto value = required(object, where, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail("`" + at(where, key) + "` is not a string");
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_string_member(const Json& object, std::string_view where, const char* key) {
    auto it = object.find(key);
    // An absent member and a null one both read as an empty optional; only a non-string value is
    // an error.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail("`" + at(where, key) + "` is not a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::int64_t> integer_member(const Json& object, std::string_view where, const char* key) {
    auto value = required(object, where, key);
    if (!value) return fail(value.error());
    const Json& v = **value;
    // The reader keeps 1.0 and 1e2 as floating-point numbers: they are no integers here.
    if (!v.is_number_integer()) return fail("`" + at(where, key) + "` is not an integer");
    // Integers above the int64 maximum are held unsigned, so 9223372036854775808 is refused here
    // rather than wrapped by the get below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return fail("`" + at(where, key) + "` is out of range");
    return v.get<std::int64_t>();
}

// id, type and path must be strings; kind and title may be missing or null. The first failure is
// returned with `where` such as "events[2]" in its text.
Result<ActivityEvent> read_event(const Json& value, const std::string& where) {
    if (!value.is_object()) return fail("`" + where + "` is not an object");
    ActivityEvent event;
    auto id = string_member(value, where, "id");
    if (!id) return fail(id.error());
    auto type = string_member(value, where, "type");
    if (!type) return fail(type.error());
    auto path = string_member(value, where, "path");
    if (!path) return fail(path.error());
    auto kind = optional_string_member(value, where, "kind");
    if (!kind) return fail(kind.error());
    auto title = optional_string_member(value, where, "title");
    if (!title) return fail(title.error());
    return ActivityEvent{std::move(*id), std::move(*type), std::move(*path), std::move(*kind), std::move(*title)};
}

// Runs `act` under the registration lock while the current device still has `token`, so a
// clear or a new registration is either wholly before (nothing happens) or wholly after.
template <class F>
bool while_current(const service::DeviceContext& ctx, const std::string& token, F&& act) {
    // Lock order is registration_mu, then device_mu; `act` runs with only registration_mu held, so
    // it must not take registration_mu itself.
    std::lock_guard registration(ctx.registration.registration_mu);
    {
        std::lock_guard lock(ctx.registration.device_mu);
        if (!ctx.registration.device || ctx.registration.device->token != token) return false;
    }
    act();
    return true;
}

// A lighter check under device_mu alone, used between events, where the registration lock is not
// held.
bool holds_token(service::Registration& registration, const std::string& token) {
    std::lock_guard lock(registration.device_mu);
    return registration.device && registration.device->token == token;
}

}  // namespace

// The whole answer is refused at its first bad member, so a poll never applies part of a list of
// events.
Result<ActivityResponse> read_activity_response(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return fail(parsed.error());
    const Json& root = *parsed;
    if (!root.is_object()) return fail("the answer is not an object");

    ActivityResponse answer;
    auto now = string_member(root, "", "now");
    if (!now) return fail(now.error());
    answer.now = std::move(*now);

    auto running = required(root, "", "running");
    if (!running) return fail(running.error());
    if (!(*running)->is_object()) return fail("`running` is not an object");
    auto generations = integer_member(**running, "running", "generations");
    if (!generations) return fail(generations.error());
    auto agent = integer_member(**running, "running", "agent");
    if (!agent) return fail(agent.error());
    answer.running = Running{*generations, *agent};

    auto events = required(root, "", "events");
    if (!events) return fail(events.error());
    if (!(*events)->is_array()) return fail("`events` is not an array");
    answer.events.reserve((*events)->size());
    for (std::size_t i = 0; i < (*events)->size(); ++i) {
        auto event = read_event((**events)[i], fmt::format("events[{}]", i));
        if (!event) return fail(event.error());
        answer.events.push_back(std::move(*event));
    }
    return answer;
}

std::int64_t runs_in_progress(const Running& running) {
    std::int64_t sum = 0;
    // On overflow both counts share a sign, so the sign of generations picks the limit: INT64_MAX
    // plus 1 saturates to INT64_MAX instead of wrapping.
    if (!__builtin_add_overflow(running.generations, running.agent, &sum)) return sum;
    return running.generations > 0 ? std::numeric_limits<std::int64_t>::max()
                                   : std::numeric_limits<std::int64_t>::min();
}

bool mark_seen(Activity& activity, const std::string& id) {
    std::lock_guard lock(activity.seen_mu);
    auto& seen = activity.seen;
    // A duplicate id returns false and changes neither container.
    if (!seen.ids.insert(id).second) return false;
    seen.order.push_back(id);
    // Once the capacity is exceeded the oldest id is dropped, and that id would count as new again
    // if it came back.
    if (seen.order.size() > kSeenCapacity) {
        seen.ids.erase(seen.order.front());
        seen.order.pop_front();
    }
    return true;
}

std::optional<Notification> describe(const ActivityEvent& event) {
    const auto what = [&]() -> std::string_view {
        // A missing or unknown kind falls through to the "Generation" label.
        if (event.kind == "video") return i18n::t("Video", "動画");
        if (event.kind == "image") return i18n::t("Image", "画像");
        if (event.kind == "audio") return i18n::t("Audio", "音声");
        return i18n::t("Generation", "生成");
    };
    const auto name = [&]() -> std::string {
        return event.title ? *event.title : std::string(i18n::t("Agent session", "Agent セッション"));
    };
    const auto text = [](std::string_view en, std::string_view ja) { return std::string(i18n::t(en, ja)); };

    if (event.type == "agent.failed")
        return Notification{text("Agent stopped with an error", "Agent がエラーで停止しました"), name()};
    if (event.type == "agent.completed")
        return Notification{text("Agent finished", "Agent の作業が完了しました"), name()};
    if (event.type == "agent.waiting_user")
        return Notification{text("Agent needs your input", "Agent が入力を待っています"), name()};
    if (event.type == "generation.failed")
        return Notification{i18n::format_text("{what} failed", "{what}の生成に失敗しました", {{"what", what()}}),
                            text("Your credits were refunded.", "クレジットは返金されました。")};
    if (event.type == "generation.succeeded")
        return Notification{i18n::format_text("{what} ready", "{what}ができました", {{"what", what()}}),
                            text("Open your assets to view it.", "アセットで確認できます。")};
    // Any other event type gives no notification.
    return std::nullopt;
}

void notify(const Deps& deps, const ActivityEvent& event) {
    // Without a preferences callback, default-constructed Preferences decide.
    const prefs::Preferences prefs = deps.preferences ? deps.preferences() : prefs::Preferences{};
    // Types starting with "agent." follow notify_agent; every other type follows
    // notify_generations.
    const bool allowed = event.type.starts_with("agent.") ? prefs.notify_agent : prefs.notify_generations;
    if (!allowed) return;
    auto notification = describe(event);
    if (!notification || !deps.post) return;
    (void)deps.post(notification->title, notification->body, event.path);
}

QueryPairs since_query(const std::optional<std::string>& since) {
    if (!since) return {};
    // The first poll sends no `since`. Later ones reach back by the overlap so events near the
    // boundary are fetched again; mark_seen then drops the repeats.
    return {{"since", chrono_lite::minus(*since, kSinceOverlapSeconds)}};
}

void poll_once(const Deps& deps, const http::Client& client) {
    Activity& activity = deps.activity;
    service::Registration& registration = deps.device.registration;
    // The device is copied here; its token is compared with the registration again before each
    // write.
    const std::optional<service::Device> device = service::current_device(registration);
    if (!device) return;

    std::optional<std::string> since;
    {
        std::lock_guard lock(registration.since_mu);
        // Copied under its own lock so the request is built without holding it.
        since = registration.since;
    }
    auto request =
        service::service_request(service::site_origin(deps.device.site), device->token,
                                 service::ServiceCall{"GET", std::string(kActivityPath), since_query(since), {}});
    // service_request fails here only in a way this code logs as a bad origin.
    if (!request) {
        log("bad origin");
        return;
    }

    // The body of an error status is never read: the head ends the exchange.
    auto sent = client.answer(*request);
    if (!sent) {
        log("poll failed: " + sent.error());
        return;
    }
    const int status = sent->status;
    if (status == 401) {
        // Only the token this request carried is rejected; a newer registration stays.
        service::DeviceContext ctx = deps.device;  // references only: the copy reaches the same records
        if (service::clear_device_if_current(ctx, device->token)) log("device token rejected; cleared");
        return;
    }
    if (status < 200 || status > 299) {
        // An unknown status has an empty reason phrase, so the log shows "<unknown status code>"
        // instead.
        const std::string_view reason = http::reason_phrase(status);
        log(fmt::format("poll returned HTTP {} {}", status, reason.empty() ? "<unknown status code>" : reason));
        return;
    }
    if (sent->too_large()) return;  // the client says so once
    if (sent->body_error) {
        log("bad response: " + *sent->body_error);
        return;
    }
    auto answer = read_activity_response(sent->body);
    if (!answer) {
        log("bad response: " + answer.error());
        return;
    }

    const std::string& token = device->token;
    // The badge is set only while this token is still current; otherwise nothing from the answer
    // is applied.
    if (!while_current(deps.device, token,
                       [&] { service::set_badge(deps.device.badge, runs_in_progress(answer->running)); }))
        return;
    // Asked once per poll. While the user is looking, events are marked seen without notifying, so
    // they do not notify on a later poll either.
    const bool looking = deps.looking && deps.looking();
    for (const auto& event : answer->events) {
        // Stopping mid-list leaves `since` unchanged, because the store below is never reached.
        if (!holds_token(registration, token)) return;
        if (looking) {
            mark_seen(activity, event.id);
            continue;
        }
        if (mark_seen(activity, event.id)) notify(deps, event);
    }
    // `since` moves forward only after every event has been handled, and only for the same token.
    while_current(deps.device, token, [&] {
        std::lock_guard lock(registration.since_mu);
        registration.since = std::move(answer->now);
    });
}

void add_loop(ipc::Context& ctx, std::function<Deps()> make_deps, PollOptions options) {
    // Made at the first poll: the device and the window are there by then.
    struct Made {
        std::optional<Deps> deps;
        std::optional<http::Client> client;
    };
    auto made = std::make_shared<Made>();
    // The shared Made outlives each tick, so the client and the Deps are made once and reused; the
    // stop token is not used.
    ctx.loop("activity", options.interval, [made, make_deps, options](std::stop_token) {
        try {
            if (!made->client) {
                http::ClientOptions client_options;
                // The poll's timeout bounds the whole exchange, not a single step of it.
                client_options.total_timeout = options.timeout;
                made->client.emplace(client_options);
                made->deps.emplace(make_deps());
            }
            poll_once(*made->deps, *made->client);
        } catch (const std::exception& e) {
            // Exceptions from making the Deps, from the client or from the poll are logged here
            // and never leave the loop body.
            log(std::string("poll failed: ") + e.what());
        } catch (...) {
            log("poll failed: unknown error");
        }
    });
}

}  // namespace quillomar::activity
