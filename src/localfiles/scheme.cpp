/*
 * Answers requests for files of bound folders. handle, handle_media and serve all pass a request
 * through route_request, which splits "/route/bindingId/encoded-path", percent-decodes the path
 * and resolves the file; any failure there is already a 404 answer. answer_routed then sends
 * "file" to file_answer, which reopens the file confined to its folder and returns a FileRegion of
 * the whole file or of one byte range (206), and sends "thumb" to thumbnail_answer, which reads a
 * PNG. BodyReader hands out either kind of body in chunks.
 */
#include "localfiles/scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "folders/types.hpp"
#include "localfiles/resolve_file.hpp"

namespace quillomar::localfiles {

namespace {

// An open range ("bytes=N-") yields at most this many bytes past its start (4 MiB in all).
constexpr std::uint64_t kOpenRangeSpan = 0x3FFFFF;

// What follows the host, up to any query or fragment; "/" when there is nothing.
std::string_view request_path(std::string_view uri) {
    std::size_t start = 0;
    if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos && uri.front() != '/') {
        start = uri.find_first_of("/?#", scheme_end + 3);
        if (start == std::string_view::npos) return "/";
    }
    std::string_view rest = uri.substr(start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string_view("/") : rest;
}

// Header values of anything but visible ASCII and tabs count as absent.
std::optional<std::string_view> usable_range(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // One control byte or non-ASCII byte drops the whole header, so the file is then served whole.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return std::string_view(*value);
}

// An unsigned 64-bit decimal with at most one leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Stops before overflow: for "18446744073709551616", v is 1844674407370955161 when the
        // last digit 6 arrives, above (max - 6) / 10 = 1844674407370955160, so the value is
        // refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct Range {
    std::uint64_t start, end;  // inclusive
};

// The one range served, or nothing for the whole file. Never an error.
std::optional<Range> parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    // Only a single "start-end" form is served. "bytes=-500" has an empty start and
    // "bytes=0-99,200-" fails on the ','; both fall back to the whole file.
    if (!header || !header->starts_with(kPrefix)) return std::nullopt;
    std::string_view ranges = header->substr(kPrefix.size());
    auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(utf8::trim_ascii(ranges.substr(0, dash)));
    // A start at or past the end gives the whole file with status 200, not a range error.
    if (!start || *start >= size) return std::nullopt;
    std::string_view end_text = utf8::trim_ascii(ranges.substr(dash + 1));
    std::uint64_t end = 0;
    // Open range: with a 1000-byte file, "bytes=100-" becomes 100 + 0x3FFFFF, which the clamp
    // below cuts to 999, so 900 bytes are served.
    if (end_text.empty()) {
        end = *start + kOpenRangeSpan;  // start < size, so this cannot overflow
    } else {
        auto e = parse_u64(end_text);
        if (!e) return std::nullopt;
        end = *e;
    }
    end = std::min(end, size - 1);
    // "bytes=50-10" ends before it starts and is served as the whole file.
    if (end < *start) return std::nullopt;
    return Range{*start, end};
}

// Every answer names its exact type and forbids guessing another: a frame that points a
// <script> or a style sheet at a bound file gets it refused unless the file is one.
std::vector<std::pair<std::string, std::string>> typed(std::string_view content_type) {
    return {{"Content-Type", std::string(content_type)}, {"X-Content-Type-Options", "nosniff"}};
}

