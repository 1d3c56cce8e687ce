// Runs one command of the real command table without a window:
//   kestrum-command NAME [ARGS-JSON]
// prints "event upload-progress <payload>" per event, then "ok <answer>" or
// "err <error text as a JSON string>". Exit 0 for both, 2 for a usage error.

#include "app/lib.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Standard output, written by whichever thread has a line while no write is under way;
// lines that come meanwhile wait and leave with that thread's next write. A reader thus gets
// every line as soon as it can take it, while a burst of events (two per 64 KiB of an
// upload) from several threads costs a few writes instead of one write and flush per line,
// and no thread is woken for it.
class Output {
public:
    // Any thread; the line is whole in the output.
    void line(std::string_view text)
    {
        std::unique_lock lock(mutex_);
        pending_ += text;
        pending_ += '\n';
        if (writing_)
            return;
        writing_ = true;
        while (!pending_.empty()) {
            std::string batch = std::exchange(pending_, {});
            lock.unlock();
            write_all(batch);
            lock.lock();
        }
        writing_ = false;
    }

private:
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
    std::string pending_;
    bool writing_ = false;
};

class ConsoleApp final : public kestrum::App {
public:
    explicit ConsoleApp(Output& out)
        : out_(out)
    {
    }
    // Runs on runtime worker threads.
    void emit(std::string_view event, std::string payload) override
    {
        out_.line("event " + std::string(event) + ' ' + payload);
    }
    [[noreturn]] void restart() override
    {
        // There is no window to bring back; the restart ends this run without an answer.
        std::_Exit(0);
    }

private:
    Output& out_;
};

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: kestrum-command NAME [ARGS-JSON]\n";
        return 2;
    }
    kestrum::log::install();
    // Never destroyed: tasks that outlive the answer may still emit until the process ends.
    auto* out = new Output;
    auto app = std::make_shared<ConsoleApp>(*out);
    std::promise<kestrum::Reply> answered;
    kestrum::Invocation inv {
        .command = argv[1],
        .args_json = argc == 3 ? argv[2] : "{}",
        .app = app,
        .reply = [&answered](kestrum::Reply reply) { answered.set_value(std::move(reply)); },
    };
    std::string name = inv.command;
    kestrum::Reply reply;
    if (!kestrum::dispatch_command(std::move(inv)))
        reply = { false, kestrum::not_found_text(name) };
    else
        reply = answered.get_future().get();
    if (reply.ok) {
        out->line("ok " + reply.body);
    } else {
        std::string quoted;
        kestrum::json::write_string(quoted, reply.body);
        out->line("err " + quoted);
    }
    // Tasks that outlive the answer (a long UDP receive) are abandoned, not awaited.
    std::fflush(nullptr);
    std::_Exit(0);
}
