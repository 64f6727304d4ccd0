#ifndef VORLENT_QT_NOTIFICATOR_H
#define VORLENT_QT_NOTIFICATOR_H

#include <QIcon>
#include <QObject>

QT_BEGIN_NAMESPACE
class QSystemTrayIcon;
QT_END_NAMESPACE

/** Shows desktop notifications through the best channel the machine offers. */
class Notificator : public QObject
{
    Q_OBJECT

public:
    //! The program name is kept, not shown; the tray icon may be null.
    Notificator(const QString& programName, QSystemTrayIcon* trayIcon, QWidget* parent);

    enum Class {
        Information,
        Warning,
        Critical
    };

public Q_SLOTS:
    //! The icon is accepted for every mode and used by none.
    void notify(Class cls, const QString& title, const QString& text, const QIcon& icon = QIcon(), int millisTimeout = 10000);

private:
    QWidget* parent;
    enum Mode {
        Disabled,           // only critical messages, as a message box
        TrayIconMessage,    // the tray icon's balloon messages
        MacUserNotification // the user notification centre
    };
    QString programName;
    Mode mode;
    QSystemTrayIcon* trayIcon;

    void notifySystray(Class cls, const QString& title, const QString& text, int millisTimeout);
    void notifyMacUserNotificationCenter(const QString& title, const QString& text);
};

#endif // VORLENT_QT_NOTIFICATOR_H
