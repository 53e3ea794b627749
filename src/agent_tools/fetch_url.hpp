// The fetch_url tool of the agent: one http or https address read as text (or only its size
// and type), asking the user first when it lies on this computer or the local network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent_tools/net_guard.hpp"
#include "agent_tools/run_command.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quillomar::agent_tools {

// How the tool reaches the rest of the program.
struct FetchSetup {
    ApprovalHooks approvals;
    // The agent-tools HTTP client (its total time-out covers the whole request).
    const http::Client* client = nullptr;
    // The network rule; every name is looked up once, and the connection goes only to the
    // addresses judged.
    NetGuard net{};
};

inline constexpr std::size_t kFetchLimitBytes = 5'242'880;

// The tool: the text object ({"content_type", "status", "text", "url"} and maybe
// "total_chars"/"truncated") or {"bytes", "content_type", "note", "status"}, or the error
// text for the agent. Blocks the calling thread while it asks and while it reads.
Result<Json> fetch_url(const std::string& url, const std::string& session_id, const FetchSetup& setup);

// The visible text of an HTML page on one line: tags become blanks, script, style and
// noscript elements are dropped, six entities decoded, white space collapsed.
std::string html_to_text(std::string_view html);

inline constexpr std::size_t kTextLimitChars = 40000;

}  // namespace quillomar::agent_tools
