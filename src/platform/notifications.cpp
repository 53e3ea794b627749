/*
 * Connects the process to the freedesktop notification server through libnotify and the session
 * bus. `init` stores the click handler once and starts an asynchronous GetServerInformation call.
 * Its reply reaches `answered`, which sets `available_`, clears `asking_` and wakes callers
 * waiting on `cv_`. `show` checks `available` and then runs `show_here` on the main thread through
 * `invoke`. Each notification carries a heap copy of its identifier, which `on_action` passes to
 * the stored handler when the "default" action fires.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <future>
#include <mutex>

#include "platform/native.hpp"
#include "platform/main_thread.hpp"

namespace quillomar::platform {

namespace {

std::once_flag handler_once;
NotificationClickHandler on_click_handler;  // written once under handler_once, then only read
// on_action checks this flag before it touches on_click_handler, so a click that arrives before
// init has stored a handler is dropped.
std::atomic<bool> handler_set{false};

void print_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// `data` is the identifier string that show_here gave to add_action. Only the "default" action
// reaches the handler; other actions and a null name are ignored.
void on_action(NotifyNotification*, char* action, gpointer data) {
    at_edge("notification click", [&] {
        if (!action || std::string_view(action) != "default") return;
        if (!handler_set.load()) return;
        on_click_handler(*static_cast<std::string*>(data));
    });
}

// Main thread only: libnotify's proxy delivers the server's signals to the main context.
bool show_here(const std::string& identifier, const std::string& title, const std::string& body) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) {
        print_line("[notify] not shown: the notification could not be made");
        return false;
    }
    notify_notification_set_hint_string(n, "sound-name", "message-new-instant");
    notify_notification_set_hint_string(n, "desktop-entry", QUILLOMAR_BUNDLE_ID);
    // The identifier is copied to the heap so it lives as long as the action does; the lambda
    // passed beside it deletes the copy.
    notify_notification_add_action(
        n, "default", "Open", on_action, new std::string(identifier),
        +[](gpointer p) { delete static_cast<std::string*>(p); });
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        print_line("[notify] not shown: " + error_text(error));
        if (error) g_error_free(error);
        // This drops the one reference taken by notify_notification_new, because nothing else
        // keeps a failed notification.
        g_object_unref(n);
        return false;
    }
    // The object has to outlive the notification on screen, or its click is lost; the
    // server's "closed" signal lets it go.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) {
                         // Only this handler is connected with null data, so disconnecting it
                         // makes sure the unref below is scheduled once.
                         g_signal_handlers_disconnect_by_data(self, nullptr);
                         // The unref waits for an idle callback, so the object is not released in
                         // the middle of its own signal emission.
                         g_idle_add(
                             +[](gpointer p) -> gboolean {
                                 g_object_unref(p);
                                 return G_SOURCE_REMOVE;
                             },
                             self);
                     }),
                     nullptr);
    return true;
}

}  // namespace

void DesktopNotifications::init(const std::string& app_name, NotificationClickHandler on_click) {
    // A second init does not call notify_init again, so the first app name stays.
    if (!notify_is_initted()) notify_init(app_name.c_str());
    // call_once keeps the first handler; a handler passed to any later init is dropped.
    std::call_once(handler_once, [&] {
        on_click_handler = std::move(on_click);
        handler_set.store(true);
    });
    {
        std::lock_guard lock(mu_);
        // Only one question runs at a time; answered clears asking_, after which init may ask
        // again.
        if (asking_) return;
        asking_ = true;
    }
    // The same question libnotify asks, without waiting for the bus on the main loop.
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer self) {
            auto* me = static_cast<DesktopNotifications*>(self);
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            // A session bus that cannot be reached counts as no server.
            if (!bus) {
                me->answered(false);
                return;
            }
            g_dbus_connection_call(
                bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
                static_cast<int>(kServerWait.count()), nullptr,
                +[](GObject* source, GAsyncResult* reply, gpointer target) {
                    GVariant* info = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply, nullptr);
                    if (info) g_variant_unref(info);
                    // Any reply that matches "(ssss)" counts as a server, and its contents are
                    // never read. An error or a timeout after kServerWait (10 000 ms) counts as
                    // none.
                    static_cast<DesktopNotifications*>(target)->answered(info != nullptr);
                },
                me);
            g_object_unref(bus);
        },
        this);
}

void DesktopNotifications::answered(bool server) {
    if (!server) print_line("[notify] no notification server; notifications are off");
    {
        // available_ and asking_ change together under mu_, so a waiter in available sees the
        // answer and the end of the question as one step.
        std::lock_guard lock(mu_);
        available_.store(server);
        asking_ = false;
    }
    cv_.notify_all();
}

bool DesktopNotifications::available() const {
    // The answer arrives on the main loop, so waiting here on the main thread would only stall
    // until kServerWait.
    if (on_main_thread()) return available_.load();
    std::unique_lock lock(mu_);
    // After a timeout this returns available_ as it stands, which is false unless answered has
    // stored true.
    cv_.wait_for(lock, kServerWait, [&] { return !asking_; });
    return available_.load();
}

bool DesktopNotifications::show(const std::string& identifier, const std::string& title, const std::string& body) {
    if (!available()) return false;
    try {
        return invoke([&] { return show_here(identifier, title, body); });
    } catch (const std::future_error&) {
        return false;  // the loop has ended: nothing can show it any more
    }
}

DesktopNotifications& desktop_notifications() {
    static DesktopNotifications notifications;
    return notifications;
}

}  // namespace quillomar::platform
