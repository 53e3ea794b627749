#include "menu/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "i18n/i18n.hpp"
#include "ipc/context.hpp"
#include "platform/app.hpp"
#include "platform/labels.hpp"
#include "platform/gobject.hpp"
#include "prefs/window.hpp"
#include "updater/updater.hpp"

namespace quillomar::menu {

namespace {

constexpr std::array<GoRow, 5> kGo{{
    {"go-agent", "Agent", "CmdOrCtrl+1", "/agent"},
    {"go-glint-flow", "Glint Flow", "CmdOrCtrl+2", "/glint-flow"},
    {"go-assets", "Assets", "CmdOrCtrl+3", "/assets-library"},
    {"go-characters", "Characters", "CmdOrCtrl+4", "/characters"},
    {"go-credits", "Credits", "CmdOrCtrl+5", "/credits"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOtherRoutes{{
    {"new-agent-session", "/agent"},
    {"feedback", "/feedback"},
    {"terms", "/tos"},
    {"privacy", "/privacy-policy"},
}};

constexpr std::string_view kCheckUpdates = "check-updates";
constexpr std::string_view kCheckUpdatesEn = "Check for Updates…";
constexpr std::string_view kCheckUpdatesJa = "アップデートを確認…";

// An entry of a submenu: an item (id, title, accelerator) or, with an empty id, the start of
// a new section (GTK draws the separator).
struct Entry {
    std::string_view id, title, accelerator;
    bool standard = false;  // the platform's own item: not routed to `handle`
    bool display_only = false;  // accelerator shown, but the web view keeps the keys
};
constexpr Entry kSeparator{};

std::string action_name(std::string_view id) { return "app." + std::string(id); }

// The window an item acts on: the focused one, else the main window.
platform::Window* target_window(platform::App& app) {
    for (const auto& label : app.window_labels())
        if (auto* w = app.window(label); w && w->has_focus()) return w;
    return app.window(platform::kMainWindow);
}

// The About dialog's version and copyright lines, fixed when the menu is built (so the
// tagline is in the language of that moment).
struct AboutTexts {
    std::string version, copyright;
};
AboutTexts& about_texts() {
    static AboutTexts texts;
    return texts;
}

void show_about(platform::App& app) {
    static GtkWidget* open_dialog = nullptr;
    if (open_dialog) {
        gtk_window_present(GTK_WINDOW(open_dialog));
        return;
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, std::string(config::kProductName).c_str());
    gtk_about_dialog_set_version(about, about_texts().version.c_str());
    gtk_about_dialog_set_copyright(about, about_texts().copyright.c_str());
    // The logo is the app's own window icon, at the size the dialog shows a logo.
    if (GList* icons = gtk_window_get_default_icon_list()) {
        GdkPixbuf* largest = GDK_PIXBUF(icons->data);
        for (GList* i = icons; i; i = i->next)
            if (gdk_pixbuf_get_width(GDK_PIXBUF(i->data)) > gdk_pixbuf_get_width(largest)) largest = GDK_PIXBUF(i->data);
        platform::Owned<GdkPixbuf> logo(gdk_pixbuf_scale_simple(largest, 128, 128, GDK_INTERP_BILINEAR));
        if (logo) gtk_about_dialog_set_logo(about, logo.get());
        g_list_free(icons);
    }
    if (auto* parent = target_window(app)) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent->gtk_window());
    open_dialog = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { open_dialog = nullptr; }), nullptr);
    // Not show_all: that would also show the dialog's empty Credits and License buttons.
    gtk_window_present(GTK_WINDOW(dialog));
}

void editing(platform::App& app, const char* command) {
    if (auto* w = target_window(app); w && w->web_view())
        webkit_web_view_execute_editing_command(w->web_view(), command);
}

// The platform's standard items, mapped onto GTK and WebKit.
const std::map<std::string_view, void (*)(platform::App&)>& standard_actions() {
    static const std::map<std::string_view, void (*)(platform::App&)> table{
        {"about", [](platform::App& app) { show_about(app); }},
        {"quit", [](platform::App& app) { app.exit(0); }},
        {"close-window",
         [](platform::App& app) {
             if (auto* w = target_window(app)) gtk_window_close(w->gtk_window());
         }},
        {"undo", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all", [](platform::App& app) { editing(app, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"fullscreen",
         [](platform::App& app) {
             if (auto* w = target_window(app)) w->set_fullscreen(!w->is_fullscreen());
         }},
        {"minimize",
         [](platform::App& app) {
             if (auto* w = target_window(app)) gtk_window_iconify(w->gtk_window());
         }},
        {"maximize",
         [](platform::App& app) {
             if (auto* w = target_window(app)) w->toggle_maximize();
         }},
    };
    return table;
}

struct Submenu {
    std::string_view title;
    std::vector<Entry> entries;
};

std::vector<Submenu> layout() {
    std::vector<Submenu> bar;
    bar.push_back({"Quillomar",
                   {{"about", "About Quillomar", "", true},
                    {kCheckUpdates, kCheckUpdatesEn, ""},
                    kSeparator,
                    {"settings", "Settings…", "CmdOrCtrl+,"},
                    kSeparator,
                    {"quit", "Quit", "CmdOrCtrl+Q", true}}});
    bar.push_back({"File",
                   {{"new-agent-session", "New Agent Session", "CmdOrCtrl+N"},
                    {"new-window", "New Window", "CmdOrCtrl+Shift+N"},
                    kSeparator,
                    {"close-window", "Close Window", "CmdOrCtrl+W", true}}});
    bar.push_back({"Edit",
                   {{"undo", "Undo", "CmdOrCtrl+Z", true, true},
                    {"redo", "Redo", "CmdOrCtrl+Shift+Z", true, true},
                    kSeparator,
                    {"cut", "Cut", "CmdOrCtrl+X", true, true},
                    {"copy", "Copy", "CmdOrCtrl+C", true, true},
                    {"paste", "Paste", "CmdOrCtrl+V", true, true},
                    {"select-all", "Select All", "CmdOrCtrl+A", true, true}}});
    bar.push_back({"View",
                   {{"reload", "Reload", "CmdOrCtrl+R"},
                    {"back", "Back", "CmdOrCtrl+["},
                    {"forward", "Forward", "CmdOrCtrl+]"},
                    kSeparator,
                    {"zoom-reset", "Actual Size", "CmdOrCtrl+0"},
                    {"zoom-in", "Zoom In", "CmdOrCtrl+="},
                    {"zoom-out", "Zoom Out", "CmdOrCtrl+-"},
                    kSeparator,
                    {"fullscreen", "Toggle Full Screen", "F11", true}}});
    Submenu go{"Go", {}};
    for (const auto& row : kGo) go.entries.push_back({row.id, row.title, row.accelerator});
    bar.push_back(std::move(go));
    bar.push_back({"Window",
                   {{"minimize", "Minimize", "CmdOrCtrl+M", true}, {"maximize", "Maximize", "", true}}});
    bar.push_back({"Help",
                   {{"open-in-browser", "Open Page in Browser", ""},
                    {"feedback", "Send Feedback", ""},
                    kSeparator,
                    {"terms", "Terms of Service", ""},
                    {"privacy", "Privacy Policy", ""}}});
    return bar;
}

void go_to(platform::Window& w, const Site& site, std::string_view route) {
    std::optional<Url> current;
    if (auto parsed = Url::parse(w.url())) current = std::move(*parsed);
    w.navigate(route_url(site, current, route).href());
}

// Finds the check-updates item among a submenu's own entries (its sections included).
bool retitle(GMenuModel* model, const std::string& title) {
    const std::string wanted = action_name(kCheckUpdates);
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* action = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action)) {
            const bool found = wanted == action;
            g_free(action);
            if (found && G_IS_MENU(model)) {
                platform::Owned<GMenuItem> item(g_menu_item_new_from_model(model, i));
                g_menu_item_set_label(item.get(), title.c_str());
                g_menu_remove(G_MENU(model), i);
                g_menu_insert_item(G_MENU(model), i, item.get());
                return true;
            }
        }
        platform::Owned<GMenuModel> section(g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION));
        if (section && retitle(section.get(), title)) return true;
    }
    return false;
}

}  // namespace

