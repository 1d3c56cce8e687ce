/*
 * Takes over drags of files from other programs onto the web view and reports them through emit as
 * drag-over, drag-leave and drop events. The four signal handlers share one DropState per view,
 * which follows one drag context at a time. The URI list is requested once per drag, and the paths
 * it yields are reused by every later motion and by the drop. A drop that comes before the list
 * arrives is completed when the data arrives.
 */
#include "shell/gtk_drop.hpp"

#include "base/text.hpp"
#include "shell/drop_payload.hpp"

#include <vector>

namespace kestrum::shell {

namespace {

    // Each event is named by its first argument and carries drop_payload's JSON for the pointer
    // position and items.
    struct DropState {
        std::function<void(std::string_view, std::string)> emit;
        GdkAtom uri_list = GDK_NONE;
        // The drag in progress, as GTK names it; only compared, never dereferenced.
        GdkDragContext* drag = nullptr;
        // requested: the URI list was asked for in this drag; have_items: it has arrived.
        bool requested = false;
        bool have_items = false;
        // Set when the drop came before the data, so on_data completes the drop.
        bool dropping = false;
        // The last pointer position, which on_data uses for its payload.
        int x = 0;
        int y = 0;
        std::vector<DroppedItem> items;
    };

    // False hands the drag to the web view: page-internal drags, and drags without a URI list.
    bool offers_files(DropState const& state, GdkDragContext* context)
    {
        // A drag that started inside this program belongs to the page.
        if (gtk_drag_get_source_widget(context))
            return false;
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
            if (GDK_POINTER_TO_ATOM(t->data) == state.uri_list)
                return true;
        return false;
    }

    // Motion events of the same drag keep the cached items, so motion, motion, drop asks for the
    // data only once; a new context starts from empty.
    void begin(DropState& state, GdkDragContext* context)
    {
        if (state.drag == context)
            return;
        state.drag = context;
        state.requested = false;
        state.have_items = false;
        state.dropping = false;
        state.items.clear();
    }

    // The signal handlers below run on the main thread, before the web view's own.
    gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
    {
        auto& state = *static_cast<DropState*>(data);
        if (!offers_files(state, context))
            return FALSE;
        begin(state, context);
        state.x = x;
        state.y = y;
        if (!state.requested) {
            state.requested = true;
            gtk_drag_get_data(widget, context, state.uri_list, time);
        } else if (state.have_items) {
            state.emit("native-drag-over", drop_payload(x, y, state.items));
        }
        // Returning TRUE claims the drag, so the web view's own handler does not see it.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data)
    {
        auto& state = *static_cast<DropState*>(data);
        // The drag is kept, because GTK also sends drag-leave just before drag-drop, and the drop
        // still needs the cached items.
        if (state.drag != context)
            return;
        g_signal_stop_emission_by_name(widget, "drag-leave");
        state.emit("native-drag-leave", "{}");
    }

    gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
    {
        auto& state = *static_cast<DropState*>(data);
        if (!offers_files(state, context))
            return FALSE;
        begin(state, context);
        state.dropping = true;
        state.x = x;
        state.y = y;
        if (state.have_items) {
            state.emit("native-drop", drop_payload(x, y, state.items));
            gtk_drag_finish(context, TRUE, FALSE, time);
            // Cleared so that a later drag reusing this context pointer starts fresh.
            state.drag = nullptr;
        } else if (!state.requested) {
            state.requested = true;
            gtk_drag_get_data(widget, context, state.uri_list, time);
        }
        return TRUE;
    }

    void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
        gpointer data)
    {
        auto& state = *static_cast<DropState*>(data);
        if (state.drag != context)
            return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        state.items.clear();
        gchar** uris = gtk_selection_data_get_uris(selection);
        // uris may be null; URIs without a local file name are skipped.
        for (gchar** u = uris; u && *u; ++u) {
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (!path)
                continue;
            state.items.push_back({ text::from_utf8_lossy(path), g_file_test(path, G_FILE_TEST_IS_DIR) != FALSE });
            g_free(path);
        }
        g_strfreev(uris);
        state.have_items = true;
        if (state.dropping) {
            state.emit("native-drop", drop_payload(state.x, state.y, state.items));
            gtk_drag_finish(context, TRUE, FALSE, time);
            state.drag = nullptr;
        } else {
            state.emit("native-drag-over", drop_payload(state.x, state.y, state.items));
        }
    }

}

void install_drop_handling(GtkWidget* view, std::function<void(std::string_view, std::string)> emit)
{
    // The view owns the state through its object data, which deletes it with the view.
    auto* state = new DropState;
    state->emit = std::move(emit);
    state->uri_list = gdk_atom_intern_static_string("text/uri-list");
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
    g_object_set_data_full(
        G_OBJECT(view), "kestrum-drop", state, [](gpointer p) { delete static_cast<DropState*>(p); });
}

}
