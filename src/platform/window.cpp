/*
 * Builds each app window as a GTK application window holding one WebKit web view, wires their
 * signals to the window's hooks and events, and implements the Window methods on top of them.
 * build_window runs the setup in a fixed order: content manager and command channel, view,
 * toplevel, saved geometry, signal handlers, then the first load and showing. Page commands enter
 * through on_command_message, which finds the sending window by its content manager and, when
 * several views share one, by a per-document value. dispatch_message and dispatch_call then check
 * the page's address and the access check before handing each call on. Every signal handler gets
 * its Window as user data and runs its body inside at_edge.
 */
#include "platform/window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "platform/native.hpp"

namespace quillomar::platform {

// WebKitUserScript has its own reference functions instead of GObject ones, so Owned needs these
// traits to hold it.
template <>
struct RefTraits<WebKitUserScript> {
    static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
    static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};

namespace {

// Both alternatives of RelayText carry a document field; this reads it from whichever one is held.
const std::string& relay_document(const RelayText& msg) {
    return std::visit([](const auto& m) -> const std::string& { return m.document; }, msg);
}

// Every handler receives the Window itself as its data. The instance and handler id recorded here
// are what the destructor clears before the widget goes.
template <class F>
void connect(Window& w, gpointer instance, const char* signal, F callback) {
    w.impl().connections.emplace_back(instance, g_signal_connect(instance, signal, G_CALLBACK(callback), &w));
}

// The web view has its size: drop the wish, else ask the window for the size that gives it.
void fit_view(Window& w, const GtkAllocation& view) {
    // chrome is the window's size minus the view's, clamped at zero. For example, an 800x630
    // window around an 800x600 view gives 0x30, a menu bar's height.
    auto& wi = w.impl();
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(wi.window), &width, &height);
    wi.chrome = {std::max(0, width - view.width), std::max(0, height - view.height)};
    if (!wi.wanted) return;
    // The menu bar joins the window only as it is realized: the wish stands until it is shown.
    const bool fits = view.width == wi.wanted->width && view.height == wi.wanted->height;
    // The wish is given up when the window is maximized or fullscreen, after three resize
    // attempts, or once the view fits inside a mapped window.
    if (wi.maximized || wi.fullscreen || wi.fit_tries >= 3 || (fits && gtk_widget_get_mapped(wi.window))) {
        wi.wanted.reset();
        return;
    }
    // The view fits but the window is not mapped yet: the wish is kept without another attempt,
    // since the menu bar may still arrive.
    if (fits) return;
    ++wi.fit_tries;
    // Not from inside this layout pass: GTK drops a resize asked for there.
    post([app = &w.app(), label = w.label()] {
        Window* win = app->window(label);
        if (!win || !win->impl().window || !win->impl().wanted) return;
        auto& now = win->impl();
        gtk_window_resize(GTK_WINDOW(now.window), now.wanted->width + now.chrome.width,
                          now.wanted->height + now.chrome.height);
    });
}

void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
    // Scripts go into the top frame only and run at document start. With a world name they run in
    // that isolated world instead of the page's own.
    Owned<WebKitUserScript> script(
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
}

// Applies the navigation hook's answer to a pending WebKit decision: use lets the load go on,
// ignore drops it.
void decide_navigation(Window& w, WebKitPolicyDecision* decision, const NavigationRequest& req) {
    bool allow = at_edge("navigation", true, [&] { return w.impl().hooks.navigation(w, req); });
    if (allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
}

// Ctx holds its own reference to the decision so that it stays valid across the asynchronous
// evaluation, and the callback frees Ctx through unique_ptr. The window is looked up again by
// label rather than kept as a pointer, because it may be gone when the answer comes.
void ask_if_frame_source(Window& w, WebKitPolicyDecision* decision, NavigationRequest req) {
    struct Ctx {
        App* app;
        std::string label;
        Owned<WebKitPolicyDecision> decision;
        NavigationRequest req;
    };
    auto* ctx = new Ctx{&w.app(), w.label(), retain(decision), std::move(req)};
    // A click inside a frame leaves that frame focused in the top document.
    std::string script =
        "((u, g) => Array.prototype.some.call(document.querySelectorAll('iframe,frame'), "
        "f => f.src === u) || (g && !!document.activeElement && "
        "/^i?frame$/i.test(document.activeElement.tagName)))(" +
        json_quote(ctx->req.url) + ", " + (ctx->req.user_initiated ? "true" : "false") + ")";
    const std::string world(kIpcWorld);
    webkit_web_view_evaluate_javascript(
        web_view(w), script.c_str(), -1, world.c_str(), nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            // Anything but a true boolean, a failed evaluation included, counts as a main-frame
            // navigation.
            c->req.main_frame = !(v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v));
            if (v) g_object_unref(v);
            Window* win = c->app->window(c->label);
            // If the window is gone or now shows another view, the decision is refused rather than
            // put to a different hook.
            if (!win || web_view(*win) != WEBKIT_WEB_VIEW(src)) {
                webkit_policy_decision_ignore(c->decision.get());
                return;
            }
            decide_navigation(*win, c->decision.get(), c->req);
        },
        ctx);
}

