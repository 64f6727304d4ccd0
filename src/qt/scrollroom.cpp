/*
 * Keeps pages usable where large fonts meet a small screen, by letting their parts scroll, stack
 * or wrap instead of widening the window. ScrollAllBut rebuilds a box layout around a scroll area,
 * while the row, label and check box classes answer Qt's size questions themselves. Layouts ask
 * for hints and minimum sizes, then for the height at a width, and last set the geometry; these
 * answers must agree, so measuring and placing share the same helpers.
 */
#include <qt/scrollroom.h>

#include <qt/guiutil.h>

#include <QAbstractScrollArea>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QFrame>
#include <QLayoutItem>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QStyle>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cassert>

namespace GUIUtil {

RoomScrollArea* ScrollAllBut(QBoxLayout& layout, int kept, const char* name)
{
    // The layout must already belong to a widget, as that widget becomes the area's parent. With 5
    // items and kept 1 the first four move; kept equal to the count moves none and still puts an
    // empty area in front.
    QWidget* owner = layout.parentWidget();
    assert(owner && kept >= 0 && kept <= layout.count());
    auto* area = new RoomScrollArea(owner);
    area->setObjectName(name);
    area->setFrameShape(QFrame::NoFrame);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidgetResizable(true);
    auto* content = new QWidget(area);
    content->setObjectName(QString(name) + "Content");
    auto* column = new QBoxLayout(layout.direction(), content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(layout.spacing());
    int stretch{0};
    bool grows{false};
    for (int moved = layout.count() - kept; moved > 0; --moved) {
        stretch = std::max(stretch, layout.stretch(0));
        if (QLayoutItem* first = layout.itemAt(0); first && (first->expandingDirections() & (layout.direction() <= QBoxLayout::RightToLeft ? Qt::Horizontal : Qt::Vertical))) grows = true;
        // Read before takeAt, which removes the item together with its stretch; the next item then
        // stands at index 0, so the loop reads that index throughout.
        const int at_stretch{layout.stretch(0)};
        QLayoutItem* item = layout.takeAt(0);
        // The old wrapper item goes, as addWidget makes a new one for the widget, which column
        // then puts under content. A nested layout or a spacer is the item itself and moves
        // without being deleted.
        if (QWidget* widget = item->widget()) {
            const Qt::Alignment alignment{item->alignment()};
            delete item;
            column->addWidget(widget, at_stretch, alignment);
        } else if (QLayout* inner = item->layout()) {
            column->addLayout(inner, at_stretch);
        } else {
            column->addItem(item);
            column->setStretch(column->count() - 1, at_stretch);
        }
    }
    // Where the area is longer than its content, the content stands at its start, as it did,
    // unless a part of it grows into the room.
    if (stretch == 0 && !grows) column->addStretch(1);
    // The area takes ownership of content. In the layout it gets the largest stretch among the
    // moved items, at least 1: stretches 0, 2, 1 give 2, and all zeros give 1.
    area->setWidget(content);
    // The content takes what room the window has; what is kept keeps its own size.
    layout.insertWidget(0, area, std::max(stretch, 1));
    return area;
}

int LayoutRoomOnScreen(QWidget& window, const QLayout& layout)
{
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return QWIDGETSIZE_MAX;
    const QMargins margins{layout.contentsMargins() + WindowFrameMargins(window)};
    return screen->availableGeometry().width() - margins.left() - margins.right();
}

void KeepLinesReadable(QAbstractScrollArea& view, int chars, int lines)
{
    const QFontMetrics metrics{view.font()};
    const int frame{2 * view.frameWidth()};
    // A text document's margin of 4 px on each side, as a text view lays its text out.
    const int margin{2 * 4};
    const int scroll_bar{view.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &view)};
    view.setMinimumSize(chars * metrics.averageCharWidth() + margin + frame + scroll_bar, lines * metrics.lineSpacing() + margin + frame);
}

TwoPartRow::TwoPartRow(QLayout* first, QLayout* second)
{
    setContentsMargins(0, 0, 0, 0);
    // Makes the row the parent of both layouts, so their widgets get the row's parent widget once
    // it is set. They must come without a parent; the row deletes them with itself.
    addChildLayout(first);
    addChildLayout(second);
    m_parts = {first, second};
}

TwoPartRow::~TwoPartRow()
{
    qDeleteAll(m_parts);
}

void TwoPartRow::addItem(QLayoutItem* item)
{
    m_parts.append(item);
}

QLayoutItem* TwoPartRow::itemAt(int index) const
{
    return m_parts.value(index);
}

QLayoutItem* TwoPartRow::takeAt(int index)
{
    return index >= 0 && index < m_parts.size() ? m_parts.takeAt(index) : nullptr;
}

int TwoPartRow::count() const
{
    return m_parts.size();
}

bool TwoPartRow::oneLine(int width) const
{
    // A negative spacing, Qt's sign for an unset one, counts as 0. A first part asking for 300, a
    // spacing of 6 and a second with a minimum of 100 share a line from a width of 406.
    if (m_parts.size() < 2) return true;
    // The first as it asks: the second goes beneath it before the first gives up width.
    return std::max(m_parts[0]->minimumSize().width(), m_parts[0]->sizeHint().width()) + std::max(0, spacing()) + m_parts[1]->minimumSize().width() <= width;
}

// Needs both parts, so callers deal with fewer first. In a width of 500 with a spacing of 6, a
// first part of 200 to 300 and a second of 100 to 250 get 300 and 194; at 350 they stack at 300
// and 250.
std::pair<int, int> TwoPartRow::widths(int width) const
{
    const QLayoutItem* first = m_parts[0];
    const QLayoutItem* second = m_parts[1];
    if (!oneLine(width)) return {std::min(width, first->sizeHint().width()), std::min(width, second->sizeHint().width())};
    // Side by side: the first as wide as it asks, the second the rest up to what it asks.
    const int both{width - std::max(0, spacing())};
    const int first_width{std::max(first->minimumSize().width(), std::min(first->sizeHint().width(), both - second->minimumSize().width()))};
    return {first_width, std::max(second->minimumSize().width(), std::min(second->sizeHint().width(), both - first_width))};
}

namespace {
int PartHeight(const QLayoutItem& part, int width)
{
    return part.hasHeightForWidth() ? std::max(part.minimumSize().height(), part.heightForWidth(width)) : part.minimumSize().height();
}
} // namespace

QSize TwoPartRow::sizeHint() const
{
    QSize hint;
    for (const QLayoutItem* part : m_parts) {
        hint.rwidth() += part->sizeHint().width();
        hint.setHeight(std::max(hint.height(), part->sizeHint().height()));
    }
    if (m_parts.size() > 1) hint.rwidth() += std::max(0, spacing());
    return hint;
}

// The wider part alone sets the least width, since the parts can stack; their stacked height comes
// from heightForWidth.
QSize TwoPartRow::minimumSize() const
{
    QSize least{0, 0};
    for (const QLayoutItem* part : m_parts) least = least.expandedTo(part->minimumSize());
    return least;
}

int TwoPartRow::heightForWidth(int width) const
{
    if (m_parts.size() < 2) return m_parts.isEmpty() ? 0 : PartHeight(*m_parts[0], width);
    const auto [first, second] = widths(width);
    const int first_height{PartHeight(*m_parts[0], first)};
    const int second_height{PartHeight(*m_parts[1], second)};
    if (oneLine(width)) return std::max(first_height, second_height);
    return first_height + std::max(0, spacing()) + second_height;
}

void TwoPartRow::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    if (m_parts.size() < 2) {
        if (!m_parts.isEmpty()) m_parts[0]->setGeometry(rect);
        return;
    }
    const auto [first, second] = widths(rect.width());
    if (oneLine(rect.width())) {
        m_parts[0]->setGeometry(QRect(rect.left(), rect.top(), first, rect.height()));
        // QRect's right() is the last pixel inside, so + 1 gives the edge: a row at 0 of width 500
        // puts a second part of 194 at 306.
        m_parts[1]->setGeometry(QRect(rect.right() + 1 - second, rect.top(), second, rect.height()));
        return;
    }
    const int first_height{PartHeight(*m_parts[0], first)};
    m_parts[0]->setGeometry(QRect(rect.left(), rect.top(), first, first_height));
    const int top{rect.top() + first_height + std::max(0, spacing())};
    m_parts[1]->setGeometry(QRect(rect.right() + 1 - second, top, second, std::max(0, rect.bottom() + 1 - top)));
}

