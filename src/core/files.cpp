#include "core/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace quillomar::files {
namespace fs = std::filesystem;

namespace {

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Best effort: makes the rename itself durable. Some file systems cannot sync a folder;
// the new content is already in place then, so this never fails the write.
void sync_folder(const fs::path& dir) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
}

std::optional<fs::path> absolute_env_dir(std::string_view name) {
    auto value = env::get_raw(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> xdg_base(std::string_view var, const char* fallback_under_home) {
    if (auto p = absolute_env_dir(var)) return p;
    if (auto home = home_dir()) return *home / fallback_under_home;
    return std::nullopt;
}

std::optional<fs::path> app_dir(std::string_view var, const char* fallback_under_home) {
    auto base = xdg_base(var, fallback_under_home);
    if (!base) return std::nullopt;
    return *base / QUILLOMAR_BUNDLE_ID;
}

// A shell-style value after "=": double-quoted with backslash escapes, or bare up to white
// space. Nothing for an unterminated quote.
std::optional<std::string> shell_value(std::string_view rest) {
    std::string out;
    if (!rest.empty() && rest.front() == '"') {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            const char c = rest[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < rest.size())
                out += rest[++i];
            else
                out += c;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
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
    if (v.starts_with("$HOME")) {
        v.remove_prefix(5);
        if (!v.empty() && v.front() != '/') return std::nullopt;  // "$HOMEX" is another variable
        if (!home) return std::nullopt;
        while (!v.empty() && v.front() == '/') v.remove_prefix(1);
        while (!v.empty() && v.back() == '/') v.remove_suffix(1);
        return v.empty() ? *home : *home / std::string(v);
    }
    if (v.starts_with('/')) return fs::path(std::string(v));
    return std::nullopt;
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<bool> rename_noreplace(int dirfd, const std::string& from, const std::string& to) {
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error());
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
        ::unlinkat(dirfd, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    return fail(last_os_error());
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

    if (options.create_parents) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(os_error_text(ec));
    }

    // An existing file keeps its permission bits; a new one gets the asked-for bits.
    std::optional<unsigned> mode = options.new_file_mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    Fd file;
    fs::path temp;
    for (int attempt = 0; attempt < 8 && file.fd < 0; ++attempt) {
        temp = dir / ("." + name.native() + ".quillomar-" + ids::uuid_v4());
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666) & 0666u);
        if (file.fd < 0 && errno != EEXIST) return fail(last_os_error());
    }
    if (file.fd < 0) return fail(os_error_text(EEXIST));

    auto give_up = [&](std::string error) -> Result<void> {
        if (file.fd >= 0) ::close(file.release());
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };

    // The umask only removes bits at creation; set the exact ones (failure leaves fewer bits).
    if (mode) ::fchmod(file.fd, *mode);
    if (auto w = write_all(file.fd, bytes); !w) return give_up(w.error());
    if (::fsync(file.fd) != 0) return give_up(last_os_error());
    if (::close(file.release()) != 0) return give_up(last_os_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(last_os_error());
    sync_folder(dir);
    return {};
}

Result<std::optional<std::string>> keep_aside(const fs::path& path) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::string stamp =
        std::to_string(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    const std::string stem = path.stem().native(), ext = path.extension().native();
    for (int n = 0; n < 100; ++n) {
        std::string name = stem + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "") + ext;
        const fs::path aside = path.parent_path() / name;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return std::optional<std::string>(std::move(name));
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno != EEXIST) break;
    }
    return fail(last_os_error());
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(last_os_error());
    const auto too_large = [&] { return fail(fmt::format("file is larger than {} bytes", max_bytes)); };
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(last_os_error());
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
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
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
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
    const auto [key, usual] = kNames[static_cast<int>(which)];
    std::optional<fs::path> config;
    if (auto p = absolute_env_dir("XDG_CONFIG_HOME"))
        config = p;
    else if (home)
        config = *home / ".config";
    // The file is a few hundred bytes; anything huge is not a user-dirs file.
    if (config)
        if (auto text = read_file(*config / "user-dirs.dirs", 1 << 20))
            if (auto dir = user_dir_from(*text, key, home)) {
                const auto named = dir->lexically_normal();
                const bool is_home =
                    home && (named == home->lexically_normal() || named == (*home / "").lexically_normal());
                if (!is_home && named != fs::path("/")) return dir;
            }
    if (!home) return std::nullopt;
    std::error_code ec;
    if (fs::is_directory(*home / usual, ec)) return *home / usual;
    return std::nullopt;
}

std::optional<fs::path> user_dir_from(std::string_view file_text, std::string_view key,
                                      const std::optional<fs::path>& home) {
    const std::string prefix = fmt::format("XDG_{}_DIR=", key);
    std::optional<std::string> last;
    std::size_t pos = 0;
    while (pos <= file_text.size()) {
        std::size_t end = file_text.find('\n', pos);
        if (end == std::string_view::npos) end = file_text.size();
        std::string_view line = file_text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(prefix)) continue;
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
    if (::stat(dir.c_str(), &st) != 0) return fail(path_text(dir) + ": " + last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(path_text(dir) + ": not a folder");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
        return fail(path_text(dir) + ": " + last_os_error());
    return {};
}

}  // namespace quillomar::files
