/*
 * Compares two source rows by the raw fields behind the model's StatsRole pointer, so that 1000
 * bytes sort after 9, where text would put them first. Each comparison is strict: equal values are
 * not less in either direction.
 */
#include <qt/peertablesortproxy.h>

#include <qt/peertablemodel.h>

#include <cassert>

PeerTableSortProxy::PeerTableSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool PeerTableSortProxy::lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const
{
    const auto* left = left_index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
    const auto* right = right_index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
    assert(left && right);
    const CNodeStats& l = left->stats;
    const CNodeStats& r = right->stats;
    switch (static_cast<PeerTableModel::Column>(left_index.column())) {
    case PeerTableModel::PeerId: return l.m_id < r.m_id;
    // Reversed, because age runs against connection time: a peer connected at 200 is younger than
    // one connected at 100 and comes first in ascending order.
    case PeerTableModel::Age: return l.m_connected > r.m_connected;
    case PeerTableModel::Address: return l.m_addr_name.compare(r.m_addr_name) < 0;
    // Inbound sorts before outbound; two peers of one direction count as equal.
    case PeerTableModel::Direction: return l.m_inbound && !r.m_inbound;
    case PeerTableModel::Type: return l.m_conn_type < r.m_conn_type;
    case PeerTableModel::Network: return l.m_network < r.m_network;
    case PeerTableModel::Ping: return l.m_min_ping_time < r.m_min_ping_time;
    case PeerTableModel::Sent: return l.m_send_bytes_total < r.m_send_bytes_total;
    case PeerTableModel::Received: return l.m_recv_bytes_total < r.m_recv_bytes_total;
    case PeerTableModel::UserAgent: return l.m_clean_subver.compare(r.m_clean_subver) < 0;
    }
    // No other column is shown; no pair is ordered, so a stable sort keeps the rows as they are.
    return false;
}
