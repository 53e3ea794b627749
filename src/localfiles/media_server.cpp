#include "localfiles/media_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"

namespace quillomar::localfiles {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;       // request line and headers
constexpr std::size_t kMaxConnections = 64;        // more at once are closed unanswered
constexpr int kReadTimeoutSeconds = 10;            // a client that sends nothing is dropped
constexpr int kWriteTimeoutSeconds = 30;           // a player that stopped reading is dropped
constexpr std::size_t kChunk = 64 * 1024;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Result<std::string> random_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Unknown";
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares without an early exit, so the answer time does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Head {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

std::optional<Head> parse_head(std::string_view text) {
    Head head;
    auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    head.method = std::string(line.substr(0, sp1));
    head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (head.method.empty() || head.target.empty() || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
    std::string_view rest = text.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view h = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (h.empty()) break;
        auto colon = h.find(':');
        // A folded line or a name with blanks is malformed.
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        std::string_view name = h.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
        head.headers.emplace_back(lower(name), std::string(trim(h.substr(colon + 1))));
    }
    return head;
}

}  // namespace

struct MediaServer::Impl : std::enable_shared_from_this<MediaServer::Impl> {
    Handler handler;
    Fd listener;
    Fd stop_fd;  // eventfd: wakes the accept loop to end
    std::uint16_t port = 0;
    std::string token;
    std::string base;
    std::string host;  // "127.0.0.1:PORT"
    std::thread acceptor;

    std::mutex mu;
    std::condition_variable idle;
    std::set<int> open;  // connection sockets being served

    void accept_loop();
    void serve(int fd);
    void answer(int fd, localfiles::SchemeResponse response, bool with_body);
    localfiles::SchemeResponse route(const Head& head, bool& with_body);
};

localfiles::SchemeResponse MediaServer::Impl::route(const Head& head, bool& with_body) {
    with_body = head.method != "HEAD";
    if (head.method != "GET" && head.method != "HEAD") {
        auto r = localfiles::respond(405, "text/plain", "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    const std::string* host_value = nullptr;
    int hosts = 0;
    std::optional<std::string> range;
    for (const auto& [name, value] : head.headers) {
        if (name == "host") {
            ++hosts;
            host_value = &value;
        } else if (name == "range" && !range) {
            range = value;
        }
    }
    if (hosts != 1 || *host_value != host) return localfiles::respond(403, "text/plain", "forbidden");
    // "/TOKEN/file/..." only; the handler ignores extra slashes after the token.
    std::string_view target = head.target;
    if (target.size() < token.size() + 2 || target[0] != '/' || target[token.size() + 1] != '/' ||
        !same_secret(target.substr(1, token.size()), token))
        return localfiles::not_found();
    std::string_view rest = target.substr(token.size() + 1);
    std::string_view route_part = rest;
    while (route_part.starts_with('/')) route_part.remove_prefix(1);
    if (!route_part.starts_with("file/")) return localfiles::not_found();
    return handler(localfiles::SchemeRequest{std::string(rest), std::move(range)});
}

void MediaServer::Impl::answer(int fd, localfiles::SchemeResponse response, bool with_body) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body_length());
    if (!send_all(fd, head.data(), head.size()) || !with_body) return;
    localfiles::BodyReader reader(std::move(response.body));
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto n = reader.read_chunk(buffer);
        // A file that fails or shrinks mid-way ends the connection short, so the client
        // sees a broken answer instead of a complete-looking one.
        if (!n || *n == 0) return;
        if (!send_all(fd, buffer.data(), *n)) return;
    }
}

void MediaServer::Impl::serve(int fd) {
    timeval rt{kReadTimeoutSeconds, 0};
    timeval wt{kWriteTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);

    std::string text;
    std::array<char, 4096> buf{};
    std::size_t end = std::string::npos;
    while (end == std::string::npos && text.size() < kMaxHead) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // closed, timed out or cut by stop
        text.append(buf.data(), static_cast<std::size_t>(n));
        end = text.find("\r\n\r\n");
    }
    auto head = end == std::string::npos ? std::nullopt : parse_head(std::string_view(text).substr(0, end + 4));
    if (!head) {
        answer(fd, localfiles::respond(400, "text/plain", "bad request"), true);
        // Closing with unread input would reset the connection and could lose the answer:
        // end our side and drop what the client still sends, for a short while.
        ::shutdown(fd, SHUT_WR);
        timeval linger{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
        for (std::size_t dropped = 0; dropped < kMaxHead * 4;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            dropped += static_cast<std::size_t>(n);
        }
        return;
    }
    bool with_body = true;
    auto response = route(*head, with_body);
    answer(fd, std::move(response), with_body);
}

void MediaServer::Impl::accept_loop() {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listener.fd, POLLIN, 0}, pollfd{stop_fd.fd, POLLIN, 0}};
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            log_line("media", "accept loop ended: " + last_os_error());
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.fd < 0) continue;
        const int fd = conn.fd;
        {
            std::lock_guard lock(mu);
            if (open.size() >= kMaxConnections) continue;  // closed by Fd
            open.insert(fd);
        }
        try {
            // The thread keeps the server's state alive; the socket is closed only after it
            // left `open`, so a stop never shuts a reused descriptor.
            std::thread([self = shared_from_this(), c = std::move(conn)]() mutable {
                try {
                    self->serve(c.fd);
                } catch (const std::exception& e) {
                    log_line("media", std::string("request failed: ") + e.what());
                } catch (...) {
                    log_line("media", "request failed");
                }
                std::lock_guard lock(self->mu);
                self->open.erase(c.fd);
                self->idle.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            std::lock_guard lock(mu);
            open.erase(fd);
            log_line("media", std::string("no thread for a request: ") + e.what());
        }
    }
}

MediaServer::MediaServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(Handler handler) {
    auto impl = std::make_shared<Impl>();
    impl->handler = std::move(handler);
    auto token = random_token();
    if (!token) return fail(token.error());
    impl->token = std::move(*token);

    impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listener.fd < 0) return fail(last_os_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_os_error());
    if (::listen(impl->listener.fd, 64) != 0) return fail(last_os_error());
    socklen_t len = sizeof addr;
    if (::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(last_os_error());
    impl->port = ntohs(addr.sin_port);
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->base = fmt::format("http://{}/{}/", impl->host, impl->token);

    impl->stop_fd = Fd(::eventfd(0, EFD_CLOEXEC));
    if (impl->stop_fd.fd < 0) return fail(last_os_error());
    try {
        impl->acceptor = std::thread([raw = impl.get()] { raw->accept_loop(); });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::~MediaServer() {
    auto& d = *impl_;
    std::uint64_t one = 1;
    if (::write(d.stop_fd.fd, &one, sizeof one) < 0) {
        // The loop also ends when the listener goes; shut it so poll wakes.
        ::shutdown(d.listener.fd, SHUT_RDWR);
    }
    if (d.acceptor.joinable()) d.acceptor.join();
    std::unique_lock lock(d.mu);
    for (int fd : d.open) ::shutdown(fd, SHUT_RDWR);
    d.idle.wait(lock, [&] { return d.open.empty(); });
}

std::uint16_t MediaServer::port() const { return impl_->port; }

const std::string& MediaServer::base_url() const { return impl_->base; }

}  // namespace quillomar::localfiles
