#include "app/windows.hpp"

#include "bridge/bridge.hpp"
#include "core/env.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "downloads/downloads.hpp"
#include "ipc/context.hpp"
#include "app/app_state.hpp"
#include "app/local_scheme.hpp"
#include "navigation/probe.hpp"
#include "app/window_rules.hpp"
#include "navigation/sign_in.hpp"
#include "navigation/navigation.hpp"
#include "platform/app.hpp"
#include "platform/view_script.hpp"

namespace quillomar::windows {

namespace {

void report_probe(const Url& url) { probe::report_probe(url); }

// Native downloads are reported to the main window, whichever window asked; without one
// nothing is downloaded.
void download_media(platform::App& app, const Url& url) {
    auto* main = app.window(platform::kMainWindow);
    if (!main) return;
    auto page = platform::script_sink(app, *main);
    if (!page) return;
    downloads::download_url(app.state<downloads::Downloads>(), url, std::move(page));
}

void download_in_view(platform::App& app, platform::Window& window, platform::DownloadRequest& request) {
    downloads::download_in_view(app.state<downloads::Downloads>(), platform::script_sink(app, window), request);
}

void begin_sign_in(platform::App& app, const Url& url) {
    navigation::begin_sign_in(app.state<AppState>().sign_in, app.state<Site>(), url, app.opener(),
                              [&app](const std::string& script) { notify_main(app, script); });
}

// Hooks of the main and numbered windows; they run on the main thread.
platform::WindowHooks hooks_for(platform::App& app) {
    platform::WindowHooks h;
    h.navigation = [&app](platform::Window&, const platform::NavigationRequest& req) -> bool {
        auto url = Url::parse(req.url);
        if (!url) return false;
        const auto cls = navigation::classify(*url);
        // A frame loads web and inline documents; whatever else it asks for is refused, never
        // opened or downloaded on its behalf.
        if (!req.main_frame) return cls == navigation::NavClass::Allow || cls == navigation::NavClass::Media;
        switch (cls) {
            case navigation::NavClass::Allow:
                // Decided before anything loads: an outside document never commits in an app
                // window, where it would hold the bridge for a moment.
                if (navigation::top_level_allowed(app.state<Site>(), *url)) return true;
                navigation::open_externally(app.opener(), *url);
                return false;
            case navigation::NavClass::Probe: report_probe(*url); return false;
            case navigation::NavClass::SignIn: begin_sign_in(app, *url); return false;
            case navigation::NavClass::Media: download_media(app, *url); return false;
            case navigation::NavClass::External:
                // WebKitGTK does not say which frame navigates: another application's address
                // is opened only on the user's click, so a frame's script cannot start it.
                if (req.user_initiated)
                    navigation::open_externally(app.opener(), *url);
                else
                    log_line("navigation", "refused to open a " + url->scheme() + " address without a click");
                return false;
        }
        return false;
    };
    h.new_window = [&app](platform::Window&, const platform::NewWindowRequest& req) -> platform::Window* {
        auto url = Url::parse(req.url.empty() ? "about:blank" : req.url);
        if (!url) return nullptr;
        if (navigation::popup_allowed(app.state<Site>(), *url)) {
            auto w = open_window(app, *url, NewWindowFeatures{req.related_view});
            if (!w) {
                log_line("window", "popup failed: " + w.error());
                return nullptr;
            }
            return *w;
        }
        if (!req.user_initiated) {
            log_line("window", "refused a new window without a click: " + url->scheme() + " address");
            return nullptr;
        }
        if (navigation::is_media(*url))
            download_media(app, *url);
        else
            navigation::open_externally(app.opener(), *url);
        return nullptr;
    };
    h.download = [&app](platform::Window& window, platform::DownloadRequest& request) {
        download_in_view(app, window, request);
    };
    h.page_load = [&app](platform::Window& window, platform::LoadEvent event, std::string_view uri) {
        auto url = Url::parse(uri);
        if (!url) return;
        auto& state = app.state<AppState>();
        const Site& site = app.state<Site>();
        if (event == platform::LoadEvent::Finished) {
            if (site.is_app_url(*url)) remember_url(app, window, *url);
            if (window.label() == platform::kMainWindow) app.state<ipc::Events>().main_page_loaded();
            return;
        }
        // An open redirect or a server-side redirect must not load an outside site in the app
        // window: the check runs at start, on redirects and on commit.
        if (navigation::top_level_allowed(site, *url)) return;
        navigation::open_externally(app.opener(), *url);
        Url back = site.start_url;
        {
            std::lock_guard lock(state.last_urls_mu);
            auto it = state.last_urls.find(window.label());
            if (it != state.last_urls.end()) back = it->second;
        }
        window.navigate(back.href());
    };
    return h;
}

}  // namespace

Result<platform::Window*> open_window(platform::App& app, const Url& url, std::optional<NewWindowFeatures> features) {
    auto& state = app.state<AppState>();
    const bool main_exists = app.window(platform::kMainWindow) != nullptr;
    const std::string label = next_label(main_exists, state.window_seq);
    const bool is_main = label == platform::kMainWindow;

    platform::WindowOptions o;
    o.title = "Quillomar";
    o.inner_size = {kDefaultWidth, kDefaultHeight};
    o.min_size = platform::Size{kMinWidth, kMinHeight};
    o.background = platform::Rgba{31 / 255.0, 31 / 255.0, 31 / 255.0, 1.0};
    o.user_agent = kUserAgent;
    o.url = is_main ? std::string(platform::kAppPageOrigin) + "/index.html" : url.href();
    o.init_scripts.push_back(bridge::init_script());
    if (auto media = shell::media_base_script(app)) o.init_scripts.push_back(std::move(*media));
    if (is_main) o.init_scripts.push_back("window.__QUILLOMAR_TARGET__ = " + json_quote(url.href()) + ";");
    if (probe::enabled()) o.init_scripts.emplace_back(probe::script());
    o.hooks = hooks_for(app);
    // A popup becomes the asking page's child only when it is a numbered window; a main
    // window made for a popup shows the startup page instead.
    if (features && !is_main) o.related_view = features->related_view;
    return app.create_window(label, std::move(o));
}

void notify_main(platform::App& app, const std::string& notice_script) {
    auto* main = app.window(platform::kMainWindow);
    const Site& site = app.state<Site>();
    if (!main || !is_app_page(site, std::string_view(main->url()))) return;
    main->eval("if (" + app_page_js(site) + ") {\n" + notice_script + "\n}");
}

void show_main(platform::App& app) {
    app.post([&app] {
        if (auto* w = app.window(platform::kMainWindow)) {
            w->unminimize();
            w->show();
            w->focus();
        }
    });
    app.state<ipc::Events>().resend_approvals();
}

void reset_if_undersized(platform::Window& window, std::uint32_t w, std::uint32_t h) {
    const double scale = window.scale_factor();
    std::optional<std::pair<int, int>> area;
    if (auto wa = window.work_area()) area = std::pair{wa->width, wa->height};
    if (!needs_reset(w, h, scale, area)) return;
    window.set_inner_size({kDefaultWidth, kDefaultHeight});
    window.center();
}

void remember_url(platform::App& app, platform::Window& window, const Url& url) {
    auto& state = app.state<AppState>();
    {
        std::lock_guard lock(state.last_urls_mu);
        state.last_urls.insert_or_assign(window.label(), url);
    }
    if (!persistable(window.label(), url)) return;
    // Every in-app navigation lands here: a slow disk must not hold up the main loop.
    if (auto file = last_url_path()) state.writer.write("last-url", [file = *file, url] { write_last_url(file, url); });
}

Url restored_url(platform::App& app) {
    return windows::restored_url(app.state<Site>(), env::get("QUILLOMAR_URL").has_value(), last_url_path());
}

}  // namespace quillomar::windows
