// Tool dispatch: the session's project folders, the agent's paths inside them, the tool table.
#include <fmt/format.h>

#include <exception>

#include "agent_tools/agent_tools.hpp"
#include "agent_tools/fetch_url.hpp"
#include "agent_tools/run_command.hpp"
#include "core/utf8.hpp"
#include "folders/resolve.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::string_view kNoFolder = "This session has no project folder on this Mac any more.";
constexpr std::string_view kReadOnly =
    "This project is read-only for the Agent (set on the user's Mac). Offer the change in the chat instead.";

// What a tool gets from `handle`.
struct ToolCall {
    // ToolCall holds only references. It is valid only during tool->run inside handle, which owns
    // the context, call and folder list for that time.
    const CallContext& ctx;
    const LocalCall& call;
    const std::vector<ProjectFolder>& folders;
    // File-changing tools are refused in handle before they run. run_command also receives this
    // flag through CommandCall.
    bool read_only;

    // A missing or non-string argument reads as "", so tools see absent arguments as empty text.
    std::string text(std::string_view key) const { return text_arg(call.arguments, key); }
    bool flag(std::string_view key) const { return flag_arg(call.arguments, key); }
};

struct Tool {
    std::string_view name;
    bool changes_files;  // refused in a read-only project before its arguments are read
    ToolAnswer (*run)(const ToolCall&);
};

// The approval hooks and net rule are copied from the services on each call. client points at the
// context's client, which outlives fetch_url.
ToolAnswer fetch(const ToolCall& c) {
    FetchSetup setup;
    setup.approvals = c.ctx.services.approvals;
    setup.client = &c.ctx.client;  // sends no header of the program's own
    setup.net = c.ctx.services.net;
    return ToolAnswer::output_or_error(fetch_url(c.text("url"), c.call.session_id, setup));
}

// setup.locate holds a reference to the folder list and turns each Located into a LocatedFolder of
// label, path and relative rest, so it is usable only while run_command runs.
ToolAnswer run(const ToolCall& c) {
    CommandCall call{c.text("command"), c.text("cwd"), c.text("reason"), c.call.session_id, c.read_only, {}};
    for (const auto& f : c.folders) call.folder_paths.push_back(f.path);
    CommandSetup setup;
    setup.locate = [&folders = c.folders](std::string_view path) -> Result<LocatedFolder> {
        auto at = locate(folders, path);
        if (!at) return fail(at.error());
        return LocatedFolder{at->folder.label, at->folder.path, std::move(at->rel)};
    };
    setup.approvals = c.ctx.services.approvals;
    return ToolAnswer::output_or_error(run_command(call, setup));
}

// One line per tool.
constexpr Tool kTools[] = {
    {"fetch_url", false, fetch},
    {"run_command", false, run},
    {"save_to_project", true,
     [](const ToolCall& c) {
         return ToolAnswer::output_or_error(save(c.ctx, c.call.arguments, c.folders, c.call.session_id));
     }},
    {"read_project_file", false, [](const ToolCall& c) { return read(c.ctx, c.folders, c.text("path")); }},
    {"edit_project_file", true,
     [](const ToolCall& c) {
         return ToolAnswer::output_or_error(
             edit_file(c.ctx, c.folders, c.call.session_id, c.text("path"), c.text("old_text"), c.text("new_text")));
     }},
    {"list_project_files", false,
     [](const ToolCall& c) {
         return ToolAnswer::output_or_error(list(c.folders, c.text("path"), c.flag("recursive")));
     }},
    {"upload_project_file", false,
     [](const ToolCall& c) {
         // A successful upload answers with the media itself; a failure answers with its error
         // text.
         auto media = upload_for_tool(c.ctx, c.folders, c.text("path"));
         return media ? ToolAnswer::media(std::move(*media)) : ToolAnswer::error(std::move(media.error()));
     }},
};

