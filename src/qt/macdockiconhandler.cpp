#include <qt/macdockiconhandler.h>

#include <qt/platform/desktop.h>

namespace {
MacDockIconHandler* s_instance{nullptr};

//! The dock's reopen method: the click becomes the signal, and the system does nothing more.
bool dockClickHandler()
{
    // The replacement outlives the handler: after cleanup a click reaches nothing.
    if (s_instance) Q_EMIT s_instance->dockIconClicked();
    return false;
}
} // namespace

MacDockIconHandler::MacDockIconHandler() : QObject()
{
    platform::ReplaceReopenHandler(dockClickHandler);
}

MacDockIconHandler* MacDockIconHandler::instance()
{
    if (!s_instance) s_instance = new MacDockIconHandler();
    return s_instance;
}

void MacDockIconHandler::cleanup()
{
    delete s_instance;
    s_instance = nullptr;
}

void ForceActivation()
{
    // No other application can hold the front on this build's desktop stand-in.
}
