/*
 * Checks the logger from the layout of one line to its sinks: formatting and escaping, the choice
 * of lines by category and level, the buffer that holds lines until StartLogging, the debug file
 * and the callbacks. Most tests build a Logger of their own, often inside a CapturingLogger, so
 * settings and captured lines end with the test. The tests of the macros, the timer and the
 * page-locking warning go through the process-wide logger and read it with LogCapture. That logger
 * outlives them, so they switch back what they switched on. Mock time, the thread name and stdout
 * are shared state too, and are put back after use.
 */
#include <logging.h>
#include <logging/timer.h>
#include <support/lockedpool.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using VLLog::Level;
using VLLog::Logger;

namespace {

// In seconds since the epoch, the unit of SetMockTime and of the mocktime column; LineLayout
// multiplies it by 1,000,000 for AtMicros.
constexpr int64_t MAY_1_2024_NOON{1714564800};

// Lets a table give times as plain integers: noon plus 42 becomes the time printed as
// 12:00:00.000042Z.
Logger::SystemTime AtMicros(int64_t micros) { return Logger::SystemTime{std::chrono::microseconds{micros}}; }

/** Names the calling thread for one test and restores the old name. */
class ScopedThreadName
{
public:
    // The old name is read in the initialiser list, before the body sets the new one; read later,
    // it would be lost.
    explicit ScopedThreadName(const std::string& name) : m_old{util::ThreadGetInternalName()}
    {
        util::ThreadSetInternalName(name);
    }
    // Runs also when a failed ASSERT leaves the test early, so the next test on this thread does
    // not inherit the name.
    ~ScopedThreadName() { util::ThreadSetInternalName(m_old); }

private:
    std::string m_old;
};

/** A local logger that hands every written line to a vector. */
struct CapturingLogger {
    // Declared before handle, so it is built before the callback is registered and destroyed after
    // the callback is removed.
    Logger logger;
    std::vector<std::string> lines;
    // Must stay the last member: its callback appends to lines, which has to exist before the
    // registration and outlive it. The callback captures this, so the object must also stay at its
    // address while the handle lives.
    Logger::CallbackHandle handle{logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); })};

    // Tests that compare whole lines pass false, as the real time would differ on each run.
    explicit CapturingLogger(bool timestamps = true) { logger.m_timestamps = timestamps; }
    // The text is passed on as it is, so a line ends only where the text brings its own newline.
    // The lengths of "f" and "x.cpp" are the 1 and the 5 in TEXT_FOR_10000; other names here would
    // upset the sums of the buffer test.
    void Log(std::string_view text, VLLog::LogFlags category = VLLog::ALL, Level level = Level::Info)
    {
        logger.LogPrintStr(text, "f", "x.cpp", 1, category, level);
    }
    /** Start with the file sink on as well. */
    bool StartWithFile(const fs::path& path)
    {
        // Flag and path must be set before StartLogging, which opens the file and writes the held
        // lines to it.
        logger.m_file_output = true;
        logger.m_file_path = path;
        return logger.StartLogging();
    }
};

} // namespace