// A linear scan of kTools in which the first matching name wins. An unknown name gives nullptr,
// which handle reports.
const Tool* find_tool(std::string_view name) {
    for (const auto& t : kTools)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

// Arguments that are not an object, a missing key or a non-string value all give ""; for example
// {"path": 3} reads as "".
std::string text_arg(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag_arg(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return false;
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// Only the first snapshot whose target is "agent:<session>" is used. Folders not currently
// available on disk are left out, and an empty result makes handle answer kNoFolder.
std::vector<ProjectFolder> project_folders(const std::vector<folders::TargetSnapshot>& snapshot,
                                           std::string_view session_id) {
    const std::string key = fmt::format("agent:{}", session_id);
    std::vector<ProjectFolder> out;
    for (const auto& snap : snapshot) {
        if (snap.target != key) continue;
        for (const auto& f : snap.bound_folders)
            if (folders::folder_available(f.path)) out.push_back({f.label, f.binding_id, f.path});
        break;
    }
    return out;
}

// White space and leading slashes are trimmed, then the first segment is matched against the
// labels. With labels "notes" and "site", "/notes/a.md" gives notes and "a.md", and "notes" alone
// gives rel "". With only "notes", "drafts/a.md" matches no label and falls back to notes with
// "drafts/a.md". With several folders and no match, the error lists every label.
Result<Located> locate(const std::vector<ProjectFolder>& folders, std::string_view path) {
    std::string_view p = utf8::trim_white_space(path);
    while (p.starts_with('/')) p.remove_prefix(1);
    const auto slash = p.find('/');
    const std::string_view first = p.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    for (const auto& f : folders)
        if (f.label == first) return Located{f, std::string(rest)};
    if (folders.size() == 1) return Located{folders.front(), std::string(p)};
    std::string labels;
    for (const auto& f : folders) {
        if (!labels.empty()) labels += ", ";
        labels += f.label;
    }
    return fail(fmt::format("Start the path with a project folder name: {}", labels));
}

// The folder is canonicalized first so folders::resolve checks rel against its real path. A folder
// that has vanished fails as "folder not found".
Result<ToolPath> resolve_tool_path(const std::vector<ProjectFolder>& folders, std::string_view path) {
    auto at = locate(folders, path);
    if (!at) return fail(at.error());
    std::error_code ec;
    auto folder = std::filesystem::canonical(at->folder.path, ec);
    if (ec) return fail("folder not found");
    auto resolved = folders::resolve(folder, at->rel);
    if (!resolved) return fail(resolved.error());
    return ToolPath{std::move(*at), std::move(folder), std::move(*resolved)};
}

// One snapshot supplies both the folder list and the read-only flag, so they agree. Folders are
// checked before the tool name, and the read-only refusal comes before the unknown-tool answer.
ToolAnswer handle(const CallContext& ctx, const LocalCall& call) {
    try {
        const auto snapshot = folders::snapshot(ctx.services.folders);
        const auto folders = project_folders(snapshot, call.session_id);
        if (folders.empty()) return ToolAnswer::error(std::string(kNoFolder));
        bool read_only = false;
        const std::string key = fmt::format("agent:{}", call.session_id);
        for (const auto& snap : snapshot)
            if (snap.target == key) {
                read_only = snap.read_only;
                break;
            }
        const Tool* tool = find_tool(call.tool);
        if (read_only && tool && tool->changes_files) return ToolAnswer::error(std::string(kReadOnly));
        if (!tool) return ToolAnswer::error(fmt::format("Unknown local tool {}", call.tool));
        return tool->run(ToolCall{ctx, call, folders, read_only});
    } catch (const std::exception& e) {
        // Each thrown exception becomes an error answer naming the tool, so no exception leaves
        // handle.
        return ToolAnswer::error(fmt::format("The tool {} failed on this computer: {}", call.tool, e.what()));
    } catch (...) {
        return ToolAnswer::error(fmt::format("The tool {} failed on this computer.", call.tool));
    }
}

}  // namespace quillomar::agent_tools
