#include "app/local_scheme.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "localfiles/media_server.hpp"
#include "localfiles/scheme.hpp"
#include "localfiles/thumbnail.hpp"
#include "platform/app.hpp"
#include "platform/labels.hpp"
#include "site/site.hpp"

// A GInputStream over a body reader: WebKit pulls the file in chunks on its own threads.
struct QmBodyStream {
    GInputStream parent;
    quillomar::localfiles::BodyReader* reader;
};
struct QmBodyStreamClass {
    GInputStreamClass parent_class;
};
G_DEFINE_TYPE(QmBodyStream, qm_body_stream, G_TYPE_INPUT_STREAM)

static gssize qm_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<QmBodyStream*>(stream);
    try {
        auto n = self->reader->read_chunk({static_cast<char*>(buffer), count});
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

namespace quillomar::shell {

namespace {

// The loopback media route of one application, made when the scheme is registered.
struct MediaRoute {
    std::shared_ptr<localfiles::ThumbnailMaker> thumbs;
    std::mutex mu;
    std::unique_ptr<localfiles::MediaServer> server;  // started on first use
};

platform::SchemeResponse to_platform(localfiles::SchemeResponse r) {
    platform::SchemeResponse out;
    out.status = r.status;
    for (auto& [name, value] : r.headers) {
        if (name == "Content-Type")
            out.content_type = value;
        else
            out.headers.emplace_back(name, value);
    }
    if (auto* bytes = std::get_if<std::string>(&r.body)) {
        out.bytes = std::move(*bytes);
        return out;
    }
    const auto length = r.body_length();
    auto* stream = static_cast<QmBodyStream*>(g_object_new(qm_body_stream_get_type(), nullptr));
    stream->reader = new localfiles::BodyReader(std::move(r.body));
    out.stream = platform::Owned<GInputStream>(G_INPUT_STREAM(stream));
    out.stream_length = static_cast<std::int64_t>(length);
    return out;
}

// The document that asked: its origin when the load says (CORS loads always do; a sandboxed
// or opaque document says "null"), else its referrer, else the page the view shows.
std::string requesting_document(const platform::SchemeRequest& req) {
    if (auto origin = req.header("origin")) return *origin + "/";
    if (auto referrer = req.header("referer"); referrer && !referrer->empty()) return *referrer;
    const char* uri = req.web_view ? webkit_web_view_get_uri(req.web_view) : nullptr;
    return uri ? uri : "";
}

// Files of bound folders are for the app's own documents in its own windows only: not for a
// frame of another origin inside the app page, nor for an outside page.
bool trusted_caller(platform::App& app, const platform::SchemeRequest& req) {
    if (!platform::is_app_window(req.window_label) || !req.web_view) return false;
    const char* uri = webkit_web_view_get_uri(req.web_view);
    const Site& site = app.state<Site>();
    return uri && is_app_page(site, std::string_view(uri)) &&
           is_app_page(site, std::string_view(requesting_document(req)));
}

// CORS for the app's own origin only; other documents get an opaque answer at most.
void allow_app_origin(platform::App& app, const platform::SchemeRequest& req, localfiles::SchemeResponse& r) {
    auto origin = req.header("origin");
    if (origin && is_app_origin(app.state<Site>(), *origin)) localfiles::allow_origin(r, *origin);
}

}  // namespace

void register_local_scheme(platform::App& app) {
    auto thumbs = std::make_shared<localfiles::ThumbnailMaker>(files::cache_dir());
    // Made after the records its requests read, so it is destroyed (its server stopped) first.
    if (!app.try_state<MediaRoute>()) app.manage<MediaRoute>().thumbs = thumbs;
    app.register_scheme(
        "qmlocal",
        [&app, thumbs](platform::SchemeRequest req, platform::SchemeResponder responder) {
            if (!trusted_caller(app, req)) {
                responder.respond(to_platform(localfiles::not_found()));
                return;
            }
            localfiles::serve(app.state<folders::Folders>(), {req.uri, req.header("range")}, thumbs,
                              [&app, req, responder = std::move(responder)](localfiles::SchemeResponse r) mutable {
                                  allow_app_origin(app, req, r);
                                  responder.respond(to_platform(std::move(r)));
                              });
        },
        true);
}

std::optional<std::string> media_base(platform::App& app) {
    auto* route = app.try_state<MediaRoute>();
    if (!route) return std::nullopt;
    std::lock_guard lock(route->mu);
    if (!route->server) {
        auto& folders = app.state<folders::Folders>();
        auto thumbs = route->thumbs;
        const Site& site = app.state<Site>();
        auto started = localfiles::MediaServer::start([&folders, &site, thumbs](const localfiles::SchemeRequest& req) {
            const bool app_origin = req.origin && is_app_origin(site, *req.origin);
            return localfiles::handle_media(folders, req, *thumbs, app_origin);
        });
        if (!started) {
            log_line("media", "the media server could not start: " + started.error());
            return std::nullopt;
        }
        route->server = std::move(*started);
    }
    return route->server->base_url();
}

std::optional<std::string> media_base_script(platform::App& app) {
    auto base = media_base(app);
    if (!base) return std::nullopt;
    return "(function () {\n"
           "  if (" +
           app_page_js(app.state<Site>()) +
           ")\n"
           "    Object.defineProperty(window, '__QUILLOMAR_MEDIA_BASE__', { value: " +
           json_quote(*base) +
           " });\n"
           "})();\n";
}

}  // namespace quillomar::shell
