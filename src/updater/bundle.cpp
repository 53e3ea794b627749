// Installing a downloaded update: backup, unpacking beside the bundle, the swap, the restore,
// and the restart into the installed program.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <thread>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

// The process environment, which relaunch copies into the new program's environment.
extern char** environ;

namespace quillomar::updater {

namespace fs = std::filesystem;

namespace {

// The folder under cache_dir that holds the copy of the bundle made before an install.
constexpr std::string_view kBackupDir = "update-backup";
// Carries the old process's pid to the relaunched program, which await_predecessor reads and
// removes.
constexpr std::string_view kRestartAfter = "QUILLOMAR_RESTART_AFTER";
// Unpacked trees wait beside the bundle in folders named this and a random UUID.
constexpr std::string_view kStagingPrefix = ".quillomar-update-";
// Room left free beyond the unpacked tree, so that the app and the system can go on writing.
constexpr std::uint64_t kSpareBytes = std::uint64_t{4} << 20;
// Returned by exchange when renameat2 reports that RENAME_EXCHANGE is not supported.
constexpr std::string_view kNoExchange =
    "The app's folder is on a file system that cannot swap folders in one step, so updates cannot be "
    "installed there.";

// ---- copying a tree

Result<void> copy_file_keeping(const fs::path& from, const fs::path& to, const struct stat& st) {
    // O_NOFOLLOW on both ends means a link is never followed. O_EXCL means an existing file is
    // never overwritten; the copy fails instead.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return fail(last_os_error());
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return fail(last_os_error());
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        if (auto w = files::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
            return w;
    }
    // The mode (permission, setuid, setgid and sticky bits) is applied only after the data is
    // written, since the file was created 0600.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_os_error());
    // Times are set last because writing the data would change the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(last_os_error());
    return {};
}

// Uses lstat so that links are copied as links. A folder is created 0700 so its children can be
// written, and gets its own mode and times only after them, because adding entries changes its
// mtime. The first failure stops the copy and leaves a partial tree for the caller to remove.
Result<void> copy_entry(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(last_os_error());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) return fail(last_os_error());
        std::error_code ec;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            if (auto r = copy_entry(it->path(), to / it->path().filename()); !r) return r;
        if (ec) return fail(os_error_text(ec));
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(last_os_error());
        if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
        return {};
    }
    if (S_ISREG(st.st_mode)) return copy_file_keeping(from, to, st);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return fail(os_error_text(ec));
        // The link's target text is copied as it stands, never resolved.
        if (::symlink(target.c_str(), to.c_str()) != 0) return fail(last_os_error());
        if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
        return {};
    }
    return fail(fmt::format("{} is not a file, a folder or a link", files::path_text(from)));
}

// ---- unpacking

struct ReadFree {
    // Deleters that let unique_ptr free libarchive's reader and disk writer.
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* e = archive_error_string(a);
    return e ? std::string(e) : std::string(fallback);
}

std::string write_text(archive* a) {
    const int err = archive_errno(a);
    // Full-disk and over-quota errors get a plain message instead of libarchive's text.
    if (err == ENOSPC || err == EDQUOT) return "there is not enough free space";
    return archive_text(a, "write failed");
}

// Decimal megabytes with one decimal place; for example, 1,500,000 bytes gives "1.5 MB".
std::string mb_text(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// A regular file of the unpacked tree and the size its entry gave, below the top folder.
struct FileSize {
    // The path with the top folder stripped, so the same list can be checked below the staging top
    // and, after the swap, below the bundle.
    fs::path relative;
    std::uint64_t size;
};

struct Unpacked {
    fs::path top;
    std::vector<FileSize> files;
};

// Every file as large as its entry said: a short write must never pass for a whole program.
Result<void> check_sizes(const fs::path& top, const std::vector<FileSize>& expected) {
    for (const auto& f : expected) {
        struct stat st {};
        // lstat means a link in place of a file fails the check, as does any size other than the
        // entry's size.
        if (::lstat((top / f.relative).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != f.size)
            return fail(fmt::format("{} was not written whole", files::path_text(f.relative)));
    }
    return {};
}

Result<void> sync_path(const fs::path& p, int flags) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(last_os_error());
    return {};
}

// Files first, then their folders, so that the tree is on disk before it is swapped in.
Result<void> sync_tree(const fs::path& top) {
    // Every file is synced as it is met. Folders are collected in preorder and synced in reverse,
    // deepest first and the top last. Finally the parent is synced so the top folder's own entry
    // is on disk. Links are neither followed nor synced.
    std::vector<fs::path> dirs{top};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular) {
            if (auto r = sync_path(it->path(), 0); !r) return r;
        } else if (type == fs::file_type::directory) {
            dirs.push_back(it->path());
        }
    }
    if (ec) return fail(os_error_text(ec));
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        if (auto r = sync_path(*d, O_DIRECTORY); !r) return r;
    return sync_path(top.parent_path(), O_DIRECTORY);
}