SchemeResponse file_answer(folders::Folders& folders, std::string_view binding_id, std::string_view rel,
                           const std::filesystem::path& resolved, std::optional<std::string_view> range) {
    // The binding is looked up again because the descriptor is opened relative to the folder and
    // not from the already resolved path.
    auto binding = folders::binding(folders, binding_id);
    if (!binding) return not_found();
    // Opened anew beneath the folder: a link swapped in since the path was resolved cannot
    // lead the read outside. O_NONBLOCK so a FIFO put in the file's place cannot hang us.
    auto fd = folders::open_confined(binding->path, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return not_found();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
    // The size comes from the opened descriptor, so the lengths and Content-Range describe the
    // file actually read.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string type = folders::mime_type(resolved);

    SchemeResponse out;
    if (auto r = parse_range(range, size)) {
        out.status = 206;
        out.headers = typed(type);
        out.headers.emplace_back("Accept-Ranges", "bytes");
        out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r->start, r->end, size));
        // The range is inclusive: 100-999 of a 1000-byte file sends 900 bytes under "bytes
        // 100-999/1000".
        out.body = FileRegion{std::move(*fd), r->start, r->end - r->start + 1};
    } else {
        out.status = 200;
        out.headers = typed(type);
        out.headers.emplace_back("Accept-Ranges", "bytes");
        // The whole-file answer still advertises ranges, so a player can seek afterwards.
        out.body = FileRegion{std::move(*fd), 0, size};
    }
    return out;
}

SchemeResponse thumbnail_answer(const std::filesystem::path& resolved, const ThumbnailMaker& thumbnails) {
    auto image = thumbnails.thumbnail(resolved);
    if (!image) return not_found();
    // The thumbnail is read with no size limit.
    auto bytes = files::read_file(*image, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) return not_found();
    return respond(200, "image/png", std::move(*bytes));
}

}  // namespace

std::uint64_t SchemeResponse::body_length() const {
    if (auto* s = std::get_if<std::string>(&body)) return s->size();
    return std::get<FileRegion>(body).length;
}

BodyReader::BodyReader(Body body) : body_(std::move(body)) {
    if (auto* s = std::get_if<std::string>(&body_))
        length_ = s->size();
    else
        length_ = std::get<FileRegion>(body_).length;
}

