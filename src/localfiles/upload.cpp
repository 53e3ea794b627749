/*
 * Uploads selected parts of a bound file to presigned HTTPS addresses. upload_parts validates the
 * request, computes every part's offset up front, then keeps at most kMaxInFlight send_part tasks
 * in a JoinSet, starting the next part each time one finishes and emitting cumulative progress.
 * Each task opens the file confined to the binding's folder and streams its slice into a PUT with
 * pread. A shared abandoned flag, set on the first failure, makes running tasks stop reading the
 * file and the response.
 */
#include "localfiles/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "folders/resolve.hpp"
#include "ipc/args.hpp"
#include "localfiles/resolve_file.hpp"

namespace quillomar::localfiles {

namespace {

constexpr std::size_t kMaxInFlight = 3;
// Reported when pread returns 0 while bytes remain, that is when the file got shorter after its
// size was taken.
constexpr const char* kShortRead = "failed to fill whole buffer";

// What the call and its part tasks share; the tasks may outlive an abandoned call.
struct Shared {
    // Set by stop and read by every part's body and sink callbacks.
    std::atomic<bool> abandoned{false};
};

struct Finished {
    std::size_t index = 0;
    Result<std::uint64_t> sent;  // the part's length on success
};

struct PartJob {
    std::shared_ptr<Shared> shared;
    http::Client client;
    std::filesystem::path folder;
    std::string rel_path;
    std::uint64_t number = 0, offset = 0, length = 0;
    std::string url;
};

// Reads the part straight from the file as the request goes, so only the client's own
// buffer is in memory whatever the part size.
Result<std::uint64_t> send_part(const PartJob& job) {
    // Each part opens its own descriptor, and pread reads at an explicit offset, so tasks never
    // share a file position.
    auto fd = folders::open_confined(job.folder, job.rel_path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(fd.error());
    const int raw_fd = fd->get();

    // The position lives on the heap so that rewind, a separate callback, can reset it when the
    // client resends the body.
    auto pos = std::make_shared<std::uint64_t>(0);
    std::optional<std::string> read_error;
    http::BodySource body;
    body.length = job.length;
    body.read = [&, pos](std::span<char> buf) -> Result<std::size_t> {
        if (job.shared->abandoned) return fail("abandoned");
        // Never reads past the part: with length 2 MiB, 1.5 MiB sent and a 1 MiB buffer, it asks
        // for 0.5 MiB.
        const std::uint64_t left = job.length - *pos;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        const ssize_t n = ::pread(raw_fd, buf.data(), want, static_cast<off_t>(job.offset + *pos));
        if (n < 0)
            read_error = last_os_error();
        else if (n == 0 && want > 0)
            read_error = kShortRead;
        // The error is also kept in read_error so that the caller reports the file's failure
        // rather than the client's error for the aborted body.
        if (read_error) return fail(*read_error);
        *pos += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    body.rewind = [pos] {
        *pos = 0;
        return true;
    };

    http::Request request;
    request.method = "PUT";
    request.url = job.url;
    request.body = std::move(body);
    http::Sink sink;
    // Returning false once abandoned stops downloading an answer nobody will read.
    sink.on_chunk = [&](std::string_view) { return !job.shared->abandoned; };

    auto head = job.client.stream(request, sink);
    // A read failure takes precedence over the client's result.
    if (read_error) return fail(*read_error);
    if (!head) return fail(fmt::format("part {}: {}", job.number, head.error()));
    // Only 2xx counts as success; a status with no known phrase gets a placeholder reason.
    if (head->status < 200 || head->status > 299) {
        std::string_view reason = http::reason_phrase(head->status);
        return fail(fmt::format("part {} returned HTTP {} {}", job.number, head->status,
                                reason.empty() ? std::string_view("<unknown status code>") : reason));
    }
    return job.length;
}

}  // namespace

Result<PartUrl> read_part_url(const Json& value) {
    constexpr const char* kExpected = "struct PartUrl";
    // Too few elements fail before any is read, while both elements are type-checked before a
    // too-long array is refused.
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n < 2) return fail(fmt::format("invalid length {}, expected {} with 2 elements", n, kExpected));
        auto number = ipc::as_u64(value[0]);
        if (!number) return fail(number.error());
        auto url = ipc::as_text(value[1]);
        if (!url) return fail(url.error());
        if (n > 2) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
        return PartUrl{*number, std::move(*url)};
    }
    if (!value.is_object()) return fail(ipc::mismatch(value, kExpected));
    // Fields are checked in key order, as they are met, then the missing ones.
    std::optional<std::uint64_t> number;
    std::optional<std::string> url;
    // A present field's type error is returned at once; absence is reported only after both
    // lookups, partNumber first.
    if (auto it = value.find("partNumber"); it != value.end()) {
        auto v = ipc::as_u64(*it);
        if (!v) return fail(v.error());
        number = *v;
    }
    if (auto it = value.find("url"); it != value.end()) {
        auto v = ipc::as_text(*it);
        if (!v) return fail(v.error());
        url = std::move(*v);
    }
    if (!number) return fail("missing field `partNumber`");
    if (!url) return fail("missing field `url`");
    return PartUrl{*number, std::move(*url)};
}

Result<void> upload_parts(folders::Folders& folders, std::string_view binding_id, std::string_view rel_path,
                          std::string_view upload_id, std::uint64_t part_size, const std::vector<PartUrl>& parts,
                          const std::function<void(const Json&)>& emit, const UploadOptions& options) {
    auto path = resolve_file(folders, binding_id, rel_path);
    if (!path) return fail(path.error());
    struct stat st {};
    // The total is the size now; parts are cut from it, and later shrinking shows up as the
    // short-read error.
    if (::stat(path->c_str(), &st) != 0) return fail(last_os_error());
    const auto total = static_cast<std::uint64_t>(st.st_size);

    if (part_size == 0) return fail("invalid upload");
    // Every address is checked before any part starts, so one bad address means nothing is sent.
    for (const auto& p : parts)
        if (!p.url.starts_with("https://")) return fail("invalid upload");
    // Offsets must be representable: refuse, before anything is sent, what would wrap.
    std::vector<std::uint64_t> offsets;
    offsets.reserve(parts.size());
    for (const auto& p : parts) {
        if (p.part_number == 0) return fail("invalid upload: part numbers count from 1");
        std::uint64_t offset = 0;
        // The offset is (part_number - 1) * part_size, e.g. part 3 of 5 MiB parts starts at 10
        // MiB; a product that overflows 64 bits or exceeds off_t is refused.
        if (__builtin_mul_overflow(p.part_number - 1, part_size, &offset) ||
            offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return fail(fmt::format("invalid upload: part {} starts beyond the largest file offset", p.part_number));
        offsets.push_back(offset);
    }
    // The binding's folder is where each task opens the relative path, confined.
    auto binding = folders::binding(folders, binding_id);
    if (!binding) return fail(binding.error());

    http::ClientOptions client_options;
    client_options.low_speed_limit = options.low_speed_limit;
    client_options.low_speed_time = options.low_speed_time;
    http::Client client(client_options);
    auto shared = std::make_shared<Shared>();
    std::uint64_t sent = 0;
    // Parts run on the blocking pool; waiting for one runs a part not yet started here, so
    // a call on a full pool still moves on.
    rt::JoinSet<Finished> running(rt::runtime());

    // False when the runtime does not take the task.
    auto start = [&](std::size_t i) -> bool {
        const std::uint64_t offset = offsets[i];
        // A part at or past the end is sent empty; otherwise it stops at the end of the file, e.g.
        // total 12 MiB, part size 5 MiB, part 3 at 10 MiB sends 2 MiB.
        const std::uint64_t length = offset >= total ? 0 : std::min(part_size, total - offset);
        PartJob job{shared, client, binding->path, std::string(rel_path), parts[i].part_number,
                    offset, length, parts[i].url};
        return running.spawn([job = std::move(job), i]() -> Finished {
            // An exception inside a task is turned into that part's failure instead of escaping
            // the task.
            try {
                return Finished{i, send_part(job)};
            } catch (const std::exception& e) {
                return Finished{i, fail(fmt::format("part task failed: {}", e.what()))};
            }
        });
    };

    std::size_t next = 0;
    auto stop = [&](std::string error) -> Result<void> {
        shared->abandoned = true;  // parts in flight stop sending; their answers are dropped
        return fail(std::move(error));
    };
    // Starts up to kMaxInFlight parts, in list order.
    for (; next < parts.size() && running.pending() < kMaxInFlight; ++next)
        if (!start(next)) return stop("the task runtime is shutting down");
    while (running.pending() > 0) {
        std::optional<Finished> f = running.next();
        // An empty result means the task was cancelled rather than finished.
        if (!f) return stop("the part task was cancelled");
        if (!f->sent) return stop(f->sent.error());
        // Progress is the running sum of finished part lengths in the order parts finish, held at
        // the largest u64 instead of wrapping.
        sent = sent > std::numeric_limits<std::uint64_t>::max() - *f->sent ? std::numeric_limits<std::uint64_t>::max()
                                                                           : sent + *f->sent;
        if (emit) emit(Json{{"sent", sent}, {"total", total}, {"uploadId", std::string(upload_id)}});
        // Each finished part frees one slot for the next unstarted part, so at most kMaxInFlight
        // run at once.
        if (next < parts.size()) {
            if (!start(next)) return stop("the task runtime is shutting down");
            ++next;
        }
    }
    // Reached only when every listed part succeeded; an empty list succeeds without any request.
    return {};
}

}  // namespace quillomar::localfiles
