/*
 * Shows the bridge's two native dialogs, a file or folder picker and a yes/no question, reading
 * their settings from a JSON options object with defaults for missing or mistyped members. Both
 * return at once, and the main thread later hands the result to the done callback: JSON text (a
 * path, a path list or null) for the picker and a bool for the question. Each callback lives in a
 * heap object that is deleted once its response is handled.
 */
#include "shell/gtk_dialogs.hpp"

#include "base/text.hpp"

#include <cctype>

namespace kestrum::shell {

namespace {

    std::string text_option(json::Value const& options, std::string_view key, std::string fallback)
    {
        // The fallback is used when options is not an object, lacks the key, or holds a non-string
        // there.
        auto const* v = options.object() ? options.find(key) : nullptr;
        return v && v->string() ? *v->string() : fallback;
    }

    bool bool_option(json::Value const& options, std::string_view key)
    {
        auto const* v = options.object() ? options.find(key) : nullptr;
        // Only a JSON true counts; the string "true" or the number 1 gives false.
        auto const* b = v ? std::get_if<bool>(&v->data) : nullptr;
        return b && *b;
    }

    // A pattern that matches the extension in any case ("zip" gives "*.[zZ][iI][pP]").
    std::string any_case_pattern(std::string const& extension)
    {
        std::string pattern = "*.";
        for (char c : extension) {
            auto u = static_cast<unsigned char>(c);
            if (std::isalpha(u)) {
                pattern += '[';
                pattern += static_cast<char>(std::tolower(u));
                pattern += static_cast<char>(std::toupper(u));
                pattern += ']';
            } else if (c == '*' || c == '?' || c == '[' || c == ']') {
                // Glob metacharacters are bracketed so they match literally: "t?z" becomes
                // "*.[tT][?][zZ]".
                pattern += '[';
                pattern += c;
                pattern += ']';
            } else {
                pattern += c;
            }
        }
        return pattern;
    }

    // Deleted only by on_open_response; it holds the chooser's reference and the callback.
    struct OpenJob {
        GtkFileChooserNative* chooser;
        bool multiple;
        std::function<void(std::string)> done;
    };

    // Main thread: the picker has closed.
    void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data)
    {
        auto* job = static_cast<OpenJob*>(data);
        // Stays null on cancel, on close, and in single mode when no file came back.
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            std::vector<std::string> paths;
            for (GSList* f = files; f; f = f->next) {
                paths.push_back(text::from_utf8_lossy(static_cast<char*>(f->data)));
                g_free(f->data);
            }
            g_slist_free(files);
            // Multiple mode always answers an array, an empty one included, e.g. ["/a","/b"].
            if (job->multiple) {
                answer.clear();
                answer += '[';
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    if (i)
                        answer += ',';
                    json::write_string(answer, paths[i]);
                }
                answer += "]";
            } else if (!paths.empty()) {
                answer.clear();
                json::write_string(answer, paths.front());
            }
        }
        // The callback runs before the chooser and the job are released, and it receives the
        // answer by value.
        job->done(std::move(answer));
        g_object_unref(job->chooser);
        delete job;
    }

}

void open_dialog(GtkWindow* parent, json::Value const& options, std::function<void(std::string)> done)
{
    bool directory = bool_option(options, "directory");
    bool multiple = bool_option(options, "multiple");
    std::string title = text_option(options, "title", directory ? "Select folders" : "Select a file");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    auto const* filters = options.object() ? options.find("filters") : nullptr;
    if (filters && filters->array()) {
        for (auto const& f : *filters->array()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            // A filter with no name gets an empty one, and it is added even when none of its
            // extensions was usable.
            gtk_file_filter_set_name(filter, text_option(f, "name", "").c_str());
            auto const* extensions = f.object() ? f.find("extensions") : nullptr;
            if (extensions && extensions->array())
                for (auto const& e : *extensions->array())
                    if (e.string())
                        gtk_file_filter_add_pattern(filter, any_case_pattern(*e.string()).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
    }
    auto* job = new OpenJob { chooser, multiple, std::move(done) };
    // The job lives until the response signal fires; the picker does not block, so open_dialog
    // returns before any choice is made.
    g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void ask_dialog(
    GtkWindow* parent, std::string const& message, json::Value const& options, std::function<void(bool)> done)
{
    std::string kind = text_option(options, "kind", "info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
        : kind == "error"                   ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // The message goes through "%s" so percent signs in it are shown rather than read as format
    // directives.
    GtkWidget* dialog
        = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_option(options, "title", "").c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "cancelLabel", "No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "okLabel", "Yes").c_str(), GTK_RESPONSE_YES);
    // No is added first and is the default response, so pressing Enter without choosing answers
    // no.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    auto* job = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // Main thread: the question is answered (closing the dialog counts as no).
            auto* fn = static_cast<std::function<void(bool)>*>(data);
            // Moved out first: destroying the dialog drops this handler and runs the destroy
            // notify, which deletes *fn, so the callable must already live in a local.
            auto answer = std::move(*fn);
            gtk_widget_destroy(GTK_WIDGET(d));
            answer(response == GTK_RESPONSE_YES);
        }),
        job, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
}

}
