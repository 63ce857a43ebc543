#include "platform/dialogs.hpp"

#include "platform/private/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace quorvel::platform {

namespace {

using Choice = Result<std::optional<std::filesystem::path>>;

// What a dialog's response handler fills in. The posted task and then the dialog's signal connection hold it;
// whichever lets go last without an answer breaks the promise, which the waiting thread reads as a cancel.
template <class T> struct Pending {
    std::promise<T> promise;
    bool answered = false;
    void answer(T value) {
        if (!answered) {
            answered = true;
            promise.set_value(std::move(value));
        }
    }
};

Choice chosen_path(GtkFileChooser* chooser) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
    if (!file)
        return std::optional<std::filesystem::path>();
    GCharPtr path(g_file_get_path(file.get()));
    if (!path) {
        GCharPtr uri(g_file_get_uri(file.get()));
        return fail(std::string("The chosen place is not on this computer's file system: ") +
                    (uri ? uri.get() : "unknown"));
    }
    return std::optional<std::filesystem::path>(std::filesystem::path(path.get()));
}

template <class T> using PendingRef = std::shared_ptr<Pending<T>>;

// One file chooser on screen, owned by itself: it ends when the user answers or when its window goes.
struct ChooserRun {
    PendingRef<Choice> pending;
    GtkFileChooserNative* dialog = nullptr;
    GtkWidget* parent = nullptr;

    void end(Choice choice) {
        pending->answer(std::move(choice));
        g_signal_handlers_disconnect_by_data(dialog, this);
        if (parent)
            g_signal_handlers_disconnect_by_data(parent, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
        delete this;
    }
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* run = static_cast<ChooserRun*>(data);
    run->end(response == GTK_RESPONSE_ACCEPT ? chosen_path(GTK_FILE_CHOOSER(dialog))
                                             : Choice(std::optional<std::filesystem::path>()));
}

void on_chooser_parent_gone(GtkWidget*, gpointer data) {
    static_cast<ChooserRun*>(data)->end(std::optional<std::filesystem::path>());
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
    (*static_cast<PendingRef<bool>*>(data))->answer(response == GTK_RESPONSE_ACCEPT);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

template <class T> void delete_pending(gpointer data, GClosure*) {
    delete static_cast<PendingRef<T>*>(data);
}

// Waits for the main thread's answer; a task dropped unrun breaks the promise, which reads as `dropped`.
template <class T> T wait_for(std::future<T> future, T dropped) {
    try {
        return future.get();
    } catch (std::future_error const&) {
        return dropped;
    }
}

} // namespace

GtkDialogs::GtkDialogs(MainPoster post_main, WindowResolver resolve_window)
    : m_post_main(std::move(post_main)), m_resolve_window(std::move(resolve_window)) {}

namespace {
// The asking window's toplevel. `found` is false when a resolver was given but the window is gone: the
// dialog is then cancelled unshown. Main thread.
GtkWindow* parent_window(GtkDialogs::WindowResolver const& resolve, std::string const& window, bool& found) {
    found = true;
    if (!resolve)
        return nullptr;
    void* native = resolve(window);
    if (!native || !GTK_IS_WINDOW(native)) {
        found = false;
        return nullptr;
    }
    return GTK_WINDOW(native);
}
} // namespace

Choice GtkDialogs::choose(std::string_view window, std::string_view title, bool folder) {
    auto pending = std::make_shared<Pending<Choice>>();
    auto future = pending->promise.get_future();
    m_post_main([resolve = m_resolve_window, window = std::string(window), title = std::string(title), folder,
                 pending = std::move(pending)]() mutable {
        bool found = true;
        GtkWindow* parent = parent_window(resolve, window, found);
        if (!found) {
            pending->answer(std::optional<std::filesystem::path>());
            return;
        }
        // Transient for its window, whose own window group keeps the modal grab away from the others.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent,
            folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE,
            folder ? "_Open" : "_Save", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* run = new ChooserRun{std::move(pending), dialog, parent ? GTK_WIDGET(parent) : nullptr};
        g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), run);
        if (parent)
            g_signal_connect(parent, "destroy", G_CALLBACK(on_chooser_parent_gone), run);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return wait_for<Choice>(std::move(future), std::optional<std::filesystem::path>());
}

Choice GtkDialogs::pick_folder(std::string_view window, std::string_view title) {
    return choose(window, title, true);
}
Choice GtkDialogs::save_path(std::string_view window, std::string_view title) {
    return choose(window, title, false);
}

bool GtkDialogs::ask(std::string_view window, Question const& question) {
    auto pending = std::make_shared<Pending<bool>>();
    auto future = pending->promise.get_future();
    m_post_main([resolve = m_resolve_window, window = std::string(window), question,
                 pending = std::move(pending)]() mutable {
        bool found = true;
        GtkWindow* parent = parent_window(resolve, window, found);
        if (!found) {
            pending->answer(false);
            return;
        }
        // Destroyed with its window, which drops the answer unset: a no.
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), question.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), question.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_question_response),
                              new PendingRef<bool>(std::move(pending)), &delete_pending<bool>,
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    return wait_for<bool>(std::move(future), false);
}

} // namespace quorvel::platform
