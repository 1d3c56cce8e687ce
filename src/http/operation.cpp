#include "http/operation.hpp"

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "http/redirect.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestrum::http {

namespace {

    // Bytes of a failure body read past the quoted part, so that the quote, cut after
    // decoding, still ends on a whole character.
    constexpr std::size_t kQuoteSlack = 16;

    std::string_view trim_ows(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
            s.remove_suffix(1);
        return s;
    }

    // What a sink may have waiting beside the stretch it writes.
    constexpr std::size_t kSinkBuffer = 1 << 20;

    // Runs on the strand: hands what is pending to the sink, on the blocking pool. When the
    // write is done the next one starts, a paused transfer goes on, and a hop that curl
    // finished in the meantime completes.
    void write_pending(std::shared_ptr<Operation> const& op)
    {
        auto& sink = op->sink;
        sink.writing = true;
        std::string bytes = std::exchange(sink.pending, std::move(sink.spare));
        sink.pending.clear();
        op->engine.runtime().post_blocking([op, bytes = std::move(bytes)]() mutable {
            auto written = op->sink.target->write(bytes);
            op->engine.post([op, bytes = std::move(bytes), written = std::move(written)]() mutable {
                auto& sink = op->sink;
                sink.writing = false;
                sink.spare = std::move(bytes);
                if (!written && !sink.error)
                    sink.error = std::move(written.error());
                if (!sink.error && !sink.pending.empty()) {
                    write_pending(op);
                } else if (sink.done_code) {
                    op->complete(*sink.done_code);
                    return;
                }
                if (sink.paused && !op->finished) {
                    sink.paused = false;
                    op->engine.unpause(op->easy);
                }
            });
        });
    }

    // The sink's side of on_write: 0 ends the transfer, CURL_WRITEFUNC_PAUSE has curl hand
    // the same bytes again once the sink has caught up.
    std::size_t take_for_sink(Operation& op, char const* data, std::size_t n)
    {
        auto& sink = op.sink;
        if (sink.error)
            return 0;
        // `received` never passes the limit.
        if (n > op.body_limit - sink.received) {
            op.outcome.body_too_long = true;
            return 0;
        }
        if (sink.writing && sink.pending.size() + n > kSinkBuffer) {
            sink.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        sink.pending.append(data, n);
        sink.received += n;
        if (!sink.writing)
            write_pending(op.shared_from_this());
        return n;
    }

    template<typename Handler> struct WaiterFor final : Waiter {
        WaiterFor(Handler h, Engine& engine)
            : handler(std::move(h))
            , engine(engine)
        {
        }
        void complete(Outcome outcome) override
        {
            // The waiting coroutine resumes on its own executor, never inside curl.
            auto ex = asio::get_associated_executor(handler, engine.runtime().io().get_executor());
            asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
        }
        Handler handler;
        Engine& engine;
    };

    struct Initiate {
        std::shared_ptr<Operation> op;
        template<typename Handler> void operator()(Handler handler)
        {
            op->waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler), op->engine);
            auto& engine = op->engine;
            engine.post([op = std::move(op)]() mutable {
                fetch_more(op);
                CURL* easy = op->easy;
                Engine& engine = op->engine;
                engine.add(easy, std::move(op));
            });
        }
    };

}

Operation::~Operation()
{
    if (easy)
        curl_easy_cleanup(easy);
    if (headers)
        curl_slist_free_all(headers);
}

void Operation::done(CURLcode code)
{
    finished = true;
    if (sink.writing) {
        sink.done_code = code;
        return;
    }
    complete(code);
}

void Operation::complete(CURLcode code)
{
    // A sink that could not take the body ends the hop in its own words.
    if (sink.error)
        code = CURLE_WRITE_ERROR;
    outcome.code = code;
    if (code == CURLE_OK) {
        outcome.final_headers = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    } else {
        outcome.cause = sink.error ? *sink.error : error[0] ? error : curl_easy_strerror(code);
    }
    auto w = std::move(waiter);
    w->complete(std::move(outcome));
}

// ---- curl callbacks, all on the engine's strand -----------------------------------------

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& op = *static_cast<Operation*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        op.outcome.status = 0;
        op.outcome.content_type.clear();
        op.outcome.location.clear();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // A status code is three digits; more from the device are not read into a number.
            long code = 0;
            for (std::size_t i = space + 1; i < std::min(line.size(), space + 4) && line[i] >= '0' && line[i] <= '9';
                 ++i)
                code = code * 10 + (line[i] - '0');
            op.outcome.status = code;
        }
        return n;
    }
    if (trim_ows(line).empty()) {
        long code = op.outcome.status;
        if (is_redirect(code) && !op.outcome.location.empty()) {
            // The exchange follows it on a connection of its own; its body is of no use.
            op.outcome.redirect = true;
            return 0;
        }
        if (code >= 200) {
            op.outcome.final_headers = true;
            // An operation that only needs the status stops here.
            if (is_success(code) && !op.read_success_body)
                return 0;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto name = lower_ascii(trim_ows(line.substr(0, colon)));
        if (name == "content-type")
            op.outcome.content_type = std::string(trim_ows(line.substr(colon + 1)));
        else if (name == "location")
            op.outcome.location = std::string(trim_ows(line.substr(colon + 1)));
    }
    return n;
}

// Keeps the body up to its limit: the operation's for a 2xx reply, a little more than the
// quoted part for any other; a 2xx body for a sink goes there. Returning less than it was
// given ends the transfer.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& op = *static_cast<Operation*>(user);
    std::size_t n = size * count;
    auto& body = op.outcome.body;
    op.outcome.final_headers = true;
    bool success = is_success(op.outcome.status);
    bool to_sink = success && op.sink.target;
    std::size_t limit = success ? op.body_limit : kQuotedBodyLimit + kQuoteSlack;
    if (body.empty() && op.sink.received == 0) {
        curl_off_t length = -1;
        curl_easy_getinfo(op.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (success && length >= 0 && static_cast<std::uint64_t>(length) > limit) {
            op.outcome.body_too_long = true;
            return 0;
        }
        // A body of known length gets its room at once, so that it is never copied while it
        // grows. One without a length grows as it arrives: reserving the whole limit would
        // claim address space that a process under a limit (ulimit -v) may not have.
        if (length >= 0 && !to_sink)
            body.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), limit));
    }
    if (to_sink)
        return take_for_sink(op, data, n);
    if (n > limit - body.size()) {
        if (success)
            op.outcome.body_too_long = true;
        else {
            body.append(data, limit - body.size());
            op.outcome.body_cut = true;
        }
        return 0;
    }
    if (body.size() + n > body.capacity())
        // Doubling, but never past the limit.
        body.reserve(std::min(limit, std::max(body.capacity() * 2, body.size() + n)));
    body.append(data, n);
    return n;
}

asio::awaitable<Outcome> run(std::shared_ptr<Operation> op)
{
    Initiate initiate { std::move(op) };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(initiate), asio::use_awaitable);
}

}
