// The smallest WebKitGTK 4.1 program that opens a window and loads one address: the baseline
// that bench_startup compares the app's start-up with. Its view gets the app's compositing
// setting, so both draw the same way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/native.hpp"

namespace {

std::string address;

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "startup-minimal");
    WebKitSettings* settings = webkit_settings_new();
    quillomar::platform::compat::keep_exposed_areas_drawn(settings);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: startup_minimal URL\n");
        return 2;
    }
    address = argv[1];
    GtkApplication* app = gtk_application_new("app.quillomar.bench.minimal", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