std::span<const GoRow> go_table() { return kGo; }

Action action_of(std::string_view id) {
    static const std::map<std::string_view, Action> table{
        {"check-updates", Action::CheckUpdates}, {"settings", Action::Settings},
        {"new-window", Action::NewWindow},       {"back", Action::Back},
        {"forward", Action::Forward},            {"reload", Action::Reload},
        {"zoom-reset", Action::ZoomReset},       {"zoom-in", Action::ZoomIn},
        {"zoom-out", Action::ZoomOut},           {"open-in-browser", Action::OpenInBrowser},
    };
    if (auto it = table.find(id); it != table.end()) return it->second;
    return route_of(id) ? Action::GoTo : Action::Nothing;
}

std::optional<std::string_view> route_of(std::string_view id) {
    for (const auto& row : kGo)
        if (row.id == id) return row.route;
    for (const auto& [other, route] : kOtherRoutes)
        if (other == id) return route;
    return std::nullopt;
}

double next_zoom(Action zoom_action, double stored) {
    switch (zoom_action) {
        case Action::ZoomIn: return std::min(stored + 0.1, 2.0);
        case Action::ZoomOut: return std::max(stored - 0.1, 0.5);
        default: return 1.0;
    }
}

Url route_url(const Site& site, const std::optional<Url>& current, std::string_view route) {
    Url base = current && site.is_app_url(*current) ? *current : site.start_url;
    base.set_path(route);
    base.set_query(std::nullopt);
    base.set_fragment(std::nullopt);
    return base;
}

