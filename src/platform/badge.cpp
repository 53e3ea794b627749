#include "platform/badge.hpp"

#include <gio/gio.h>

#include <utility>

namespace quillomar::platform {

LauncherEntryBadge::LauncherEntryBadge(std::string app_uri) : app_uri_(std::move(app_uri)) {}

std::string LauncherEntryBadge::default_app_uri() { return "application://" QUILLOMAR_BUNDLE_ID ".desktop"; }

void LauncherEntryBadge::set_count(std::int64_t count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    // A signal is queued on the connection and sent by its worker thread: no waiting here.
    g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, "Update",
                                  g_variant_new("(sa{sv})", app_uri_.c_str(), &props), nullptr);
    g_object_unref(bus);
}

}  // namespace quillomar::platform
