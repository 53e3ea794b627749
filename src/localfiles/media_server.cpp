#include "localfiles/media_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quillomar::localfiles {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;  // request line and headers
// Heads are read by the accept loop itself, with no thread per connection: a connection gets
// a thread only once its head carried the token. One whose head is not complete this long
// after it was accepted is closed, however slowly it trickles in.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// Connections still sending their head; when full, the oldest one makes room, so connections
// that never show the token cannot lock out one that does.
constexpr std::size_t kMaxPending = 512;
constexpr std::size_t kMaxConnections = 64;  // requests with the token served at once
constexpr int kWriteTimeoutSeconds = 30;     // a player that stopped reading is dropped
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kSendfileStep = 8 * 1024 * 1024;
// A refused connection: its answer is sent, then what the client still sends is dropped for
// this long (closing with unread input would reset the connection and could lose the answer).
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxDrained = kMaxHead * 4;

using Clock = std::chrono::steady_clock;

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
        head.headers.emplace_back(ascii_lower(name), std::string(utf8::trim_ascii(h.substr(colon + 1), " \t")));
    }
    return head;
}

}  // namespace

struct MediaServer::Impl : std::enable_shared_from_this<MediaServer::Impl> {
    Handler handler;
    UniqueFd listener;
    UniqueFd stop_fd;  // eventfd: wakes the accept loop to end
    std::uint16_t port = 0;
    std::string token;
    std::string base;
    std::string host;  // "127.0.0.1:PORT"
    std::thread acceptor;

    std::mutex mu;
    std::condition_variable idle;
    std::set<int> open;  // connection sockets being served

    void accept_loop();
    void start_serving(UniqueFd conn, localfiles::SchemeRequest request, bool with_body);
    void answer(int fd, localfiles::SchemeResponse response, bool with_body);
    // The request that a head with the token asks for, or the answer that refuses it.
    std::variant<localfiles::SchemeRequest, localfiles::SchemeResponse> check(const Head& head);
};

std::variant<localfiles::SchemeRequest, localfiles::SchemeResponse> MediaServer::Impl::check(const Head& head) {
    if (head.method != "GET" && head.method != "HEAD") {
        auto r = localfiles::respond(405, "text/plain", "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    const std::string* host_value = nullptr;
    int hosts = 0;
    std::optional<std::string> range;
    std::optional<std::string> origin;
    int origins = 0;
    for (const auto& [name, value] : head.headers) {
        if (name == "host") {
            ++hosts;
            host_value = &value;
        } else if (name == "range" && !range) {
            range = value;
        } else if (name == "origin") {
            ++origins;
            origin = value;
        }
    }
    if (hosts != 1 || *host_value != host || origins > 1) return localfiles::respond(403, "text/plain", "forbidden");
    // "/TOKEN/file/..." only; the handler ignores extra slashes after the token.
    std::string_view target = head.target;
    if (target.size() < token.size() + 2 || target[0] != '/' || target[token.size() + 1] != '/' ||
        !same_secret(target.substr(1, token.size()), token))
        return localfiles::not_found();
    std::string_view rest = target.substr(token.size() + 1);
    std::string_view route_part = rest;
    while (route_part.starts_with('/')) route_part.remove_prefix(1);
    if (!route_part.starts_with("file/")) return localfiles::not_found();
    return localfiles::SchemeRequest{std::string(rest), std::move(range), std::move(origin)};
}

void MediaServer::Impl::answer(int fd, localfiles::SchemeResponse response, bool with_body) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body_length());
    if (!send_all(fd, head.data(), head.size()) || !with_body) return;
    if (auto* region = std::get_if<localfiles::FileRegion>(&response.body)) {
        // The kernel copies from the page cache straight to the socket: a file goes out at the
        // speed of the disk with no copy through this process.
        auto offset = static_cast<off_t>(region->offset);
        std::uint64_t left = region->length;
        while (left > 0) {
            ssize_t n = ::sendfile(fd, region->fd.get(), &offset,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileStep)));
            if (n < 0 && errno == EINTR) continue;
            // A file that fails or shrinks mid-way ends the connection short (see below).
            if (n <= 0) return;
            left -= static_cast<std::uint64_t>(n);
        }
        return;
    }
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

namespace {

// A connection held by the accept loop: reading its head, or dropping input after a refusal.
struct Pending {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string text;
    bool draining = false;
    std::size_t drained = 0;
};

// A short answer written without waiting (it fits the socket buffer of a fresh connection).
void refuse(Pending& c, const localfiles::SchemeResponse& response, bool with_body) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body_length());
    if (const auto* body = std::get_if<std::string>(&response.body); body && with_body) out += *body;
    (void)::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd.get(), SHUT_WR);
    c.draining = true;
    c.deadline = Clock::now() + kLinger;
}

}  // namespace

