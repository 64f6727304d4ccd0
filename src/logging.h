#ifndef VORLENT_LOGGING_H
#define VORLENT_LOGGING_H

#include <sync.h>
#include <threadsafety.h>
#include <tinyformat.h>
#include <util/fs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/** Whether network, peer-message and RPC lines may show peer addresses. */
extern bool fLogIPs;

struct LogCategory {
    std::string name;
    bool active;
};

namespace VLLog {

/** Log categories: one bit each. NONE and ALL are not categories of their own. */
enum LogFlags : uint32_t {
    NONE = 0,
    NET = (1u << 0),
    TOR = (1u << 1),
    MEMPOOL = (1u << 2),
    HTTP = (1u << 3),
    BENCH = (1u << 4),
    ZMQ = (1u << 5),
    WALLETDB = (1u << 6),
    RPC = (1u << 7),
    ESTIMATEFEE = (1u << 8),
    ADDRMAN = (1u << 9),
    SELECTCOINS = (1u << 10),
    REINDEX = (1u << 11),
    CMPCTBLOCK = (1u << 12),
    RAND = (1u << 13),
    PRUNE = (1u << 14),
    PROXY = (1u << 15),
    MEMPOOLREJ = (1u << 16),
    LIBEVENT = (1u << 17),
    COINDB = (1u << 18),
    QT = (1u << 19),
    LEVELDB = (1u << 20),
    VALIDATION = (1u << 21),
    I2P = (1u << 22),
    IPC = (1u << 23),
    BLOCKSTORAGE = (1u << 25),
    TXRECONCILIATION = (1u << 26),
    SCAN = (1u << 27),
    TXPACKAGES = (1u << 28),
    ALL = ~uint32_t{0},
};

enum class Level {
    Trace = 0,
    Debug,
    Info,
    Warning,
    Error,
};

/** Control bytes (0x00-0x1f except the newline, and 0x7f) become "\x%02x". */
std::string LogEscapeMessage(std::string_view str);

/**
 * The process-wide debug log (see LogInstance). Thread-safe: one mutex is held for
 * the whole of each text, so lines never interleave. Until StartLogging succeeds,
 * texts are kept in memory within a byte budget and written out, with the times
 * they were logged at, when it starts.
 */
class Logger
{
public:
    using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    using LineCallback = std::function<void(const std::string&)>;

    struct EarlyLogLine {
        SystemTime now;
        std::chrono::seconds mocktime;
        std::string str;
        std::string logging_function;
        std::string source_file;
        std::string threadname;
        int source_line;
        LogFlags category;
        Level level;
    };

    /** Keeps a line callback registered for its lifetime; destroying it removes the
     *  callback. Must not outlive the logger (the process-wide one is never destroyed). */
    class CallbackHandle
    {
    public:
        CallbackHandle() = default;
        CallbackHandle(CallbackHandle&& other) noexcept;
        CallbackHandle& operator=(CallbackHandle&& other) noexcept;
        ~CallbackHandle();

    private:
        friend class Logger;
        CallbackHandle(Logger* logger, std::list<LineCallback>::iterator it) : m_logger{logger}, m_it{it} {}
        void Reset();
        Logger* m_logger{nullptr};
        std::list<LineCallback>::iterator m_it;
    };

    // Output switches and the file path: set during start-up, before other threads
    // log, and not changed afterwards.
    bool m_console_output{false};
    bool m_file_output{false};
    bool m_timestamps{true};
    bool m_timestamp_micros{false};
    bool m_thread_names{false};
    bool m_source_locations{false};
    bool m_level_always{false};
    fs::path m_file_path;
    /** Set from a signal handler: the file is reopened before the next line. */
    std::atomic<bool> m_reopen_requested{false};

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void LogPrintStr(std::string_view str, std::string_view logging_function, std::string_view source_file,
                     int source_line, LogFlags category, Level level);

    /** Leave buffering: open the file (false, still buffering, if that fails, with the file's
     *  kind in *refusal when given and that was the cause) and write out the kept lines. Called once. The file is a regular
     *  file or is made: a link, a folder, a FIFO or a device at the name is refused at once,
     *  never written or waited on. */
    bool StartLogging(std::string* refusal = nullptr);
    /** Cut a file above 11,000,000 bytes to its last 10,000,000. Before StartLogging. */
    void ShrinkDebugFile();

    /** Whether any sink is active (or the logger still buffers). */
    bool AnyOutputEnabled() const;

    /** The callback sees every finished line, under the logger's mutex: it must not log. */
    [[nodiscard]] CallbackHandle PushBackCallback(LineCallback fun);