std::string gtk_accelerator(std::string_view accelerator) {
    static const std::map<std::string_view, std::string_view> keys{
        {",", "comma"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"=", "equal"},
        {"-", "minus"}, {"+", "plus"},
    };
    std::string out;
    while (true) {
        auto plus = accelerator.find('+', 1);  // a key of "+" itself stays the last part
        if (plus == std::string_view::npos) break;
        auto part = accelerator.substr(0, plus);
        accelerator.remove_prefix(plus + 1);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Cmd") out += "<Primary>";
        else if (part == "Shift") out += "<Shift>";
        else if (part == "Alt" || part == "Option") out += "<Alt>";
        else out += "<" + std::string(part) + ">";
    }
    if (auto it = keys.find(accelerator); it != keys.end()) return out + std::string(it->second);
    std::string key(accelerator);
    if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return out + key;
}

Result<void> build(platform::App& app, std::function<void()> new_window) {
    GtkApplication* gapp = app.gtk_application();
    if (!gapp) return fail("no application to attach the menu to");
    if (!app.try_state<MenuState>()) app.manage<MenuState>();
    app.state<MenuState>().new_window = std::move(new_window);
    if (auto* events = app.try_state<ipc::Events>())
        events->on_update_ready([&app](bool ready) { set_update_ready(app, ready); });
    const auto inputs = config::compiled_inputs();
    about_texts() = {inputs.version_text,
                     fmt::format("{}\n© {}", i18n::t("Chat to create viral AI videos.", "チャットでバズるAI動画をつくる。"),
                                 inputs.maker)};
    platform::Owned<GMenu> bar(g_menu_new());
    for (const auto& sub : layout()) {
        platform::Owned<GMenu> menu(g_menu_new());
        platform::Owned<GMenu> section(g_menu_new());
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            section = platform::Owned<GMenu>(g_menu_new());
        };
        for (const auto& e : sub.entries) {
            if (e.id.empty()) {
                close_section();
                continue;
            }
            const std::string id(e.id), action = action_name(e.id), title(e.title);
            platform::Owned<GMenuItem> item(g_menu_item_new(title.c_str(), action.c_str()));
            const std::string accel = e.accelerator.empty() ? "" : gtk_accelerator(e.accelerator);
            if (!accel.empty()) g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
            g_menu_append_item(section.get(), item.get());

            platform::Owned<GSimpleAction> act(g_simple_action_new(id.c_str(), nullptr));
            struct Bound {
                platform::App* app;
                std::string id;
                bool standard;
            };
            g_signal_connect_data(
                act.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* b = static_cast<Bound*>(data);
                    platform::at_edge("menu", [&] {
                        if (!b->standard) return handle(*b->app, b->id);
                        if (auto* fn = standard_actions().at(b->id)) fn(*b->app);
                    });
                }),
                new Bound{&app, id, e.standard},
                +[](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags{});
            g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(act.get()));
            if (!accel.empty() && !e.display_only) {
                std::vector<const char*> accels{accel.c_str()};
                // Zoom In also answers Ctrl with the "+" that Shift+= types.
                if (e.id == "zoom-in") accels.push_back("<Primary>plus");
                accels.push_back(nullptr);
                gtk_application_set_accels_for_action(gapp, action.c_str(), accels.data());
            }
        }
        close_section();
        g_menu_append_submenu(bar.get(), std::string(sub.title).c_str(), G_MENU_MODEL(menu.get()));
    }
    // GTK takes a menu bar only from a registered application: before that, at start-up.
    if (g_application_get_is_registered(G_APPLICATION(gapp))) {
        gtk_application_set_menubar(gapp, G_MENU_MODEL(bar.get()));
    } else {
        g_signal_connect_data(gapp, "startup", G_CALLBACK(+[](GApplication* a, gpointer model) {
                                  gtk_application_set_menubar(GTK_APPLICATION(a), G_MENU_MODEL(model));
                              }),
                              bar.release(), +[](gpointer model, GClosure*) { g_object_unref(model); },
                              G_CONNECT_AFTER);
    }
    return {};
}

