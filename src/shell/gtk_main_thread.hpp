#pragma once

// The one way work reaches the GTK main thread: every WebKit and GTK call made on behalf
// of another thread goes through here.

#include <functional>

namespace kestrum::shell {

// Runs `fn` on the main thread in a later turn of the main loop; callable from any thread.
void post_to_main(std::function<void()> fn);

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// Marks the calling thread as the main thread; called once at start-up.
void set_main_thread();

}
