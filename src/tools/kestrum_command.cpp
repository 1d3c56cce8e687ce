// Runs one command of the real command table without a window:
//   kestrum-command NAME [ARGS-JSON]
// prints "event upload-progress <payload>" per event, then "ok <answer>" or
// "err <error text as a JSON string>". Exit 0 for both, 2 for a usage error.

#include "app/lib.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

namespace {

class ConsoleApp final : public kestrum::App {
public:
    // Runs on runtime worker threads; the mutex keeps each line whole.
    void emit(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(mutex_);
        std::cout << "event " << event << ' ' << payload << '\n' << std::flush;
    }
    [[noreturn]] void restart() override
    {
        // There is no window to bring back; the restart ends this run without an answer.
        std::cout.flush();
        std::_Exit(0);
    }

    std::mutex mutex_;
};

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: kestrum-command NAME [ARGS-JSON]\n";
        return 2;
    }
    kestrum::log::install();
    auto app = std::make_shared<ConsoleApp>();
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
    {
        std::lock_guard lock(app->mutex_);
        if (reply.ok) {
            std::cout << "ok " << reply.body << '\n';
        } else {
            std::string quoted;
            kestrum::json::write_string(quoted, reply.body);
            std::cout << "err " << quoted << '\n';
        }
        std::cout.flush();
    }
    // Tasks that outlive the answer (a long UDP receive) are abandoned, not awaited.
    std::fflush(nullptr);
    std::_Exit(0);
}