// Calls FormatLogStrInPlace directly, so clock, thread and mock time are plain arguments and the
// result is exact. The TOR row has every option on and shows the full order: time, mock time,
// thread, source, function, category with level.
TEST(Logging, LineLayout)
{
    struct Case {
        bool timestamps, micros, thread_names, source_locations, level_always;
        VLLog::LogFlags category;
        Level level;
        const char* file;
        const char* thread;
        int64_t micros_since_epoch;
        // In seconds; 0 leaves the mocktime part out. It hangs on the timestamp: the row with
        // mocktime 5 but no timestamps prints the bare message.
        int64_t mocktime;
        const char* expected;
    };
    const int64_t t = MAY_1_2024_NOON * 1'000'000;
    // Some rows mark edges. With micros off, 999,999 microseconds are cut, not rounded up to
    // 12:00:01. Only a leading "./" is stripped from the file name, so "a/./b.cpp" and "." stay
    // whole while "./" becomes empty. An empty thread name prints as "unknown".
    const Case cases[] = {
        {true, false, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t, 0, "2024-05-01T12:00:00Z msg\n"},
        {true, false, false, false, false, VLLog::NET, Level::Debug, "x.cpp", "", t, 0, "2024-05-01T12:00:00Z [net] msg\n"},
        {true, true, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t + 42, 0, "2024-05-01T12:00:00.000042Z msg\n"},
        {true, true, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t + 999'999, 0, "2024-05-01T12:00:00.999999Z msg\n"},
        {true, false, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t + 999'999, 0, "2024-05-01T12:00:00Z msg\n"},
        {true, false, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t, 1583020799,
         "2024-05-01T12:00:00Z (mocktime: 2020-02-29T23:59:59Z) msg\n"},
        {true, true, false, false, false, VLLog::ALL, Level::Warning, "x.cpp", "", t + 7, 86400,
         "2024-05-01T12:00:00.000007Z (mocktime: 1970-01-02T00:00:00Z) [warning] msg\n"},
        {false, false, false, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t, 5, "msg\n"},
        {false, false, true, false, false, VLLog::ALL, Level::Info, "x.cpp", "", t, 0, "[unknown] msg\n"},
        {false, false, true, false, false, VLLog::ALL, Level::Info, "x.cpp", "net", t, 0, "[net] msg\n"},
        {false, false, false, true, false, VLLog::ALL, Level::Info, "./wallet/x.cpp", "", t, 0, "[wallet/x.cpp:7] [fn] msg\n"},
        {false, false, false, true, false, VLLog::ALL, Level::Info, "./", "", t, 0, "[:7] [fn] msg\n"},
        {false, false, false, true, false, VLLog::ALL, Level::Info, ".", "", t, 0, "[.:7] [fn] msg\n"},
        {false, false, false, true, false, VLLog::ALL, Level::Info, "a/./b.cpp", "", t, 0, "[a/./b.cpp:7] [fn] msg\n"},
        {true, true, true, true, true, VLLog::TOR, Level::Trace, "./tor.cpp", "torcontrol", t + 120'000, MAY_1_2024_NOON,
         "2024-05-01T12:00:00.120000Z (mocktime: 2024-05-01T12:00:00Z) [torcontrol] [tor.cpp:7] [fn] [tor:trace] msg\n"},
        {true, false, false, false, true, VLLog::NONE, Level::Info, "x.cpp", "", t, 0, "2024-05-01T12:00:00Z [all:info] msg\n"},
    };
    for (const Case& c : cases) {
        Logger logger;
        logger.m_timestamps = c.timestamps;
        logger.m_timestamp_micros = c.micros;
        logger.m_thread_names = c.thread_names;
        logger.m_source_locations = c.source_locations;
        logger.m_level_always = c.level_always;
        // The prefixes are put in front of what the string already holds, so it starts as the bare
        // message.
        std::string line{"msg\n"};
        logger.FormatLogStrInPlace(line, c.category, c.level, c.file, 7, "fn", c.thread, AtMicros(c.micros_since_epoch),
                                   std::chrono::seconds{c.mocktime});
        EXPECT_EQ(line, c.expected);
    }
}

TEST(Logging, EscapesControlBytes)
{
    // Bytes below 0x20 except the newline, and 0x7f, become \x and two lower-case hex digits.
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. The nul row needs its
    // explicit length of 7, or the string would end after "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"plain text\n", "plain text\n"},
        {"a\x1b[0mb", "a\\x1b[0mb"},
        {"tab\there", "tab\\x09here"},
        {"two\nlines\n", "two\nlines\n"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1f\x20", "\\x01\\x1f "},
        {"\r\n", "\\x0d\n"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(VLLog::LogEscapeMessage(in), out);

    // The escaped form reaches every sink: here a callback and the file.
    test_util::TempDir dir;
    CapturingLogger c(false);
    ASSERT_TRUE(c.StartWithFile(dir.path() / "debug.log"));
    c.Log("esc \x1b tab \t del \x7f\n");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "esc \\x1b tab \\x09 del \\x7f\n");
    // The start writes five newlines ahead of the first line; after them the file holds the same
    // bytes as the callback received.
    EXPECT_EQ(test_util::ReadText(c.logger.m_file_path), "\n\n\n\n\nesc \\x1b tab \\x09 del \\x7f\n");

    // And on the console, for a held line and a live one.
    const std::filesystem::path out_path = dir.path() / "stdout";
    // Text still waiting in the stdio buffer would otherwise land in the redirected file.
    std::fflush(stdout);
    // Keeps the real stdout reachable while descriptor 1 points at the file.
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now refers to the file by itself, so this one is no longer needed.
    close(fd);
    {
        Logger console;
        console.m_timestamps = false;
        console.m_console_output = true;
        console.LogPrintStr("early \x1b\n", "fn", "x.cpp", 1, VLLog::ALL, Level::Info);
        EXPECT_TRUE(console.StartLogging());
        console.LogPrintStr("late \x7f\n", "fn", "x.cpp", 1, VLLog::ALL, Level::Info);
    }
    // Flushed before descriptor 1 is switched back, or buffered text would go to the real stdout
    // and be missing from the file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(test_util::ReadText(out_path), "early \\x1b\nlate \\x7f\n");
}

TEST(Logging, PrefixOfCategoryAndLevel)
{
    struct Case {
        VLLog::LogFlags category;
        Level level;
        // The prefix with m_level_always off. Without a category, Info shows nothing and other
        // levels show just the level. With a category, Debug is the level left unsaid: net at
        // Debug gives "[net] ", at Info "[net:info] ".
        const char* normal;
        // The prefix with m_level_always on: both parts are written out, and ALL and NONE both
        // read "all".
        const char* always;
    };
    const Case cases[] = {
        {VLLog::ALL, Level::Info, "", "[all:info] "},
        {VLLog::NONE, Level::Info, "", "[all:info] "},
        {VLLog::ALL, Level::Trace, "[trace] ", "[all:trace] "},
        {VLLog::NONE, Level::Debug, "[debug] ", "[all:debug] "},
        {VLLog::ALL, Level::Warning, "[warning] ", "[all:warning] "},
        {VLLog::ALL, Level::Error, "[error] ", "[all:error] "},
        {VLLog::NET, Level::Debug, "[net] ", "[net:debug] "},
        {VLLog::NET, Level::Trace, "[net:trace] ", "[net:trace] "},
        {VLLog::NET, Level::Info, "[net:info] ", "[net:info] "},
        {VLLog::NET, Level::Warning, "[net:warning] ", "[net:warning] "},
        {VLLog::TXPACKAGES, Level::Error, "[txpackages:error] ", "[txpackages:error] "},
        {VLLog::BLOCKSTORAGE, Level::Debug, "[blockstorage] ", "[blockstorage:debug] "},
    };
    Logger logger;
    for (const Case& c : cases) {
        logger.m_level_always = false;
        EXPECT_EQ(logger.GetLogPrefix(c.category, c.level), c.normal);
        logger.m_level_always = true;
        EXPECT_EQ(logger.GetLogPrefix(c.category, c.level), c.always);
    }
}

TEST(Logging, CategoryNamesAndFlags)
{
    Logger logger;
    EXPECT_EQ(logger.LogCategoriesString(),
              "addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, ipc, leveldb, libevent, "
              "mempool, mempoolrej, net, proxy, prune, qt, rand, reindex, rpc, scan, selectcoins, tor, txpackages, "
              "txreconciliation, validation, walletdb, zmq");
    // These are the levels a threshold may be set to; warning and error are not listed, and
    // SetLogLevel refuses them.
    EXPECT_EQ(logger.LogLevelsString(), "info, debug, trace");

    // Every category is one distinct bit; bit 24 and bits 29-31 belong to none.
    uint32_t seen = 0;
    const auto list = logger.LogCategoriesList();
    ASSERT_EQ(list.size(), 28u);
    for (const auto& c : list) {
        EXPECT_FALSE(c.active);
        // A new logger starts with an empty mask, so afterwards the mask is this category's own
        // bit.
        Logger one;
        ASSERT_TRUE(one.EnableCategory(c.name));
        const uint32_t mask = one.GetCategoryMask();
        // Subtracting 1 and masking clears the lowest set bit, so 0 means no second bit: 0x8 & 0x7
        // is 0, but 0x3 & 0x2 is 2.
        EXPECT_EQ(mask & (mask - 1), 0u) << c.name;
        EXPECT_EQ(seen & mask, 0u) << c.name;
        seen |= mask;
        // The way back: the bit found by name must print as the same name.
        EXPECT_EQ(one.GetLogPrefix(static_cast<VLLog::LogFlags>(mask), Level::Debug), "[" + c.name + "] ");
    }
    // Bits 0 to 28 are 0x1FFFFFFF; without bit 24 (0x1000000) that leaves 0x1EFFFFFF, 28 bits for
    // 28 categories. A category with an empty mask would show here as a missing bit.
    EXPECT_EQ(seen, 0x1EFFFFFFu);

    // Pins actual values. Two categories that swapped their bits would still pass the loop above,
    // but a swap involving one of these fails here.
    const std::pair<const char*, uint32_t> flags[] = {
        {"net", 0x1}, {"rand", 0x2000}, {"ipc", 0x800000}, {"blockstorage", 0x2000000}, {"txpackages", 0x10000000}};
    for (const auto& [name, value] : flags) {
        Logger one;
        ASSERT_TRUE(one.EnableCategory(name));
        EXPECT_EQ(one.GetCategoryMask(), value) << name;
    }
}

TEST(Logging, EnableAndDisableCategories)
{
    struct Case {
        const char* text;
        bool accepted;
        uint32_t mask;
    };
    // Names must match exactly, in case and spacing. The empty text, "1" and "all" turn on
    // everything, while "0" and "none" are refused like any unknown name and leave the mask at 0.
    const Case cases[] = {
        {"net", true, VLLog::NET}, {"", true, VLLog::ALL},       {"1", true, VLLog::ALL},    {"all", true, VLLog::ALL},
        {"Net", false, 0},         {"0", false, 0},              {"none", false, 0},         {"nett", false, 0},
        {"ALL", false, 0},         {" net", false, 0},           {"zmq", true, VLLog::ZMQ},
    };
    for (const Case& c : cases) {
        Logger logger;
        EXPECT_EQ(logger.EnableCategory(c.text), c.accepted) << c.text;
        EXPECT_EQ(logger.GetCategoryMask(), c.mask) << c.text;
        // The default is to shrink the file only while no category is enabled.
        EXPECT_EQ(logger.DefaultShrinkDebugFile(), c.mask == 0) << c.text;
    }

    Logger logger;
    ASSERT_TRUE(logger.EnableCategory("net"));
    ASSERT_TRUE(logger.EnableCategory("tor"));
    EXPECT_TRUE(logger.WillLogCategory(VLLog::NET));
    EXPECT_FALSE(logger.WillLogCategory(VLLog::RPC));
    ASSERT_TRUE(logger.DisableCategory("net"));
    // Disabling clears just the one bit, so tor stays on.
    EXPECT_EQ(logger.GetCategoryMask(), VLLog::TOR);
    EXPECT_FALSE(logger.DisableCategory("none"));
    ASSERT_TRUE(logger.EnableCategory("all"));
    for (const auto& c : logger.LogCategoriesList()) EXPECT_TRUE(c.active) << c.name;
    ASSERT_TRUE(logger.DisableCategory("all"));
    EXPECT_EQ(logger.GetCategoryMask(), 0u);
    EXPECT_TRUE(logger.DefaultShrinkDebugFile());
}

TEST(Logging, LevelsDecideWhichLinesPass)
{
    Logger logger;
    EXPECT_EQ(logger.LogLevel(), Level::Debug);
    // Info and above pass whatever the categories.
    for (const Level l : {Level::Info, Level::Warning, Level::Error}) {
        EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, l));
        EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::ALL, l));
    }
    // Below Info a line needs its category enabled as well as a sufficient level; net is still off
    // here.
    EXPECT_FALSE(logger.WillLogCategoryLevel(VLLog::NET, Level::Debug));

    ASSERT_TRUE(logger.EnableCategory("net"));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, Level::Debug));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VLLog::NET, Level::Trace));

    const std::pair<const char*, bool> global[] = {{"warning", false}, {"error", false}, {"TRACE", false},
                                                   {"", false},        {"trace", true},  {"info", true},
                                                   {"debug", true}};
    for (const auto& [text, ok] : global) {
        // Remembered because a refused text must leave the level as it was. Accepted are "trace",
        // "debug" and "info", in lower case only.
        const Level before = logger.LogLevel();
        EXPECT_EQ(logger.SetLogLevel(text), ok) << text;
        if (!ok) {
            EXPECT_EQ(logger.LogLevel(), before) << text;
        }
    }
    ASSERT_TRUE(logger.SetLogLevel("trace"));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, Level::Trace));
    // Back to debug, so that a Trace line of net can pass below only through a level set for net
    // itself.
    ASSERT_TRUE(logger.SetLogLevel("debug"));

    struct PerCategory {
        const char* category;
        const char* level;
        bool ok;
    };
    // Only the last row is accepted. It gives net the level trace, which then wins over the global
    // debug.
    const PerCategory per_category[] = {{"nett", "info", false}, {"net", "error", false}, {"net", "warning", false},
                                        {"net", "Info", false},  {"net", "trace", true}};
    for (const auto& c : per_category) EXPECT_EQ(logger.SetCategoryLogLevel(c.category, c.level), c.ok) << c.category;
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, Level::Trace));

    // Replaces net's trace. Debug lines of net now fail though the global level is still debug, so
    // an entry can tighten the threshold as well as loosen it.
    ASSERT_TRUE(logger.SetCategoryLogLevel("net", "info"));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VLLog::NET, Level::Debug));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, Level::Info));

    // An entry for "all" applies only to lines of the category ALL.
    ASSERT_TRUE(logger.EnableCategory("tor"));
    ASSERT_TRUE(logger.SetCategoryLogLevel("all", "trace"));
    // Tor is enabled, so only the level stops this line: tor has no entry and falls back to the
    // global debug.
    EXPECT_FALSE(logger.WillLogCategoryLevel(VLLog::TOR, Level::Trace));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::ALL, Level::Trace));

    // A disabled category's warning still passes.
    ASSERT_TRUE(logger.DisableCategory("net"));
    EXPECT_TRUE(logger.WillLogCategoryLevel(VLLog::NET, Level::Warning));
    EXPECT_FALSE(logger.WillLogCategoryLevel(VLLog::NET, Level::Debug));
}

