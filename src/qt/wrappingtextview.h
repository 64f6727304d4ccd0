#ifndef VORLENT_QT_WRAPPINGTEXTVIEW_H
#define VORLENT_QT_WRAPPINGTEXTVIEW_H

#include <QSize>
#include <QTextEdit>

#include <vector>

class QFocusEvent;
class QPaintEvent;
class QResizeEvent;

/** Read-only text shown like a selectable label that, unlike a label, breaks a word wider
 *  than its line anywhere: a long URI or hash stays inside the width its layout gives it,
 *  instead of widening the window or running past its edge. Its height follows its width,
 *  and copying a selection gives the text as it is, without any break in it. */
class WrappingTextView : public QTextEdit
{
    Q_OBJECT

public:
    explicit WrappingTextView(QWidget* parent = nullptr);

    /** At most that many lines shown, the rest reached by a scroll bar (0, the default: all
     *  lines), so that a long text cannot make its window taller than the screen. */
    void setMaximumLines(int lines);
    //! How many whole lines of the text fit in that height at that width: at least one.
    int linesWithin(int width, int height) const;
    //! The height of the text's first lines at that width, ending with the last of them.
    int heightOfLines(int width, int lines) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    //! As wide as the text on one line, but at most about 40 characters.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    //! A view that has the keyboard focus draws a frame in the highlight colour at its edge.
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int m_maximum_lines{0};
    //! The text's height at that width, on all its lines.
    int wholeHeightForWidth(int width) const;
    //! Where each line of the text ends at that width of the text, from the view's top edge, in order.
    std::vector<int> lineBottoms(int text_width) const;
    //! The same in a view of that width whose scroll bar shows.
    std::vector<int> scrolledLineBottoms(int width) const;
};

#endif // VORLENT_QT_WRAPPINGTEXTVIEW_H
