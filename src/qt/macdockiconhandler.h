#ifndef VORLENT_QT_MACDOCKICONHANDLER_H
#define VORLENT_QT_MACDOCKICONHANDLER_H

#include <QObject>

/** Turns a click on the application's dock icon into the signal dockIconClicked. */
class MacDockIconHandler : public QObject
{
    Q_OBJECT

public:
    //! The process-wide handler, created and hooked into the dock on the first call.
    static MacDockIconHandler* instance();
    //! Destroys the handler; later clicks reach nothing.
    static void cleanup();

Q_SIGNALS:
    void dockIconClicked();

private:
    MacDockIconHandler();
};

/** Brings the application to the front, ignoring other applications. */
void ForceActivation();

#endif // VORLENT_QT_MACDOCKICONHANDLER_H
