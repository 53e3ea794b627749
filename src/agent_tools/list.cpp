// list_project_files: a depth-first walk with an explicit stack, at most 500 entries.
#include <sys/stat.h>

#include <algorithm>

#include "agent_tools/agent_tools.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"

namespace quillomar::agent_tools {

namespace {

namespace fs = std::filesystem;

struct Walk {
    ProjectFolder folder;
    fs::path canonical;
    fs::path start;
};

Json entry_for(const ProjectFolder& folder, const fs::path& canonical, const fs::path& path) {
    const std::string& full = path.native();
    std::string rel = full.substr(std::min(full.size(), canonical.native().size() + 1));
    Json entry{{"path", folder.label + "/" + utf8_lossy(rel)}};
    struct stat st {};
    const bool known = ::stat(path.c_str(), &st) == 0;  // links followed; unreadable: a file of size 0
    if (known && S_ISDIR(st.st_mode)) {
        entry["kind"] = "folder";
        entry["size"] = nullptr;
    } else {
        entry["kind"] = folders::media_type(path).value_or("other");
        entry["size"] = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    return entry;
}

bool enterable(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return S_ISDIR(st.st_mode);
}

// The visible entries of a directory by name, byte order; nothing when it cannot be read.
std::vector<fs::path> read_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (utf8_lossy(name).starts_with('.')) continue;
        out.push_back(it->path());
    }
    std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return out;
}

}  // namespace

Result<Json> list(const std::vector<ProjectFolder>& folders, std::string_view path, bool recursive) {
    std::vector<Walk> walks;
    auto add_walk = [&](const ProjectFolder& folder, const std::string& rel) -> Result<void> {
        std::error_code ec;
        auto canonical = fs::canonical(folder.path, ec);
        if (ec) return fail("folder not found");
        fs::path start = canonical;
        if (!rel.empty()) {
            auto resolved = folders::resolve(canonical, rel);
            if (!resolved) return fail(resolved.error());
            start = std::move(*resolved);
        }
        walks.push_back({folder, std::move(canonical), std::move(start)});
        return {};
    };

    if (trim_space(path).empty()) {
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
        std::vector<fs::path> stack{walk.start};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            for (const auto& child : read_dir(dir)) {
                if (entries.size() >= kListLimit) return Json{{"entries", std::move(entries)}, {"truncated", true}};
                entries.push_back(entry_for(walk.folder, walk.canonical, child));
                if (recursive && enterable(child)) stack.push_back(child);
            }
        }
    }
    return Json{{"entries", std::move(entries)}};
}

}  // namespace quillomar::agent_tools
