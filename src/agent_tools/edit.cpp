// edit_project_file and the atomic write beside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_tools/agent_tools.hpp"
#include "core/files.hpp"
#include "folders/resolve.hpp"
#include "i18n/i18n.hpp"

namespace quillomar::agent_tools {

namespace {

namespace fs = std::filesystem;

// A file of exactly 2,097,152 bytes can still be edited; one byte more is refused.
constexpr std::uint64_t kEditLimit = 2'097'152;  // bytes; this size can still be edited

// Non-overlapping occurrences from the start.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    // The needle must be non-empty; edit_file refuses an empty old_text before counting. Searching
    // on from the end of each match keeps occurrences from overlapping: "aa" in "aaaa" counts 2
    // and in "aaa" counts 1.
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

Result<std::string> read_all(const ToolPath& at) {
    // Opened confined to the canonical folder; O_NONBLOCK keeps the open from waiting on a special
    // file and O_NOCTTY keeps a terminal from becoming the controlling one.
    auto fd = folders::open_confined(at.folder, at.at.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked while reading as well as by size beforehand, since the file can grow after the
        // stat; at most the limit plus one 64 KiB buffer is held.
        if (out.size() > kEditLimit) return fail("That file is larger than 2 MB and can't be edited here.");
    }
}

}  // namespace

Result<void> write_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                             const std::function<Result<void>()>& when_taken) {
    return files::atomic_write_at(dirfd, name, bytes, std::nullopt, when_taken);
}

// With create_parents false, the target's directory must already exist.
Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
    return files::atomic_write(target, bytes,
                               files::WriteOptions{.create_parents = false, .new_file_mode = std::nullopt});
}

Result<void> write_atomic_inside(const fs::path& folder, const fs::path& target, std::string_view bytes) {
    // Example: folder /p and target /p/a/b.txt give "a"; target /p/b.txt gives ".". A target
    // outside the folder starts with "..", and no relative path at all gives an empty result.
    const fs::path rel_dir = target.parent_path().lexically_relative(folder);
    if (rel_dir.empty() || *rel_dir.begin() == "..") return fail("path must stay inside the folder");
    // The directory is opened without following any link out of the folder, so a folder
    // swapped for a link while the user was asked cannot redirect the write.
    auto dirfd = folders::open_confined(folder, rel_dir.native(), O_RDONLY | O_DIRECTORY);
    if (!dirfd) return fail(dirfd.error());
    // Only the file name is written, relative to the directory held open, so the path is not
    // resolved again.
    return files::atomic_write_at(dirfd->get(), target.filename().native(), bytes, std::nullopt);
}

Result<Json> edit_file(const CallContext& ctx, const std::vector<ProjectFolder>& folders, const std::string& session_id,
                       std::string_view path, std::string_view old_text, std::string_view new_text) {
    if (old_text.empty()) return fail("old_text is required");
    auto at = resolve_tool_path(folders, path);
    if (!at) return fail(at.error());

    struct stat st {};
    // A failed stat leaves `known` false; the confined open in read_all then reports the error,
    // for example a missing file.
    const bool known = ::stat(at->path.c_str(), &st) == 0;
    if ((known && S_ISDIR(st.st_mode)) || !is_text(at->path))
        return fail("Only text files (txt, md, srt, vtt, json, csv, html…) can be edited.");
    // A quick refusal before reading; read_all still enforces the limit on what it actually reads.
    if (known && static_cast<std::uint64_t>(st.st_size) > kEditLimit)
        return fail("That file is larger than 2 MB and can't be edited here.");
    // Only a regular file is read: a pipe or a device would block or never end.
    if (known && !S_ISREG(st.st_mode))
        return fail("Only text files (txt, md, srt, vtt, json, csv, html…) can be edited.");

    auto before = read_all(*at);
    if (!before) return fail(before.error());
    if (!is_valid_utf8(*before)) return fail("That file isn't UTF-8 text.");
    // The count uses the same text that is later compared and changed, so 0 and more than 1 are
    // both refused before the user is asked.
    const std::size_t count = occurrences(*before, old_text);
    if (count == 0) return fail("old_text was not found in the file. Read the file again and copy the text exactly.");
    if (count > 1)
        return fail(fmt::format("old_text appears {} times; include more surrounding text so it appears once.", count));

    const std::string shown = fmt::format("{}/{}", at->at.folder.label, at->at.rel);
    // Example: session "s1", label "Docs", rel "a.md" give "s1", a NUL byte, then
    // "edit:Docs/a.md". The NUL keeps the session id from running into the path part, so a grant
    // covers one file in one session.
    const std::string allow_key = fmt::format("{}{}edit:{}/{}", session_id, '\0', at->at.folder.label, at->at.rel);
    const Approver& ask = ctx.services.approvals;
    // Empty hooks never allow: a missing already_allowed means ask, and a missing approve counts
    // as declined.
    if (!(ask.already_allowed && ask.already_allowed(allow_key))) {
        Json card{{"kind", "edit"},
                  {"title", "Edit a file"},
                  {"path", shown},
                  {"before", card_text(old_text)},
                  {"after", card_text(new_text)},
                  {"allowAlways", true}};
        const std::string title(i18n::t("Allow this edit?", "この編集を許可しますか？"));
        const std::string before_snip = snippet(old_text), after_snip = snippet(new_text);
        const std::string message =
            i18n::format_text("The Agent wants to change \"{shown}\".\n\nBefore:\n{before}\n\nAfter:\n{after}",
                              "Agent が「{shown}」を変更しようとしています。\n\n変更前:\n{before}\n\n変更後:\n{after}",
                              {{"shown", shown}, {"before", before_snip}, {"after", after_snip}});
        if (!(ask.approve && ask.approve(session_id, std::move(card), title, message, allow_key)))
            return fail("The user declined this edit.");
    }

    // The user may have taken minutes: what was approved must still be what is on disk.
    auto now = read_all(*at);
    if (!now) return fail(now.error());
    // The whole content is compared, so any change since the approval refuses the edit, even one
    // that leaves old_text intact.
    if (*now != *before) return fail("The file changed while waiting for the user; read it again.");

    std::string text = std::move(*before);
    // `before` equals the content just read again, and old_text occurs in it exactly once, so find
    // locates the approved occurrence.
    text.replace(text.find(old_text), old_text.size(), new_text);
    if (auto written = write_atomic_inside(at->folder, at->path, text); !written) return fail(written.error());
    // `chars` counts Unicode characters of the whole edited text, not bytes.
    return Json{{"chars", char_count(text)}, {"edited", true}, {"path", shown}};
}

}  // namespace quillomar::agent_tools
