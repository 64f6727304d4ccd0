#include <util/time.h>

#include <util/check.h>

#include <atomic>
#include <charconv>
#include <iterator>
#include <string>
#include <cassert>
#include <thread>

namespace {
// Nothing else is published through the mock time, so relaxed ordering is enough.
std::atomic<int64_t> g_mock_time{0};

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

/** Proleptic Gregorian date of a day count since 1970-01-01, on 400-year eras. */
CivilDate CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                   // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                  // March is 0
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

/**
 * The year with at least four digits. Outside 0-9999 the plain "%04i" would be ambiguous or
 * misleading, so years below 0 carry a '-' and four digits at least, and years above 9999 all
 * their digits.
 */
void AppendYear(std::string& out, int64_t year)
{
    // An int64_t count of seconds spans fewer than 3e11 years, so the negation cannot overflow.
    if (year < 0) out += '-';
    char digits[24];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), year < 0 ? -year : year).ptr;
    const size_t len = static_cast<size_t>(end - digits);
    if (len < 4) out.append(4 - len, '0');
    out.append(digits, len);
}

// By hand rather than through a format stream: every log line stamps its time with these.
void AppendTwoDigits(std::string& out, char separator, unsigned value)
{
    out += separator;
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

std::string FormatDate(const CivilDate& d)
{
    std::string out;
    out.reserve(32);
    AppendYear(out, d.year);
    AppendTwoDigits(out, '-', d.month);
    AppendTwoDigits(out, '-', d.day);
    return out;
}
} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    const std::chrono::seconds mocktime{g_mock_time.load(std::memory_order_relaxed)};
    const auto ret{mocktime.count() ? mocktime : std::chrono::system_clock::now().time_since_epoch()};
    assert(ret > 0s);
    return time_point{std::chrono::duration_cast<duration>(ret)};
}

void UninterruptibleSleep(const std::chrono::microseconds& n)
{
    if (n <= 0us) return;
    std::this_thread::sleep_for(n);
}

int64_t GetTime() { return GetTime<std::chrono::seconds>().count(); }

void SetMockTime(int64_t nMockTimeIn) { SetMockTime(std::chrono::seconds{nMockTimeIn}); }

void SetMockTime(std::chrono::seconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_time.store(mock_time_in.count(), std::memory_order_relaxed);
}

std::chrono::seconds GetMockTime() { return std::chrono::seconds{g_mock_time.load(std::memory_order_relaxed)}; }

std::string FormatISO8601DateTime(int64_t nTime)
{
    const int64_t days = FloorDiv(nTime, 86400);
    // Not nTime - days * 86400, which overflows near the lowest int64_t.
    const int64_t secs = (nTime % 86400 + 86400) % 86400;
    std::string out = FormatDate(CivilFromDays(days));
    AppendTwoDigits(out, 'T', static_cast<unsigned>(secs / 3600));
    AppendTwoDigits(out, ':', static_cast<unsigned>(secs % 3600 / 60));
    AppendTwoDigits(out, ':', static_cast<unsigned>(secs % 60));
    out += 'Z';
    return out;
}

std::string FormatISO8601Date(int64_t nTime)
{
    return FormatDate(CivilFromDays(FloorDiv(nTime, 86400)));
}

struct timeval MillisToTimeval(int64_t nTimeout)
{
    struct timeval timeout;
    timeout.tv_sec = nTimeout / 1000;
    timeout.tv_usec = (nTimeout % 1000) * 1000;
    return timeout;
}

struct timeval MillisToTimeval(std::chrono::milliseconds ms) { return MillisToTimeval(ms.count()); }