    // Categories and levels.
    bool EnableCategory(std::string_view str);
    bool DisableCategory(std::string_view str);
    bool WillLogCategory(LogFlags category) const
    {
        return (m_category_mask.load(std::memory_order_relaxed) & category) != 0;
    }
    /** Info and above always pass; lower levels need the category enabled and the
     *  category's (or the global) threshold met. */
    bool WillLogCategoryLevel(LogFlags category, Level level) const
    {
        if (level >= Level::Info) return true;
        if (!WillLogCategory(category)) return false;
        return WillLogEnabledCategoryLevel(category, level);
    }
    uint32_t GetCategoryMask() const { return m_category_mask.load(); }
    Level LogLevel() const { return m_level.load(); }
    /** Only "trace", "debug" and "info" are accepted. */
    bool SetLogLevel(std::string_view level);
    bool SetCategoryLogLevel(std::string_view category, std::string_view level);
    bool DefaultShrinkDebugFile() const { return m_category_mask.load() == NONE; }

    static std::string LogLevelToStr(Level level);
    std::vector<LogCategory> LogCategoriesList() const;
    std::string LogCategoriesString() const;
    std::string LogLevelsString() const;
    std::string GetLogPrefix(LogFlags category, Level level) const;

    std::string LogTimestampStr(SystemTime now, std::chrono::seconds mocktime) const;
    void FormatLogStrInPlace(std::string& str, LogFlags category, Level level, std::string_view source_file,
                             int source_line, std::string_view logging_function, std::string_view threadname,
                             SystemTime now, std::chrono::seconds mocktime) const;

private:
    void LogPrintStr_(std::string_view str, std::string_view logging_function, std::string_view source_file,
                      int source_line, LogFlags category, Level level) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool WillLogEnabledCategoryLevel(LogFlags category, Level level) const LOCKS_EXCLUDED(m_mutex);
    void TrimEarlyLines() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    mutable Mutex m_mutex;
    FILE* m_fileout GUARDED_BY(m_mutex){nullptr};
    std::list<EarlyLogLine> m_early_lines GUARDED_BY(m_mutex);
    bool m_buffering GUARDED_BY(m_mutex){true};
    size_t m_early_limit GUARDED_BY(m_mutex){1'000'000};
    size_t m_early_usage GUARDED_BY(m_mutex){0};
    size_t m_early_discarded GUARDED_BY(m_mutex){0};
    std::atomic<bool> m_at_line_start{true};
    std::unordered_map<LogFlags, Level> m_category_levels GUARDED_BY(m_mutex);
    std::atomic<Level> m_level{Level::Debug};
    std::atomic<uint32_t> m_category_mask{NONE};
    std::list<LineCallback> m_line_callbacks GUARDED_BY(m_mutex);
};

} // namespace VLLog

/** The process-wide logger: made on first use, never destroyed. */
VLLog::Logger& LogInstance();

namespace VLLog::detail {
/** The path of a source file relative to the source root ("logging.cpp",
 *  "zmq/zmqpublishnotifier.cpp"): everything up to the last "/src/" is cut. */
consteval const char* SourceRelative(const char* path)
{
    const char* rel = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (p[0] == '/' && p[1] == 's' && p[2] == 'r' && p[3] == 'c' && p[4] == '/') rel = p + 5;
    }
    return rel;
}

template <typename... Args>
void LogPrintFormatInternal(std::string_view logging_function, std::string_view source_file, int source_line,
                            LogFlags category, Level level, const char* fmt, const Args&... args)
{
    Logger& logger = LogInstance();
    if (!logger.AnyOutputEnabled()) return;
    std::string msg;
    try {
        msg = tinyformat::format(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        msg = "Error \"" + std::string(e.what()) + "\" while formatting log message: " + fmt;
    }
    logger.LogPrintStr(msg, logging_function, source_file, source_line, category, level);
}
} // namespace VLLog::detail

/** Unconditional line (category ALL); levels Info, Warning and Error. The text
 *  carries its own final newline. */
#define LogMessage(level, ...) \
    VLLog::detail::LogPrintFormatInternal(__func__, VLLog::detail::SourceRelative(__FILE__), __LINE__, VLLog::ALL, (level), __VA_ARGS__)

/** Line of one category; nothing after the category and level is evaluated unless
 *  the logger wants the line. */
#define LogCategoryMessage(category, level, ...)                                                              \
    do {                                                                                                      \
        if (LogInstance().WillLogCategoryLevel((category), (level))) {                                        \
            VLLog::detail::LogPrintFormatInternal(__func__, VLLog::detail::SourceRelative(__FILE__), __LINE__, \
                                                  (category), (level), __VA_ARGS__);                          \
        }                                                                                                     \
    } while (0)

#endif // VORLENT_LOGGING_H