// Attached as data to the WebKitDownload and deleted with it. ended makes sure that only one of
// the failed and finished signals reports.
struct DownloadState {
    App* app;
    std::string label;
    DownloadRequest request;
    std::string destination;
    bool ended = false;
};

}  // namespace

Window::Window(App& app, std::string label) : app_(app), label_(std::move(label)), impl_(std::make_unique<Impl>()) {}

// The signal records are cleared first. The widget is destroyed only if the destroy handler has
// not already run; that handler sets destroyed and clears window.
Window::~Window() {
    QM_ASSERT_MAIN_THREAD();
    impl_->connections.clear();
    if (impl_->window && !impl_->destroyed) {
        impl_->destroyed = true;
        gtk_widget_destroy(impl_->window);
    }
}

void App::Impl::on_command_message(Window& w, JSCValue* value, WebKitScriptMessageReply* wk_reply) {
    // The Reply is built before any check, so every path below, each error included, answers the
    // page's message.
    Reply reply = make_webkit_reply(wk_reply, jsc_value_get_context(value), web_view(w));
    if (!jsc_value_is_string(value)) {
        reply.error("invalid IPC message: not a string");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    // A null string from JavaScriptCore is parsed as empty text.
    auto msg = parse_relay_text(text ? text : "");
    g_free(text);
    if (!msg) {
        reply.error(msg.error());
        return;
    }
    // The views whose pages talk through this content manager: nearly always just one.
    WebKitUserContentManager* channel = content_manager(w);
    // A window talks here when its channel is this content manager and its view is not destroyed.
    // on_new_window gives each popup its opener's channel, so they share it.
    auto talks_here = [channel](const auto& entry) {
        return entry.second->impl().channel == channel && web_view(*entry.second);
    };
    auto first = std::find_if(windows.begin(), windows.end(), talks_here);
    if (first == windows.end()) {
        reply.error("the calling page is not the page of the window");
        return;
    }
    // Exactly one such window: it is the sender, and the message is dispatched at once without
    // asking any page.
    if (std::find_if(std::next(first), windows.end(), talks_here) == windows.end()) {
        dispatch_message(*first->second, std::move(*msg), std::move(reply));
        return;
    }
    std::vector<std::string> candidates;
    for (auto it = first; it != windows.end(); ++it)
        if (talks_here(*it)) candidates.push_back(it->first);
    // Several views share it: ask each one's isolated world for its document value.
    struct Pending {
        App::Impl* impl;
        RelayText msg;
        Reply reply;
        std::size_t waiting = 0;
        std::vector<std::string> matches;
    };
    // waiting starts at the number of candidates, each answer counts it down, and the last answer
    // decides. The sender is taken only if exactly one view's __qmDocNonce equals the message's
    // document value; none or several gives the same error as an unknown page.
    auto pending = std::make_shared<Pending>(Pending{this, std::move(*msg), std::move(reply), candidates.size(), {}});
    const std::string world(kIpcWorld);
    for (const auto& label : candidates) {
        // Each evaluation owns a heap pair of the shared Pending and its window label, freed by
        // the callback.
        auto* ctx = new std::pair<std::shared_ptr<Pending>, std::string>(pending, label);
        webkit_web_view_evaluate_javascript(
            web_view(*windows.find(label)->second), "typeof __qmDocNonce === 'string' ? __qmDocNonce : ''", -1,
            world.c_str(), nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::pair<std::shared_ptr<Pending>, std::string>> c(
                    static_cast<std::pair<std::shared_ptr<Pending>, std::string>*>(data));
                at_edge("command", [&] {
                    auto& p = *c->first;
                    const std::string& document = relay_document(p.msg);
                    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                    if (v) {
                        gchar* t = jsc_value_to_string(v);
                        // An empty document value in the message never matches, so no candidate
                        // can be chosen for it.
                        if (t && !document.empty() && document == t) p.matches.push_back(c->second);
                        g_free(t);
                        g_object_unref(v);
                    }
                    if (--p.waiting > 0) return;
                    // The sender is looked up again by label through self, since a window may have
                    // closed while the answers came in.
                    Window* sender = p.matches.size() == 1 ? p.impl->self->window(p.matches[0]) : nullptr;
                    if (!sender)
                        p.reply.error("the calling page is not the page of the window");
                    else
                        p.impl->dispatch_message(*sender, std::move(p.msg), std::move(p.reply));
                });
            },
            ctx);
    }
}

