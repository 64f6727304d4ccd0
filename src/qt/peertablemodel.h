#ifndef VORLENT_QT_PEERTABLEMODEL_H
#define VORLENT_QT_PEERTABLEMODEL_H

#include <net.h>
#include <net_processing.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>
#include <QVariant>

class QTimer;
namespace interfaces {
class Node;
}

/** One connected peer as the GUI sees it. */
struct CNodeCombinedStats {
    CNodeStats stats;
    CNodeStateStats stateStats;
    bool stateStatsAvailable;
};
Q_DECLARE_METATYPE(CNodeCombinedStats*)

/** The connected peers, one row each, in the node's peer order. A refresh keeps the rows
 *  that stay, removes the gone ones one at a time and appends the new ones: it never
 *  resets the model, so a view keeps its selection.
 *
 *  A child of the client model, which owns it; the node is borrowed. Owns its 250 ms timer,
 *  which runs only between startAutoRefresh and stopAutoRefresh (the debug window starts it
 *  when shown and stops it when hidden). GUI thread only: refresh asks the node for its peer
 *  statistics there, and no node notification reaches it.
 *
 *  Hears its own timer. Sends the row insert and remove signals and one dataChanged over every
 *  row per refresh; the debug window's detail pane follows that dataChanged. */
class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit PeerTableModel(interfaces::Node& node, QObject* parent);
    ~PeerTableModel() override;
    void startAutoRefresh();
    void stopAutoRefresh();

    enum Column {
        PeerId,
        Age,
        Address,
        Direction,
        Type,
        Network,
        Ping,
        Sent,
        Received,
        UserAgent,
    };
    enum {
        StatsRole = Qt::UserRole,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

public Q_SLOTS:
    void refresh();

private:
    //! Internal pointers of indexes point into the rows; they stay valid until the next refresh.
    QList<CNodeCombinedStats> m_peers;
    interfaces::Node& m_node;
    const QStringList m_columns{tr("Peer"), tr("Age"), tr("Address"), tr("Direction"), tr("Type"),
                                tr("Network"), tr("Ping"), tr("Sent"), tr("Received"), tr("User Agent")};
    QTimer* m_timer{nullptr};
};

#endif // VORLENT_QT_PEERTABLEMODEL_H
