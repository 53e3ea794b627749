#include "folders/resolve.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace quillomar::folders {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "path must stay inside the folder";
constexpr const char* kFolderNotFound = "folder not found";
constexpr const char* kFileNotFound = "file not found";

using Parts = std::vector<std::string>;

// The plain-name components of `rel`, or why it breaks the rule.
Result<Parts> components(std::string_view rel) {
    if (rel.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
    if (!rel.empty() && rel.front() == '/') return fail(kOutside);
    Parts parts;
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        if (part == "..") return fail(kOutside);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

std::string join(const Parts& parts, std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

// Component-wise prefix test: "/a/bc" does not lie inside "/a/b".
bool inside(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing "/" of the root
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

Result<fs::path> canonical_folder(const fs::path& folder) {
    if (folder.native().find('\0') != std::string::npos) return fail(kFolderNotFound);
    std::error_code ec;
    fs::path canon = fs::canonical(folder, ec);
    if (ec) return fail(kFolderNotFound);
    return canon;
}

// Open result: a descriptor, or the errno that stopped it.
using Opened = std::expected<UniqueFd, int>;

// -1 unknown, 0 missing (ENOSYS), 1 present.
std::atomic<int> g_openat2{-1};

Opened sys_openat2(int dirfd, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = resolve;
    const char* path = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // The kernel could not rule out a racing rename: asked to retry.
        if (errno == EAGAIN && attempt < 16) continue;
        if (errno == ENOSYS) g_openat2.store(0);
        return std::unexpected(errno);
    }
}

// Walk from `dirfd` one component at a time, never following a link.
Opened walk_nofollow(int dirfd, const Parts& parts, int flags, mode_t mode) {
    if (parts.empty()) {
        int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(errno);
        return UniqueFd(fd);
    }
    UniqueFd cur;
    int base = dirfd;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        int fd = ::openat(base, parts[k].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        UniqueFd next(fd);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        cur = std::move(next);
        base = cur.get();
    }
    int fd = ::openat(base, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    UniqueFd last(fd);
    if (flags & O_PATH) {  // O_PATH|O_NOFOLLOW opens a link itself: refuse it here
        struct stat st {};
        if (::fstat(last.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    }
    return last;
}

Opened open_no_links(int rootfd, const Parts& parts, int flags, mode_t mode, bool use_openat2) {
    if (use_openat2 && g_openat2.load() != 0) {
        auto r = sys_openat2(rootfd, join(parts, parts.size()), flags, mode,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (r || r.error() != ENOSYS) return r;
    }
    return walk_nofollow(rootfd, parts, flags, mode);
}

// Opens `parts` beneath `rootfd`, the descriptor of the canonical folder `root`. Links that end
// inside are followed. The kernel refuses every link that leaves the folder and every absolute
// link; such a path is judged again by its canonical form and, when that lies inside, opened
// along that form with no link allowed at all, so a link swapped in meanwhile is refused too.
Opened open_beneath(int rootfd, const fs::path& root, const Parts& parts, std::size_t count, int flags, mode_t mode,
                    bool use_openat2) {
    Parts head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    if (use_openat2 && g_openat2.load() != 0) {
        auto r = sys_openat2(rootfd, join(head, head.size()), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (r || (r.error() != EXDEV && r.error() != ENOSYS)) return r;
    }
    std::error_code ec;
    fs::path canon = fs::canonical(root / join(head, head.size()), ec);
    if (ec && ec.value() == ENOENT && (flags & O_CREAT) && !head.empty()) {
        // A file about to be created: its directory must exist and lie inside.
        std::string last = head.back();
        head.pop_back();
        canon = fs::canonical(root / join(head, head.size()), ec);
        if (!ec) canon /= last;
    }
    if (ec) return std::unexpected(ec.value());
    if (!inside(canon, root)) return std::unexpected(EXDEV);
    Parts direct;
    for (const auto& p : canon.lexically_relative(root))
        if (!p.empty() && p != ".") direct.push_back(p.native());
    auto r = open_no_links(rootfd, direct, flags, mode, use_openat2);
    if (!r && r.error() == ELOOP) return std::unexpected(EXDEV);  // a link appeared meanwhile
    return r;
}

std::string open_error_text(int err) {
    if (err == EXDEV) return kOutside;
    if (err == ENOENT) return kFileNotFound;
    return os_error_text(err);
}

Result<UniqueFd> open_root(const fs::path& canon) {
    int fd = ::open(canon.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(kFolderNotFound);
    return UniqueFd(fd);
}

Result<UniqueFd> open_confined_impl(const fs::path& folder, std::string_view rel, int flags, mode_t mode,
                                    bool use_openat2) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    auto canon = canonical_folder(folder);
    if (!canon) return fail(canon.error());
    auto root = open_root(*canon);
    if (!root) return fail(root.error());
    auto r = open_beneath(root->get(), *canon, *parts, parts->size(), flags, mode, use_openat2);
    if (!r) return fail(open_error_text(r.error()));
    return std::move(*r);
}

}  // namespace

Result<fs::path> resolve(const fs::path& folder, std::string_view rel) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    auto canon = canonical_folder(folder);
    if (!canon) return fail(canon.error());
    fs::path joined = *canon;
    if (!parts->empty()) joined /= join(*parts, parts->size());
    std::error_code ec;
    fs::path result = fs::canonical(joined, ec);
    if (ec) return fail(kFileNotFound);
    if (!inside(result, *canon)) return fail(kOutside);
    return result;
}

Result<fs::path> resolve_dir_creating(const fs::path& folder, std::string_view rel) {
    auto dir = open_dir_creating(folder, rel);
    if (!dir) return fail(dir.error());
    return std::move(dir->path);
}

Result<ConfinedDir> open_dir_creating(const fs::path& folder, std::string_view rel) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    auto canon = canonical_folder(folder);
    if (!canon) return fail(canon.error());
    auto root = open_root(*canon);
    if (!root) return fail(root.error());

    // Descend one component at a time; each directory is opened confined before anything is
    // made in it, so a link met on the way can never carry a creation outside.
    constexpr int kDirFlags = O_PATH | O_DIRECTORY;
    UniqueFd cur;
    for (std::size_t k = 0; k < parts->size(); ++k) {
        int parent = k == 0 ? root->get() : cur.get();
        auto r = open_beneath(root->get(), *canon, *parts, k + 1, kDirFlags, 0, true);
        if (!r && r.error() == ENOENT) {
            if (::mkdirat(parent, (*parts)[k].c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error());
            r = open_beneath(root->get(), *canon, *parts, k + 1, kDirFlags, 0, true);
            // Still missing after mkdir said it exists: a dangling link holds the name.
            if (!r && r.error() == ENOENT) return fail(os_error_text(EEXIST));
        }
        if (!r) {
            if (r.error() == EXDEV) return fail(kOutside);
            // Something that is not a directory holds the name: what creating the whole path
            // answers, "File exists" for the last name and "Not a directory" above it.
            if (r.error() == ENOTDIR) return fail(os_error_text(k + 1 == parts->size() ? EEXIST : ENOTDIR));
            return fail(os_error_text(r.error()));
        }
        cur = std::move(*r);
    }
    if (parts->empty()) cur = std::move(*root);

    fs::path joined = *canon;
    if (!parts->empty()) joined /= join(*parts, parts->size());
    std::error_code ec;
    fs::path result = fs::canonical(joined, ec);
    if (ec) return fail(os_error_text(ec));
    if (!inside(result, *canon)) return fail(kOutside);
    // The path must still name the directory held open.
    struct stat held {
    }, named{};
    if (::fstat(cur.get(), &held) != 0 || ::stat(result.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return fail(kOutside);
    return ConfinedDir{std::move(cur), std::move(result)};
}

Result<UniqueFd> open_confined(const fs::path& folder, std::string_view rel, int flags, mode_t mode) {
    return open_confined_impl(folder, rel, flags, mode, true);
}

namespace detail {
Result<UniqueFd> open_confined_walk(const fs::path& folder, std::string_view rel, int flags, mode_t mode) {
    return open_confined_impl(folder, rel, flags, mode, false);
}
}  // namespace detail

}  // namespace quillomar::folders
