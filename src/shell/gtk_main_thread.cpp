#include "shell/gtk_main_thread.hpp"

#include <glib.h>

#include <thread>

namespace kestrum::shell {

namespace {

    std::thread::id main_id;

    gboolean run_posted(gpointer data)
    {
        // Runs on the main thread.
        auto* fn = static_cast<std::function<void()>*>(data);
        (*fn)();
        return G_SOURCE_REMOVE;
    }

    void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}

void post_to_main(std::function<void()> fn)
{
    // An idle source on the default context is always deferred to a later turn, even when
    // posted from the main thread itself; g_main_context_invoke would run it at once there.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool on_main_thread() { return std::this_thread::get_id() == main_id; }

void set_main_thread() { main_id = std::this_thread::get_id(); }

}
