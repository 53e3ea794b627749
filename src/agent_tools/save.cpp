// save_to_project: a text or a service asset into a project folder, after the user's approval.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent_tools/agent_tools.hpp"
#include "core/utf8.hpp"
#include "core/url.hpp"
#include "core/fetch.hpp"
#include "folders/resolve.hpp"
#include "i18n/i18n.hpp"

namespace quillomar::agent_tools {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "path must stay inside the folder";
constexpr std::string_view kOnlyHttps = "Only https assets can be saved.";
constexpr std::string_view kLocalAsset = "Assets on this computer or its local network can't be saved.";

// The relative path of a file to save, split into its directory and its name.
struct FilePath {
    std::string parent;  // "" for the top of the folder
    std::string name;
};

// Plain names only: no "..", no "." or "/" at the start; "." and repeated "/" in the middle drop out.
Result<FilePath> split_file_path(std::string_view rel) {
    if (rel.find('\0') != std::string_view::npos) return fail(std::string(folders::kNulInPath));
    if (rel.starts_with('/')) return fail(std::string(kOutside));
    std::vector<std::string_view> names;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', pos), rel.size());
        const std::string_view part = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (part == ".." || (first && part == ".")) return fail(std::string(kOutside));
        first = false;
        if (!part.empty() && part != ".") names.push_back(part);
    }
    if (names.empty()) return fail("path needs a file name");
    FilePath out;
    out.name = std::string(names.back());
    if (out.name.starts_with('.')) return fail("Hidden files can't be saved.");
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (!out.parent.empty()) out.parent += '/';
        out.parent += names[i];
    }
    return out;
}

// What is at `p`, links not followed: a dangling link is an entry like any other.
bool exists(const fs::path& p, bool& is_dir) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    is_dir = S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    return true;
}

// What the agent asked to save: a text, or an asset at an https address.
struct Wanted {
    std::string url;
    std::optional<std::string> text;
    std::string title, type;
};

Result<Wanted> read_wanted(const Json& arguments) {
    Wanted w;
    w.url = text_arg(arguments, "url");
    if (arguments.is_object())
        if (auto it = arguments.find("text"); it != arguments.end() && it->is_string()) w.text = it->get<std::string>();
    if (!w.url.empty() && !w.url.starts_with("https://")) return fail(std::string(kOnlyHttps));
    if (w.url.empty() && !w.text) return fail("Nothing to save: give asset_id or text.");
    w.title = text_arg(arguments, "title");
    w.type = text_arg(arguments, "type");
    return w;
}

// The asset's host is looked up once, judged before anyone is asked (a refused address never
// shows an approval), and every hop of the download connects only to what was judged.
struct PublicAddresses {
    const CallContext& ctx;
    AddressBook book{ctx.services.net.resolve};

    Result<std::vector<std::string>> operator()(std::string_view hop_host) {
        const std::string host = normalized_host(hop_host);
        auto addresses = book.addresses(host);
        if (ctx.services.net.local(host, addresses)) return fail(std::string(kLocalAsset));
        return addresses;
    }
};

// Where the file goes inside its project folder.
struct Placed {
    fs::path root;      // the project folder, resolved
    std::string rel;    // the file's path inside it
    FilePath file;      // `rel` split
    std::string shown;  // "label/rel" as the user reads it
};

Result<Placed> place_file(const std::vector<ProjectFolder>& folders, const Json& arguments, const Wanted& w) {
    const std::string default_name =
        w.text ? std::string("Agent note.md") : fmt::format("{}.{}", safe_name(w.title), extension_for(w.url, w.type));
    const std::string path_text = text_arg(arguments, "path");
    std::string_view path_arg = utf8::trim_white_space(path_text);
    while (path_arg.starts_with('/')) path_arg.remove_prefix(1);
    const std::string path = path_arg.empty()
                                 ? fmt::format("{}/Quillomar Outputs/{}", folders.front().label, default_name)
                                 : std::string(path_arg);
    auto at = locate(folders, path);
    if (!at) return fail(at.error());
    std::error_code ec;
    Placed out;
    out.root = fs::canonical(at->folder.path, ec);
    if (ec) return fail("folder not found");
    out.rel = at->rel;
    bool is_dir = false;
    if (out.rel.empty() || out.rel.ends_with('/') || (exists(out.root / out.rel, is_dir) && is_dir)) {
        while (out.rel.ends_with('/')) out.rel.pop_back();
        out.rel += "/" + default_name;
        while (out.rel.starts_with('/')) out.rel.erase(0, 1);
    }
    auto file = split_file_path(out.rel);
    if (!file) return fail(file.error());
    out.file = std::move(*file);
    out.shown = fmt::format("{}/{}", at->folder.label, out.rel);
    return out;
}

// The user's say: the questions show the target and what would be written there.
struct Asking {
    const Approver& ask;
    const std::string& session_id;
    const std::string& shown;
    std::string what;
    Json card;

