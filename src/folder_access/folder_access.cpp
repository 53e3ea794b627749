/*
 * Sorts folder bindings into named places: the user's downloads, documents and desktop folders,
 * iCloud Drive, or a mounted drive. It also tracks which of those places the user has confirmed.
 * The confirmed set is loaded from a JSON array of place names, waiting() compares it with every
 * binding, and `settled` caches that nothing is waiting so folder_access_note can return early.
 * confirm_folder_access probes each waiting folder in a blocking task, marks every place asked as
 * confirmed, saves the set and rewatches the folders.
 */
#include "folder_access/folder_access.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "folders/folders.hpp"

namespace quillomar::folder_access {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreName = "folder-access.json";
// The store and user-dirs.dirs hold a few lines; anything this large is not theirs.
constexpr std::uint64_t kSmallFileCap = 1 << 20;

// The non-empty components of a path ("//a/b/" gives "/", "a", "b").
std::vector<std::string> parts_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
        if (!part.empty()) out.push_back(part.native());
    return out;
}

// Component-wise prefix test: "/h/Downloads2" does not lie inside "/h/Downloads".
bool within(const std::vector<std::string>& path, const fs::path& base) {
    auto b = parts_of(base);
    // An empty base matches nothing, so an unset folder never claims every path.
    if (b.empty() || b.size() > path.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (path[i] != b[i]) return false;
    return true;
}

// The entry right below `base` ("/media/u" and "/media/u/USB/x" give "USB").
std::optional<std::string> child_below(const std::vector<std::string>& path, const std::vector<std::string>& base) {
    // A path equal to the base has no child, so "/Volumes" itself is not a drive.
    if (path.size() <= base.size()) return std::nullopt;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (path[i] != base[i]) return std::nullopt;
    return path[base.size()];
}

std::optional<std::string> user_name() {
    // An empty USER counts as unset, and the password database is asked next.
    if (auto user = env::get_raw("USER"); user && !user->empty()) return user;
    // A buffer of 16 KiB holds the entry's strings; an entry too large for it makes getpwuid_r
    // fail, and no name is given.
    std::vector<char> buf(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name ||
        !found->pw_name[0])
        return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace

std::optional<std::string> Places::place_of(const fs::path& path) const {
    // Without a home nothing is classed, drives included.
    if (!home) return std::nullopt;
    const auto parts = parts_of(path);
    const std::array<std::pair<const fs::path*, const char*>, 3> dirs{
        {{&downloads, "Downloads"}, {&documents, "Documents"}, {&desktop, "Rorovad"}}};
    // The folders are checked in array order, so a path inside two of them gets the first name
    // that holds it.
    for (const auto& [dir, name] : dirs)
        if (within(parts, *dir)) return std::string(name);
    if (within(parts, *home / "Library/Mobile Documents")) return std::string("iCloud Drive");

    // Drives are entries directly under /Volumes, and under /media/<user> and /run/media/<user>
    // when the user is known: "/run/media/u/USB/x" gives "drive:USB".
    std::vector<std::vector<std::string>> volume_roots{{"/", "Volumes"}};
    if (user) {
        volume_roots.push_back({"/", "media", *user});
        volume_roots.push_back({"/", "run", "media", *user});
    }
    for (const auto& root : volume_roots)
        if (auto name = child_below(parts, root)) return "drive:" + utf8_lossy(*name);
    return std::nullopt;
}

Places current_places() {
    Places places;
    auto home = env::get_raw("HOME");
    if (!home || home->empty()) return places;
    places.home = fs::path(*home);
    places.user = user_name();

    // The same folders downloads use; a folder that does not exist yet still counts under its
    // usual name, so nothing made there later escapes the check.
    auto pick = [&](files::UserFolder which, const char* usual) {
        return files::user_folder(which, places.home).value_or(*places.home / usual);
    };
    places.downloads = pick(files::UserFolder::downloads, "Downloads");
    places.documents = pick(files::UserFolder::documents, "Documents");
    places.desktop = pick(files::UserFolder::desktop, "Desktop");
    return places;
}

// The places are recomputed on every call, so a changed HOME applies at once.
std::optional<std::string> protected_place(const fs::path& path) { return current_places().place_of(path); }

std::optional<fs::path> store_path(const std::optional<fs::path>& config_dir) {
    // An empty config directory counts as none rather than yielding a bare relative file name.
    if (!config_dir || config_dir->empty()) return std::nullopt;
    return *config_dir / kStoreName;
}

std::set<std::string> parse_store(std::string_view text) {
    auto parsed = parse_json(text);
    // Anything but an array of strings gives the empty set. A single non-string item discards the
    // rest, so every place waits again.
    if (!parsed || !parsed->is_array()) return {};
    std::set<std::string> out;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        out.insert(item.get<std::string>());
    }
    return out;
}

std::string serialise_store(const std::set<std::string>& places) {
    Json array = Json::array();
    // A set iterates in sorted order, so the same places always serialise to the same text.
    for (const auto& p : places) array.push_back(p);
    return dump_compact(array);
}

std::vector<Waiting> waiting(FolderAccess& access, folders::Folders& folders) {
    std::set<std::string> confirmed;
    {
        std::lock_guard lock(access.confirmed_mu);
        confirmed = access.confirmed;
    }
    // The bindings are read with the confirmed lock released: the two are never held together.
    const auto bindings = folders::all_bindings(folders);
    const Places places = current_places();
    std::vector<Waiting> out;
    for (const auto& [label, path] : bindings) {
        auto place = places.place_of(path);
        // Bindings with no place, or with a confirmed place, are left out. One place can appear
        // for several bindings.
        if (place && !confirmed.contains(*place)) out.push_back({std::move(*place), label, path});
    }
    return out;
}

void load(FolderAccess& access, folders::Folders& folders, const std::optional<fs::path>& store) {
    std::set<std::string> confirmed;
    // When the store cannot be read, the set stays empty, as it does for text that does not parse.
    if (store)
        if (auto text = files::read_file(*store, kSmallFileCap)) confirmed = parse_store(*text);
    {
        std::lock_guard lock(access.confirmed_mu);
        access.confirmed = std::move(confirmed);
    }
    // A false value makes folder_access_note recompute the list on every call until the list comes
    // out empty.
    access.settled.store(waiting(access, folders).empty());
}

Json folder_access_note(FolderAccess& access, folders::Folders& folders) {
    if (access.settled.load()) return nullptr;
    const auto list = waiting(access, folders);
    if (list.empty()) {
        access.settled.store(true);
        return nullptr;
    }
    // The sets drop duplicates and sort them, so several folders in one place name that place
    // once.
    std::set<std::string> places, labels;
    for (const auto& w : list) {
        places.insert(w.place);
        labels.insert(w.label);
    }
    Json note = Json::object();
    note["places"] = Json(std::vector<std::string>(places.begin(), places.end()));
    note["folders"] = Json(std::vector<std::string>(labels.begin(), labels.end()));
    return note;
}

// Succeeds only when the directory can actually be opened for reading, not merely seen.
bool open_dir_for_listing(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

Json confirm_folder_access(FolderAccess& access, folders::Folders& folders, rt::Runtime& runtime,
                           const ConfirmOptions& options) {
    struct Probed {
        std::set<std::string> asked, denied;
    };
    auto list = waiting(access, folders);
    // A probe given in the options replaces the directory open.
    auto open_dir = options.open_dir ? options.open_dir : open_dir_for_listing;
    auto probed = runtime
                      .run_blocking([list = std::move(list), open_dir = std::move(open_dir)] {
                          Probed p;
                          for (const auto& w : list) {
                              p.asked.insert(w.place);
                              // A folder that opens is fine, and one that fails to open but still
                              // stats counts as denied. A folder that does not exist is neither.
                              if (open_dir(w.path)) continue;
                              struct stat st {};
                              if (::stat(w.path.c_str(), &st) == 0) p.denied.insert(w.place);
                          }
                          return p;
                      })
                      .wait();
    // A probe that could not run to its end records nothing and denies nothing.
    Probed result = probed ? std::move(*probed) : Probed{};
    {
        std::lock_guard lock(access.confirmed_mu);
        // Every place asked is confirmed, denied ones included, so the note does not come back for
        // them.
        access.confirmed.insert(result.asked.begin(), result.asked.end());
        // The write happens under the lock, so the saved text matches the set just changed. A
        // failed write is ignored, and the places then stay confirmed for this run only.
        if (options.store) (void)files::atomic_write(*options.store, serialise_store(access.confirmed));
        access.settled.store(true);
    }
    // Watching and the sync wake-up run after the lock is released.
    watch_all(folders, access, options.on_change);
    if (options.wake_sync) options.wake_sync();
    Json answer = Json::object();
    // The denied places come out sorted, each once.
    answer["denied"] = Json(std::vector<std::string>(result.denied.begin(), result.denied.end()));
    return answer;
}

}  // namespace quillomar::folder_access
