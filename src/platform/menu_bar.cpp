/*
 * Builds the GTK application menu bar from a plain list of submenus and wires each entry to an
 * application action. install_menu_bar turns every item into a GMenuItem that names "app.<id>" and
 * a GSimpleAction whose activate handler either runs a built-in from standard_actions or passes
 * the id to the shared on_item handler. Accelerator strings go through gtk_accelerator before they
 * are shown on the item and, unless display_only, registered with the application.
 * retitle_menu_item later walks the installed bar on the main thread and swaps in a relabeled copy
 * of the item. Standard actions act on menu_target_window.
 */
#include "platform/menu_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <map>
#include <memory>

#include "core/text.hpp"
#include "platform/app.hpp"
#include "platform/native.hpp"
#include "platform/labels.hpp"

namespace quillomar::platform {

namespace {

std::string action_name(std::string_view id) { return "app." + std::string(id); }

// Fixed when the menu bar is installed (so the tagline is in the language of that moment).
AboutTexts& about_texts() {
    static AboutTexts texts;
    return texts;
}

// The static pointer keeps at most one About dialog open: a second request only raises it, and the
// destroy handler clears the pointer so the next request builds a new one.
void show_about(App& app) {
    static GtkWidget* open_dialog = nullptr;
    if (open_dialog) {
        gtk_window_present(GTK_WINDOW(open_dialog));
        return;
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, about_texts().program_name.c_str());
    gtk_about_dialog_set_version(about, about_texts().version.c_str());
    gtk_about_dialog_set_copyright(about, about_texts().copyright.c_str());
    // The logo is the app's own window icon, at the size the dialog shows a logo.
    if (GList* icons = gtk_window_get_default_icon_list()) {
        // Scales from the widest icon; among icons 48 and 256 pixels wide it picks 256. Starting
        // from the list's first element lets a one-icon list work.
        GdkPixbuf* largest = GDK_PIXBUF(icons->data);
        for (GList* i = icons; i; i = i->next)
            if (gdk_pixbuf_get_width(GDK_PIXBUF(i->data)) > gdk_pixbuf_get_width(largest))
                largest = GDK_PIXBUF(i->data);
        Owned<GdkPixbuf> logo(gdk_pixbuf_scale_simple(largest, 128, 128, GDK_INTERP_BILINEAR));
        if (logo) gtk_about_dialog_set_logo(about, logo.get());
        // Only the list container is freed; the pixbufs in it belong to GTK.
        g_list_free(icons);
    }
    // With no focused window and no main window the dialog opens without a parent.
    if (auto* parent = menu_target_window(app)) gtk_window_set_transient_for(GTK_WINDOW(dialog), gtk_window(*parent));
    open_dialog = dialog;
    // Any response, the close button included, destroys the dialog, which in turn clears
    // open_dialog.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { open_dialog = nullptr; }), nullptr);
    // Not show_all: that would also show the dialog's empty Credits and License buttons.
    gtk_window_present(GTK_WINDOW(dialog));
}

void editing(App& app, const char* command) {
    // Does nothing when there is no target window or its view is already gone (web_view is null
    // after destruction).
    if (auto* w = menu_target_window(app); w && web_view(*w))
        webkit_web_view_execute_editing_command(web_view(*w), command);
}

// The desktop's standard items, mapped onto GTK and WebKit.
const std::map<std::string_view, void (*)(App&)>& standard_actions() {
    // The keys are the ids an item marked standard must use: is_standard_menu_item and the
    // activate handler both look them up here.
    static const std::map<std::string_view, void (*)(App&)> table{
        {"about", [](App& app) { show_about(app); }},
        {"quit", [](App& app) { app.exit(0); }},
        {"close-window",
         [](App& app) {
             if (auto* w = menu_target_window(app)) gtk_window_close(gtk_window(*w));
         }},
        {"undo", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](App& app) { editing(app, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"fullscreen",
         [](App& app) {
             // Toggles against the window's current state, so the same item enters and leaves
             // fullscreen.
             if (auto* w = menu_target_window(app)) w->set_fullscreen(!w->is_fullscreen());
         }},
        {"minimize",
         [](App& app) {
             if (auto* w = menu_target_window(app)) gtk_window_iconify(gtk_window(*w));
         }},
        {"maximize",
         [](App& app) {
             if (auto* w = menu_target_window(app)) w->toggle_maximize();
         }},
    };
    return table;
}

// The handler of the items that are not standard, shared by every action of the menu bar.
using ItemHandler = std::function<void(std::string_view)>;

// Finds the item `action` among a submenu's own entries (its sections included).
bool retitle(GMenuModel* model, const std::string& action, const std::string& title) {
    // Checks each entry's action attribute and, match or not, descends into its section link. A
    // match in a model that is not a GMenu cannot be edited, so the search goes on past it.
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* name = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &name)) {
            const bool found = action == name;
            g_free(name);
            if (found && G_IS_MENU(model)) {
                // A GMenu item cannot be relabeled in place: it is copied with its attributes and
                // links, given the new title and put back at the same index, so position and
                // accelerator stay.
                Owned<GMenuItem> item(g_menu_item_new_from_model(model, i));
                g_menu_item_set_label(item.get(), title.c_str());
                g_menu_remove(G_MENU(model), i);
                g_menu_insert_item(G_MENU(model), i, item.get());
                return true;
            }
        }
        Owned<GMenuModel> section(g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION));
        if (section && retitle(section.get(), action, title)) return true;
    }
    return false;
}

}  // namespace