// The plain components of an archive path; nothing for an absolute path or one with "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
    // Empty and "." components are dropped. For example, "a/./b//c" gives [a, b, c], "./" gives an
    // empty list, and "a/../b" or "/x" gives nothing.
    if (path.empty() || path.starts_with('/')) return std::nullopt;
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view c = path.substr(0, slash);
        path = slash == path.npos ? std::string_view{} : path.substr(slash + 1);
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        out.emplace_back(c);
    }
    return out;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& c : parts) p /= c;
    return p;
}

Result<Unpacked> unpack(const fs::path& archive_path, const fs::path& dest_given) {
    std::error_code ec;
    // A folder without links above it: the disk writer refuses to write through any link.
    const fs::path dest = fs::canonical(dest_given, ec);
    if (ec) return fail(os_error_text(ec));

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return fail("out of memory");
    // Only gzip-compressed tar is enabled, so any other format fails at open or at the first
    // header.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Times are restored, and the writer refuses paths through links, paths with "..", and
    // overwriting anything already present.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_text(in.get(), "the archive cannot be opened"));

    std::optional<std::string> top;
    std::vector<FileSize> files;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings on a header are accepted here; only failed and fatal results stop the unpack.
        if (r < ARCHIVE_WARN) return fail(archive_text(in.get(), "the archive is damaged"));
        const char* name = archive_entry_pathname(entry);
        auto parts = name ? components(name) : std::nullopt;
        if (!parts) return fail(fmt::format("the entry \"{}\" leads out of the folder", name ? name : ""));
        if (parts->empty()) continue;  // "./"
        // The first entry fixes the top folder name, and every later entry must start with it.
        if (!top) top = parts->front();
        if (parts->front() != *top) return fail("the archive holds more than one top-level folder");

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // An entry with a single component is the top folder itself, and it must be a folder.
        if (parts->size() == 1 && type != AE_IFDIR) return fail("the archive's top level is not a folder");
        if (hardlink) {
            auto target = components(hardlink);
            if (!target || target->empty() || target->front() != *top)
                return fail(fmt::format("the link \"{}\" leads out of the folder", name));
            // A hard link target must lie in the same top folder; it is rewritten to its absolute
            // path under dest, so the writer links to the file it has already extracted.
            archive_entry_set_hardlink(entry, join(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            // Targets stay below the link's own folder: relative, without "..".
            const char* target = archive_entry_symlink(entry);
            auto t = target ? components(target) : std::nullopt;
            // For example, a target of lib/x.so passes, while ../lib or /usr/lib fails.
            if (!t) return fail(fmt::format("the link \"{}\" leads out of the folder", name));
        } else if (type != AE_IFDIR && type != AE_IFREG) {
            return fail(fmt::format("the entry \"{}\" is not a file, a folder or a link", name));
        }
        const la_int64_t size = archive_entry_size(entry);
        // Hard links are not recorded, since they carry no data of their own here.
        if (type == AE_IFREG && !hardlink) {
            fs::path relative;
            for (std::size_t i = 1; i < parts->size(); ++i) relative /= (*parts)[i];
            // A negative entry size is recorded as zero.
            files.push_back({std::move(relative), static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0))});
        }
        // Warnings count as failures: the disk writer reports a failed write(2) as one.
        archive_entry_set_pathname(entry, join(dest, *parts).c_str());
        // The header is written only after the entry's path has been rewritten to its absolute
        // place under the canonical dest.
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return fail(write_text(out.get()));
        if (size > 0 && !hardlink) {
            const void* buf = nullptr;
            size_t n = 0;
            la_int64_t offset = 0;
            while ((r = archive_read_data_block(in.get(), &buf, &n, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), buf, n, offset) != ARCHIVE_OK)
                    return fail(write_text(out.get()));
            // The data loop ends normally only at ARCHIVE_EOF; a warning or failure while reading
            // data counts as damage.
            if (r != ARCHIVE_EOF) return fail(archive_text(in.get(), "the archive is damaged"));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return fail(write_text(out.get()));
    }
    // The writer's closing work can fail too, and that failure fails the unpack.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(write_text(out.get()));
    // An archive holding nothing, or only "./", leaves no top folder.
    if (!top) return fail("the archive is empty");
    const fs::path top_dir = dest / *top;
    if (auto c = check_sizes(top_dir, files); !c) return fail(c.error());
    if (auto synced = sync_tree(top_dir); !synced) return fail(synced.error());
    return Unpacked{top_dir, std::move(files)};
}

