// Custom URI schemes: a plain request -> response handler behind a thin WebKit adapter
// that finishes every request exactly once, and the application page scheme that serves
// the compiled-in pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quillomar::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string uri;
    std::string method;        // "GET" when WebKit gives none
    Headers headers;           // as sent by the page (Range included)
    std::string window_label;  // of the web view that asked; empty when it is not ours
    // The address the asking web view shows; nothing when no view asked or it shows none.
    std::optional<std::string> view_url;

    // First value of a header, case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    Headers headers;
    // Either a whole body in memory, or a reader that WebKit pulls as it goes, on threads of
    // its own: it fills the buffer's front and answers how many bytes it gave, 0 at the end.
    // An error fails the load rather than ending the body short.
    std::string bytes;
    std::move_only_function<Result<std::size_t>(std::span<char> buffer)> stream;
    std::int64_t stream_length = -1;  // -1 when unknown

    static SchemeResponse text(int status, std::string body, std::string type = "text/plain");
};

// Completes one scheme request exactly once, from any thread (the answer is carried to the
// main thread). Destroyed without an answer, it answers 500 so the page never waits forever.
class SchemeResponder {
public:
    struct State;
    explicit SchemeResponder(std::shared_ptr<State> state);
    SchemeResponder(SchemeResponder&&) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) noexcept;
    ~SchemeResponder();
    // False when an answer was already given.
    bool respond(SchemeResponse response);

private:
    std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// A compiled-in page: its bytes and media type.
struct Asset {
    std::string bytes;
    std::string media_type;
};
// Answers a path of the application page scheme (its own fallbacks included), or nothing.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

inline constexpr std::string_view kAppPageScheme = "qmapp";
inline constexpr std::string_view kAppPageOrigin = "qmapp://localhost";

// Answers a request of the application page scheme from `lookup` (the first key found).
SchemeResponse serve_app_page(const AssetLookup& lookup, std::string_view uri);

// The path part of a URI ("qmapp://localhost/a/b?x#y" -> "/a/b").
std::string uri_path(std::string_view uri);

}  // namespace quillomar::platform