// Calls of one message go through the same checks and the same dispatcher one by one, in
// order; a handler that throws loses only its own call's answer.
void App::Impl::dispatch_message(Window& w, RelayText message, Reply reply) {
    // A single message goes straight to dispatch_call. A batch answers through BatchAnswers, one
    // item per call id, and close runs after the loop over every call.
    if (auto* one = std::get_if<RelayMessage>(&message)) {
        dispatch_call(w, std::move(*one), std::move(reply));
        return;
    }
    auto& batch = std::get<RelayBatch>(message);
    BatchAnswers answers(std::move(reply), batch.document, w);
    for (auto& c : batch.calls)
        at_edge("command", [&] {
            // A call that the parser already marked as failed answers with its error and is not
            // dispatched.
            if (!c.error.empty()) {
                answers.item(std::move(c.id)).error(std::move(c.error));
                return;
            }
            // Each call carries the batch's url and document, so dispatch_call checks them against
            // the window afresh for every call.
            dispatch_call(w, RelayMessage{std::move(c.command), std::move(c.args), batch.url, batch.document},
                          answers.item(std::move(c.id)));
        });
    answers.close();
}

void App::Impl::dispatch_call(Window& w, RelayMessage message, Reply reply) {
    auto* msg = &message;
    // A call before it in the same message may have closed the window.
    WebKitWebView* view = web_view(w);
    const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
    std::string url = current ? current : "";
    // The message's url must equal the view's current address exactly; a page that has navigated
    // away fails, and a closed window gives an empty address.
    if (msg->url != url) {
        reply.error("the calling page is not the page of the window");
        return;
    }
    CallOrigin origin{msg->command, w.label(), url};
    // Without an access check installed, every command is refused rather than let through.
    if (!check) {
        reply.error(fmt::format("Command {} not allowed by ACL", msg->command));
        return;
    }
    if (auto allowed = check(origin); !allowed) {
        reply.error(allowed.error());
        return;
    }
    // Commands starting with plugin: are answered here and never reach command_handler; only the
    // two window commands below exist, so plugin:window|close, for example, answers "not found".
    if (msg->command.starts_with("plugin:")) {
        if (msg->command == "plugin:window|start_dragging") {
            auto r = w.start_dragging();
            // start_dragging's failure text becomes the reply's error; success answers null.
            reply.answer(r ? Result<Json>(Json(nullptr)) : Result<Json>(fail(r.error())));
        } else if (msg->command == "plugin:window|internal_toggle_maximize") {
            w.toggle_maximize();
            reply.ok(nullptr);
        } else {
            reply.error(fmt::format("Command {} not found", msg->command));
        }
        return;
    }
    if (!command_handler) {
        reply.error(fmt::format("Command {} not found", msg->command));
        return;
    }
    // The command and args are moved out of the message, and the url checked above travels with
    // the call.
    Call call{std::move(msg->command), std::move(msg->args), w.label(), std::move(url)};
    command_handler(std::move(call), std::move(reply));
}

namespace {

// The page scripts and the command channel the page's calls arrive on.
Result<void> set_up_content(Window& w, const WindowOptions& o) {
    auto& wi = w.impl();
    wi.content = Owned<WebKitUserContentManager>(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = wi.content.get();
    // channel starts as this window's own content manager; on_new_window replaces it with the
    // opener's for a popup.
    wi.channel = ucm;
    add_script(ucm, ipc_page_script(), nullptr);
    // The page script runs in the page's own world and the relay script in the IPC world, and the
    // reply-capable handler below is registered for that same world.
    add_script(ucm, ipc_relay_script(), std::string(kIpcWorld).c_str());
    for (const auto& s : o.init_scripts) add_script(ucm, s, nullptr);
    const std::string handler(kIpcHandler), world(kIpcWorld);
    // If registration fails, the build stops here with an error, before any widget exists.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), world.c_str()))
        return fail("the command channel could not be registered");
    connect(
        w, ucm, ("script-message-with-reply-received::" + handler).c_str(),
        +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            auto* win = static_cast<Window*>(data);
            // Returns TRUE, which tells WebKit that the reply object is kept and will be answered
            // by on_command_message, possibly later.
            return at_edge("command", TRUE, [&] {
                win->app().impl().on_command_message(*win, value, reply);
                return TRUE;
            });
        });
    return {};
}

GtkWidget* make_view(App& app, Window& w, const WindowOptions& o) {
    auto& wi = w.impl();
    Owned<WebKitSettings> settings(webkit_settings_new());
    // An empty user_agent keeps WebKit's default.
    if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), o.user_agent.c_str());
    // Scripts open windows only on the user's click; the new-window hook judges the rest.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    compat::keep_exposed_areas_drawn(settings.get());

    GtkWidget* view = nullptr;
    // A popup's view is created with its opener's view as related view, instead of with the app's
    // web context as other views are.
    if (o.related_view) {
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", native_view(o.related_view),
                                       "user-content-manager", wi.content.get(), "settings", settings.get(), nullptr));
    } else {
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.impl().context.get(),
                                       "user-content-manager", wi.content.get(), "settings", settings.get(), nullptr));
    }
    wi.view = WEBKIT_WEB_VIEW(view);
    // On the view, so the window's minimum also counts its menu bar.
    if (o.min_size) gtk_widget_set_size_request(view, o.min_size->width, o.min_size->height);
    if (o.background) {
        // Behind the page only: the menu bar keeps the theme's colours, so it stays readable.
        GdkRGBA c{o.background->r, o.background->g, o.background->b, o.background->a};
        webkit_web_view_set_background_color(wi.view, &c);
    }
    return view;
}

