/*
 * Builds the application configuration from constants compiled into the executable, and runs a
 * given build step on a dedicated thread with a larger stack. The calling thread waits for that
 * thread to end, then reads the job record it filled in. An exception from the step becomes exit
 * code 101 with one line on standard error.
 */
#include "app/startup.hpp"

#include "base/fd.hpp"
#include "kestrum_build_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>

namespace kestrum::startup {

AppConfig embedded_config()
{
    AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kAppIdentifier;
    config.window.title = kProductName;
    config.updater.endpoint = std::string("https://") + kUpdateHost + "/builds/manifest.json";
    config.updater.public_key = kUpdaterPublicKey;
    config.granted = {
        "dialog.open",
        "dialog.ask",
        "updater.check",
        "updater.downloadAndInstall",
        "resources.close",
    };
    return config;
}

namespace {

    // The job lives on the caller's stack; it stays valid because the caller joins the thread
    // before returning.
    struct ThreadJob {
        char const* name;
        std::function<void()> build;
        std::string failure;
        bool failed = false;
    };

    void* config_thread_main(void* arg)
    {
        auto* job = static_cast<ThreadJob*>(arg);
        // The thread names itself before it runs the job, so the job sees its name. Names
        // are limited to 15 bytes; a longer one is simply not set.
        pthread_setname_np(pthread_self(), job->name);
        // An exception must not leave this thread: the main thread reports it instead.
        try {
            job->build();
        } catch (std::exception const& e) {
            job->failed = true;
            job->failure = e.what();
        } catch (...) {
            job->failed = true;
            job->failure = "unknown failure";
        }
        return nullptr;
    }

    [[noreturn]] void stop(std::string const& line, int code)
    {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(nullptr);
        // _Exit runs no atexit handlers and flushes no streams, so fflush(nullptr) first flushes
        // every open output stream.
        std::_Exit(code);
    }

}

void run_on_config_thread(char const* name, std::function<void()> build)
{
    ThreadJob job { name, std::move(build), {}, false };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread calls return their error number rather than setting errno, so rc is what errno_text
    // reports. A failed stack-size call skips thread creation.
    int rc = pthread_attr_setstacksize(&attr, kConfigStackSize);
    pthread_t thread {};
    if (rc == 0)
        rc = pthread_create(&thread, &attr, config_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        stop(std::string("unable to create thread with 8MiB stack: ") + errno_text(rc), 101);
    pthread_join(thread, nullptr);
    if (job.failed)
        stop("the generated application context failed during creation: " + job.failure, 101);
}

}
