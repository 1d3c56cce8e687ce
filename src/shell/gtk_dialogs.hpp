#pragma once

// The dialog service: the file and folder pickers and the yes/no question. Both are
// asynchronous; `done` runs on the main thread once the user has answered.

#include "base/json.hpp"

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace kestrum::shell {

// options: {multiple, directory, filters: [{name, extensions: [...]}], title}. `done` gets
// the answer as JSON: null when cancelled, a path, or an array of paths when `multiple`.
void open_dialog(GtkWindow* parent, json::Value const& options, std::function<void(std::string)> done);

// options: {title, kind ("warning", "error", "info"), okLabel, cancelLabel}. `done` gets
// true when the user chose the ok button.
void ask_dialog(
    GtkWindow* parent, std::string const& message, json::Value const& options, std::function<void(bool)> done);

}
