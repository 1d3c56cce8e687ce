/*
 * Sends one HTTP request through the curl engine and follows redirects itself. exchange checks the
 * URL and header values and reads the trusted-device setting when the client uses it. It then runs
 * one Operation per hop until a reply is not a redirect, all within one total deadline. send
 * reduces a failure to its text. Both builders refuse a curl build without OpenSSL.
 */
#include "http/http.hpp"

#include "base/runtime.hpp"
#include "http/curl_url.hpp"
#include "http/engine.hpp"
#include "http/operation.hpp"
#include "http/redirect.hpp"
#include "http/request_builder.hpp"
#include "http/tls.hpp"
#include "http/tls_hook.hpp"
#include "http/url.hpp"

namespace kestrum::http {

namespace {

    std::string with_url(std::string_view phrase, std::string const& url)
    {
        // The phrase names the serialized URL, or the raw text when it does not serialize.
        auto serialized = serialize_url(url);
        return std::string(phrase) + " for url (" + (serialized ? *serialized : url) + ")";
    }

    std::unexpected<SendFailure> builder_error(std::string cause)
    {
        return std::unexpected(SendFailure { "builder error", std::move(cause) });
    }

}

Result<Client> build_client(Profile profile, bool use_https, Context const& context)
{
    // Our certificate check lives in OpenSSL's SSL_CTX; another TLS back end cannot hold it.
    if (use_https && !curl_has_openssl())
        return fail("builder error");
    // A Catalog client gets the catalog total time-out; every other profile gets the upload one.
    auto const& limits = context.limits.http;
    return Client(profile, *context.http, use_https,
        profile == Profile::Catalog ? limits.catalog_total : limits.upload_total, limits.connect, {}, {});
}

Result<Client> build_update_client(UpdateClientOptions options)
{
    if (!curl_has_openssl())
        return fail("builder error");
    // The device's certificate setting never vouches for the update host.
    return Client(Profile::Update, *options.engine, false, options.total, options.connect,
        std::move(options.roots_file), std::move(options.user_agent));
}

asio::awaitable<std::expected<Response, SendFailure>> exchange(Client const& client, Request request)
{
    auto url = serialize_url(request.url);
    if (!url)
        co_return builder_error(unusable_url_cause(request.url));
    for (auto const& [name, value] : request.headers)
        if (!valid_header_value(value))
            co_return builder_error(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));

    auto& engine = client.engine();
    // One deadline covers every hop, and each hop gets only the time that is left, so redirects
    // never extend the total.
    auto deadline = std::chrono::steady_clock::now() + client.total_timeout();
    // The setting is a file the user may replace by anything: it is read on the blocking
    // pool, never on the worker that runs the exchange.
    std::shared_ptr<TrustedDevice const> trusted;
    if (client.reads_device_setting())
        trusted = co_await engine.runtime().blocking([] { return load_trusted_device(); });
    std::string current = std::move(*url);
    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Example: with a 30 s total and 29.5 s already spent on two hops, the third hop gets 500
        // ms; at zero or below, the exchange ends with curl's time-out text and starts no hop.
        if (left.count() <= 0)
            co_return std::unexpected(SendFailure {
                with_url("error sending request", current), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) });
        auto op = std::make_shared<Operation>(engine);
        // A fresh Operation is built for each hop; if it cannot be prepared, the exchange fails as
        // a builder error.
        if (!prepare(*op, client, trusted, request, current, left))
            co_return builder_error(curl_easy_strerror(CURLE_FAILED_INIT));
        Outcome outcome = co_await run(std::move(op));

        if (outcome.redirect) {
            // next_hop receives the number of redirects already followed; any refusal it returns
            // ends the exchange with its cause.
            auto next = next_hop(request, current, outcome.status, outcome.location, redirects);
            if (!next)
                co_return std::unexpected(
                    SendFailure { with_url("error following redirect", current), std::move(next.error()) });
            current = std::move(*next);
            continue;
        }
        // Without final headers no reply arrived. A reply that did arrive is returned even if its
        // body broke off, with body_complete true only for CURLE_OK.
        if (!outcome.final_headers)
            co_return std::unexpected(
                SendFailure { with_url("error sending request", current), std::move(outcome.cause) });
        Response response;
        response.status = outcome.status;
        response.content_type = std::move(outcome.content_type);
        response.body = std::move(outcome.body);
        response.body_complete = outcome.code == CURLE_OK;
        response.body_cut = outcome.body_cut;
        response.body_too_long = outcome.body_too_long;
        response.cause = std::move(outcome.cause);
        co_return response;
    }
}

asio::awaitable<Result<Response>> send(Client const& client, Request request)
{
    auto exchanged = co_await exchange(client, std::move(request));
    if (!exchanged)
        co_return fail(std::move(exchanged.error().text));
    co_return std::move(*exchanged);
}

// Refuses control bytes other than tab, and DEL, so no CR or LF can split a header; bytes 0x80 and
// above pass.
bool valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

}
