// WebKitGTK version differences, each in one small named shim.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace quillomar::platform::compat {

// Since 2.40 a download's destination is a file path; before, a file URI.
inline std::string download_destination(const std::string& path) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    return path;
#else
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : path;
    g_free(uri);
    return out;
#endif
}

// On an X screen without a compositing manager, a menu or window that closes over a web view
// exposes it: GTK 3 repaints the area with the window's background, while the view in
// accelerated compositing mode shows its frames apart from GTK's repaint and draws nothing
// there until its next frame. Such screens get the view drawn through GTK instead.
inline void keep_exposed_areas_drawn(WebKitSettings* settings) {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen && !gdk_screen_is_composited(screen))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The reply-capable message handler with a world name exists since 2.40.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed for the command channel"
#endif

}  // namespace quillomar::platform::compat
