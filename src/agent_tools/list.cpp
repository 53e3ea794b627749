// list_project_files: a depth-first walk with an explicit stack, at most 500 entries. The walk
// goes from directory descriptors (openat, fdopendir), never by path, so a folder swapped for
// a link while it runs cannot lead it out of the project.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "agent_tools/agent_tools.hpp"
#include "core/utf8.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"

namespace quillomar::agent_tools {

namespace {

namespace fs = std::filesystem;

struct Walk {
    ProjectFolder folder;
    fs::path canonical;
    std::string rel;  // of the start, relative to the canonical folder
};

// A directory still to read: the name `name` inside the directory held open as `parent`.
// Parents stay open only while one of their children waits, so the descriptors held grow
// with the depth of the walk, not with its width.
struct Pending {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    std::string rel;
};

std::string join_rel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

Json entry_for(const ProjectFolder& folder, int dirfd, const std::string& name, const std::string& rel) {
    Json entry{{"path", folder.label + "/" + utf8_lossy(rel)}};
    struct stat st {};
    const bool known = ::fstatat(dirfd, name.c_str(), &st, 0) == 0;  // links followed; unreadable: size 0
    if (known && S_ISDIR(st.st_mode)) {
        entry["kind"] = "folder";
        entry["size"] = nullptr;
    } else {
        entry["kind"] = folders::media_type(fs::path(name)).value_or("other");
        entry["size"] = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    return entry;
}

bool enterable(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The visible names of the directory open as `fd` (which it takes), nothing when it cannot be
// read; the first `wanted` of them in byte order are sorted to the front, the rest follow.
std::vector<std::string> read_names(UniqueFd fd, std::size_t wanted) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return names;
    fd.release();
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    const auto middle = names.begin() + static_cast<std::ptrdiff_t>(std::min(wanted, names.size()));
    std::partial_sort(names.begin(), middle, names.end());
    return names;
}

}  // namespace

Result<Json> list(const std::vector<ProjectFolder>& folders, std::string_view path, bool recursive) {
    std::vector<Walk> walks;
    auto add_walk = [&](const ProjectFolder& folder, const std::string& rel) -> Result<void> {
        std::error_code ec;
        auto canonical = fs::canonical(folder.path, ec);
        if (ec) return fail("folder not found");
        std::string start;
        if (!rel.empty()) {
            auto resolved = folders::resolve(canonical, rel);
            if (!resolved) return fail(resolved.error());
            start = resolved->lexically_relative(canonical).native();
            if (start == ".") start.clear();
        }
        walks.push_back({folder, std::move(canonical), std::move(start)});
        return {};
    };

    if (utf8::trim_white_space(path).empty()) {
        if (!recursive) {
            Json entries = Json::array();
            for (const auto& f : folders) entries.push_back(Json{{"kind", "folder"}, {"path", f.label}});
            return Json{{"entries", std::move(entries)}};
        }
        for (const auto& f : folders)
            if (auto r = add_walk(f, ""); !r) return fail(r.error());
    } else {
        auto at = locate(folders, path);
        if (!at) return fail(at.error());
        if (auto r = add_walk(at->folder, at->rel); !r) return fail(r.error());
    }

    Json entries = Json::array();
    for (const auto& walk : walks) {
        // The start is opened confined to the folder; one that is not a readable directory
        // (a file, or a link swapped in since it was resolved) lists nothing.
        auto start = folders::open_confined(walk.canonical, walk.rel, O_RDONLY | O_DIRECTORY);
        if (!start) continue;
        auto first = std::make_shared<UniqueFd>(std::move(*start));
        std::vector<Pending> stack;
        bool at_start = true;
        while (at_start || !stack.empty()) {
            std::shared_ptr<UniqueFd> dirfd = first;
            std::string dir_rel = walk.rel;
            if (!at_start) {
                Pending next = std::move(stack.back());
                stack.pop_back();
                // Never through a link: one swapped in after the listing is not entered.
                UniqueFd fd(
                    ::openat(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd) continue;
                dirfd = std::make_shared<UniqueFd>(std::move(fd));
                dir_rel = std::move(next.rel);
            }
            at_start = false;
            UniqueFd reading(::fcntl(dirfd->get(), F_DUPFD_CLOEXEC, 0));
            if (!reading) continue;
            const std::size_t room = kListLimit - entries.size();
            const auto names = read_names(std::move(reading), room);
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i == room) return Json{{"entries", std::move(entries)}, {"truncated", true}};
                const std::string rel = join_rel(dir_rel, names[i]);
                entries.push_back(entry_for(walk.folder, dirfd->get(), names[i], rel));
                if (recursive && enterable(dirfd->get(), names[i])) stack.push_back({dirfd, names[i], rel});
            }
        }
    }
    return Json{{"entries", std::move(entries)}};
}

}  // namespace quillomar::agent_tools
