/*
 * Performs HTTP(S) requests with libcurl, follows redirects by its own rules, can pin connections
 * to checked addresses, and shares one parsed trust store across connections. Client::stream runs
 * a loop of hops. Each hop builds an Exchange whose callbacks collect headers, pass body chunks to
 * the caller's Sink, feed the request body, report progress and check sockets against pinned
 * addresses. After a redirect, follow_redirect picks the next URL and what the next Hop sends.
 * send and answer wrap stream with sinks that gather the body; answer adds a size cap and a
 * wanted-status test. Client::State pools idle handles under a mutex, and trusted CA texts live in
 * a global list merged with the system bundle per request.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>

#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

#ifndef QUILLOMAR_VERSION
// Fallback version text for the user agent when the build defines none.
#define QUILLOMAR_VERSION "0"
#endif

namespace quillomar::http {

namespace {

// Ten redirects are followed; the eleventh redirect answer fails the request.
constexpr int kMaxRedirects = 10;
// Handles beyond this number are cleaned up on release rather than kept.
constexpr std::size_t kMaxIdleHandles = 8;

// ---------------------------------------------------------------------------------------------
// Small text helpers

// What header lines are trimmed of.
constexpr std::string_view kLineSpace = " \t\r\n";

// RFC 9110 token characters: method and header names.
bool is_token(std::string_view s) {
    // An empty string is not a token.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        // strchr also matches the string's terminating NUL, so c == 0 has to be excluded
        // explicitly.
        if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

bool is_field_value(std::string_view s) {
    // CR, LF or NUL would let a value end its header line and start another, so they are refused.
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Removes every copy of the address's query (and user info) from a text meant for a caller.
std::string scrub(std::string text, std::string_view url) {
    // A secret shorter than two bytes, such as a bare "?" with no query, is left alone; erasing
    // every such character would mangle the text.
    auto erase_all = [&text](std::string_view secret) {
        if (secret.size() < 2) return;
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
            text.erase(pos, secret.size());
    };
    if (auto q = url.find('?'); q != std::string_view::npos) {
        auto end = url.find('#', q);
        erase_all(url.substr(q, end == std::string_view::npos ? std::string_view::npos : end - q));
    }
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        auto authority = url.substr(scheme_end + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) erase_all(authority.substr(0, at + 1));
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Process-wide set-up and trust

CURLcode global_init_code() {
    // curl_global_init runs once per process, and every later caller gets the first call's code.
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

// CA texts added by add_trusted_ca_file, in order, guarded by g_trust_mu.
std::mutex g_trust_mu;
std::vector<std::string> g_trusted_pems;

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The error carries the path and the system text.
    if (!in) return fail(fmt::format("cannot read {}: {}", path.string(), last_os_error()));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("cannot read {}: {}", path.string(), last_os_error()));
    return data;
}

// Reads a PEM file and checks that it holds at least one certificate.
Result<std::string> read_ca_pem(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data) return data;
    BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
    if (!bio) return fail("out of memory");
    // Only the first certificate is parsed; that is enough to show the file holds one.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr;
    X509_free(cert);
    BIO_free(bio);
    if (!ok) return fail(fmt::format("no certificate in {}", path.string()));
    return data;
}

// Parsing the ~140 certificates of a bundle costs more than the rest of a TLS handshake, and
// every connection gets a fresh SSL context: the parsed store is kept for the current trust
// text and shared (stores are reference-counted and safe to read from many threads).
X509_STORE* shared_store(const std::string& trust) {
    static std::mutex mu;
    // The trust text the cached store was built from; a different text rebuilds the store.
    static std::string key;
    static X509_STORE* store = nullptr;
    std::lock_guard lock(mu);
    if (!store || key != trust) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh) return nullptr;
        // Entries without a certificate, such as keys or CRLs, are skipped.
        if (BIO* bio = BIO_new_mem_buf(trust.data(), static_cast<int>(trust.size()))) {
            if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
                for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
                    if (X509_INFO* info = sk_X509_INFO_value(infos, i); info->x509)
                        X509_STORE_add_cert(fresh, info->x509);
                sk_X509_INFO_pop_free(infos, X509_INFO_free);
            }
            BIO_free(bio);
        }
        // What libcurl sets on the store it would have made itself.
        X509_STORE_set_flags(fresh, X509_V_FLAG_PARTIAL_CHAIN);
        // The cache drops only its own reference; contexts that took one keep the old store alive
        // until they free it.
        if (store) X509_STORE_free(store);
        store = fresh;
        key = trust;
    }
    // One reference for each caller, handed on to the SSL context.
    X509_STORE_up_ref(store);
    return store;
}

// Hands the connection's SSL context the shared store; `arg` is the trust text.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* arg) {
    X509_STORE* store = shared_store(*static_cast<const std::string*>(arg));
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
    return CURLE_OK;
}

// The system CA bundle that libcurl would use on its own, read once.
const std::string& system_bundle() {
    // Built once. A throwaway handle asks libcurl for the CA path it was built with, and a fixed
    // path is used when it gives none.
    static const std::string bundle = [] {
        std::string path = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL* h = curl_easy_init()) {
            char* cainfo = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) path = cainfo;
            curl_easy_cleanup(h);
        }
        auto data = read_file(path);
        // An unreadable bundle gives an empty text, which leaves only the extra authorities.
        return data ? std::move(*data) : std::string();
    }();
    return bundle;
}

// ---------------------------------------------------------------------------------------------
// Addresses

// Parses `text` as a browser would, relative to `base` when given. Any scheme parses; callers
// check it. libcurl gets the serialisation, so both sides agree on host and port.
Result<Url> parse_url(std::string_view text, const Url* base) {
    // libcurl takes the URL as a C string, and an embedded NUL would cut it short, so such text is
    // refused.
    if (text.find('\0') != std::string_view::npos) return fail("invalid URL");
    auto url = Url::parse(text, base);
    if (!url) return fail("invalid URL");
    return url;
}

// Empty when the scheme has no known default and no explicit port.
std::string port_text(const Url& url) {
    const auto port = url.port_or_known_default();
    return port ? std::to_string(*port) : std::string();
}

bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Only these five codes count, and start_body also requires a Location header; 300 and 304 go to
// the caller.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---------------------------------------------------------------------------------------------
// One exchange (one hop of a redirect chain)

struct Exchange {
    // Per-hop state that every libcurl callback reaches through its user pointer; it lives on
    // stream's stack for one curl_easy_perform.
    const Request* request = nullptr;
    const Sink* sink = nullptr;

    // Request body: either in memory or from the caller's source.
    const std::string* bytes = nullptr;
    // body_length is the total to send, and body_given counts the bytes handed to libcurl so far;
    // a rewind resets body_given to 0.
    const BodySource* source = nullptr;
    std::uint64_t body_length = 0;
    std::uint64_t body_given = 0;
    // The last upload count reported, so on_upload_progress fires only when the count changes.
    std::uint64_t last_progress = 0;

    // Response as it arrives.
    std::string url;
    int status = 0;
    Headers headers;
    bool body_started = false;
    bool is_redirect = false;          // this answer is a redirect: its body is dropped
    bool delivered = false;            // on_headers was called
    std::optional<std::string> error;  // set by a callback that stopped the transfer
    // Pinned hop: the only addresses a socket may be opened for (in6_addr or in_addr bytes).
    std::optional<std::vector<std::string>> allowed_addresses;

    // Decides, once the headers are complete, whether this answer goes to the caller.
    bool start_body() {
        // Records that the decision was taken, so on_body_data and stream never make it twice.
        body_started = true;
        // A redirect status without a Location header is an ordinary answer for the caller.
        is_redirect = is_redirect_status(status) && find_header(headers, "location").has_value();
        if (is_redirect) return true;
        delivered = true;
        if (sink && sink->on_headers) {
            ResponseHead head{status, headers, url};
            auto ok = sink->on_headers(head);
            if (!ok) {
                // Stored so that stream reports the receiver's own error after libcurl stops.
                error = ok.error();
                return false;
            }
        }
        return true;
    }
};

std::string exception_text(std::string_view where) { return fmt::format("{} failed with an unknown exception", where); }

// libcurl passes every header line, status lines included, with its line ending; returning
// anything other than n aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    try {
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new answer (after 1xx interim ones): start over.
            ex->headers.clear();
            ex->status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // The status is the first three characters after the first space, so "HTTP/1.1 404
                // Not Found" gives 404. A non-digit drives v negative, which leaves status 0.
                auto code = utf8::trim_ascii(line.substr(sp + 1), kLineSpace).substr(0, 3);
                int v = 0;
                for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
                ex->status = v > 0 ? v : 0;
            }
            return n;
        }
        // The blank line that ends the headers carries nothing.
        if (utf8::trim_ascii(line, kLineSpace).empty()) return n;
        // A folded line before any header has nothing to continue and falls through to the colon
        // check.
        if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.empty()) {
            // Obsolete line folding: continues the previous value.
            auto& value = ex->headers.back().second;
            value += ' ';
            value += utf8::trim_ascii(line, kLineSpace);
            return n;
        }
        auto colon = line.find(':');
        // A line without a colon is ignored.
        if (colon == std::string_view::npos) return n;
        // Names are stored lower-cased and values trimmed; find_header still compares names
        // without case.
        ex->headers.emplace_back(ascii_lower(utf8::trim_ascii(line.substr(0, colon), kLineSpace)),
                                 std::string(utf8::trim_ascii(line.substr(colon + 1), kLineSpace)));
        return n;
    } catch (const std::exception& e) {
        ex->error = e.what();
    } catch (...) {
        ex->error = exception_text("header handling");
    }
    // An exception must not cross into libcurl's C code; returning 0 stops the transfer with
    // ex->error set.
    return 0;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    try {
        // The first body byte triggers the decision; answers with no body get it from stream after
        // perform.
        if (!ex->body_started && !ex->start_body()) return 0;
        // A redirect's body is consumed and dropped.
        if (ex->is_redirect) return n;
        if (ex->sink && ex->sink->on_chunk && !ex->sink->on_chunk(std::string_view(data, n))) {
            ex->error = "aborted by the receiver";
            return 0;
        }
        return n;
    } catch (const std::exception& e) {
        ex->error = e.what();
    } catch (...) {
        ex->error = exception_text("the response receiver");
    }
    return 0;
}

size_t on_body_read(char* buf, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        // left is 0 once everything was given; returning 0 then ends the upload.
        const std::uint64_t left = ex->body_length - ex->body_given;
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
        if (want == 0) return 0;
        size_t got = 0;
        if (ex->bytes) {
            // The in-memory body is copied from body_given onward, so a rewind just restarts at
            // offset 0.
            std::memcpy(buf, ex->bytes->data() + ex->body_given, want);
            got = want;
        } else {
            if (!ex->source || !ex->source->read) {
                ex->error = "the request body has no reader";
                return CURL_READFUNC_ABORT;
            }
            auto r = ex->source->read(std::span<char>(buf, want));
            if (!r) {
                ex->error = r.error();
                return CURL_READFUNC_ABORT;
            }
            // A source must give between 1 and `want` bytes. Giving 0 early would make the body
            // shorter than the Content-Length already announced, and giving more would exceed
            // libcurl's buffer.
            if (*r == 0 || *r > want) {
                ex->error = *r == 0 ? fmt::format("the request body ended after {} of {} bytes", ex->body_given,
                                                  ex->body_length)
                                    : std::string("the request body source gave more bytes than asked for");
                return CURL_READFUNC_ABORT;
            }
            got = *r;
        }
        ex->body_given += got;
        return got;
    } catch (const std::exception& e) {
        ex->error = e.what();
    } catch (...) {
        ex->error = exception_text("the request body source");
    }
    return CURL_READFUNC_ABORT;
}

// libcurl rewinds on its own when it resends on a fresh connection.
int on_body_seek(void* user, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        // Only a rewind to the very start is supported.
        if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        if (ex->source) {
            // A streamed body needs the source's own rewind; the in-memory body needs only
            // body_given reset.
            if (!ex->source->rewind || !ex->source->rewind()) return CURL_SEEKFUNC_CANTSEEK;
        }
        ex->body_given = 0;
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        // request is always set, because stream assigns it before perform. A non-zero return
        // aborts the transfer, and libcurl calls this repeatedly, so cancellation is noticed
        // during a stalled transfer too.
        if (ex->request->cancelled && ex->request->cancelled()) {
            ex->error = "stopped";
            return 1;
        }
        const auto sent = static_cast<std::uint64_t>(ulnow);
        if (ex->request->on_upload_progress && sent != ex->last_progress) {
            ex->last_progress = sent;
            ex->request->on_upload_progress(sent, ex->body_length);
        }
        return 0;
    } catch (const std::exception& e) {
        ex->error = e.what();
    } catch (...) {
        ex->error = exception_text("the progress callback");
    }
    return 1;
}

// Opens a socket only for an address of the pinned set, so that no lookup of libcurl's own
// (a second answer of the name server, a proxy) can lead the connection elsewhere.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        std::string bytes;
        // The raw address bytes, 4 for IPv4 and 16 for IPv6, in the same form pin_hop stored them.
        if (address->family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
            bytes.assign(reinterpret_cast<const char*>(&sa->sin_addr), sizeof sa->sin_addr);
        } else if (address->family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
            bytes.assign(reinterpret_cast<const char*>(&sa->sin6_addr), sizeof sa->sin6_addr);
        }
        // This callback is installed only when allowed_addresses is set (see set_hop_options), so
        // the dereference has a value.
        const auto& allowed = *ex->allowed_addresses;
        // Any other family leaves the bytes empty and is refused as well.
        if (bytes.empty() || std::find(allowed.begin(), allowed.end(), bytes) == allowed.end()) {
            ex->error = "refused to connect to an address that was not checked";
            return CURL_SOCKET_BAD;
        }
        // SOCK_CLOEXEC keeps the socket out of child processes.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    } catch (...) {
        ex->error = exception_text("the address check");
    }
    return CURL_SOCKET_BAD;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list head, or null on failure. release and then reset hand
// ownership to the returned head without freeing anything; on failure the old list stays owned by
// `list`.
bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

// Held through a shared_ptr; the destructor cleans up the pooled handles when the last owner goes.
struct Client::State {
    ClientOptions options;
    std::optional<Result<std::string>> extra_ca;  // the client's own CA file, read once
    std::mutex mu;
    // Handles not in use, at most kMaxIdleHandles of them.
    std::vector<CURL*> idle;
    std::set<std::string> oversize;  // addresses whose last answer passed its cap

    // True when the answer from `address` passed its cap and the one before it did not.
    bool oversize_begins(const std::string& address, bool too_large) {
        std::lock_guard lock(mu);
        if (!too_large) {
            oversize.erase(address);
            return false;
        }
        // insert().second is true only when the address was not marked yet, so a run of three
        // oversized answers logs once.
        return oversize.insert(address).second;
    }

    ~State() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    // Hands out the most recently returned handle; stream resets its options before each use.
    CURL* acquire() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Created outside the lock; it may be null, which stream reports as out of memory.
        return curl_easy_init();
    }

    void release(CURL* h) {
        {
            std::lock_guard lock(mu);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

std::string app_user_agent() { return "Quillomar/" QUILLOMAR_VERSION; }

// Global libcurl set-up is started here as well; a failure is reported only when stream runs.
Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
    global_init_code();
    state_->options = std::move(options);
    // The extra CA file is read and checked once; its error, if any, is kept and returned by every
    // request.
    if (state_->options.extra_ca_file) state_->extra_ca = read_ca_pem(*state_->options.extra_ca_file);
}

const ClientOptions& Client::options() const { return state_->options; }

// Gathers the whole body in memory, with no cap.
Result<Response> Client::send(const Request& request) const {
    std::string body;
    Sink sink;
    sink.on_chunk = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto head = stream(request, sink);
    if (!head) return std::unexpected(std::move(head.error()));
    Response response;
    // Copies the head into the response's base part.
    static_cast<ResponseHead&>(response) = std::move(*head);
    response.body = std::move(body);
    return response;
}

Result<Answer> Client::answer(const Request& request, const AnswerLimits& limits) const {
    Answer out;
    bool wanted = false, too_large = false, cancelled = false;
    Sink sink;
    sink.on_headers = [&](const ResponseHead& head) -> Result<void> {
        static_cast<ResponseHead&>(out) = head;
        // Without a wanted test, only success statuses are read. An unwanted answer stops the
        // transfer with its head already copied into out.
        wanted = limits.wanted ? limits.wanted(head.status) : is_success(head.status);
        if (!wanted) return fail("not read");
        const auto length = head.header("content-length");
        std::uint64_t announced = 0;
        // A valid Content-Length above the cap stops the transfer before any body byte; a missing
        // or malformed one leaves the check to each chunk.
        if (length && std::from_chars(length->data(), length->data() + length->size(), announced).ec == std::errc{}) {
            if (announced > limits.cap) {
                too_large = true;
                return fail("too large");
            }
            // Reserves at most cap bytes, since a larger announcement was refused above.
            out.body.reserve(static_cast<std::size_t>(announced));
        }
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) {
        if (limits.cancelled && limits.cancelled()) {
            cancelled = true;
            return false;
        }
        // Compared as a subtraction so the sum cannot overflow; body.size() never exceeds cap, so
        // the subtraction cannot wrap either. With cap 100 and 90 bytes held, a 20-byte chunk is
        // refused.
        if (chunk.size() > limits.cap - out.body.size()) {
            too_large = true;
            return false;
        }
        out.body.append(chunk);
        return true;
    };
    auto head = stream(request, sink);
    // Status 0 means no head arrived: either the transfer failed before it, or it ended with no
    // answer.
    if (out.status == 0) return fail(head ? std::string("no answer") : head.error());
    if (too_large) {
        // Nothing of it is kept: a flood must not stay in memory until the next answer.
        std::string().swap(out.body);
        out.body_error = std::string(kAnswerTooLarge);
    } else if (!head && wanted) {
        out.body_error = cancelled ? std::string("stopped") : head.error();
    }
    // The redacted address keys both the oversize set and the log line, so no query or user info
    // reaches the log.
    const std::string address = redact_url(request.url);
    if (state_->oversize_begins(address, too_large))
        log_line("http", fmt::format("{} from {}: more than {} bytes", kAnswerTooLarge, address, limits.cap));
    return out;
}

namespace {

// What the caller asked for, checked before anything is sent.
Result<void> check_request(const Request& request, const Url& first) {
    if (!is_web_scheme(first.scheme()))
        return fail(fmt::format("only http and https addresses are allowed, not {}:", first.scheme()));
    if (first.host().empty()) return fail("invalid URL");
    if (!is_token(request.method)) return fail("invalid HTTP method");
    // The error names the bad header, or only the word "name" when the name itself is not a token,
    // so that text is not echoed.
    for (const auto& [name, value] : request.headers)
        if (!is_token(name) || !is_field_value(value))
            return fail(fmt::format("invalid header {}", is_token(name) ? name : "name"));
    return {};
}

// Trust: the system store plus any extra authority, handed over as one bundle.
Result<std::string> trust_bundle(const std::optional<Result<std::string>>& extra_ca) {
    std::string trust;
    {
        std::lock_guard lock(g_trust_mu);
        for (const auto& pem : g_trusted_pems) trust += pem + "\n";
    }
    if (extra_ca) {
        if (!*extra_ca) return fail(extra_ca->error());
        trust += **extra_ca + "\n";
    }
    // Extra authorities are added after the system bundle and never replace it; the same text on
    // the next request keeps shared_store's cache valid.
    return trust.empty() ? system_bundle() : system_bundle() + "\n" + trust;
}

// What one hop sends; a redirect changes it for the next.
struct Hop {
    // Starts from the request, and only follow_redirect changes it.
    std::string method;
    bool with_body = false;
    // Dropped once a redirect leaves the first origin, so caller headers such as Authorization do
    // not follow to another site.
    bool with_caller_headers = true;
    bool with_content_headers = true;
};

void attach_body(const Request& request, const Hop& hop, Exchange& ex) {
    // A hop without a body leaves bytes, source and body_length empty.
    if (!hop.with_body) return;
    if (auto* b = std::get_if<std::string>(&request.body)) {
        ex.bytes = b;
        ex.body_length = b->size();
    } else if (auto* s = std::get_if<BodySource>(&request.body)) {
        ex.source = s;
        ex.body_length = s->length;
    }
}

Result<Slist> hop_headers(const Request& request, const Hop& hop) {
    Slist headers;
    bool ok = true;
    if (hop.with_caller_headers) {
        for (const auto& [name, value] : request.headers) {
            // After a redirect turned the request into GET, headers that describe the dropped body
            // are left out.
            if (!hop.with_content_headers &&
                (ascii_iequals(name, "content-type") || ascii_iequals(name, "content-length") ||
                 ascii_iequals(name, "content-encoding") || ascii_iequals(name, "content-language") ||
                 ascii_iequals(name, "content-location")))
                continue;
            // "Name;" is libcurl's way of sending a header with an empty value.
            ok = ok && append(headers, value.empty() ? name + ";" : name + ": " + value);
        }
    }
    // An empty Expect stops libcurl from sending "Expect: 100-continue" and waiting for the answer
    // before the body.
    ok = ok && append(headers, "Expect:");
    // ok stops further appends after the first failure; the partial list is freed along with
    // `headers`.
    if (!ok) return fail("out of memory");
    return headers;
}

// A pinned hop: the checked addresses for libcurl's name cache and the socket guard.
Result<Slist> pin_hop(const Request& request, const Url& current, Exchange& ex) {
    Slist resolve;
    // Without pin_addresses the list is empty and no socket guard is set, so libcurl resolves
    // names as usual.
    if (!request.pin_addresses) return resolve;
    // Port 0 when the scheme has no default; check_request admits only http and https.
    const std::uint16_t port = current.port_or_known_default().value_or(0);
    auto addresses = request.pin_addresses(current.host(), port);
    // The resolver's message may quote the address, so its query and user info are scrubbed.
    if (!addresses) return fail(scrub(addresses.error(), current.href()));
    if (addresses->empty()) return fail("no address to connect to");
    std::string line = current.host() + ":" + port_text(current) + ":";
    ex.allowed_addresses.emplace();
    for (const auto& a : *addresses) {
        in6_addr v6{};
        in_addr v4{};
        if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
            ex.allowed_addresses->emplace_back(reinterpret_cast<const char*>(&v4), sizeof v4);
            line += a + ",";
        } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
            ex.allowed_addresses->emplace_back(reinterpret_cast<const char*>(&v6), sizeof v6);
            line += "[" + a + "],";
        } else {
            return fail(fmt::format("not a numeric address: {}", a));
        }
    }
    // Drops the trailing comma; addresses is not empty, so there is always one.
    line.pop_back();
    // A literal address is never looked up; the socket guard holds it all the same.
    if (!current.host().starts_with('[') && !append(resolve, line)) return fail("out of memory");
    return resolve;
}

// Everything a handle needs for one hop.
struct HopSetup {
    // Holds references into stream's locals, valid while set_hop_options runs; the slist pointers
    // stay owned by stream.
    const Request& request;
    const ClientOptions& opt;
    const Hop& hop;
    const std::string& url;
    std::string& trust;
    std::optional<long> timeout_ms;
    curl_slist* headers;
    curl_slist* resolve;
};

void set_hop_options(CURL* h, char* errbuf, const HopSetup& setup, Exchange& ex) {
    const ClientOptions& opt = setup.opt;
    const std::string& method = setup.hop.method;
    // A body flag or one of these methods means an upload, even with length 0, so a POST with no
    // body sends an empty one of length 0.
    const bool upload = setup.hop.with_body || method == "POST" || method == "PUT" || method == "PATCH";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, setup.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl never follows redirects itself; stream does, applying follow_redirect's rules and
    // pinning every hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No signals for timeouts, as needed when handles run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // No file for libcurl to parse again: the context gets the shared store instead.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &setup.trust);
    // The time left of the total, at least 1 ms, because 0 would mean no timeout to libcurl.
    if (setup.timeout_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, *setup.timeout_ms));
    if (opt.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         std::max<long>(1L, static_cast<long>(opt.connect_timeout->count())));
    // Both values must be set for the low-speed abort to apply.
    if (opt.low_speed_limit > 0 && opt.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, opt.low_speed_limit);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.low_speed_time.count()));
    }
    // Without one, libcurl sends no User-Agent at all.
    if (opt.user_agent && setup.request.send_user_agent)
        curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent->c_str());
    // A pinned hop uses fixed addresses, no proxy, and a fresh connection that is not kept, so no
    // connection made to another address is reused.
    if (ex.allowed_addresses) {
        if (setup.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, setup.resolve);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    // NOBODY keeps libcurl from waiting for a body after a HEAD.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (upload) {
        // A body of known length: Content-Length, never chunked.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body_length));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_body_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &ex);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_body_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
        // UPLOAD alone would send PUT; the custom request sets the real method.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

// Our own redirect rule: where the redirect in `ex` leads, and what the next hop sends.
Result<Url> follow_redirect(const Request& request, const Url& first, const Url& current, const Exchange& ex,
                            Hop& hop) {
    // is_redirect implies a Location header, so the dereference has a value; a relative location
    // resolves against the current URL.
    auto next = parse_url(*find_header(ex.headers, "location"), &current);
    if (!next) return fail("invalid redirect address");
    if (!is_web_scheme(next->scheme())) return fail(fmt::format("refused a redirect to a {}: address", next->scheme()));
    if (next->host().empty()) return fail("invalid redirect address");
    // A step down from https to http is refused; a step up from http to https is allowed.
    if (current.scheme() == "https" && next->scheme() == "http")
        return fail(fmt::format("refused a redirect from https to http ({})", redact_url(next->href())));
    if (request.check_redirect) {
        auto allowed = request.check_redirect(next->href());
        if (!allowed) return fail(scrub(allowed.error(), next->href()));
    }
    // Compared with the first origin; once false, it stays false even if a later hop comes back.
    if (next->origin() != first.origin()) hop.with_caller_headers = false;

    const int status = ex.status;
    // Browser rule: 303 turns anything but HEAD into GET, while 301 and 302 do so only for POST.
    // 307 and 308 resend the same method and body.
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.with_body = false;
        hop.with_content_headers = false;
    } else if (hop.with_body && std::holds_alternative<BodySource>(request.body) && ex.body_given > 0) {
        const auto& src = std::get<BodySource>(request.body);
        if (!src.rewind || !src.rewind()) return fail("cannot resend a streamed request body after a redirect");
    }
    return next;
}

}  // namespace

Result<ResponseHead> Client::stream(const Request& request, const Sink& sink) const try {
    if (CURLcode code = global_init_code(); code != CURLE_OK)
        return fail(fmt::format("HTTP set-up failed: {}", curl_easy_strerror(code)));
    const ClientOptions& opt = state_->options;

    auto first = parse_url(request.url, nullptr);
    if (!first) return fail(first.error());
    if (auto checked = check_request(request, *first); !checked) return fail(checked.error());
    // Built once per request, and every hop's TLS context shares the store parsed from it.
    auto trust = trust_bundle(state_->extra_ca);
    if (!trust) return fail(trust.error());

    const auto start = std::chrono::steady_clock::now();
    // The first hop uses the caller's method and carries a body when the request has one.
    Hop hop{request.method, !std::holds_alternative<std::monostate>(request.body)};
    Url current = *first;

    for (int redirects = 0;; ++redirects) {
        std::optional<long> timeout_ms;
        // The total timeout spans all hops, and each hop gets only what is left: with 10 000 ms in
        // total and 3 000 spent, the next hop gets 7 000.
        if (opt.total_timeout) {
            auto left = *opt.total_timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) return fail(fmt::format("timed out after {} ms", opt.total_timeout->count()));
            timeout_ms = static_cast<long>(left.count());
        }

        Exchange ex;
        ex.request = &request;
        ex.sink = &sink;
        ex.url = current.href();
        attach_body(request, hop, ex);
        auto headers = hop_headers(request, hop);
        if (!headers) return fail(headers.error());
        auto resolve = pin_hop(request, current, ex);
        if (!resolve) return fail(resolve.error());

        // A pinned request gets a handle of its own: libcurl's name cache and connections
        // live in the handle, and neither may be shared with other requests.
        CURL* h = request.pin_addresses ? curl_easy_init() : state_->acquire();
        if (!h) return fail("HTTP set-up failed: out of memory");
        // Returns the handle to the pool, or frees it, on every exit from this iteration,
        // including exceptions.
        struct Lease {
            Client::State* s;
            CURL* h;
            bool pooled;
            ~Lease() {
                if (pooled)
                    s->release(h);
                else
                    curl_easy_cleanup(h);
            }
        } lease{state_.get(), h, !request.pin_addresses};
        // A pooled handle still carries the previous request's options; a reset clears them but
        // keeps the handle's live connections and caches.
        curl_easy_reset(h);

        char errbuf[CURL_ERROR_SIZE] = {0};
        const std::string& url = current.href();
        // errbuf, ex, headers, resolve and trust all outlive curl_easy_perform, because they end
        // with this iteration.
        set_hop_options(h, errbuf, {request, opt, hop, url, *trust, timeout_ms, headers->get(), resolve->get()}, ex);

        const CURLcode code = curl_easy_perform(h);
        // A callback's own error takes precedence over libcurl's code, which would only say that
        // the callback aborted.
        if (ex.error) return fail(scrub(*ex.error, current.href()));
        if (code != CURLE_OK) {
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
            // Makes sure a timeout reads as one even when libcurl's text does not say so.
            if (code == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string::npos)
                text = "timed out: " + text;
            return fail(scrub(std::move(text), current.href()));
        }
        // An answer without a body never reached on_body_data, so the decision is made here.
        if (!ex.body_started && !ex.start_body()) return fail(scrub(ex.error.value_or("refused"), current.href()));

        if (!ex.is_redirect) return ResponseHead{ex.status, std::move(ex.headers), current.href()};
        // Checked before following, so the eleventh redirect answer is an error.
        if (redirects + 1 > kMaxRedirects) return fail("too many redirects");
        auto next = follow_redirect(request, *first, current, ex, hop);
        if (!next) return fail(next.error());
        current = std::move(*next);
    }
} catch (const std::exception& e) {
    // Anything thrown outside the callbacks, such as allocation failures, becomes the request's
    // error.
    return fail(e.what());
}

// Affects only requests that start afterwards, since each request reads the list once when it
// builds its bundle.
Result<void> add_trusted_ca_file(const std::filesystem::path& pem_file) {
    auto pem = read_ca_pem(pem_file);
    if (!pem) return fail(pem.error());
    std::lock_guard lock(g_trust_mu);
    g_trusted_pems.push_back(std::move(*pem));
    return {};
}

void clear_trusted_ca_files() {
    std::lock_guard lock(g_trust_mu);
    g_trusted_pems.clear();
}

// Empty for any code not listed.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string redact_url(std::string_view url) {
    if (url.find('\0') == std::string_view::npos) {
        if (auto u = Url::parse(url)) {
            std::string out = u->scheme() + ":";
            if (u->has_host()) {
                out += "//" + u->host();
                if (u->port()) out += ":" + std::to_string(*u->port());
            }
            return out + u->path();
        }
    }
    // Not an address: cut at the query and drop anything like user info.
    std::string_view cut = url.substr(0, url.find_first_of("?#"));
    std::string out(cut);
    if (auto scheme_end = out.find("://"); scheme_end != std::string::npos) {
        auto auth_end = out.find('/', scheme_end + 3);
        // rfind, starting from where the path begins, finds the last '@' of the authority; with no
        // path, auth_end is npos and the whole text is searched.
        auto at = out.rfind('@', auth_end);
        if (at != std::string::npos && at > scheme_end) out.erase(scheme_end + 3, at - scheme_end - 2);
    }
    return out;
}

}  // namespace quillomar::http
