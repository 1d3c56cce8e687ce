// The headless runner's output format, through the real executable.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// Holds the combined captured output and the process's exit code.
struct Run {
    std::string out;
    int status;
};

// Standard error goes with the output when `with_errors`, otherwise nowhere.
Run run(std::string const& args, bool with_errors = false)
{
    // With with_errors, standard error is merged into the captured output; otherwise it is
    // discarded.
    std::string cmd = std::string(KESTRUM_COMMAND) + " " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe))
        out.append(buf.data(), n);
    int status = pclose(pipe);
    // pclose returns a wait status, and WEXITSTATUS extracts the exit code from it.
    return { out, WEXITSTATUS(status) };
}

}

TEST(KestrumCommand, PrintsErrorsAsJsonStringsAndExitsZero)
{
    // An unknown command prints "err" and a JSON string, yet still exits 0.
    auto r = run("list_release '{}'");
    EXPECT_EQ(r.out, "err \"Command list_release not found\"\n");
    EXPECT_EQ(r.status, 0);

    r = run(R"(get_device_info '{"host":"h","port":1}')");
    EXPECT_EQ(r.out,
        "err \"invalid args `useHttps` for command `get_device_info`: command get_device_info missing required key "
        "useHttps\"\n");
}

TEST(KestrumCommand, UsageErrorExitsTwo)
{
    // No arguments at all, or three words, count as a usage error.
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("a b c").status, 2);
}

TEST(KestrumCommand, ArgumentsThatAreNotOneJsonObjectAreAUsageError)
{
    for (char const* args : { "'host=h'", R"('{"host":')", "'[]'", "'{} {}'" }) {
        SCOPED_TRACE(args);
        auto r = run(std::string("list_releases ") + args, true);
        EXPECT_EQ(r.status, 2);
        // rfind with position 0 matches only at the start, so this checks that the output begins
        // with the message.
        EXPECT_EQ(r.out.rfind("kestrum-command: ARGS-JSON is not a JSON object: ", 0), 0u) << r.out;
        // The usage line follows the message as well.
        EXPECT_NE(r.out.find("usage: kestrum-command NAME [ARGS-JSON]\n"), std::string::npos) << r.out;
    }
}
