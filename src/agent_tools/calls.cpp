// Strict reading of the service's list of pending calls.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "agent_tools/agent_tools.hpp"

namespace quillomar::agent_tools {

namespace {

// The first four keys are read by index in read_calls and must stay in the same order as its
// `fields` array; all five count as named keys for the duplicate check.
constexpr std::array<std::string_view, 5> kCallKeys = {"runId", "sessionId", "toolCallId", "tool", "arguments"};

// Watches the parse for a named key given twice: at the top level ("calls") and in each call
// object directly inside the "calls" array. Keys inside `arguments` and unknown keys may repeat.
class DuplicateWatch {
public:
    // Parser callback that keeps one frame per open object or array, each classified by its
    // parent, so only the top level and the objects directly in "calls" are checked. It always
    // returns true, so no element is dropped and the parse runs to the end. Only the first
    // duplicate found is recorded.
    bool on_event(nlohmann::json::parse_event_t event, const Json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            // For {"calls":[{"arguments":{}}]} the frames become root, calls, call, then other for
            // the arguments object. Objects deeper down, or in any other array, are other.
            case E::object_start: {
                Kind kind = Kind::other;
                if (frames_.empty())
                    kind = Kind::root;
                else if (frames_.back().kind == Kind::calls)
                    kind = Kind::call;
                frames_.push_back({kind, {}, {}});
                break;
            }
            case E::array_start: {
                Kind kind = Kind::other;
                // The root frame's last key was set by the key event just before its value starts,
                // so only the array given as the root's "calls" value is the calls array.
                if (!frames_.empty() && frames_.back().kind == Kind::root && frames_.back().last_key == "calls")
                    kind = Kind::calls;
                frames_.push_back({kind, {}, {}});
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case E::key: {
                if (frames_.empty() || !parsed.is_string()) break;
                Frame& f = frames_.back();
                f.last_key = parsed.get<std::string>();
                // Example: {"calls":[],"calls":[]} yields "duplicate field `calls`". Unknown keys
                // and keys inside `arguments` are never put in `seen`, so their repeats pass.
                bool named = (f.kind == Kind::root && f.last_key == "calls") ||
                             (f.kind == Kind::call &&
                              std::find(kCallKeys.begin(), kCallKeys.end(), f.last_key) != kCallKeys.end());
                if (named && !f.seen.insert(f.last_key).second && !error_)
                    error_ = fmt::format("duplicate field `{}`", f.last_key);
                break;
            }
            case E::value: break;
        }
        return true;
    }
    const std::optional<std::string>& error() const { return error_; }

private:
    enum class Kind { root, calls, call, other };
    struct Frame {
        Kind kind;
        std::string last_key;
        std::set<std::string> seen;
    };
    std::vector<Frame> frames_;
    std::optional<std::string> error_;
};

// Wording for error messages, e.g. 1.5 reads "number 1.5" and true reads "boolean `true`".
std::string type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number()) return fmt::format("number {}", v.dump());
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

// Tells a missing key apart from a present key of the wrong type, each with its own message.
Result<std::string> string_member(const Json& call, std::string_view key) {
    auto it = call.find(key);
    if (it == call.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(*it), key));
    return it->get<std::string>();
}

}  // namespace

Result<std::vector<LocalCall>> read_calls(std::string_view body) {
    DuplicateWatch watch;
    Json root;
    try {
        root = Json::parse(body.begin(), body.end(), [&watch](int, nlohmann::json::parse_event_t event, Json& parsed) {
            return watch.on_event(event, parsed);
        });
    } catch (const nlohmann::json::exception& e) {
        // A syntax error is thrown during the parse, so it is reported before any duplicate key.
        return fail(parse_error_text(e));
    }
    // Checked before any type check, so a repeated key fails the answer even when every value has
    // the right type.
    if (watch.error()) return fail(*watch.error());
    if (!root.is_object()) return fail(fmt::format("invalid type: {}, expected struct Calls", type_name(root)));
    auto calls = root.find("calls");
    if (calls == root.end()) return fail("missing field `calls`");
    if (!calls->is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence for `calls`", type_name(*calls)));

    std::vector<LocalCall> out;
    out.reserve(calls->size());
    // Any bad element fails the whole answer: no partial list is returned.
    for (const auto& c : *calls) {
        if (!c.is_object()) return fail(fmt::format("invalid type: {}, expected struct LocalCall", type_name(c)));
        LocalCall call;
        std::string* fields[] = {&call.run_id, &call.session_id, &call.tool_call_id, &call.tool};
        for (std::size_t i = 0; i < 4; ++i) {
            auto v = string_member(c, kCallKeys[i]);
            if (!v) return fail(v.error());
            *fields[i] = std::move(*v);
        }
        auto args = c.find("arguments");
        // `arguments` must be present but may hold any JSON value, null included.
        if (args == c.end()) return fail("missing field `arguments`");
        call.arguments = *args;
        out.push_back(std::move(call));
    }
    return out;
}

}  // namespace quillomar::agent_tools
