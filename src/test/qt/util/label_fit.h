#ifndef VORLENT_TEST_QT_UTIL_LABEL_FIT_H
#define VORLENT_TEST_QT_UTIL_LABEL_FIT_H

#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace qt_test {

/** Every label of root's tree that a user cannot read whole at the present size, one line
 *  each: a text wider or higher than its label, a label cut off by an ancestor on the left or
 *  right (scrolling up and down is fine), or a text that touches the text beside it (less than
 *  min_gap pixels between them on the same line, also between the cells of a rich text's
 *  table). Hidden and empty labels, and pictures, are passed over. Empty when all is readable. */
QStringList UnreadableLabels(QWidget& root, int min_gap = 4);

/** The same for the shown tables and trees of root's tree: a header title or a shown cell that its
 *  column cuts short (elided, wrapped or clipped, as the view's style lays it out), or a column
 *  that lies partly outside its table, so that only scrolling sideways shows it. `eliding`
 *  names the columns whose cells may be cut short, as "table's object name:column". */
QStringList UnreadableTables(QWidget& root, const QStringList& eliding = {});

/** Resizes a shown window to size, or as near as its minimum lets it (0x0 for its smallest),
 *  and runs the event loop until its layout has followed: a label that takes the lines of its
 *  new width asks for them a few passes later, and the window's minimum grows with it. False
 *  when the window's size or minimum still moves after that. */
bool SettleAt(QWidget& window, QSize size);

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_LABEL_FIT_H
