/*
 * Checks date formatting, the mockable clock, conversion to timeval and sleeping. Formatting and
 * conversion are compared with tables, while the clock test changes shared state and has to put it
 * back. Sleeping is judged by the thread's count of context switches instead of elapsed time,
 * which would depend on the machine's load.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

TEST(TimeTest, FormatsIso8601InUtc)
{
    struct Case {
        int64_t t;
        std::string date_time;
    };
    // Times before 1970 must round down: -1 is the last second of the day before, not second 0.
    // Years have at least four digits, more from 10000 on, and a minus sign below year 0. The
    // INT64 ends give years that do not fit in 32 bits.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {86400, "1970-01-02T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {-2203891200, "1900-03-01T00:00:00Z"}, // 1900 is not a leap year
        {-2203977600, "1900-02-28T00:00:00Z"},
        {1234567890, "2009-02-13T23:31:30Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {-62167219201, "-0001-12-31T23:59:59Z"},
        {INT64_MAX, "292277026596-12-04T15:30:07Z"},
        {INT64_MIN, "-292277022657-01-27T08:29:52Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatISO8601DateTime(c.t), c.date_time) << c.t;
        // The cut is searched for because the date's length varies: "10000-01-01" has 11
        // characters, not 10.
        EXPECT_EQ(FormatISO8601Date(c.t), c.date_time.substr(0, c.date_time.find('T'))) << c.t;
    }
}

TEST(TimeTest, MockTimeFreezesTheNodeClock)
{
    // Zero means that no mock time is set; the test must end that way too, or later tests would
    // see a frozen clock.
    ASSERT_EQ(GetMockTime(), 0s);
    const int64_t real_before = GetTime();
    EXPECT_GT(real_before, 1600000000);

    SetMockTime(1234567);
    EXPECT_EQ(GetMockTime(), 1234567s);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GetTime(), 1234567);
        EXPECT_EQ(NodeClock::now().time_since_epoch(), std::chrono::microseconds{1234567000000});
        EXPECT_EQ(GetTime<std::chrono::milliseconds>(), 1234567000ms);
    }

    SetMockTime(0s);
    EXPECT_EQ(GetMockTime(), 0s);
    EXPECT_GE(GetTime(), real_before);
}

TEST(TimeDeathTest, NegativeMockTimeIsAnInternalError)
{
    // The statement runs in a child process, so the abort does not end the test run.
    EXPECT_DEATH(SetMockTime(-1), "SetMockTime: Assertion `mock_time_in >= 0s' failed");
}

TEST(TimeTest, MillisToTimevalTruncates)
{
    struct Case {
        int64_t ms;
        long sec;
        long usec;
    };
    // Truncation is towards zero and both parts carry the sign: -1500 ms gives -1 s and -500000
    // us, where rounding down would give -2 s and 500000 us.
    for (const Case c : {Case{1500, 1, 500000}, Case{0, 0, 0}, Case{999, 0, 999000}, Case{-1500, -1, -500000}}) {
        const timeval a = MillisToTimeval(c.ms);
        const timeval b = MillisToTimeval(std::chrono::milliseconds{c.ms});
        EXPECT_EQ(a.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(a.tv_usec, c.usec) << c.ms;
        EXPECT_EQ(b.tv_sec, a.tv_sec);
        EXPECT_EQ(b.tv_usec, a.tv_usec);
    }
}

/** The calling thread's voluntary context switches so far: each time it blocked. */
long VoluntarySwitches()
{
    // RUSAGE_THREAD leaves out the other threads. Preemption is counted separately as involuntary,
    // so a busy machine does not disturb the numbers.
    rusage usage{};
    EXPECT_EQ(getrusage(RUSAGE_THREAD, &usage), 0);
    return usage.ru_nvcsw;
}

TEST(TimeTest, SleepOfNothingReturns)
{
    // A sleep of zero or less returns without blocking the thread; a positive one blocks it.
    for (const std::chrono::microseconds nothing : {0us, std::chrono::microseconds{-5s}, std::chrono::microseconds::min()}) {
        const long before{VoluntarySwitches()};
        UninterruptibleSleep(nothing);
        EXPECT_EQ(VoluntarySwitches(), before) << nothing.count();
    }
    const long before{VoluntarySwitches()};
    UninterruptibleSleep(1us);
    EXPECT_GT(VoluntarySwitches(), before);
}

} // namespace
