/*
 * Turns log messages into lines for the console, the registered callbacks and the debug file.
 * LogPrintStr takes m_mutex and hands over to LogPrintStr_, which escapes the text and, while
 * m_buffering is set, stores it with its time, thread and source instead of writing it.
 * StartLogging opens the file, ends the buffering and replays what was stored. Categories are bits
 * in an atomic mask; levels are one default with overrides per category, and both can change while
 * logging runs.
 */
#include <logging.h>

#include <support/lockedpool.h>
#include <util/file_kind.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <atomic>
#include <cassert>
#include <filesystem>
#include <map>
#include <optional>

#include <unistd.h>

bool fLogIPs{false};

// Built on first use, so static initialisers may call it in whatever order they run.
VLLog::Logger& LogInstance()
{
    // Never destroyed, so code running during process exit can still log.
    static VLLog::Logger* const logger = new VLLog::Logger();
    return *logger;
}

namespace {

// The secure pool lives below this layer and cannot log; it tells us instead.
void WarnLockingFailed()
{
    static std::atomic<bool> warned{false};
    // The exchange lets exactly one caller through, even when several threads fail at once.
    if (!warned.exchange(true)) {
        LogMessage(VLLog::Level::Warning, "Failed to lock memory pages; secrets may be swapped to disk\n");
    }
}
const bool g_locking_failed_hook_set = [] {
    LockedPoolManager::SetLockingFailedHook(&WarnLockingFailed);
    return true;
}();

constexpr size_t RECENT_DEBUG_HISTORY_SIZE{10'000'000};
// Above the size that is kept, so a file just cut to 10,000,000 bytes must grow by more than
// 1,000,000 before it is cut again.
constexpr uintmax_t SHRINK_THRESHOLD{11'000'000};

// std::less<> permits lookup by string_view without building a string. The sorted keys also give
// the category listings their alphabetical order.
const std::map<std::string, VLLog::LogFlags, std::less<>> LOG_CATEGORIES_BY_NAME{
    {"net", VLLog::NET},
    {"tor", VLLog::TOR},
    {"mempool", VLLog::MEMPOOL},
    {"http", VLLog::HTTP},
    {"bench", VLLog::BENCH},
    {"zmq", VLLog::ZMQ},
    {"walletdb", VLLog::WALLETDB},
    {"rpc", VLLog::RPC},
    {"estimatefee", VLLog::ESTIMATEFEE},
    {"addrman", VLLog::ADDRMAN},
    {"selectcoins", VLLog::SELECTCOINS},
    {"reindex", VLLog::REINDEX},
    {"cmpctblock", VLLog::CMPCTBLOCK},
    {"rand", VLLog::RAND},
    {"prune", VLLog::PRUNE},
    {"proxy", VLLog::PROXY},
    {"mempoolrej", VLLog::MEMPOOLREJ},
    {"libevent", VLLog::LIBEVENT},
    {"coindb", VLLog::COINDB},
    {"qt", VLLog::QT},
    {"leveldb", VLLog::LEVELDB},
    {"validation", VLLog::VALIDATION},
    {"i2p", VLLog::I2P},
    {"ipc", VLLog::IPC},
    {"blockstorage", VLLog::BLOCKSTORAGE},
    {"txreconciliation", VLLog::TXRECONCILIATION},
    {"scan", VLLog::SCAN},
    {"txpackages", VLLog::TXPACKAGES},
};

// Must stay below LOG_CATEGORIES_BY_NAME, because globals in one file are built in the order they
// are defined. A flag listed under two names fails the assert at start-up.
const std::unordered_map<VLLog::LogFlags, std::string> LOG_CATEGORIES_BY_FLAG{[] {
    std::unordered_map<VLLog::LogFlags, std::string> out;
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) {
        const bool inserted = out.emplace(flag, name).second;
        assert(inserted);
    }
    return out;
}()};

// Names match exactly, so "NET" gives nullopt while "net" is found.
std::optional<VLLog::LogFlags> ParseLogCategory(std::string_view str)
{
    if (str.empty() || str == "1" || str == "all") return VLLog::ALL;
    const auto it = LOG_CATEGORIES_BY_NAME.find(str);
    if (it == LOG_CATEGORIES_BY_NAME.end()) return std::nullopt;
    return it->second;
}

