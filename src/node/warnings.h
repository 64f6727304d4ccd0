#ifndef VORLENT_NODE_WARNINGS_H
#define VORLENT_NODE_WARNINGS_H

#include <kernel/warning.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/translation.h>

#include <map>
#include <mutex>
#include <variant>
#include <vector>

class UniValue;

namespace node {
/** Warnings that the node outside the kernel raises. */
enum class Warning {
    CLOCK_SKEW = 0,
    TEST_BUILD = 1, //!< reserved
    FATAL_ERROR_SEEN = 2,
    //! Loaded wallets that need their user: one message names each wallet and its condition.
    WALLET_CONDITION = 3,
};

/**
 * The active warnings, one message per kind, as the GUI shows them and RPC returns them.
 * Thread-safe. The alert-changed UI signal is raised after the lock is released, so its
 * handlers may read the messages.
 */
class Warnings
{
public:
    using Id = std::variant<kernel::Warning, node::Warning>;

    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /** Records the kind with its message; false (and the older message kept) when present. */
    bool Set(Id id, bilingual_str message);
    /** False when the kind was not recorded. */
    bool Unset(Id id);
    /** Every kernel kind before every node kind, each enumeration by value. */
    std::vector<bilingual_str> GetMessages() const;

private:
    mutable Mutex m_mutex;
    std::map<Id, bilingual_str> m_warnings GUARDED_BY(m_mutex);
};

/** The untranslated texts as a JSON array; with use_deprecated only the last one as a
 *  string ("" without warnings). */
UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated);
} // namespace node

#endif // VORLENT_NODE_WARNINGS_H
