/*
 * Builds and runs the single-instance GTK application that owns the WebKit context, its custom URI
 * schemes and the windows keyed by label. The constructor prepares the folders, the website data
 * manager and the context, and registers the app page scheme. It then wires the GApplication
 * signals through connect(), which passes the Impl pointer as user data and stores each handler
 * id. Those signals drive the lifecycle: startup holds the application, the first activate or open
 * sets `ready` and fires Ready, later opens deliver deep links, and shutdown fires Exit and
 * destroys the windows. exit() posts the release and quit to the loop, and run() returns the
 * status that exit() recorded.
 */
#include "platform/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/native.hpp"

namespace quillomar::platform {
namespace {

// Passes deep links from the open signal to a listener by reading and writing the Impl's link
// fields through a reference, so it must not outlive that Impl.
class AppDeepLinks final : public DeepLinks {
public:
    explicit AppDeepLinks(App::Impl& impl) : impl_(impl) {}
    void on_link(std::function<void(const std::string&)> listener) override {
        impl_.link_listener = std::move(listener);
        // The queue is emptied before delivery, so links that came before any listener reach the
        // new one once and in arrival order; if `listener` is empty, deliver_links puts them back
        // in the queue.
        auto queued = std::exchange(impl_.queued_links, {});
        impl_.deliver_links(queued);
    }
    // Exchanging leaves launch_links empty, so a second call returns no links.
    std::vector<std::string> take_launch_links() override { return std::exchange(impl_.launch_links, {}); }

private:
    App::Impl& impl_;
};

// Temporary files of writes that a killed run left in the program's own folders.
void remove_crash_leftovers(const AppDirs& dirs) {
    // Each of the three folders is cleaned on its own, and only folders where something was
    // removed are logged.
    for (const auto* dir : {&dirs.config, &dirs.data, &dirs.cache})
        if (const auto removed = files::remove_write_leftovers(*dir))
            log_line("app",
                     fmt::format("removed {} unfinished temporary file(s) in {}", removed, files::path_text(*dir)));
}

// Run events go nowhere until on_run_event has set a handler; a Ready fired before that is not
// repeated.
void fire(App::Impl& impl, RunEvent e) {
    if (impl.run_handler) at_edge("run event", [&] { impl.run_handler(*impl.self, e); });
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    SchemeResponder responder = scheme_responder(request);
    at_edge("scheme", [&] {
        SchemeRequest req;
        req.uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // A null or empty method is taken as GET.
        req.method = method && *method ? method : "GET";
        // Headers are copied as name/value pairs in the order libsoup visits them, so repeated
        // names stay separate entries.
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                h,
                [](const char* name, const char* value, gpointer out) {
                    static_cast<Headers*>(out)->emplace_back(name, value);
                },
                &req.headers);
        }
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        // The page URL and window label stay empty when the request has no view, the view has no
        // URI, or the view belongs to no window in the map.
        if (const char* uri = view ? webkit_web_view_get_uri(view) : nullptr) req.view_url = uri;
        if (Window* w = window_for_view(*impl->self, view)) req.window_label = w->label();
        const char* scheme = webkit_uri_scheme_request_get_scheme(request);
        // A null scheme is looked up as the empty string, which finds no handler unless one was
        // registered under that name.
        auto it = impl->schemes.find(scheme ? scheme : "");
        // A registered but empty handler answers 404, the same as an unknown scheme.
        if (it == impl->schemes.end() || !it->second) {
            responder.respond(SchemeResponse::text(404, "not found"));
            return;
        }
        // Request and responder are moved into the handler, which may answer now or later; this
        // callback returns without waiting.
        it->second(std::move(req), std::move(responder));
    });
    // A handler that threw before answering leaves `responder` unanswered: it answers 500.
}

template <class F>
void connect(App::Impl& impl, gpointer instance, const char* signal, F callback) {
    // The callback gets &impl as user data, so every handler reaches the Impl through that
    // pointer; the returned handler id is kept with its instance in `connections`.
    impl.connections.emplace_back(instance, g_signal_connect(instance, signal, G_CALLBACK(callback), &impl));
}