    Asking(const Approver& a, const std::string& session, const Placed& placed, const Wanted& w)
        : ask(a), session_id(session), shown(placed.shown) {
        what = w.text ? fmt::format("{}\n\n{}", i18n::t("this text:", "このテキスト:"), snippet(*w.text))
                      : fmt::format("\"{}\" ({})", w.title, w.type);
        card = Json{{"path", shown}};
        if (w.text)
            card["text"] = card_text(*w.text);
        else
            card["asset"] = Json{{"title", w.title}, {"type", w.type}, {"url", w.url}};
    }

    Result<void> replace() const {
        Json question = card;
        question["kind"] = "replace";
        question["title"] = "Replace a file";
        question["allowAlways"] = false;
        const std::string dialog_title(i18n::t("Replace this file?", "このファイルを置き換えますか？"));
        const std::string message = i18n::format_text(
            "The Agent wants to replace \"{shown}\" with {what}\n\nThe current file will be overwritten.",
            "Agent が「{shown}」を次の内容で置き換えようとしています: {what}\n\n現在のファイルは上書きされます。",
            {{"shown", shown}, {"what", what}});
        if (!(ask.approve && ask.approve(session_id, std::move(question), dialog_title, message, std::nullopt)))
            return fail("The user declined to replace that file.");
        return {};
    }

    Result<void> save() const {
        const std::string allow_key = fmt::format("{}{}save", session_id, '\0');
        if (ask.already_allowed && ask.already_allowed(allow_key)) return {};
        Json question = card;
        question["kind"] = "save";
        question["title"] = "Save to your project";
        question["allowAlways"] = true;
        const std::string dialog_title(i18n::t("Save to your project?", "プロジェクトに保存しますか？"));
        const std::string message =
            i18n::format_text("The Agent wants to save {what}\n\nto \"{shown}\".",
                              "Agent が次の内容を保存しようとしています: {what}\n\n保存先:「{shown}」",
                              {{"shown", shown}, {"what", what}});
        if (!(ask.approve && ask.approve(session_id, std::move(question), dialog_title, message, allow_key)))
            return fail("The user declined to save it.");
        return {};
    }
};

// Asks to replace what is there, else to save; true when replacing was approved.
Result<bool> approve_write(const Asking& asking, const Placed& placed) {
    bool is_dir = false;
    if (exists(placed.root / placed.rel, is_dir)) {
        if (is_dir) return fail("A folder already has that name.");
        if (auto yes = asking.replace(); !yes) return fail(yes.error());
        return true;
    }
    if (auto yes = asking.save(); !yes) return fail(yes.error());
    return false;
}

// Writes through the directory held open from its confined resolution on: a folder swapped
// for a link meanwhile cannot carry the file out of the project. The size written.
Result<std::uint64_t> write_file(const Placed& placed, const Wanted& w, const Asking& asking, bool replace_approved,
                                 PublicAddresses& public_addresses) {
    const FilePath& file = placed.file;
    auto dir = folders::open_dir_creating(placed.root, file.parent);
    if (!dir) return fail(dir.error());
    const int dirfd = dir->fd.get();
    // The question may have waited for minutes: a name taken since then (by anything, a link
    // included) is replaced only after the replace question.
    std::function<Result<void>()> when_taken;
    if (!replace_approved)
        when_taken = [&]() -> Result<void> {
            struct stat now {};
            if (::fstatat(dirfd, file.name.c_str(), &now, 0) == 0 && S_ISDIR(now.st_mode))
                return fail("A folder already has that name.");
            return asking.replace();
        };
    if (w.text) {
        if (auto written = write_atomic_at(dirfd, file.name, *w.text, when_taken); !written)
            return fail(written.error());
    } else {
        http::FetchOptions options;
        options.on_existing = replace_approved ? http::OnExisting::replace : http::OnExisting::ask;
        options.may_replace = when_taken;
        options.check_redirect = [](std::string_view next) -> Result<void> {
            if (!next.starts_with("https://")) return fail(std::string(kOnlyHttps));
            return {};
        };
        options.pin_addresses = [&](std::string_view host, std::uint16_t) { return public_addresses(host); };
        options.remove_part_on_failure = true;
        if (auto fetched = http::fetch_to(w.url, dirfd, file.name, options); !fetched) return fail(fetched.error());
    }
    struct stat st {};
    return ::fstatat(dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                                              : 0;
}

}  // namespace

Result<Json> save(const CallContext& ctx, const Json& arguments, const std::vector<ProjectFolder>& folders,
                  const std::string& session_id) {
    auto wanted = read_wanted(arguments);
    if (!wanted) return fail(wanted.error());
    PublicAddresses public_addresses{ctx};
    if (!wanted->text) {
        auto parsed = Url::parse(wanted->url);
        if (!parsed) return fail("invalid asset URL");
        if (auto judged = public_addresses(parsed->host()); !judged) return fail(judged.error());
    }
    auto placed = place_file(folders, arguments, *wanted);
    if (!placed) return fail(placed.error());
    const Asking asking(ctx.services.approvals, session_id, *placed, *wanted);
    auto replace_approved = approve_write(asking, *placed);
    if (!replace_approved) return fail(replace_approved.error());
    auto bytes = write_file(*placed, *wanted, asking, *replace_approved, public_addresses);
    if (!bytes) return fail(bytes.error());
    return Json{{"bytes", *bytes}, {"path", placed->shown}, {"saved", true}};
}

}  // namespace quillomar::agent_tools
