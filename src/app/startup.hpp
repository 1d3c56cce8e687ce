#pragma once

// The embedded application configuration and the start-up thread that builds it.

#include <functional>
#include <string>
#include <vector>

namespace kestrum::startup {

struct WindowConfig {
    std::string label = "main";
    std::string title;
    // The start page, relative to the program's own origin.
    std::string url = "index.html";
    int width = 1200;
    int height = 750;
    bool resizable = false;
};

struct UpdaterConfig {
    std::string endpoint;
    // Base64 text of a minisign public-key file.
    std::string public_key;
    std::string windows_install_mode = "passive";
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    UpdaterConfig updater;
    // The platform operations the page of window `main` may call through the bridge.
    std::vector<std::string> granted;
};

// The values built into this executable.
AppConfig embedded_config();

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack named `name` and waits for it. When the
// thread cannot be created the process stops with "unable to create thread with 8MiB stack"
// and the system's reason; when `build` throws, one line goes to standard error and the
// process exits with code 101. Returns only after `build` has finished normally.
void run_on_config_thread(char const* name, std::function<void()> build);

}
