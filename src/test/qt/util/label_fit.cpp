/*
 * Measures the widgets under a root as Qt has laid them out and turns each text that is cut short
 * or crowded into a line of a QStringList. Labels go through two passes: the first checks each
 * label alone and records where its text lies in root coordinates, the second compares those
 * records pairwise. Tables and trees share one path that checks column position, title and visible
 * cells in that order. The results hold only for the present geometry, so the layout must have
 * settled first, which the resizing function at the end sees to.
 */
#include <test/qt/util/label_fit.h>

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTreeView>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace qt_test {
namespace {

// Plain and rich text are measured by different engines, so this choice decides how TextWidth
// works and whether TableGaps runs at all. AutoText is resolved by Qt's own guess from the
// content.
bool IsRich(const QLabel& label)
{
    return label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

//! The area the label lays its text out in.
QRect TextArea(const QLabel& label)
{
    const int m = label.margin();
    return label.contentsRect().adjusted(m, m, -m, -m);
}

//! How wide the text is drawn, in the label's own coordinates.
int TextWidth(const QLabel& label)
{
    const QRect area = TextArea(label);
    if (IsRich(label)) {
        QTextDocument doc;
        doc.setDefaultFont(label.font());
        // A document has a margin of its own by default, which would be counted as text width.
        doc.setDocumentMargin(0);
        doc.setHtml(label.text());
        // Without a text width nothing wraps, and idealWidth is then that of the longest unbroken
        // line.
        if (label.wordWrap()) doc.setTextWidth(area.width());
        return static_cast<int>(std::ceil(doc.idealWidth()));
    }
    int flags = Qt::TextExpandTabs;
    if (label.wordWrap()) flags |= Qt::TextWordWrap;
    // With a buddy, "&Name" is drawn as "Name", so the ampersand must not count towards the width.
    if (label.buddy()) flags |= Qt::TextShowMnemonic;
    // The bound of 1 << 20 px stands for no limit: only a wrapping label is held to its real
    // width, and the height is never a constraint.
    const QRect bound(0, 0, label.wordWrap() ? area.width() : 1 << 20, 1 << 20);
    return QFontMetrics(label.font()).boundingRect(bound, flags, label.text()).width();
}

//! The horizontal extent of the text in a table cell: {left, right}, or {0, -1} when empty.
std::pair<int, int> CellText(const QTextDocument& doc, const QTextTableCell& cell)
{
    // Starts as an inverted range that the first line with text replaces. If right is still -1 at
    // the end the cell had no text, and the returned {0, -1} keeps right below left, which
    // TableGaps tests for.
    int left = 1 << 20, right = -1;
    for (QTextBlock block = cell.firstCursorPosition().block(); block.isValid(); block = block.next()) {
        const QRectF at = doc.documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            if (line.textLength() == 0 || line.naturalTextWidth() <= 0) continue;
            left = std::min(left, static_cast<int>(at.x() + line.x()));
            right = std::max(right, static_cast<int>(std::ceil(at.x() + line.x() + line.naturalTextWidth())));
        }
        // The last cursor position lies in the cell's last block. With blocks at 5 (length 3) and
        // 8 (length 2) and a last position of 9, 5 + 3 = 8 goes on and 8 + 2 = 10 stops, before
        // the walk enters the next cell.
        if (block.position() + block.length() > cell.lastCursorPosition().position()) break;
    }
    return right < 0 ? std::pair{0, -1} : std::pair{left, right};
}

//! Neighbouring cells of a rich text's tables whose texts touch.
void TableGaps(const QLabel& label, int min_gap, const QString& name, QStringList& faults)
{
    QTextDocument doc;
    doc.setDefaultFont(label.font());
    doc.setDocumentMargin(0);
    doc.setHtml(label.text());
    // A width of -1 turns wrapping off, so the columns come out as in a label that does not wrap.
    doc.setTextWidth(label.wordWrap() ? TextArea(label).width() : -1);
    for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
        const auto* table = qobject_cast<QTextTable*>(frame);
        if (!table) continue;
        for (int row = 0; row < table->rows(); ++row) {
            for (int col = 0; col + 1 < table->columns(); ++col) {
                const auto [l0, r0] = CellText(doc, table->cellAt(row, col));
                const auto [l1, r1] = CellText(doc, table->cellAt(row, col + 1));
                // An empty cell has no text to touch its neighbour.
                if (r0 < l0 || r1 < l1) continue;
                // The right edge is exclusive, so the difference is the number of free pixels: a
                // text ending at 42 beside one starting at 45 leaves 3, a fault when min_gap is 4.
                if (l1 - r0 < min_gap) {
                    faults << QString("%1: cells %2 and %3 of row %4 are %5 px apart").arg(name).arg(col).arg(col + 1).arg(row).arg(l1 - r0);
                }
            }
        }
    }
}

// One label's text as the first pass of UnreadableLabels leaves it for the second. The label is
// not owned and must outlive the comparison.
struct Placed {
    const QLabel* label;
    QRect text; // in root coordinates: the text's horizontal extent, the label's height
};

//! The viewport of the nearest scroll area the widget scrolls in, or null.
const QWidget* ScrolledIn(const QWidget& widget)
{
    for (const QWidget* w = widget.parentWidget(); w; w = w->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
        // Being a child of a scroll area is not enough, since its scroll bars are children too;
        // only what is under the viewport scrolls.
        if (area && area->viewport() == w) return w;
    }
    return nullptr;
}

QString Name(const QLabel& label)
{
    const QString name = label.objectName().isEmpty() ? QString("(unnamed)") : label.objectName();
    return name + " \"" + label.text().left(40) + "\"";
}

//! The width the header's style leaves a section's title, its sort arrow beside.
int HeaderTextRoom(const QHeaderView& header, int logical)
{
    // Builds the option a header section is painted from, so that the style itself answers how
    // much room is left. Only the width is used, hence the rectangle at 0,0.
    QStyleOptionHeader opt;
    opt.initFrom(&header);
    opt.state |= QStyle::State_Horizontal;
    opt.rect = QRect(0, 0, header.sectionSize(logical), header.height());
    opt.section = logical;
    opt.text = header.model()->headerData(logical, Qt::Horizontal).toString();
    if (header.isSortIndicatorShown() && header.sortIndicatorSection() == logical) {
        // The style may set room aside for the arrow, so it has to know that this section carries
        // one.
        opt.sortIndicator = header.sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown : QStyleOptionHeader::SortUp;
    }
    const int room{header.style()->subElementRect(QStyle::SE_HeaderLabel, &opt, &header).width()};
    if (header.textElideMode() == Qt::ElideNone) return room;
    // An eliding header cuts a title to that room less both margins again, and less the arrow
    // where the style puts it beside the title (Qt's own painting of a section).
    const int margin{header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header)};
    const bool beside{(header.style()->styleHint(QStyle::SH_Header_ArrowAlignment, nullptr, &header) & Qt::AlignVCenter) != 0};
    const int arrow{opt.sortIndicator != QStyleOptionHeader::None && beside ? header.style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, &header) : 0};
    // With a label rectangle of 100 px, a margin of 4 and an arrow of 10 beside the title, 100 - 8
    // - 10 = 82 px remain.
    return room - 2 * margin - arrow;
}

