/* The peer of the start-up benchmark: a bare WebKitGTK window of the same size showing a
 * blank page. It prints "loaded" when the page has finished loading. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        fprintf(stderr, "loaded\n");
        fflush(stderr);
    }
}

static void on_destroy(GtkWidget* widget, gpointer loop)
{
    (void)widget;
    g_main_loop_quit(loop);
}

int main(void)
{
    gtk_init(NULL, NULL);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(view, 1200, 750);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), loop);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
    g_main_loop_run(loop);
    return 0;
}