GtkWidget* make_toplevel(App& app, Window& w, GtkWidget* view, const WindowOptions& o) {
    auto& wi = w.impl();
    GtkWidget* win = gtk_application_window_new(gtk_application(app));
    wi.window = win;
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    // The menu bar is hidden only when the options turn it off.
    if (!o.menu_bar) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), o.inner_size.width, o.inner_size.height);
    // wanted is the page size asked for; fit_view later resizes the window until the view, not the
    // whole window, has that size.
    wi.wanted = o.inner_size;
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    // A window that can be neither maximized nor minimized is hinted as a dialog.
    if (!o.maximizable && !o.minimizable) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DIALOG);
    // An explicit position wins over centring.
    if (o.position)
        gtk_window_move(GTK_WINDOW(win), o.position->x, o.position->y);
    else if (o.centered)
        gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    // normal starts at the asked inner size at position 0,0, unmaximized; on_configure and
    // restore_geometry overwrite it.
    wi.normal = {o.inner_size.width, o.inner_size.height, 0, 0, false, false};
    return win;
}

// The persisted geometry, but never for a window made hidden.
void restore_geometry(App& app, Window& w, const WindowOptions& o) {
    // Only the window labelled kPersistedWindow is restored, and only when it is made visible.
    if (w.label() != kPersistedWindow || !o.visible) return;
    auto& ai = app.impl();
    auto it = ai.window_states.find(std::string(kPersistedWindow));
    if (it == ai.window_states.end()) return;
    auto& wi = w.impl();
    auto* win = GTK_WINDOW(wi.window);
    const WindowState& s = it->second;
    gtk_window_set_default_size(win, s.width, s.height);
    wi.wanted.reset();  // the saved size is the whole window's
    gtk_window_move(win, s.x, s.y);
    if (s.maximized) gtk_window_maximize(win);
    if (s.fullscreen) gtk_window_fullscreen(win);
    // normal takes the saved state, so a save before any configure event writes the same state
    // back.
    wi.normal = s;
}

// Listeners may veto the close through prevent_close. The state is saved whether or not they do,
// and returning TRUE from delete-event keeps the window open.
void on_close_request(Window& w) {
    connect(
        w, w.impl().window, "delete-event", +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* self = static_cast<Window*>(data);
            return at_edge("close", FALSE, [&]() -> gboolean {
                WindowEvent e{WindowEvent::CloseRequested};
                self->app().impl().emit_window_event(*self, e);
                self->app().impl().save_window_state(*self);
                return e.prevent_close ? TRUE : FALSE;
            });
        });
}

void on_destroy(Window& w) {
    connect(
        w, w.impl().window, "destroy", +[](GtkWidget*, gpointer data) {
            auto* self = static_cast<Window*>(data);
            at_edge("destroy", [&] {
                auto& wi = self->impl();
                // destroyed guards against running twice, and clearing window makes the Window
                // methods do nothing from here on.
                if (wi.destroyed) return;
                wi.destroyed = true;
                wi.window = nullptr;
                auto& ai = self->app().impl();
                WindowEvent e{WindowEvent::Destroyed};
                ai.emit_window_event(*self, e);
                // Free the label now; delete the object once this signal has finished.
                auto node = ai.windows.extract(self->label());
                if (!node.empty()) {
                    auto owned = std::make_shared<std::unique_ptr<Window>>(std::move(node.mapped()));
                    post([owned] { owned->reset(); });
                }
            });
        });
}

