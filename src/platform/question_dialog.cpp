/*
 * Builds and runs a modal GTK question dialog whose title, message and button labels are all plain
 * text. `show_question` posts the work to the main thread and shares one `Asked` record among the
 * posted builder, the dialog's "response" and "destroy" handlers and the returned close function.
 * `Asked::finish` lets only the first of these call `done`. `visible_text` cleans the title and
 * message so that hidden characters show as "<U+XXXX>", and `build_question` lays out the icon,
 * the bold heading, the scrolling message and the buttons.
 */
#include "platform/question_dialog.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/app.hpp"
#include "platform/native.hpp"
#include "platform/main_thread.hpp"

namespace quillomar::platform {

namespace {

constexpr int kMaxMessageHeight = 320;  // logical pixels before the message scrolls

// Line feed and tab stay so that messages keep their layout. Every other C0 control, the range
// 0x7F–0x9F, the soft hyphen and the listed format ranges are hidden; for example, U+202E becomes
// "<U+202E>".
bool is_hidden_char(char32_t c) {
    if (c == '\n' || c == '\t') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// Owns the dialog's side of one question; `done` runs at most once, on the main thread.
struct Asked {
    GtkWidget* dialog = nullptr;
    // This is set by the returned close function; the posted builder checks it and skips building
    // when it is true.
    bool closed = false;
    QuestionDone done;

    // `done` is moved out and cleared before it runs, so a later call finds it empty. This happens
    // when the response handler destroys the dialog and the destroy handler calls finish again.
    void finish(std::optional<std::size_t> button) {
        if (!done) return;
        auto fn = std::move(done);
        done = nullptr;
        at_edge("question", [&] { fn(button); });
    }
    // Never shown (the loop ended first): the question still gets its answer.
    ~Asked() { finish(std::nullopt); }
};

using AskedRef = std::shared_ptr<Asked>;

// Each signal connection owns one heap AskedRef, and GLib calls this when the handler goes away,
// which releases that share.
void drop_ref(gpointer data, GClosure*) { delete static_cast<AskedRef*>(data); }

}  // namespace

std::string visible_text(std::string_view text) {
    // Invalid bytes are replaced first, so the decode loop only walks valid UTF-8.
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto [cp, len, ok] = utf8::decode(valid, i);
        if (is_hidden_char(cp))
            out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(cp));
        else
            out.append(valid, i, len);
        i += len;
    }
    return out;
}

GtkWidget* build_question(GtkWindow* parent, const Question& question) {
    GtkWidget* dialog = gtk_dialog_new();
    GtkWindow* window = GTK_WINDOW(dialog);
    const std::string title = visible_text(question.title);
    gtk_window_set_title(window, title.c_str());
    if (parent) {
        gtk_window_set_transient_for(window, parent);
        gtk_window_set_destroy_with_parent(window, TRUE);
    }
    gtk_window_set_modal(window, TRUE);
    // The width is 560 pixels; -1 leaves the height to the content.
    gtk_window_set_default_size(window, 560, -1);
    gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    // Plain text everywhere: set_text never reads markup, and nothing is a format string.
    GtkWidget* heading = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(heading), title.c_str());
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(heading), bold);
    pango_attr_list_unref(bold);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);

    GtkWidget* message = gtk_label_new(nullptr);
    gtk_widget_set_name(message, "question-message");
    gtk_label_set_text(GTK_LABEL(message), visible_text(question.message).c_str());
    gtk_label_set_selectable(GTK_LABEL(message), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 70);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_label_set_yalign(GTK_LABEL(message), 0);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_name(scroll, "question-scroll");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // With natural height passed up, the scroll area grows with the text until kMaxMessageHeight
    // (320) and scrolls beyond that.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), kMaxMessageHeight);
    gtk_container_add(GTK_CONTAINER(scroll), message);
    gtk_box_pack_start(GTK_BOX(column), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);

    GtkWidget* default_button = nullptr;
    for (std::size_t i = 0; i < question.buttons.size(); ++i) {
        // Labels are plain text too (no mnemonics).
        GtkWidget* button = gtk_button_new_with_label(question.buttons[i].c_str());
        // The response id is the button index, which lets the response handler map it back to
        // buttons[i]. GTK's own responses, such as closing the window, are negative.
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
        gtk_widget_show(button);
        // If default_button is past the end of the list, it matches no index, and no default or
        // focus is set.
        if (i == question.default_button) default_button = button;
    }
    if (default_button) {
        gtk_widget_set_can_default(default_button, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(question.default_button));
        gtk_window_set_default(window, default_button);
        gtk_window_set_focus(window, default_button);
    }
    // Only the content row is shown here; the dialog itself appears through gtk_window_present in
    // show_question.
    gtk_widget_show_all(row);
    return dialog;
}

std::function<void()> show_question(App& app, Question question, QuestionDone done) {
    // The builder, both signal handlers and the close function each hold a share. When the last
    // share is released, ~Asked gives `done` nothing if it has not run yet.
    auto asked = std::make_shared<Asked>();
    asked->done = std::move(done);
    post([&app, question = std::move(question), asked]() mutable {
        if (asked->closed) return;  // closed before it was shown: `done` gets nothing
        GtkWindow* parent = nullptr;
        // Modal to the main window while it is on screen; a hidden window cannot hold a dialog.
        if (Window* main = app.window("main"); main && main->is_visible()) parent = gtk_window(*main);
        GtkWidget* dialog = build_question(parent, question);
        asked->dialog = dialog;
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                  auto& a = *static_cast<AskedRef*>(data);
                                  // A button gives its index, and any negative response, such as a
                                  // window close, gives nullopt.
                                  a->finish(response >= 0
                                                ? std::optional<std::size_t>(static_cast<std::size_t>(response))
                                                : std::nullopt);
                                  // Destroying the dialog fires the destroy handler, whose finish
                                  // finds `done` already taken.
                                  gtk_widget_destroy(GTK_WIDGET(d));
                              }),
                              new AskedRef(asked), drop_ref, GConnectFlags(0));
        g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                  auto& a = *static_cast<AskedRef*>(data);
                                  // This is cleared so that the close function does not destroy a
                                  // dialog that is already gone.
                                  a->dialog = nullptr;
                                  a->finish(std::nullopt);
                              }),
                              new AskedRef(asked), drop_ref, GConnectFlags(0));
        gtk_window_present(GTK_WINDOW(dialog));
    });
    // The close function runs on the main thread. If the builder has not run yet, `closed` stops
    // it; if the dialog is open, destroying it delivers nullopt through the destroy handler.
    return [asked] {
        post([asked] {
            asked->closed = true;
            if (asked->dialog) gtk_widget_destroy(asked->dialog);
        });
    };
}

}  // namespace quillomar::platform
