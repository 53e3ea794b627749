// The local-call poll, the per-call tasks and the answers posted back.
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <stop_token>
#include <utility>

#include "agent_tools/agent_tools.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "ipc/context.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::string_view kModule = "agent-tools";

bool ok_status(int status) { return status >= 200 && status <= 299; }

rt::Runtime& runtime_of(const Deps& services) { return services.runtime ? *services.runtime : rt::runtime(); }

// What the tasks started by one poll share.
struct Shared {
    AgentTools& tools;
    Deps services;
    http::Client client;
};

// Holds a call's place in `in_flight` and in the running count; whatever happens to the task
// (it ends, throws, or is dropped unrun), the id leaves the set.
class InFlight {
public:
    InFlight(AgentTools& tools, std::string id) : tools_(&tools), id_(std::move(id)) {
        std::lock_guard lock(tools_->run_mu);
        ++tools_->calls_running;
    }
    InFlight(InFlight&& other) noexcept : tools_(std::exchange(other.tools_, nullptr)), id_(std::move(other.id_)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (!tools_) return;
        {
            std::lock_guard lock(tools_->in_flight_mu);
            tools_->in_flight.erase(id_);
        }
        // Notified under the lock: a waiter cannot return (and drop the record) before we let go.
        std::lock_guard lock(tools_->run_mu);
        --tools_->calls_running;
        tools_->run_cv.notify_all();
    }

private:
    AgentTools* tools_;
    std::string id_;
};

std::optional<KeptAnswer> kept_answer(AgentTools& tools, const std::string& id) {
    std::lock_guard lock(tools.kept_mu);
    auto it = tools.kept.find(id);
    if (it == tools.kept.end()) return std::nullopt;
    return it->second;
}

void forget_kept(AgentTools& tools, const std::string& id) {
    std::lock_guard lock(tools.kept_mu);
    auto it = tools.kept.find(id);
    if (it == tools.kept.end()) return;
    tools.kept_bytes -= it->second.body.size();
    tools.kept.erase(it);
    std::erase(tools.kept_order, id);
}

// A call that polls numbered up to `last_poll` may list without it being run again; the most
// recent kAnsweredMax are remembered. Under in_flight_mu.
constexpr std::uint64_t kNeverAgain = std::numeric_limits<std::uint64_t>::max();
void remember_answered(AgentTools& tools, const std::string& id, std::uint64_t last_poll) {
    if (tools.answered.insert_or_assign(id, last_poll).second) tools.answered_order.push_back(id);
    while (tools.answered_order.size() > kAnsweredMax) {
        tools.answered.erase(tools.answered_order.front());
        tools.answered_order.pop_front();
    }
}

// Keeps an undelivered answer; the oldest go first once either bound is passed.
void keep(AgentTools& tools, const std::string& id, KeptAnswer answer) {
    if (answer.body.size() > kKeptBytesMax) return;
    std::lock_guard lock(tools.kept_mu);
    if (tools.kept.contains(id)) return;  // the same body again
    tools.kept_bytes += answer.body.size();
    tools.kept.emplace(id, std::move(answer));
    tools.kept_order.push_back(id);
    while (tools.kept_order.size() > kKeptAnswersMax || tools.kept_bytes > kKeptBytesMax) {
        auto it = tools.kept.find(tools.kept_order.front());
        tools.kept_bytes -= it->second.body.size();
        tools.kept.erase(it);
        tools.kept_order.pop_front();
    }
}

// One call: run the tool (or take the answer kept from an earlier run), post it, keep it
// when the service did not take it.
void run_call(const Shared& shared, const LocalCall& call, std::optional<KeptAnswer> kept) {
    std::string body;
    if (kept) {
        body = std::move(kept->body);
    } else {
        const CallContext ctx{shared.tools, shared.services, shared.client};
        body = answer_body(call.tool_call_id, handle(ctx, call));
    }
    auto posted = post_answer(shared.services, shared.client, call, body);
    if (posted) {
        forget_kept(shared.tools, call.tool_call_id);
        // Recorded while the call still counts as in flight: no poll sees it as neither.
        AgentTools& tools = shared.tools;
        std::lock_guard lock(tools.in_flight_mu);
        remember_answered(tools, call.tool_call_id, tools.polls_started);
        return;
    }
    log_line(kModule, fmt::format("could not answer {}: {}", call.tool, posted.error()));
    // Signed out: the answer belongs to a registration that is gone, so it is dropped.
    if (posted.error() == "signed out")
        forget_kept(shared.tools, call.tool_call_id);
    else
        keep(shared.tools, call.tool_call_id, KeptAnswer{call.tool, std::move(body)});
}

// `poll_number`: the number of the poll whose list named the call.
void start_call(const std::shared_ptr<const Shared>& shared, LocalCall call, std::uint64_t poll_number) {
    AgentTools& tools = shared->tools;
    const auto deliverable = answer_url(shared->services.site_origin(), call.run_id);
    {
        std::lock_guard lock(tools.in_flight_mu);
        // Listed by a poll that started before the answer was in: the list is older than it.
        if (auto it = tools.answered.find(call.tool_call_id); it != tools.answered.end() && poll_number <= it->second)
            return;
        if (!deliverable)
            remember_answered(tools, call.tool_call_id, kNeverAgain);
        else if (!tools.in_flight.insert(call.tool_call_id).second)
            return;  // already running
    }
    if (!deliverable) {
        // No answer can ever reach this run: the call is dropped once, without running it.
        log_line(kModule, fmt::format("could not answer {}: {}", call.tool, deliverable.error()));
        forget_kept(tools, call.tool_call_id);
        return;
    }
    InFlight guard(tools, call.tool_call_id);
    auto kept = kept_answer(tools, call.tool_call_id);
    runtime_of(shared->services)
        .spawn_background([shared, call = std::move(call), kept = std::move(kept), guard = std::move(guard)]() mutable {
            run_call(*shared, call, std::move(kept));
        });
}

