/*
 * Runs two session-bus helpers, each on a thread with its own GLib context and private bus
 * connection. One is a notification server that owns org.freedesktop.Notifications and records
 * Notify calls. The other is a listener that records launcher-entry Update signals. In both, the
 * constructor starts serve() and blocks on the condition variable until the thread reports success
 * or failure; the destructor later quits the loop with quit_soon and joins. Callbacks run on the
 * serving thread and hand results to callers through mutex-guarded vectors.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>

#include <chrono>

namespace quillomar::test {

namespace {

// A connection of its own to the session bus, so that its signals and calls run on the
// calling thread's default context rather than on the process's shared bus.
GDBusConnection* own_session_connection() {
    // Errors are dropped, so the caller only sees a null connection.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* conn = nullptr;
    // MESSAGE_BUS_CONNECTION makes the new connection register with the bus, so it gets a unique
    // name and can own names and receive signals.
    if (address)
        conn =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
    g_free(address);
    if (error) g_error_free(error);
    return conn;
}

// Quits a loop from another thread, also when it has not started running yet.
void quit_soon(GMainLoop* loop) {
    // g_main_loop_run clears an earlier quit, so a direct quit before the loop starts would be
    // lost. Invoking through the loop's context defers the quit until the loop dispatches it.
    g_main_context_invoke(
        g_main_loop_get_context(loop),
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
}

// Introspection data for the registered object; calls to its methods reach on_call.
constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

}  // namespace

struct NotificationServerCalls {
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        // Runs on the serving thread. Any method not named below, CloseNotification among them,
        // gets an empty reply.
        auto* self = static_cast<FakeNotificationServer*>(data);
        const std::string m = method;
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "quillomar-tests", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", "sound", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // The &s strings borrow from params and are copied into Shown, while @a{sv} hands back
            // a new reference to the hints that is released below.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            // The `replaces` value is read but not used, so every Notify gets a fresh id.
            FakeNotificationServer::Shown s{0, summary, body, {}, {}};
            const gchar* a;
            while (g_variant_iter_next(actions, "&s", &a)) s.actions.emplace_back(a);
            g_variant_iter_free(actions);
            const gchar* sound = nullptr;
            if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound_name = sound;
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mu_);
                // Ids start at 1 and are assigned under the lock, so concurrent calls get distinct
                // ids in the order they are recorded.
                s.id = ++self->next_id_;
                self->shown_.push_back(s);
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
        } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }
};

FakeNotificationServer::FakeNotificationServer() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    // Blocks until serve() sets owned_ or failed_; ready() then tells the caller which one it was.
    cv_.wait(lock, [&] { return owned_ || failed_; });
}

FakeNotificationServer::~FakeNotificationServer() {
    if (loop_) quit_soon(loop_);
    thread_.join();
}

bool FakeNotificationServer::ready() {
    std::lock_guard lock(mu_);
    return owned_;
}

std::vector<FakeNotificationServer::Shown> FakeNotificationServer::shown() {
    std::lock_guard lock(mu_);
    return shown_;
}

void FakeNotificationServer::click(std::uint32_t id) {
    // Sent without a destination on the server's own connection, so listeners see it coming from
    // the name's owner; the action key is always "default".
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
}

void FakeNotificationServer::serve() {
    GMainContext* ctx = g_main_context_new();
    // Pushed first because the object registration and name-ownership calls below take the
    // thread-default context as the one to run their callbacks in.
    g_main_context_push_thread_default(ctx);
    conn_ = own_session_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable{NotificationServerCalls::on_call, nullptr, nullptr, {}};
    if (conn_)
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
    loop_ = g_main_loop_new(ctx, FALSE);
    if (conn_) {
        // When the name is not acquired, the lost callback sets failed_, which also ends the
        // constructor's wait. Neither callback clears the other's flag.
        g_bus_own_name_on_connection(
            conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer d) {
                auto* self = static_cast<FakeNotificationServer*>(d);
                std::lock_guard lock(self->mu_);
                self->owned_ = true;
                self->cv_.notify_all();
            },
            +[](GDBusConnection*, const gchar*, gpointer d) {
                auto* self = static_cast<FakeNotificationServer*>(d);
                std::lock_guard lock(self->mu_);
                self->failed_ = true;
                self->cv_.notify_all();
            },
            this, nullptr);
    } else {
        std::lock_guard lock(mu_);
        failed_ = true;
        cv_.notify_all();
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (conn_) g_object_unref(conn_);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

struct LauncherEntryCalls {
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* params, gpointer user) {
        auto* self = static_cast<LauncherEntryListener*>(user);
        LauncherEntryListener::Update u;
        u.path = path;
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        // @a{sv} returns a new reference to the properties, which is released after both lookups.
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        u.uri = uri;
        // A missing count key leaves the default of -1, and a missing count-visible leaves visible
        // false.
        g_variant_lookup(props, "count", "x", &u.count);
        gboolean visible = FALSE;
        g_variant_lookup(props, "count-visible", "b", &visible);
        u.visible = visible;
        g_variant_unref(props);
        std::lock_guard lock(self->mu_);
        self->updates_.push_back(std::move(u));
        // Wakes wait_for, which re-checks how many updates have arrived.
        self->cv_.notify_all();
    }
};

LauncherEntryListener::LauncherEntryListener() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    // Returns once serve() has either subscribed or found no bus connection.
    cv_.wait(lock, [&] { return subscribed_ || failed_; });
}

LauncherEntryListener::~LauncherEntryListener() {
    if (loop_) quit_soon(loop_);
    thread_.join();
}

bool LauncherEntryListener::ready() {
    std::lock_guard lock(mu_);
    return subscribed_;
}

std::vector<LauncherEntryListener::Update> LauncherEntryListener::updates() {
    std::lock_guard lock(mu_);
    return updates_;
}

std::vector<LauncherEntryListener::Update> LauncherEntryListener::wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds, so the result can hold fewer than n updates.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_.size() >= n; });
    return updates_;
}

void LauncherEntryListener::serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* conn = own_session_connection();
    loop_ = g_main_loop_new(ctx, FALSE);
    guint id = 0;
    if (conn) {
        // There is no sender, path or argument filter, so Update signals from any sender and
        // object path match.
        id = g_dbus_connection_signal_subscribe(conn, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, LauncherEntryCalls::on_signal, this,
                                                nullptr);
        // A round trip after the subscription: the bus has the match rule before anything is sent.
        GVariant* reply =
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    {
        std::lock_guard lock(mu_);
        (conn ? subscribed_ : failed_) = true;
        cv_.notify_all();
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (conn) {
        // Unsubscribed before the connection is released, on the same thread that subscribed.
        g_dbus_connection_signal_unsubscribe(conn, id);
        g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

}  // namespace quillomar::test