// The room the unpacked tree takes, from the entries' sizes rounded up to whole blocks, against
// the free space of the folder it is unpacked in.
Result<void> check_room(const fs::path& archive_path, const fs::path& dir) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return fail(last_os_error());
    // The fragment size is the unit statvfs counts blocks in; the block size is used only when it
    // is zero.
    const std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    if (!in) return fail("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail("the update package could not be unpacked: " + archive_text(in.get(), "it cannot be opened"));
    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    // Header warnings are counted like success; the loop stops at the end of the archive or on an
    // error.
    while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        ++entries;
        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        bytes += (size + block - 1) / block * block + block;
    }
    if (r != ARCHIVE_EOF)
        return fail("the update package could not be unpacked: " + archive_text(in.get(), "the archive is damaged"));

    const std::uint64_t needed = bytes + kSpareBytes;
    // f_bavail counts only the blocks open to unprivileged writers.
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * block;
    if (available < needed)
        return fail(
            fmt::format("There is not enough free space next to the app to install the update: it needs "
                        "{}, and {} are free.",
                        mb_text(needed), mb_text(available)));
    // A file system that reports no file slot count (f_files of zero) skips this check.
    if (vfs.f_files != 0 && vfs.f_favail < entries + 64)
        return fail(
            "There is not enough free space next to the app to install the update: the file system "
            "cannot hold more files.");
    return {};
}

bool is_bundle_tree(const fs::path& dir) {
    std::error_code ec;
    // Both must be regular files (is_regular_file follows links): the bundle marker and
    // bin/quillomar.
    return fs::is_regular_file(dir / kBundleMarker, ec) && fs::is_regular_file(dir / "bin" / "quillomar", ec);
}

// What a new tree must hold before it goes in place: a marker naming the offered version, and
// the program.
Result<void> check_new_tree(const fs::path& top, std::string_view version) {
    // The marker is read with a 64 KiB cap and must be a JSON object with string name and version.
    // The version must match the offer by detail::same_version.
    auto marker = files::read_file(top / kBundleMarker, 1 << 16);
    if (!marker) return fail("the update package holds no bundle marker");
    auto parsed = parse_json(*marker);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string() ||
        !parsed->contains("version") || !(*parsed)["version"].is_string())
        return fail("the update package's bundle marker is not valid");
    const std::string marked = (*parsed)["version"].get<std::string>();
    if (!detail::same_version(marked, version))
        return fail(fmt::format("the update package holds version {}, not the offered {}", marked, version));
    struct stat st {};
    const fs::path exe = top / "bin" / "quillomar";
    // The program must be a regular file, not a link, with the owner-execute bit (0100) set.
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
        return fail("the update package holds no program");
    return {};
}

