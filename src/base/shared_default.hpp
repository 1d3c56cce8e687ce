#pragma once

// A process-wide value that each new client starts from, such as its time limits; tests
// set it. Read and written from any thread.

#include <mutex>
#include <utility>

namespace kestrum {

template<typename T> class SharedDefault {
public:
    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_ {};
};

}
