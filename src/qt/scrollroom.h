#ifndef VORLENT_QT_SCROLLROOM_H
#define VORLENT_QT_SCROLLROOM_H

#include <qt/guiutil.h>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>

#include <utility>

class QAbstractScrollArea;
class QBoxLayout;
class QLayout;
class QWidget;

namespace GUIUtil {
class RoomScrollArea;

/** Makes the items of a box layout, all but the last `kept` of them, the content of a
 *  RoomScrollArea that takes their place, named `name`: on a screen too small for the window
 *  they scroll up and down (FitWindowToScreen gives the area the room the window leaves it),
 *  and the items kept, the window's buttons, stay in sight below. Where the screen has room
 *  the window looks as before. The items keep their order, stretch and alignment. */
RoomScrollArea* ScrollAllBut(QBoxLayout& layout, int kept, const char* name);

/** The width a window's layout has on the screen the window opens on: the screen's available
 *  width less the window's frame and the layout's margins. For a window that arranges its
 *  content in fewer columns where large fonts leave a small screen too narrow for them. */
int LayoutRoomOnScreen(QWidget& window, const QLayout& layout);

/** Gives a text view a least size that shows `lines` whole lines of its font, each some
 *  `chars` characters wide, its frame and scroll bar beside: a window made as small as it
 *  lets still shows lines of a few words, not a sliver. */
void KeepLinesReadable(QAbstractScrollArea& view, int chars, int lines);
/** A row of two layouts, the first at the left and the second at the right, that puts the
 *  second on a line of its own beneath the first, at the right, where the row is narrower
 *  than the first as wide as it asks and the second at its least side by side (large fonts on
 *  a small screen): as narrow as the wider of them. The first part holds what the row is about
 *  (a value, the page's buttons); the second gives up width first. */
class TwoPartRow : public QLayout
{
public:
    TwoPartRow(QLayout* first, QLayout* second);
    ~TwoPartRow() override;
    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect& rect) override;

private:
    //! Whether both parts fit side by side in that width.
    bool oneLine(int width) const;
    //! The widths the two parts take in a row of that width.
    std::pair<int, int> widths(int width) const;
    QList<QLayoutItem*> m_parts;
};

/** A label whose text wraps at word boundaries where its row is narrower than the text, and
 *  that asks for its text on one line where the row has the room: a word-wrapped QLabel asks
 *  for a narrow block of lines, which a row then gives it even where the line fits. */
class LineFirstLabel : public QLabel
{
public:
    explicit LineFirstLabel(QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

/** A label of a scrolling page that asks for its text on one line (as LineFirstLabel) and
 *  wraps where the page is narrower, its height that of its lines at the width it was given
 *  (as WrappingLabel) and not a height for width: a page holding an item with a height for
 *  width is made as tall as every item asks, which put the receive page's requests below the
 *  fold of a small screen where its form fitted above them. */
class LineFirstPageLabel : public WrappingLabel
{
public:
    explicit LineFirstPageLabel(QWidget* parent = nullptr) : WrappingLabel{parent} {}
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }
};

/** A check box whose text wraps at word boundaries where its row is narrower than the text
 *  (large fonts on a small screen), and that asks its layout for the lines' height at the
 *  width it was given, as WrappingLabel does. A click anywhere on it toggles it. */
class WrappingCheckBox : public QCheckBox
{
public:
    explicit WrappingCheckBox(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void resizeEvent(QResizeEvent* event) override;

private:
    //! Where the text goes in a check box of that width: right of the box and its spacing.
    QRect textRect(int width) const;
};
} // namespace GUIUtil

#endif // VORLENT_QT_SCROLLROOM_H
