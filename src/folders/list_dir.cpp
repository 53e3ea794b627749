#include "folders/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>

#include "core/runtime.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"

namespace quillomar::folders {

namespace fs = std::filesystem;

namespace {

std::uint64_t millis(const timespec& t) {
    if (t.tv_sec < 0) return 0;
    const auto sec = static_cast<std::uint64_t>(t.tv_sec);
    if (sec > std::numeric_limits<std::uint64_t>::max() / 1000 - 1) return std::numeric_limits<std::uint64_t>::max();
    return sec * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

OrderedJson Entry::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["name"] = name;
    o["relPath"] = rel_path;
    o["isDir"] = is_dir;
    o["size"] = size;
    o["modifiedMs"] = modified_ms;
    o["mediaType"] = media_type ? OrderedJson(*media_type) : OrderedJson(nullptr);
    return o;
}

Result<std::vector<Entry>> list_dir_in(const fs::path& folder, std::optional<std::string_view> dir) {
    std::error_code ec;
    if (folder.native().find('\0') != std::string::npos) return fail("folder not found");
    const fs::path canon = fs::canonical(folder, ec);
    if (ec) return fail("folder not found");
    fs::path target = canon;
    if (dir && !dir->empty()) {
        auto resolved = resolve(canon, *dir);
        if (!resolved) return fail(resolved.error());
        target = std::move(*resolved);
    }
    std::string rel_dir;
    if (target != canon) rel_dir = target.lexically_relative(canon).native();

    // Opened beneath the folder, never through a link: a directory swapped for a link since
    // it was resolved is refused, not listed.
    auto fd = open_confined(canon, rel_dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    DIR* d = ::fdopendir(fd->get());
    if (!d) return fail(last_os_error());
    fd->release();

    const std::string prefix = rel_dir.empty() ? std::string() : rel_dir + "/";
    std::vector<Entry> entries;
    std::size_t taken = 0;
    while (taken < kListLimit) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;  // the end, or an entry that cannot be read, after which nothing follows
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        ++taken;
        if (name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Entry entry;
        entry.name = utf8_lossy(name);
        entry.rel_path = utf8_lossy(prefix + std::string(name));
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified_ms = millis(st.st_mtim);
        if (!entry.is_dir) entry.media_type = media_type(fs::path(std::string(name)));
        entries.push_back(std::move(entry));
    }
    ::closedir(d);

    // Keys computed once per entry; equal keys keep the reading order.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(lower_full(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

Result<OrderedJson> list_dir(Folders& folders, rt::Runtime& runtime, std::string_view binding_id,
                             std::optional<std::string> dir) {
    auto b = binding(folders, binding_id);
    if (!b) return fail(b.error());
    auto answer = runtime
                      .run_blocking([path = b->path, dir = std::move(dir)]() -> Result<OrderedJson> {
                          auto entries = list_dir_in(path, dir ? std::optional<std::string_view>(*dir) : std::nullopt);
                          if (!entries) return fail(entries.error());
                          OrderedJson out = OrderedJson::array();
                          for (const auto& e : *entries) out.push_back(e.to_json());
                          return out;
                      })
                      .wait();
    if (!answer) return fail("the listing task did not finish");
    return std::move(*answer);
}

}  // namespace quillomar::folders
