// Debian builds cpp-httplib as a shared library with TLS, zlib and Brotli support; its
// header must see the same settings or the class layouts disagree with the library.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include "support/fake_service.hpp"
#include "support/test_certs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace quillomar::test {

namespace {

// Lowercases ASCII letters only and leaves every other byte unchanged, whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// These names are left out of recorded headers, so tests see only the headers the client actually
// sent.
bool is_pseudo_header(const std::string& name) {
    // The library files connection facts under these names among the request headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// A socket bound to 127.0.0.1 on a free port; -1 on failure.
int bind_loopback(int* port) {
    // SOCK_CLOEXEC keeps the socket out of any process the tests fork and exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, and getsockname then reads back which one was given.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Recorded header names are stored lowercased, so lowercasing the asked name makes the lookup
// case-insensitive; with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string key = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

// Routes are kept in registration order behind routes_mu, because on() may be called while server
// threads are dispatching.
struct FakeService::Impl {
    struct Route {
        std::string method, path;
        bool prefix = false;
        Handler handler;
    };

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::filesystem::path ca;
    std::mutex routes_mu;
    std::vector<Route> routes;

    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(routes_mu);
        // Searching newest first lets a later on() for the same method and path override an
        // earlier one; a prefix route for /a/ matches /a/ and /a/b.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (it->method != method) continue;
            if (it->prefix ? path.starts_with(it->path) : path == it->path) return it->handler;
        }
        // No handler found: the dispatcher answers 404.
        return nullptr;
    }

    // Content-type is taken out of the headers because httplib's set_content and content providers
    // take it as a separate argument; every other header is copied as given.
    static void apply(FakeResponse&& answer, httplib::Response& res) {
        res.status = answer.status;
        std::string content_type;
        for (auto& [k, v] : answer.headers) {
            if (lower(k) == "content-type")
                content_type = v;
            else
                res.headers.emplace(k, v);
        }
        // When a stream is set, body is ignored and the stream produces the response, with
        // octet-stream as the default type.
        if (answer.stream) {
            if (content_type.empty()) content_type = "application/octet-stream";
            auto stream = std::move(answer.stream);
            auto writer = [stream](httplib::DataSink& sink) {
                stream([&sink](std::string_view piece) {
                    // is_writable may be unset, so it is only checked when present; returning
                    // false tells the stream to stop early.
                    if (sink.is_writable && !sink.is_writable()) return false;
                    return sink.write(piece.data(), piece.size());
                });
            };
            // A known length gives a fixed Content-Length response; the ran flag makes sure the
            // writer runs only once even if httplib calls the provider again.
            if (answer.stream_length) {
                auto ran = std::make_shared<bool>(false);
                res.set_content_provider(static_cast<size_t>(*answer.stream_length), content_type,
                                         [writer, ran](size_t, size_t, httplib::DataSink& sink) {
                                             // Everything is written in the first call; a second call
                                             // means the writer fell short, so the answer is cut.
                                             if (*ran) return false;
                                             *ran = true;
                                             writer(sink);
                                             return true;
                                         });
            } else {
                // Without a length the answer is chunked: the writer writes everything, and done()
                // then ends the chunked body.
                res.set_chunked_content_provider(content_type, [writer](size_t, httplib::DataSink& sink) {
                    writer(sink);
                    sink.done();
                    return true;
                });
            }
        } else if (!content_type.empty()) {
            res.set_content(answer.body, content_type.c_str());
        } else {
            // Without a content type the body is sent raw, and no content-type header is set by
            // this code.
            res.body = std::move(answer.body);
        }
    }
};

FakeService::FakeService() : FakeService(false, 0) {}
FakeService::FakeService(int port) : FakeService(false, port) {}
FakeService::FakeService(int port, bool one_request_per_connection)
    : FakeService(false, port, one_request_per_connection) {}

// The TLS constructor is private, so it is reached through new instead of make_unique.
std::unique_ptr<FakeService> FakeService::https() { return std::unique_ptr<FakeService>(new FakeService(true, 0)); }

// Every public constructor delegates here; TLS servers use the test certificate and key and keep
// the CA path for clients that need to trust it.
FakeService::FakeService(bool tls, int port, bool one_request_per_connection)
    : impl_(std::make_unique<Impl>()), tls_(tls) {
    if (tls) {
        const TestCerts& certs = test_certs();
        auto server = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
        // is_valid is false when the certificate or key cannot be loaded.
        if (!server->is_valid()) throw std::runtime_error("cannot start the TLS test server");
        impl_->server = std::move(server);
        impl_->ca = certs.ca_file;
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *impl_->server;
    // Headers and body leave in separate writes: without this, each answer waits out the
    // peer's delayed acknowledgement (40 ms).
    svr.set_tcp_nodelay(true);
    // Idle keep-alive connections must not hold up the destructor for long.
    svr.set_keep_alive_timeout(1);
    // With a limit of one request per connection, the server closes after each answer, so every
    // request arrives on a new connection and remote_port changes between them.
    if (one_request_per_connection) svr.set_keep_alive_max_count(1);
    // Sixteen workers let blocking handlers such as one using pause() run while other requests are
    // still answered.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };

    // The request is recorded and waiters are woken before the handler runs, so wait_for_requests
    // sees it even when the handler blocks or throws.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        // The query is the text after the first question mark and stays empty when the target has
        // none.
        if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers)
            if (!is_pseudo_header(k)) rec.headers.emplace_back(lower(k), v);
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(rec);
        }
        cv_.notify_all();

