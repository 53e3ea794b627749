/*
 * Builds GTK folder-picker and message dialogs on the main thread and turns their single response
 * into a callback, with blocking wrappers for worker threads. Each async call posts a task that
 * creates a modal dialog and heap-allocates a Pending holding the callback. The response handler
 * moves the callback out, destroys the dialog and calls it. The closure's destroy notify, run when
 * the handler is dropped, answers nothing if no response came and frees the Pending. The blocking
 * forms wrap the callback around a shared promise and wait on its future.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "platform/app.hpp"
#include "platform/main_thread.hpp"
#include "platform/native.hpp"

namespace quillomar::platform {
namespace {

constexpr const char* kMainThreadText = "a dialog cannot be awaited on the main thread";

// Null before the GtkApplication exists or when no window is active; the dialog is then created
// without a parent.
GtkWindow* parent_window(App& app) {
    GtkApplication* gapp = gtk_application(app);
    if (!gapp) return nullptr;
    return gtk_application_get_active_window(gapp);
}

// Unlisted kinds, Info included, fall back to an information message.
GtkMessageType message_type(MessageDialogOptions::Kind k) {
    switch (k) {
        case MessageDialogOptions::Kind::Warning: return GTK_MESSAGE_WARNING;
        case MessageDialogOptions::Kind::Error: return GTK_MESSAGE_ERROR;
        case MessageDialogOptions::Kind::Question: return GTK_MESSAGE_QUESTION;
        default: return GTK_MESSAGE_INFO;
    }
}

template <class T>
struct Pending {
    std::function<void(T)> done;
};

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(App& app) : app_(app) {}

    void pick_folder_async(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) override {
        post([this, title = std::move(title), done = std::move(done)]() mutable {
            GtkWidget* dlg =
                gtk_file_chooser_dialog_new(title.c_str(), parent_window(app_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                            "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
            // Freed only by the destroy notify below, which also runs when the dialog is destroyed
            // unanswered.
            auto* p = new Pending<std::optional<std::filesystem::path>>{std::move(done)};
            g_signal_connect_data(
                dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                    auto* pend = static_cast<Pending<std::optional<std::filesystem::path>>*>(data);
                    std::optional<std::filesystem::path> out;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                            out = std::filesystem::path(f);
                            g_free(f);
                        }
                    }
                    // Moved out and cleared before gtk_widget_destroy, so the destroy notify,
                    // which runs once the dialog and its handler are gone, finds no callback and
                    // never answers a second time.
                    auto answer = std::move(pend->done);
                    pend->done = nullptr;
                    gtk_widget_destroy(GTK_WIDGET(d));
                    if (answer) at_edge("dialog", [&] { answer(std::move(out)); });
                }),
                p,
                +[](gpointer data, GClosure*) {
                    auto* pend = static_cast<Pending<std::optional<std::filesystem::path>>*>(data);
                    // Destroyed without an answer (the app quit): count it as cancelled.
                    if (pend->done) at_edge("dialog", [&] { pend->done(std::nullopt); });
                    delete pend;
                },
                GConnectFlags(0));
            gtk_widget_show(dlg);
        });
    }

    void message_async(MessageDialogOptions options, std::function<void(std::optional<std::size_t>)> done) override {
        post([this, options = std::move(options), done = std::move(done)]() mutable {
            GtkWidget* dlg = gtk_message_dialog_new(parent_window(app_), GTK_DIALOG_MODAL, message_type(options.kind),
                                                    GTK_BUTTONS_NONE, "%s", options.title.c_str());
            if (!options.text.empty())
                gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", options.text.c_str());
            // Example: buttons {"Save", "Discard"} get response ids 0 and 1; the empty case still
            // gets one button so the dialog can be answered.
            if (options.buttons.empty()) options.buttons.push_back("OK");
            for (std::size_t i = 0; i < options.buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(dlg), options.buttons[i].c_str(), static_cast<gint>(i));
            auto* p = new Pending<std::optional<std::size_t>>{std::move(done)};
            g_signal_connect_data(
                dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                    auto* pend = static_cast<Pending<std::optional<std::size_t>>*>(data);
                    std::optional<std::size_t> out;
                    // Button indexes are the response ids 0 to n-1; closing by Escape or by the
                    // window manager gives a negative GTK response id, read as dismissed.
                    if (response >= 0) out = static_cast<std::size_t>(response);
                    auto answer = std::move(pend->done);
                    pend->done = nullptr;
                    gtk_widget_destroy(GTK_WIDGET(d));
                    if (answer) at_edge("dialog", [&] { answer(out); });
                }),
                p,
                +[](gpointer data, GClosure*) {
                    auto* pend = static_cast<Pending<std::optional<std::size_t>>*>(data);
                    if (pend->done) at_edge("dialog", [&] { pend->done(std::nullopt); });
                    delete pend;
                },
                GConnectFlags(0));
            gtk_widget_show(dlg);
        });
    }

private:
    App& app_;
};

}  // namespace

Result<std::optional<std::filesystem::path>> Dialogs::pick_folder(std::string title) {
    // The dialog is built by a task posted to the main thread, so waiting here on that thread
    // would keep that task from ever running.
    if (on_main_thread()) return fail(kMainThreadText);
    // Held by shared_ptr because std::function needs a copyable callable and a promise cannot be
    // copied.
    auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto fut = promise->get_future();
    pick_folder_async(std::move(title),
                      [promise](std::optional<std::filesystem::path> p) { promise->set_value(std::move(p)); });
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return fail("the dialog was closed without an answer");
    }
}

Result<std::optional<std::size_t>> Dialogs::message(MessageDialogOptions options) {
    if (on_main_thread()) return fail(kMainThreadText);
    auto promise = std::make_shared<std::promise<std::optional<std::size_t>>>();
    auto fut = promise->get_future();
    message_async(std::move(options), [promise](std::optional<std::size_t> i) { promise->set_value(i); });
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return fail("the dialog was closed without an answer");
    }
}

std::unique_ptr<Dialogs> make_gtk_dialogs(App& app) { return std::make_unique<GtkDialogs>(app); }

}  // namespace quillomar::platform