bool is_standard_menu_item(std::string_view id) { return standard_actions().contains(id); }

Window* menu_target_window(App& app) {
    // The first focused window in window_labels order wins; otherwise the main window, which may
    // itself be null.
    for (const auto& label : app.window_labels())
        if (auto* w = app.window(label); w && w->has_focus()) return w;
    return app.window(kMainWindow);
}

// Each part before a '+' becomes a modifier and the rest is the key: "CmdOrCtrl+Shift+N" gives
// "<Primary>", "<Shift>", then "N" lowercased to "<Primary><Shift>n". An unknown modifier such as
// "Super" is written "<Super>".
std::string gtk_accelerator(std::string_view accelerator) {
    static const std::map<std::string_view, std::string_view> keys{
        {",", "comma"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"=", "equal"}, {"-", "minus"}, {"+", "plus"},
    };
    std::string out;
    while (true) {
        // Starting at index 1 lets "Ctrl++" split into "Ctrl" and "+": the next search on "+"
        // finds nothing, and the key maps to "plus", giving "<Primary>plus".
        auto plus = accelerator.find('+', 1);  // a key of "+" itself stays the last part
        if (plus == std::string_view::npos) break;
        auto part = accelerator.substr(0, plus);
        accelerator.remove_prefix(plus + 1);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Cmd")
            out += "<Primary>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt" || part == "Option")
            out += "<Alt>";
        else
            out += "<" + std::string(part) + ">";
    }
    // Punctuation gets GTK's key name, "," becoming "comma"; longer keys such as "F11" pass as
    // written, and only single characters are lowercased.
    if (auto it = keys.find(accelerator); it != keys.end()) return out + std::string(it->second);
    std::string key(accelerator);
    if (key.size() == 1) key[0] = ascii_lower(key[0]);
    return out + key;
}

