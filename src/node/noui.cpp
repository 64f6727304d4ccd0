/*
 * Serves the UI signals on a console: message boxes go to the log and standard error, questions
 * are turned into message boxes, and init messages are only logged. Nothing waits for the user, so
 * the handlers that return an answer always return false.
 */
#include <node/noui.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdio>

/** Left empty by the GUI build, which connects its own handlers. */
boost::signals2::connection noui_ThreadSafeMessageBoxConn;
boost::signals2::connection noui_ThreadSafeQuestionConn;
boost::signals2::connection noui_InitMessageConn;

bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool fSecure = style & CClientUIInterface::SECURE;
    // SECURE is taken out so that the cases below can match; left in, it would send an error to
    // the default caption.
    style &= ~CClientUIInterface::SECURE;

    std::string strCaption;
    switch (style) {
    case CClientUIInterface::MSG_ERROR:
        strCaption = "Error: ";
        if (!fSecure) LogMessage(VLLog::Level::Error, "%s\n", message.original);
        break;
    case CClientUIInterface::MSG_WARNING:
        strCaption = "Warning: ";
        if (!fSecure) LogMessage(VLLog::Level::Warning, "%s\n", message.original);
        break;
    case CClientUIInterface::MSG_INFORMATION:
        strCaption = "Information: ";
        if (!fSecure) LogMessage(VLLog::Level::Info, "%s\n", message.original);
        break;
    default:
        strCaption = caption + ": "; // the caption as given
        if (!fSecure) LogMessage(VLLog::Level::Info, "%s%s\n", strCaption, message.original);
    }

    // Printed for SECURE messages too, which are kept out of the log only. fwrite takes the text
    // as bytes, so a percent sign in it is printed as it stands.
    const std::string text = strprintf("%s%s\n", strCaption, message.original);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str& /* interactive_message */, const std::string& message,
                             const std::string& caption, unsigned int style)
{
    return noui_ThreadSafeMessageBox(Untranslated(message), caption, style);
}

void noui_InitMessage(const std::string& message) { LogMessage(VLLog::Level::Info, "init message: %s\n", message); }
