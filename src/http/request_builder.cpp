#include "http/request_builder.hpp"

#include "http/operation.hpp"

#include <algorithm>

namespace kestrum::http {

namespace {

    bool has_file_piece(std::vector<BodyPiece> const& pieces)
    {
        for (auto const& p : pieces)
            if (std::holds_alternative<FileSpan>(p))
                return true;
        return false;
    }

    std::uint64_t body_size(std::vector<BodyPiece> const& pieces)
    {
        std::uint64_t total = 0;
        for (auto const& p : pieces)
            total += std::holds_alternative<std::string>(p) ? std::get<std::string>(p).size()
                                                            : std::get<FileSpan>(p).length;
        return total;
    }

}

bool prepare(Operation& op, Client const& client, std::shared_ptr<TrustedDevice const> trusted, Request const& request,
    std::string const& url, std::chrono::milliseconds total)
{
    op.read_success_body = request.read_success_body;
    op.body_limit = request.body_limit;
    op.sink.target = request.sink;
    op.tls = TlsTrust { std::move(trusted), client.roots_file() };
    op.easy = curl_easy_init();
    if (!op.easy)
        return false;
    CURL* e = op.easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    bool update = client.profile() == Profile::Update;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, op.error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(client.connect_timeout(), total).count()));
    if (request.stall_limit.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
    }
    // The exchange follows redirects itself, to decide what goes to another host.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, update ? "https" : "http,https");
    // The device is on the local network: never through a proxy from the environment. The
    // update host is on the internet, where the environment's proxy may be the only way out.
    if (!update)
        set(CURLOPT_PROXY, "");
    if (!client.user_agent().empty())
        set(CURLOPT_USERAGENT, client.user_agent().c_str());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&op));
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&op));
    // Certificates are checked by our own verifier (system roots for the host, or the
    // trusted device certificate), installed in the SSL_CTX of every connection.
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&op.tls));

    op.headers = curl_slist_append(op.headers, "Accept: */*");
    for (auto const& [name, value] : request.headers) {
        // "Name;" is curl's form for a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        op.headers = curl_slist_append(op.headers, line.c_str());
    }
    if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
        // The length is always known, so nothing waits for a 100 Continue.
        op.headers = curl_slist_append(op.headers, "Expect:");
        // Copied, since a redirect within the host sends the body again: the file
        // pieces share their file, and the texts are small.
        auto pieces = request.body ? *request.body : std::vector<BodyPiece> {};
        if (!request.body)
            op.headers = curl_slist_append(op.headers, "Content-Type:");
        std::uint64_t size = body_size(pieces);
        if (has_file_piece(pieces)) {
            op.body.pieces = std::move(pieces);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kFileChunk));
            set(CURLOPT_READFUNCTION, &on_read);
            set(CURLOPT_READDATA, static_cast<void*>(&op));
        } else {
            for (auto& p : pieces)
                op.memory_body += std::get<std::string>(p);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(op.memory_body.size()));
            set(CURLOPT_POSTFIELDS, op.memory_body.c_str());
        }
    } else if (request.method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!op.headers)
        return false;
    set(CURLOPT_HTTPHEADER, op.headers);
    return ok;
}

}
