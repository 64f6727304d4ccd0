#ifndef VORLENT_LOGGING_TIMER_H
#define VORLENT_LOGGING_TIMER_H

#include <logging.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

namespace VLLog {

/**
 * Scope timer: logs "<prefix>: <message> started" when made and, when destroyed
 * (also by an exception), "<prefix>: <message> completed (<elapsed>)" with the
 * elapsed steady-clock time in milliseconds or seconds to two decimals. With the
 * category ALL the lines are info lines, otherwise debug lines of that category.
 */
template <typename TimeType>
class Timer
{
    static_assert(std::is_same_v<TimeType, std::chrono::milliseconds> || std::is_same_v<TimeType, std::chrono::seconds>,
                  "a timer counts milliseconds or seconds");

public:
    Timer(std::string prefix, std::string end_msg, LogFlags log_category = ALL, bool msg_on_completion = true)
        : m_prefix{std::move(prefix)}, m_title{std::move(end_msg)}, m_log_category{log_category},
          m_message_on_completion{msg_on_completion}
    {
        Log(tinyformat::format("%s started", m_title));
        m_start_t = std::chrono::steady_clock::now();
    }

    ~Timer()
    {
        if (m_message_on_completion) {
            Log(tinyformat::format("%s completed", m_title));
        } else {
            Log("completed");
        }
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /** The line for msg: without elapsed time until the start time is known. */
    std::string LogMsg(const std::string& msg) const
    {
        if (!m_start_t) return tinyformat::format("%s: %s", m_prefix, msg);
        const auto elapsed = std::chrono::steady_clock::now() - *m_start_t;
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            return tinyformat::format("%s: %s (%.2fms)", m_prefix, msg,
                                      std::chrono::duration<double, std::milli>(elapsed).count());
        } else {
            return tinyformat::format("%s: %s (%.2fs)", m_prefix, msg, std::chrono::duration<double>(elapsed).count());
        }
    }

private:
    void Log(const std::string& msg) const
    {
        if (m_log_category == ALL) {
            LogMessage(Level::Info, "%s\n", LogMsg(msg));
        } else {
            LogCategoryMessage(m_log_category, Level::Debug, "%s\n", LogMsg(msg));
        }
    }

    const std::string m_prefix;
    const std::string m_title;
    const LogFlags m_log_category;
    const bool m_message_on_completion;
    std::optional<std::chrono::steady_clock::time_point> m_start_t;
};

} // namespace VLLog

#endif // VORLENT_LOGGING_TIMER_H