// Cookies, storage and caches under the app's folders, or in memory only.
Owned<WebKitWebsiteDataManager> make_data_manager(const AppOptions& options) {
    // An ephemeral manager keeps cookies and storage in memory, so nothing outlives the process.
    if (!options.persist_website_data)
        return Owned<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    auto data_dir = (options.dirs.data / "webkit").string();
    auto cache_dir = (options.dirs.cache / "webkit").string();
    // WebKit keeps its data under <data>/webkit and its caches under <cache>/webkit, for example
    // ~/.local/share/<id>/webkit when the XDG defaults apply.
    Owned<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    auto cookies = (options.dirs.data / "webkit" / "cookies.sqlite").string();
    // Cookies go to an SQLite file in the same webkit data folder, so they persist across runs.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

void on_download_started(App::Impl& impl) {
    connect(
        impl, impl.context.get(), "download-started", +[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            auto* self = static_cast<App::Impl*>(data);
            // Each download the context starts is handed to start_download together with the App.
            at_edge("download", [&] { start_download(*self->self, download); });
        });
}

void on_startup(App::Impl& impl) {
    connect(
        impl, impl.gapp.get(), "startup", +[](GApplication* a, gpointer data) {
            auto* self = static_cast<App::Impl*>(data);
            // Hidden windows and the time before the first window must not end the program;
            // only exit() does.
            g_application_hold(a);
            // `held` records that a hold is outstanding, so exit() releases it at most once.
            self->held = true;
            // Only the first instance gets here: no other process writes these folders now.
            remove_crash_leftovers(self->options.dirs);
        });
}

void on_activate(App::Impl& impl) {
    connect(
        impl, impl.gapp.get(), "activate", +[](GApplication*, gpointer data) {
            auto* self = static_cast<App::Impl*>(data);
            // The first activation marks the app ready and fires Ready; every later one, such as a
            // second launch without links, fires Reopen.
            if (!self->ready) {
                self->ready = true;
                fire(*self, RunEvent::Ready);
            } else {
                fire(*self, RunEvent::Reopen);
            }
        });
}

void on_open(App::Impl& impl) {
    connect(
        impl, impl.gapp.get(), "open", +[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
            auto* self = static_cast<App::Impl*>(data);
            std::vector<std::string> links;
            for (gint i = 0; i < n; ++i) {
                // Each GFile becomes its URI; a null URI is skipped, and g_free accepts null.
                gchar* uri = g_file_get_uri(files[i]);
                if (uri) links.emplace_back(uri);
                g_free(uri);
            }
            // Links that launched the program are kept for take_launch_links instead of being
            // delivered, and they count as the first activation.
            if (!self->ready) {
                self->launch_links = links;
                self->ready = true;
                fire(*self, RunEvent::Ready);
                return;
            }
            // A running instance first delivers the links and then calls the second-launch handler
            // with the same list.
            self->deliver_links(links);
            if (self->second_launch) at_edge("second launch", [&] { self->second_launch(*self->self, links); });
        });
}

void on_shutdown(App::Impl& impl) {
    connect(
        impl, impl.gapp.get(), "shutdown", +[](GApplication*, gpointer data) {
            auto* self = static_cast<App::Impl*>(data);
            fire(*self, RunEvent::Exit);
            // Save, then close every window while the loop's objects live.
            std::vector<std::string> labels;
            // Labels are copied first and each window is looked up again, so a window already gone
            // from the map when its turn comes is skipped rather than iterated over.
            for (auto& [label, w] : self->windows) labels.push_back(label);
            for (auto& label : labels)
                if (Window* w = self->self->window(label)) w->destroy();
        });
}

}  // namespace

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
    // The constructing thread is marked as the main thread before anything checks it.
    mark_main_thread();
    auto& d = *impl_;
    d.self = this;
    d.options = std::move(options);
    // An invalid id throws before any GTK or WebKit object is created.
    if (!g_application_id_is_valid(d.options.app_id.c_str()))
        throw std::invalid_argument("invalid application id: " + d.options.app_id);
    // An empty config folder means no folders were given, so all four are computed from the
    // environment for app_id; a folder that cannot be made private is only logged, and
    // construction continues.
    if (d.options.dirs.config.empty()) d.options.dirs = AppDirs::from_env(d.options.app_id);
    // Session cookies, local storage and settings live here: this user's eyes only.
    for (const auto* dir : {&d.options.dirs.config, &d.options.dirs.data, &d.options.dirs.cache})
        if (auto made = files::ensure_private_dir(*dir); !made) log_line("app", "private folder: " + made.error());

    // G_APPLICATION_HANDLES_OPEN makes links and files in the arguments arrive as the open signal,
    // both here and in the running instance that a second launch forwards them to.
    d.gapp = Owned<GtkApplication>(gtk_application_new(d.options.app_id.c_str(), G_APPLICATION_HANDLES_OPEN));
    // The data manager must exist before the context, which is created on top of it.
    d.data_manager = make_data_manager(d.options);
    d.context = Owned<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(d.data_manager.get()));

    // The application pages: local (remote pages can neither load nor navigate to them) and
    // secure (a secure context, like the service's https pages).
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(d.context.get());
    const std::string app_scheme(kAppPageScheme);
    webkit_security_manager_register_uri_scheme_as_local(sec, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(sec, app_scheme.c_str());
    // The handler keeps a raw Impl pointer, which stays valid as long as the App; each request is
    // answered with the page that options.app_pages gives for its URI.
    register_scheme(app_scheme, [impl = impl_.get()](SchemeRequest req, SchemeResponder res) {
        res.respond(serve_app_page(impl->options.app_pages, req.uri));
    });
    // Local files, shown inside the service's https pages: not found until a handler is set.
    register_scheme(
        "qmlocal", [](SchemeRequest, SchemeResponder res) { res.respond(SchemeResponse::text(404, "not found")); },
        true);

    // All signal handlers are connected here, before run() starts the loop that emits them.
    on_download_started(d);
    on_startup(d);
    on_activate(d);
    on_open(d);
    on_shutdown(d);

    // deep_links holds the Impl by reference; links that arrive before on_link sets a listener
    // wait in queued_links.
    d.deep_links = std::make_unique<AppDeepLinks>(d);
    d.opener = make_system_opener();
    d.dialogs = make_gtk_dialogs(*this);
    d.autostart =
        make_xdg_autostart(d.options.dirs.autostart, d.options.app_id, d.options.app_name, current_executable());
}