Result<std::size_t> BodyReader::read_chunk(std::span<char> buffer) {
    // want is the smaller of the buffer and what is left of the body, so a finished body returns 0
    // without reading.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining()));
    if (want == 0) return 0;
    if (auto* s = std::get_if<std::string>(&body_)) {
        std::memcpy(buffer.data(), s->data() + done_, want);
        done_ += want;
        return want;
    }
    const auto& region = std::get<FileRegion>(body_);
    for (;;) {
        // pread at region offset plus done_ leaves the descriptor's own position alone. A short
        // read returns fewer bytes, and the caller asks again.
        ssize_t n = ::pread(region.fd.get(), buffer.data(), want, static_cast<off_t>(region.offset + done_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        // The file shrank below the length already announced, so this is an error and not the end
        // of the body.
        if (n == 0) return fail("file ended early");
        done_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

SchemeResponse respond(std::uint16_t status, std::string_view content_type, std::string body) {
    SchemeResponse out;
    out.status = status;
    out.headers = typed(content_type);
    // Only answers built here get no-cache; file answers from file_answer do not.
    out.headers.emplace_back("Cache-Control", "no-cache");
    out.body = std::move(body);
    return out;
}

SchemeResponse not_found() { return respond(404, "text/plain", "not found"); }

namespace {

// A request taken apart: its route and the file it names.
struct Routed {
    std::string route, binding_id, rel;
    std::filesystem::path resolved;
    std::optional<std::string> range;
};

// Steps shared by both routes; a failure is the answer itself.
std::variant<SchemeResponse, Routed> route_request(folders::Folders& folders, const SchemeRequest& request) {
    std::string_view path = request_path(request.uri);
    const auto range = usable_range(request.range);

    // Leading slashes are dropped: "//file/abc/x" becomes "file/abc/x".
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    auto first = path.find('/');
    // A route and a binding id must each end with '/': "file/abc" gives 404, while "file/abc/"
    // reaches resolution with an empty path.
    if (first == std::string_view::npos) return not_found();
    auto second = path.find('/', first + 1);
    if (second == std::string_view::npos) return not_found();
    const std::string_view route = path.substr(0, first);
    const std::string_view binding_id = path.substr(first + 1, second - first - 1);
    std::string rel = percent_decode(path.substr(second + 1));
    // Decoding can yield bytes that are not UTF-8, such as "%FF"; those get 404.
    if (!is_valid_utf8(rel)) return not_found();

    // The file is resolved before the route is checked, and every failure gives the same 404.
    auto resolved = resolve_file(folders, binding_id, rel);
    if (!resolved) return not_found();
    if (route != "file" && route != "thumb") return not_found();
    return Routed{std::string(route), std::string(binding_id), std::move(rel), std::move(*resolved),
                  range ? std::optional<std::string>(*range) : std::nullopt};
}

SchemeResponse answer_routed(folders::Folders& folders, const Routed& r, const ThumbnailMaker& thumbnails) {
    if (r.route == "file") return file_answer(folders, r.binding_id, r.rel, r.resolved, r.range);
    // Only "thumb" can reach here, because route_request lets through no other route besides
    // "file".
    return thumbnail_answer(r.resolved, thumbnails);
}

}  // namespace

// The plain handler applies no origin check and serves both routes.
SchemeResponse handle(folders::Folders& folders, const SchemeRequest& request, const ThumbnailMaker& thumbnails) {
    auto routed = route_request(folders, request);
    if (auto* answer = std::get_if<SchemeResponse>(&routed)) return std::move(*answer);
    return answer_routed(folders, std::get<Routed>(routed), thumbnails);
}

void allow_origin(SchemeResponse& response, std::string_view origin) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    response.headers.emplace_back("Vary", "Origin");
}

SchemeResponse handle_media(folders::Folders& folders, const SchemeRequest& request, const ThumbnailMaker& thumbnails,
                            bool app_origin) {
    // A request with an Origin header is refused unless it comes from the app; requests without an
    // Origin go on.
    if (request.origin && !app_origin) return respond(403, "text/plain", "forbidden");
    auto routed = route_request(folders, request);
    auto out = [&]() -> SchemeResponse {
        if (auto* answer = std::get_if<SchemeResponse>(&routed)) return std::move(*answer);
        const auto& r = std::get<Routed>(routed);
        // This entry point serves only files; thumbnail addresses get 404.
        if (r.route != "file") return not_found();
        if (!app_origin) {
            // For any other origin, a file is served only when it has a media type other than
            // "document".
            const auto kind = folders::media_type(r.resolved);
            if (!kind || *kind == "document") return not_found();
        }
        return answer_routed(folders, r, thumbnails);
    }();
    // Answers differ by origin even where none is allowed to read them.
    if (app_origin)
        allow_origin(out, *request.origin);
    else
        out.headers.emplace_back("Vary", "Origin");
    return out;
}

void serve(folders::Folders& folders, SchemeRequest request, std::shared_ptr<const ThumbnailMaker> thumbnails,
           Respond respond) {
    // folders is captured by reference into pool tasks, so it must outlive them. Every path below
    // calls respond exactly once.
    rt::runtime().spawn_blocking([&folders, request = std::move(request), thumbnails = std::move(thumbnails),
                                  respond = std::move(respond)]() mutable {
        auto routed = route_request(folders, request);
        if (auto* answer = std::get_if<SchemeResponse>(&routed)) return respond(std::move(*answer));
        auto& r = std::get<Routed>(routed);
        // Answers that are already cached and file answers are given on this pool thread; only
        // thumbnails that are not yet made move to the lane.
        if (r.route == "thumb" && !thumbnails->cached(r.resolved)) {
            // Made on the thumbnail lane: this pool thread is free again at once.
            rt::runtime()
                .lane(kThumbnailLane, kThumbnailTools)
                .spawn([&folders, r = std::move(r), thumbnails, respond = std::move(respond)]() mutable {
                    // The lane task also captures folders by reference and keeps the thumbnail
                    // maker alive through its shared pointer.
                    respond(answer_routed(folders, r, *thumbnails));
                });
            return;
        }
        respond(answer_routed(folders, r, *thumbnails));
    });
}

}  // namespace quillomar::localfiles
