// A loopback HTTP server for the files of bound folders. WebKitGTK's media player does not
// read custom schemes (an <audio> or <video> on `qmlocal` fails with a format error), and a
// custom scheme's body crosses the main thread a few KiB at a time, so files get addresses
//   http://127.0.0.1:PORT/TOKEN/file/<binding id>/<percent-encoded relative path>
// answered by the same plain handler as `qmlocal` (file bodies sent by the kernel, 206 for a
// range) on the server's own threads.
//
// Only what knows the token gets a file: it is 32 random bytes (64 hex digits), made per
// run, and the first path segment of every address. Besides that: only GET and HEAD, only the
// "file" route, and the Host header must be exactly "127.0.0.1:PORT" (a page of another name
// that resolves to the loopback address is refused). One request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "localfiles/scheme.hpp"

namespace quillomar::localfiles {

class MediaServer {
public:
    // Answers one file request; `uri` is the path after the token ("/file/ID/a%20b.mp4?x").
    // Called on the connection's own thread.
    using Handler = std::function<localfiles::SchemeResponse(const localfiles::SchemeRequest&)>;

    // Listens on 127.0.0.1 at a free port with a fresh token. Errors: the system's text.
    static Result<std::unique_ptr<MediaServer>> start(Handler handler);

    // Stops accepting, cuts the open connections and waits until no thread of the server runs.
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT/TOKEN/": a file's address is this, then "file/", the binding id,
    // "/" and the relative path, as on `qmlocal`.
    const std::string& base_url() const;

    struct Impl;

private:
    explicit MediaServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillomar::localfiles
