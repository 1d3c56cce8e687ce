/*
 * Writes a drag or drop payload as JSON text by hand: the numbers and flags go in as they are, and
 * the paths are escaped.
 */
#include "shell/drop_payload.hpp"

#include "base/json.hpp"

namespace kestrum::shell {

std::string drop_payload(int x, int y, std::vector<DroppedItem> const& items)
{
    std::string out = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"paths\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += "{\"path\":";
        // Paths go through the escaping writer.
        json::write_string(out, items[i].path);
        out += items[i].is_dir ? ",\"isDir\":true}" : ",\"isDir\":false}";
    }
    out += "]}";
    return out;
}

}
