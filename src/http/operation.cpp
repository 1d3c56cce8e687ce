#include "http/operation.hpp"

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "http/redirect.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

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
    outcome.code = code;
    if (code == CURLE_OK) {
        outcome.final_headers = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    } else {
        outcome.cause = error[0] ? error : curl_easy_strerror(code);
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
// quoted part for any other. Returning less than it was given ends the transfer.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& op = *static_cast<Operation*>(user);
    std::size_t n = size * count;
    auto& body = op.outcome.body;
    op.outcome.final_headers = true;
    bool success = is_success(op.outcome.status);
    std::size_t limit = success ? op.body_limit : kQuotedBodyLimit + kQuoteSlack;
    if (body.empty()) {
        curl_off_t length = -1;
        curl_easy_getinfo(op.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (success && length >= 0 && static_cast<std::uint64_t>(length) > limit) {
            op.outcome.body_too_long = true;
            return 0;
        }
        // Room for the whole body at once, so that it is never copied while it grows; room
        // that is never written costs no memory.
        body.reserve(length >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(length), limit) : limit);
    }
    if (n > limit - body.size()) {
        if (success)
            op.outcome.body_too_long = true;
        else {
            body.append(data, limit - body.size());
            op.outcome.body_cut = true;
        }
        return 0;
    }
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