void handle(platform::App& app, std::string_view id) {
    const Action action = action_of(id);
    switch (action) {
        case Action::CheckUpdates:
            if (auto* item = app.try_state<updater::MenuItem>(); item && item->choose)
                item->choose();
            else
                app.state<ipc::Events>().show_main();
            return;
        case Action::Settings: prefs::open_window(app); return;
        case Action::NewWindow:
            if (auto& open = app.state<MenuState>().new_window) open();
            return;
        case Action::Nothing: return;
        default: break;
    }
    platform::Window* w = target_window(app);
    if (!w) return;
    switch (action) {
        case Action::Back: w->eval("history.back()"); break;
        case Action::Forward: w->eval("history.forward()"); break;
        case Action::Reload: w->reload(); break;
        case Action::ZoomReset:
        case Action::ZoomIn:
        case Action::ZoomOut: {
            auto& state = app.state<MenuState>();
            std::lock_guard lock(state.zoom_mu);
            state.zoom = next_zoom(action, state.zoom);
            w->set_zoom(state.zoom);
            break;
        }
        case Action::OpenInBrowser: {
            // Only web addresses go to the browser: the Settings page's own address, or
            // anything else a window may show, means nothing to another program.
            auto url = Url::parse(w->url());
            if (url && (url->scheme() == "http" || url->scheme() == "https")) (void)app.opener().open(url->href());
            break;
        }
        case Action::GoTo: go_to(*w, app.state<Site>(), *route_of(id)); break;
        default: break;
    }
}

void set_update_ready(platform::App& app, bool ready) {
    const std::string title(ready ? i18n::t("Restart to Update…", "再起動してアップデート…")
                                  : i18n::t(kCheckUpdatesEn, kCheckUpdatesJa));
    try {
        app.invoke([&app, &title] {
            GMenuModel* bar = gtk_application_get_menubar(app.gtk_application());
            if (!bar) return;
            for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
                platform::Owned<GMenuModel> sub(g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU));
                if (sub) retitle(sub.get(), title);
            }
        });
    } catch (const std::exception&) {
        // The loop has ended: there is no menu to change any more.
    }
}

}  // namespace quillomar::menu
