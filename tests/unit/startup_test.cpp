/*
 * Checks the startup module in three parts: the configuration compiled into the program, the
 * helper that runs configuration code on its own thread, and what happens when that code throws.
 * Judging by the assertions, the helper blocks until its callback returns, and a failure ends the
 * whole process with exit code 101 and a single line on stderr.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdexcept>

using namespace kestrum;

TEST(Startup, EmbeddedConfigurationHoldsTheWindowAndUpdater)
{
    auto c = startup::embedded_config();
    EXPECT_EQ(c.product_name, "Marrowdene Kestrum");
    EXPECT_EQ(c.version, "0.0.8");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Marrowdene Kestrum");
    EXPECT_EQ(c.window.url, "index.html");
    EXPECT_EQ(c.window.width, 1200);
    EXPECT_EQ(c.window.height, 750);
    EXPECT_FALSE(c.window.resizable);
    EXPECT_TRUE(c.updater.endpoint.starts_with("https://"));
    EXPECT_TRUE(c.updater.endpoint.ends_with("/builds/manifest.json"));
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
}

TEST(Startup, ConfigurationIsBuiltOnANamedThreadWithAnEightMebibyteStack)
{
    std::size_t stack = 0;
    char name[32] = {};
    bool done = false;
    startup::run_on_config_thread("kestrum-config", [&] {
        pthread_attr_t attr;
        // The stack size is read from the running thread's own attributes, so it reflects what the
        // helper actually requested.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        // More stack than a default-sized thread's 1 MiB reserve on some systems.
        volatile char big[4 * 1024 * 1024];
        // Writing to both ends of the 4 MiB array touches the far end of the stack, so a thread
        // with too small a stack would crash here instead of passing.
        big[0] = 1;
        big[sizeof big - 1] = big[0];
        done = true;
    });
    // The caller continues only after the thread has finished.
    EXPECT_TRUE(done);
    EXPECT_GE(stack, startup::kConfigStackSize);
    EXPECT_STREQ(name, "kestrum-config");
}

TEST(StartupDeathTest, FailedConfigurationExitsWith101AndOneLine)
{
    // EXPECT_EXIT runs the call in a child process. The ^ and $ anchors require stderr to be
    // exactly this one line and its newline.
    EXPECT_EXIT(startup::run_on_config_thread("kestrum-config", [] { throw std::runtime_error("no page"); }),
        ::testing::ExitedWithCode(101), "^the generated application context failed during creation: no page\n$");
}
