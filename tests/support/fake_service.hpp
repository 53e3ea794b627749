// A scripted HTTP(S) server on 127.0.0.1 for integration and end-to-end tests. It records
// every request and answers from handlers that tests register. The HTTP library stays inside
// fake_service.cpp so that its build settings cannot differ between translation units.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillomar::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string query;   // raw text after "?", "" when none
    std::string target;  // the request target as sent: path and query, not decoded
    HeaderList headers;  // names lower-cased, in arrival order
    std::string body;
    int remote_port = 0;  // the client's port: equal ports mean a reused connection

    std::optional<std::string> header(std::string_view name) const;
};

// A body produced piece by piece: `write` sends one piece and returns false once the client
// has gone.
using BodyWriter = std::function<void(const std::function<bool(std::string_view)>& write)>;

struct FakeResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    // When set, the body comes from here instead of `body`: sent with Content-Length when
    // `stream_length` is given, chunked otherwise.
    BodyWriter stream;
    std::optional<std::uint64_t> stream_length;
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeService {
public:
    // Plain HTTP on a free port of 127.0.0.1, serving at once.
    FakeService();
    // Plain HTTP on the given port of 127.0.0.1 (e.g. to come back on the port of a stopped
    // service); throws when the port is taken.
    explicit FakeService(int port);
    // The same, closing each connection after one request (port 0: a free one). For pages:
    // a browser that reuses a connection the server closes at that moment gets a network error
    // for a POST, which a page may count as being offline.
    FakeService(int port, bool one_request_per_connection);
    // HTTPS with the per-process test certificates (see test_certs.hpp).
    static std::unique_ptr<FakeService> https();
    // Stops quickly even while handlers wait in wait_for_stop()/pause(). An idle keep-alive
    // connection of a client that outlives the service holds it up to one second, so declare
    // clients after the service.
    ~FakeService();

    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    bool is_https() const { return tls_; }
    // "http://127.0.0.1:PORT" (or https), without a trailing slash.
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }
    // The authority that signed this server's certificate (HTTPS only).
    std::filesystem::path ca_file() const;

    // Answers `method` on `path` (exact, or a prefix when `path` ends in "*"). Later
    // registrations win. Unmatched requests are recorded and answered 404.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, FakeResponse fixed);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // True once at least `n` requests have arrived (handlers may still be running).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // For handlers that simulate a slow or silent server: waits up to `d`; returns false at
    // once when the service is stopping.
    bool pause(std::chrono::milliseconds d) const;
    // Waits until the service stops.
    void wait_for_stop() const { pause(std::chrono::hours(24)); }

private:
    FakeService(bool tls, int port, bool one_request_per_connection = false);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool tls_ = false;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;

    friend struct Impl;
};

// A listener on 127.0.0.1 that accepts connections, counts them and never answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    int accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens (bound, then closed).
int closed_port();

}  // namespace quillomar::test
