/*
 * Sets the default window icon list from a raw RGBA picture and an optional PNG, with the larger
 * picture placed first.
 */
#include "platform/icon.hpp"

#include <gtk/gtk.h>

#include "platform/native.hpp"

namespace quillomar::platform {

Result<void> set_default_window_icon(const IconImage& small, std::string_view png) {
    // The byte count must match exactly: a 16x16 picture needs 16*16*4 = 1024 bytes.
    if (small.width == 0 || small.height == 0 || small.rgba.size() != std::size_t{small.width} * small.height * 4)
        return fail("the window icon is not a whole RGBA picture");
    // GdkPixbuf keeps the bytes by reference; the picture is constant data that outlives it.
    GList* icons =
        g_list_append(nullptr, gdk_pixbuf_new_from_data(small.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(small.width), static_cast<int>(small.height),
                                                        static_cast<int>(small.width * 4), nullptr, nullptr));
    if (!png.empty()) {
        Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        GError* err = nullptr;
        const bool written =
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &err);
        // Closed in every case, so the loader never complains about an unfinished picture.
        const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &err : nullptr);
        // A failed write or close sets err and leaves the large picture out, so the error branch
        // below returns instead.
        if (written && closed)
            if (GdkPixbuf* big = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                icons = g_list_prepend(icons, g_object_ref(big));
        if (err) {
            std::string text = err->message;
            g_error_free(err);
            // Frees the small pixbuf made above, and the large one when it was added.
            g_list_free_full(icons, g_object_unref);
            return fail("the large window icon cannot be read: " + text);
        }
    }
    gtk_window_set_default_icon_list(icons);  // takes its own references
    // Drops the references this function made, leaving the icons held by GTK alone.
    g_list_free_full(icons, g_object_unref);
    return {};
}

}  // namespace quillomar::platform
