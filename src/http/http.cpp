#include "http/http.hpp"

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/shared_default.hpp"
#include "http/curl_functions.hpp"
#include "http/tls.hpp"
#include "http/url.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace kestrum::http {

namespace {

    constexpr std::size_t kFileChunk = 256 << 10;
    // Bytes of a failure body read past the quoted part, so that the quote, cut after
    // decoding, still ends on a whole character.
    constexpr std::size_t kQuoteSlack = 16;
    constexpr std::size_t kReadAhead = 4;

    bool curl_has_openssl()
    {
        auto const* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
    }

    std::string_view trim_ows(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
            s.remove_suffix(1);
        return s;
    }

    struct Outcome {
        CURLcode code = CURLE_OK;
        bool final_headers = false;
        // A redirect reply: its headers were read and the exchange stopped there.
        bool redirect = false;
        long status = 0;
        std::string content_type;
        std::string location;
        std::string body;
        bool body_cut = false;
    };

    bool is_redirect(long status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // The coroutine waiting for one exchange, whatever its handler type.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(Outcome outcome) = 0;
    };

    template<typename Handler> struct WaiterFor final : Waiter {
        explicit WaiterFor(Handler h)
            : handler(std::move(h))
        {
        }
        void complete(Outcome outcome) override
        {
            // The waiting coroutine resumes on its own executor, never inside curl.
            auto ex = asio::get_associated_executor(handler, runtime::io().get_executor());
            asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
        }
        Handler handler;
    };

    // One exchange in flight. It lives in the engine's table from the moment it is added
    // to the multi handle until curl reports it done; the file reads hold it too.
    struct Operation : std::enable_shared_from_this<Operation> {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        bool read_success_body = true;
        std::size_t body_limit = 0;
        std::shared_ptr<TrustedDevice const> trusted;
        bool finished = false;

        // The reply as it arrives.
        Outcome outcome;

        // The body in memory (curl sends it itself) or in pieces read by read_body.
        std::string memory_body;
        std::vector<BodyPiece> pieces;
        std::size_t piece = 0;
        std::uint64_t piece_offset = 0;
        // File stretches read ahead of the sender for the current file piece.
        std::deque<std::string> chunks;
        // Buffers already sent, used again for the next reads so that a long file costs
        // the same few allocations as a short one.
        std::vector<std::string> spare;
        std::size_t chunk_pos = 0;
        std::uint64_t fetched = 0;
        bool fetching = false;
        bool paused = false;
        bool read_failed = false;

        std::unique_ptr<Waiter> waiter;

        ~Operation()
        {
            if (easy)
                curl_easy_cleanup(easy);
            if (headers)
                curl_slist_free_all(headers);
        }
    };

    struct Watch {
        Watch(asio::strand<asio::io_context::executor_type> const& strand, curl_socket_t s)
            : descriptor(strand, s)
            , fd(s)
        {
        }
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;
        bool waiting_read = false;
        bool waiting_write = false;
        bool closed = false;
    };

    // The one multi handle. Every curl call happens on its strand, so curl never sees two
    // threads at once, while the io_context's workers share the waiting.
    class Engine {
    public:
        static Engine& get()
        {
            static auto* engine = new Engine;
            return *engine;
        }

        asio::strand<asio::io_context::executor_type> const& strand() const { return strand_; }

        // Runs on the strand.
        void add(std::shared_ptr<Operation> op)
        {
            CURLMcode rc = curl_multi_add_handle(multi_, op->easy);
            if (rc != CURLM_OK) {
                op->outcome.code = CURLE_FAILED_INIT;
                complete(*op);
                return;
            }
            running_.emplace(op.get(), std::move(op));
        }

        // Runs on the strand: continues a transfer that waited for file data.
        void resume(Operation& op)
        {
            if (op.finished || !op.paused)
                return;
            op.paused = false;
            curl_easy_pause(op.easy, CURLPAUSE_CONT);
            drain();
        }

        void complete(Operation& op)
        {
            op.finished = true;
            auto waiter = std::move(op.waiter);
            waiter->complete(std::move(op.outcome));
        }

    private:
        Engine()
            : strand_(asio::make_strand(runtime::io()))
            , timer_(strand_)
        {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            multi_ = curl_multi_init();
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        }

