/*
 * Writes files atomically through a hidden temporary file beside the target, clears temporaries
 * left by writers that died, reads files up to a size cap, and finds the home, XDG base and user
 * folders. atomic_write opens the parent folder and hands over to atomic_write_at. That function
 * sweeps stale temporaries, creates a uniquely named temporary, writes and syncs it, then renames
 * it over the target. A process-wide set of UUIDs, guarded by one mutex, records the temporaries
 * being written, so sweep_temps skips them whether a write or remove_write_leftovers runs it.
 * user_folder reads user-dirs.dirs through user_dir_from, shell_value and expand_user_dir, and
 * otherwise falls back to the usual folder under the home.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quillomar::files {
namespace fs = std::filesystem;

namespace {

// Sits between the target name and the UUID in every temporary name; temp_prefix and is_write_temp
// both build on it, so a change here stops temporaries already on disk from being recognised.
constexpr std::string_view kTempMark = ".quillomar-";
// A temporary file older than this that no write of this process is using was left by a
// writer that died; a younger one may belong to a writer in another process.
constexpr auto kLeftoverAge = std::chrono::minutes(5);

// "." + name + kTempMark, the name cut so that a UUID still fits the file-name limit.
std::string temp_prefix(std::string_view name) {
    // Of the 255 bytes, one goes to the leading dot and 36 to the UUID text; with the 11-byte mark
    // the name keeps at most 207 bytes.
    constexpr std::size_t kRoom = 255 - 1 - kTempMark.size() - 36;
    // is_write_temp rebuilds this same prefix from a name, so an entry matches a target only when
    // its cut name equals this one.
    return "." + std::string(utf8_prefix(name, kRoom)) + std::string(kTempMark);
}

// The UUIDs of this process's temporary files: created after they are added, removed after
// their file has gone.
std::mutex& in_flight_mu() {
    // Function-local statics are initialised on first use in a thread-safe way, so the mutex and
    // the set exist before any InFlight or sweep reaches them.
    static std::mutex mu;
    return mu;
}
std::set<std::string>& in_flight_uuids() {
    static std::set<std::string> uuids;
    return uuids;
}

// Keeps one temporary's UUID registered for exactly its own lifetime: inserted under the mutex
// when built, erased when destroyed. atomic_write_at holds it across the whole write and rename,
// so a concurrent sweep in this process leaves that file alone.
struct InFlight {
    std::string uuid;
    explicit InFlight(std::string id) : uuid(std::move(id)) {
        std::lock_guard lock(in_flight_mu());
        in_flight_uuids().insert(uuid);
    }
    ~InFlight() {
        std::lock_guard lock(in_flight_mu());
        in_flight_uuids().erase(uuid);
    }
    // A copy would erase the same UUID a second time and drop the protection while the write still
    // runs, so copying is ruled out.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// Removes the temporary files for `name` (any name: nothing) in the folder open as `dirfd`
// that no write of this process is using and that were last changed at least `min_age` ago.
std::size_t sweep_temps(int dirfd, std::optional<std::string_view> name, std::chrono::seconds min_age) {
    // Reopens the folder through "." because fdopendir takes ownership of its descriptor and
    // closedir closes it; the caller's dirfd stays open.
    const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be listed is not swept, and the count is 0.
    if (listing < 0) return 0;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return 0;
    }
    // Wall-clock seconds, compared with st_mtime; if the clock is set back, files look younger and
    // are kept.
    const std::time_t now = std::time(nullptr);
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view entry = e->d_name;
        // Only names of the temporary form pass; with a name given, only that target's
        // temporaries.
        if (!is_write_temp(entry, name)) continue;
        {
            std::lock_guard lock(in_flight_mu());
            // is_write_temp guarantees that the last 36 characters are the UUID; a UUID held by a
            // live InFlight belongs to a write still under way in this process.
            if (in_flight_uuids().contains(std::string(entry.substr(entry.size() - 36)))) continue;
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW inspects the entry itself, so links and entries that are not regular
        // files are skipped.
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // With min_age 0 every temporary not in use qualifies; with kLeftoverAge (300 s), a file
        // changed 299 s ago stays.
        if (now - st.st_mtime < min_age.count()) continue;
        // Only successful unlinks count; a failed one, for example because another process removed
        // the file first, is skipped quietly.
        if (::unlinkat(dirfd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

// Only a non-empty absolute value counts; a relative one such as "cfg" would depend on the working
// folder, so it is treated as unset.
std::optional<fs::path> absolute_env_dir(std::string_view name) {
    auto value = env::get_raw(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The environment variable comes first, then the home-relative fallback; the result is nothing
// when both are missing.
std::optional<fs::path> xdg_base(std::string_view var, const char* fallback_under_home) {
    if (auto p = absolute_env_dir(var)) return p;
    if (auto home = home_dir()) return *home / fallback_under_home;
    return std::nullopt;
}

// Joins the bundle identifier below the base; the folder is not created here.
std::optional<fs::path> app_dir(std::string_view var, const char* fallback_under_home) {
    auto base = xdg_base(var, fallback_under_home);
    if (!base) return std::nullopt;
    return *base / QUILLOMAR_BUNDLE_ID;
}

// A shell-style value after "=": double-quoted with backslash escapes, or bare up to white
// space. Nothing for an unterminated quote.
std::optional<std::string> shell_value(std::string_view rest) {
    // The value is built character by character because a backslash escapes the next character in
    // both forms.
    std::string out;
    // Quoted form: the text between the quotes with escapes resolved, for example "a\"b" gives
    // a"b. Anything after the closing quote is ignored.
    if (!rest.empty() && rest.front() == '"') {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            const char c = rest[i];
            if (c == '"') return out;
            // A backslash as the very last character has nothing to escape and is kept as itself.
            if (c == '\\' && i + 1 < rest.size())
                out += rest[++i];
            else
                out += c;
        }
        // The closing quote never came, so the value is rejected rather than guessed.
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // The bare form ends at the first blank or '#', so /a/b#c gives /a/b.
        if (c == ' ' || c == '\t' || c == '#') break;
        if (c == '\\' && i + 1 < rest.size())
            out += rest[++i];
        else
            out += c;
    }
    return out;
}

std::optional<fs::path> expand_user_dir(const std::string& value, const std::optional<fs::path>& home) {
    std::string_view v = value;
    // "$HOME/Music/" becomes home/"Music". The slashes around the rest are trimmed because joining
    // an absolute path onto the home would replace it.
    if (v.starts_with("$HOME")) {
        v.remove_prefix(5);
        if (!v.empty() && v.front() != '/') return std::nullopt;  // "$HOMEX" is another variable
        if (!home) return std::nullopt;
        while (!v.empty() && v.front() == '/') v.remove_prefix(1);
        while (!v.empty() && v.back() == '/') v.remove_suffix(1);
        // A bare "$HOME" or "$HOME/" gives the home itself; user_folder then declines it.
        return v.empty() ? *home : *home / std::string(v);
    }
    // An absolute value is kept as written; a relative path or any other variable gives nothing.
    if (v.starts_with('/')) return fs::path(std::string(v));
    return std::nullopt;
}

}  // namespace

// Loops until every byte is out: write may accept fewer bytes than asked, and EINTR retries
// without advancing.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // n is not negative here, so the cast is exact; the view moves past what was written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<bool> rename_noreplace(int dirfd, const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the check and the move one step, so a name created meanwhile is not
    // overwritten.
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // EINVAL or ENOSYS mean that the file system or kernel lacks the flag; any other error is a
    // failure.
    if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
    // Fallback: linkat fails with EEXIST when the name exists, which gives the same no-replace
    // check. The old name is then unlinked, and a failure there is ignored because the file
    // already sits at `to`.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
        ::unlinkat(dirfd, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    return fail(last_os_error());
}

bool is_write_temp(std::string_view entry, std::optional<std::string_view> name) {
    constexpr std::size_t kUuid = 36;
    // The shortest possible entry is a dot, one name byte, the mark and the UUID: 1 + 1 + 11 + 36
    // = 49 bytes.
    if (entry.size() < 2 + kTempMark.size() + kUuid || entry.front() != '.') return false;
    const std::string_view before = entry.substr(0, entry.size() - kUuid);
    if (!before.ends_with(kTempMark) || !ids::is_uuid_v4(entry.substr(entry.size() - kUuid))) return false;
    // Without a name any target matches. With one, the part before the UUID must equal
    // temp_prefix(name), so temporaries of "ab" never match the name "a".
    return !name || before == temp_prefix(*name);
}

std::size_t remove_write_leftovers(const fs::path& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // min_age 0 removes temporaries of any age; a folder that cannot be opened removes nothing.
    return d ? sweep_temps(d.get(), std::nullopt, std::chrono::seconds(0)) : 0;
}

Result<void> atomic_write_at(int dirfd, const std::string& name, std::string_view bytes,
                             std::optional<unsigned> new_file_mode, const std::function<Result<void>()>& when_taken) {
    // The name must be a single entry of the folder; a path with '/' or a dot name is refused with
    // the EISDIR text.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail(os_error_text(EISDIR));
    // Only this target's leftovers at least kLeftoverAge old are removed, so a younger temporary
    // of a writer in another process survives.
    sweep_temps(dirfd, name, kLeftoverAge);

    // An existing file keeps its permission bits; a new one gets the asked-for bits.
    std::optional<unsigned> mode = new_file_mode;
    struct stat st {};
    // Flags 0 follow a link, so a link to a regular file passes on its target's bits. A missing or
    // non-regular target keeps the requested mode. The mask 07777 keeps the permission bits plus
    // setuid, setgid and sticky.
    if (::fstatat(dirfd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    const std::string prefix = temp_prefix(name);
    std::optional<InFlight> in_flight;
    UniqueFd file;
    std::string temp;
    // Up to 8 fresh UUIDs are tried. emplace destroys the previous InFlight first, so the set
    // holds only the current attempt's UUID.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        in_flight.emplace(ids::uuid_v4());
        temp = prefix + in_flight->uuid;
        // A fresh name of our own: never an existing file, never through a planted link.
        file.reset(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode.value_or(0666) & 0666u));
        // Only EEXIST, a name collision, tries again; any other error ends the write before a file
        // exists, so there is nothing to remove.
        if (!file && errno != EEXIST) return fail(last_os_error());
    }
    // Eight collisions in a row are reported as EEXIST.
    if (!file) return fail(os_error_text(EEXIST));

    // Used for every failure after the temporary exists: it closes the descriptor, unlinks the
    // temporary and returns the error, so a failed write leaves the target as it was.
    auto give_up = [&](std::string error) -> Result<void> {
        file.reset();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return fail(std::move(error));
    };

    // The umask only removes bits at creation; set the exact ones (failure leaves fewer bits).
    if (mode) ::fchmod(file.get(), *mode);
    // write_all handles short or interrupted writes; any error drops the temporary.
    if (auto w = write_all(file.get(), bytes); !w) return give_up(w.error());
    // The data is synced before the rename; otherwise a crash could leave the name pointing at a
    // file whose content never reached the disk.
    if (::fsync(file.get()) != 0) return give_up(last_os_error());
    // release() hands the descriptor over so that close runs once and its error is checked; the
    // reset in give_up then has nothing left to close.
    if (::close(file.release()) != 0) return give_up(last_os_error());
    // Without when_taken, the rename below replaces whatever is at the name.
    if (when_taken) {
        // Only a name nobody took meanwhile; a link, even a dangling one, counts as taken.
        auto placed = rename_noreplace(dirfd, temp, name);
        if (!placed) return give_up(placed.error());
        // Placed under a free name: the folder is synced as a best effort, and nothing was
        // replaced.
        if (*placed) {
            ::fsync(dirfd);
            return {};
        }
        // The name was taken, so when_taken decides: its error aborts the write and removes the
        // temporary, while its success falls through to the replacing rename.
        if (auto go_on = when_taken(); !go_on) return give_up(go_on.error());
    }
    // rename(2) replaces a link at the target by our file; it never writes through it.
    if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return give_up(last_os_error());
    // Best effort: makes the rename itself durable. Some file systems (and a directory opened
    // only as a path) cannot sync a folder; the new content is in place then all the same.
    ::fsync(dirfd);
    return {};
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    const fs::path name = path.filename();
    // filename() of "dir/" is empty and of "dir/.." is "..", and both are refused like a folder.
    if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));
    // A bare name writes into the working folder.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

    if (options.create_parents) {
        std::error_code ec;
        // create_directories also succeeds when the folder already exists.
        fs::create_directories(dir, ec);
        if (ec) return fail(os_error_text(ec));
    }
    // Read access lets the folder be listed and synced; writing needs only its path.
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without read permission the folder is opened as a path only. The temporary can still be
    // created and renamed, but listing it for the sweep and syncing it do not work.
    if (!d && errno == EACCES) d.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!d) return fail(last_os_error());
    // when_taken stays empty, so the target is replaced unconditionally.
    return atomic_write_at(d.get(), name.native(), bytes, options.new_file_mode);
}

Result<std::optional<std::string>> keep_aside(const fs::path& path) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::string stamp =
        std::to_string(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    const std::string stem = path.stem().native(), ext = path.extension().native();
    for (int n = 0; n < 100; ++n) {
        // With stamp 5000, "store.json" first tries "store.unreadable-5000.json", then
        // "store.unreadable-5000-1.json", and so on up to suffix 99.
        std::string name = stem + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "") + ext;
        const fs::path aside = path.parent_path() / name;
        // RENAME_NOREPLACE never overwrites an existing aside file; EEXIST moves on to the next
        // suffix.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return std::optional<std::string>(std::move(name));
        // The file has already vanished: there is nothing to keep, and it is not an error.
        if (errno == ENOENT) return std::optional<std::string>();
        // Any other error, and also 100 taken names, end with the system's text for the last
        // errno.
        if (errno != EEXIST) break;
    }
    return fail(last_os_error());
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(last_os_error());
    const auto too_large = [&] { return fail(fmt::format("file is larger than {} bytes", max_bytes)); };
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(last_os_error());
    // A regular file is refused up front by its size; pipes and special files have no meaningful
    // size and are checked while read.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    // Space is reserved for regular files only; st_size is within max_bytes here.
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        // The cap is checked before appending, so the string never holds more than max_bytes, even
        // when the file grew after fstat.
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<fs::path> home_dir() {
    if (auto home = env::get_raw("HOME"); home && !home->empty()) return fs::path(*home);
    std::vector<char> buf(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r reports ERANGE when the buffer is too small; the buffer doubles from 16 KiB up to
    // 1 MiB, and the loop then stops.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // found stays null when there is no entry or on any other error.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

std::optional<fs::path> xdg_home(std::string_view var, const char* fallback_under_home) {
    return xdg_base(var, fallback_under_home);
}

std::optional<fs::path> config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_dir() { return app_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> user_folder(UserFolder which, const std::optional<fs::path>& home) {
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"DOWNLOAD", "Downloads"}, {"DOCUMENTS", "Documents"}, {"DESKTOP", "Desktop"}};
    // kNames is indexed by the enum value, so its order must match: downloads, documents, desktop
    // as 0, 1, 2.
    const auto [key, usual] = kNames[static_cast<int>(which)];
    std::optional<fs::path> config;
    // The same base rule as xdg_home, but built from the home passed in rather than from
    // home_dir().
    if (auto p = absolute_env_dir("XDG_CONFIG_HOME"))
        config = p;
    else if (home)
        config = *home / ".config";
    // The file is a few hundred bytes; anything huge is not a user-dirs file.
    if (config)
        if (auto text = read_file(*config / "user-dirs.dirs", 1 << 20))
            if (auto dir = user_dir_from(*text, key, home)) {
                // Normalised so that "/home/u", "/home/u/" and "/home/u/." all compare equal with
                // the home.
                const auto named = dir->lexically_normal();
                const bool is_home =
                    home && (named == home->lexically_normal() || named == (*home / "").lexically_normal());
                // A value naming the home or the root is passed over, and the usual folder below
                // is tried instead.
                if (!is_home && named != fs::path("/")) return dir;
            }
    if (!home) return std::nullopt;
    std::error_code ec;
    // The fallback must exist as a folder; an error from the check counts as absent.
    if (fs::is_directory(*home / usual, ec)) return *home / usual;
    return std::nullopt;
}

std::optional<fs::path> user_dir_from(std::string_view file_text, std::string_view key,
                                      const std::optional<fs::path>& home) {
    const std::string prefix = fmt::format("XDG_{}_DIR=", key);
    std::optional<std::string> last;
    std::size_t pos = 0;
    // The condition pos <= size lets the last line be read when the text lacks a final newline;
    // once pos passes the end, the loop stops.
    while (pos <= file_text.size()) {
        std::size_t end = file_text.find('\n', pos);
        if (end == std::string_view::npos) end = file_text.size();
        // Leading blanks are trimmed here, and the '\r' of a CRLF line is removed below.
        std::string_view line = utf8::trim_ascii_start(file_text.substr(pos, end - pos), " \t");
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(prefix)) continue;
        // A later assignment overrides an earlier one; an assignment with an unterminated quote is
        // skipped and leaves the previous value in place.
        if (auto value = shell_value(line.substr(prefix.size()))) last = std::move(value);
    }
    if (!last) return std::nullopt;
    return expand_user_dir(*last, home);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(path_text(dir) + ": " + ec.message());
    struct stat st {};
    // stat follows links, so a link to a folder passes and its target is tightened.
    if (::stat(dir.c_str(), &st) != 0) return fail(path_text(dir) + ": " + last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(path_text(dir) + ": not a folder");
    // Only owner bits survive the chmod: 0755 becomes 0700 and 02770 becomes 0700, while 0700 and
    // 0500 need no change.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
        return fail(path_text(dir) + ": " + last_os_error());
    return {};
}

}  // namespace quillomar::files
