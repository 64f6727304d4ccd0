/*
 * Measures windows as they are laid out and returns each misfit as a line of text, so an empty
 * list means that none was found. The list-returning checks first let the window come to rest,
 * because a geometry read before its events have run may be a passing one. Those that turn tabs or
 * shrink the window put it back before they return. The screen and font classes change
 * process-wide state for their lifetime and restore what they found, so they belong around the
 * building and measuring of a window.
 */
#include <test/qt/util/screen_fit.h>

#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>

#include <qt/guiutil.h>
#include <qt/wrappingtextview.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QHeaderView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRect>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

// Qt's window-system interface, which platforms report a screen's new geometry through (one
// function of it, exported by QtGui; native pixels). Private API on purpose: Qt has no public
// way to set a screen's geometry, and the offscreen platform's is fixed at 800x600.
class Q_GUI_EXPORT QWindowSystemInterface
{
public:
    // The linker finds Qt's function by this declaration, so the class name, function name and
    // parameter types must stay exactly those QtGui exports.
    static void handleScreenGeometryChange(QScreen* screen, const QRect& newGeometry, const QRect& newAvailableGeometry);
};

namespace qt_test {

int MainWindowDefaultWidth()
{
    // Built and measured once per process, at the first call. Later calls return that width even
    // under another screen or font, and the window is gone once the lambda returns.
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
        // Round 0 only records a geometry, as there is nothing to compare with yet. A window that
        // never moves returns in round 1, after two passes over the events.
        if (round > 0 && window.frameGeometry() == seen) return;
        seen = window.frameGeometry();
    }
}

// Compares the size with its frame against two screens: the size the caller names and the
// available area of the screen the window is really on. Faults are gathered, not returned at the
// first, so one run tells them all. Position does not count here, unlike in AvailableAreaMisfits.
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
        // isVisibleTo asks whether the button would show with the window, so buttons on a tab page
        // not turned to are left out.
        if (!button->isVisibleTo(&window)) continue;
        // The button's position is relative to its parent; mapTo brings it into the window's
        // coordinates, in which window.rect() is given.
        const QRect at(button->mapTo(&window, QPoint(0, 0)), button->size());
        if (!window.rect().contains(at)) faults << QString("button '%1' lies outside %2").arg(button->text(), name());
    }
    faults << UnreadableLabels(window);
    return faults;
}

// The old size is taken before Report changes it. It is a logical size like the argument, so the
// destructor can hand it to Report unchanged.
ScreenOfSize::ScreenOfSize(QSize logical) : m_before{QGuiApplication::primaryScreen()->geometry().size()}
{
    Report(logical);
}

ScreenOfSize::~ScreenOfSize()
{
    Report(m_before);
}

void ScreenOfSize::Report(QSize logical)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // The window-system interface takes native pixels: at a ratio of 2, a logical 800x600 is
    // reported as 1600x1200. The same rectangle serves as the available area, so no room is kept
    // for a task bar.
    const QRect native{QPoint(0, 0), logical * screen->devicePixelRatio()};
    QWindowSystemInterface::handleScreenGeometryChange(screen, native, native);
    // Runs the events that the change brings, so that windows built or measured next meet the new
    // geometry.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// The application's font is saved before it is replaced. Nested objects must end in reverse order,
// or an inner one's saved font is what remains.
DesktopFont::DesktopFont() : m_before{QApplication::font()}
{
    QApplication::setFont(QFont("Sans Serif", 9));
}

DesktopFont::~DesktopFont()
{
    QApplication::setFont(m_before);
}

namespace {
//! Where a shown widget lies outside what its window shows, scrolling aside; empty if nowhere.
QString CutOff(const QWidget& window, const QWidget& widget)
{
    // Held in the coordinates of the widget reached so far, and moved into the parent's at each
    // step up. A button 80 wide at x 250 on a page 300 wide would end at 330, so it is cut by that
    // page even if the window itself is wider.
    QRect at{widget.rect()};
    const QWidget* in = &widget;
    // Ends only at the window, so the widget must be the window or lie below it; a widget from
    // elsewhere would run past the topmost parent.
    while (in != &window) {
        const QWidget* parent = in->parentWidget();
        at.translate(in->pos());
        const auto* area = qobject_cast<const QAbstractScrollArea*>(parent ? parent->parentWidget() : nullptr);
        if (area && area->viewport() == parent) {
            // Its scroll bars bring the widget into the viewport: what counts is the viewport.
            at = parent->rect();
        } else if (parent && !parent->rect().contains(at)) {
            return QString("cut by %1").arg(parent->objectName().isEmpty() ? parent->metaObject()->className() : parent->objectName());
        }
        in = parent;
    }
    return {};
}
} // namespace

