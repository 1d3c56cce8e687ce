#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace kestrum::shell {

// Takes over drags of files from other programs onto `view` and reports them through
// `emit` (see drop_payload.hpp). Drags inside the page stay the web view's.
void install_drop_handling(GtkWidget* view, std::function<void(std::string_view, std::string)> emit);

}