// A text continues the line if the one before it did not end in a newline, and then gets no
// prefix. Once started, the logger hands each call to the callback as a string of its own, so
// seven calls give seven entries, the empty one included.
TEST(Logging, ContinuationTextsAfterStart)
{
    CapturingLogger c(false);
    ASSERT_TRUE(c.logger.StartLogging());
    // Net was never enabled on this logger, yet the line is written: LogPrintStr does not filter,
    // so callers have to ask WillLogCategoryLevel first.
    c.Log("first ", VLLog::NET, Level::Debug);
    c.Log("second\n", VLLog::NET, Level::Debug);
    c.Log("third", VLLog::NET, Level::Debug);
    c.Log("", VLLog::NET, Level::Debug);  // an empty text does not end the line
    c.Log(" end\n", VLLog::NET, Level::Debug);
    c.Log("next\n", VLLog::NET, Level::Debug);
    c.Log("a\nb\n");  // no prefix after an inner newline
    const std::vector<std::string> expected{"[net] first ", "second\n", "[net] third", "", " end\n", "[net] next\n", "a\nb\n"};
    EXPECT_EQ(c.lines, expected);
}

TEST(Logging, EarlyLinesAreKeptAndWrittenAtStart)
{
    test_util::TempDir dir;
    ScopedThreadName name("init");
    CapturingLogger c;
    c.logger.m_thread_names = true;
    c.logger.m_file_output = true;
    c.logger.m_file_path = dir.path() / "no such dir" / "debug.log";

    // Set only while the first line is logged. Its prefix must show the mock time of that moment,
    // although mocking is off again by the time the line is written.
    SetMockTime(MAY_1_2024_NOON);
    c.Log("held ", VLLog::RAND, Level::Debug);
    // Joins the held line, so its own category and level are not used: the result is one line
    // under "[rand]", and two lines in all.
    c.Log("and continued\n", VLLog::NET, Level::Info);
    SetMockTime(0);
    c.Log("second\n", VLLog::ALL, Level::Warning);

    // The directory is missing: no start, nothing lost.
    EXPECT_FALSE(c.logger.StartLogging());
    EXPECT_TRUE(c.lines.empty());
    EXPECT_TRUE(c.logger.AnyOutputEnabled());

    // A failed start can be repeated on the same logger: the held lines and the file setting are
    // still there, so a usable path is enough.
    c.logger.m_file_path = dir.path() / "debug.log";
    ASSERT_TRUE(c.logger.StartLogging());
    ASSERT_EQ(c.lines.size(), 2u);
    // The real time cannot be known in advance, so the pattern fixes only its form; the mock time
    // is compared exactly.
    const std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(mocktime: 2024-05-01T12:00:00Z\) \[init\] \[rand\] held and continued\n$)");
    const std::regex second(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[init\] \[warning\] second\n$)");
    EXPECT_TRUE(std::regex_match(c.lines[0], first)) << c.lines[0];
    EXPECT_TRUE(std::regex_match(c.lines[1], second)) << c.lines[1];
    EXPECT_EQ(test_util::ReadText(c.logger.m_file_path), "\n\n\n\n\n" + c.lines[0] + c.lines[1]);

    // Started now: a line goes out at once.
    c.Log("live\n");
    EXPECT_EQ(c.lines.size(), 3u);
}

