// Runs one command of the real command table without a window:
//   kestrum-command NAME [ARGS-JSON]
// prints "event upload-progress <payload>" per event, then "ok <answer>" or
// "err <error text as a JSON string>". Exit 0 for both, 2 for a usage error (arguments that
// are not one JSON object among them).

#include "app/command_table.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tempdir.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT are taken by a thread of their own, which removes the temporary
// folders still in use and then lets the signal end the process as it would have. Called
// before any other thread starts, so that every thread inherits the blocked signals.
void end_on_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            return;
        kestrum::remove_live_temp_dirs();
        std::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signal);
    }).detach();
}

// Standard output, written by a thread of its own. A line waits at most kGather before it
// is written, together with the lines that came meanwhile: a burst of events (two per
// 64 KiB of an upload, four per small file) then costs one write, and one wake-up of the
// reader, per few milliseconds instead of one per line. The answer line goes out at once.
class Output {
public:
    static constexpr auto kGather = std::chrono::milliseconds(2);
    static constexpr std::size_t kGatherBytes = 64 * 1024;

    Output()
        : writer_([this] { run(); })
    {
    }
    // Any thread; the line, its parts joined, is whole in the output. The parts are copied
    // straight into the queue, so that an event line costs no text of its own.
    void line(std::initializer_list<std::string_view> parts)
    {
        std::lock_guard lock(mutex_);
        bool was_empty = pending_.empty();
        for (auto part : parts)
            pending_ += part;
        pending_ += '\n';
        if (was_empty || pending_.size() >= kGatherBytes)
            wake_.notify_one();
    }
    // Writes everything queued at once and stops the writer; nothing is queued afterwards.
    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        writer_.join();
    }
    // Writes everything queued, then the last line straight from its parts, and stops the
    // writer. An answer can be as long as a whole release catalog; a copy in the queue
    // would double what it takes in memory.
    void finish_with(std::initializer_list<std::string_view> parts)
    {
        finish();
        for (auto part : parts)
            write_all(part);
        write_all("\n");
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            // Gathers more lines for a little while, unless the run is over.
            wake_.wait_for(lock, kGather, [this] { return done_ || pending_.size() >= kGatherBytes; });
            std::string batch = std::exchange(pending_, {});
            lock.unlock();
            write_all(batch);
            lock.lock();
        }
    }
    static void write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            // A reader that went away takes no more lines.
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool done_ = false;
    std::thread writer_;
};

class ConsoleApp final : public kestrum::App {
public:
    explicit ConsoleApp(Output& out)
        : out_(out)
    {
    }
    // Runs on runtime worker threads.
    void emit(std::string_view event, std::string payload) override { out_.line({ "event ", event, " ", payload }); }
    [[noreturn]] void restart() override
    {
        // There is no window to bring back; the restart ends this run without an answer.
        out_.finish();
        kestrum::remove_live_temp_dirs();
        std::_Exit(0);
    }

private:
    Output& out_;
};

}

int main(int argc, char** argv)
{
    constexpr char const* usage = "usage: kestrum-command NAME [ARGS-JSON]\n";
    if (argc < 2 || argc > 3) {
        std::cerr << usage;
        return 2;
    }
    // The arguments are read by the command table as one JSON object; anything else would
    // only show up as the first key the command misses.
    if (argc == 3) {
        if (auto members = kestrum::json::object_members(argv[2]); !members) {
            std::cerr << "kestrum-command: ARGS-JSON is not a JSON object: " << members.error() << "\n" << usage;
            return 2;
        }
    }
    end_on_signals();
    kestrum::log::install();
    // Folders that ended runs left behind go meanwhile; the run waits for this at its end.
    std::thread sweep(kestrum::remove_stale_temp_dirs);
    // Never destroyed: tasks that outlive the answer may still emit until the process ends.
    auto* out = new Output;
    auto app = std::make_shared<ConsoleApp>(*out);
    std::promise<kestrum::Reply> answered;
    kestrum::Invocation inv {
        .command = argv[1],
        .args_json = argc == 3 ? argv[2] : "{}",
        .context = kestrum::program_context(app),
        .reply = [&answered](kestrum::Reply reply) { answered.set_value(std::move(reply)); },
    };
    std::string name = inv.command;
    kestrum::Reply reply;
    if (!kestrum::dispatch_command(std::move(inv)))
        reply = { false, kestrum::not_found_text(name) };
    else
        reply = answered.get_future().get();
    if (reply.ok) {
        out->finish_with({ "ok ", reply.body });
    } else {
        std::string quoted;
        kestrum::json::write_string(quoted, reply.body);
        out->finish_with({ "err ", quoted });
    }
    // Tasks that outlive the answer (a long UDP receive) are abandoned, not awaited; their
    // temporary folders are not.
    sweep.join();
    kestrum::remove_live_temp_dirs();
    std::fflush(nullptr);
    std::_Exit(0);
}
