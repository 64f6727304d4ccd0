/*
 * Tests how an exception is reported to the log and to standard error, and how TraceThread runs a
 * thread's body. TraceThread names the thread, logs start and exit around the body, and on an
 * exception reports it and throws it on. Standard error is captured from before the call and must
 * be read back before another capture starts.
 */
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <util/exception.h>
#include <util/thread.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using test_util::MessagesFrom;

// A type of its own, so the report has to name the thrown type and not just std::exception.
class BoomError : public std::runtime_error
{
public:
    BoomError() : std::runtime_error("boom") {}
};

const std::string STARS = "\n\n************************\n";

TEST(ExceptionReportTest, ToLogAndStandardError)
{
    const BoomError boom;
    struct Case {
        const std::exception* ex;
        std::string report;
    };
    const Case cases[] = {
        {&boom, std::string("EXCEPTION: ") + typeid(BoomError).name() + "       \nboom       \nvorlent in net       \n"},
        {nullptr, "UNKNOWN EXCEPTION       \nvorlent in net       \n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        testing::internal::CaptureStderr();
        PrintExceptionContinue(c.ex, "net");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), STARS + c.report + "\n");
        // The log line carries the same text after its own prefix.
        std::string logged;
        // Joined first, because the report spans several lines and need not sit in one captured
        // entry.
        for (const std::string& line : log.Lines()) logged += line;
        EXPECT_NE(logged.find(STARS + c.report + "\n"), std::string::npos) << logged;
    }
}

TEST(ExceptionReportTest, StandardErrorWithoutLogOutput)
{
    // Started with no sink and no callback: the log writes nothing at all.
    StartedLogInstance();
    ASSERT_FALSE(LogInstance().AnyOutputEnabled());
    testing::internal::CaptureStderr();
    PrintExceptionContinue(nullptr, "init");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), STARS + "UNKNOWN EXCEPTION       \nvorlent in init       \n\n");
}

TEST(TraceThreadTest, NamesAndLogsTheThread)
{
    LogCapture log;
    std::string inside_name;
    // On a thread of its own, since TraceThread renames the thread that calls it. After the join
    // inside_name can be read.
    std::thread([&] { util::TraceThread("net", [&] { inside_name = util::ThreadGetInternalName(); }); }).join();
    EXPECT_EQ(inside_name, "net");
    EXPECT_EQ(MessagesFrom(log, "net thread"), (std::vector<std::string>{"net thread start\n", "net thread exit\n"}));
}

TEST(TraceThreadTest, ReportsAndRethrows)
{
    {
        LogCapture log;
        testing::internal::CaptureStderr();
        bool caught = false;
        // The exception has to be caught inside the thread: leaving its function would end the
        // process through std::terminate.
        std::thread([&] {
            try {
                util::TraceThread("scheduler", [] { throw BoomError(); });
            } catch (const BoomError& e) {
                caught = true; // the very exception, unchanged
            }
        }).join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(caught);
        EXPECT_NE(err.find("\nboom       \nvorlent in scheduler       \n"), std::string::npos) << err;
        // No exit line follows, because the body did not finish normally.
        EXPECT_EQ(MessagesFrom(log, "scheduler thread"), std::vector<std::string>{"scheduler thread start\n"});
        EXPECT_EQ(log.Matching("EXCEPTION: ").size(), 1u);
    }
    {
        LogCapture log;
        testing::internal::CaptureStderr();
        int caught = 0;
        std::thread([&] {
            try {
                // An int is not a std::exception, so the report has no type or text to show, but
                // the value 42 still reaches the outer handler.
                util::TraceThread("loadblk", [] { throw 42; });
            } catch (int v) {
                caught = v;
            }
        }).join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(caught, 42);
        EXPECT_EQ(err, STARS + "UNKNOWN EXCEPTION       \nvorlent in loadblk       \n\n");
        EXPECT_TRUE(log.Matching("loadblk thread exit").empty());
    }
}

} // namespace
