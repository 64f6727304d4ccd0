#ifndef VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
#define VORLENT_TEST_QT_UTIL_SCREEN_FIT_H

#include <QSize>
#include <QStringList>

class QWidget;

namespace qt_test {

//! The width the main window opens at on a first start, with no stored geometry.
int MainWindowDefaultWidth();

/** Why a shown window is not whole on a screen of that size and on the screen it is shown
 *  on, or is wider than max_width: its size, a shown button outside it, and every label of
 *  it a user cannot read whole (UnreadableLabels). Empty when it fits. */
QStringList ScreenMisfits(QWidget& window, QSize screen, int max_width);

//! The screen the tests take for a small one.
inline constexpr QSize SMALL_SCREEN{1024, 768};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
