#ifndef VORLENT_TEST_QT_UTIL_WHEEL_H
#define VORLENT_TEST_QT_UTIL_WHEEL_H

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>

namespace qt_test {
/** One notch of the mouse wheel, turned down, over the middle of a widget. Returns whether
 *  the widget took it: one that leaves it unaccepted leaves it, from the window system, to
 *  what holds it (a scrolling page). */
inline bool TurnWheelDown(QWidget& over)
{
    const QPointF at{QPointF(over.width() / 2.0, over.height() / 2.0)};
    QWheelEvent wheel{at, QPointF(over.mapToGlobal(at.toPoint())), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false};
    QApplication::sendEvent(&over, &wheel);
    return wheel.isAccepted();
}
} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_WHEEL_H
