/*
 * Publishes a count for the app's launcher entry by emitting an Update signal on the session bus,
 * carrying the entry URI and the count properties. The bus is connected lazily under the mutex on
 * the first set_count, and the connection is tried again on later calls if that fails. The
 * destructor flushes pending signals before dropping the connection.
 */
#include "platform/badge.hpp"

#include <gio/gio.h>

#include <utility>

namespace quillomar::platform {

LauncherEntryBadge::LauncherEntryBadge(std::string app_uri) : app_uri_(std::move(app_uri)) {}

LauncherEntryBadge::~LauncherEntryBadge() {
    if (!bus_) return;
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

std::string LauncherEntryBadge::default_app_uri() { return "application://" QUILLOMAR_BUNDLE_ID ".desktop"; }

void LauncherEntryBadge::set_count(std::int64_t count) {
    std::lock_guard lock(mu_);
    if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Negative counts are sent as 0 and hidden: set_count(-3) sends count 0 with count-visible
    // false, while set_count(5) sends a visible 5.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    // Queued on the connection and written by its worker thread: no waiting here.
    g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kInterface, "Update",
                                  g_variant_new("(sa{sv})", app_uri_.c_str(), &props), nullptr);
}

}  // namespace quillomar::platform
