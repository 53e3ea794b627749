// The agent's local tools: the poll for the service agent's local calls, the dispatch of each
// call to its tool, the file tools (read, list, upload) and the answers posted back.
//
// Wiring: `install` registers `AgentTools`, fills a `Deps` from the other records (asking the
// user goes to the approvals module), `start`s the poll in the setup step and `stop`s it at
// exit. `update_busy` reads
// `in_flight_count`. Every call runs as a blocking task on a thread of its own, so a tool that
// waits (a conversion, an upload, later an approval or a command) never holds a pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/net_guard.hpp"
#include "agent_tools/run_command.hpp"
#include "service/device.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "localfiles/hash.hpp"

namespace quillomar::ipc {
class Context;
}

namespace quillomar::approvals {
struct Approvals;
}

namespace quillomar::agent_tools {

inline constexpr std::chrono::seconds kPollPause{2};
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr std::size_t kTextLimit = 40'000;               // characters handed back
inline constexpr std::uint64_t kPdfLimit = 5'242'880;           // bytes; this size still goes
inline constexpr std::uint64_t kMediaUploadLimit = 52'428'800;  // bytes; this size still uploads
inline constexpr std::size_t kListLimit = 500;                  // entries per listing
inline constexpr std::chrono::seconds kConvertLimit{120};       // document converter run time
// Delivered answers remembered against stale poll lists.
inline constexpr std::size_t kAnsweredMax = 256;
// Answers that could not be delivered are kept for a re-post, within these bounds.
inline constexpr std::size_t kKeptAnswersMax = 256;
inline constexpr std::size_t kKeptBytesMax = 64u << 20;

// How the tools ask the user (wired to the approvals module): the same hooks as the run and
// fetch tools take. Empty members refuse: nothing is ever approved without asking.
using Approver = ApprovalHooks;

// What the agent tools reach of the rest of the program; `install` fills it from the records.
struct Deps {
    folders::Folders& folders;
    folder_access::FolderAccess& access;
    localfiles::LocalFiles& local_files;
    // The registered device, if any (read anew before every request).
    std::function<std::optional<service::Device>()> current_device;
    // The service origin, "scheme://host[:port]" without a trailing slash.
    std::function<std::string()> site_origin;
    // The page notice `uploadProgress` of part uploads; may be empty.
    std::function<void(const Json&)> upload_progress;
    // Where the poll and the calls run; none: the process-wide runtime.
    rt::Runtime* runtime = nullptr;
    // Asking the user before a file is written.
    Approver approvals{};
    // The local-network rule of the fetch tool and of asset saves (which must be public, on
    // every hop): each name is looked up once and the connection pinned to what was judged.
    NetGuard net{};
};

// One pending tool call as the service lists it.
struct LocalCall {
    std::string run_id;
    std::string session_id;
    std::string tool_call_id;
    std::string tool;
    Json arguments;
};

// The result of one call: an output, media or PDF value, or an English sentence for the agent.
struct ToolAnswer {
    enum class Kind { output, media, pdf, error };
    Kind kind = Kind::error;
    Json value;  // for `error`, a JSON string

    static ToolAnswer output(Json v) { return {Kind::output, std::move(v)}; }
    static ToolAnswer media(Json v) { return {Kind::media, std::move(v)}; }
    static ToolAnswer pdf(Json v) { return {Kind::pdf, std::move(v)}; }
    static ToolAnswer error(std::string text) { return {Kind::error, Json(std::move(text))}; }
    // An output value, or the error of a failed result.
    static ToolAnswer output_or_error(Result<Json> r) {
        return r ? output(std::move(*r)) : error(std::move(r.error()));
    }
};

// A finished answer that the service did not take, kept to be posted again.
struct KeptAnswer {
    std::string tool;
    std::string body;
};

// The module's state record: created empty at start-up, alive for the process. Each field
// has its own lock, taken for one operation at a time and never across a request or a tool.
struct AgentTools {
    std::mutex in_flight_mu;
    std::set<std::string> in_flight;  // tool call ids whose task runs
    // A poll's list may have been written before an answer it names was delivered: such a
    // call is not run again. Polls are numbered as they start; each delivered answer keeps the
    // number of the last poll started by then (the most recent kAnsweredMax answers).
    std::uint64_t polls_started = 0;
    std::map<std::string, std::uint64_t> answered;
    std::deque<std::string> answered_order;  // oldest first

    std::mutex client_mu;
    std::optional<http::Client> client;  // made when the poll starts, shared by every call

