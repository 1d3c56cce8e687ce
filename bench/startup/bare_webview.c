/* The peer of the start-up benchmark: a bare WebKitGTK window of the same size whose page
 * shows the welcome screen's three lines of text at the same place, in the system's own
 * monospace font, with no script, pictures or web fonts. It prints "loaded" when the page
 * has finished loading. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static char const kPage[] = "<!doctype html><html><head><style>"
                            "body{margin:0;background:#1d1d1d;color:#fff}"
                            "div{position:absolute;top:140px;left:0;right:0;text-align:center;"
                            "font-family:monospace;line-height:109.7%}"
                            "p{margin:0;font-size:12px;letter-spacing:-0.24px}"
                            "p.large{margin-bottom:24px;font-size:20px;letter-spacing:-0.4px}"
                            "p.path{margin-bottom:8px}"
                            "</style></head><body><div>"
                            "<p class=large>Welcome, connect your Marrowdene</p>"
                            "<p class=path>Settings &gt; Manage Music &gt; Connect to Marrowdene Kestrum</p>"
                            "<p>Make sure you are on the same Wi-Fi network</p>"
                            "</div></body></html>";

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
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    g_main_loop_run(loop);
    return 0;
}