//! The rows a view shows: a table's rows, a tree's rows of every level under an expanded one.
QModelIndexList ShownRows(const QAbstractItemView& view, const QModelIndex& parent = {})
{
    // Lists column 0 indexes, each parent before its children; callers move to other columns with
    // siblingAtColumn. The view must have a model. For a table the recursion never starts, as tree
    // is null.
    QModelIndexList rows;
    const QAbstractItemModel* model = view.model();
    const auto* tree = qobject_cast<const QTreeView*>(&view);
    const auto* table = qobject_cast<const QTableView*>(&view);
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (table && table->isRowHidden(row)) continue;
        if (tree && tree->isRowHidden(row, parent)) continue;
        rows << index;
        if (tree && tree->isExpanded(index)) rows << ShownRows(view, index);
    }
    return rows;
}

//! The titles and the shown cells of a table or tree that a user cannot read whole.
void TableFaults(const QAbstractItemView& view, const QHeaderView& header, const QStringList& eliding, QStringList& faults)
{
    const QAbstractItemModel* model = view.model();
    if (!model) return;
    const QString name = view.objectName().isEmpty() ? QString("(unnamed table)") : view.objectName();
    const int shown_width = view.viewport()->width();
    const QModelIndexList rows = ShownRows(view);
    for (int col = 0; col < model->columnCount(); ++col) {
        if (header.isSectionHidden(col)) continue;
        const QString title = model->headerData(col, Qt::Horizontal).toString();
        const QString where = QString("%1 column %2 \"%3\"").arg(name).arg(col).arg(title);
        // The position takes sideways scrolling into account, so a column scrolled off to the left
        // has a negative x. A column at 280 that is 50 wide ends at 330 and is a fault in a 300 px
        // viewport.
        const int x = header.sectionViewportPosition(col);
        if (x < 0 || x + header.sectionSize(col) > shown_width) {
            faults << QString("%1: at %2..%3 of the %4 px the table shows").arg(where).arg(x).arg(x + header.sectionSize(col)).arg(shown_width);
            continue;
        }
        if (header.isVisible()) {
            QFont font = header.font();
            const QVariant own_font = model->headerData(col, Qt::Horizontal, Qt::FontRole);
            // A model may give a title its own font, and a bold one needs more room than the
            // header's font suggests.
            if (own_font.canConvert<QFont>()) font = qvariant_cast<QFont>(own_font);
            const int need = QFontMetrics(font).horizontalAdvance(title);
            const int room = HeaderTextRoom(header, col);
            // The header elides by the text's exact width, not the rounded one: what it paints.
            const bool elided{header.textElideMode() != Qt::ElideNone && QFontMetrics(font).elidedText(title, header.textElideMode(), room) != title};
            if (need > room || elided) faults << QString("%1: the title needs %2 px, its header leaves %3").arg(where).arg(need).arg(room);
        }
        // Tested after the title, so a column listed in eliding is excused for its cells only.
        if (eliding.contains(name + ":" + QString::number(col))) continue;
        for (const QModelIndex& first : rows) {
            const QModelIndex index = first.siblingAtColumn(col);
            const QRect cell = view.visualRect(index);
            // Rows scrolled out of sight above or below are not measured.
            if (!cell.intersects(view.viewport()->rect())) continue;
            // What the delegate asks for is what the style lays the cell out in.
            const int need = view.sizeHintForIndex(index).width();
            if (need > cell.width()) {
                faults << QString("%1 row %2 \"%3\": needs %4 px, has %5").arg(where).arg(first.row()).arg(index.data().toString().left(40)).arg(need).arg(cell.width());
            }
        }
    }
}

} // namespace