App::~App() {
    auto& d = *impl_;
    // Windows are moved out first, so the map is empty while each one is destroyed and lookups
    // such as window_for_view find none of them.
    auto windows = std::move(d.windows);
    for (auto& [label, w] : windows) w->destroy();
    windows.clear();
    // Records go in the reverse order of their creation.
    records_.clear();
    // Signal connections go last, after the windows and records are gone, while the Impl they
    // point to still exists.
    d.connections.clear();
}

void App::Impl::deliver_links(const std::vector<std::string>& links) {
    for (const auto& link : links) {
        // Without a listener, links are queued in order for on_link to deliver later.
        if (link_listener)
            at_edge("deep link", [&] { link_listener(link); });
        else
            queued_links.push_back(link);
    }
}

void App::Impl::emit_window_event(Window& w, WindowEvent& e) {
    if (window_handler) at_edge("window event", [&] { window_handler(w, e); });
}

void App::Impl::save_window_state(Window& w) {
    // Only the window labelled kPersistedWindow has its state saved.
    if (w.label() != kPersistedWindow) return;
    auto& wi = w.impl();
    // A window never shown, or with no positive size yet, has no geometry worth keeping, so
    // nothing is written.
    if (!wi.ever_shown || wi.normal.width <= 0 || wi.normal.height <= 0) return;
    // The unmaximized geometry is saved with the current maximized and fullscreen flags, so a
    // maximized window still keeps its normal size.
    WindowState s = wi.normal;
    s.maximized = wi.maximized;
    s.fullscreen = wi.fullscreen;
    window_states[std::string(kPersistedWindow)] = s;
    // Every saved state is rewritten on each call; a failed write is only logged.
    if (auto r = save_window_states(options.dirs.config, window_states); !r)
        log_line("window", "saving the window state failed: " + r.error());
}

void App::on_run_event(std::function<void(App&, RunEvent)> h) { impl_->run_handler = std::move(h); }
void App::on_second_launch(std::function<void(App&, const std::vector<std::string>&)> h) {
    impl_->second_launch = std::move(h);
}
void App::on_window_event(std::function<void(Window&, WindowEvent&)> h) { impl_->window_handler = std::move(h); }
void App::set_command_check(CommandCheck c) { impl_->check = std::move(c); }
void App::set_command_handler(CommandHandler h) { impl_->command_handler = std::move(h); }

void App::register_scheme(const std::string& scheme, SchemeHandler handler, bool shared) {
    QM_ASSERT_MAIN_THREAD();
    auto& d = *impl_;
    // Shared schemes are made secure and CORS-enabled, so https pages of other origins can load
    // and fetch from them.
    if (shared) {
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(d.context.get());
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    }
    // WebKit registration happens only the first time a scheme is seen; later calls only swap the
    // map entry, which scheme_request_cb reads on every request.
    bool known = d.schemes.contains(scheme);
    d.schemes[scheme] = std::move(handler);
    if (!known)
        webkit_web_context_register_uri_scheme(d.context.get(), scheme.c_str(), scheme_request_cb, impl_.get(),
                                               nullptr);
}

int App::run(const std::vector<std::string>& args) {
    QM_ASSERT_MAIN_THREAD();
    // With no arguments, argv[0] becomes "quillomar"; the strings are copied so argv can point
    // into mutable buffers.
    std::vector<std::string> copy = args.empty() ? std::vector<std::string>{"quillomar"} : args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    // argv ends with a null pointer that argc does not count, e.g. argc 3 for {"quillomar", "a",
    // "b"}.
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(impl_->gapp.get()), static_cast<int>(copy.size()), argv.data());
    // A second launch ends here with the primary's answer; the primary with exit()'s status.
    return impl_->ready ? impl_->exit_status : status;
}

