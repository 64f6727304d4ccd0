#ifndef VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
#define VORLENT_TEST_QT_UTIL_SCREEN_FIT_H

#include <QSize>
#include <QStringList>

class QWidget;

namespace qt_test {

//! The width the main window opens at on a first start, with no stored geometry.
int MainWindowDefaultWidth();

/** Lets a shown window take the size it keeps: the layout requests, resizes and moves that
 *  showing it queued, and those these queue in turn, until its geometry stays. */
void Settle(QWidget& window);

/** Why a shown window, once settled (Settle), is not whole on a screen of that size and on the
 *  screen it is shown on, or is wider than max_width: its size, a shown button outside it, and
 *  every label of it a user cannot read whole (UnreadableLabels). Empty when it fits. */
QStringList ScreenMisfits(QWidget& window, QSize screen, int max_width);

//! The screen the tests take for a small one.
inline constexpr QSize SMALL_SCREEN{1024, 768};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
