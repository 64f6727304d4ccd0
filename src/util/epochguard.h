#ifndef VORLENT_UTIL_EPOCHGUARD_H
#define VORLENT_UTIL_EPOCHGUARD_H

#include <cassert>
#include <cstdint>

/**
 * A visited-marker scheme for graph walks without a visited set: a walk opens a Guard,
 * which advances the counter, and an element counts as visited once its Marker holds the
 * current counter. Walks cannot nest; the owner's lock keeps them apart.
 */
class Epoch
{
    uint64_t m_raw_epoch{0};
    bool m_guarded{false};

public:
    Epoch() = default;
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    bool guarded() const { return m_guarded; }

    class Marker
    {
        uint64_t m_marker{0};
        friend class Epoch;
    };

    class Guard
    {
        Epoch& m_epoch;

    public:
        explicit Guard(Epoch& epoch) : m_epoch{epoch}
        {
            assert(!m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch;
            m_epoch.m_guarded = true;
        }
        ~Guard()
        {
            assert(m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch; // so that markers of this walk read as old ones
            m_epoch.m_guarded = false;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };

    /** False on the first visit in the open walk (and marks it), true afterwards. */
    bool visited(Marker& marker) const
    {
        assert(m_guarded);
        if (marker.m_marker < m_raw_epoch) {
            marker.m_marker = m_raw_epoch;
            return false;
        }
        return true;
    }
};

#endif // VORLENT_UTIL_EPOCHGUARD_H
