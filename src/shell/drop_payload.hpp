#pragma once

// The payload of the drag-and-drop events the shell sends the page. Dropped files and
// folders reach the page with their local paths, which a web drop does not give it:
//   "native-drag-over"  {"x":..,"y":..,"paths":[{"path":"/a/b","isDir":true},..]}
//   "native-drag-leave" {}
//   "native-drop"       {"x":..,"y":..,"paths":[..]}
// x and y are CSS pixels from the view's top-left corner.

#include <string>
#include <vector>

namespace kestrum::shell {

struct DroppedItem {
    std::string path;
    bool is_dir = false;
};

std::string drop_payload(int x, int y, std::vector<DroppedItem> const& items);

}
