/*
 * Queues events under one mutex: push appends and says whether a flush must be posted, and take
 * empties the list and clears that flag.
 */
#include "shell/event_queue.hpp"

#include "base/json.hpp"

namespace kestrum::shell {

bool EventQueue::push(std::string_view event, std::string payload_json)
{
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    // A take() is already due and will carry this event.
    if (scheduled_)
        return false;
    scheduled_ = true;
    return true;
}

std::vector<EventQueue::Event> EventQueue::take()
{
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    return std::exchange(events_, {});
}

std::string EventQueue::batch_json(std::vector<Event> const& batch)
{
    std::string list = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i)
            list += ',';
        list += "[";
        json::write_string(list, batch[i].first);
        // The payload goes in unquoted, so it must be JSON already.
        list += "," + batch[i].second + "]";
    }
    return list + "]";
}

}
