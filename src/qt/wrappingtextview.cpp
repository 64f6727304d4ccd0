#include <qt/wrappingtextview.h>

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QFocusEvent>
#include <QPainter>
#include <QPen>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QSizePolicy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <memory>

WrappingTextView::WrappingTextView(QWidget* parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    // The look of a label: the window's background and text colour.
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, pal.color(group, QPalette::WindowText));
    }
    setPalette(pal);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] { updateGeometry(); });
}

void WrappingTextView::setMaximumLines(int lines)
{
    m_maximum_lines = std::max(0, lines);
    setVerticalScrollBarPolicy(m_maximum_lines > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    updateGeometry();
}

int WrappingTextView::wholeHeightForWidth(int width) const
{
    // A copy, so that measuring leaves the shown layout alone.
    const std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setDefaultFont(font());
    doc->setTextWidth(std::max(1, width - 2 * frameWidth()));
    return static_cast<int>(std::ceil(doc->size().height())) + 2 * frameWidth();
}

std::vector<int> WrappingTextView::lineBottoms(int text_width) const
{
    const std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setDefaultFont(font());
    doc->setDocumentMargin(document()->documentMargin());
    doc->setTextWidth(std::max(1, text_width));
    // Lays the whole text out.
    doc->size();
    std::vector<int> bottoms;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout) continue;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            bottoms.push_back(static_cast<int>(std::ceil(layout->position().y() + line.y() + line.height())) + frameWidth());
        }
    }
    return bottoms;
}

std::vector<int> WrappingTextView::scrolledLineBottoms(int width) const
{
    // A text of more lines than are shown has the scroll bar beside it, and wraps in less width.
    return lineBottoms(width - 2 * frameWidth() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar()));
}

int WrappingTextView::heightOfLines(int width, int lines) const
{
    if (lines <= 0 || static_cast<size_t>(lines) >= lineBottoms(width - 2 * frameWidth()).size()) return wholeHeightForWidth(width);
    const std::vector<int> bottoms{scrolledLineBottoms(width)};
    // Lines of another size (a heading, a bold amount) end where they do, never cut.
    return bottoms[std::min<size_t>(lines, bottoms.size()) - 1] + frameWidth();
}

int WrappingTextView::linesWithin(int width, int height) const
{
    const int whole{static_cast<int>(lineBottoms(width - 2 * frameWidth()).size())};
    if (wholeHeightForWidth(width) <= height) return std::max(1, whole);
    const std::vector<int> bottoms{scrolledLineBottoms(width)};
    int lines{0};
    while (static_cast<size_t>(lines) < bottoms.size() && bottoms[lines] + frameWidth() <= height) ++lines;
    // Fewer than the text has at the full width: it scrolls.
    return std::max(1, std::min(lines, whole - 1));
}

int WrappingTextView::heightForWidth(int width) const
{
    if (m_maximum_lines == 0) return wholeHeightForWidth(width);
    return heightOfLines(width, m_maximum_lines);
}

QSize WrappingTextView::sizeHint() const
{
    const std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setDefaultFont(font());
    const int one_line = static_cast<int>(std::ceil(doc->idealWidth()));
    const int width = std::min(one_line, fontMetrics().averageCharWidth() * 40) + 2 * frameWidth();
    return {width, heightForWidth(width)};
}

QSize WrappingTextView::minimumSizeHint() const
{
    // The height of the text on as few lines as it takes; the layout asks for the rest.
    return {fontMetrics().averageCharWidth() * 8 + 2 * frameWidth(), heightForWidth(QWIDGETSIZE_MAX)};
}

void WrappingTextView::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // A new width may need another number of lines.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

void WrappingTextView::paintEvent(QPaintEvent* event)
{
    QTextEdit::paintEvent(event);
    if (!hasFocus()) return;
    // Inside the viewport, over the text's edge: the view keeps its size and layout.
    QPainter painter(viewport());
    QPen pen(palette().color(QPalette::Active, QPalette::Highlight));
    pen.setWidth(2);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
}

void WrappingTextView::focusInEvent(QFocusEvent* event)
{
    QTextEdit::focusInEvent(event);
    viewport()->update();
}

void WrappingTextView::focusOutEvent(QFocusEvent* event)
{
    QTextEdit::focusOutEvent(event);
    viewport()->update();
}

void WrappingTextView::scrollContentsBy(int dx, int dy)
{
    QTextEdit::scrollContentsBy(dx, dy);
    // Scrolling moves the drawn pixels: the frame is drawn again where it belongs.
    if (hasFocus()) viewport()->update();
}