        // Called by curl on the strand, from inside a curl call.
        static int on_socket(CURL*, curl_socket_t s, int what, void* self_ptr, void*)
        {
            auto& self = *static_cast<Engine*>(self_ptr);
            if (what == CURL_POLL_REMOVE) {
                auto it = self.watches_.find(s);
                if (it != self.watches_.end()) {
                    auto watch = it->second;
                    self.watches_.erase(it);
                    watch->closed = true;
                    boost::system::error_code ignored;
                    watch->descriptor.cancel(ignored);
                    // curl closes the socket itself; the descriptor must not.
                    watch->descriptor.release();
                }
                return 0;
            }
            auto& watch = self.watches_[s];
            if (!watch)
                watch = std::make_shared<Watch>(self.strand_, s);
            watch->wanted = what;
            self.arm(watch);
            return 0;
        }

        // Called by curl on the strand: one timer, replaced by each new time-out.
        static int on_timer(CURLM*, long timeout_ms, void* self_ptr)
        {
            auto& self = *static_cast<Engine*>(self_ptr);
            if (timeout_ms < 0) {
                self.timer_.cancel();
                return 0;
            }
            self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
            self.timer_.async_wait([&self](boost::system::error_code ec) {
                if (ec)
                    return;
                int running = 0;
                curl_multi_socket_action(self.multi_, CURL_SOCKET_TIMEOUT, 0, &running);
                self.drain();
            });
            return 0;
        }

        void arm(std::shared_ptr<Watch> const& watch)
        {
            if ((watch->wanted & CURL_POLL_IN) && !watch->waiting_read) {
                watch->waiting_read = true;
                watch->descriptor.async_wait(
                    asio::posix::descriptor_base::wait_read, [this, watch](boost::system::error_code ec) {
                        watch->waiting_read = false;
                        on_ready(watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                    });
            }
            if ((watch->wanted & CURL_POLL_OUT) && !watch->waiting_write) {
                watch->waiting_write = true;
                watch->descriptor.async_wait(
                    asio::posix::descriptor_base::wait_write, [this, watch](boost::system::error_code ec) {
                        watch->waiting_write = false;
                        on_ready(watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                    });
            }
        }

        // Runs on the strand when a socket became ready.
        void on_ready(std::shared_ptr<Watch> const& watch, boost::system::error_code ec, int poll, int select)
        {
            if (watch->closed || ec == asio::error::operation_aborted)
                return;
            if (!(watch->wanted & poll))
                return;
            int running = 0;
            curl_multi_socket_action(multi_, watch->fd, ec ? CURL_CSELECT_ERR : select, &running);
            drain();
            if (!watch->closed)
                arm(watch);
        }

        void drain()
        {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                Operation* raw = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
                curl_multi_remove_handle(multi_, easy);
                auto it = running_.find(raw);
                if (it == running_.end())
                    continue;
                auto op = std::move(it->second);
                running_.erase(it);
                op->outcome.code = code;
                if (code == CURLE_OK) {
                    op->outcome.final_headers = true;
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &op->outcome.status);
                }
                complete(*op);
            }
        }

        asio::strand<asio::io_context::executor_type> strand_;
        asio::steady_timer timer_;
        CURLM* multi_ = nullptr;
        std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
        std::unordered_map<Operation*, std::shared_ptr<Operation>> running_;
    };