namespace {
/** A word-wrapped label's text as one line: its plain text's width with what the label puts
 *  around it (a pixel or two for rounding), and the height at that width. */
QSize OneLineHint(const QLabel& label)
{
    const QMargins around{label.contentsMargins()};
    const int line{label.fontMetrics().horizontalAdvance(label.text()) + around.left() + around.right() + 2 * label.margin() + 2};
    return {std::max(label.QLabel::minimumSizeHint().width(), line), label.heightForWidth(line)};
}
} // namespace

LineFirstLabel::LineFirstLabel(QWidget* parent) : QLabel(parent)
{
    setWordWrap(true);
}

QSize LineFirstLabel::sizeHint() const { return OneLineHint(*this); }

QSize LineFirstPageLabel::sizeHint() const { return OneLineHint(*this); }

WrappingCheckBox::WrappingCheckBox(QWidget* parent) : QCheckBox(parent)
{
    // A check box keeps its one line's width and height: this one gives up width for lines.
    QSizePolicy policy{QSizePolicy::Preferred, QSizePolicy::Minimum, QSizePolicy::CheckBox};
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The least width of 1 keeps the rectangle valid when minimumSizeHint passes 0 just to learn the
// left edge. With an indicator of 16 and a spacing of 6, a width of 200 leaves the text 178
// pixels, starting at 22.
QRect WrappingCheckBox::textRect(int width) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect.setWidth(width);
    option.text.clear();
    const int indicator{style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this)};
    const int spacing{style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this)};
    return QRect(indicator + spacing, 0, std::max(1, width - indicator - spacing), QWIDGETSIZE_MAX);
}

