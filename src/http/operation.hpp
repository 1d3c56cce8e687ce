#pragma once

// One hop of an exchange in flight: its easy handle, the reply as curl hands it over (the
// header and write callbacks), and the coroutine that waits for it.

#include "http/body_stream.hpp"
#include "http/curl_functions.hpp"
#include "http/engine.hpp"
#include "http/tls_hook.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kestrum::http {

// What one hop came to.
struct Outcome {
    CURLcode code = CURLE_OK;
    bool final_headers = false;
    // A redirect reply: its headers were read and the hop stopped there.
    bool redirect = false;
    long status = 0;
    std::string content_type;
    std::string location;
    std::string body;
    bool body_cut = false;
    // A 2xx body longer than the operation's limit: not read on.
    bool body_too_long = false;
    // curl's words for a hop that did not end well; empty when it did.
    std::string cause;
};

// The coroutine waiting for one hop, whatever its handler type.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Outcome outcome) = 0;
};

// A 2xx body on its way to a sink (see BodySink): curl's stretches gather in `pending`
// while the sink writes the previous ones, and the transfer pauses when `pending` is full.
struct SinkStream {
    std::shared_ptr<BodySink> target;
    std::string pending;
    // The buffer of the write in flight, kept for the next so that a long body costs the
    // same two allocations as a short one.
    std::string spare;
    std::uint64_t received = 0;
    bool writing = false;
    bool paused = false;
    // Set once a write failed: the sink's error, which becomes the hop's cause.
    std::optional<std::string> error;
    // curl's result, held back while a write is in flight, so that the waiting coroutine
    // resumes only when the sink has everything.
    std::optional<CURLcode> done_code;
};

// One hop in flight. The engine holds it from the moment it is added until curl is done with
// it; the file reads hold it too.
struct Operation final : Engine::Transfer, std::enable_shared_from_this<Operation> {
    explicit Operation(Engine& engine)
        : engine(engine)
    {
    }
    ~Operation() override;

    // The engine is done with the hop: the waiting coroutine gets its outcome, once the
    // sink has taken the last of the body.
    void done(CURLcode code) override;
    void complete(CURLcode code);

    Engine& engine;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool read_success_body = true;
    std::size_t body_limit = 0;
    TlsTrust tls;
    bool finished = false;

    // The reply as it arrives.
    Outcome outcome;

    // The body in memory (curl sends it itself) or in pieces (see body_stream.hpp).
    std::string memory_body;
    BodyStream body;
    SinkStream sink;

    std::unique_ptr<Waiter> waiter;
};

// curl's header and write callbacks; `user` is the Operation.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);

// Starts the hop on its engine and waits for its outcome without blocking a thread; resumes
// on the caller's executor.
[[nodiscard]] boost::asio::awaitable<Outcome> run(std::shared_ptr<Operation> op);

}
