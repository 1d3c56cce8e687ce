#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <utility>

using kestrum::shell::EventQueue;

TEST(EventQueue, ManyThreadsLoseNothingAndKeepEachSendersOrder)
{
    // Stands in for the main loop: each scheduled flush is one turn that takes a batch.
    EventQueue queue;
    std::mutex m;
    std::condition_variable cv;
    int posted = 0;
    bool producing = true;
    std::vector<EventQueue::Event> received;
    int turns = 0;
    std::thread main_loop([&] {
        std::unique_lock lock(m);
        while (producing || posted > 0) {
            cv.wait(lock, [&] { return posted > 0 || !producing; });
            if (posted == 0)
                continue;
            --posted;
            lock.unlock();
            auto batch = queue.take();
            lock.lock();
            ++turns;
            received.insert(received.end(), batch.begin(), batch.end());
        }
    });
    constexpr int kSenders = 6;
    constexpr int kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Appended: GCC 12 misreads `"[" + std::string&&` as overlapping copies.
                std::string payload = "[";
                payload.append(std::to_string(s)).append(",").append(std::to_string(i)).append("]");
                if (queue.push("upload-progress", std::move(payload))) {
                    std::lock_guard lock(m);
                    ++posted;
                    cv.notify_one();
                }
            }
        });
    for (auto& t : senders)
        t.join();
    {
        std::lock_guard lock(m);
        producing = false;
        cv.notify_one();
    }
    main_loop.join();

    ASSERT_EQ(received.size(), std::size_t(kSenders * kEach));
    std::map<int, int> next;
    for (auto const& [event, payload] : received) {
        EXPECT_EQ(event, "upload-progress");
        int s = 0, i = 0;
        ASSERT_EQ(std::sscanf(payload.c_str(), "[%d,%d]", &s, &i), 2);
        EXPECT_EQ(i, next[s]) << "sender " << s << " out of order";
        next[s] = i + 1;
    }
    EXPECT_TRUE(queue.take().empty());
    EXPECT_LE(turns, kSenders * kEach);
}

TEST(EventQueue, OneFlushIsScheduledPerBatch)
{
    EventQueue queue;
    EXPECT_TRUE(queue.push("a", "1"));
    EXPECT_FALSE(queue.push("b", "{\"x\":2}"));
    auto batch = queue.take();
    EXPECT_EQ(EventQueue::batch_json(batch), R"([["a",1],["b",{"x":2}]])");
    EXPECT_TRUE(queue.push("c", "null")) << "a push after the take schedules the next turn";
}
