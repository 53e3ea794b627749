#include "app/local_scheme.hpp"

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
    out.stream = [reader = localfiles::BodyReader(std::move(r.body))](std::span<char> buffer) mutable {
        return reader.read_chunk(buffer);
    };
    out.stream_length = static_cast<std::int64_t>(length);
    return out;
}

// The document that asked: its origin when the load says (CORS loads always do; a sandboxed
// or opaque document says "null"), else its referrer, else the page the view shows.
std::string requesting_document(const platform::SchemeRequest& req) {
    if (auto origin = req.header("origin")) return *origin + "/";
    if (auto referrer = req.header("referer"); referrer && !referrer->empty()) return *referrer;
    return req.view_url.value_or("");
}

// Files of bound folders are for the app's own documents in its own windows only: not for a
// frame of another origin inside the app page, nor for an outside page.
bool trusted_caller(platform::App& app, const platform::SchemeRequest& req) {
    if (!platform::is_app_window(req.window_label) || !req.view_url) return false;
    const Site& site = app.state<Site>();
    return is_app_page(site, std::string_view(*req.view_url)) &&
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