// The last unmaximized geometry, kept for the window state.
void on_configure(Window& w) {
    connect(
        w, w.impl().window, "configure-event", +[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
            auto* self = static_cast<Window*>(data);
            at_edge("configure", [&] {
                auto& wi = self->impl();
                // Only an unmaximized, windowed size and position are recorded, so restoring
                // brings back the normal geometry.
                if (!wi.maximized && !wi.fullscreen) {
                    gtk_window_get_size(GTK_WINDOW(widget), &wi.normal.width, &wi.normal.height);
                    gtk_window_get_position(GTK_WINDOW(widget), &wi.normal.x, &wi.normal.y);
                }
            });
            return FALSE;
        });
}

// Resizes are the web view's: the size the page gets is what the window's rules are about.
void on_resize(Window& w) {
    connect(
        w, w.impl().view, "size-allocate", +[](GtkWidget* widget, GtkAllocation* alloc, gpointer data) {
            auto* self = static_cast<Window*>(data);
            at_edge("resize", [&] {
                auto& wi = self->impl();
                if (!wi.window) return;
                fit_view(*self, *alloc);
                // fit_view runs on every allocation. The Resized event goes out only when the size
                // in device pixels changes; for example, 800x600 at scale 2 reports 1600x1200.
                const int scale = gtk_widget_get_scale_factor(widget);
                const Size now{alloc->width * scale, alloc->height * scale};
                if (now.width == wi.last_physical.width && now.height == wi.last_physical.height) return;
                wi.last_physical = now;
                WindowEvent e{WindowEvent::Resized};
                e.physical_size = now;
                self->app().impl().emit_window_event(*self, e);
            });
        });
}

void on_window_state(Window& w) {
    GtkWidget* win = w.impl().window;
    connect(
        w, win, "map", +[](GtkWidget*, gpointer data) { static_cast<Window*>(data)->impl().ever_shown = true; });
    connect(
        w, win, "window-state-event", +[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
            auto& wi = static_cast<Window*>(data)->impl();
            // These flags are what fit_view, on_configure and the is_ methods read.
            wi.maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
            wi.fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
            wi.iconified = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
            return FALSE;
        });
}

void on_focus(Window& w) {
    auto focus_cb = +[](GtkWidget*, GdkEventFocus* ev, gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        at_edge("focus", [&] {
            bool in = ev->in != 0;
            // Gaining focus clears an urgency hint set by request_attention.
            if (in && gtk_window(*self)) gtk_window_set_urgency_hint(gtk_window(*self), FALSE);
            // A focus event that does not change the state emits nothing.
            if (self->impl().focused == in) return;
            self->impl().focused = in;
            WindowEvent e{WindowEvent::Focused};
            e.focused = in;
            self->app().impl().emit_window_event(*self, e);
        });
        return FALSE;
    };
    connect(w, w.impl().window, "focus-in-event", focus_cb);
    connect(w, w.impl().window, "focus-out-event", focus_cb);
}

// The last press on the page, for a drag the page starts.
void on_mouse_press(Window& w) {
    connect(
        w, w.impl().view, "button-press-event", +[](GtkWidget*, GdkEventButton* ev, gpointer data) -> gboolean {
            auto& p = static_cast<Window*>(data)->impl().last_press;
            // The root coordinates, button and time are what gtk_window_begin_move_drag needs in
            // start_dragging; valid records that a press has been seen.
            p = {ev->button, static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time, true};
            return FALSE;
        });
}

void on_navigation_policy(Window& w) {
    connect(
        w, w.impl().view, "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            auto* self = static_cast<Window*>(data);
            return at_edge("navigation", FALSE, [&]() -> gboolean {
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                    // Going ahead makes WebKit emit `create`, where the new-window hook
                    // decides with the asking view at hand; so each request is asked once.
                    webkit_policy_decision_use(decision);
                    return TRUE;
                }
                // Returning FALSE for other decision types, or when there is no navigation hook,
                // leaves them to WebKit's default handling.
                if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->impl().hooks.navigation)
                    return FALSE;
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                NavigationRequest req;
                req.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                req.user_initiated = webkit_navigation_action_is_user_gesture(action);
                const char* frame = webkit_navigation_action_get_frame_name(action);
                // A named target frame other than _top is taken as a sub-frame navigation without
                // asking the page.
                if (frame && *frame && std::string_view(frame) != "_top") {
                    req.main_frame = false;
                    decide_navigation(*self, decision, req);
                    return TRUE;
                }
                // WebKitGTK does not say which frame navigates. A frame whose element
                // names this address in its src is a sub-frame load; ask the top page.
                ask_if_frame_source(*self, decision, std::move(req));
                return TRUE;
            });
        });
}