// A folder beside the bundle to unpack into, locked while in use so that a start-up clearing
// leftovers never removes the one a running install works in. Removed when done with.
struct Staging {
    // The destructor removes dir with everything in it. After a successful swap, the folder holds
    // the old bundle tree, which is removed that way.
    fs::path dir;
    UniqueFd lock;
    Staging() = default;
    Staging(Staging&&) = default;
    ~Staging() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Result<Staging> make_staging(const fs::path& beside) {
    Staging s;
    // The prefix and UUID are exactly what remove_install_leftovers recognises as its own.
    const fs::path dir = beside / (std::string(kStagingPrefix) + ids::uuid_v4());
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(last_os_error());
    s.dir = dir;
    s.lock = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The lock blocks until it is granted, while leftover clearing uses LOCK_NB and skips held
    // folders. s.dir is already set, so a failure here still removes the new folder.
    if (s.lock.get() < 0 || ::flock(s.lock.get(), LOCK_EX) != 0) return fail(last_os_error());
    return s;
}

// Swaps two folders in one step. There is no fallback: any other way has a moment with no app
// at the bundle path.
Result<void> exchange(const fs::path& a, const fs::path& b) {
    // Both paths must exist; after the swap, the parent of b is synced so the swap is on disk.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return sync_path(b.parent_path(), O_DIRECTORY);
    // These errno values mean the file system or kernel cannot exchange, as opposed to an ordinary
    // failure.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return fail(std::string(kNoExchange));
    return fail(last_os_error());
}

// Verifies the package, unpacks it beside the bundle and swaps it in. The bundle path holds the
// old tree or the whole new one at every moment.
Result<void> replace_bundle(const Settings& s, const Pending& p, const fs::path& bundle) {
    // The order is: check the package against s.pubkey, check the room, stage, unpack, check the
    // new tree, and swap. Any failure before the swap leaves the bundle untouched.
    if (auto v = verify_package(p.package, p.offer, s.pubkey); !v) return v;
    if (auto room = check_room(p.package, bundle.parent_path()); !room) return room;
    auto staging = make_staging(bundle.parent_path());
    if (!staging) return fail(staging.error());
    auto unpacked = unpack(p.package, staging->dir);
    if (!unpacked) return fail("the update package could not be unpacked: " + unpacked.error());
    if (auto c = check_new_tree(unpacked->top, p.offer.version); !c) return c;
    if (auto swapped = exchange(unpacked->top, bundle); !swapped) return swapped;
    // The old tree now waits where the new one was; swap back unless the new one is whole.
    if (auto whole = check_sizes(bundle, unpacked->files); !whole || !is_bundle_tree(bundle)) {
        // A failed swap back is only logged; the message returned is the same either way.
        if (auto back = exchange(unpacked->top, bundle); !back)
            log_line("updater", "could not put the app back after a failed install: " + back.error());
        return fail("The update was not whole after it was put in place, so the app was left as it was.");
    }
    return {};
}

// Puts the backup back beside the bundle and swaps it in (or moves it in where nothing is).
void restore(const fs::path& backup, const fs::path& bundle) {
    log_line("updater", "the app was not in place after installing; restoring it");
    auto staging = make_staging(bundle.parent_path());
    const fs::path copy = staging ? staging->dir / bundle.filename() : fs::path{};
    // The backup is copied into a fresh staging folder under the bundle's name and synced, so the
    // backup itself stays as it was.
    if (!staging || !copy_entry(backup, copy) || !sync_tree(copy)) {
        log_line("updater", "could not restore the app from " + files::path_text(backup));
        return;
    }
    struct stat st {};
    // Only a missing bundle path is filled by a plain rename. Otherwise the trees are swapped, and
    // the broken one lands in staging and is removed with it.
    if (::lstat(bundle.c_str(), &st) != 0 && errno == ENOENT) {
        if (::rename(copy.c_str(), bundle.c_str()) != 0) log_line("updater", "could not restore the app");
    } else if (auto swapped = exchange(copy, bundle); !swapped) {
        log_line("updater", "could not restore the app: " + swapped.error());
    }
}

Result<void> install_pending(Updates& u, const Pending& p) {
    const Settings& s = u.settings;
    auto bundle = find_bundle(s.executable);
    if (!bundle)
        return fail(
            fmt::format("This copy of Quillomar is not an installed bundle (no {} in the folder above its "
                        "bin folder), so updates cannot be installed here.",
                        kBundleMarker));

    std::optional<fs::path> backup;
    // A backup is taken only when there is a cache dir and the bundle path has a file name, and
    // any earlier backup folder is cleared first. A failed backup does not stop the install; its
    // partial copy is removed.
    if (!s.cache_dir.empty() && !bundle->filename().empty()) {
        const fs::path folder = s.cache_dir / kBackupDir;
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (fs::create_directories(folder, ec); !ec) {
            const fs::path copy = folder / bundle->filename();
            if (copy_entry(*bundle, copy)) {
                backup = copy;
            } else {
                log_line("updater", "could not back up the app before installing");
                fs::remove_all(copy, ec);
            }
        }
    }

    auto installed = replace_bundle(s, p, *bundle);
    if (installed) {
        // The new tree is in place and whole: only now is the backup no longer needed.
        std::error_code ec;
        // A failed removal of the backup is ignored.
        if (backup) fs::remove_all(*backup, ec);
        return installed;
    }
    // The backup is restored only when the bundle path no longer holds a bundle tree.
    if (backup && !is_bundle_tree(*bundle)) restore(*backup, *bundle);
    return installed;
}

}  // namespace

Result<void> copy_tree(const fs::path& from, const fs::path& to) { return copy_entry(from, to); }

Result<fs::path> extract_package(const fs::path& archive_path, const fs::path& dest) {
    auto unpacked = unpack(archive_path, dest);
    if (!unpacked) return fail(unpacked.error());
    return unpacked->top;
}

