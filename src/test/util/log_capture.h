#ifndef VORLENT_TEST_UTIL_LOG_CAPTURE_H
#define VORLENT_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>

#include <mutex>
#include <string>
#include <vector>

/** The process-wide logger, started once with no sink but the line callbacks. */
inline VLLog::Logger& StartedLogInstance()
{
    static const bool started = LogInstance().StartLogging();
    (void)started;
    return LogInstance();
}

/** Collects every line the process-wide logger writes while it lives. */
class LogCapture
{
public:
    LogCapture()
        : m_handle{StartedLogInstance().PushBackCallback([this](const std::string& line) {
              std::lock_guard<std::mutex> lock(m_mutex);
              m_lines.push_back(line);
          })}
    {
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    /** The lines that contain text, in order. */
    std::vector<std::string> Matching(const std::string& text) const
    {
        // Scanned under the lock: tests poll this while thousands of lines pile up.
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    VLLog::Logger::CallbackHandle m_handle; // last: removed before the lines go
};

#endif // VORLENT_TEST_UTIL_LOG_CAPTURE_H
