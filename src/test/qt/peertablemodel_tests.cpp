/*
 * Checks the peer table's model and its sorting proxy against a fake node whose peer list the
 * tests write by hand. Peer builds one entry, the model is constructed over the node, and Ids
 * reads the rows back. The first test edits node.peers, calls refresh and compares the signals it
 * caught with the expected row changes; the other two fill the list once, before the model is
 * built, and check cells or sort order. A QAbstractItemModelTester watches in each test and aborts
 * on a broken model rule.
 */
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>

#include <qt/guiutil.h>
#include <test/qt/util/fake_node.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;

std::tuple<CNodeStats, bool, CNodeStateStats> Peer(NodeId id)
{
    CNodeStats s;
    s.m_id = id;
    s.m_addr_name = "10.0.0." + std::to_string(id) + ":8333";
    return {s, true, CNodeStateStats{}};
}

std::vector<NodeId> Ids(const PeerTableModel& model)
{
    std::vector<NodeId> ids;
    for (int row = 0; row < model.rowCount(); ++row) {
        ids.push_back(model.index(row, 0).data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->stats.m_id);
    }
    return ids;
}

TEST(PeerTableModel, ARefreshKeepsRowsThatStayRemovesOneAtATimeAndAppends)
{
    // Removed rows are numbered as they stand at that moment, after the earlier removals. Going
    // from {3, 5} to {4, 5} takes out 3 at row 0, then 5, which has moved up to row 0; both new
    // rows then arrive as one range, 0 to 1. Peer 5 is in both lists yet is not kept, because 4
    // comes before it and new rows go in at the end.
    struct Case {
        std::vector<NodeId> before;
        std::vector<NodeId> after;
        std::vector<int> removed;               // rows, in the order announced
        std::vector<std::pair<int, int>> inserted;
    };
    for (const Case& c : {
             Case{{3, 5, 7}, {3, 7, 9}, {1}, {{2, 2}}},
             Case{{3, 5}, {4, 5}, {0, 0}, {{0, 1}}},
             Case{{3, 5, 7}, {3, 5, 7, 8, 9}, {}, {{3, 4}}},
             Case{{3, 5, 7}, {}, {0, 0, 0}, {}},
             Case{{}, {}, {}, {}},
         }) {
        qt_test::FakeNode node;
        for (NodeId id : c.before) node.peers.push_back(Peer(id));
        PeerTableModel model{node, nullptr};
        // Fatal mode ends the program at the first inconsistency, such as a row count that
        // disagrees with the announced insertions. Declared after the model, the tester is
        // destroyed before it.
        QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
        ASSERT_EQ(Ids(model), c.before);
        // A persistent index on a row that stays follows it.
        const QPersistentModelIndex kept{c.before.empty() ? QModelIndex{} : model.index(0, 2)};

        node.peers.clear();
        for (NodeId id : c.after) node.peers.push_back(Peer(id));
        // Only the cases that keep peer 3 in front rename it, {3, 7, 9} and {3, 5, 7, 8, 9}; they
        // show that a refresh renews the data of a row that stays, not just the list of rows.
        if (!c.after.empty() && c.after.front() == c.before.front()) std::get<0>(node.peers[0]).m_addr_name = "changed";
        // The spies start after the model's first fill, so they count what this one refresh emits.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.refresh();
        EXPECT_EQ(Ids(model), c.after);
        std::vector<int> removed_rows;
        for (const auto& args : removed) {
            EXPECT_EQ(args[1].toInt(), args[2].toInt()); // one row at a time
            removed_rows.push_back(args[1].toInt());
        }
        EXPECT_EQ(removed_rows, c.removed);
        std::vector<std::pair<int, int>> inserted_rows;
        for (const auto& args : inserted) inserted_rows.emplace_back(args[1].toInt(), args[2].toInt());
        EXPECT_EQ(inserted_rows, c.inserted);
        // A non-empty result is announced by a single dataChanged that spans the whole table, new
        // rows included; an empty table has no cell to name. The assertion stops the test before
        // changed[0] is read from an empty list.
        ASSERT_EQ(changed.size(), c.after.empty() ? 0 : 1);
        if (!c.after.empty()) {
            EXPECT_EQ(changed[0][0].toModelIndex(), model.index(0, 0));
            EXPECT_EQ(changed[0][1].toModelIndex(), model.index(model.rowCount() - 1, 9));
        }
        EXPECT_EQ(reset.size(), 0);
        // The index is invalid when there was no row to begin with or when row 0 was removed, as
        // for {4, 5}, so the name is checked just where peer 3 stayed.
        if (kept.isValid()) {
            EXPECT_EQ(kept.row(), 0);
            EXPECT_EQ(kept.data().toString(), "changed");
        }
    }
}

