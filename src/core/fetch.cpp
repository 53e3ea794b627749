#include "core/fetch.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/download_name.hpp"

namespace quillomar::http {

namespace {

constexpr std::string_view kStatusPrefix = "HTTP ";

std::string status_text(int status) {
    std::string_view reason = http::reason_phrase(status);
    return fmt::format("{}{} {}", kStatusPrefix, status,
                       reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string part_name(std::string_view dest_name, std::uint64_t n) {
    return (n == 0 ? std::string(dest_name) : download_name::numbered_name(dest_name, n)) + ".part";
}

struct PartFile {
    UniqueFd fd;  // holds an exclusive flock while the download owns the file
    std::string name;
};

// Whether `name` in `dirfd` is still the file open as `fd`.
bool still_named(int dirfd, const std::string& name, int fd) {
    struct stat held {
    }, now{};
    return ::fstat(fd, &held) == 0 && ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Takes a ".part" file beside the destination for this download alone. An existing one is
// reused when nobody holds its lock (a leftover of a failed download); one that another
// download is writing makes us take the next numbered name; a symbolic link is removed,
// never followed.
Result<PartFile> take_part_file(int dirfd, std::string_view dest_name) {
    for (std::uint64_t n = 0;; ++n) {
        const std::string name = part_name(dest_name, n);
        for (int attempt = 0; attempt < 8; ++attempt) {
            UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd) {
                // Someone took it as a leftover between our create and our lock: theirs now.
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) break;
                // ... and may even have finished it and moved it into place before our lock:
                // then this descriptor is their finished file, and the name is free again.
                if (!still_named(dirfd, name, fd.get())) continue;
                return PartFile{std::move(fd), name};
            }
            if (errno != EEXIST) return fail(last_os_error());

            UniqueFd old(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!old) {
                if (errno == ELOOP) {
                    // A link where our temporary file goes: drop the link itself.
                    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
                    continue;
                }
                if (errno == ENOENT) continue;
                break;  // a folder, a pipe, no permission: not ours to use
            }
            struct stat st {};
            if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
            if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) break;  // another download writes it
            // The name may have moved on (renamed into place) before we got the lock.
            if (!still_named(dirfd, name, old.get())) continue;
            if (::ftruncate(old.get(), 0) != 0) return fail(last_os_error());
            return PartFile{std::move(old), name};
        }
    }
}

// Moves the finished ".part" file to `dest_name`, or, when keeping both, to the first free
// numbered name. Answers the name used.
Result<std::string> move_into_place(int dirfd, const std::string& part, const std::string& dest_name,
                                    const FetchOptions& options) {
    if (options.on_existing == OnExisting::ask) {
        auto placed = files::rename_noreplace(dirfd, part, dest_name);
        if (!placed) return fail(placed.error());
        if (*placed) return dest_name;
        if (!options.may_replace) return fail(os_error_text(EEXIST));
        if (auto yes = options.may_replace(); !yes) return fail(yes.error());
    }
    if (options.on_existing != OnExisting::keep_both) {
        if (::renameat(dirfd, part.c_str(), dirfd, dest_name.c_str()) != 0) return fail(last_os_error());
        return dest_name;
    }
    for (std::uint64_t n = 0;; ++n) {
        const std::string target = n == 0 ? dest_name : download_name::numbered_name(dest_name, n);
        auto placed = files::rename_noreplace(dirfd, part, target);
        if (!placed) return fail(placed.error());
        if (*placed) return target;
    }
}

}  // namespace

std::optional<int> failed_status(std::string_view error) {
    if (!error.starts_with(kStatusPrefix)) return std::nullopt;
    error.remove_prefix(kStatusPrefix.size());
    if (error.size() < 4 || error[3] != ' ') return std::nullopt;
    int status = 0;
    for (char c : error.substr(0, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    return status;
}

Result<std::filesystem::path> fetch_to(std::string_view url, const std::filesystem::path& destination,
                                       const FetchOptions& options) {
    const std::string dest_name = destination.filename().string();
    if (dest_name.empty() || dest_name == "." || dest_name == "..") return fail(os_error_text(EISDIR));
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(last_os_error());
    auto landed = fetch_to(url, dir.get(), dest_name, options);
    if (!landed) return fail(landed.error());
    return folder / *landed;
}

Result<std::string> fetch_to(std::string_view url, int dirfd, std::string_view name, const FetchOptions& options) {
    const std::string dest_name(name);
    if (dest_name.empty() || dest_name == "." || dest_name == ".." || dest_name.find('/') != std::string::npos)
        return fail(os_error_text(EISDIR));

    http::ClientOptions client_options;
    client_options.low_speed_limit = options.low_speed_limit;
    client_options.low_speed_time = options.low_speed_time;
    http::Client client(client_options);

    std::optional<PartFile> part;
    std::optional<std::string> file_error;

    http::Request request;
    request.url = std::string(url);
    request.check_redirect = options.check_redirect;
    request.pin_addresses = options.pin_addresses;
    http::Sink sink;
    sink.on_headers = [&](const http::ResponseHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299) return fail(status_text(head.status));
        auto taken = take_part_file(dirfd, dest_name);
        if (!taken) return fail(taken.error());
        part = std::move(*taken);
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) {
        auto written = files::write_all(part->fd.get(), chunk);
        if (!written) file_error = written.error();
        return written.has_value();
    };

    // Our own ".part" file, while its name is still ours, goes when asked to.
    auto failed = [&](std::string error) -> Result<std::string> {
        if (part && options.remove_part_on_failure && still_named(dirfd, part->name, part->fd.get()))
            ::unlinkat(dirfd, part->name.c_str(), 0);
        return fail(std::move(error));
    };
    auto head = client.stream(request, sink);
    if (!head) return failed(file_error.value_or(head.error()));
    if (!part) return fail(status_text(head->status));  // no body callback ran: cannot happen, but never rename nothing

    auto landed = move_into_place(dirfd, part->name, dest_name, options);
    if (!landed) return failed(landed.error());
    // Closing releases the lock only now, after the name has moved on.
    if (::close(part->fd.release()) != 0) return fail(last_os_error());
    return *landed;
}

}  // namespace quillomar::http