std::optional<fs::path> find_bundle(const fs::path& executable) {
    // The executable must sit in a bin folder whose parent holds the marker; that parent is the
    // bundle.
    if (executable.empty() || executable.parent_path().filename() != "bin") return std::nullopt;
    fs::path bundle = executable.parent_path().parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(bundle / kBundleMarker, ec)) return std::nullopt;
    return bundle;
}

void detail::remove_install_leftovers(const fs::path& executable) {
    auto bundle = find_bundle(executable);
    if (!bundle) return;
    const fs::path parent = bundle->parent_path();
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return;
    std::vector<std::string> names;
    std::error_code ec;
    // Names are collected first and removed afterwards, so the folder is not changed while it is
    // listed.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kStagingPrefix) && ids::is_uuid_v4(std::string_view(name).substr(kStagingPrefix.size())))
            names.push_back(name);
    }
    for (const auto& name : names) {
        // Only our own folders, never through a link, never one an install still holds.
        struct stat st {};
        // Skipped: anything that is not a real folder (links included) or that is not owned by the
        // effective user.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        UniqueFd held(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A folder whose lock an install still holds fails the non-blocking lock and is left
        // alone.
        if (held.get() < 0 || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        fs::remove_all(parent / name, ec);
        log_line("updater", ec ? "could not remove what an interrupted update left: " + os_error_text(ec)
                               : "removed what an interrupted update left beside the app");
    }
}

Result<bool> install(Updates& u) {
    std::optional<Pending> p;
    {
        std::lock_guard lock(u.pending_mu);
        // The pending update is taken out under the lock, so a second call finds nothing and
        // answers false.
        p = std::exchange(u.pending, std::nullopt);
    }
    if (!p) return false;
    auto r = install_pending(u, *p);
    std::error_code ec;
    // The package file is removed whatever the result, and a removal error is ignored.
    fs::remove(p->package, ec);
    if (!r) {
        // Not ready any more: the page and the menu stop offering the restart, checks resume.
        set_status(u, Json{{"error", r.error()}, {"state", "error"}});
        if (u.deps.set_update_ready) u.deps.set_update_ready(false);
        return fail(r.error());
    }
    return true;
}

void install_on_quit(Updates& u) {
    // Nothing pending answers false, which is not logged.
    if (auto r = install(u); !r) log_line("updater", "install on quit failed: " + r.error());
}

Result<void> install_update(Updates& u) {
    auto r = install(u);
    if (!r) return fail(r.error());
    if (!*r) return fail("No update is ready");
    // The restart is requested only after an install succeeded.
    if (u.deps.request_restart) u.deps.request_restart();
    return {};
}

fs::path running_executable() {
    std::error_code ec;
    // Empty when /proc/self/exe cannot be read; relaunch refuses an empty path.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : p;
}

Result<void> relaunch(const fs::path& executable, const std::vector<std::string>& args) {
    if (executable.empty()) return fail("the installed program is not known");
    std::vector<std::string> argv_s{executable.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Any inherited restart variable is dropped and this process's pid is added, so the new
    // program waits for this one in await_predecessor.
    const std::string prefix = std::string(kRestartAfter) + "=";
    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with(prefix)) env_s.emplace_back(*e);
    env_s.push_back(prefix + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child gets its own session and an empty signal mask, so it does not inherit blocked
    // signals. posix_spawn takes argv[0] as a path, with no search, and the child is not waited
    // for.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return fail(os_error_text(rc));
    return {};
}

void await_predecessor(std::chrono::milliseconds limit) {
    auto value = env::get(kRestartAfter);
    if (!value) return;
    // Removed from this process's environment, so it is acted on once and not passed to later
    // children.
    env::unset(kRestartAfter);
    int pid = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), pid);
    // The whole value must be a number; 1, zero, negatives and this process's own pid are ignored.
    if (ec != std::errc{} || end != value->data() + value->size() || pid <= 1 || pid == ::getpid()) return;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        // The pidfd becomes readable when the process ends. The wait lasts up to limit
        // milliseconds, retrying only after an interrupted call, and returns on timeout as well.
        while (::poll(&pfd, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return;
    }
    // Without pidfds: the predecessor is our parent until it ends, and then no process at all
    // or a zombie that holds nothing.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The wait is polled every 20 ms until the deadline, until this process is no longer the pid's
    // child, or until the pid no longer exists.
    while (std::chrono::steady_clock::now() < deadline && ::getppid() == pid && ::kill(pid, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace quillomar::updater
