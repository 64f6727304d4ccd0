/*
 * Keeps a sliding window of clock offsets and raises or clears the clock warning by their median.
 * Add and Median each take the mutex themselves; WarnIfOutOfSync takes it only through Median, so
 * its logging and warning updates run without it.
 */
#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

void TimeOffsets::Add(std::chrono::seconds offset)
{
    const std::lock_guard lock{m_mutex};
    // Makes room first, so the 51st sample pushes out the oldest and the size never exceeds
    // MAX_SIZE.
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset);
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added time offset %+ds, total samples %d\n", offset.count(),
                       m_offsets.size());
}

std::chrono::seconds TimeOffsets::Median() const
{
    const std::lock_guard lock{m_mutex};
    if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
    // Sorting a copy keeps m_offsets in order of arrival, which Add relies on to drop the oldest.
    std::vector<std::chrono::seconds> sorted{m_offsets.begin(), m_offsets.end()};
    std::sort(sorted.begin(), sorted.end());
    // Five samples give index 2, the middle; six give index 3, the upper of the two middle ones.
    return sorted[sorted.size() / 2];
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // The smallest value has no absolute value of its type.
    const std::chrono::seconds median{std::max(Median().count(), std::numeric_limits<int64_t>::min() + 1)};
    // A median of exactly 600 seconds, ahead or behind, clears the warning; 601 raises it.
    if (std::chrono::abs(median) <= WARN_THRESHOLD) {
        m_warnings.Unset(node::Warning::CLOCK_SKEW);
        return false;
    }
    const bilingual_str msg{tinyformat::format(
        TranslatedText("Your computer's date and time appear to be more than %d minutes out of sync with the network, "
                       "this may lead to consensus failure. After you've confirmed your computer's clock, this message "
                       "should no longer appear when you restart your node. Without a restart, it should stop showing "
                       "automatically after you've connected to a sufficient number of new outbound peers, which may "
                       "take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and "
                       "`getnetworkinfo` RPC methods to get more info."),
        std::chrono::duration_cast<std::chrono::minutes>(WARN_THRESHOLD).count())};
    LogMessage(VLLog::Level::Warning, "%s\n", msg.original);
    m_warnings.Set(node::Warning::CLOCK_SKEW, msg);
    return true;
}
