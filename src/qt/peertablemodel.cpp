/*
 * Serves a snapshot of the node's peer statistics as a flat table. refresh takes the snapshot,
 * once on construction and then on each timer tick, and is the one place that changes m_peers; the
 * other methods only read it. Indexes and StatsRole values carry raw pointers into that list, so a
 * refresh has to repair the persistent indexes before it announces changed cells. The titles in
 * m_columns must stay in the order of the Column enum.
 */
#include <qt/peertablemodel.h>

#include <interfaces/node.h>
#include <qt/tablecolumns.h>
#include <qt/guiutil.h>

#include <QTimer>

#include <tuple>
#include <utility>

PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_timer{new QTimer(this)}
{
    m_timer->setInterval(250);
    connect(m_timer, &QTimer::timeout, this, &PeerTableModel::refresh);
    // Fills the table at once, so a view has rows even while the timer is stopped.
    refresh();
}

PeerTableModel::~PeerTableModel() = default;

void PeerTableModel::startAutoRefresh()
{
    m_timer->start();
}

void PeerTableModel::stopAutoRefresh()
{
    m_timer->stop();
}

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children; only the root has rows.
    return parent.isValid() ? 0 : m_peers.size();
}

int PeerTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns.size();
}

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    // The row, not the internal pointer: a persistent index may outlive the list it was made on.
    if (!index.isValid() || index.row() >= m_peers.size()) return {};
    const CNodeCombinedStats* rec = &m_peers[index.row()];
    const CNodeStats& s = rec->stats;
    const auto column = static_cast<Column>(index.column());
    if (role == Qt::DisplayRole) {
        switch (column) {
        case PeerId: return qint64(s.m_id);
        case Age: return GUIUtil::FormatPeerAge(s.m_connected);
        case Address: return QString::fromStdString(s.m_addr_name);
        case Direction: return s.m_inbound ? tr("Inbound") : tr("Outbound");
        case Type: return GUIUtil::ConnectionTypeToQString(s.m_conn_type, /*prepend_direction=*/false);
        case Network: return GUIUtil::NetworkToQString(s.m_network);
        case Ping: return GUIUtil::formatPingTime(s.m_min_ping_time);
        case Sent: return GUIUtil::formatBytes(s.m_send_bytes_total);
        case Received: return GUIUtil::formatBytes(s.m_recv_bytes_total);
        case UserAgent: return QString::fromStdString(s.m_clean_subver);
        }
    } else if (role == Qt::TextAlignmentRole) {
        switch (column) {
        case Direction:
        case Type:
        case Network: return QVariant(Qt::AlignCenter);
        case Address:
        // No value leaves these text columns to the view's own default alignment.
        case UserAgent: return {};
        default: return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        }
    } else if (role == StatsRole) {
        // The cast matches the metatype, which is registered for the non-const pointer; readers
        // must not keep it past the next refresh.
        return QVariant::fromValue(const_cast<CNodeCombinedStats*>(rec));
    }
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return GUIUtil::ColumnTitle(m_columns, section, orientation, role);
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const
{
    return GUIUtil::ReadOnlyCellFlags(index);
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (0 <= row && row < rowCount(parent) && 0 <= column && column < columnCount(parent)) {
        return createIndex(row, column, const_cast<CNodeCombinedStats*>(&m_peers[row]));
    }
    return {};
}

// Turns the old list into the new one by signalled steps. With peers 1, 2, 3 shown and 1, 3, 4
// reported, row 1 (peer 2) is removed, peer 3 then matches in its place, and peer 4 is inserted as
// row 2.
void PeerTableModel::refresh()
{
    interfaces::Node::NodesStats nodes_stats;
    m_node.getNodesStats(nodes_stats);
    QList<CNodeCombinedStats> new_peers;
    new_peers.reserve(int(nodes_stats.size()));
    for (auto& [stats, state_available, state] : nodes_stats) {
        // The node's tuple has the availability flag before the state and the struct has it after,
        // hence the changed order.
        new_peers.append(CNodeCombinedStats{std::move(stats), std::move(state), state_available});
    }

    // Rows stay while they match the new list position by position; the others go one at
    // a time, so that what remains is a prefix of the new list.
    for (int i = 0; i < m_peers.size();) {
        if (i < new_peers.size() && m_peers[i].stats.m_id == new_peers[i].stats.m_id) {
            ++i;
            continue;
        }
        beginRemoveRows(QModelIndex(), i, i);
        m_peers.removeAt(i);
        endRemoveRows();
    }
    if (new_peers.size() > m_peers.size()) {
        // The last row is inclusive: growing from 2 rows to 5 announces rows 2 to 4. The swap also
        // renews the rows that stayed.
        beginInsertRows(QModelIndex(), m_peers.size(), new_peers.size() - 1);
        m_peers.swap(new_peers);
        endInsertRows();
    } else {
        // The sizes are equal here, since the old list is now a prefix of the new one; only the
        // statistics change.
        m_peers.swap(new_peers);
    }
    // The rows that stayed are new objects now: their persistent indexes get new pointers.
    for (const QModelIndex& p : persistentIndexList()) changePersistentIndex(p, index(p.row(), p.column()));
    // Without rows there is no cell to redraw, and a change over invalid indexes breaks the
    // item-model contract.
    if (!m_peers.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}
