#include <qt/macnotificationhandler.h>

#include <qt/platform/desktop.h>

// The domain part is a name of our own under the reserved "invalid" top-level domain.
const char* const MAIN_BUNDLE_IDENTIFIER = "invalid.vorlentkiv.Vorlent-Kiv-Qt";

namespace {
//! The exchanged identifier method: the main bundle reports ours, every other its own.
QString bundleIdentifier(platform::Bundle bundle)
{
    if (bundle == platform::Bundle::Main) return QString::fromLatin1(MAIN_BUNDLE_IDENTIFIER);
    return platform::SystemBundleIdentifier(bundle);
}
} // namespace

MacNotificationHandler* MacNotificationHandler::instance()
{
    static MacNotificationHandler* s_instance = nullptr;
    if (!s_instance) {
        s_instance = new MacNotificationHandler();
        platform::ExchangeBundleIdentifierMethod(bundleIdentifier);
    }
    return s_instance;
}

bool MacNotificationHandler::hasUserNotificationCenterSupport()
{
    return platform::NotificationCenterExists();
}

void MacNotificationHandler::showNotification(const QString& title, const QString& text)
{
    if (!hasUserNotificationCenterSupport()) return;
    platform::DeliverNotification({title, text});
}
