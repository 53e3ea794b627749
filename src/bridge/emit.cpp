/*
 * Builds the notice script once and posts it to the app's thread, where it runs only if a main
 * window exists and shows a qmapp or app-site address.
 */
#include "bridge/emit.hpp"

#include "bridge/bridge.hpp"
#include "core/url.hpp"
#include "lib/app_state.hpp"
#include "platform/app.hpp"

namespace quillomar::bridge {

void emit_to_main(platform::App& app, std::string_view kind, const Json& payload) {
    auto script = std::make_shared<std::string>(emit_js(kind, payload));
    app.post([&app, script] {
        auto* main = app.window("main");
        if (!main) return;
        auto url = Url::parse(main->url());
        if (!url) return;
        const bool ours = url->scheme() == "qmapp" || app.state<AppState>().site.is_app_url(*url);
        if (!ours) return;
        main->eval(*script);
    });
}

}  // namespace quillomar::bridge