namespace {
// With function "f", file "x.cpp" and the unnamed thread, a text of this length
// accounts for exactly 10,000 bytes of the 1,000,000-byte early budget.
constexpr size_t TEXT_FOR_10000 = 10'000 - 160 - 1 - 5;

// The leading number tells which lines survived. Padding to a fixed length makes "0:" and "102:"
// cost the same, so the budget can be counted in lines.
std::string NumberedText(int i, bool newline = true)
{
    std::string s = std::to_string(i) + ":";
    // Leaves room for the newline: 9,833 bytes plus one, or 9,834 without, so both forms account
    // for 10,000.
    s.resize(TEXT_FOR_10000 - (newline ? 1 : 0), '.');
    if (newline) s += '\n';
    return s;
}
} // namespace

TEST(Logging, EarlyBufferBudgetAndOverflowNotice)
{
    test_util::TempDir dir;
    // A thread name would add to what a line accounts for and break the count of 10,000.
    ScopedThreadName name("");
    {
        // Exactly at the budget: nothing is dropped and no notice is written.
        CapturingLogger b(false);
        // 100 lines of 10,000 make exactly 1,000,000, which still fits.
        for (int i = 0; i < 100; ++i) b.Log(NumberedText(i));
        ASSERT_TRUE(b.logger.StartLogging());
        ASSERT_EQ(b.lines.size(), 100u);
        EXPECT_EQ(b.lines[0].substr(0, 2), "0:");
    }
    {
        // Three lines over: the three oldest go, the file shows the notice first.
        CapturingLogger b(false);
        for (int i = 0; i < 103; ++i) b.Log(NumberedText(i));
        ASSERT_TRUE(b.StartWithFile(dir.path() / "overflow.log"));
        ASSERT_EQ(b.lines.size(), 101u);
        EXPECT_EQ(b.lines[0], "Early logging buffer overflowed, 3 log lines discarded.\n");
        EXPECT_EQ(b.lines[1].substr(0, 2), "3:");
        EXPECT_EQ(b.lines[100].substr(0, 4), "102:");
        const std::string file = test_util::ReadText(b.logger.m_file_path);
        EXPECT_EQ(file.substr(0, 5 + b.lines[0].size()), "\n\n\n\n\n" + b.lines[0]);
        EXPECT_EQ(file.substr(5 + b.lines[0].size(), 2), "3:");
    }
    {
        // A continuation counts against the budget too: 25,000 more bytes on
        // the last held line push out the three oldest lines.
        CapturingLogger b(false);
        for (int i = 0; i < 99; ++i) b.Log(NumberedText(i));
        // Fills the budget exactly and has no newline, so the next text is added to this line.
        b.Log(NumberedText(99, false));
        b.Log(std::string(24'999, '+') + "\n");
        ASSERT_TRUE(b.logger.StartLogging());
        ASSERT_EQ(b.lines.size(), 98u);
        EXPECT_EQ(b.lines[0], "Early logging buffer overflowed, 3 log lines discarded.\n");
        EXPECT_EQ(b.lines[1].substr(0, 2), "3:");
        EXPECT_EQ(b.lines[97].substr(0, 3), "99:");
        EXPECT_EQ(b.lines[97].size(), TEXT_FOR_10000 + 25'000);
    }
    {
        // A text that alone exceeds the budget is dropped; its continuation
        // becomes a line of its own marked "[...] ".
        CapturingLogger b(false);
        // With the 166 bytes counted besides the text this comes to 1,000,166, and there is no
        // older line to drop instead. The missing newline makes "tail" its continuation.
        b.Log(std::string(1'000'000, 'x'));
        b.Log("tail\n");
        b.Log("after\n");
        ASSERT_TRUE(b.logger.StartLogging());
        const std::vector<std::string> expected{"Early logging buffer overflowed, 1 log lines discarded.\n", "[...] tail\n",
                                                "after\n"};
        EXPECT_EQ(b.lines, expected);
    }
}

TEST(Logging, ShrinkKeepsTheLastTenMillionBytes)
{
    test_util::TempDir dir;
    // A period that does not divide the sizes, so a cut in the wrong place shows.
    std::string pattern;
    // 4,093 is 177 times 23 plus 22, so the run of letters breaks off at each repeat and a cut
    // that is wrong by a multiple of 23 shows as well.
    for (int i = 0; i < 4093; ++i) pattern += static_cast<char>('a' + i % 23);
    auto read_all = [](const fs::path& p) {
        std::string data(std::filesystem::file_size(p), '\0');
        std::ifstream(p, std::ios::binary).read(data.data(), data.size());
        return data;
    };
    // The two sides of the limit: 11,000,000 bytes are left whole, and one byte more cuts the file
    // to its last 10,000,000.
    for (const size_t size : {size_t{11'000'000}, size_t{11'000'001}}) {
        std::string content;
        content.reserve(size);
        while (content.size() < size) content.append(pattern, 0, std::min(pattern.size(), size - content.size()));
        Logger logger;
        logger.m_file_path = dir.path() / "debug.log";
        // The temporary stream closes at the end of the statement, so the content is in the file
        // before it is shrunk.
        std::ofstream(logger.m_file_path, std::ios::binary).write(content.data(), content.size());
        // Works from m_file_path alone: this logger is never started and its file sink is not
        // switched on.
        logger.ShrinkDebugFile();
        const std::string after = read_all(logger.m_file_path);
        const size_t kept = size == 11'000'000 ? size : 10'000'000;
        EXPECT_EQ(after.size(), kept) << size;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure,
        // millions of bytes each.
        EXPECT_TRUE(after == std::string_view(content).substr(size - kept)) << size;
    }
    // A missing file is left alone.
    Logger logger;
    logger.m_file_path = dir.path() / "missing.log";
    logger.ShrinkDebugFile();
    EXPECT_FALSE(std::filesystem::exists(logger.m_file_path));
}

TEST(Logging, ReopensAfterTheFileWasMoved)
{
    test_util::TempDir dir;
    CapturingLogger c(false);
    ASSERT_TRUE(c.StartWithFile(dir.path() / "debug.log"));
    c.Log("before\n");
    // An open file follows the rename, so the logger goes on writing to debug.log.1 until it opens
    // the path again.
    std::filesystem::rename(c.logger.m_file_path, dir.path() / "debug.log.1");
    c.Log("still old\n");  // no request yet: the moved file gets it
    // Setting the flag opens nothing yet; the next write acts on it and clears it, so "after" is
    // the first line in the new file.
    c.logger.m_reopen_requested = true;
    c.Log("after\n");
    c.Log("more\n");
    EXPECT_FALSE(c.logger.m_reopen_requested);
    EXPECT_EQ(test_util::ReadText(dir.path() / "debug.log.1"), "\n\n\n\n\nbefore\nstill old\n");
    // No leading newlines this time: they belong to the start, not to a reopen.
    EXPECT_EQ(test_util::ReadText(c.logger.m_file_path), "after\nmore\n");

    // A reopen that fails keeps the old file and consumes the request.
    std::filesystem::remove(c.logger.m_file_path);
    // A directory at this path makes opening it for writing fail.
    std::filesystem::create_directory(c.logger.m_file_path);
    c.logger.m_reopen_requested = true;
    c.Log("kept\n");
    EXPECT_FALSE(c.logger.m_reopen_requested);
    // The file in use was the one just removed, not debug.log.1, so "kept" must not show up here.
    EXPECT_EQ(test_util::ReadText(dir.path() / "debug.log.1"), "\n\n\n\n\nbefore\nstill old\n");
    EXPECT_TRUE(std::filesystem::is_directory(c.logger.m_file_path));
}

TEST(Logging, CallbacksAreRemovedByTheirHandle)
{
    Logger logger;
    logger.m_timestamps = false;
    ASSERT_TRUE(logger.StartLogging());
    EXPECT_FALSE(logger.AnyOutputEnabled());
    std::vector<std::string> a, b;
    {
        Logger::CallbackHandle ha = logger.PushBackCallback([&](const std::string& s) { a.push_back("a:" + s); });
        Logger::CallbackHandle hb = logger.PushBackCallback([&](const std::string& s) { b.push_back("b:" + s); });
        EXPECT_TRUE(logger.AnyOutputEnabled());
        logger.LogPrintStr("one\n", "f", "x.cpp", 1, VLLog::ALL, Level::Info);
        // The registration passes to moved. Clearing the emptied ha afterwards must therefore not
        // remove the callback, which "a:two" proves.
        Logger::CallbackHandle moved = std::move(ha);
        ha = {};
        hb = {};  // removes b
        logger.LogPrintStr("two\n", "f", "x.cpp", 1, VLLog::ALL, Level::Info);
    }
    // The handle moved ended with the block and took its callback along, so this line reaches
    // neither vector.
    logger.LogPrintStr("three\n", "f", "x.cpp", 1, VLLog::ALL, Level::Info);
    EXPECT_EQ(a, (std::vector<std::string>{"a:one\n", "a:two\n"}));
    EXPECT_EQ(b, (std::vector<std::string>{"b:one\n"}));
    EXPECT_FALSE(logger.AnyOutputEnabled());
}

namespace {
int g_evaluations{0};
// Makes the evaluation of a log argument visible: the counter rises only when the argument is
// really computed.
int Counted()
{
    ++g_evaluations;
    return 42;
}
} // namespace

TEST(Logging, DisabledCategoryEvaluatesNoArgument)
{
    LogCapture capture;
    Logger& logger = LogInstance();
    // The process-wide logger may carry categories over from earlier code, so the starting state
    // is set explicitly.
    ASSERT_TRUE(logger.DisableCategory("net"));
    g_evaluations = 0;
    // Works only because LogCategoryMessage is a macro that tests the category first; a function
    // would have its arguments computed before the call.
    LogCategoryMessage(VLLog::NET, Level::Debug, "value %d\n", Counted());
    LogCategoryMessage(VLLog::NET, Level::Trace, "value %d\n", Counted());
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(capture.Matching("value").empty());

    ASSERT_TRUE(logger.EnableCategory("net"));
    LogCategoryMessage(VLLog::NET, Level::Debug, "value %d\n", Counted());
    LogCategoryMessage(VLLog::NET, Level::Trace, "value %d\n", Counted());  // below the level
    // Switched off before the checks: a failing ASSERT_EQ returns at once and would leave net
    // enabled for later tests.
    ASSERT_TRUE(logger.DisableCategory("net"));
    EXPECT_EQ(g_evaluations, 1);
    const auto lines = capture.Matching("value");
    ASSERT_EQ(lines.size(), 1u);
    // Searched for rather than compared whole, as a real timestamp comes first.
    EXPECT_NE(lines[0].find(" [net] value 42\n"), std::string::npos);
}

TEST(Logging, MacrosRecordTheSourceAndSurviveFormatErrors)
{
    // Both checks run at compile time: the first path keeps what follows src/, and a path without
    // that directory stays as it is.
    static_assert(std::string_view{VLLog::detail::SourceRelative("/home/u/vk/src/zmq/zmqrpc.cpp")} == "zmq/zmqrpc.cpp");
    static_assert(std::string_view{VLLog::detail::SourceRelative("logging.cpp")} == "logging.cpp");

    LogCapture capture;
    Logger& logger = LogInstance();
    logger.m_source_locations = true;
    LogMessage(Level::Info, "located %s\n", "here");
    // One argument for two specifiers. The error must not reach the caller; a line with the reason
    // and the raw format string is logged in its place, at the same level.
    LogMessage(Level::Error, "%d and %d\n", 1);
    // Put back before the first ASSERT, which could end the test early and leave the option on for
    // others.
    logger.m_source_locations = false;

    const auto located = capture.Matching("located");
    ASSERT_EQ(located.size(), 1u);
    // The line number is left out, so the test survives edits above it. The function is TestBody
    // because gtest turns a test's body into a method of that name.
    EXPECT_NE(located[0].find(" [test/util/logging_tests.cpp:"), std::string::npos) << located[0];
    EXPECT_NE(located[0].find("] [TestBody] located here\n"), std::string::npos) << located[0];

    const auto errors = capture.Matching("while formatting");
    ASSERT_EQ(errors.size(), 1u);
    const std::string tail = "[error] Error \"tinyformat: Too many conversion specifiers in format string\" while "
                             "formatting log message: %d and %d\n";
    // Checked before the subtraction below: for a shorter line it would wrap round and substr
    // would throw.
    ASSERT_GE(errors[0].size(), tail.size());
    EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail);
}

TEST(Logging, TimerLinesInMillisecondsAndSeconds)
{
    LogCapture capture;
    Logger& logger = LogInstance();
    {
        // One line is written when the timer is built and one when the block ends. With false as
        // the last argument, the closing line leaves out the message.
        VLLog::Timer<std::chrono::milliseconds> timer("CheckAddrman", "new 1, tried 2, total 3", VLLog::ADDRMAN, false);
    }
    EXPECT_TRUE(capture.Matching("CheckAddrman").empty());  // category disabled

    ASSERT_TRUE(logger.EnableCategory("addrman"));
    {
        VLLog::Timer<std::chrono::milliseconds> timer("CheckAddrman", "new 1, tried 2, total 3", VLLog::ADDRMAN, false);
    }
    // The timer's block has ended, so both of its lines were written while the category was on.
    ASSERT_TRUE(logger.DisableCategory("addrman"));
    {
        // Without a category the line needs no enabling and has no prefix, and by default the
        // closing line repeats the message.
        VLLog::Timer<std::chrono::seconds> timer("DumpAnchors", "Flush 2 outbound block-relay-only peer addresses to anchors.dat");
    }
    const std::string ts = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
    const auto ms = capture.Matching("CheckAddrman");
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_TRUE(std::regex_match(ms[0], std::regex(ts + R"(\[addrman\] CheckAddrman: new 1, tried 2, total 3 started\n$)"))) << ms[0];
    // The duration differs on each run, so only digits, two decimals and the unit are fixed; the
    // unit follows the timer's template argument.
    EXPECT_TRUE(std::regex_match(ms[1], std::regex(ts + R"(\[addrman\] CheckAddrman: completed \(\d+\.\d\dms\)\n$)"))) << ms[1];
    const auto s = capture.Matching("DumpAnchors");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(std::regex_match(s[0], std::regex(ts + R"(DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors\.dat started\n$)"))) << s[0];
    EXPECT_TRUE(std::regex_match(s[1], std::regex(ts + R"(DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors\.dat completed \(\d+\.\d\ds\)\n$)"))) << s[1];
}

TEST(Logging, LockingFailureWarnsOncePerProcess)
{
    LogCapture capture;
    // Both calls return true, but only the first in the process logs. It has to happen while
    // capture lives, so nothing earlier in the process may have used up the warning.
    EXPECT_TRUE(LockedPoolManager::LockingFailed());
    EXPECT_TRUE(LockedPoolManager::LockingFailed());
    const auto warnings = capture.Matching("Failed to lock memory pages");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string tail = " [warning] Failed to lock memory pages; secrets may be swapped to disk\n";
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - tail.size()), tail);
}
