#ifndef VORLENT_NODE_INTERFACE_UI_H
#define VORLENT_NODE_INTERFACE_UI_H

// The signals through which the node reaches whatever user interface is present. Handlers run
// synchronously on the raising thread (any node thread), in the order they were connected.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;
enum class SynchronizationState;
struct bilingual_str;

namespace boost::signals2 {
class connection;
} // namespace boost::signals2

/** Operations on the one process-wide set of UI signals; the class itself holds nothing. */
class CClientUIInterface
{
public:
    /** Message-box style flags; the button bits equal Qt's standard buttons. */
    enum MessageBoxFlags : uint32_t {
        ICON_INFORMATION = 0,
        ICON_WARNING = (1U << 0),
        ICON_ERROR = (1U << 1),
        ICON_MASK = (ICON_INFORMATION | ICON_WARNING | ICON_ERROR),

        BUTTON_OK = 0x00000400U,
        BUTTON_YES = 0x00004000U,
        BUTTON_NO = 0x00010000U,
        BUTTON_ABORT = 0x00040000U,
        BUTTON_RETRY = 0x00080000U,
        BUTTON_IGNORE = 0x00100000U,
        BUTTON_CLOSE = 0x00200000U,
        BUTTON_CANCEL = 0x00400000U,
        BUTTON_DISCARD = 0x00800000U,
        BUTTON_HELP = 0x01000000U,
        BUTTON_APPLY = 0x02000000U,
        BUTTON_RESET = 0x04000000U,
        BUTTON_MASK = (BUTTON_OK | BUTTON_YES | BUTTON_NO | BUTTON_ABORT | BUTTON_RETRY | BUTTON_IGNORE |
                       BUTTON_CLOSE | BUTTON_CANCEL | BUTTON_DISCARD | BUTTON_HELP | BUTTON_APPLY | BUTTON_RESET),

        /** A blocking dialog rather than a desktop notification. */
        MODAL = 0x10000000U,
        /** The text must not reach the debug log. */
        SECURE = 0x40000000U,

        MSG_INFORMATION = ICON_INFORMATION,
        MSG_WARNING = (ICON_WARNING | BUTTON_OK | MODAL),
        MSG_ERROR = (ICON_ERROR | BUTTON_OK | MODAL),
    };

#define ADD_SIGNALS_DECL_WRAPPER(signal_name, rtype, ...)                                  \
    rtype signal_name(__VA_ARGS__);                                                        \
    using signal_name##Sig = rtype(__VA_ARGS__);                                           \
    boost::signals2::connection signal_name##_connect(std::function<signal_name##Sig> fn);

    /** A message box; the last handler's answer, false without handlers. */
    ADD_SIGNALS_DECL_WRAPPER(ThreadSafeMessageBox, bool, const bilingual_str& message, const std::string& caption,
                             unsigned int style);
    /** A question; the last handler's answer, false without handlers. */
    ADD_SIGNALS_DECL_WRAPPER(ThreadSafeQuestion, bool, const bilingual_str& message,
                             const std::string& noninteractive_message, const std::string& caption,
                             unsigned int style);
    /** Start-up progress text (translated). */
    ADD_SIGNALS_DECL_WRAPPER(InitMessage, void, const std::string& message);
    ADD_SIGNALS_DECL_WRAPPER(InitWallet, void, );
    ADD_SIGNALS_DECL_WRAPPER(NotifyNumConnectionsChanged, void, int newNumConnections);
    ADD_SIGNALS_DECL_WRAPPER(NotifyNetworkActiveChanged, void, bool networkActive);
    ADD_SIGNALS_DECL_WRAPPER(NotifyAlertChanged, void, );
    ADD_SIGNALS_DECL_WRAPPER(ShowProgress, void, const std::string& title, int nProgress, bool resume_possible);
    ADD_SIGNALS_DECL_WRAPPER(NotifyBlockTip, void, SynchronizationState, const CBlockIndex*);
    ADD_SIGNALS_DECL_WRAPPER(NotifyHeaderTip, void, SynchronizationState, int64_t height, int64_t timestamp,
                             bool presync);
    /** The ban list changed. The ban manager may raise it while holding its ban lock: a handler
     *  must not call back into the ban manager on the raising thread. */
    ADD_SIGNALS_DECL_WRAPPER(BannedListChanged, void, );

#undef ADD_SIGNALS_DECL_WRAPPER
};

/** Shows the error and returns false, whatever the handlers answer. */
bool InitError(const bilingual_str& str);
/** With details: the message, a colon and one "- " line per detail. */
bool InitError(const bilingual_str& str, const std::vector<std::string>& details);
void InitWarning(const bilingual_str& str);

extern CClientUIInterface uiInterface;

#endif // VORLENT_NODE_INTERFACE_UI_H
