#ifndef VORLENT_QT_PEERTABLESORTPROXY_H
#define VORLENT_QT_PEERTABLESORTPROXY_H

#include <QSortFilterProxyModel>

/** Orders peers by the statistics behind a column, never by its display text. */
class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit PeerTableSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif // VORLENT_QT_PEERTABLESORTPROXY_H