    // ---- curl callbacks, all on the strand --------------------------------------------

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
                long code = 0;
                for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    code = code * 10 + (line[i] - '0');
                op.outcome.status = code;
            }
            return n;
        }
        if (trim_ows(line).empty()) {
            long code = op.outcome.status;
            if (is_redirect(code) && !op.outcome.location.empty()) {
                // send() follows it on a connection of its own; its body is of no use.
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
            if (success && length >= 0 && static_cast<std::uint64_t>(length) > limit)
                return 0;
            // Room for the whole body at once, so that it is never copied while it grows; room
            // that is never written costs no memory.
            body.reserve(length >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(length), limit) : limit);
        }
        if (n > limit - body.size()) {
            if (!success) {
                body.append(data, limit - body.size());
                op.outcome.body_cut = true;
            }
            return 0;
        }
        body.append(data, n);
        return n;
    }

    void fetch_more(std::shared_ptr<Operation> const& op);

    // Fills curl's buffer from the body pieces. File bytes come from the chunks read ahead
    // on the blocking pool; when none is ready the transfer pauses until one is.
    std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
    {
        auto& op = *static_cast<Operation*>(user);
        std::size_t room = size * count;
        std::size_t filled = 0;
        while (filled < room && op.piece < op.pieces.size()) {
            auto& piece = op.pieces[op.piece];
            if (auto const* text = std::get_if<std::string>(&piece)) {
                std::size_t n = std::min<std::size_t>(room - filled, text->size() - op.piece_offset);
                std::memcpy(buffer + filled, text->data() + op.piece_offset, n);
                filled += n;
                op.piece_offset += n;
                if (op.piece_offset == text->size()) {
                    ++op.piece;
                    op.piece_offset = 0;
                }
                continue;
            }
            auto const& span = std::get<FileSpan>(piece);
            if (op.piece_offset == span.length) {
                ++op.piece;
                op.piece_offset = 0;
                op.chunks.clear();
                op.chunk_pos = 0;
                op.fetched = 0;
                fetch_more(op.shared_from_this());
                continue;
            }
            if (op.read_failed)
                return CURL_READFUNC_ABORT;
            if (op.chunks.empty()) {
                fetch_more(op.shared_from_this());
                if (filled > 0)
                    break;
                op.paused = true;
                return CURL_READFUNC_PAUSE;
            }
            auto& chunk = op.chunks.front();
            std::size_t n = std::min(room - filled, chunk.size() - op.chunk_pos);
            std::memcpy(buffer + filled, chunk.data() + op.chunk_pos, n);
            filled += n;
            op.chunk_pos += n;
            op.piece_offset += n;
            if (op.chunk_pos == chunk.size()) {
                op.spare.push_back(std::move(chunk));
                op.chunks.pop_front();
                op.chunk_pos = 0;
                fetch_more(op.shared_from_this());
            }
        }
        return filled;
    }

    // Keeps up to kReadAhead chunks of the next file piece read ahead of the sender. Runs on the strand.
    void fetch_more(std::shared_ptr<Operation> const& op)
    {
        if (op->finished || op->fetching || op->read_failed)
            return;
        std::size_t index = op->piece;
        while (index < op->pieces.size() && !std::holds_alternative<FileSpan>(op->pieces[index]))
            ++index;
        if (index >= op->pieces.size())
            return;
        auto const* span = &std::get<FileSpan>(op->pieces[index]);
        if (op->chunks.size() >= kReadAhead || op->fetched >= span->length)
            return;
        op->fetching = true;
        auto file = span->file;
        std::uint64_t offset = op->fetched;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, span->length - offset));
        std::string buffer;
        if (!op->spare.empty()) {
            buffer = std::move(op->spare.back());
            op->spare.pop_back();
        }
        // Runs on the blocking pool; the result goes back to the strand.
        runtime::post_blocking([op, file, offset, want, chunk = std::move(buffer)]() mutable {
            chunk.resize(want);
            std::size_t got = 0;
            bool failed = false;
            while (got < want) {
                ssize_t n = ::pread(file->fd(), chunk.data() + got, want - got, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A file that shrank or cannot be read ends the exchange as a send failure.
                    failed = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            auto& engine = Engine::get();
            asio::post(engine.strand(), [op, chunk = std::move(chunk), failed, want]() mutable {
                if (op->finished)
                    return;
                op->fetching = false;
                if (failed)
                    op->read_failed = true;
                else {
                    op->chunks.push_back(std::move(chunk));
                    op->fetched += want;
                }
                fetch_more(op);
                Engine::get().resume(*op);
            });
        });
    }

    struct UrlCleanup {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

    // `reference` (a URL, or a relative one when `base` is given) resolved and taken apart by curl.
    UrlHandle parse_url(char const* reference, char const* base = nullptr)
    {
        UrlHandle url(curl_url());
        if (!url || (base && curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) || !reference
            || curl_url_set(url.get(), CURLUPART_URL, reference, 0) != CURLUE_OK)
            return nullptr;
        return url;
    }

    std::string url_part(CURLU* url, CURLUPart which)
    {
        std::string out;
        char* part = nullptr;
        if (url && curl_url_get(url, which, &part, 0) == CURLUE_OK && part) {
            out = part;
            curl_free(part);
        }
        return out;
    }

    CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user)
    {
        auto& op = *static_cast<Operation*>(user);
        // Checks the host that this hop of the exchange reaches.
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        std::string host = url_part(parse_url(url).get(), CURLUPART_HOST);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        return install_verifier(ssl_ctx, std::move(host), op.trusted) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
    }

    std::string with_url(std::string_view phrase, std::string const& url)
    {
        auto serialized = serialize_url(url);
        return std::string(phrase) + " for url (" + (serialized ? *serialized : url) + ")";
    }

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

    // Builds the easy handle; false when curl refuses an option (a builder error).
    // One hop of the exchange: `url` with the time that is left of the total.
    bool prepare(Operation& op, Request const& request, std::string const& url, std::chrono::milliseconds total,
        std::chrono::milliseconds connect)
    {
        op.easy = curl_easy_init();
        if (!op.easy)
            return false;
        CURL* e = op.easy;
        bool ok = true;
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(&op));
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect, total).count()));
        // send() follows redirects itself, to decide what goes to another host.
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // The device is on the local network: never through a proxy from the environment.
        set(CURLOPT_PROXY, "");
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
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&op));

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
                op.pieces = std::move(pieces);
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

    struct Initiate {
        std::shared_ptr<Operation> op;
        template<typename Handler> void operator()(Handler handler)
        {
            op->waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
            auto& engine = Engine::get();
            asio::post(engine.strand(), [op = std::move(op)]() mutable {
                fetch_more(op);
                Engine::get().add(std::move(op));
            });
        }
    };

}

