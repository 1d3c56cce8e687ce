/*
 * Runs curl's multi interface on an asio strand. curl reports through on_socket which sockets to
 * watch and through on_timer when to call back. State turns these reports into async waits on
 * stream descriptors and on one steady timer. Each readiness or expiry calls
 * curl_multi_socket_action, and drain then hands each finished transfer its result. State owns the
 * multi handle, the socket watches and the transfers in flight.
 */
#include "http/engine.hpp"

#include "base/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <unordered_map>

namespace kestrum::http {

namespace {

    using Strand = asio::strand<asio::io_context::executor_type>;

    // One socket curl asked about. It holds what curl currently wants in CURL_POLL bits, one
    // pending-wait flag per direction, and `closed`, which is set once curl removes the socket so
    // that late handlers do nothing.
    struct Watch {
        Watch(Strand const& strand, curl_socket_t s)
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

}

struct Engine::State {
    explicit State(asio::io_context& io)
        : strand(asio::make_strand(io))
        , timer(strand)
    {
        // The callbacks receive `this` as their user data, so the State must keep one address;
        // Engine holds it through a unique_ptr.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    // Called by curl on the strand, from inside a curl call.
    static int on_socket(CURL*, curl_socket_t s, int what, void* self_ptr, void*)
    {
        auto& self = *static_cast<State*>(self_ptr);
        // On removal the watch is marked closed and its waits are cancelled. Handlers already
        // queued keep the Watch alive through their shared_ptr and return on seeing `closed`.
        if (what == CURL_POLL_REMOVE) {
            auto it = self.watches.find(s);
            if (it != self.watches.end()) {
                auto watch = it->second;
                self.watches.erase(it);
                watch->closed = true;
                boost::system::error_code ignored;
                watch->descriptor.cancel(ignored);
                // curl closes the socket itself; the descriptor must not.
                watch->descriptor.release();
            }
            return 0;
        }
        // A socket gets a watch the first time curl mentions it; later calls only change what is
        // wanted and arm any direction not already being waited on.
        auto& watch = self.watches[s];
        if (!watch)
            watch = std::make_shared<Watch>(self.strand, s);
        watch->wanted = what;
        self.arm(watch);
        return 0;
    }

    // Called by curl on the strand: one timer, replaced by each new time-out.
    static int on_timer(CURLM*, long timeout_ms, void* self_ptr)
    {
        auto& self = *static_cast<State*>(self_ptr);
        // A negative time-out means curl wants no timer. expires_after cancels the earlier wait,
        // whose handler then gets an error and returns.
        if (timeout_ms < 0) {
            self.timer.cancel();
            return 0;
        }
        self.timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self.timer.async_wait([&self](boost::system::error_code ec) {
            if (ec)
                return;
            int running = 0;
            // CURL_SOCKET_TIMEOUT tells curl that its time-out has come, so it can run its
            // time-based work.
            curl_multi_socket_action(self.multi, CURL_SOCKET_TIMEOUT, 0, &running);
            self.drain();
        });
        return 0;
    }

    void arm(std::shared_ptr<Watch> const& watch)
    {
        wait(watch, watch->waiting_read, asio::posix::descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
        wait(watch, watch->waiting_write, asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }

    // One pending wait per direction; `waiting` lives in the watch the handler keeps alive.
    void wait(std::shared_ptr<Watch> const& watch, bool& waiting, asio::posix::descriptor_base::wait_type type,
        int poll, int select)
    {
        // A direction curl does not want, or one already being waited on, starts no wait, so at
        // most one wait per direction is pending.
        if (!(watch->wanted & poll) || waiting)
            return;
        waiting = true;
        // `waiting` refers into the Watch that the captured shared_ptr keeps alive, so the
        // reference stays valid until the handler runs.
        watch->descriptor.async_wait(type, [this, watch, &waiting, poll, select](boost::system::error_code ec) {
            waiting = false;
            on_ready(watch, ec, poll, select);
        });
    }

    // Runs on the strand when a socket became ready.
    void on_ready(std::shared_ptr<Watch> const& watch, boost::system::error_code ec, int poll, int select)
    {
        // Waits cancelled on removal return here, as do directions curl stopped wanting after the
        // wait began.
        if (watch->closed || ec == asio::error::operation_aborted)
            return;
        if (!(watch->wanted & poll))
            return;
        int running = 0;
        // An error from the wait is passed on to curl as CURL_CSELECT_ERR rather than dropped.
        curl_multi_socket_action(multi, watch->fd, ec ? CURL_CSELECT_ERR : select, &running);
        drain();
        // Each asio wait fires only once, so the watch is armed again unless curl removed the
        // socket during the action.
        if (!watch->closed)
            arm(watch);
    }

    // Reads every message curl has queued. For each finished easy handle, it removes the handle
    // from the multi and takes the transfer out of `running` before calling done, so done runs at
    // most once per handle. Handles not in `running` are skipped.
    void drain()
    {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = running.find(easy);
            if (it == running.end())
                continue;
            auto transfer = std::move(it->second);
            running.erase(it);
            transfer->done(code);
        }
    }

    Strand strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
};

Engine::Engine(runtime::Runtime& runtime)
    : state_(std::make_unique<State>(runtime.io()))
    , runtime_(runtime)
{
}

Engine::~Engine() = default;

runtime::Runtime& Engine::runtime() const { return runtime_; }

void Engine::post(std::move_only_function<void()> job) { asio::post(state_->strand, std::move(job)); }

void Engine::add(CURL* easy, std::shared_ptr<Transfer> transfer)
{
    // If curl refuses the handle, the transfer fails at once with CURLE_FAILED_INIT and is never
    // kept in `running`.
    if (curl_multi_add_handle(state_->multi, easy) != CURLM_OK) {
        transfer->done(CURLE_FAILED_INIT);
        return;
    }
    state_->running.emplace(easy, std::move(transfer));
}

void Engine::unpause(CURL* easy)
{
    curl_easy_pause(easy, CURLPAUSE_CONT);
    // Continuing a transfer may let curl finish it within this call, so finished messages are
    // drained here rather than on the next socket event.
    state_->drain();
}

}