        Handler handler = impl_->find(rec.method, rec.path);
        FakeResponse answer;
        if (!handler) {
            answer.status = 404;
            answer.body = "not found";
        } else {
            try {
                // A throwing handler turns into a 500 answer with its message, and the exception
                // never reaches httplib.
                answer = handler(rec);
            } catch (const std::exception& e) {
                answer = FakeResponse{500, {}, std::string("handler failed: ") + e.what(), nullptr, std::nullopt};
            }
        }
        Impl::apply(std::move(answer), res);
    };
    // The regex .* matches any path, so each of the six methods registered below goes to the same
    // dispatch.
    const std::string any = ".*";
    svr.Get(any, dispatch);
    svr.Post(any, dispatch);
    svr.Put(any, dispatch);
    svr.Patch(any, dispatch);
    svr.Delete(any, dispatch);
    svr.Options(any, dispatch);

    if (port > 0) {
        if (!svr.bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot bind the test server to 127.0.0.1:" + std::to_string(port));
        port_ = port;
    } else {
        // bind_to_any_port returns the chosen port or a non-positive value on failure, which the
        // check below turns into an exception.
        port_ = svr.bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("cannot bind the test server to 127.0.0.1");
    // The server loop runs on its own thread and is joined in the destructor, so svr outlives it.
    impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
    // stop() only works once the server runs.
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set and waiters are notified first, so handlers sleeping in pause() return before
// stop() waits for the worker threads.
FakeService::~FakeService() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path FakeService::ca_file() const { return impl_->ca; }

// A trailing asterisk marks a prefix route and is removed before the path is stored.
void FakeService::on(std::string method, std::string path, Handler handler) {
    Impl::Route route;
    route.method = std::move(method);
    route.prefix = path.ends_with('*');
    if (route.prefix) path.pop_back();
    route.path = std::move(path);
    route.handler = std::move(handler);
    std::lock_guard lock(impl_->routes_mu);
    impl_->routes.push_back(std::move(route));
}

void FakeService::on(std::string method, std::string path, FakeResponse fixed) {
    // The fixed response is copied into the lambda, so each request gets its own copy to move
    // from.
    on(std::move(method), std::move(path), [fixed](const RecordedRequest&) { return fixed; });
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// Matches the exact path, which excludes the query string.
std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

// Returns true once at least n requests have been recorded in total, or false when the timeout
// runs out.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Returns true after the full duration, or false as soon as the destructor starts stopping.
bool FakeService::pause(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// ---------------------------------------------------------------------------------------------

struct SilentServer::Impl {
    int listen_fd = -1;
    int stop_fd = -1;
    std::thread thread;
    std::vector<int> held;
    std::atomic<int> accepted{0};
};

// The server accepts connections and keeps them open without reading or answering, so a client
// request there ends only through the client's own timeout.
SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = bind_loopback(&port_);
    if (impl_->listen_fd < 0 || ::listen(impl_->listen_fd, 64) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // The eventfd is the stop signal watched next to the listening socket.
    impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->stop_fd < 0) throw std::runtime_error("cannot make an eventfd");
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            pollfd fds[2] = {{impl->listen_fd, POLLIN, 0}, {impl->stop_fd, POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // Any event on the stop descriptor ends the loop, even if connections are still
            // waiting to be accepted.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    impl->held.push_back(fd);  // kept open, never read, never answered
                    impl->accepted.fetch_add(1);
                }
            }
        }
    });
}

// Writing 1 to the eventfd wakes poll; the thread is joined before held is closed, so the thread
// has stopped using that vector by then.
SilentServer::~SilentServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    for (int fd : impl_->held) ::close(fd);
    ::close(impl_->listen_fd);
    ::close(impl_->stop_fd);
}

// Atomic because the count is incremented on the accept thread and read from the test thread.
int SilentServer::accepted() const { return impl_->accepted.load(); }

// Binds a free port and releases it at once, so right afterwards nothing listens there and
// connections to it are refused.
int closed_port() {
    int port = 0;
    int fd = bind_loopback(&port);
    if (fd < 0) throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    ::close(fd);
    return port;
}

}  // namespace quillomar::test
