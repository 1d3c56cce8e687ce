#pragma once

// The curl multi engine: one multi handle whose sockets and timer wait on an io_context, so
// that no thread waits for a reply. It knows nothing of requests: it drives easy handles and
// tells each transfer once when curl is done with it.

#include "http/curl_functions.hpp"

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace kestrum::http {

class Engine {
public:
    // One transfer the engine drives.
    struct Transfer {
        virtual ~Transfer() = default;
        // Called once, on the engine's strand, with curl's result for the transfer.
        virtual void done(CURLcode code) = 0;
    };

    // The program's engine, on the runtime's io_context.
    static Engine& get();

    explicit Engine(boost::asio::io_context& io);
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;
    ~Engine();

    // Runs `job` on the engine's strand, where every curl call of its transfers happens, so
    // curl never sees two threads at once while the io_context's workers share the waiting.
    void post(std::move_only_function<void()> job);

    // On the strand: starts `easy`, held with its transfer until done() has been called.
    void add(CURL* easy, std::shared_ptr<Transfer> transfer);

    // On the strand: continues a transfer that paused.
    void unpause(CURL* easy);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}
