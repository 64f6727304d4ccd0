#ifndef VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
#define VORLENT_TEST_QT_UTIL_SCREEN_FIT_H

#include <QFont>
#include <QSize>
#include <QString>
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

/** The primary screen with another size while it lives, as the window system reports a
 *  screen resized: its geometry and available area are that logical size (at the scale of
 *  the process), and the offscreen platform's own size again after. */
class ScreenOfSize
{
public:
    explicit ScreenOfSize(QSize logical);
    ~ScreenOfSize();
    ScreenOfSize(const ScreenOfSize&) = delete;
    ScreenOfSize& operator=(const ScreenOfSize&) = delete;

private:
    void Report(QSize logical);
    QSize m_before;
};

/** The application's font, while it lives, the one a desktop session gives Qt's widgets:
 *  "Sans Serif" at 9 points, at the run's font DPI. The offscreen platform's own is 12 points
 *  of a font of other widths, with which a window can fit where on a real screen it does not. */
class DesktopFont
{
public:
    DesktopFont();
    ~DesktopFont();
    DesktopFont(const DesktopFont&) = delete;
    DesktopFont& operator=(const DesktopFont&) = delete;

private:
    const QFont m_before;
};

/** Why a shown window, settled, is not one a person can use on the screen it is shown on:
 *  its frame (WindowFrameMargins) or its least size not inside the screen's available area,
 *  a shown button, on any tab, that neither lies inside the window nor in a scroll area that
 *  brings it into sight, every label it shows a user cannot read whole (UnreadableLabels),
 *  and a message box's text that scrolls while the screen has room for it. Empty when it fits. */
QStringList AvailableAreaMisfits(QWidget& window);

/** Why a shown window made as small as its minimum lets it is not one a person can read:
 *  every label it shows that is not whole (UnreadableLabels), every table or tree that shows
 *  less than one whole row or is cut by what holds it, and every text view with text (but one
 *  that stands as a label) that shows less than 3 lines of 20 characters. Its size is given
 *  back after. */
QStringList LeastSizeMisfits(QWidget& window);

/** Whether the text stands whole in sight in the window as it is now, unscrolled: in a label
 *  that lies inside it, or in the part of a text view that its viewport shows. */
bool InSight(QWidget& window, const QString& text);

//! The screen the tests take for a small one.
inline constexpr QSize SMALL_SCREEN{1024, 768};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_SCREEN_FIT_H
