#ifndef VORLENT_QT_PLATFORM_DESKTOP_H
#define VORLENT_QT_PLATFORM_DESKTOP_H

#include <QString>

#include <cstdint>
#include <vector>

/** The desktop services the Dock, notification and App Nap handlers speak to. On this build
 *  they are the program's own small stand-ins: the dock has one reopen hook, the notification
 *  centre is absent unless switched on (tests do, and see what it received), a process keeps a
 *  count of its open activities, and bundles report identifiers through a swappable method. */
namespace platform {

// The dock: the application delegate's reopen method, which the handler replaces.
using ReopenHandler = bool (*)();
void ReplaceReopenHandler(ReopenHandler handler);
//! A click on the application's dock icon: the installed method's answer; true (the system's
//! own reopen handling) when none is installed.
bool ClickDockIcon();

// The user notification centre.
struct Notification {
    QString title;
    QString informative_text;
};
bool NotificationCenterExists();
void SetNotificationCenterExists(bool exists);
void DeliverNotification(const Notification& notification);
//! What the centre received, oldest first (for tests).
std::vector<Notification> DeliveredNotifications();

// Process activities (a held one keeps the process out of App Nap).
using ActivityToken = uint64_t;
ActivityToken BeginActivity(uint64_t options, const QString& reason);
void EndActivity(ActivityToken token);
int OpenActivities();
//! The options and reason of the newest open activity.
uint64_t LastActivityOptions();
QString LastActivityReason();

// Bundles and their identifiers.
enum class Bundle { Main, Framework };
//! The identifier as the bundle's identifier method reports it, after any exchange.
QString BundleIdentifier(Bundle bundle);
//! The system's own method, which the exchanged method calls for every other bundle.
QString SystemBundleIdentifier(Bundle bundle);
using IdentifierMethod = QString (*)(Bundle bundle);
//! Exchanges the bundle identifier method with the given one.
void ExchangeBundleIdentifierMethod(IdentifierMethod method);

} // namespace platform

#endif // VORLENT_QT_PLATFORM_DESKTOP_H
