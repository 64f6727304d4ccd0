/*
 * Checks that a handler's cleanup or signal subscription ends once, by disconnect or by
 * destruction, and that echo returns its input.
 */
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

namespace {

TEST(HandlerTest, CleanupRunsExactlyOnce)
{
    int runs = 0;
    {
        auto handler = interfaces::MakeCleanupHandler([&] { ++runs; });
        handler->disconnect();
        // Neither this repeat nor the destructor at the brace may run the cleanup again.
        handler->disconnect();
    }
    EXPECT_EQ(runs, 1);
    { auto handler = interfaces::MakeCleanupHandler([&] { ++runs; }); }
    EXPECT_EQ(runs, 2);
    { auto handler = interfaces::MakeCleanupHandler(nullptr); handler->disconnect(); }
}

TEST(HandlerTest, SignalHandlerEndsSubscription)
{
    boost::signals2::signal<void()> signal;
    int calls = 0;
    auto handler = interfaces::MakeSignalHandler(signal.connect([&] { ++calls; }));
    signal();
    handler->disconnect();
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);
    { auto dropped = interfaces::MakeSignalHandler(signal.connect([&] { ++calls; })); }
    // The dropped handler's slot must be gone as well, or calls would reach 2.
    signal();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(interfaces::MakeEcho()->echo("ping"), "ping");
}

} // namespace