void MediaServer::Impl::start_serving(UniqueFd conn, localfiles::SchemeRequest request, bool with_body) {
    const int fd = conn.get();
    {
        std::lock_guard lock(mu);
        if (open.size() >= kMaxConnections) return;  // closed by UniqueFd
        open.insert(fd);
    }
    // Served with blocking writes that give up on a player that stopped reading.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval wt{kWriteTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    try {
        // The thread keeps the server's state alive; the socket is closed only after it
        // left `open`, so a stop never shuts a reused descriptor.
        std::thread([self = shared_from_this(), c = std::move(conn), request = std::move(request),
                     with_body]() mutable {
            rt::name_this_thread("media-conn");
            try {
                self->answer(c.get(), self->handler(request), with_body);
            } catch (const std::exception& e) {
                log_line("media", std::string("request failed: ") + e.what());
            } catch (...) {
                log_line("media", "request failed");
            }
            std::lock_guard lock(self->mu);
            self->open.erase(c.get());
            self->idle.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(mu);
        open.erase(fd);
        log_line("media", std::string("no thread for a request: ") + e.what());
    }
}

void MediaServer::Impl::accept_loop() {
    std::list<Pending> pending;  // in order of arrival
    std::vector<pollfd> fds;
    std::vector<std::list<Pending>::iterator> polled;
    std::array<char, 4096> buf{};
    for (;;) {
        // Close what ran out of time; the next deadline bounds the wait.
        const auto now = Clock::now();
        std::optional<Clock::time_point> next_deadline;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->deadline <= now) {
                it = pending.erase(it);
                continue;
            }
            if (!next_deadline || it->deadline < *next_deadline) next_deadline = it->deadline;
            ++it;
        }
        fds.assign({pollfd{listener.get(), POLLIN, 0}, pollfd{stop_fd.get(), POLLIN, 0}});
        polled.clear();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            fds.push_back(pollfd{it->fd.get(), POLLIN, 0});
            polled.push_back(it);
        }
        int timeout = -1;
        if (next_deadline)
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now).count());
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            log_line("media", "accept loop ended: " + last_os_error());
            return;
        }
        if (fds[1].revents != 0) return;

        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            auto it = polled[i];
            ssize_t n = ::recv(it->fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                pending.erase(it);
                continue;
            }
            if (it->draining) {
                it->drained += static_cast<std::size_t>(n);
                if (it->drained >= kMaxDrained) pending.erase(it);
                continue;
            }
            it->text.append(buf.data(), static_cast<std::size_t>(n));
            const auto end = it->text.find("\r\n\r\n");
            if (end == std::string::npos && it->text.size() < kMaxHead) continue;
            auto head =
                end == std::string::npos ? std::nullopt : parse_head(std::string_view(it->text).substr(0, end + 4));
            if (!head) {
                refuse(*it, localfiles::respond(400, "text/plain", "bad request"), true);
                continue;
            }
            auto checked = check(*head);
            if (auto* refusal = std::get_if<localfiles::SchemeResponse>(&checked)) {
                refuse(*it, *refusal, head->method != "HEAD");
                continue;
            }
            UniqueFd conn = std::move(it->fd);
            pending.erase(it);
            start_serving(std::move(conn), std::move(std::get<localfiles::SchemeRequest>(checked)),
                          head->method != "HEAD");
        }

        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) continue;
        if (pending.size() >= kMaxPending) pending.pop_front();
        pending.push_back(Pending{std::move(conn), Clock::now() + kHeadDeadline, {}, false, 0});
    }
}

MediaServer::MediaServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<MediaServer>> MediaServer::start(Handler handler) {
    auto impl = std::make_shared<Impl>();
    impl->handler = std::move(handler);
    try {
        impl->token = ids::random_hex(32);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    impl->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listener.get() < 0) return fail(last_os_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(last_os_error());
    if (::listen(impl->listener.get(), SOMAXCONN) != 0) return fail(last_os_error());
    socklen_t len = sizeof addr;
    if (::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(last_os_error());
    impl->port = ntohs(addr.sin_port);
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->base = fmt::format("http://{}/{}/", impl->host, impl->token);

    impl->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (impl->stop_fd.get() < 0) return fail(last_os_error());
    try {
        impl->acceptor = std::thread([raw = impl.get()] {
            rt::name_this_thread("media-accept");
            raw->accept_loop();
        });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::~MediaServer() {
    auto& d = *impl_;
    std::uint64_t one = 1;
    if (::write(d.stop_fd.get(), &one, sizeof one) < 0) {
        // The loop also ends when the listener goes; shut it so poll wakes.
        ::shutdown(d.listener.get(), SHUT_RDWR);
    }
    if (d.acceptor.joinable()) d.acceptor.join();
    std::unique_lock lock(d.mu);
    for (int fd : d.open) ::shutdown(fd, SHUT_RDWR);
    d.idle.wait(lock, [&] { return d.open.empty(); });
}

std::uint16_t MediaServer::port() const { return impl_->port; }

const std::string& MediaServer::base_url() const { return impl_->base; }

}  // namespace quillomar::localfiles