    std::mutex kept_mu;
    std::map<std::string, KeptAnswer> kept;  // tool call id -> answer not yet delivered
    std::deque<std::string> kept_order;      // oldest first
    std::size_t kept_bytes = 0;

    // The calls running (for a clean stop).
    std::mutex run_mu;
    std::condition_variable run_cv;
    std::size_t calls_running = 0;
};

// What one call's tools work with.
struct CallContext {
    AgentTools& tools;
    const Deps& services;
    const http::Client& client;
};

// One project folder of an agent session.
struct ProjectFolder {
    std::string label;
    std::string binding_id;
    std::filesystem::path path;  // as bound, not canonicalised
};

// ---- the poll and the answers ----

// Registers `AgentTools` (after the approvals); the poll starts with the setup step and ends
// at exit.
void install(ipc::Context& ctx);
// The tools' way to the approvals: their grants and their asking, each waiting at most `wait`.
Approver approval_hooks(approvals::Approvals& approvals, std::chrono::milliseconds wait);

// Adds the loop "agent-poll" to `ctx`: at its first poll it builds the shared client; a poll
// at once, then one 2 s after each poll ends. Calls that run when the context stops go on to
// their answer.
void add_loop(ipc::Context& ctx, AgentTools& tools, Deps deps);
// Waits until no call task runs any more; false when `timeout` passed first.
bool wait_idle(AgentTools& tools, rt::Duration timeout);
// The number of calls being handled (for `update_busy`).
std::size_t in_flight_count(AgentTools& tools);

// One poll: nothing while folder access is unsettled, no target belongs to an agent session
// or no device is registered; otherwise fetch the pending calls and start each new one.
Result<void> poll(AgentTools& tools, const Deps& services, const http::Client& client);

// Strict reading of the poll answer {"calls": [LocalCall...]}: a missing or repeated named
// key or a wrong type makes the whole answer unreadable; other keys are ignored.
Result<std::vector<LocalCall>> read_calls(std::string_view body);

// {"<variant>": value, "toolCallId": id}, compact, keys in ascending order.
std::string answer_body(std::string_view tool_call_id, const ToolAnswer& answer);
// origin + "/api/rorovad/local-calls/" + the run id as one percent-encoded path segment.
// Error "invalid run id" for "." and "..", which no encoding keeps as a plain segment.
Result<std::string> answer_url(std::string_view origin, std::string_view run_id);
// Posts an answer body for the call. Errors: "signed out", the client's text, "HTTP {status}".
Result<void> post_answer(const Deps& services, const http::Client& client, const LocalCall& call,
                         std::string_view body);

// A service response's body as one JSON value: the client's error, or "bad response: {}".
Result<Json> json_value(Result<http::Answer> response);
// "404 Not Found"; an unknown code reads "799 <unknown status code>".
std::string status_text(int status);

// ---- dispatch ----

// Runs one call and returns its answer; never fails and never throws.
ToolAnswer handle(const CallContext& ctx, const LocalCall& call);

// The folders of the session's target that exist as directories now, main folder first.
std::vector<ProjectFolder> project_folders(const std::vector<folders::TargetSnapshot>& snapshot,
                                           std::string_view session_id);

struct Located {
    ProjectFolder folder;
    std::string rel;  // not normalised; folders::resolve decides whether it stays inside
};
// An agent path ("Label/rel/path") to one folder and a relative path.
// Error: "Start the path with a project folder name: {labels}".
Result<Located> locate(const std::vector<ProjectFolder>& folders, std::string_view path);

struct ToolPath {
    Located at;
    std::filesystem::path folder;  // canonical
    std::filesystem::path path;    // canonical, inside `folder`
};
// locate, the canonical folder ("folder not found") and folders::resolve.
Result<ToolPath> resolve_tool_path(const std::vector<ProjectFolder>& folders, std::string_view path);

// Tool arguments: a text is the string under its key, else empty; a flag is only JSON true.
std::string text_arg(const Json& arguments, std::string_view key);
bool flag_arg(const Json& arguments, std::string_view key);

// ---- the file tools ----

// read_project_file: text (cut to 40,000 characters), a PDF as Base64, a converted document,
// or an image, video or audio file uploaded. Only regular files are read. `convert_limit`
// bounds the document converter.
ToolAnswer read(const CallContext& ctx, const std::vector<ProjectFolder>& folders, std::string_view path,
                std::chrono::milliseconds convert_limit = kConvertLimit);

// list_project_files: at most 500 entries, hidden names left out, symbolic links not entered.
Result<Json> list(const std::vector<ProjectFolder>& folders, std::string_view path, bool recursive);

// The extension (ASCII case ignored) is one of the text extensions.
bool is_text(const std::filesystem::path& path);
// {"text"} or {"text": the first 40,000 characters, "total_chars", "truncated": true}.
Json truncate(std::string text);

// Decodes a stream of bytes as UTF-8 (invalid sequences become U+FFFD) keeping only the first
// `limit` characters and counting the rest, so a text of any length needs bounded memory.
class TextCollector {
public:
    explicit TextCollector(std::size_t limit = kTextLimit) : limit_(limit) {}
    void feed(std::string_view bytes);
    // The result of `truncate` for everything fed.
    Json finish() &&;

private:
    void take(std::string_view complete);
    std::size_t limit_;
    std::string carry_;  // an unfinished sequence at the end of the last piece
    std::string text_;   // the kept characters
    std::size_t kept_ = 0;
    std::uint64_t total_ = 0;
};

// The document converter's plain text of the file open as `fd` (a regular file, read from
// its start), kept and counted as by TextCollector.
// Errors: the system's text when it cannot start, "Could not read that document." for a
// failure status, a format it cannot read or a run longer than `limit` (its process group
// is then killed).
Result<Json> convert_document(int fd, std::string_view extension, std::chrono::milliseconds limit);

// {"kind", "note", "path", "ref", "size_mb", "uploaded": false} of a media file too large
// to upload during the call.
Json large_media_record(std::string_view kind, std::string_view path_arg, std::uint64_t size);

// Puts one file of a bound folder into the service's storage: resolve, part uploads and
// complete. Returns the media value {"fileName", "key", "mimeType", "size", "type", "url"}.
Result<Json> upload(const CallContext& ctx, std::string_view binding_id, std::string_view rel_path);
// upload_project_file: an image, video or audio file of the session's folders, uploaded.
Result<Json> upload_for_tool(const CallContext& ctx, const std::vector<ProjectFolder>& folders, std::string_view path);

// ---- asking and writing ----

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);
// A text for a dialog message: "(nothing)" when empty, else at most 500 characters and
// "\n… ({n} more characters)".
std::string snippet(std::string_view text);
// A text for a card field: at most 6000 characters and the same tail; empty stays empty.
Json card_text(std::string_view text);

