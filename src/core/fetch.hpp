// Fetching an address into a file: HTTP GET, the body written chunk by chunk into a ".part"
// file beside the destination, which becomes the destination only when complete.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace quillomar::http {

// What happens when the destination name is taken when the download completes.
enum class OnExisting {
    // Another download (or anything else) got there first: the file lands under the first
    // free numbered name instead ("clip (1).mp4"), so no result is ever overwritten.
    keep_both,
    // The destination is replaced (a caller that the user allowed to overwrite a file).
    replace,
    // The file lands only under a free name; a taken one (a link, even a dangling one, takes
    // it) is replaced only when `may_replace` agrees, and its error ends the download.
    ask,
};

struct FetchOptions {
    OnExisting on_existing = OnExisting::keep_both;
    // A transfer that moves fewer than `low_speed_limit` bytes/s for `low_speed_time` fails.
    // There is no total time-out: large downloads may take as long as they need.
    long low_speed_limit = http::kStallFloor;
    std::chrono::seconds low_speed_time = http::kStallWindow;
    // Asked before each redirect is followed, with the next address; an error text ends the
    // download with that text.
    std::function<Result<void>(std::string_view next_url)> check_redirect{};
    // For OnExisting::ask: whether the finished file may replace what holds its name now.
    std::function<Result<void>()> may_replace{};
    // When set, every hop connects only to the numeric addresses this answers for its host
    // (see http::Request::pin_addresses); an error text ends the download with that text.
    std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)> pin_addresses{};
    // A failed download removes its ".part" file instead of leaving it for a later try.
    bool remove_part_on_failure = false;
};

// GETs `url` (redirects followed) into `destination`, whose folder must exist. The body goes
// into a ".part" file ("clip.mp4.part"; a numbered one when another download is writing
// that name), created exclusively and never through a symbolic link, then renamed into
// place. Answers the path the file landed at.
// Errors: the HTTP client's text, "HTTP {status} {reason}", or the system's text. A failed
// transfer leaves the ".part" file; an existing destination is untouched until the rename.
Result<std::filesystem::path> fetch_to(std::string_view url, const std::filesystem::path& destination,
                                       const FetchOptions& options = {});

// The status of a fetch_to error that reports one ("HTTP 404 Not Found" -> 404); nothing for
// the client's and the system's errors.
std::optional<int> failed_status(std::string_view error);

// The same into the directory held open as `dirfd` (an O_PATH descriptor will do): the
// ".part" file is made with openat and renamed with renameat2 on that descriptor, so the file
// lands in that directory whatever happens to its path meanwhile. `name` must be one plain
// file name. Answers the name the file landed under.
Result<std::string> fetch_to(std::string_view url, int dirfd, std::string_view name, const FetchOptions& options = {});

}  // namespace quillomar::http
