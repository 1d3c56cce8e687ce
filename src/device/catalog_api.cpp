/*
 * Carries out each request to the device's HTTP catalog service in the same way. A command fills
 * an Exchange, and catalog_exchange turns it into an http::Request on a freshly built client: it
 * adds the code header and JSON body, sends through send_to_device, and passes the reply to
 * require_success, which turns a non-2xx status into the command's label failure. The page
 * commands then read the body with decode_body or just report success. The endpoint helpers pick
 * the port and scheme: catalog_endpoint serves the page commands and sync_endpoint serves
 * sync_catalog.
 */
#include "device/catalog_api.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "http/url.hpp"

#include <algorithm>

namespace kestrum::device {

namespace {

    // One request's settings. By default the code is sent only when its trimmed form is not empty,
    // there is no body, a success body is not read, and the small body limit applies.
    struct Exchange {
        std::string method;
        // The endpoint path, with its query when it has one.
        std::string path;
        // The operation's failure template, before the status.
        std::string_view label;
        // The raw transfer code; code_header_value trims it and decides whether the header is
        // sent.
        std::optional<std::string> code;
        CodeRule rule = CodeRule::WhenGiven;
        std::optional<std::string> json_body;
        // Only list_releases and get_device_storage set this, because only they decode the reply.
        bool read_success_body = false;
        std::size_t body_limit = http::kSmallBodyLimit;
    };

