#include <qt/platform/desktop.h>

#include <map>

namespace platform {
namespace {
// Everything here runs on the GUI thread only.
ReopenHandler g_reopen_handler{nullptr};
bool g_center_exists{false};
std::vector<Notification> g_delivered;
std::map<ActivityToken, std::pair<uint64_t, QString>> g_activities;
ActivityToken g_next_token{1};
IdentifierMethod g_identifier_method{nullptr};
} // namespace

void ReplaceReopenHandler(ReopenHandler handler)
{
    g_reopen_handler = handler;
}

bool ClickDockIcon()
{
    return g_reopen_handler ? g_reopen_handler() : true;
}

bool NotificationCenterExists()
{
    return g_center_exists;
}

void SetNotificationCenterExists(bool exists)
{
    g_center_exists = exists;
}

void DeliverNotification(const Notification& notification)
{
    // Dropped, not queued, while the centre is absent; switching it off later keeps what was
    // already delivered.
    if (g_center_exists) g_delivered.push_back(notification);
}

std::vector<Notification> DeliveredNotifications()
{
    return g_delivered;
}

ActivityToken BeginActivity(uint64_t options, const QString& reason)
{
    const ActivityToken token = g_next_token++;
    g_activities.emplace(token, std::make_pair(options, reason));
    return token;
}

void EndActivity(ActivityToken token)
{
    g_activities.erase(token);
}

int OpenActivities()
{
    return int(g_activities.size());
}

uint64_t LastActivityOptions()
{
    // Tokens count upwards, so the last key is the newest: with 1 and 2 open, ending 2 makes this
    // report 1 again.
    return g_activities.empty() ? 0 : g_activities.rbegin()->second.first;
}

QString LastActivityReason()
{
    return g_activities.empty() ? QString() : g_activities.rbegin()->second.second;
}

QString SystemBundleIdentifier(Bundle bundle)
{
    switch (bundle) {
    case Bundle::Main: return QString();
    case Bundle::Framework: return QStringLiteral("invalid.platform.framework");
    }
    return QString();
}

QString BundleIdentifier(Bundle bundle)
{
    // An installed method must ask SystemBundleIdentifier for the default; calling back here would
    // recurse without end.
    return g_identifier_method ? g_identifier_method(bundle) : SystemBundleIdentifier(bundle);
}

void ExchangeBundleIdentifierMethod(IdentifierMethod method)
{
    g_identifier_method = method;
}

} // namespace platform
