/*
 * Runs a shell command for the agent in a sandbox once the user allows it, and hands back its
 * output trimmed to a character cap. `run_command` wraps `run` and turns a thrown exception into a
 * failure. `run` finds the working folder through `setup.locate` and asks through
 * `setup.approvals` unless this session already allowed the exact command line. It then builds a
 * SandboxPlan over the project folders and passes it to `run_sandboxed`. The `text` helpers count
 * and cut by code point.
 */
#include "agent_tools/run_command.hpp"

#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "folders/resolve.hpp"
#include "i18n/i18n.hpp"

namespace quillomar::agent_tools {

namespace text {

namespace {

// The code point at `i` and its length; an invalid byte is U+FFFD of length 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const utf8::Char c = utf8::decode(s, i);
    // An invalid byte advances exactly one byte, so loops over `s` keep moving and count each bad
    // byte as one character.
    len = c.valid ? c.len : 1;
    return c.cp;
}

}  // namespace

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0, len = 0;
    for (std::size_t i = 0; i < s.size(); i += len, ++n) decode(s, i, len);
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0, len = 0;
    // Stops after `chars` characters or at the end of `s`, so the cut never splits a sequence;
    // asking for more characters than exist returns all of `s`.
    for (std::size_t n = 0; n < chars && i < s.size(); ++n, i += len) decode(s, i, len);
    return s.substr(0, i);
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos, len = 0;
    for (std::size_t i = 0; i < s.size(); i += len) {
        // Runs of Unicode white space end a word but produce no empty pieces, e.g. "  a  b " gives
        // {"a", "b"}.
        const bool space = utf8::is_white_space(decode(s, i, len));
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
    }
    // The last word has no white space after it, so it is closed here.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace text

std::string cap(std::string_view bytes) {
    // Decoded lossily first so that the count and the cut work on valid text; past kCapChars the
    // result is the first kCapChars characters plus the trim marker.
    std::string s = utf8_lossy(bytes);
    if (text::count_chars(s) <= kCapChars) return s;
    std::string out(text::first_chars(s, kCapChars));
    out += "\n\u2026 (trimmed)";
    return out;
}

namespace {

// "512 MiB", "32 GiB": whole units where they fit.
std::string size_text(std::uint64_t bytes) {
    // Whole GiB first, then whole MiB, else bytes: 536870912 gives "512 MiB", 1610612736 gives
    // "1536 MiB", 0 gives "0 bytes".
    if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0)
        return fmt::format("{} GiB", bytes >> 30);
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

Result<Json> run(const CommandCall& call, const CommandSetup& setup) {
    namespace fs = std::filesystem;
    if (utf8::trim_white_space(call.command).empty()) return fail("command is required");

    // The working folder.
    if (!setup.locate) return fail("run_command is not available yet");
    auto located = setup.locate(call.cwd);
    if (!located) return fail(located.error());
    std::error_code ec;
    // The folder's real path resolves symlinks; `rel` is then resolved against it by
    // `folders::resolve`.
    const fs::path folder = fs::canonical(located->path, ec);
    if (ec) return fail("folder not found");
    fs::path cwd = folder;
    if (!located->rel.empty()) {
        auto resolved = folders::resolve(folder, located->rel);
        if (!resolved) return fail(resolved.error());
        cwd = *resolved;
    }
    // With an empty `rel` the trailing slash is removed, so only the label is shown.
    std::string shown = located->label + "/" + located->rel;
    while (shown.ends_with('/')) shown.pop_back();

    // Asking, unless this exact command line was allowed for the session.
    const std::string allow_key = call.session_id + '\0' + call.command;
    // Without an `already_allowed` callback, every command is asked about.
    const bool granted = setup.approvals.already_allowed && setup.approvals.already_allowed(allow_key);
    if (!granted) {
        const std::string prompt = i18n::format_text(
            "The Agent wants to run this command in \"{folder}\":",
            "Agent が「{folder}」でこのコマンドを実行しようとしています:", {{"folder", located->label}});
        std::string why;
        if (!call.reason.empty()) {
            why = std::string(i18n::t("Why: ", "理由: "));
            why += call.reason;
            why += "\n\n";
        }
        const std::string_view note = call.read_only
                                          ? i18n::t("The project is read-only: it can't change files there.",
                                                    "プロジェクトは読み取り専用のため、ファイルは変更できません。")
                                          : i18n::t("It can only change files inside the project folders.",
                                                    "変更できるのはプロジェクトフォルダ内のファイルだけです。");
        const std::string message = prompt + "\n\n" + call.command + "\n\n" + why + std::string(note);
        Json card = Json::object();
        card["kind"] = "command";
        card["title"] = "Run a command on your Mac";
        card["command"] = call.command;
        card["reason"] = call.reason;
        card["path"] = shown;
        card["allowAlways"] = true;
        card["readOnly"] = call.read_only;
        const std::string title(i18n::t("Allow this command?", "このコマンドを許可しますか？"));
        // A missing `approve` callback counts as a refusal; `allow_key` goes along with the card
        // that offers allowAlways.
        const bool yes = setup.approvals.approve &&
                         setup.approvals.approve(call.session_id, std::move(card), title, message, allow_key);
        if (!yes) return fail("The user declined to run this command.");
    }

    // The sandbox: the project folders writable unless the project is read-only.
    SandboxPlan plan;
    plan.bwrap = setup.bwrap;
    plan.status_helper = setup.status_helper;
    plan.command = call.command;
    plan.cwd = cwd;
    // Folders whose real path cannot be found are skipped. In a read-only project every folder is
    // only readable.
    for (const auto& p : call.folder_paths) {
        auto canon = fs::canonical(p, ec);
        if (ec) continue;
        (call.read_only ? plan.readable : plan.writable).push_back(canon);
    }
    plan.hidden = folders_to_hide();
    plan.limits = setup.limits;

    const SandboxOutcome outcome = run_sandboxed(plan, setup.limit, kCapKeepBytes);
    switch (outcome.kind) {
        case SandboxOutcome::Kind::StartFailed: return fail("could not start the command: " + outcome.error);
        case SandboxOutcome::Kind::TimedOut: return fail("The command took longer than 2 minutes and was stopped.");
        case SandboxOutcome::Kind::WaitFailed: return fail("the command failed to run: " + outcome.error);
        case SandboxOutcome::Kind::Finished: break;
    }
    Json result = Json::object();
    result["cwd"] = shown;
    // The exit code is null when the outcome carries none.
    result["exit_code"] = outcome.exit_code ? Json(*outcome.exit_code) : Json(nullptr);
    std::string err = outcome.err;
    // The file-size note goes on a line of its own; a newline is added only when stderr is
    // non-empty and does not already end in one.
    if (outcome.limit == SandboxOutcome::Limit::FileSize)
        err += (err.empty() || err.ends_with('\n') ? "" : "\n") +
               fmt::format("The command was stopped: it wrote a file larger than the limit of {}.\n",
                           size_text(setup.limits.file));
    result["stderr"] = cap(err);
    result["stdout"] = cap(outcome.out);
    return result;
}

}  // namespace

Result<Json> run_command(const CommandCall& call, const CommandSetup& setup) {
    // Exceptions thrown anywhere in `run` come back as a failure text instead of escaping.
    try {
        return run(call, setup);
    } catch (const std::exception& e) {
        return fail(std::string("the command failed to run: ") + e.what());
    }
}

}  // namespace quillomar::agent_tools
