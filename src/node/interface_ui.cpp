/*
 * Carries messages, questions and progress from the node to whatever user interface has connected
 * handlers. Handlers are registered through the _connect methods, which the macro generates, and
 * are kept in one hub of signals; each method of CClientUIInterface fires the signal of the same
 * name. InitError and InitWarning sit on top and send their text through the global uiInterface as
 * message boxes.
 */
#include <node/interface_ui.h>

#include <tinyformat.h>
#include <util/translation.h>

#include <boost/signals2/signal.hpp>

// The methods below work on the hub and not on this object, so a second CClientUIInterface would
// reach the same handlers.
CClientUIInterface uiInterface;

namespace {
/** The answer of the last handler; false (a default value) when none is connected. */
template <typename T>
struct LastValueOrDefault {
    using result_type = T;
    // Boost runs a handler when its iterator is dereferenced, so the loop has to read every
    // position: stopping at the first answer would leave the later handlers uncalled. Answers of
    // true and then false give false.
    template <typename InputIterator>
    T operator()(InputIterator first, InputIterator last) const
    {
        T value{};
        for (; first != last; ++first) value = *first;
        return value;
    }
};

/** The signals themselves, made at static initialisation and kept for the process's life. */
struct UiSignalHub {
    // The two signals that return an answer name the combiner, because Boost's default one would
    // give an optional instead of a plain bool. The others return nothing and need none.
    boost::signals2::signal<CClientUIInterface::ThreadSafeMessageBoxSig, LastValueOrDefault<bool>> ThreadSafeMessageBox;
    boost::signals2::signal<CClientUIInterface::ThreadSafeQuestionSig, LastValueOrDefault<bool>> ThreadSafeQuestion;
    boost::signals2::signal<CClientUIInterface::InitMessageSig> InitMessage;
    boost::signals2::signal<CClientUIInterface::InitWalletSig> InitWallet;
    boost::signals2::signal<CClientUIInterface::NotifyNumConnectionsChangedSig> NotifyNumConnectionsChanged;
    boost::signals2::signal<CClientUIInterface::NotifyNetworkActiveChangedSig> NotifyNetworkActiveChanged;
    boost::signals2::signal<CClientUIInterface::NotifyAlertChangedSig> NotifyAlertChanged;
    boost::signals2::signal<CClientUIInterface::ShowProgressSig> ShowProgress;
    boost::signals2::signal<CClientUIInterface::NotifyBlockTipSig> NotifyBlockTip;
    boost::signals2::signal<CClientUIInterface::NotifyHeaderTipSig> NotifyHeaderTip;
    boost::signals2::signal<CClientUIInterface::BannedListChangedSig> BannedListChanged;
};
// Constructed during static initialisation, so handlers should be connected and signals fired only
// once that is over.
UiSignalHub g_ui_signal_hub;
} // namespace

// For InitWallet this defines InitWallet_connect, which takes a std::function<InitWalletSig>; a
// new signal therefore needs a Sig type and a hub member of matching names. The caller can
// disconnect the handler through the returned connection, but merely dropping that object leaves
// the handler connected.
#define ADD_SIGNALS_IMPL_WRAPPER(signal_name)                                                                     \
    boost::signals2::connection CClientUIInterface::signal_name##_connect(std::function<signal_name##Sig> fn) \
    {                                                                                                          \
        return g_ui_signal_hub.signal_name.connect(fn);                                                        \
    }

ADD_SIGNALS_IMPL_WRAPPER(ThreadSafeMessageBox);
ADD_SIGNALS_IMPL_WRAPPER(ThreadSafeQuestion);
ADD_SIGNALS_IMPL_WRAPPER(InitMessage);
ADD_SIGNALS_IMPL_WRAPPER(InitWallet);
ADD_SIGNALS_IMPL_WRAPPER(NotifyNumConnectionsChanged);
ADD_SIGNALS_IMPL_WRAPPER(NotifyNetworkActiveChanged);
ADD_SIGNALS_IMPL_WRAPPER(NotifyAlertChanged);
ADD_SIGNALS_IMPL_WRAPPER(ShowProgress);
ADD_SIGNALS_IMPL_WRAPPER(NotifyBlockTip);
ADD_SIGNALS_IMPL_WRAPPER(NotifyHeaderTip);
ADD_SIGNALS_IMPL_WRAPPER(BannedListChanged);

#undef ADD_SIGNALS_IMPL_WRAPPER

// Handlers run one after another on the calling thread, so the call comes back only when the last
// has answered.
bool CClientUIInterface::ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption,
                                              unsigned int style)
{
    return g_ui_signal_hub.ThreadSafeMessageBox(message, caption, style);
}
bool CClientUIInterface::ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                                            const std::string& caption, unsigned int style)
{
    return g_ui_signal_hub.ThreadSafeQuestion(message, non_interactive_message, caption, style);
}
void CClientUIInterface::InitMessage(const std::string& message) { return g_ui_signal_hub.InitMessage(message); }
void CClientUIInterface::InitWallet() { return g_ui_signal_hub.InitWallet(); }
void CClientUIInterface::NotifyNumConnectionsChanged(int newNumConnections)
{
    return g_ui_signal_hub.NotifyNumConnectionsChanged(newNumConnections);
}
void CClientUIInterface::NotifyNetworkActiveChanged(bool networkActive)
{
    return g_ui_signal_hub.NotifyNetworkActiveChanged(networkActive);
}
void CClientUIInterface::NotifyAlertChanged() { return g_ui_signal_hub.NotifyAlertChanged(); }
void CClientUIInterface::ShowProgress(const std::string& title, int nProgress, bool resume_possible)
{
    return g_ui_signal_hub.ShowProgress(title, nProgress, resume_possible);
}
// Each handler gets the same block index pointer, passed on unchecked and without ownership.
void CClientUIInterface::NotifyBlockTip(SynchronizationState s, const CBlockIndex* i)
{
    return g_ui_signal_hub.NotifyBlockTip(s, i);
}
void CClientUIInterface::NotifyHeaderTip(SynchronizationState s, int64_t height, int64_t timestamp, bool presync)
{
    return g_ui_signal_hub.NotifyHeaderTip(s, height, timestamp, presync);
}
void CClientUIInterface::BannedListChanged() { return g_ui_signal_hub.BannedListChanged(); }

// The result is false whatever the handlers answer, so a failing start-up step can show its error
// and report failure in one return statement.
bool InitError(const bilingual_str& str)
{
    uiInterface.ThreadSafeMessageBox(str, "", CClientUIInterface::MSG_ERROR);
    return false;
}

bool InitError(const bilingual_str& str, const std::vector<std::string>& details)
{
    // Both texts carry the same list of details.
    if (details.empty()) return InitError(str);
    std::string list;
    for (const auto& detail : details) {
        // The line break goes between entries only, so the list neither starts nor ends with one.
        if (!list.empty()) list += "\n";
        list += "- " + detail;
    }
    // "Bad option" with the details "a" and "b" becomes "Bad option:", "- a" and "- b" on three
    // lines; only the heading differs between the original and the translated text.
    return InitError(bilingual_str{strprintf("%s:\n%s", str.original, list), strprintf("%s:\n%s", str.translated, list)});
}

// Unlike InitError it returns nothing, so whether to go on is left to the caller.
void InitWarning(const bilingual_str& str)
{
    uiInterface.ThreadSafeMessageBox(str, "", CClientUIInterface::MSG_WARNING);
}
