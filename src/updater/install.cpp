// Installing a downloaded update: backup, unpacking beside the bundle, the swap, the restore,
// and the restart into the installed program.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <thread>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace quillomar::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupDir = "update-backup";
constexpr std::string_view kRestartAfter = "QUILLOMAR_RESTART_AFTER";

// ---- copying a tree

Result<void> copy_file_keeping(const fs::path& from, const fs::path& to, const struct stat& st) {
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
        if (auto w = detail::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
            return w;
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_os_error());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(last_os_error());
    return {};
}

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
        if (::symlink(target.c_str(), to.c_str()) != 0) return fail(last_os_error());
        if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
        return {};
    }
    return fail(fmt::format("{} is not a file, a folder or a link", files::path_text(from)));
}

// ---- unpacking

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* e = archive_error_string(a);
    return e ? std::string(e) : std::string(fallback);
}

// The plain components of an archive path; nothing for an absolute path or one with "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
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

bool is_bundle_tree(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / kBundleMarker, ec) && fs::is_regular_file(dir / "bin" / "quillomar", ec);
}

// What a new tree must hold before it goes in place: a readable marker and the program.
Result<void> check_new_tree(const fs::path& top) {
    auto marker = files::read_file(top / kBundleMarker, 1 << 16);
    if (!marker) return fail("the update package holds no bundle marker");
    auto parsed = parse_json(*marker);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string() ||
        !parsed->contains("version") || !(*parsed)["version"].is_string())
        return fail("the update package's bundle marker is not valid");
    struct stat st {};
    const fs::path exe = top / "bin" / "quillomar";
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
        return fail("the update package holds no program");
    return {};
}

// Swaps the two folders in one step; where the file system cannot, moves the old one aside
// and the new one in.
Result<void> swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& aside) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
    if (::rename(bundle.c_str(), aside.c_str()) != 0) return fail(last_os_error());
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
        auto err = last_os_error();
        ::rename(aside.c_str(), bundle.c_str());
        return fail(err);
    }
    return {};
}

// Verifies the package, unpacks it beside the bundle and swaps it in. The bundle is either
// the old tree or the new one at every moment.
Result<void> replace_bundle(const Settings& s, const Pending& p, const fs::path& bundle) {
    if (auto v = verify_file(p.package, p.offer.signature, s.pubkey); !v) return v;
    const fs::path staging = bundle.parent_path() / (".quillomar-update-" + ids::uuid_v4());
    if (::mkdir(staging.c_str(), 0700) != 0) return fail(last_os_error());
    struct Remove {
        fs::path dir;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove{staging};
    auto top = extract_package(p.package, staging);
    if (!top) return fail("the update package could not be unpacked: " + top.error());
    if (auto c = check_new_tree(*top); !c) return c;
    return swap_in(*top, bundle, staging / "previous");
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
    if (!backup) return installed;
    std::error_code ec;
    if (is_bundle_tree(*bundle)) {
        fs::remove_all(*backup, ec);
        return installed;
    }
    log_line("updater", "the app was not in place after installing; restoring it");
    fs::remove_all(*bundle, ec);
    if (::rename(backup->c_str(), bundle->c_str()) != 0) (void)copy_entry(*backup, *bundle);
    if (!installed) return installed;
    return fail("The update could not be installed");
}

}  // namespace

Result<void> copy_tree(const fs::path& from, const fs::path& to) { return copy_entry(from, to); }

Result<fs::path> extract_package(const fs::path& archive_path, const fs::path& dest_given) {
    std::error_code ec;
    // A folder without links above it: the disk writer refuses to write through any link.
    const fs::path dest = fs::canonical(dest_given, ec);
    if (ec) return fail(os_error_text(ec));

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return fail("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(archive_text(in.get(), "the archive cannot be opened"));

    std::optional<std::string> top;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(archive_text(in.get(), "the archive is damaged"));
        const char* name = archive_entry_pathname(entry);
        auto parts = name ? components(name) : std::nullopt;
        if (!parts) return fail(fmt::format("the entry \"{}\" leads out of the folder", name ? name : ""));
        if (parts->empty()) continue;  // "./"
        if (!top) top = parts->front();
        if (parts->front() != *top) return fail("the archive holds more than one top-level folder");

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (parts->size() == 1 && type != AE_IFDIR) return fail("the archive's top level is not a folder");
        if (hardlink) {
            auto target = components(hardlink);
            if (!target || target->empty() || target->front() != *top)
                return fail(fmt::format("the link \"{}\" leads out of the folder", name));
            archive_entry_set_hardlink(entry, join(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            // Targets stay below the link's own folder: relative, without "..".
            const char* target = archive_entry_symlink(entry);
            auto t = target ? components(target) : std::nullopt;
            if (!t) return fail(fmt::format("the link \"{}\" leads out of the folder", name));
        } else if (type != AE_IFDIR && type != AE_IFREG) {
            return fail(fmt::format("the entry \"{}\" is not a file, a folder or a link", name));
        }
        archive_entry_set_pathname(entry, join(dest, *parts).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_text(out.get(), "write failed"));
        if (archive_entry_size(entry) > 0 && !hardlink) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return fail(archive_text(out.get(), "write failed"));
            if (r != ARCHIVE_EOF) return fail(archive_text(in.get(), "the archive is damaged"));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get(), "write failed"));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_text(out.get(), "write failed"));
    if (!top) return fail("the archive is empty");
    return dest / *top;
}

std::optional<fs::path> find_bundle(const fs::path& executable) {
    if (executable.empty() || executable.parent_path().filename() != "bin") return std::nullopt;
    fs::path bundle = executable.parent_path().parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(bundle / kBundleMarker, ec)) return std::nullopt;
    return bundle;
}

Result<bool> install(Updates& u) {
    std::optional<Pending> p;
    {
        std::lock_guard lock(u.pending_mu);
        p = std::exchange(u.pending, std::nullopt);
    }
    if (!p) return false;
    auto r = install_pending(u, *p);
    std::error_code ec;
    fs::remove(p->package, ec);
    if (!r) {
        // Not ready any more: the page and the menu stop offering the restart, checks resume.
        set_status(u, Json{{"error", r.error()}, {"state", "error"}});
        if (u.host.set_update_ready) u.host.set_update_ready(false);
        return fail(r.error());
    }
    return true;
}

void install_on_quit(Updates& u) {
    if (auto r = install(u); !r) log_line("updater", "install on quit failed: " + r.error());
}

Result<void> install_update(Updates& u) {
    auto r = install(u);
    if (!r) return fail(r.error());
    if (!*r) return fail("No update is ready");
    if (u.host.request_restart) u.host.request_restart();
    return {};
}

fs::path running_executable() {
    std::error_code ec;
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error_text(rc));
    return {};
}

void await_predecessor(std::chrono::milliseconds limit) {
    auto value = env::get(kRestartAfter);
    if (!value) return;
    env::unset(kRestartAfter);
    int pid = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), pid);
    if (ec != std::errc{} || end != value->data() + value->size() || pid <= 1 || pid == ::getpid()) return;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        while (::poll(&pfd, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return;
    }
    // Without pidfds: the predecessor is our parent until it ends, and then no process at all
    // or a zombie that holds nothing.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && ::getppid() == pid && ::kill(pid, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace quillomar::updater
