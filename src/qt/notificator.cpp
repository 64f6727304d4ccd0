/*
 * Delivers a desktop notification through a channel picked once, in the constructor: the macOS
 * notification centre, else the tray icon, else a message box for critical events alone. notify
 * switches on that stored mode, so support that appears later is not noticed.
 */
#include <qt/notificator.h>

#include <qt/guiutil.h>
#include <qt/macnotificationhandler.h>

#include <QMessageBox>
#include <QSystemTrayIcon>

Notificator::Notificator(const QString& _programName, QSystemTrayIcon* _trayIcon, QWidget* _parent)
    : QObject(_parent), parent(_parent), programName(_programName), mode(Disabled), trayIcon(_trayIcon)
{
    if (_trayIcon && _trayIcon->supportsMessages()) mode = TrayIconMessage;
    // The notification centre wins where it exists.
    if (MacNotificationHandler::instance()->hasUserNotificationCenterSupport()) mode = MacUserNotification;
}

void Notificator::notifySystray(Class cls, const QString& title, const QString& text, int millisTimeout)
{
    QSystemTrayIcon::MessageIcon sicon = QSystemTrayIcon::NoIcon;
    switch (cls) {
    case Information: sicon = QSystemTrayIcon::Information; break;
    case Warning: sicon = QSystemTrayIcon::Warning; break;
    case Critical: sicon = QSystemTrayIcon::Critical; break;
    }
    // trayIcon is not null here: notify calls this in TrayIconMessage mode, which the constructor
    // sets after testing the pointer.
    trayIcon->showMessage(title, text, sicon, millisTimeout);
}

void Notificator::notifyMacUserNotificationCenter(const QString& title, const QString& text)
{
    MacNotificationHandler::instance()->showNotification(title, text);
}

void Notificator::notify(Class cls, const QString& title, const QString& text, const QIcon& icon, int millisTimeout)
{
    switch (mode) {
    // The centre gets title and text alone; cls and millisTimeout have no effect in this mode.
    case MacUserNotification: notifyMacUserNotificationCenter(title, text); break;
    case TrayIconMessage: notifySystray(cls, title, text, millisTimeout); break;
    case Disabled:
        if (cls == Critical) {
            // Fall back to an old-fashioned box for critical messages.
            GUIUtil::ShowPlainMessage(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
        }
        break;
    }
}