// Judges position as well as size: a window small enough for the screen but placed over its edge
// is a fault. Buttons are looked for on every enabled tab of the tab widgets in view, and each is
// followed through its parents by CutOff, which finds one cut inside the window too.
QStringList AvailableAreaMisfits(QWidget& window)
{
    Settle(window);
    QStringList faults;
    const auto rect = [](const QRect& r) { return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()); };
    const QString name{window.objectName().isEmpty() ? QString(window.metaObject()->className()) : window.objectName()};
    const QRect available{window.screen()->availableGeometry()};
    const QMargins frame{GUIUtil::WindowFrameMargins(window)};
    const QRect framed{window.geometry().marginsAdded(frame)};
    if (!available.contains(framed)) faults << QString("%1's frame is %2 on %3").arg(name, rect(framed), rect(available));
    // Tells whether the window could be made to fit at all. A minimum of 780x580 with margins of 4
    // at the sides and bottom and 30 on top needs 788x614, too high for 800x600.
    const QSize least{window.minimumSize().grownBy(frame)};
    if (least.width() > available.width() || least.height() > available.height()) {
        faults << QString("%1's least size with its frame is %2x%3").arg(name).arg(least.width()).arg(least.height());
    }
    // Every tab as a person turns to it; the one shown first again after.
    const auto check_buttons = [&](const QString& where) {
        for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
            // findChildren also returns the buttons of dialogs that are children of this window.
            // They have a window of their own and are not laid out in this one.
            if (!button->isVisibleTo(&window) || button->window() != &window) continue;
            const QString cut{CutOff(window, *button)};
            if (!cut.isEmpty()) faults << QString("%1%2: button '%3' (%4) is %5").arg(name, where, button->text(), button->objectName(), cut);
        }
        // A choice shows its chosen text whole: the layout may squeeze a box below its text.
        for (QComboBox* combo : window.findChildren<QComboBox*>()) {
            // An editable box is passed over, since its text can be scrolled in its line edit.
            if (!combo->isVisibleTo(&window) || combo->window() != &window || combo->isEditable()) continue;
            QStyleOptionComboBox option;
            // The style works the text field out from the option, so the box's rectangle and state
            // have to be in it first.
            option.initFrom(combo);
            option.currentText = combo->currentText();
            const QRect field{combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)};
            if (combo->fontMetrics().horizontalAdvance(combo->currentText()) > field.width()) {
                faults << QString("%1%2: the choice '%3' (%4) is cut").arg(name, where, combo->currentText(), combo->objectName());
            }
        }
    };
    check_buttons({});
    for (QTabWidget* tabs : window.findChildren<QTabWidget*>()) {
        if (!tabs->isVisibleTo(&window)) continue;
        const int shown = tabs->currentIndex();
        for (int i = 0; i < tabs->count(); ++i) {
            // The tab shown at the start was checked by the call above, and a disabled one cannot
            // be turned to.
            if (i == shown || !tabs->isTabEnabled(i)) continue;
            tabs->setCurrentIndex(i);
            // A page is laid out for its present size only once it is shown, so its buttons are
            // measured after the events.
            Settle(window);
            check_buttons(QString(", tab '%1'").arg(tabs->tabText(i)));
        }
        tabs->setCurrentIndex(shown);
        Settle(window);
    }
    for (const QString& label : UnreadableLabels(window)) faults << name + ": " + label;
    // A box's text scrolls only where the screen has no room for the rest of it.
    if (auto* box = qobject_cast<QMessageBox*>(&window)) {
        // The room a hidden details pane takes once shown is not the text's.
        int details{0};
        for (QTextEdit* text : window.findChildren<QTextEdit*>()) {
            QWidget* pane = text->parentWidget();
            // Picks out the details pane by its place and content: a hidden direct child of the
            // box that holds a text edit with exactly the detailed text.
            if (!box->detailedText().isEmpty() && pane != box && pane->parentWidget() == box && text->toPlainText() == box->detailedText() &&
                !pane->isVisibleTo(box)) {
                const auto* grid = qobject_cast<QGridLayout*>(box->layout());
                // The pane would take its own height and one row gap. A negative spacing counts as
                // none.
                details = pane->sizeHint().height() + (grid ? std::max(0, grid->verticalSpacing()) : 0);
            }
        }
        for (QTextEdit* text : window.findChildren<QTextEdit*>()) {
            if (!text->isVisibleTo(&window)) continue;
            const int hidden{text->verticalScrollBar()->maximum()};
            // A fault only if the hidden part would have fitted. With a frame 400 high, 60 hidden
            // and 600 available, details of 100 make 560 and a fault; details of 150 make 610 and
            // none.
            if (hidden > 0 && framed.height() + hidden + details <= available.height()) {
                faults << QString("%1: the text %2 scrolls %3 px of itself away, the screen leaves %4 px more")
                              .arg(name, text->objectName())
                              .arg(hidden)
                              .arg(available.height() - framed.height());
            }
        }
    }
    // Merges only faults of identical wording. A cut button outside the tabs is still listed for
    // each tab turned to, as the tab's name is part of the text.
    faults.removeDuplicates();
    return faults;
}

