#include <test/qt/util/screen_fit.h>

#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace qt_test {

int MainWindowDefaultWidth()
{
    static const int width = [] {
        MwFixture f;
        VorlentGUI& w = f.Build();
        w.show();
        QCoreApplication::processEvents();
        return w.width();
    }();
    return width;
}

void Settle(QWidget& window)
{
    // A box is first shown at its layout's old size and resized from the events that follow;
    // the bound only ends a window that never stops moving, which then fails on its size.
    QRect seen;
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (round > 0 && window.frameGeometry() == seen) return;
        seen = window.frameGeometry();
    }
}

QStringList ScreenMisfits(QWidget& window, QSize screen, int max_width)
{
    Settle(window);
    QStringList faults;
    const QSize size = window.frameGeometry().size();
    const auto name = [&] { return window.objectName().isEmpty() ? QString(window.metaObject()->className()) : window.objectName(); };
    if (size.width() > screen.width() || size.height() > screen.height()) {
        faults << QString("%1 is %2x%3, larger than a %4x%5 screen").arg(name()).arg(size.width()).arg(size.height()).arg(screen.width()).arg(screen.height());
    }
    if (const QScreen* shown_on = window.screen()) {
        const QSize available = shown_on->availableGeometry().size();
        if (size.width() > available.width() || size.height() > available.height()) {
            faults << QString("%1 is %2x%3, larger than its screen's %4x%5").arg(name()).arg(size.width()).arg(size.height()).arg(available.width()).arg(available.height());
        }
    }
    if (size.width() > max_width) faults << QString("%1 is %2 wide, wider than %3").arg(name()).arg(size.width()).arg(max_width);
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window)) continue;
        const QRect at(button->mapTo(&window, QPoint(0, 0)), button->size());
        if (!window.rect().contains(at)) faults << QString("button '%1' lies outside %2").arg(button->text(), name());
    }
    faults << UnreadableLabels(window);
    return faults;
}

} // namespace qt_test
