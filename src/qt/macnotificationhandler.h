#ifndef VORLENT_QT_MACNOTIFICATIONHANDLER_H
#define VORLENT_QT_MACNOTIFICATIONHANDLER_H

#include <QObject>

/** Posts desktop notifications through the user notification centre, and makes the main
 *  bundle report the application's own identifier. */
class MacNotificationHandler : public QObject
{
    Q_OBJECT

public:
    //! The process-wide handler, created on the first call, which also swaps in the
    //! bundle identifier method.
    static MacNotificationHandler* instance();

    bool hasUserNotificationCenterSupport();
    void showNotification(const QString& title, const QString& text);
};

//! The identifier the main bundle reports once the handler exists.
extern const char* const MAIN_BUNDLE_IDENTIFIER;

#endif // VORLENT_QT_MACNOTIFICATIONHANDLER_H
