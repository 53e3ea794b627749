// HTTP/1.1 client over libcurl: http and https only, TLS always verified, per-client total
// time-out and stall guard, streamed bodies both ways, and redirects followed by our own code
// so that caller headers (a device token) never reach another origin and https never falls
// back to http. Error texts never carry a query string: signed addresses are secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

namespace quillomar::http {

// Ordered name/value pairs. In responses the names are lower-cased.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// A request body produced piece by piece, sent with Content-Length = `length`.
struct BodySource {
    std::uint64_t length = 0;
    // Fills the start of `buf` and returns how many bytes it wrote; 0 only once all
    // `length` bytes were given. An error text ends the request with that text.
    std::function<Result<std::size_t>(std::span<char> buf)> read;
    // Starts again from the first byte (a 307/308 redirect resends the body). Without it,
    // such a redirect fails.
    std::function<bool()> rewind;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::variant<std::monostate, std::string, BodySource> body;
    // Asked before each redirect is followed, with the resolved next address; an error
    // ends the request with that text.
    std::function<Result<void>(std::string_view next_url)> check_redirect;
    // Bytes of the body sent so far and the body's length, as the upload goes.
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
    // Asked as the transfer goes, also while no byte moves (about once a second); true ends
    // it with "stopped".
    std::function<bool()> cancelled;
    // When set, every hop (the first address and each redirect) connects only to the numeric
    // addresses (IPv4 dotted, IPv6 without brackets) this answers for the hop's host and port:
    // no other name lookup, no proxy, no connection shared with other requests. An error ends
    // the request with that text.
    std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)> pin_addresses;
    // False: no User-Agent of the program's own, only the caller's headers.
    bool send_user_agent = true;
};

// What arrived before the body: the final status, headers and address after redirects.
struct ResponseHead {
    int status = 0;
    Headers headers;
    std::string url;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
    std::string body;
};

// Answers of the service API are read no further than this: far above the largest real one.
inline constexpr std::size_t kAnswerCap = std::size_t{16} << 20;
// The error of a body that passed its cap.
inline constexpr std::string_view kAnswerTooLarge = "answer too large";

// Every transfer's stall floor: one that moves fewer bytes a second than this for a whole
// window ends with an error, so a trickling server cannot hold a pass or a download for good.
inline constexpr long kStallFloor = 1024;
inline constexpr std::chrono::seconds kStallWindow{60};

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// How `Client::answer` reads a body.
struct AnswerLimits {
    // More than this many bytes (announced or received) ends the transfer with kAnswerTooLarge.
    std::size_t cap = kAnswerCap;
    // Whether the body of an answer with this status is read at all; otherwise the head ends
    // the exchange. Default: a 2xx status.
    std::function<bool(int status)> wanted;
    // Asked for each piece of the body; true stops the transfer.
    std::function<bool()> cancelled;
};

// The status alone: the head ends the exchange whatever it says.
inline AnswerLimits status_only() {
    AnswerLimits limits;
    limits.wanted = [](int) { return false; };
    return limits;
}
// The body whatever the status.
inline AnswerLimits any_status() {
    AnswerLimits limits;
    limits.wanted = [](int) { return true; };
    return limits;
}

// An answer read status first. `body` holds the body of a wanted status; `body_error` says
// why it could not be read to its end (the client's text, or kAnswerTooLarge).
struct Answer : Response {
    std::optional<std::string> body_error;
    bool too_large() const { return body_error && *body_error == kAnswerTooLarge; }
};

// The receiving side of `Client::stream`.
struct Sink {
    // Called once, before the first chunk (also for an empty body); an error text ends the
    // request with that text and no chunk is delivered.
    std::function<Result<void>(const ResponseHead& head)> on_headers;
    // Called for each piece of the body; false stops the transfer with "aborted by the receiver".
    std::function<bool(std::string_view chunk)> on_chunk;
};

// "Quillomar/<version>": how calls of the service API name the app.
std::string app_user_agent();

struct ClientOptions {
    // Whole request, redirects and body included. None: no total time-out.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Time allowed to connect (TLS handshake included). None: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Stall guard: abort when fewer than `low_speed_limit` bytes/s move for `low_speed_time`.
    // Off while either is zero.
    long low_speed_limit = kStallFloor;
    std::chrono::seconds low_speed_time = kStallWindow;
    // The only header of the program's own. None (the default): the request carries no
    // header the caller did not give, as downloads, part uploads and fetches of addresses
    // from a page or the agent must; calls of the service API set `app_user_agent()`.
    std::optional<std::string> user_agent;
    // A PEM file of extra certificate authorities trusted next to the system store.
    std::optional<std::filesystem::path> extra_ca_file;
};

// Cheap to copy; copies share one pool of connections. Safe to use from several threads.
class Client {
public:
    explicit Client(ClientOptions options = {});

    // Sends the request and reads the whole body.
    Result<Response> send(const Request& request) const;
    // Sends the request and hands the body to `sink` as it arrives.
    Result<ResponseHead> stream(const Request& request, const Sink& sink) const;
    // Sends the request and reads the status, then the body within `limits`. Fails only when
    // no answer arrived. The first answer from an address that passes the cap is logged; the
    // next ones are not, until one from there fits again.
    Result<Answer> answer(const Request& request, const AnswerLimits& limits = {}) const;

    const ClientOptions& options() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Trusts the certificate authorities of a PEM file in every client of the process, next to
// the system store, from the next request on. Meant for tests that run a local TLS server.
Result<void> add_trusted_ca_file(const std::filesystem::path& pem_file);
// Forgets what add_trusted_ca_file added.
void clear_trusted_ca_files();

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(int status);

// An address fit for logs and error texts: user info, query and fragment removed.
std::string redact_url(std::string_view url);

}  // namespace quillomar::http