int WrappingCheckBox::heightForWidth(int width) const
{
    const QRect lines{fontMetrics().boundingRect(textRect(width), Qt::TextWordWrap | Qt::TextShowMnemonic, text())};
    return std::max(QCheckBox::minimumSizeHint().height(), lines.height() + 4);
}

QSize WrappingCheckBox::minimumSizeHint() const
{
    // As narrow as its longest word lets it, as high as its lines are at its width now.
    int word{0};
    for (const QString& part : text().split(' ', Qt::SkipEmptyParts)) word = std::max(word, fontMetrics().horizontalAdvance(part));
    const QSize one_line{QCheckBox::minimumSizeHint()};
    const int least{std::min(one_line.width(), textRect(0).left() + word + 4)};
    // While hidden, the box may not have its laid-out width yet, so it asks for one line's height.
    // A longest word of 60 after 22 pixels gives a least width of 86, unless the whole text needs
    // less.
    return {least, isVisible() ? heightForWidth(std::max(width(), least)) : one_line.height()};
}

void WrappingCheckBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString shown{option.text};
    option.text.clear();
    painter.drawControl(QStyle::CE_CheckBox, option);
    // textRect is nearly endless downwards; without the cut to the widget, vertical centring would
    // put the text far below it.
    const QRect lines{textRect(width()).intersected(rect())};
    painter.drawItemText(lines, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic, palette(), isEnabled(), shown,
                         QPalette::WindowText);
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

void WrappingCheckBox::resizeEvent(QResizeEvent* event)
{
    QCheckBox::resizeEvent(event);
    // Another width may need another number of lines.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

} // namespace GUIUtil
