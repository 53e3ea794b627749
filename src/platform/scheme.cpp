/*
 * Answers WebKit custom URI scheme requests from SchemeResponse values. A response with a stream
 * reader is wrapped in QmBodyStream, a GInputStream subclass whose read calls that reader, and a
 * response with bytes becomes a memory stream. `finish` then sets the status, reason phrase,
 * content type and headers and completes the request. `SchemeResponder` holds the request in
 * shared state so that only its first respond is delivered, on the main thread. A responder that
 * is dropped or overwritten without answering sends a 500. `serve_app_page` maps a URI's path to
 * an asset, or to a 404 when there is none.
 */
#include "platform/scheme.hpp"

#include <atomic>

#include "core/text.hpp"
#include "platform/main_thread.hpp"
#include "platform/native.hpp"

using BodyRead = decltype(quillomar::platform::SchemeResponse::stream);

// A GInputStream over a body reader: WebKit pulls the body in chunks on its own threads.
struct QmBodyStream {
    // The GInputStream comes first, so a pointer to the stream can be cast to QmBodyStream and
    // back.
    GInputStream parent;
    // The stream owns this heap reader, and finalize deletes it.
    BodyRead* reader;
};
struct QmBodyStreamClass {
    GInputStreamClass parent_class;
};
G_DEFINE_TYPE(QmBodyStream, qm_body_stream, G_TYPE_INPUT_STREAM)

static gssize qm_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<QmBodyStream*>(stream);
    try {
        // The reader fills at most `count` bytes and returns how many it wrote, or error text. By
        // the GInputStream contract, a return of 0 means the end of the body.
        auto n = (*self->reader)({static_cast<char*>(buffer), count});
        if (!n) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().c_str());
            return -1;
        }
        return static_cast<gssize>(*n);
    } catch (...) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "read failed");
        return -1;
    }
}

// Closing has nothing to release; the reader stays until finalize.
static gboolean qm_body_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void qm_body_stream_finalize(GObject* object) {
    delete reinterpret_cast<QmBodyStream*>(object)->reader;
    G_OBJECT_CLASS(qm_body_stream_parent_class)->finalize(object);
}

static void qm_body_stream_class_init(QmBodyStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = qm_body_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = qm_body_stream_close;
    G_OBJECT_CLASS(klass)->finalize = qm_body_stream_finalize;
}

static void qm_body_stream_init(QmBodyStream* self) { self->reader = nullptr; }

namespace quillomar::platform {
namespace {

Owned<GInputStream> body_stream(BodyRead reader) {
    auto* stream = static_cast<QmBodyStream*>(g_object_new(qm_body_stream_get_type(), nullptr));
    stream->reader = new BodyRead(std::move(reader));
    return Owned<GInputStream>(G_INPUT_STREAM(stream));
}

void finish(WebKitURISchemeRequest* request, SchemeResponse& r) {
    Owned<GInputStream> stream;
    // A length of -1 tells WebKit the body size is unknown.
    gint64 length = -1;
    if (r.stream) {
        stream = body_stream(std::move(r.stream));
        // stream_length is a separate field, so it is still valid after r.stream has been moved
        // out.
        length = r.stream_length;
    } else {
        // The body is moved into a heap string, not copied, and the GBytes deletes that string
        // when its last reference goes.
        auto* copy = new std::string(std::move(r.bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
        length = static_cast<gint64>(g_bytes_get_size(bytes));
        stream = Owned<GInputStream>(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
    }
    Owned<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream.get(), length));
    // The reason phrase comes from libsoup's table for the status code.
    const char* reason = soup_status_get_phrase(static_cast<guint>(r.status));
    webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), reason);
    if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp.get(), r.content_type.c_str());
    if (!r.headers.empty()) {
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

}  // namespace

// Header names are compared ASCII case-insensitively, and the first match wins.
std::optional<std::string> SchemeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

SchemeResponse SchemeResponse::text(int status, std::string body, std::string type) {
    SchemeResponse r;
    r.status = status;
    r.bytes = std::move(body);
    r.content_type = std::move(type);
    return r;
}

struct SchemeResponder::State {
    Owned<WebKitURISchemeRequest> request;
    std::atomic<bool> done{false};
};

SchemeResponder::SchemeResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

SchemeResponder scheme_responder(WebKitURISchemeRequest* request) {
    auto state = std::make_shared<SchemeResponder::State>();
    state->request = retain(request);
    return SchemeResponder(std::move(state));
}
SchemeResponder::SchemeResponder(SchemeResponder&&) noexcept = default;
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& o) noexcept {
    if (this != &o) {
        // A responder that is overwritten before it answers first sends a 500 for its own request.
        if (state_ && !state_->done) respond(SchemeResponse::text(500, "no response"));
        state_ = std::move(o.state_);
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    if (state_ && !state_->done.load()) respond(SchemeResponse::text(500, "no response"));
}

bool SchemeResponder::respond(SchemeResponse response) {
    // The exchange lets the first respond win, even across threads; every later call returns false
    // and sends nothing.
    if (!state_ || state_->done.exchange(true)) return false;
    auto state = state_;
    // The response sits behind a shared_ptr, so copying the lambda for post does not copy the
    // body.
    auto deliver = [state, response = std::make_shared<SchemeResponse>(std::move(response))] {
        finish(state->request.get(), *response);
        // The request reference is released as soon as the request is finished.
        state->request = {};
    };
    // WebKit's finish always runs on the main thread: directly when already there, otherwise
    // through post.
    if (on_main_thread())
        deliver();
    else
        post(std::move(deliver));
    return true;
}

std::string uri_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
    if (scheme_end != std::string_view::npos) {
        auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(rest);
}

SchemeResponse serve_app_page(const AssetLookup& lookup, std::string_view uri) {
    if (lookup) {
        if (auto asset = lookup(uri_path(uri))) {
            SchemeResponse r;
            r.status = 200;
            r.content_type = asset->media_type;
            r.bytes = std::move(asset->bytes);
            // WebKit checks CORS even for a page's own CORS-mode loads on this scheme (CSS mask
            // images are fetched so); remote pages stay blocked by the scheme being local.
            r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppPageOrigin));
            return r;
        }
    }
    // If there is no lookup or no matching asset, the result is a 404.
    return SchemeResponse::text(404, "not found");
}

}  // namespace quillomar::platform
