#ifndef VORLENT_NODE_TIMEOFFSETS_H
#define VORLENT_NODE_TIMEOFFSETS_H

#include <sync.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace node {
class Warnings;
} // namespace node

/**
 * The clock offsets our latest outbound peers stated in their version messages. Their
 * median only raises or clears a warning; no time is ever adjusted by it.
 */
class TimeOffsets
{
public:
    /** The warning stands while the median is further off than this. */
    static constexpr std::chrono::seconds WARN_THRESHOLD{10 * 60};
    static constexpr size_t MAX_SIZE{50};
    /** Fewer samples than this give a median of 0. */
    static constexpr size_t MIN_SAMPLES{5};

    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}

    void Add(std::chrono::seconds offset) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** The upper middle sample of an even count; 0 below MIN_SAMPLES. */
    std::chrono::seconds Median() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Sets or clears the clock warning from the median; true while it applies. */
    bool WarnIfOutOfSync() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    /** Oldest first. */
    std::deque<std::chrono::seconds> m_offsets GUARDED_BY(m_mutex);
    node::Warnings& m_warnings;
};

#endif // VORLENT_NODE_TIMEOFFSETS_H