std::optional<VLLog::Level> ParseLogLevel(std::string_view str)
{
    if (str == "trace") return VLLog::Level::Trace;
    if (str == "debug") return VLLog::Level::Debug;
    if (str == "info") return VLLog::Level::Info;
    if (str == "warning") return VLLog::Level::Warning;
    if (str == "error") return VLLog::Level::Error;
    return std::nullopt;
}

/** A level a user may set: Info and below. */
std::optional<VLLog::Level> ParseSettableLevel(std::string_view str)
{
    // Unknown names and levels above Info both end in nullopt: "warning" parses but is refused, so
    // a user's threshold cannot hide warnings or errors.
    const auto level = ParseLogLevel(str);
    if (!level || *level > VLLog::Level::Info) return std::nullopt;
    return level;
}

// Takes a single named flag. NONE and ALL have no entry and would fail the assert, so GetLogPrefix
// deals with both before calling.
const std::string& LogCategoryToStr(VLLog::LogFlags category)
{
    const auto it = LOG_CATEGORIES_BY_FLAG.find(category);
    assert(it != LOG_CATEGORIES_BY_FLAG.end());
    return it->second;
}

// The charge against m_early_limit. TrimEarlyLines subtracts what this returned on storing, so a
// stored line may change only together with m_early_usage. A text of 40 bytes with names of 10, 20
// and 5 costs 235.
size_t MemUsage(const VLLog::Logger::EarlyLogLine& line)
{
    return line.str.size() + line.logging_function.size() + line.source_file.size() + line.threadname.size() + 160;
}

void FileWriteStr(std::string_view str, FILE* fp)
{
    fwrite(str.data(), 1, str.size(), fp);
}

// The system clock, not the mock time, which is recorded separately. Microseconds match the six
// digits LogTimestampStr prints.
VLLog::Logger::SystemTime SystemNow()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

} // namespace

namespace VLLog {

// Bytes from 0x80 up pass, so UTF-8 text survives. Control bytes other than newline become four
// visible characters and cannot act on a terminal: 0x1b splits into 1 and b and gives \x1b.
std::string LogEscapeMessage(std::string_view str)
{
    std::string ret;
    ret.reserve(str.size());
    for (const char c : str) {
        // Where char is signed, a byte such as 0xc3 would be negative, compare below 0x20 and be
        // escaped.
        const auto ch = static_cast<unsigned char>(c);
        if (ch == '\n' || (ch >= 0x20 && ch != 0x7f)) {
            ret += c;
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            ret += {'\\', 'x', HEX[ch >> 4], HEX[ch & 0xf]};
        }
    }
    return ret;
}

Logger::~Logger()
{
    if (m_fileout) fclose(m_fileout);
}

// Categories and levels

bool Logger::EnableCategory(std::string_view str)
{
    const auto flag = ParseLogCategory(str);
    if (!flag) return false;
    m_category_mask.fetch_or(*flag);
    return true;
}

bool Logger::DisableCategory(std::string_view str)
{
    const auto flag = ParseLogCategory(str);
    if (!flag) return false;
    // One atomic step that clears just this flag's bits, so threads switching different categories
    // do not undo each other.
    m_category_mask.fetch_and(~uint32_t{*flag});
    return true;
}

// Judges the level only and does not look at m_category_mask. An override replaces the default
// even when it is stricter: with a default of debug and an override of info, a debug message gives
// false.
bool Logger::WillLogEnabledCategoryLevel(LogFlags category, Level level) const
{
    std::lock_guard<Mutex> lock(m_mutex);
    const auto it = m_category_levels.find(category);
    return level >= (it == m_category_levels.end() ? m_level.load() : it->second);
}

bool Logger::SetLogLevel(std::string_view level_str)
{
    const auto level = ParseSettableLevel(level_str);
    if (!level) return false;
    m_level.store(*level);
    return true;
}

bool Logger::SetCategoryLogLevel(std::string_view category_str, std::string_view level_str)
{
    const auto flag = ParseLogCategory(category_str);
    if (!flag) return false;
    const auto level = ParseSettableLevel(level_str);
    if (!level) return false;
    // Both strings have been parsed by now, so a bad one changes nothing.
    std::lock_guard<Mutex> lock(m_mutex);
    m_category_levels[*flag] = *level;
    return true;
}

std::string Logger::LogLevelToStr(Level level)
{
    switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    assert(false);
}

std::vector<LogCategory> Logger::LogCategoriesList() const
{
    std::vector<LogCategory> ret;
    ret.reserve(LOG_CATEGORIES_BY_NAME.size());
    for (const auto& [name, flag] : LOG_CATEGORIES_BY_NAME) ret.push_back(LogCategory{name, WillLogCategory(flag)});
    return ret;
}

namespace {
std::string Join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}
} // namespace

