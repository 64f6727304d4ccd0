#ifndef VORLENT_QT_PEERTABLESORTPROXY_H
#define VORLENT_QT_PEERTABLESORTPROXY_H

#include <QSortFilterProxyModel>

/** Orders peers by the statistics behind a column, never by its display text.
 *
 *  A child of the client model, whose peer table is its source; GUI thread only. Hears the
 *  peer table's model signals, sends the proxy's own. */
class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit PeerTableSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif // VORLENT_QT_PEERTABLESORTPROXY_H
