#ifndef VORLENT_QT_TABLECOLUMNS_H
#define VORLENT_QT_TABLECOLUMNS_H

#include <QModelIndex>
#include <QStringList>
#include <QVariant>

namespace GUIUtil {
//! The column title for a horizontal display header; nothing for anything else.
inline QVariant ColumnTitle(const QStringList& titles, int section, Qt::Orientation orientation, int role)
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < titles.size()) {
        return titles[section];
    }
    return {};
}

//! Cells of the read-only tables: selectable and enabled.
inline Qt::ItemFlags ReadOnlyCellFlags(const QModelIndex& index)
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
} // namespace GUIUtil

#endif // VORLENT_QT_TABLECOLUMNS_H