TEST(PeerTableModel, ColumnsShowTheFormattedStatistics)
{
    qt_test::FakeNode node;
    auto peer = Peer(42);
    CNodeStats& s = std::get<0>(peer);
    s.m_connected = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) - 90s;
    s.m_addr_name = "[2001:db8::1]:8333";
    s.m_inbound = true;
    s.m_conn_type = ConnectionType::INBOUND;
    s.m_network = NET_IPV6;
    s.m_min_ping_time = 12345us;
    s.m_send_bytes_total = 2'500'000;
    s.m_recv_bytes_total = 999;
    s.m_clean_subver = "/Vorlent:1.0/";
    // The columns must still fill without the state statistics, since their expected values come
    // from CNodeStats.
    std::get<1>(peer) = false;
    node.peers.push_back(peer);
    PeerTableModel model{node, nullptr};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    const QStringList titles{"Peer", "Age", "Address", "Direction", "Type", "Network", "Ping", "Sent", "Received", "User Agent"};
    const QVariant right{Qt::AlignRight | Qt::AlignVCenter};
    const QVariant centre{Qt::AlignCenter};
    // Each pair is the displayed value and the alignment. An empty QVariant means the model gives
    // no alignment and leaves it to the view; the id is expected as a number, not as text.
    const std::vector<std::pair<QVariant, QVariant>> cells{
        {qint64{42}, right},
        {GUIUtil::FormatPeerAge(s.m_connected), right},
        {"[2001:db8::1]:8333", {}},
        {"Inbound", centre},
        {GUIUtil::ConnectionTypeToQString(ConnectionType::INBOUND, false), centre},
        {GUIUtil::NetworkToQString(NET_IPV6), centre},
        {GUIUtil::formatPingTime(12345us), right},
        {GUIUtil::formatBytes(2'500'000), right},
        {GUIUtil::formatBytes(999), right},
        {"/Vorlent:1.0/", {}},
    };
    ASSERT_EQ(model.columnCount(), 10);
    for (int column = 0; column < 10; ++column) {
        SCOPED_TRACE(column);
        const QModelIndex index = model.index(0, column);
        EXPECT_EQ(index.data(Qt::DisplayRole), cells[column].first);
        EXPECT_EQ(index.data(Qt::TextAlignmentRole), cells[column].second);
        EXPECT_FALSE(index.data(Qt::ToolTipRole).isValid());
        auto* stats = index.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->stats.m_id, 42);
        EXPECT_FALSE(stats->stateStatsAvailable);
        EXPECT_EQ(model.headerData(column, Qt::Horizontal, Qt::DisplayRole), titles[column]);
        EXPECT_EQ(model.flags(index), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    EXPECT_FALSE(model.headerData(10, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.index(1, 0).isValid());
    EXPECT_FALSE(model.index(0, 10).isValid());
    EXPECT_EQ(model.flags(QModelIndex{}), Qt::NoItemFlags);
}

TEST(PeerTableSortProxy, SortsByTheStatisticsNotTheirTexts)
{
    qt_test::FakeNode node;
    for (NodeId id : {1, 2, 3}) node.peers.push_back(Peer(id));
    auto& a = std::get<0>(node.peers[0]);
    auto& b = std::get<0>(node.peers[1]);
    auto& c = std::get<0>(node.peers[2]);
    // These values would sort differently as text: 10, 9 and 100 then run 10, 100, 9, while the
    // numbers run 9, 10, 100.
    a.m_min_ping_time = 10ms, b.m_min_ping_time = 9ms, c.m_min_ping_time = 100ms;
    a.m_send_bytes_total = 1000, b.m_send_bytes_total = 999, c.m_send_bytes_total = 10'000;
    a.m_recv_bytes_total = 2048, b.m_recv_bytes_total = 100, c.m_recv_bytes_total = 1024;
    a.m_addr_name = "9.0.0.1:1", b.m_addr_name = "10.0.0.1:1", c.m_addr_name = "10.0.0.1";
    // A later connection time means a smaller age, so ascending age is 300, 200, 100: peers 2, 3,
    // 1.
    a.m_connected = 100s, b.m_connected = 300s, c.m_connected = 200s;
    a.m_inbound = false, b.m_inbound = true, c.m_inbound = false;
    a.m_clean_subver = "b", b.m_clean_subver = "B", c.m_clean_subver = "a";
    a.m_network = NET_ONION, b.m_network = NET_IPV4, c.m_network = NET_IPV6;
    a.m_conn_type = ConnectionType::BLOCK_RELAY, b.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY,
    c.m_conn_type = ConnectionType::INBOUND;
    PeerTableModel model{node, nullptr};
    PeerTableSortProxy proxy;
    proxy.setSourceModel(&model);
    QAbstractItemModelTester tester{&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal};
    struct Case {
        PeerTableModel::Column column;
        std::vector<NodeId> ascending;
    };
    for (const Case& k : {
             Case{PeerTableModel::PeerId, {1, 2, 3}},
             Case{PeerTableModel::Ping, {2, 1, 3}},     // 9 ms before 10 ms
             Case{PeerTableModel::Sent, {2, 1, 3}},     // 999 B before 1 kB
             Case{PeerTableModel::Received, {2, 3, 1}},
             Case{PeerTableModel::Address, {3, 2, 1}},  // bytes: a prefix first, "10" before "9"
             Case{PeerTableModel::Age, {2, 3, 1}},      // the youngest first
             Case{PeerTableModel::Direction, {2, 1, 3}},
             Case{PeerTableModel::UserAgent, {2, 3, 1}}, // "B" < "a" < "b"
             Case{PeerTableModel::Network, {2, 3, 1}},
             Case{PeerTableModel::Type, {3, 2, 1}},
         }) {
        SCOPED_TRACE(int(k.column));
        proxy.sort(k.column, Qt::AscendingOrder);
        std::vector<NodeId> ids;
        for (int row = 0; row < proxy.rowCount(); ++row) ids.push_back(proxy.index(row, 0).data().toLongLong());
        EXPECT_EQ(ids, k.ascending);
        // The descending order is checked by its first row: for Ping the ascending list ends in 3,
        // so peer 3 must lead.
        proxy.sort(k.column, Qt::DescendingOrder);
        // Outbound peers 1 and 3 tie on direction and keep their order.
        EXPECT_EQ(proxy.index(0, 0).data().toLongLong(), k.column == PeerTableModel::Direction ? 1 : k.ascending.back());
    }
}
} // namespace
