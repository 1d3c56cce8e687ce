// The window, its web view, the page's URI scheme and the navigation rules.

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/tempdir.hpp"
#include "kestrum_build_config.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/gtk_drop.hpp"
#include "shell/origin.hpp"
#include "shell/shell.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

// The window's icons, linked from the committed icon set (icons.S).
extern "C" {
extern unsigned char const kestrum_icon_32[], kestrum_icon_32_end[];
extern unsigned char const kestrum_icon_128[], kestrum_icon_128_end[];
}

namespace kestrum::shell {

namespace {

    void finish_plain(WebKitURISchemeRequest* request, guint status, char const* reason)
    {
        GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
        GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
        webkit_uri_scheme_response_set_status(response.get(), status, reason);
        webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // Main thread: answers the web view's requests for the page's files from the asset table.
    void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        char const* uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri || !in_origin(kEmbeddedOrigin, uri)) {
            finish_plain(request, 404, "Not Found");
            return;
        }
        GCharPtr decoded(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
        if (!decoded) {
            finish_plain(request, 404, "Not Found");
            return;
        }
        std::string path = assets::table_path(decoded.get());
        auto const* entry = shell->table->find(path);
        if (!entry) {
            finish_plain(request, 404, "Not Found");
            return;
        }
        auto body = assets::decompress(*entry);
        if (!body) {
            logger()->error("{}", body.error());
            finish_plain(request, 500, "Internal Server Error");
            return;
        }
        auto* bytes = new std::string(std::move(*body));
        GBytes* gbytes = g_bytes_new_with_free_func(
            bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(gbytes))));
        g_bytes_unref(gbytes);
        std::string type(assets::content_type(path));
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), type.substr(0, type.find(';')).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(
            headers, "Content-Security-Policy", std::string(shell->table->content_security_policy()).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    void open_externally(std::string const& uri)
    {
        // The system's handler starts asynchronously; a failure is only logged.
        g_app_info_launch_default_for_uri_async(
            uri.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* uri = static_cast<std::string*>(data);
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                    logger()->warn("cannot open {}: {}", *uri, error ? error->message : "unknown error");
                    g_clear_error(&error);
                }
                delete uri;
            },
            new std::string(uri));
    }

    // Main thread: no frame may leave the page's origin, not even for an empty document (a top
    // frame on about:blank would be a window without the page and its bridge). Links to the
    // web, mail and phone go to the system's handler when the user followed them.
    gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && in_origin(shell->origin, uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        bool followed = webkit_navigation_action_is_user_gesture(action)
            || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (shell->services.url_opener && followed && is_external_link(uri))
            open_externally(uri);
        else
            logger()->debug("refused navigation to {}", uri);
        return TRUE;
    }

    // Main thread: the page never gets a second window.
    GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // Main thread: window.close() from the page or from a WebDriver client ends the program.
    void on_view_close(WebKitWebView*, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        if (shell->window)
            gtk_widget_destroy(shell->window);
    }

    void on_window_destroy(GtkWidget*, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        shell->window = nullptr;
        shell->view = nullptr;
        if (shell->loop)
            g_main_loop_quit(shell->loop);
    }

    // Main thread: the window carries the program's mark in the icon set's two single-density
    // sizes, so the task bar and the window switcher show it (_NET_WM_ICON), and so do the
    // dialogs. GDK sets the property in one request and silently drops images past the X
    // server's request limit, which the double-density image would reach.
    void set_window_icons(GtkWindow* window)
    {
        struct Image {
            unsigned char const* begin;
            unsigned char const* end;
        };
        Image const images[] = {
            { kestrum_icon_32, kestrum_icon_32_end },
            { kestrum_icon_128, kestrum_icon_128_end },
        };
        GList* icons = nullptr;
        for (auto const& image : images) {
            GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
            GError* error = nullptr;
            bool written = gdk_pixbuf_loader_write(
                loader.get(), image.begin, static_cast<gsize>(image.end - image.begin), &error);
            // The loader is closed on every path; its own error counts only after a good write.
            bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
            if (GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr)
                icons = g_list_append(icons, g_object_ref(pixbuf));
            else
                logger()->warn("cannot read a window icon: {}", error ? error->message : "no image");
            g_clear_error(&error);
        }
        gtk_window_set_default_icon_list(icons);
        gtk_window_set_icon_list(window, icons);
        g_list_free_full(icons, g_object_unref);
    }

    void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
    {
        if (event == WEBKIT_LOAD_FINISHED)
            logger()->debug("page loaded: {}", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
    }

    void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
    {
        logger()->error("the web process ended ({}); reloading the page", static_cast<int>(reason));
        webkit_web_view_reload(view);
    }

    // Main thread: a WebDriver session asks for its browsing context; it is the one window.
    WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data)
    {
        return static_cast<Shell*>(data)->view;
    }

    void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        auto* shell = static_cast<Shell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell->config.product_name.c_str());
        webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
    }

}

bool Shell::open(std::string& error)
{
    // The program keeps nothing between runs, the web view's data included.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    web_context = webkit_web_context_new_with_website_data_manager(data.get());
    if (!web_context) {
        error = "the web view cannot be created";
        return false;
    }
    // The embedded page's scheme exists only where the window shows the embedded page.
    if (origin == kEmbeddedOrigin) {
        webkit_web_context_register_uri_scheme(
            web_context, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    }
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
        content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (!view) {
        error = "the web view cannot be created";
        return false;
    }
    install_bridge();

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    install_drop_handling(
        GTK_WIDGET(view), [this](std::string_view event, std::string payload) { emit(event, std::move(payload)); });

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, config.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    set_window_icons(GTK_WINDOW(window));
    gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), config.window.width, config.window.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    // The development server serves the start page at its root only.
    std::string start = std::string(origin) + "/" + (origin == kEmbeddedOrigin ? config.window.url : "");
    webkit_web_view_load_uri(view, start.c_str());
    return true;
}

int Shell::run_loop()
{
    loop = g_main_loop_new(nullptr, FALSE);
    if (window)
        g_main_loop_run(loop);
    return exit_code;
}

void Shell::restart()
{
    // Clean-up first: the window and its web view go, so the web processes end with them.
    if (window)
        gtk_widget_destroy(window);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    // Before the new instance starts, so that nothing of this one is left for it.
    remove_live_temp_dirs();

    std::vector<char*> argv;
    std::string program = executable.empty() ? (arguments.empty() ? "" : arguments[0]) : executable.string();
    for (auto& a : arguments)
        argv.push_back(a.data());
    if (argv.empty())
        argv.push_back(program.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        logger()->error("cannot start a new instance of {}: {}", program, errno_text(rc));
    logger()->flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

}