    // One request on a new catalog client. Answers the 2xx reply, or the failure text.
    [[nodiscard]] asio::awaitable<Result<http::Response>> catalog_exchange(
        Context const& context, Endpoint endpoint, std::string const& host, Exchange ex)
    {
        // No client or connection is shared: every exchange builds its own client, and if that
        // build fails the command fails before anything is sent.
        http::Request request;
        request.method = ex.method;
        // ex.path may already carry a query: list_releases builds it with releases_url over an
        // empty base.
        request.url = base_url(endpoint, host) + ex.path;
        request.read_success_body = ex.read_success_body;
        request.body_limit = ex.body_limit;
        auto client = build_catalog_client(endpoint.https, context);
        if (!client)
            co_return fail(client.error());
        // The header is left out when code_header_value answers nothing, that is for an empty code
        // under CodeRule::WhenGiven.
        if (auto value = code_header_value(ex.code, ex.rule))
            request.headers.emplace_back(std::string(kCodeHeader), *value);
        if (ex.json_body) {
            request.headers.emplace_back("Content-Type", "application/json");
            // The whole JSON text goes as one body piece and is moved out of ex.
            request.body = std::vector<http::BodyPiece> { std::move(*ex.json_body) };
        }
        auto sent = co_await send_to_device(*client, host, std::move(request));
        // A transport failure passes through with its own text; a reply with a non-2xx status
        // becomes "label status: body".
        co_return require_success(std::move(sent), ex.label);
    }

}

// An explicit use_https always wins. Otherwise HTTPS follows the port: with catalog_port kTlsPort
// and use_https absent the scheme is https, and with use_https false it stays http on that same
// port.
Endpoint catalog_endpoint(std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https)
{
    std::uint16_t port = catalog_port.value_or(kDefaultHttpPort);
    bool https = use_https ? *use_https : port == kTlsPort;
    return { https, port };
}

// Unlike catalog_endpoint, use_https false cannot turn HTTPS off on kTlsPort. Port 0 becomes
// kDefaultHttpPort before that test.
Endpoint sync_endpoint(std::uint16_t port, bool use_https)
{
    std::uint16_t chosen = port == 0 ? kDefaultHttpPort : port;
    return { use_https || chosen == kTlsPort, chosen };
}

// Nothing is substituted: port 0 stays 0, and the port never decides the scheme.
Endpoint plain_endpoint(std::uint16_t port, bool use_https) { return { use_https, port }; }

std::string base_url(Endpoint endpoint, std::string_view host)
{
    return origin_url(endpoint.https ? "https" : "http", host, endpoint.port);
}

// Examples: "  ab12 " gives "ab12". An absent or all-white-space code gives nothing under
// WhenGiven and an empty value under Always, so the header is still sent.
std::optional<std::string> code_header_value(std::optional<std::string> const& code, CodeRule rule)
{
    std::string trimmed = code ? text::trim_white_space(*code) : std::string {};
    if (trimmed.empty() && rule == CodeRule::WhenGiven)
        return std::nullopt;
    return trimmed;
}

// Example: a search of " jazz " gives base + "/api/releases?q=jazz". A search made only of white
// space adds no query, and the value is form-encoded.
std::string releases_url(std::string const& base, std::optional<std::string> const& search)
{
    std::string url = base + "/api/releases";
    if (search) {
        std::string trimmed = text::trim_white_space(*search);
        if (!trimmed.empty())
            url += "?q=" + http::form_urlencode(trimmed);
    }
    return url;
}

// An id that is present but empty counts as absent, so the body falls back to artist and release.
// json::write_string appends each value as a JSON string.
std::string remove_release_body(
    std::optional<std::string> const& id, std::string const& artist, std::string const& release)
{
    std::string body = "{";
    if (id && !id->empty()) {
        body += "\"id\":";
        json::write_string(body, *id);
    } else {
        body += "\"artist\":";
        json::write_string(body, artist);
        body += ",\"release\":";
        json::write_string(body, release);
    }
    body += "}";
    return body;
}

std::string status_failure(std::string_view label, long status, std::string const& body)
{
    return std::string(label) + " " + http::status_text(status) + ": " + body;
}

// Only a reply that arrived is checked; a failed exchange is answered unchanged.
Result<http::Response> require_success(Result<http::Response> reply, std::string_view label)
{
    if (reply && !http::is_success(reply->status))
        return fail(status_failure(label, reply->status, http::body_text(*reply)));
    return reply;
}

// For a host that is_device_host rejects, no connection is opened. The failure copies the client's
// own texts: a URL that does not serialize, or any header value that fails valid_header_value,
// gives "builder error"; otherwise the text is the send failure with the serialized URL.
asio::awaitable<Result<http::Response>> send_to_device(
    http::Client const& client, std::string_view host, http::Request request)
{
    if (is_device_host(host))
        co_return co_await http::send(client, std::move(request));
    // What the client answers for a host it cannot reach: a request that does not form
    // fails first as a builder error, any other as a send failure with its URL.
    auto url = http::serialize_url(request.url);
    bool headers_valid = std::ranges::all_of(
        request.headers, [](auto const& header) { return http::valid_header_value(header.second); });
    if (!url || !headers_valid)
        co_return fail("builder error");
    // url is dereferenced only here, after the check above has ruled out an empty one.
    co_return fail("error sending request for url (" + *url + ")");
}

// The two builders differ only in the Profile they pass to http::build_client.
Result<http::Client> build_catalog_client(bool use_https, Context const& context)
{
    return http::build_client(http::Profile::Catalog, use_https, context);
}

Result<http::Client> build_upload_client(bool use_https, Context const& context)
{
    return http::build_client(http::Profile::Upload, use_https, context);
}

asio::awaitable<Result<json::WrittenList<CatalogRelease>>> list_releases(Context context, std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code,
    std::optional<std::string> search)
{
    // The path is built over an empty base, so it holds only the path and query; catalog_exchange
    // puts the origin in front. kCatalogBodyLimit allows very long catalogs.
    Exchange exchange { .method = "GET",
        .path = releases_url("", search),
        .label = "Catalog API error",
        .code = std::move(transfer_code),
        .read_success_body = true,
        .body_limit = kCatalogBodyLimit };
    auto reply
        = co_await catalog_exchange(context, catalog_endpoint(catalog_port, use_https), host, std::move(exchange));
    if (!reply)
        co_return fail(std::move(reply.error()));
    // An incomplete body or one that does not read as ListReleasesResponse gives kDecodeFailure;
    // only the releases list is answered.
    auto list = decode_body<ListReleasesResponse>(*reply);
    if (!list)
        co_return fail(std::move(list.error()));
    co_return std::move(list->releases);
}

asio::awaitable<Result<StorageResponse>> get_device_storage(Context context, std::string host,
    std::optional<std::uint16_t> catalog_port, std::optional<bool> use_https, std::optional<std::string> transfer_code)
{
    // The storage reply is small, so the default body limit is kept.
    Exchange exchange { .method = "GET",
        .path = "/api/storage",
        .label = "Storage API error",
        .code = std::move(transfer_code),
        .read_success_body = true };
    auto reply
        = co_await catalog_exchange(context, catalog_endpoint(catalog_port, use_https), host, std::move(exchange));
    if (!reply)
        co_return fail(std::move(reply.error()));
    co_return decode_body<StorageResponse>(*reply);
}

asio::awaitable<Status> remove_release(Context context, std::string host, std::optional<std::uint16_t> catalog_port,
    std::optional<bool> use_https, std::optional<std::string> transfer_code, std::optional<std::string> id,
    std::string artist, std::string release)
{
    // Only the status matters here: the success body is not read.
    Exchange exchange { .method = "POST",
        .path = "/api/releases/remove",
        .label = "Catalog API error",
        .code = std::move(transfer_code),
        .json_body = remove_release_body(id, artist, release) };
    auto reply
        = co_await catalog_exchange(context, catalog_endpoint(catalog_port, use_https), host, std::move(exchange));
    if (!reply)
        co_return fail(std::move(reply.error()));
    co_return Status {};
}

asio::awaitable<Status> api_disconnect(Context context, std::string host, std::optional<std::uint16_t> catalog_port,
    std::optional<bool> use_https, std::string transfer_code)
{
    // CodeRule::Always sends the code header even when the trimmed code is empty.
    Exchange exchange { .method = "POST",
        .path = "/api/disconnect",
        .label = "Disconnect API error",
        .code = std::move(transfer_code),
        .rule = CodeRule::Always };
    auto reply
        = co_await catalog_exchange(context, catalog_endpoint(catalog_port, use_https), host, std::move(exchange));
    if (!reply)
        co_return fail(std::move(reply.error()));
    co_return Status {};
}

// context is taken by reference into a coroutine, so the caller must keep it alive until the
// coroutine finishes. The port and scheme come from sync_endpoint, not from catalog_endpoint.
asio::awaitable<Status> sync_catalog(
    Context const& context, std::string host, std::uint16_t port, bool use_https, std::string code)
{
    Exchange exchange { .method = "POST", .path = "/api/sync", .label = "Catalog sync error", .code = std::move(code) };
    auto reply = co_await catalog_exchange(context, sync_endpoint(port, use_https), host, std::move(exchange));
    if (!reply)
        co_return fail(std::move(reply.error()));
    co_return Status {};
}

}