std::string Logger::LogCategoriesString() const
{
    std::vector<std::string> names;
    for (const auto& c : LogCategoriesList()) names.push_back(c.name);
    return Join(names);
}

std::string Logger::LogLevelsString() const
{
    return Join({LogLevelToStr(Level::Info), LogLevelToStr(Level::Debug), LogLevelToStr(Level::Trace)});
}

// Leaves out what is implied: Info without a category has no prefix, net at Debug gives "[net] ",
// net at Warning "[net:warning] ". With m_level_always both parts are spelled out, as in
// "[all:info] ".
std::string Logger::GetLogPrefix(LogFlags category, Level level) const
{
    if (category == NONE) category = ALL;
    const bool has_category = m_level_always || category != ALL;
    if (!has_category && level == Level::Info) return {};

    std::string s{"["};
    if (has_category) {
        s += category == ALL ? std::string{"all"} : LogCategoryToStr(category);
        if (level == Level::Debug && !m_level_always) return s + "] ";
        s += ':';
    }
    s += LogLevelToStr(level);
    s += "] ";
    return s;
}

// Line layout

std::string Logger::LogTimestampStr(SystemTime now, std::chrono::seconds mocktime) const
{
    if (!m_timestamps) return {};
    const auto since_epoch = now.time_since_epoch();
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    std::string stamp = FormatISO8601DateTime(whole_seconds.count());
    // The closing Z moves behind the fraction: 1234 microseconds after 12:00:05Z gives
    // 12:00:05.001234Z. The check for empty is needed because pop_back on an empty string is
    // undefined.
    if (m_timestamp_micros && !stamp.empty()) {
        stamp.pop_back();
        stamp += tinyformat::format(".%06dZ", (since_epoch - whole_seconds).count());
    }
    if (mocktime > std::chrono::seconds{0}) {
        stamp += " (mocktime: " + FormatISO8601DateTime(mocktime.count()) + ")";
    }
    return stamp + ' ';
}

void Logger::FormatLogStrInPlace(std::string& str, LogFlags category, Level level, std::string_view source_file,
                                 int source_line, std::string_view logging_function, std::string_view threadname,
                                 SystemTime now, std::chrono::seconds mocktime) const
{
    // Each part is inserted at the front, so the steps run in reverse of the finished line:
    // timestamp, thread, source, category and level, message.
    str.insert(0, GetLogPrefix(category, level));
    if (m_source_locations) {
        if (source_file.size() >= 2 && source_file.substr(0, 2) == "./") source_file.remove_prefix(2);
        str.insert(0, tinyformat::format("[%s:%d] [%s] ", source_file, source_line, logging_function));
    }
    if (m_thread_names) {
        str.insert(0, tinyformat::format("[%s] ", threadname.empty() ? std::string_view{"unknown"} : threadname));
    }
    str.insert(0, LogTimestampStr(now, mocktime));
}

// Sinks

bool Logger::AnyOutputEnabled() const
{
    std::lock_guard<Mutex> lock(m_mutex);
    // Buffering counts as an output, since StartLogging will replay what is stored now.
    return m_buffering || m_console_output || m_file_output || !m_line_callbacks.empty();
}

