// The `qmlocal` scheme as a plain function: a request (address and "range" header) becomes a
// status, headers in a fixed order and a body. Two routes:
//   qmlocal://localhost/file/<binding id>/<percent-encoded relative path>   the file, whole or one range
//   qmlocal://localhost/thumb/<binding id>/<percent-encoded relative path>  its PNG thumbnail
// Every failure is the same 404 "not found"; no error text reaches the page.
//
// The web-view adapter hands each request to `serve`, which answers it exactly once.
// It must first check that the request comes from the main or a numbered window's web view
// showing an app address or an embedded page, and answer anything else with `not_found()`:
// this module does not know about windows.
//
// File bodies are never read into memory: the answer holds the open file and the region to
// send, and the adapter streams it through `BodyReader`: the web view's body reader calls
// `read_chunk` (0 ends the body; an error fails the load rather than ending it short), with
// `body_length()` as the body's length. That length is the only length given: no
// Content-Length header is added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "folders/folders.hpp"
#include "folders/resolve.hpp"
#include "localfiles/thumbnail.hpp"

namespace quillomar::localfiles {

struct SchemeRequest {
    std::string uri;                                   // the whole request address (a bare path works too)
    std::optional<std::string> range;                  // the request's "range" header, as received
    std::optional<std::string> origin = std::nullopt;  // the "origin" header, where the route reads it
};

// `length` bytes of an open regular file from `offset` on.
struct FileRegion {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Small answers in memory; file contents as a region to stream.
using Body = std::variant<std::string, FileRegion>;

struct SchemeResponse {
    std::uint16_t status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
    Body body;

    std::uint64_t body_length() const;
};

// Hands out a body piece by piece, with memory bounded by the caller's buffer.
class BodyReader {
public:
    explicit BodyReader(Body body);

    std::uint64_t length() const { return length_; }
    std::uint64_t remaining() const { return length_ - done_; }

    // Copies the next bytes (at most buffer.size()) and answers how many; 0 once the whole
    // length was handed out. Errors: the system's text of a failed read, or "file ended early"
    // when the file shrank below the promised length.
    Result<std::size_t> read_chunk(std::span<char> buffer);

private:
    Body body_;
    std::uint64_t length_ = 0;
    std::uint64_t done_ = 0;
};

// An answer with `status`, `body` and the headers "Content-Type", "X-Content-Type-Options"
// "nosniff" (as every answer has) and "Cache-Control" "no-cache", in this order. No answer allows other origins: the adapter adds CORS for the
// app's own origin only.
SchemeResponse respond(std::uint16_t status, std::string_view content_type, std::string body);

// Lets `origin` read the answer (CORS), and tells caches that the answer depends on it.
void allow_origin(SchemeResponse& response, std::string_view origin);

// The one failure answer: 404, "text/plain", "not found".
SchemeResponse not_found();

// Answers one request. Synchronous and stateless; a thumbnail not in the cache waits for its
// tool on the thumbnail lane, so do not call it on the blocking pool: use `serve`.
SchemeResponse handle(folders::Folders& folders, const SchemeRequest& request, const ThumbnailMaker& thumbnails);

// The same for the loopback route, which any document that learns its address could load.
// A load from the app's own origin (`app_origin`: the request's origin is an app page) gets
// every file, with CORS for that origin; a load of another origin is refused (403); a load
// that names no origin (an image or a player) gets the image, video and audio types only,
// so no other document can run or style itself with a bound file.
SchemeResponse handle_media(folders::Folders& folders, const SchemeRequest& request, const ThumbnailMaker& thumbnails,
                            bool app_origin);

using Respond = std::move_only_function<void(SchemeResponse)>;

// Answers one request off the calling thread and returns at once: on the blocking pool, and a
// thumbnail that must be made first on the thumbnail lane, so that file answers and commands
// never wait behind a thumbnail tool. `respond` runs exactly once, unless the runtime is
// stopping (then it is dropped unrun).
void serve(folders::Folders& folders, SchemeRequest request, std::shared_ptr<const ThumbnailMaker> thumbnails,
           Respond respond);

}  // namespace quillomar::localfiles