void on_new_window(Window& w) {
    connect(
        w, w.impl().view, "create", +[](WebKitWebView* v, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
            auto* self = static_cast<Window*>(data);
            return at_edge<GtkWidget*>("new window", nullptr, [&]() -> GtkWidget* {
                // Without a hook, or when the hook gives no window with a live view, returning
                // null makes WebKit open nothing.
                if (!self->impl().hooks.new_window) return nullptr;
                NewWindowRequest req;
                req.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                req.user_initiated = webkit_navigation_action_is_user_gesture(action);
                // The hook gets the asking view so it can build the popup related to it;
                // build_window stores that as related, which is checked below.
                req.related_view = view_handle(v);
                Window* popup = self->impl().hooks.new_window(*self, req);
                if (!popup || !web_view(*popup)) return nullptr;
                if (popup->impl().related != v) {
                    // WebKit only takes a view made for this request.
                    log_line("window", "popup window `" + popup->label() + "` was not made for the asking view");
                    return nullptr;
                }
                // The popup takes the opener's content manager as its channel, which is how
                // on_command_message matches its messages.
                popup->impl().channel = self->impl().channel;
                return GTK_WIDGET(web_view(*popup));
            });
        });
}

// A popup's window shows once WebKit knows the geometry the page asked for.
void on_ready_to_show(Window& w) {
    connect(
        w, w.impl().view, "ready-to-show", +[](WebKitWebView* v, gpointer data) {
            auto* self = static_cast<Window*>(data);
            at_edge("ready-to-show", [&] {
                // The window may have been destroyed before WebKit was ready.
                if (!self->impl().window) return;
                GdkRectangle g{};
                webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &g);
                // Only a positive size is applied, through set_inner_size, which also restarts
                // fit_view's attempts.
                if (g.width > 0 && g.height > 0) self->set_inner_size({g.width, g.height});
                // A position of 0,0 is treated as none given.
                if (g.x != 0 || g.y != 0) gtk_window_move(GTK_WINDOW(self->impl().window), g.x, g.y);
                gtk_widget_show_all(self->impl().window);
            });
        });
}

void on_page_load(Window& w) {
    connect(
        w, w.impl().view, "load-changed", +[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
            auto* self = static_cast<Window*>(data);
            at_edge("page load", [&] {
                if (!self->impl().hooks.page_load) return;
                // Any load event other than the three named maps to Finished.
                LoadEvent e = ev == WEBKIT_LOAD_STARTED      ? LoadEvent::Started
                              : ev == WEBKIT_LOAD_REDIRECTED ? LoadEvent::Redirected
                              : ev == WEBKIT_LOAD_COMMITTED  ? LoadEvent::Committed
                                                             : LoadEvent::Finished;
                const char* uri = webkit_web_view_get_uri(v);
                self->impl().hooks.page_load(*self, e, uri ? uri : "");
            });
        });
}

// window.close() from the page of a popup.
void on_page_close(Window& w) {
    connect(
        w, w.impl().view, "close", +[](WebKitWebView*, gpointer data) { static_cast<Window*>(data)->destroy(); });
}

void load_and_show(Window& w, const WindowOptions& o) {
    auto& wi = w.impl();
    // Popups never load o.url: WebKit loads the page into the view returned from create.
    if (!wi.popup && !o.url.empty()) webkit_web_view_load_uri(wi.view, o.url.c_str());
    if (wi.popup) {
        gtk_widget_show(GTK_WIDGET(wi.view));  // the window itself shows on ready-to-show
    } else if (o.visible) {
        gtk_widget_show_all(wi.window);
    } else {
        // A hidden window still marks its view shown; only the toplevel stays hidden.
        gtk_widget_show(GTK_WIDGET(wi.view));
    }
}

}  // namespace

// The hooks are moved out of the options, so o.hooks is empty afterwards. The order matters:
// make_view reads wi.content set up just before it, and restore_geometry and the handlers need
// wi.window from make_toplevel.
Result<void> build_window(App& app, Window& w, WindowOptions& o) {
    auto& wi = w.impl();
    wi.hooks = std::move(o.hooks);
    wi.popup = o.related_view != nullptr;
    wi.related = native_view(o.related_view);

    // A failure here returns before any widget exists.
    if (auto r = set_up_content(w, o); !r) return r;
    GtkWidget* view = make_view(app, w, o);
    make_toplevel(app, w, view, o);
    restore_geometry(app, w, o);

    on_close_request(w);
    on_destroy(w);
    on_configure(w);
    on_resize(w);
    on_window_state(w);
    on_focus(w);
    on_mouse_press(w);
    on_navigation_policy(w);
    on_new_window(w);
    on_ready_to_show(w);
    on_page_load(w);
    on_page_close(w);

    load_and_show(w, o);
    return {};
}