void Logger::LogPrintStr(std::string_view str, std::string_view logging_function, std::string_view source_file,
                         int source_line, LogFlags category, Level level)
{
    std::lock_guard<Mutex> lock(m_mutex);
    LogPrintStr_(str, logging_function, source_file, source_line, category, level);
}

// The caller holds m_mutex. The oldest lines go first, and a line larger than the whole limit is
// dropped even if it was just added.
void Logger::TrimEarlyLines()
{
    while (m_early_usage > m_early_limit) {
        if (m_early_lines.empty()) {
            m_early_usage = 0;
            return;
        }
        m_early_usage -= MemUsage(m_early_lines.front());
        m_early_lines.pop_front();
        ++m_early_discarded;
    }
}

void Logger::LogPrintStr_(std::string_view str, std::string_view logging_function, std::string_view source_file,
                          int source_line, LogFlags category, Level level)
{
    std::string line = LogEscapeMessage(str);
    // Notes whether this text ends its line and fetches the same for the text before it. "a"
    // followed by "b\n" makes one line: only "a" gets a prefix, and the next message starts
    // afresh.
    const bool starts_line = m_at_line_start.exchange(!str.empty() && str.back() == '\n');

    if (m_buffering) {
        if (!starts_line) {
            if (!m_early_lines.empty()) {
                m_early_lines.back().str += line;
                m_early_usage += line.size();
                // A continuation counts against the budget like any other text.
                TrimEarlyLines();
                return;
            }
            // The start of this line is no longer stored, so the rest becomes a record of its own,
            // marked as cut.
            line.insert(0, "[...] ");
        }
        EarlyLogLine kept{SystemNow(),
                          GetMockTime(),
                          std::move(line),
                          std::string{logging_function},
                          std::string{source_file},
                          util::ThreadGetInternalName(),
                          source_line,
                          category,
                          level};
        m_early_usage += MemUsage(kept);
        m_early_lines.push_back(std::move(kept));
        TrimEarlyLines();
        return;
    }

    if (starts_line) {
        FormatLogStrInPlace(line, category, level, source_file, source_line, logging_function,
                            util::ThreadGetInternalName(), SystemNow(), GetMockTime());
    }
    if (m_console_output) {
        FileWriteStr(line, stdout);
        fflush(stdout);
    }
    // Runs with m_mutex held, so a callback must not log or reset a handle of this logger: both
    // take the same mutex.
    for (const auto& cb : m_line_callbacks) cb(line);
    if (m_file_output) {
        assert(m_fileout != nullptr);
        // The exchange clears the request, so each gets one attempt. The new stream is opened
        // before the old one is closed; if that fails, writing goes on in the old one.
        if (m_reopen_requested.exchange(false)) {
            if (FILE* reopened = util::FileToWrite::Open(m_file_path, /*append=*/true).ReleaseStream()) {
                setbuf(reopened, nullptr);
                fclose(m_fileout);
                m_fileout = reopened;
            }
        }
        FileWriteStr(line, m_fileout);
    }
}

// Starting, shrinking

bool Logger::StartLogging(std::string* refusal)
{
    std::lock_guard<Mutex> lock(m_mutex);
    // Succeeds only once, as buffering is off afterwards. A return of false leaves it on and the
    // stored lines in place.
    assert(m_buffering);
    assert(m_fileout == nullptr);

    if (m_file_output) {
        assert(!m_file_path.empty());
        util::FileToWrite opened{util::FileToWrite::Open(m_file_path, /*append=*/true)};
        if (!opened.IsOpen()) {
            // Of another kind: said; any other failure keeps its one line.
            if (refusal && opened.WrongKind()) *refusal = opened.Refusal();
            return false;
        }
        m_fileout = opened.ReleaseStream();
        if (m_fileout == nullptr) return false;
        // Unbuffered, so a line does not wait in the process for a flush. setbuf has to come
        // before the first write to the stream.
        setbuf(m_fileout, nullptr);
        FileWriteStr("\n\n\n\n\n", m_fileout);
    }
    // Cleared before the notice below, which would otherwise be stored instead of written. The
    // notice precedes the replay because the discarded lines are older than those kept.
    m_buffering = false;

    if (m_early_discarded > 0) {
        LogPrintStr_(tinyformat::format("Early logging buffer overflowed, %d log lines discarded.\n", m_early_discarded),
                     "StartLogging", VLLog::detail::SourceRelative(__FILE__), __LINE__, ALL, Level::Info);
    }
    while (!m_early_lines.empty()) {
        EarlyLogLine& kept = m_early_lines.front();
        std::string line = std::move(kept.str);
        // Uses the stored time, thread and source, so a replayed line shows when and where it
        // arose. Its text was already escaped when stored.
        FormatLogStrInPlace(line, kept.category, kept.level, kept.source_file, kept.source_line, kept.logging_function,
                            kept.threadname, kept.now, kept.mocktime);
        m_early_lines.pop_front();
        if (m_file_output) FileWriteStr(line, m_fileout);
        if (m_console_output) FileWriteStr(line, stdout);
        for (const auto& cb : m_line_callbacks) cb(line);
    }
    m_early_usage = 0;
    if (m_console_output) fflush(stdout);
    return true;
}

