#ifndef VORLENT_TEST_QT_UTIL_LABEL_FIT_H
#define VORLENT_TEST_QT_UTIL_LABEL_FIT_H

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

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_LABEL_FIT_H
