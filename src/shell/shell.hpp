#pragma once

// The desktop shell: one GTK window whose whole content is the web view showing the
// embedded page, and the bridge between that page and the command table.

#include "app/startup.hpp"
#include "app/updater.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "shell/asset_table.hpp"
#include "shell/event_queue.hpp"
#include "shell/origin.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrum::shell {

// Where the window, the bridge and the start-up write their lines.
inline auto logger() { return log::get("kestrum_lib::shell"); }

// The platform services the page may use, registered in this order. The file-system and
// shell services of the permission table are not offered: the page calls neither.
struct Services {
    updater::Settings updater;
    // The URL opener: schemes handed to the system's handler (see origin.hpp).
    bool url_opener = false;
    bool dialogs = false;
};

struct Shell {
    startup::AppConfig config;
    assets::Table const* table = nullptr;
    // The one origin whose page the window shows and whose top frame reaches the bridge:
    // the embedded page's, or in a development-server build the server's.
    std::string_view origin = kEmbeddedOrigin;
    Services services;
    // The executable and arguments this process was started with, read at start-up so that
    // a restart after an update starts the new file, not the replaced one.
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    bool automation = false;

    GMainLoop* loop = nullptr;
    int exit_code = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The web view's process and data, registered with the page's scheme.
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;

    // What every command runs with, its app this window; built once at start.
    Context command_context;

    EventQueue events;

    // Update handles the page holds, by resource id; touched on the main thread only.
    std::map<std::uint32_t, updater::Update> updates;
    std::uint32_t next_resource = 1;

    // Builds the window and its web view and starts loading the page; false with a reason
    // when the web view cannot be made.
    bool open(std::string& error);
    // Runs the main loop until the window is gone; answers the loop's exit code.
    int run_loop();

    // Called from any thread.
    void emit(std::string_view event, std::string payload_json);
    // Runs on the main thread: cleans up, starts a new instance and ends this one with 0.
    [[noreturn]] void restart();

    // Installed by the bridge when the view is made.
    void install_bridge();
    void flush_events();
};

}
