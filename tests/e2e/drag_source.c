/* A stand-in file manager for drop tests: a small window at a fixed place from which the
 * paths given on the command line can be dragged as a URI list.
 *   drag_source X Y PATH... */
#include <gtk/gtk.h>
#include <stdlib.h>

static char** uris;

static void on_get(
    GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time, gpointer user)
{
    (void)widget;
    (void)context;
    (void)info;
    (void)time;
    (void)user;
    gtk_selection_data_set_uris(data, uris);
}

static void on_end(GtkWidget* widget, GdkDragContext* context, gpointer user)
{
    (void)widget;
    (void)context;
    (void)user;
    gtk_main_quit();
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 4)
        return 2;
    uris = g_new0(char*, argc - 2);
    for (int i = 3; i < argc; ++i)
        uris[i - 3] = g_filename_to_uri(argv[i], NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "kestrum drag source");
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 200, 200);
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(NULL, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
