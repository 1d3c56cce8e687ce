#pragma once

// Events on their way to the page. Any thread adds to the queue; the main thread takes
// everything queued so far in one go and sends it to the page in one script call, so no
// event is dropped or reordered and a burst of progress events costs one call per
// main-loop turn.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::shell {

class EventQueue {
public:
    using Event = std::pair<std::string, std::string>;

    // Any thread. True when the queue was empty and not yet scheduled: the caller then
    // schedules one take() on the main thread.
    bool push(std::string_view event, std::string payload_json);

    // Main thread. Everything queued so far, oldest first; the next push schedules again.
    std::vector<Event> take();

    // The batch as the JSON text the page's bridge reads: [["name", payload], ...].
    static std::string batch_json(std::vector<Event> const& batch);

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    bool scheduled_ = false;
};

}
