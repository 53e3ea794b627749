/*
 * Integration tests for localfiles::MediaServer, which serves files from bound folders through
 * localfiles::handle on loopback, under a path token made at each start. The tests speak raw
 * HTTP/1.1: exchange sends one request over a new socket and reads until the server closes, and
 * parse splits the answer into status, head and body. The fixture writes a 1000-byte clip and
 * sub/a.wav, binds the temp folder as B1, starts the server and takes the token and the exact Host
 * value from base_url. The cases cover the token's form, ranges and HEAD, refused paths, methods
 * and origins, Host checks, malformed heads, stopping with connections open, and slow clients in a
 * forked process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <string>

#include "folders/folders.hpp"
#include "localfiles/media_server.hpp"
#include "localfiles/scheme.hpp"
#include "localfiles/thumbnail.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

namespace {

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `raw` and reads until the server closes.
std::string exchange(std::uint16_t port, const std::string& raw) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    // Reading to end of stream works because the server closes after each answer, as the
    // Connection: close header in its answers shows.
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

// An answer shorter than 12 bytes or without a blank line stays at status 0. The status is taken
// from the three characters after "HTTP/1.1 ": for "HTTP/1.1 404 Not Found" that is 404. The head
// keeps the last header's CRLF, so tests can search it for "Name: value\r\n".
Answer parse(const std::string& raw) {
    Answer a;
    auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir.path() / "clip one.webm", std::ios::binary) << content;
        std::filesystem::create_directory(dir.path() / "sub");
        std::ofstream(dir.path() / "sub" / "a.wav", std::ios::binary) << "RIFF";
        folders.bindings.emplace("B1", folders::Binding{dir.path(), "folder", 0});
        auto started = localfiles::MediaServer::start(
            [this](const localfiles::SchemeRequest& r) { return localfiles::handle(folders, r, thumbs); });
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        token = server->base_url().substr(std::string("http://127.0.0.1:").size());
        token = token.substr(token.find('/') + 1);
        token.pop_back();
        // This exact value is the Host the server accepts; the Host test shows that names and
        // other ports are refused.
        host = "127.0.0.1:" + std::to_string(server->port());
    }

    // Each line of extra must end in CRLF; the blank line that ends the head is added here.
    Answer get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
        return parse(
            exchange(server->port(), method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n"));
    }

    test::TempDir dir{"qm-media"};
    // The letters a to z repeat, so any range of the clip can be checked against content.substr.
    std::string content = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
        return s;
    }();
    folders::Folders folders;
    // The thumbnail cache lives inside the test's temp folder.
    localfiles::ThumbnailMaker thumbs{dir.path() / "cache"};
    std::unique_ptr<localfiles::MediaServer> server;
    std::string token, host;
};

// The token is 64 lowercase hex digits. A second server's last 65 characters (token plus '/')
// differ, so each start makes its own token.
TEST_F(MediaServerTest, BaseAddressHoldsAFreshSixtyFourDigitToken) {
    EXPECT_EQ(server->base_url(), "http://" + host + "/" + token + "/");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto other =
        localfiles::MediaServer::start([](const localfiles::SchemeRequest&) { return localfiles::not_found(); });
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->base_url().substr((*other)->base_url().size() - 65),
              server->base_url().substr(server->base_url().size() - 65));
}

TEST_F(MediaServerTest, ServesFilesWholeAndByRangeWithTheSchemeAnswers) {
    auto whole = get("/" + token + "/file/B1/clip%20one.webm");
    EXPECT_EQ(whole.status, 200);
    // The whole head is compared, including header order and Connection: close.
    EXPECT_EQ(whole.head,
              "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\nX-Content-Type-Options: nosniff\r\n"
              "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nConnection: close\r\n");
    EXPECT_EQ(whole.body, content);

    // The ?v=2 query is ignored. Range 100-199 is inclusive, hence 100 bytes.
    auto part = get("/" + token + "/file/B1/clip%20one.webm?v=2", "Range: bytes=100-199\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_NE(part.head.find("Content-Range: bytes 100-199/1000\r\n"), std::string::npos);
    EXPECT_NE(part.head.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(part.body, content.substr(100, 100));

    // HEAD: the same head, no body.
    auto head = get("/" + token + "/file/B1/clip%20one.webm", "range: bytes=990-\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_NE(head.head.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(head.body, "");

    // Extra slashes after the token and subfolders work as on qmlocal.
    EXPECT_EQ(get("/" + token + "//file/B1/sub/a.wav").body, "RIFF");
}

TEST_F(MediaServerTest, RefusesWhatIsNotATokenFileRequest) {
    std::string wrong = token;
    // Changes one digit while keeping the length, so only the token's value is wrong.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct Case {
        std::string target, extra, method;
        int status;
    } cases[] = {
        {"/file/B1/clip%20one.webm", "", "GET", 404},                // no token
        {"/" + wrong + "/file/B1/clip%20one.webm", "", "GET", 404},  // a wrong one
        {"/" + token.substr(0, 63) + "/file/B1/clip%20one.webm", "", "GET", 404},
        {"/" + token + "x/file/B1/clip%20one.webm", "", "GET", 404},
        {"/" + token, "", "GET", 404},
        {"/" + token + "/", "", "GET", 404},
        {"/" + token + "/thumb/B1/clip%20one.webm", "", "GET", 404},  // only files
        {"/" + token + "/file/B2/clip%20one.webm", "", "GET", 404},   // unknown folder
        {"/" + token + "/file/B1/../x", "", "GET", 404},
        {"/" + token + "/file/B1/sub", "", "GET", 404},  // a folder
        {"http://" + host + "/" + token + "/file/B1/sub/a.wav", "", "GET", 404},
        {"/" + token + "/file/B1/sub/a.wav", "", "POST", 405},
        {"/" + token + "/file/B1/sub/a.wav", "", "OPTIONS", 405},
        {"/" + token + "/file/B1/sub/a.wav", "", "get", 405},
        {"/" + token + "/file/B1/sub/a.wav", "Origin: https://a.example\r\nOrigin: null\r\n", "GET", 403},
    };
    // No refused answer may carry the file's bytes.
    for (const auto& c : cases) {
        auto a = get(c.target, c.extra, c.method);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.body.find("RIFF"), std::string::npos) << c.target;
    }
    // Even for an unknown path, a PUT gets an Allow header listing GET and HEAD.
    EXPECT_NE(get("/x", "", "PUT").head.find("Allow: GET, HEAD\r\n"), std::string::npos);
}

TEST_F(MediaServerTest, HostMustBeTheLoopbackAddressWithThePort) {
    const std::string target = "/" + token + "/file/B1/sub/a.wav";
    const std::string port = std::to_string(server->port());
    const std::string bad_hosts[] = {
        "Host: localhost:" + port + "\r\n",  // a name that resolves here: a rebinding page
        "Host: evil.example:" + port + "\r\n",
        "Host: 127.0.0.1\r\n",
        "Host: 127.0.0.1:1\r\n",
        "",                                              // none
        "Host: " + host + "\r\nHost: " + host + "\r\n",  // two
    };
    for (const auto& h : bad_hosts) {
        // Built by hand, because get always adds the correct Host header.
        auto a = parse(exchange(server->port(), "GET " + target + " HTTP/1.1\r\n" + h + "\r\n"));
        EXPECT_EQ(a.status, 403) << h;
        EXPECT_EQ(a.body, "forbidden") << h;
    }
    // Header names are case-insensitive; the value is compared exactly.
    EXPECT_EQ(parse(exchange(server->port(), "GET " + target + " HTTP/1.1\r\nhOsT:  " + host + " \r\n\r\n")).body,
              "RIFF");
}

// Each raw request breaks one rule: no version, a doubled space, HTTP/2, a folded header line, a
// space in a header name, or a 20000-byte header. Each is sent on its own connection, so later
// ones show the server still accepts.
TEST_F(MediaServerTest, MalformedRequestsGetBadRequestAndTheServerGoesOn) {
    const std::string raws[] = {
        "GARBAGE\r\n\r\n",
        "GET /x\r\nHost: " + host + "\r\n\r\n",
        "GET  /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
        "GET /x HTTP/2\r\nHost: " + host + "\r\n\r\n",
        "GET /x HTTP/1.1\r\n folded: yes\r\nHost: " + host + "\r\n\r\n",
        "GET /x HTTP/1.1\r\nBad Name: 1\r\nHost: " + host + "\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: " + host + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
    };
    for (const auto& raw : raws) EXPECT_EQ(parse(exchange(server->port(), raw)).status, 400) << raw.substr(0, 40);
    // A client that connects and says nothing does not block the others.
    int idle = connect_to(server->port());
    ASSERT_GE(idle, 0);
    // The idle connection is still open here, so this answer shows the server does not wait on it.
    EXPECT_EQ(get("/" + token + "/file/B1/sub/a.wav").body, "RIFF");
    ::close(idle);
}

TEST_F(MediaServerTest, StopsWithOpenConnectionsAndThenRefusesConnections) {
    const auto port = server->port();
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    // A request half sent: its thread waits in recv until the stop cuts it.
    ::send(idle, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    // Destroying the server stops it, and that must end the thread blocked on the half-sent
    // request.
    server.reset();
    char c;
    // 0 or -1 both mean the server side is closed.
    EXPECT_LE(::recv(idle, &c, 1, 0), 0);
    ::close(idle);
    // After the stop nothing listens on the port, so connect fails.
    EXPECT_EQ(connect_to(port), -1);
}

// Another local process holds many connections open, each trickling a byte now and then
// without ever showing the token: media still plays, and such a connection is closed once
// its head is overdue.
TEST_F(MediaServerTest, SlowConnectionsFromAnotherProcessDoNotStopPlayback) {
    // The child opens 200 connections and sends one byte on each, which is not enough to reach the
    // token.
    constexpr int kSlow = 200;
    const auto port = server->port();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, each connection gets one more byte every second until the parent kills it.
    if (child == 0) {
        // System calls only: the parent has threads.
        int fds[kSlow];
        for (int i = 0; i < kSlow; ++i) {
            fds[i] = connect_to(port);
            if (fds[i] >= 0) ::send(fds[i], "G", 1, MSG_NOSIGNAL);
        }
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            timespec pause{1, 0};
            ::nanosleep(&pause, nullptr);
            for (int fd : fds)
                if (fd >= 0) ::send(fd, "E", 1, MSG_NOSIGNAL);
        }
    }
    ::close(ready[1]);
    char c = 0;
    // The parent blocks until the child signals that all its connections are open.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // One slow connection of our own, to see when it is closed.
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    const auto opened = std::chrono::steady_clock::now();

    const auto asked = std::chrono::steady_clock::now();
    auto played = get("/" + token + "/file/B1/clip%20one.webm", "Range: bytes=0-\r\n");
    // Playback must answer within 3 s while the 200 slow connections are held.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_EQ(played.status, 206);
    EXPECT_EQ(played.body, content);

    bool closed = false;
    // A byte is sent every second, so this connection is never silent; it is seen as closed when
    // it polls readable and recv gives 0 or -1.
    while (!closed && std::chrono::steady_clock::now() - opened < std::chrono::seconds(20)) {
        ::send(slow, "G", 1, MSG_NOSIGNAL);
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) closed = ::recv(slow, &c, 1, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(closed) << "a connection that never showed the token stayed open";
    // Closing no earlier than 9 s, within the 20 s loop, shows the connection was ended by an
    // overall deadline for its head rather than by silence.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(9));
    ::close(slow);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
