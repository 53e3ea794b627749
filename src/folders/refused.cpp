// Folders that may not be bound, and binding the folder that the picker answered.
#include <sys/random.h>

#include <array>
#include <cstdlib>

#include "folders/folders.hpp"

#include "core/ids.hpp"

namespace quillomar::folders {

namespace fs = std::filesystem;

namespace {

// Path components, ignoring empty ones (a trailing "/") and ".".
std::vector<std::string> parts_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
        if (!part.empty() && part != ".") out.push_back(part.native());
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return parts_of(a) == parts_of(b); }

// `p` is `root` or lies inside it, whole components compared ("/Systems" is not in "/System").
bool within(const fs::path& p, const fs::path& root) {
    auto pp = parts_of(p), rp = parts_of(root);
    return pp.size() >= rp.size() && std::equal(rp.begin(), rp.end(), pp.begin());
}

// Too broad to bind, but their subfolders are fine.
constexpr std::array<const char*, 14> kRefusedThemselves{
    "/",     "/Users", "/Volumes", "/System",    "/Library", "/Applications", "/private",
    "/home", "/root",  "/media",   "/run/media", "/mnt",     "/srv",          "/opt",
};
// Refused with everything inside them.
constexpr std::array<const char*, 2> kRefusedWhole{"/System", "/private"};
// The system's own places: refused with everything inside, except what lies in the home folder
// (some systems keep homes under /var) and removable volumes under /run/media.
constexpr std::array<const char*, 8> kSystemPlaces{"/etc", "/usr", "/var", "/proc", "/sys", "/dev", "/run", "/boot"};

bool too_broad_for_home(const fs::path& path, const fs::path& home) {
    if (same_path(path, home)) return true;
    if (within(path, home / "Library") || within(path, home / ".config")) return true;
    return false;
}

// A random version-4 UUID, lower-case and hyphenated.
}  // namespace

bool too_broad(const fs::path& path, const std::optional<fs::path>& home) {
    for (const char* p : kRefusedThemselves)
        if (same_path(path, p)) return true;
    for (const char* p : kRefusedWhole)
        if (within(path, p)) return true;
    bool in_home = false;
    if (home && !home->empty()) {
        if (too_broad_for_home(path, *home)) return true;
        in_home = within(path, *home);
        // $HOME may name the home through a link; the path we get is canonical.
        std::error_code ec;
        fs::path canon_home = fs::canonical(*home, ec);
        if (!ec && canon_home != *home) {
            if (too_broad_for_home(path, canon_home)) return true;
            in_home = in_home || within(path, canon_home);
        }
    }
    if (!in_home && !within(path, "/run/media"))
        for (const char* p : kSystemPlaces)
            if (within(path, p)) return true;
    return false;
}

bool too_broad(const fs::path& path) {
    const char* home = std::getenv("HOME");
    return too_broad(path, home ? std::optional<fs::path>(home) : std::nullopt);
}

Result<std::optional<FolderInfo>> bind_picked(Folders& folders, const Deps& deps,
                                              const std::optional<fs::path>& chosen) {
    if (!chosen || chosen->empty()) return std::optional<FolderInfo>{};
    if (chosen->native().find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    std::error_code ec;
    fs::path canon = fs::canonical(*chosen, ec);
    if (ec) return fail(os_error_text(ec));
    if (too_broad(canon)) return fail(kTooBroadMessage);

    // Picking a bound folder again answers its binding, stamped as used. Looked up under the
    // same lock as the insert: two picks of one folder at once must end with one binding.
    std::string label = canon.filename().empty() ? "Folder" : utf8_lossy(canon.filename().native());
    std::string id = ids::uuid_v4();
    std::uint64_t stamp = now_ms();
    bool fresh = true;
    auto stored = change(folders, deps, [&]() -> Result<bool> {
        std::lock_guard lock(folders.bindings_mu);
        for (auto& [other_id, b] : folders.bindings)
            if (same_path(b.path, canon)) {
                fresh = false;
                id = other_id;
                label = b.label;
                b.last_used_ms = stamp;
                return true;
            }
        folders.bindings.emplace(id, Binding{canon, label, stamp});
        return true;
    });
    if (!stored) return std::unexpected(stored.error());
    if (fresh && deps.watch) deps.watch(id);
    return std::optional<FolderInfo>(FolderInfo{id, label, true, stamp});
}

}  // namespace quillomar::folders
