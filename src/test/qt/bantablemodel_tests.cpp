/*
 * Checks the ban table model over two back ends: a real node with a ban manager, and a fake node
 * whose ban map is filled by hand. The first test bans from a worker thread and then through the
 * manager, reads the rows back as display text, and goes on to sort, select and unban. The second
 * covers an empty model and the order of rows with equal ban times.
 */
#include <qt/bantablemodel.h>

#include <banman.h>
#include <common/args.h>
#include <netbase.h>
#include <qt/clientmodel.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/real_node.h>
#include <univalue/univalue.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
using qt_test::RealNode;

QStringList Column(const BanTableModel& model, int column)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row) texts << model.index(row, column).data().toString();
    return texts;
}

// Reads the file afresh on each call, so it shows what is on disk at that moment. A file that
// cannot be opened gives an empty string, so a check that a text is absent needs another that some
// text is present.
std::string BanFile(const RealNode& real)
{
    std::ifstream file{real.NetDir() / "banlist.json"};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(BanTableModel, FollowsTheRealBanManagerThroughTheClientModel)
{
    // The spy on layoutChanged keeps the signal's arguments as variants, which needs both
    // parameter types registered.
    qRegisterMetaType<QList<QPersistentModelIndex>>();
    qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>();
    RealNode real{{}, /*with_banman=*/true};
    ClientModel client{real.node(), nullptr};
    BanTableModel& model = *client.getBanTableModel();
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.shouldShow());

    // Bans from a node thread reach the model queued on the GUI thread.
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    // The join waits for the ban itself, not for the refresh: that stays queued until wait() below
    // runs the event loop.
    std::thread{[&] { real.node().ban(LookupHost("10.0.0.9", false).value(), 3600); }}.join();
    ASSERT_TRUE(layout.wait(10'000));
    const CSubNet subnet{LookupHost("192.168.0.0", false).value(), 16};
    // The real ban manager takes subnets through its own entry point; the node's interface
    // bans one address, so the subnet goes in through the manager the node holds.
    real.m_context.banman->Ban(subnet, 7200);
    // No event loop runs between Ban() and this check: on the GUI thread the model is refreshed
    // before Ban() returns.
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(model.shouldShow());
    EXPECT_EQ(Column(model, BanTableModel::Subnet), (QStringList{"10.0.0.9/32", "192.168.0.0/16"}));
    banmap_t bans;
    ASSERT_TRUE(real.node().getBanned(bans));
    QStringList until;
    // The expiry depends on the clock, so the expected texts come from the node's own map. Its
    // iteration order must be the order of the unsorted rows.
    for (const auto& [sub, entry] : bans) {
        until << QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(0).addSecs(entry.banned_until), QLocale::LongFormat);
    }
    EXPECT_EQ(Column(model, BanTableModel::BannedUntil), until);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole), "IP/Netmask");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole), "Banned Until");
    EXPECT_FALSE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::EditRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::ToolTipRole).isValid());

    // Sorting: the later ban first when descending by time; texts byte-wise ("1" < "9").
    model.sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
    EXPECT_EQ(Column(model, 0), (QStringList{"192.168.0.0/16", "10.0.0.9/32"}));
    model.sort(BanTableModel::Subnet, Qt::AscendingOrder);
    EXPECT_EQ(Column(model, 0), (QStringList{"10.0.0.9/32", "192.168.0.0/16"}));
    model.sort(BanTableModel::Subnet, Qt::DescendingOrder);
    EXPECT_EQ(Column(model, 0), (QStringList{"192.168.0.0/16", "10.0.0.9/32"}));

    // Unban the selected row: the selection's persistent index follows its ban across the
    // refreshes the node brings.
    QItemSelectionModel selection{&model};
    selection.select(model.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    model.sort(BanTableModel::Subnet, Qt::AscendingOrder);
    const QModelIndexList selected = selection.selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data().toString(), "10.0.0.9/32");
    EXPECT_FALSE(model.unban(QModelIndex{}));
    ASSERT_TRUE(model.unban(selected[0]));
    EXPECT_EQ(Column(model, 0), (QStringList{"192.168.0.0/16"}));
    EXPECT_TRUE(selection.selectedRows().empty());
    EXPECT_EQ(BanFile(real).find("10.0.0.9"), std::string::npos);
    EXPECT_NE(BanFile(real).find("192.168.0.0/16"), std::string::npos) << BanFile(real);
    client.stop();
}

TEST(BanTableModel, WithoutABanManagerItIsEmptyAndEqualTimesKeepTheMapOrder)
{
    RealNode real;
    BanTableModel none{real.node(), nullptr};
    EXPECT_EQ(none.rowCount(), 0);
    EXPECT_FALSE(none.shouldShow());

    qt_test::FakeNode node;
    CBanEntry entry{0};
    entry.banned_until = 5000;
    for (const char* host : {"10.0.0.1", "10.0.0.2", "9.0.0.1"}) node.bans[CSubNet{LookupHost(host, false).value()}] = entry;
    // Whichever host the map puts first gets the earlier time, so the test need not know how
    // subnets compare.
    node.bans.begin()->second.banned_until = 4000;
    BanTableModel model{node, nullptr};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    const QStringList map_order = Column(model, 0);
    model.sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
    // Descending times are 5000, 5000, 4000: the first map entry goes last, and the two equal ones
    // keep their map order instead of being reversed.
    QStringList expected = map_order.mid(1);
    expected << map_order[0];
    EXPECT_EQ(Column(model, 0), expected);
    // An unknown column orders nothing.
    model.sort(5, Qt::AscendingOrder);
    // The rows go back to map order and do not keep the previous sort.
    EXPECT_EQ(Column(model, 0), map_order);
}
} // namespace