// Replaces (or creates) `target` with `bytes` through a hidden file beside it
// (".{name}.quillomar-{uuid}"), created exclusively and never through a link, then renamed
// over the target. An existing target's permission bits are kept; a failed write or rename
// removes the temporary file. Error: the system's text.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same into the directory held open as `dirfd`, for the plain file name `name`. With
// `when_taken`, a name that something holds by the time the file is ready (a link, even a
// dangling one, included) is replaced only when it agrees; its error ends the write.
Result<void> write_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                             const std::function<Result<void>()>& when_taken = {});
// The same for a target inside `folder` (both canonical): its directory is opened confined to
// the folder, so no link swapped in meanwhile leads the write out.
Result<void> write_atomic_inside(const std::filesystem::path& folder, const std::filesystem::path& target,
                                 std::string_view bytes);

// edit_project_file: exactly one occurrence of `old_text` replaced by `new_text` in a UTF-8
// text file of at most 2 MiB, after the user's approval (or an edit grant for that file).
// The file is read again before the write: a change in the meantime refuses the edit.
Result<Json> edit_file(const CallContext& ctx, const std::vector<ProjectFolder>& folders, const std::string& session_id,
                       std::string_view path, std::string_view old_text, std::string_view new_text);

// save_to_project: a text or a service asset (https only, also through every redirect, and
// held to the local-network rule) into a project folder, after the save approval (a new file;
// grantable for the session) or the replace approval (an existing file; asked every time).
Result<Json> save(const CallContext& ctx, const Json& arguments, const std::vector<ProjectFolder>& folders,
                  const std::string& session_id);
// A file name stem made of an asset title: no / \ : * ? " < > | or controls, trimmed, no
// leading dots, at most 80 characters, "Result" when nothing is left.
std::string safe_name(std::string_view title);
// The address's own extension (2 to 4 letters or digits, lower-cased), else by type:
// image png, video mp4, audio mp3, anything else bin.
std::string extension_for(std::string_view url, std::string_view type);

}  // namespace quillomar::agent_tools