// The download hook fills in decide_destination and finished on the request; without
// decide_destination the download is cancelled at once. st belongs to the download object and is
// freed with it, so every signal handler below may use it as data for the download's whole life.
void start_download(App& app, WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    Window* w = window_for_view(app, view);
    // A download from a view that no window owns gets an empty label and no hook.
    auto* st = new DownloadState{&app, w ? w->label() : "", {}, {}, false};
    WebKitURIRequest* req = webkit_download_get_request(download);
    st->request.url = req ? webkit_uri_request_get_uri(req) : "";
    if (w && w->impl().hooks.download) w->impl().hooks.download(*w, st->request);
    g_object_set_data_full(G_OBJECT(download), "quillomar-download", st,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    if (!st->request.decide_destination) {
        // Nobody chose a place: nothing is written anywhere.
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                         auto* s = static_cast<DownloadState*>(data);
                         return at_edge("download", TRUE, [&]() -> gboolean {
                             // decide_destination may decline with nothing, which cancels the
                             // download; a chosen path is kept for the finished callback.
                             // Returning TRUE tells WebKit the destination is handled.
                             auto dest = s->request.decide_destination(suggested ? suggested : "");
                             if (!dest) {
                                 webkit_download_cancel(d);
                                 return TRUE;
                             }
                             s->destination = *dest;
                             // compat turns the path into the form this WebKit version takes.
                             webkit_download_set_destination(d, compat::download_destination(*dest).c_str());
                             return TRUE;
                         });
                     }),
                     st);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* err, gpointer data) {
                         auto* s = static_cast<DownloadState*>(data);
                         // Only the first of failed and finished reports; ended blocks the other.
                         if (s->ended) return;
                         s->ended = true;
                         if (s->request.finished)
                             at_edge("download", [&] { s->request.finished(fail(error_text(err))); });
                     }),
                     st);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                         auto* s = static_cast<DownloadState*>(data);
                         if (s->ended) return;  // `failed` came first
                         s->ended = true;
                         if (s->request.finished) at_edge("download", [&] { s->request.finished(s->destination); });
                     }),
                     st);
}

GtkWindow* gtk_window(const Window& w) {
    QM_ASSERT_MAIN_THREAD();
    return w.impl().window ? GTK_WINDOW(w.impl().window) : nullptr;
}
WebKitWebView* web_view(const Window& w) {
    QM_ASSERT_MAIN_THREAD();
    // Gives null once the window is destroyed, so each method below that goes through it does
    // nothing on a closed window.
    return w.impl().destroyed ? nullptr : w.impl().view;
}
WebKitUserContentManager* content_manager(const Window& w) {
    QM_ASSERT_MAIN_THREAD();
    return w.impl().content.get();
}

void Window::navigate(const std::string& url) {
    QM_ASSERT_MAIN_THREAD();
    if (web_view(*this)) webkit_web_view_load_uri(impl_->view, url.c_str());
}
void Window::reload() {
    QM_ASSERT_MAIN_THREAD();
    if (web_view(*this)) webkit_web_view_reload(impl_->view);
}
std::string Window::url() const {
    QM_ASSERT_MAIN_THREAD();
    const char* u = web_view(*this) ? webkit_web_view_get_uri(impl_->view) : nullptr;
    return u ? u : "";
}
void Window::set_zoom(double f) {
    QM_ASSERT_MAIN_THREAD();
    if (web_view(*this)) webkit_web_view_set_zoom_level(impl_->view, f);
}
double Window::zoom() const {
    QM_ASSERT_MAIN_THREAD();
    // A closed window reports the default zoom of 1.0.
    return web_view(*this) ? webkit_web_view_get_zoom_level(impl_->view) : 1.0;
}

void Window::eval(const std::string& script) {
    QM_ASSERT_MAIN_THREAD();
    // No callback: the script's result and any error are dropped.
    if (web_view(*this))
        webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
}

void Window::eval(const std::string& script, std::function<void(Result<Json>)> done) {
    QM_ASSERT_MAIN_THREAD();
    if (!web_view(*this)) {
        if (done) done(fail("the window is gone"));
        return;
    }
    // The callback is boxed on the heap and freed by the completion callback, whether or not it is
    // called.
    auto* boxed = new std::function<void(Result<Json>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Result<Json>)>> cb(
                static_cast<std::function<void(Result<Json>)>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            // An evaluation error gives its text and undefined gives null. Any other value goes
            // through JSON text and parse_json, so an object returned by the script arrives as a
            // Json object; a value with no JSON form gives null.
            Result<Json> out = fail("no result");
            if (!v) {
                out = fail(error_text(err));
                g_clear_error(&err);
            } else {
                Owned<JSCValue> value(v);
                if (jsc_value_is_undefined(v)) {
                    out = Json(nullptr);
                } else if (gchar* text = jsc_value_to_json(v, 0)) {
                    auto parsed = parse_json(text);
                    g_free(text);
                    out = parsed ? Result<Json>(*parsed) : Result<Json>(fail(parsed.error()));
                } else {
                    out = Json(nullptr);
                }
            }
            // An empty done means the result is simply dropped.
            if (*cb) at_edge("eval", [&] { (*cb)(std::move(out)); });
        },
        boxed);
}

