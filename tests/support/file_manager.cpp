#include "support/file_manager.hpp"

#include <gio/gio.h>

#include <future>

namespace quillomar::test {

FakeFileManager::FakeFileManager() {
    std::promise<void> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, &up] {
        // Pushing ctx_ before registering makes GDBus dispatch the ShowItems calls to this
        // thread's loop rather than the global default context.
        g_main_context_push_thread_default(ctx_);
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only method_call is set, and it does not check the method name, since the interface
        // declares ShowItems alone.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* inv, gpointer data) {
                auto* self = static_cast<FakeFileManager*>(data);
                GVariantIter* iter = nullptr;
                const gchar* startup = nullptr;
                // The startup string is borrowed from params, while the array iterator is newly
                // allocated and freed below.
                g_variant_get(params, "(as&s)", &iter, &startup);
                const gchar* uri = nullptr;
                while (g_variant_iter_next(iter, "&s", &uri)) {
                    std::lock_guard lock(self->mu);
                    self->shown.emplace_back(uri);
                }
                g_variant_iter_free(iter);
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* r =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Set when RequestName produced any reply; the reply's value is not read.
        acquired = r != nullptr;
        if (r) g_variant_unref(r);
        g_dbus_node_info_unref(info);
        up.set_value();
        g_main_loop_run(loop_);
        g_object_unref(bus);
        g_main_context_pop_thread_default(ctx_);
    });
    ready.wait();
}

FakeFileManager::~FakeFileManager() {
    g_main_context_invoke(
        ctx_,
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // Joined before the unrefs because the thread keeps using ctx_ until its loop returns and it
    // pops the context.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

}  // namespace quillomar::test
