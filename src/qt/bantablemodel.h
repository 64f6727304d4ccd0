#ifndef VORLENT_QT_BANTABLEMODEL_H
#define VORLENT_QT_BANTABLEMODEL_H

#include <net_types.h>
#include <netaddress.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include <memory>

namespace interfaces {
class Node;
}

struct CCombinedBan {
    CSubNet subnet;
    CBanEntry entry;
};

class BannedNodeLessThan
{
public:
    BannedNodeLessThan(int column, Qt::SortOrder order) : column(column), order(order) {}
    bool operator()(const CCombinedBan& left, const CCombinedBan& right) const;

private:
    int column;
    Qt::SortOrder order;
};

class BanTableCache;

/** The banned subnets and when each ban ends; it sorts itself and reloads on refresh().
 *
 *  A child of the client model, which owns it; owns its rows and sort order, the node is
 *  borrowed. GUI thread only: the node's ban-list notification runs on a node thread and only
 *  posts refresh through the client model (queued); the debug window calls refresh directly
 *  after its own ban and unban.
 *
 *  Hears nothing by connection. Sends layoutAboutToBeChanged and layoutChanged around each
 *  refresh (a sort is a refresh), never a reset; the debug window shows or hides its ban list on
 *  layoutChanged. */
class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit BanTableModel(interfaces::Node& node, QObject* parent);
    ~BanTableModel() override;
    bool shouldShow();
    //! Lifts the ban of the row; the row stays until the node's ban-list notification refreshes.
    bool unban(const QModelIndex& index);

    enum Column {
        Subnet,
        BannedUntil,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order) override;

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    const QStringList m_columns{tr("IP/Netmask"), tr("Banned Until")};
    std::unique_ptr<BanTableCache> m_cache;
};

#endif // VORLENT_QT_BANTABLEMODEL_H
