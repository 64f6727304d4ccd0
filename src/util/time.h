#ifndef VORLENT_UTIL_TIME_H
#define VORLENT_UTIL_TIME_H

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/time.h>

using namespace std::chrono_literals;

/**
 * The node's wall clock: microseconds since the Unix epoch, frozen at the mock time while one is
 * set. Timeouts that must never jump use std::chrono::steady_clock instead.
 */
struct NodeClock : public std::chrono::system_clock {
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<NodeClock, duration>;
    static constexpr bool is_steady{false};
    /** The mock time when set, else the system clock; a clock at or before the epoch stops the process. */
    static time_point now() noexcept;
    static std::time_t to_time_t(const time_point&) = delete;
    static time_point from_time_t(std::time_t) = delete;
};
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

/** Blocks for at least the given real time, whatever the mock time; nothing wakes it early. */
void UninterruptibleSleep(const std::chrono::microseconds& n);

/** Node time in whole seconds since the epoch. */
int64_t GetTime();

/** Node time since the epoch in the unit T (truncated), e.g. GetTime<std::chrono::milliseconds>(). */
template <typename T>
T GetTime()
{
    return std::chrono::duration_cast<T>(NodeClock::now().time_since_epoch());
}

/** Freezes the node clock at this many seconds since the epoch; 0 unfreezes it. Must not be negative. */
void SetMockTime(int64_t nMockTimeIn);
void SetMockTime(std::chrono::seconds mock_time_in);
/** The mock time in seconds, 0 when the clock is not frozen. */
std::chrono::seconds GetMockTime();

/** "YYYY-MM-DDThh:mm:ssZ" in UTC. Years below 0 print a '-' and at least four digits. */
std::string FormatISO8601DateTime(int64_t nTime);
/** "YYYY-MM-DD" in UTC. */
std::string FormatISO8601Date(int64_t nTime);

/** Seconds and microseconds of a millisecond count, both truncated toward zero. */
struct timeval MillisToTimeval(int64_t nTimeout);
struct timeval MillisToTimeval(std::chrono::milliseconds ms);

#endif // VORLENT_UTIL_TIME_H