void Window::show() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_widget_show_all(impl_->window);
}
void Window::hide() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_widget_hide(impl_->window);
}
void Window::focus() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}
void Window::request_attention() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_window_set_urgency_hint(GTK_WINDOW(impl_->window), TRUE);
}
void Window::unminimize() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
bool Window::is_minimized() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->iconified;
}
bool Window::is_maximized() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->maximized;
}
bool Window::is_fullscreen() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->fullscreen;
}
bool Window::is_visible() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->window && gtk_widget_get_visible(impl_->window);
}
bool Window::has_focus() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window));
}
void Window::set_inner_size(Size s) {
    QM_ASSERT_MAIN_THREAD();
    if (!impl_->window) return;
    // Records the page size as the wish and restarts fit_view's attempts. The window is resized by
    // the chrome last measured: 800x600 with a 30-pixel menu bar asks for 800x630, and fit_view
    // corrects this if the chrome was not known yet.
    impl_->wanted = s;
    impl_->fit_tries = 0;
    gtk_window_resize(GTK_WINDOW(impl_->window), s.width + impl_->chrome.width, s.height + impl_->chrome.height);
}
Size Window::inner_size() const {
    QM_ASSERT_MAIN_THREAD();
    Size s;
    if (!impl_->window) return s;
    // While a wish stands, the wish is reported rather than the allocation; before the view is
    // realized, the whole window's size is used.
    if (impl_->wanted) return *impl_->wanted;
    if (gtk_widget_get_realized(GTK_WIDGET(impl_->view))) {
        s = {gtk_widget_get_allocated_width(GTK_WIDGET(impl_->view)),
             gtk_widget_get_allocated_height(GTK_WIDGET(impl_->view))};
        return s;
    }
    gtk_window_get_size(GTK_WINDOW(impl_->window), &s.width, &s.height);
    return s;
}
Position Window::position() const {
    QM_ASSERT_MAIN_THREAD();
    Position p;
    if (impl_->window) gtk_window_get_position(GTK_WINDOW(impl_->window), &p.x, &p.y);
    return p;
}
void Window::move(Position p) {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window) gtk_window_move(GTK_WINDOW(impl_->window), p.x, p.y);
}
void Window::center() {
    QM_ASSERT_MAIN_THREAD();
    if (!impl_->window) return;
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    // Uses the monitor holding the window, else the primary monitor, else the first.
    GdkMonitor* mon = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
    // Centres within the work area: an area at 0,0 of 1920x1040 and an 800x600 window give
    // position 560,220.
    gtk_window_move(GTK_WINDOW(impl_->window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}
int Window::scale_factor() const {
    QM_ASSERT_MAIN_THREAD();
    return impl_->window ? gtk_widget_get_scale_factor(impl_->window) : 1;
}
std::optional<Size> Window::work_area() const {
    QM_ASSERT_MAIN_THREAD();
    if (!impl_->window) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(impl_->window);
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkMonitor* monitor =
        gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);  // logical pixels
    return Size{area.width, area.height};
}
void Window::toggle_maximize() {
    QM_ASSERT_MAIN_THREAD();
    // Toggles from the maximized flag kept by the window-state-event handler.
    set_maximized(!impl_->maximized);
}
void Window::set_maximized(bool on) {
    QM_ASSERT_MAIN_THREAD();
    if (!impl_->window) return;
    if (on)
        gtk_window_maximize(GTK_WINDOW(impl_->window));
    else
        gtk_window_unmaximize(GTK_WINDOW(impl_->window));
}
void Window::set_fullscreen(bool on) {
    QM_ASSERT_MAIN_THREAD();
    if (!impl_->window) return;
    if (on)
        gtk_window_fullscreen(GTK_WINDOW(impl_->window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
}

Result<void> Window::start_dragging() {
    QM_ASSERT_MAIN_THREAD();
    auto& p = impl_->last_press;
    if (!impl_->window) return fail("the window is gone");
    if (!p.valid) return fail("no mouse press to drag with");
    // Moves the window from the last press recorded on the view by on_mouse_press.
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
    return {};
}

void Window::destroy() {
    QM_ASSERT_MAIN_THREAD();
    if (impl_->window && !impl_->destroyed) {
        // Only the persisted window saves its state, before its widget goes; the destroy handler
        // then emits Destroyed and removes the window from windows.
        if (label_ == kPersistedWindow) app_.impl().save_window_state(*this);
        gtk_widget_destroy(impl_->window);  // the destroy handler unregisters the window
    }
}

}  // namespace quillomar::platform
