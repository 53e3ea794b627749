// The real question dialog under the test display: modal to the main window, plain selectable
// text that scrolls when long, and a refusing default button.
#include <gtk/gtk.h>

#include "display/display_harness.hpp"
#include "platform/question_dialog.hpp"

using namespace quillomar;
using namespace quillomar::platform;
using namespace quillomar::platform::testing;

namespace {

// Runs `fn` once, `ms` milliseconds later, on the main loop. The closure is moved to the heap so
// it outlives this call. The callback deletes it after running and returns G_SOURCE_REMOVE, so the
// timer fires only once.
void after(guint ms, std::function<void()> fn) {
    g_timeout_add(
        ms,
        +[](gpointer d) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(d);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)));
}

// Searches depth-first from `w` itself and returns the first widget whose name matches, or
// nullptr. The loop stops as soon as `found` is set. Only the child list is freed; the widgets are
// borrowed.
GtkWidget* find_named(GtkWidget* w, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(w), name) == 0) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_named(GTK_WIDGET(c->data), name);
    g_list_free(children);
    return found;
}

// Walks every toplevel and keeps the last one that is a visible GtkDialog. It gives nullptr once
// no dialog is shown, which is how the end of the test sees that the question was closed. The main
// window is not a dialog, so it is never picked.
GtkWindow* open_dialog() {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* t = tops; t; t = t->next)
        if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_WINDOW(t->data);
    g_list_free(tops);
    return found;
}

}  // namespace

TEST(QuestionDialog, PlainScrollingTextModalToTheMainWindowAndRefusingByDefault) {
    Harness h;
    // The first line mixes markup tags, an entity, printf directives and the U+202E control
    // character. The 200 echo lines that follow make the text far taller than the dialog, so it
    // has to scroll.
    std::string command = "<b>rm</b> -rf &amp; %s%n \u202Etxt.sh\n";
    for (int i = 0; i < 200; ++i) command += "echo line " + std::to_string(i) + "\n";
    // The trailing 0 is checked below as the default and focused button, which is "Deny", the
    // first of the three labels.
    Question q{"Allow this command?", command, {"Deny", "Always allow in this session", "Allow"}, 0};

    // Answers arrive in call order: 0 from pressing the default button, then nullopt from the
    // second question, which is closed from code.
    std::vector<std::optional<std::size_t>> answers;
    std::string shown_text, default_label, focus_label;
    bool selectable = false, modal = false, transient_to_main = false, scrolls = false;
    std::vector<std::string> shown_buttons;

    // The checks run inside the loop only fill in these locals, which are asserted after run()
    // returns. An ASSERT inside a lambda only leaves that lambda.
    h.run([&] {
        WindowOptions o;
        o.url = "about:blank";
        Window* main = *h.app->create_window("main", o);
        show_question(*h.app, q, [&](std::optional<std::size_t> b) { answers.push_back(b); });
        // The 500 ms wait gives the dialog time to be shown before it is looked up. `main` is
        // captured by value because the outer lambda's local is gone when the timer fires.
        after(500, [&, main] {
            GtkWindow* dlg = open_dialog();
            ASSERT_NE(dlg, nullptr);
            modal = gtk_window_get_modal(dlg);
            transient_to_main = gtk_window_get_transient_for(dlg) == gtk_window(*main);
            GtkWidget* label = find_named(GTK_WIDGET(dlg), "question-message");
            ASSERT_NE(label, nullptr);
            shown_text = gtk_label_get_text(GTK_LABEL(label));
            selectable = gtk_label_get_selectable(GTK_LABEL(label));
            GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(
                GTK_SCROLLED_WINDOW(find_named(GTK_WIDGET(dlg), "question-scroll")));
            // The content scrolls when the adjustment's upper bound exceeds the visible page by
            // more than one pixel.
            scrolls = gtk_adjustment_get_upper(adj) > gtk_adjustment_get_page_size(adj) + 1;
            // The buttons a person can see and press: mapped on the screen, not only added.
            for (gint i = 0; i < 3; ++i)
                if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), i);
                    b && gtk_widget_get_mapped(b))
                    shown_buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
            // The default widget is the button that Enter activates. Its label must be "Deny", and
            // the focused button must be too.
            if (GtkWidget* d = gtk_window_get_default_widget(dlg)) default_label = gtk_button_get_label(GTK_BUTTON(d));
            if (GtkWidget* f = gtk_window_get_focus(dlg); f && GTK_IS_BUTTON(f))
                focus_label = gtk_button_get_label(GTK_BUTTON(f));
            // Pressing the default button (what Enter presses) answers with its index.
            if (GtkWidget* d = gtk_window_get_default_widget(dlg)) gtk_button_clicked(GTK_BUTTON(d));
            // The second question starts only after the first has been answered and given 200 ms
            // to close, so open_dialog later sees only the new one.
            after(200, [&] {
                // A question closed from the other side answers nothing.
                auto close = show_question(*h.app, Question{"Replace this file?", "short", {"Cancel", "Replace"}, 0},
                                           [&](std::optional<std::size_t> b) { answers.push_back(b); });
                // `close` is captured by value because the callable must still exist when this
                // timer fires.
                after(300, [&, close] {
                    close();
                    after(200, [&] {
                        // After close() runs, no visible dialog may remain, and the callback has
                        // added nullopt to `answers`.
                        EXPECT_EQ(open_dialog(), nullptr);
                        h.finish();
                    });
                });
            });
        });
    });

    EXPECT_TRUE(modal);
    EXPECT_TRUE(transient_to_main);
    // The label must hold exactly visible_text(command). The next check pins the start of the
    // text: tags and entities stay as typed, and the control character shows as the literal
    // marker.
    EXPECT_EQ(shown_text, visible_text(command));
    EXPECT_TRUE(shown_text.starts_with("<b>rm</b> -rf &amp; %s%n <U+202E>txt.sh\n")) << "markup shows literally";
    EXPECT_TRUE(selectable);
    EXPECT_TRUE(scrolls) << "a long command scrolls";
    EXPECT_EQ(shown_buttons, q.buttons);
    EXPECT_EQ(default_label, "Deny");
    EXPECT_EQ(focus_label, "Deny");
    EXPECT_EQ(answers, (std::vector<std::optional<std::size_t>>{0, std::nullopt}));
}