bool InSight(QWidget& window, const QString& text)
{
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || !label->text().contains(text)) continue;
        // The whole label has to lie in the window, not only the part that holds the text.
        if (window.rect().contains(QRect(label->mapTo(&window, QPoint(0, 0)), label->size()))) return true;
    }
    for (QTextEdit* view : window.findChildren<QTextEdit*>()) {
        if (!view->isVisibleTo(&window)) continue;
        // Only the first occurrence counts; a null cursor means that the view does not have the
        // text.
        const QTextCursor found{view->document()->find(text)};
        if (found.isNull()) continue;
        // cursorRect measures at a cursor's position, not over its selection, so the two ends of
        // the match need a cursor each. Both must lie in the viewport: a match scrolled half away
        // is not in sight.
        QTextCursor start{found};
        start.setPosition(found.selectionStart());
        QTextCursor end{found};
        end.setPosition(found.selectionEnd());
        const QRect shown{view->viewport()->rect()};
        if (shown.contains(view->cursorRect(start)) && shown.contains(view->cursorRect(end))) return true;
    }
    return false;
}

} // namespace qt_test

namespace qt_test {
namespace {
//! What a text view shows at least: lines of a few words, a few of them.
constexpr int TEXT_VIEW_CHARS{20};
constexpr int TEXT_VIEW_LINES{3};
} // namespace

// Shrinks the window as far as its layout lets it, checks what is still readable there, and
// returns it to the size it came with.
QStringList LeastSizeMisfits(QWidget& window)
{
    const QSize before{window.size()};
    QStringList faults;
    const QString name{window.objectName().isEmpty() ? QString(window.metaObject()->className()) : window.objectName()};
    if (!SettleAt(window, QSize(0, 0))) faults << name + "'s least size does not settle";
    // Read after the shrinking: the request for 0x0 is held up by the window's minimum, and the
    // size it stopped at goes into each fault.
    const QString at{QString("%1 at its least size %2x%3").arg(name).arg(window.width()).arg(window.height())};
    for (const QString& label : UnreadableLabels(window)) faults << at + ": " + label;
    for (QAbstractItemView* view : window.findChildren<QAbstractItemView*>()) {
        if (!view->isVisibleTo(&window) || view->window() != &window) continue;
        const auto* table = qobject_cast<QTableView*>(view);
        const auto* tree = qobject_cast<QTreeView*>(view);
        if (!table && !tree) continue;
        // A row as the view lays one out: a table's default, a tree's first (or its font's).
        int row{view->fontMetrics().height()};
        if (table) row = table->verticalHeader()->defaultSectionSize();
        // Without a model or rows there is nothing to ask for a hint, and the height of the font
        // stands.
        if (tree && view->model() && view->model()->rowCount() > 0) row = tree->sizeHintForRow(0);
        const QString cut{CutOff(window, *view->viewport())};
        if (!cut.isEmpty()) faults << QString("%1: the table %2 is %3").arg(at, view->objectName(), cut);
        // The viewport is measured, not the view, because the header and scroll bars take their
        // room from the view.
        if (view->viewport()->height() < row) {
            faults << QString("%1: the table %2 shows %3 px of a %4 px row").arg(at, view->objectName()).arg(view->viewport()->height()).arg(row);
        }
    }
    // A text view (not one that stands as a label) shows lines of a few words, a few of them.
    const auto text_views = [&](auto* view, const QString& text) {
        if (!view->isVisibleTo(&window) || view->window() != &window || text.isEmpty() || qobject_cast<WrappingTextView*>(view)) return;
        const QFontMetrics metrics{view->font()};
        const QSize shown{view->viewport()->size()};
        if (shown.width() < TEXT_VIEW_CHARS * metrics.averageCharWidth() || shown.height() < TEXT_VIEW_LINES * metrics.lineSpacing()) {
            faults << QString("%1: the text %2 shows %3x%4 px, less than %5 lines of %6 characters")
                          .arg(at, view->objectName())
                          .arg(shown.width())
                          .arg(shown.height())
                          .arg(TEXT_VIEW_LINES)
                          .arg(TEXT_VIEW_CHARS);
        }
    };
    for (QTextEdit* view : window.findChildren<QTextEdit*>()) text_views(view, view->toPlainText());
    // QPlainTextEdit does not derive from QTextEdit, so the search above does not find it.
    for (QPlainTextEdit* view : window.findChildren<QPlainTextEdit*>()) text_views(view, view->toPlainText());
    SettleAt(window, before);
    return faults;
}

} // namespace qt_test