QStringList UnreadableTables(QWidget& root, const QStringList& eliding)
{
    QStringList faults;
    for (QTableView* table : root.findChildren<QTableView*>()) {
        // Visibility is asked relative to root, so a root that is not shown itself does not hide
        // its tables.
        if (table->isVisibleTo(&root)) TableFaults(*table, *table->horizontalHeader(), eliding, faults);
    }
    for (QTreeView* tree : root.findChildren<QTreeView*>()) {
        if (tree->isVisibleTo(&root)) TableFaults(*tree, *tree->header(), eliding, faults);
    }
    return faults;
}

QStringList UnreadableLabels(QWidget& root, int min_gap)
{
    QStringList faults;
    std::vector<Placed> placed;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root) || label->text().isEmpty()) continue;
        const QString name = Name(*label);
        if (label->wordWrap()) {
            // The minimum width of a wrapping label is set by what cannot be broken, so a wider
            // hint means wrapping cannot help.
            if (label->minimumSizeHint().width() > label->width()) {
                faults << QString("%1: a word needs %2 px, the label has %3").arg(name).arg(label->minimumSizeHint().width()).arg(label->width());
            }
            if (label->heightForWidth(label->width()) > label->height()) {
                faults << QString("%1: needs %2 px of height, has %3").arg(name).arg(label->heightForWidth(label->width())).arg(label->height());
            }
        } else if (label->sizeHint().width() > label->width() || label->sizeHint().height() > label->height()) {
            faults << QString("%1: needs %2x%3, has %4x%5")
                          .arg(name)
                          .arg(label->sizeHint().width())
                          .arg(label->sizeHint().height())
                          .arg(label->width())
                          .arg(label->height());
        }

        if (IsRich(*label)) TableGaps(*label, min_gap, name, faults);

        const QRect area = TextArea(*label);
        // A text too wide for its label is reported above; capping it here keeps its overhang from
        // counting against the neighbours as well.
        const int width = std::min(TextWidth(*label), area.width());
        // Resolves leading and trailing alignment for right-to-left layouts, so that left and
        // right below are sides of the screen.
        const Qt::Alignment h = QStyle::visualAlignment(label->layoutDirection(), label->alignment()) & Qt::AlignHorizontal_Mask;
        int left = area.left();
        if (h & Qt::AlignRight) {
            // QRect::right() is the last pixel inside, hence the + 1. In an area of 0..99 a text
            // of 30 px starts at 70, or at 35 when centred.
            left = area.right() + 1 - width;
        } else if (h & Qt::AlignHCenter) {
            left = area.left() + (area.width() - width) / 2;
        }
        // Each ancestor up to the root clips what lies outside it.
        for (QWidget* w = label; w && w != root.parentWidget(); w = w->parentWidget()) {
            const int x0 = label->mapTo(w, QPoint(left, 0)).x();
            if (x0 < 0 || x0 + width > w->width()) {
                faults << QString("%1: cut off by %2 (text at %3..%4 of %5 px)").arg(name, w->objectName()).arg(x0).arg(x0 + width).arg(w->width());
                break;
            }
        }
        const QPoint origin = label->mapTo(&root, QPoint(left, 0));
        placed.push_back({label, QRect(origin.x(), origin.y(), width, label->height())});
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        // Starting at i + 1 compares each pair once and no label with itself.
        for (size_t j = i + 1; j < placed.size(); ++j) {
            // A text that scrolls lies beside another only in the same scrolled content: out of
            // its viewport it is not in sight beside what lies outside.
            if (ScrolledIn(*placed[i].label) != ScrolledIn(*placed[j].label)) continue;
            const QRect& a = placed[i].text;
            const QRect& b = placed[j].text;
            // Two labels 20 px high with tops at 0 and 12 share 19 - 12 = 7, less than half of 20,
            // and so count as separate lines.
            const int shared = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
            if (shared < std::min(a.height(), b.height()) / 2) continue; // not on one line
            // One difference is taken for each order of the two, and the larger belongs to the
            // order they stand in. A text over 10..49 and one from 53 are 53 - 50 = 3 apart;
            // overlapping texts give a negative gap, which is always below a positive min_gap.
            const int gap = std::max(b.left() - (a.right() + 1), a.left() - (b.right() + 1));
            if (gap < min_gap) {
                faults << QString("%1 and %2: %3 px apart").arg(Name(*placed[i].label), Name(*placed[j].label)).arg(gap);
            }
        }
    }
    return faults;
}

bool SettleAt(QWidget& window, QSize size)
{
    // Twice: the first size can be cut short by a minimum the new widths then lower.
    for (int resize = 0; resize < 2; ++resize) {
        window.resize(size);
        for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
    }
    // The size is compared with itself one pass later, not with the size asked for, since a
    // minimum may rightly hold the window larger.
    const std::pair settled{window.size(), window.minimumSize()};
    QCoreApplication::processEvents();
    return std::pair{window.size(), window.minimumSize()} == settled;
}

} // namespace qt_test