// Keeps the newest part: a file of 12,000,000 bytes loses its first 2,000,000, and the first line
// kept may begin midway. No lock is taken, so call this while nothing writes to the file; text
// added between the read and the cut would be lost.
void Logger::ShrinkDebugFile()
{
    assert(!m_file_path.empty());
    // Only a regular file is cut; StartLogging refuses any other kind.
    FILE* file = util::FileToRead::Open(m_file_path).ReleaseStream();
    if (file == nullptr) return;
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(m_file_path, ec);
    if (ec) size = 0;  // e.g. a special file
    if (size <= SHRINK_THRESHOLD) {
        fclose(file);
        return;
    }

    std::vector<char> buf(RECENT_DEBUG_HISTORY_SIZE, 0);
    // The threshold guarantees more bytes than the buffer holds, so the seek cannot land before
    // the start.
    if (fseek(file, -static_cast<long>(buf.size()), SEEK_END) != 0) {
        LogMessage(Level::Error, "Failed to shrink debug log file: fseek(...) failed\n");
        fclose(file);
        return;
    }
    const size_t got = fread(buf.data(), 1, buf.size(), file);
    fclose(file);
    util::FileToWrite cut{util::FileToWrite::Open(m_file_path, /*append=*/false)};
    file = cut.IsOpen() && ::ftruncate(cut.Fd(), 0) == 0 ? cut.ReleaseStream() : nullptr;
    if (file != nullptr) {
        // Writes the count that was read, not the buffer size, so a short read adds no zero bytes.
        fwrite(buf.data(), 1, got, file);
        fclose(file);
    }
}

// Line callbacks

Logger::CallbackHandle Logger::PushBackCallback(LineCallback fun)
{
    // The handle keeps an iterator, so the container must be one whose iterators survive adding
    // and erasing other entries. Discarding the returned handle unregisters the callback at once.
    std::lock_guard<Mutex> lock(m_mutex);
    m_line_callbacks.push_back(std::move(fun));
    return CallbackHandle{this, std::prev(m_line_callbacks.end())};
}

Logger::CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : m_logger{other.m_logger}, m_it{other.m_it}
{
    // A null m_logger marks a handle that owns nothing, so the callback is erased once, by the new
    // owner.
    other.m_logger = nullptr;
}

Logger::CallbackHandle& Logger::CallbackHandle::operator=(CallbackHandle&& other) noexcept
{
    if (this != &other) {
        // Unregisters the callback held so far, which would otherwise stay in the list with no
        // handle to remove it.
        Reset();
        m_logger = other.m_logger;
        m_it = other.m_it;
        other.m_logger = nullptr;
    }
    return *this;
}

Logger::CallbackHandle::~CallbackHandle() { Reset(); }

// Waits for m_mutex, so on return the callback is neither running nor called again. Repeating it
// does nothing. The logger must outlive the handle.
void Logger::CallbackHandle::Reset()
{
    if (m_logger == nullptr) return;
    std::lock_guard<Mutex> lock(m_logger->m_mutex);
    m_logger->m_line_callbacks.erase(m_it);
    m_logger = nullptr;
}

} // namespace VLLog