// Sends a request whose answer body is not wanted; answers the status.
Result<int> send_for_status(const http::Client& client, const http::Request& request) {
    auto answer = client.answer(request, http::status_only());
    if (!answer) return fail(answer.error());
    return answer->status;
}

}  // namespace

std::string status_text(int status) {
    auto phrase = http::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

void add_loop(ipc::Context& ctx, AgentTools& tools, Deps deps) {
    // The client is taken at the first poll, shared with the calls.
    struct Made {
        Deps deps;
        std::optional<http::Client> client;
    };
    auto made = std::make_shared<Made>(Made{std::move(deps), std::nullopt});
    ctx.loop("agent-poll", kPollPause, [&tools, made](std::stop_token) {
        if (!made->client) {
            std::lock_guard lock(tools.client_mu);
            if (!tools.client) {
                http::ClientOptions options;
                options.total_timeout = kHttpTimeout;
                tools.client.emplace(options);
            }
            made->client.emplace(*tools.client);
        }
        if (auto r = poll(tools, made->deps, *made->client); !r) log_line(kModule, r.error());
    });
}

bool wait_idle(AgentTools& tools, rt::Duration timeout) {
    std::unique_lock lock(tools.run_mu);
    return tools.run_cv.wait_for(lock, rt::clamp_wait(timeout), [&] { return tools.calls_running == 0; });
}

std::size_t in_flight_count(AgentTools& tools) {
    std::lock_guard lock(tools.in_flight_mu);
    return tools.in_flight.size();
}

Result<void> poll(AgentTools& tools, const Deps& services, const http::Client& client) {
    if (!services.access.settled.load()) return {};
    bool agent_target = false;
    for (const auto& snap : folders::snapshot(services.folders))
        if (snap.target.starts_with("agent:")) agent_target = true;
    if (!agent_target) return {};
    auto device = services.current_device();
    if (!device) return {};

    std::uint64_t poll_number = 0;
    {
        std::lock_guard lock(tools.in_flight_mu);
        poll_number = ++tools.polls_started;
    }
    http::Request request;
    request.method = "GET";
    request.url = services.site_origin() + "/api/rorovad/local-calls";
    request.headers = {{"X-Device-Token", device->token}};
    auto answer = client.answer(request);
    if (!answer) return fail(fmt::format("poll failed: {}", answer.error()));
    if (!ok_status(answer->status))
        return fail(fmt::format("local-calls returned HTTP {}", status_text(answer->status)));
    if (answer->too_large()) return {};  // the client says so once
    if (answer->body_error) return fail(*answer->body_error);

    auto calls = read_calls(answer->body);
    if (!calls) return fail(fmt::format("bad local-calls: {}", calls.error()));
    if (calls->empty()) return {};
    auto shared = std::make_shared<const Shared>(Shared{tools, services, client});
    for (auto& call : *calls) start_call(shared, std::move(call), poll_number);
    return {};
}

std::string answer_body(std::string_view tool_call_id, const ToolAnswer& answer) {
    const char* key = "error";
    switch (answer.kind) {
        case ToolAnswer::Kind::output: key = "output"; break;
        case ToolAnswer::Kind::media: key = "media"; break;
        case ToolAnswer::Kind::pdf: key = "pdf"; break;
        case ToolAnswer::Kind::error: key = "error"; break;
    }
    Json body = Json::object();  // sorted keys: the variant's key always comes first
    body[key] = answer.value;
    body["toolCallId"] = std::string(tool_call_id);
    return dump_compact(body);
}

Result<std::string> answer_url(std::string_view origin, std::string_view run_id) {
    // Dot segments would be resolved away even when percent-encoded.
    if (run_id == "." || run_id == "..") return fail("invalid run id");
    return fmt::format("{}/api/rorovad/local-calls/{}", origin, encode_uri_component(run_id));
}

Result<void> post_answer(const Deps& services, const http::Client& client, const LocalCall& call,
                         std::string_view body) {
    auto device = services.current_device();
    if (!device) return fail("signed out");
    auto url = answer_url(services.site_origin(), call.run_id);
    if (!url) return fail(url.error());
    http::Request request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers = {{"X-Device-Token", device->token}, {"Content-Type", "application/json"}};
    request.body = std::string(body);
    auto status = send_for_status(client, request);
    if (!status) return fail(status.error());
    if (ok_status(*status) || *status == 409) return {};
    return fail(fmt::format("HTTP {}", status_text(*status)));
}

Result<Json> json_value(Result<http::Answer> response) {
    if (!response) return fail(response.error());
    if (response->body_error) return fail(*response->body_error);
    auto value = parse_json(response->body);
    if (!value) return fail(fmt::format("bad response: {}", value.error()));
    return value;
}

}  // namespace quillomar::agent_tools