namespace {

    SharedDefault<HttpTimeouts>& timeouts()
    {
        static SharedDefault<HttpTimeouts> d;
        return d;
    }

}

HttpTimeouts default_http_timeouts() { return timeouts().get(); }

void set_default_http_timeouts(HttpTimeouts value) { timeouts().set(value); }

Result<Client> build_client(Profile profile, bool use_https)
{
    std::shared_ptr<TrustedDevice const> trusted;
    if (use_https) {
        // Our certificate check lives in OpenSSL's SSL_CTX; another TLS back end cannot hold it.
        if (!curl_has_openssl())
            return fail("builder error");
        trusted = load_trusted_device();
    } else {
        trusted = std::make_shared<TrustedDevice>();
    }
    return Client(profile, std::move(trusted), default_http_timeouts());
}

Result<std::shared_ptr<BodyFile>> BodyFile::open(std::filesystem::path const& path)
{
    auto file = open_read_only(path);
    if (!file)
        return fail(std::move(file.error()));
    if (file->is_directory)
        return fail(errno_text(EISDIR));
    return std::shared_ptr<BodyFile>(new BodyFile(std::move(file->fd), file->size));
}

asio::awaitable<Result<Response>> send(Client const& client, Request request)
{
    auto url = serialize_url(request.url);
    if (!url)
        co_return fail("builder error");
    for (auto const& [name, value] : request.headers)
        if (!valid_header_value(value))
            co_return fail("builder error");

    auto deadline = std::chrono::steady_clock::now() + client.total_timeout();
    std::string current = std::move(*url);
    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return fail(with_url("error sending request", current));
        auto op = std::make_shared<Operation>();
        op->read_success_body = request.read_success_body;
        op->body_limit = request.body_limit;
        op->trusted = client.trusted();
        if (!prepare(*op, request, current, left, client.connect_timeout()))
            co_return fail("builder error");

        // A named initiation: GCC 12 destroys a braced temporary inside co_await twice.
        Initiate initiate { op };
        Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
            std::move(initiate), asio::use_awaitable);

        if (outcome.redirect) {
            auto from = parse_url(current.c_str());
            auto target = parse_url(outcome.location.c_str(), current.c_str());
            Result<std::string> next = fail("a Location that does not resolve");
            if (target)
                next = serialize_url(url_part(target.get(), CURLUPART_URL));
            if (redirects == kMaxRedirects || !next)
                co_return fail(with_url("error following redirect", current));
            auto to = parse_url(next->c_str());
            // A page that came over TLS never sends the request on in the clear.
            if (url_part(from.get(), CURLUPART_SCHEME) == "https" && url_part(to.get(), CURLUPART_SCHEME) != "https")
                co_return fail(with_url("error following redirect", current));
            long status = outcome.status;
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.reset();
                std::erase_if(request.headers, [](auto const& h) { return lower_ascii(h.first) == "content-type"; });
            }
            if (url_part(from.get(), CURLUPART_HOST) != url_part(to.get(), CURLUPART_HOST)) {
                // Another host gets neither the transfer code nor the user's file.
                if (request.body)
                    co_return fail(with_url("error following redirect", current));
                request.headers.clear();
            }
            current = std::move(*next);
            continue;
        }
        if (!outcome.final_headers)
            co_return fail(with_url("error sending request", current));
        Response response;
        response.status = outcome.status;
        response.content_type = std::move(outcome.content_type);
        response.body = std::move(outcome.body);
        response.body_complete = outcome.code == CURLE_OK;
        response.body_cut = outcome.body_cut;
        co_return response;
    }
}

bool valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

}
