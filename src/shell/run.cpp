#include "shell/run.hpp"

#include "app/command_table.hpp"
#include "base/log.hpp"
#include "base/tempdir.hpp"
#include "shell/gtk_main_thread.hpp"
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

// Development-server builds load the page from a local server, which a release must never do.
#if KESTRUM_DEV_SERVER && defined(NDEBUG)
#error "the development server's page is for development builds only"
#endif

namespace kestrum {

namespace {

    [[noreturn]] void fatal(std::string const& line)
    {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(101);
    }

    std::vector<std::string> own_arguments()
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            args.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    // Main loop: SIGTERM or SIGINT. The temporary folders still in use go first, then the
    // signal ends the process as it would have.
    gboolean on_end_signal(gpointer data)
    {
        int signal = GPOINTER_TO_INT(data);
        remove_live_temp_dirs();
        shell::logger()->flush();
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return G_SOURCE_REMOVE;
    }

    // The folders that ended runs left behind go on a thread of their own at the lowest
    // priority, so the window's start does not wait for them.
    void sweep_stale_temp_dirs()
    {
        std::thread([] {
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            remove_stale_temp_dirs();
        }).detach();
    }

    class GtkApp final : public App {
    public:
        explicit GtkApp(shell::Shell& shell)
            : shell_(shell)
        {
        }
        // Any thread: the shell queues the event for the main thread.
        void emit(std::string_view event, std::string payload_json) override
        {
            shell_.emit(event, std::move(payload_json));
        }
        // Main thread (graceful_restart runs inside dispatch_command).
        [[noreturn]] void restart() override { shell_.restart(); }

    private:
        shell::Shell& shell_;
    };

}

void run()
{
    // 1. The logger; a logger installed before stays in place.
    (void)log::install();
    shell::set_main_thread();

    // The shell lives until the process ends; threads that outlive the loop may still use it.
    auto* shell = new shell::Shell;
    std::error_code ec;
    shell->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    shell->arguments = own_arguments();
#if KESTRUM_DEV_SERVER
    shell->origin = shell::kDevServerOrigin;
#else
    shell->origin = shell::kEmbeddedOrigin;
#endif
    shell->automation = [] {
        char const* v = std::getenv("KESTRUM_AUTOMATION");
        return v && std::string_view(v) == "1";
    }();

    // 2-3. The platform services, in order: self-updater, URL opener, dialogs.
    shell->services.updater = updater::default_settings(shell->executable);
    shell->services.url_opener = true;
    shell->services.dialogs = true;

    // 4. The command handler: the bridge sends every invoke to dispatch_command.
    shell->command_context = program_context(std::make_shared<GtkApp>(*shell));

    // 5. The embedded configuration, on its own thread with a large stack.
    std::optional<assets::Table> table;
    startup::run_on_config_thread("kestrum-config", [&] {
        shell->config = startup::embedded_config();
        auto parsed = assets::embedded();
        if (!parsed)
            throw std::runtime_error(parsed.error());
        if (!parsed->find("/" + shell->config.window.url))
            throw std::runtime_error("the page has no " + shell->config.window.url);
        table.emplace(std::move(*parsed));
    });
    shell->table = &*table;

    // 6. The window, its web view and the main loop. The program's name is its application
    // identifier, so the desktop matches the window (its class) with the desktop entry.
    g_set_prgname(shell->config.identifier.c_str());
    g_set_application_name(shell->config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fatal("error while running the application: cannot open the display");
    gdk_set_program_class(shell->config.identifier.c_str());
    std::string error;
    if (!shell->open(error))
        fatal("error while running the application: " + error);
    g_unix_signal_add(SIGTERM, on_end_signal, GINT_TO_POINTER(SIGTERM));
    g_unix_signal_add(SIGINT, on_end_signal, GINT_TO_POINTER(SIGINT));
    sweep_stale_temp_dirs();
    int code = shell->run_loop();

    // 7. Tasks still running are abandoned: the process ends without tearing them down,
    // but not without removing their temporary folders.
    remove_live_temp_dirs();
    shell::logger()->flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}