void App::exit(int status, bool restart) {
    Impl* d = impl_.get();
    // The work is posted to the loop, so exit() can be called from any thread; status and restart
    // are written on the loop's thread.
    post([d, status, restart] {
        d->exit_status = status;
        // Once any call asks for a restart it stays requested, even if a later exit passes false.
        d->restart = d->restart || restart;
        // The hold is released only if startup took one, and only once across repeated exits.
        if (d->held) {
            d->held = false;
            g_application_release(G_APPLICATION(d->gapp.get()));
        }
        g_application_quit(G_APPLICATION(d->gapp.get()));
    });
}

bool App::restart_requested() const { return impl_->restart; }

void App::exit_on_signals(std::initializer_list<int> signals) {
    for (int sig : signals)
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                static_cast<App*>(data)->exit(0);
                // Continuing keeps the watch installed, so a repeated signal calls exit(0) again.
                return G_SOURCE_CONTINUE;
            },
            this);
}

// With null argc and argv, GTK reads no command-line options here.
bool open_display() { return gtk_init_check(nullptr, nullptr); }

Result<void> relaunch(const std::vector<std::string>& args) {
    auto exe = current_executable();
    if (exe.empty()) return fail("the running program cannot be found");
    // With no args, a single empty slot is made so that args[0] can be replaced: {"old", "--x"}
    // becomes {<exe path>, "--x"}.
    std::vector<std::string> copy = args.empty() ? std::vector<std::string>{""} : args;
    copy[0] = exe.string();
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    // Without a search-path flag, the program is run from the full path in argv[0]; the working
    // directory and environment are inherited from this process.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
        // The message is copied before the error is freed.
        auto text = error_text(err);
        g_clear_error(&err);
        return fail(text);
    }
    return {};
}

Result<Window*> App::create_window(const std::string& label, WindowOptions options) {
    QM_ASSERT_MAIN_THREAD();
    auto& d = *impl_;
    // Off the main thread this returns a failure rather than touching GTK.
    if (!on_main_thread()) return fail("windows are made on the main thread");
    if (label.empty()) return fail("a window needs a label");
    if (d.windows.contains(label)) return fail(fmt::format("a window labelled `{}` already exists", label));
    // Saved window states are read from disk once, when the persisted window is first created.
    if (label == kPersistedWindow && !d.states_loaded) {
        d.window_states = load_window_states(d.options.dirs.config);
        d.states_loaded = true;
    }
    auto w = std::unique_ptr<Window>(new Window(*this, label));
    Window* raw = w.get();
    // The window is in the map before build_window runs, so window() and window_for_view can find
    // it while it is being built.
    d.windows.emplace(label, std::move(w));
    if (auto r = build_window(*this, *raw, options); !r) {
        // Extracting takes the entry out of the map first; the Window it holds is destroyed when
        // `node` leaves scope, after the error text has been taken.
        auto node = d.windows.extract(label);
        return fail(r.error());
    }
    return raw;
}

Window* App::window(std::string_view label) {
    QM_ASSERT_MAIN_THREAD();
    // The map's transparent comparator lets a string_view be found without building a std::string.
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.get();
}

Window* window_for_view(App& app, WebKitWebView* view) {
    QM_ASSERT_MAIN_THREAD();
    if (!view) return nullptr;
    // This is a linear scan that compares each window's web view; a null view matches nothing.
    for (auto& [label, w] : app.impl().windows)
        if (web_view(*w) == view) return w.get();
    return nullptr;
}

std::vector<std::string> App::window_labels() const {
    QM_ASSERT_MAIN_THREAD();
    std::vector<std::string> out;
    for (auto& [label, w] : impl_->windows) out.push_back(label);
    return out;
}

const AppOptions& App::options() const { return impl_->options; }
const AppDirs& App::dirs() const { return impl_->options.dirs; }
DeepLinks& App::deep_links() { return *impl_->deep_links; }
Opener& App::opener() { return *impl_->opener; }
Dialogs& App::dialogs() { return *impl_->dialogs; }
Autostart& App::autostart() { return *impl_->autostart; }
void App::set_opener(std::unique_ptr<Opener> o) { impl_->opener = std::move(o); }
void App::set_dialogs(std::unique_ptr<Dialogs> d) { impl_->dialogs = std::move(d); }
GtkApplication* gtk_application(const App& app) { return app.impl().gapp.get(); }
WebKitWebContext* web_context(const App& app) { return app.impl().context.get(); }

}  // namespace quillomar::platform