Result<void> install_menu_bar(App& app, std::span<const Submenu> bar_model, AboutTexts about,
                              std::function<void(std::string_view id)> on_item) {
    GtkApplication* gapp = gtk_application(app);
    if (!gapp) return fail("no application to attach the menu to");
    about_texts() = std::move(about);
    // Lives as long as the process: the actions keep calling it until the loop ends.
    static std::shared_ptr<const ItemHandler> handler;
    handler = std::make_shared<const ItemHandler>(std::move(on_item));
    Owned<GMenu> bar(g_menu_new());
    for (const auto& sub : bar_model) {
        Owned<GMenu> menu(g_menu_new());
        Owned<GMenu> section(g_menu_new());
        // Appends the open section only when it has items, then starts a fresh one, so a leading
        // or repeated separator adds no empty section.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            section = Owned<GMenu>(g_menu_new());
        };
        for (const auto& e : sub.items) {
            if (e.id.empty()) {
                close_section();
                continue;
            }
            // Copied into strings because the views need not be null-terminated.
            const std::string id(e.id), action = action_name(e.id), title(e.title);
            Owned<GMenuItem> item(g_menu_item_new(title.c_str(), action.c_str()));
            const std::string accel = e.accelerator.empty() ? "" : gtk_accelerator(e.accelerator);
            if (!accel.empty()) g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
            g_menu_append_item(section.get(), item.get());

            // Named by the bare id and added to the application's action map, so the item's
            // "app.<id>" resolves to it; a second item with the same id replaces the earlier
            // action.
            Owned<GSimpleAction> act(g_simple_action_new(id.c_str(), nullptr));
            struct Bound {
                App* app;
                std::string id;
                bool standard;
                std::shared_ptr<const ItemHandler> on_item;
            };
            // Each action owns one heap Bound, deleted by the destroy notify when the handler is
            // disconnected.
            g_signal_connect_data(
                act.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* b = static_cast<Bound*>(data);
                    at_edge("menu", [&] {
                        if (!b->standard) {
                            // An empty on_item is checked first, so an item without a handler does
                            // nothing.
                            if (*b->on_item) (*b->on_item)(b->id);
                            return;
                        }
                        // at() throws for an id marked standard that the table lacks; at_edge logs
                        // it instead of letting it reach GLib.
                        if (auto* fn = standard_actions().at(b->id)) fn(*b->app);
                    });
                }),
                new Bound{&app, id, e.standard, handler},
                +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags{});
            g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(act.get()));
            // A display_only accelerator is shown through the "accel" attribute but not
            // registered, so its keys reach the web view. The second accelerator counts only with
            // a first one; the list ends in nullptr as GTK requires.
            if (!accel.empty() && !e.display_only) {
                const std::string also = e.also.empty() ? "" : gtk_accelerator(e.also);
                std::vector<const char*> accels{accel.c_str()};
                if (!also.empty()) accels.push_back(also.c_str());
                accels.push_back(nullptr);
                gtk_application_set_accels_for_action(gapp, action.c_str(), accels.data());
            }
        }
        // Flushes the last section of the submenu.
        close_section();
        g_menu_append_submenu(bar.get(), std::string(sub.title).c_str(), G_MENU_MODEL(menu.get()));
    }
    // GTK takes a menu bar only from a registered application: before that, at start-up.
    if (g_application_get_is_registered(G_APPLICATION(gapp))) {
        // Already registered: the bar is set now. Otherwise the bar's reference moves to a startup
        // handler, connected after so GTK's own startup runs first, and dropped when that handler
        // is disconnected.
        gtk_application_set_menubar(gapp, G_MENU_MODEL(bar.get()));
    } else {
        g_signal_connect_data(
            gapp, "startup", G_CALLBACK(+[](GApplication* a, gpointer model) {
                gtk_application_set_menubar(GTK_APPLICATION(a), G_MENU_MODEL(model));
            }),
            bar.release(), +[](gpointer model, GClosure*) { g_object_unref(model); }, G_CONNECT_AFTER);
    }
    return {};
}

void retitle_menu_item(App& app, std::string_view id, std::string title) {
    try {
        app.invoke([&app, action = action_name(id), &title] {
            GMenuModel* bar = gtk_application_get_menubar(gtk_application(app));
            if (!bar) return;
            // Only the bar's top-level submenus are walked, each searched with its sections; the
            // first match ends the search.
            for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
                Owned<GMenuModel> sub(g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU));
                if (sub && retitle(sub.get(), action, title)) return;
            }
        });
    } catch (const std::exception&) {
        // The loop has ended: there is no menu to change any more.
    }
}

}  // namespace quillomar::platform
