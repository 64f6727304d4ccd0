/*
 * Checks how saved payment requests become bytes, and how the table over them loads, adds, shows,
 * removes and sorts. Most tests put StoredRequest values into a ReceiveFixture, open the table
 * through it and compare rows with what f.state->receive_requests holds. Values have to be stored
 * before Open when a test is about loading. The fake wallet's refuse_receive_request hook turns
 * single writes down, so that the order of wallet write and table change becomes visible.
 * StoredRequest builds its bytes apart from the stream operators, so the two check each other.
 */
#include <qt/recentrequeststablemodel.h>

#include <qt/guiutil.h>
#include <qt/vorlentunits.h>
#include <streams.h>
#include <test/qt/util/receive_fixture.h>
#include <test/util/log_capture.h>
#include <util/strencodings.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
// Ids in row order from the top, so one comparison checks which requests are shown and also where
// they stand.
std::vector<int64_t> RequestIds(const RecentRequestsTableModel& t)
{
    std::vector<int64_t> ids;
    for (int i = 0; i < t.rowCount(); ++i) ids.push_back(t.record(i).id);
    return ids;
}

// Fields other than id and label keep the StoredRequest defaults. The label repeats the id, so a
// row's label cell shows which request it came from: id 7 gives "r7".
StoredRequest RequestWithId(int64_t id)
{
    StoredRequest r;
    r.id = id;
    r.label = "r" + std::to_string(id);
    return r;
}
} // namespace

TEST(RecentRequestRecord, StoredFormIsTheFieldTableBothWays)
{
    // The worked example: id 1, created at 1,600,000,000, address "abc", 100,000 Kelmari.
    const std::string example = "01000000" "0100000000000000" "00105e5f" "01000000" "03616263" "00" "a086010000000000" "00" "00" "00";
    RecentRequestRecord rec;
    rec.id = 1;
    rec.date = QDateTime::fromSecsSinceEpoch(1'600'000'000);
    rec.recipient.address = "abc";
    rec.recipient.amount = 100'000;
    // Set to true so that the byte comparison below would fail if the flag were ever written.
    rec.recipient.fSubtractFeeFromAmount = true; // never stored
    DataStream out;
    out << rec;
    EXPECT_EQ(HexStr(out), example);
    // 4 version + 8 id + 4 date + 4 recipient version + 4 address (length byte and "abc") + 1
    // empty text + 8 amount + 3 empty texts = 36. Numbers are little-endian: 1,600,000,000 is
    // 0x5f5e1000 and is written 00105e5f.
    EXPECT_EQ(out.size(), 36u);

    DataStream in{ParseHex(example)};
    RecentRequestRecord back;
    in >> back;
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(back.nVersion, 1);
    EXPECT_EQ(back.id, 1);
    EXPECT_EQ(back.date.toSecsSinceEpoch(), 1'600'000'000);
    EXPECT_EQ(back.recipient.nVersion, 1);
    EXPECT_EQ(back.recipient.address, "abc");
    EXPECT_EQ(back.recipient.amount, 100'000);
    EXPECT_TRUE(back.recipient.label.isEmpty() && back.recipient.message.isEmpty() && back.recipient.authenticatedMerchant.isEmpty());

    // Every field against the assembled bytes, with texts long enough for the 3-byte length.
    StoredRequest full;
    // A negative id checks that the 8-byte id field is signed.
    full.id = -42;
    full.label = "Grüße & \"quotes\"";
    // Lengths up to 252 take one byte. 300 is 0x012c, so its prefix is fd 2c 01.
    full.message = std::string(300, 'm');
    full.amount = 21'000'000LL * 100'000'000;
    // The explicit length is needed: the text starts with a zero byte, at which construction from
    // a plain literal would stop.
    full.payment_request = std::string("\0\x01\xff", 3);
    full.merchant = "merchant";
    RecentRequestRecord all;
    all.id = full.id;
    // The date comes from full, and "abc" below has to equal the address that StoredRequest
    // defaults to, or the byte comparison fails for reasons unrelated to the format.
    all.date = QDateTime::fromSecsSinceEpoch(full.created);
    all.recipient = SendCoinsRecipient("abc", QString::fromStdString(full.label), full.amount, QString::fromStdString(full.message));
    all.recipient.sPaymentRequest = full.payment_request;
    all.recipient.authenticatedMerchant = "merchant";
    DataStream all_out;
    all_out << all;
    EXPECT_EQ(all_out.str(), full.Bytes());

    // A creation time past 32 bits keeps its low 32 bits and reads back earlier.
    RecentRequestRecord late = rec;
    // 4,294,967,296 + 1000 needs 33 bits; dropping the top one leaves 1000, which is the value
    // expected below.
    late.date = QDateTime::fromSecsSinceEpoch((int64_t{1} << 32) + 1000);
    DataStream late_out;
    late_out << late;
    StoredRequest late_bytes;
    late_bytes.created = 1000;
    late_bytes.amount = 100'000;
    EXPECT_EQ(late_out.str(), late_bytes.Bytes());
    RecentRequestRecord late_back;
    late_out >> late_back;
    EXPECT_EQ(late_back.date.toSecsSinceEpoch(), 1000);
}

// Each loaded value goes in above the earlier ones, so the row order is the reverse of the stored
// order and has nothing to do with the size of the ids: 3, 7, 5 shows as 5, 7, 3.
TEST(RecentRequestsTableModel, LoadsStoredValuesNewestFirst)
{
    struct Case {
        const char* what;
        std::vector<StoredRequest> stored;
        std::vector<int64_t> rows;
        // Starts from 0, which is why a negative id cannot raise it. The next new request gets
        // this value plus one.
        int64_t highest;
    };
    StoredRequest extra = RequestWithId(4);
    extra.trailer = "trailing bytes";
    StoredRequest versions = RequestWithId(6);
    versions.version = 2;
    versions.recipient_version = 7;
    const Case cases[] = {
        {"nothing stored", {}, {}, 0},
        {"ids 3, 7, 5 in that order", {RequestWithId(3), RequestWithId(7), RequestWithId(5)}, {5, 7, 3}, 7},
        {"id 0 is hidden and raises nothing", {RequestWithId(2), RequestWithId(0)}, {2}, 2},
        {"a negative id shows and raises nothing", {RequestWithId(2), RequestWithId(-9)}, {-9, 2}, 2},
        {"bytes after the merchant text", {extra}, {4}, 4},
        {"other versions, same layout", {versions}, {6}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case, so no stored value or highest id carries over.
        ReceiveFixture f;
        for (const auto& r : c.stored) f.Store(r);
        auto& t = *f.Open().getRecentRequestsTableModel();
        EXPECT_EQ(RequestIds(t), c.rows);
        EXPECT_EQ(t.highestId(), c.highest);
        EXPECT_EQ(t.columnCount(), 4);
        EXPECT_EQ(t.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
        EXPECT_EQ(t.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Requested (VKIV)");
        // Single-row cases also check the label, which proves that the fields are still read at
        // the right offsets with a trailer or with other version numbers.
        if (c.rows.size() == 1) EXPECT_EQ(t.index(0, RecentRequestsTableModel::Label).data().toString().toStdString(), "r" + std::to_string(c.rows[0]));
        // Has to follow the order checks above, because sorting rearranges the rows themselves.
        t.sort(RecentRequestsTableModel::Label, Qt::AscendingOrder); // an empty table stays empty
        EXPECT_EQ(t.rowCount(), int(c.rows.size()));
    }

    // Unfamiliar version numbers are kept as read and not reset to 1.
    ReceiveFixture f;
    f.Store(versions);
    const RecentRequestRecord rec = f.Open().getRecentRequestsTableModel()->record(0);
    EXPECT_EQ(rec.nVersion, 2);
    EXPECT_EQ(rec.recipient.nVersion, 7);
}

// The highest loaded id is 7, so the new request becomes 8 even though the value stored last has
// id 5.
TEST(RecentRequestsTableModel, NewRequestsTakeTheNextIdAndAreStoredFirst)
{
    ReceiveFixture f;
    for (int64_t id : {3, 7, 5}) f.Store(RequestWithId(id));
    auto& t = *f.Open().getRecentRequestsTableModel();
    const CTxDestination dest = f.state->AddKey();

    // A request added while the table is sorted still lands at row 0.
    t.sort(RecentRequestsTableModel::Label, Qt::AscendingOrder);
    const SendCoinsRecipient recipient(Addr(dest), "new", 12'345, "thanks");
    t.addNewRequest(recipient);
    ASSERT_EQ(RequestIds(t), (std::vector<int64_t>{8, 3, 5, 7}));
    ASSERT_EQ(f.state->receive_requests.size(), 4u);
    const auto& stored = f.state->receive_requests.back();
    EXPECT_EQ(stored.dest, dest);
    // The wallet files the request under its id written as decimal text, next to the serialized
    // value.
    EXPECT_EQ(stored.id, "8");
    StoredRequest expect;
    expect.id = 8;
    // The creation time comes from the clock during the call, so it is taken from the table here
    // and only checked to be within a minute of now further down.
    expect.created = uint32_t(t.record(0).date.toSecsSinceEpoch());
    expect.address = EncodeDestination(dest);
    expect.label = "new";
    expect.amount = 12'345;
    expect.message = "thanks";
    EXPECT_EQ(stored.value, expect.Bytes());
    EXPECT_LE(std::abs(QDateTime::currentDateTime().secsTo(t.record(0).date)), 60);

    // A refused store shows nothing and still uses its id up.
    f.state->refuse_receive_request = [](const CTxDestination&, const std::string&, const std::string&) { return true; };
    t.addNewRequest(recipient);
    EXPECT_EQ(t.rowCount(), 4);
    // The id is taken before the wallet is asked, so the refusal leaves a gap: 8, then 10, with 9
    // never stored.
    EXPECT_EQ(t.highestId(), 9);
    f.state->refuse_receive_request = nullptr;
    t.addNewRequest(recipient);
    EXPECT_EQ(t.record(0).id, 10);
    EXPECT_EQ(f.state->receive_requests.back().id, "10");
}

TEST(RecentRequestsTableModel, CellsTitlesAndUnits)
{
    ReceiveFixture f;
    StoredRequest none = RequestWithId(1);
    none.label.clear();
    StoredRequest some = RequestWithId(2);
    some.label = "rent";
    some.message = "for March";
    // With eight decimals this is 12345.67890123. The display role groups the digits with a thin
    // space, while the edit role leaves them plain so the text can be parsed or copied.
    some.amount = 1'234'567'890'123;
    some.created = 1'700'000'000;
    f.Store(none);
    f.Store(some);
    auto& t = *f.Open().getRecentRequestsTableModel();
    // The request stored last is on top, so row 0 below is the filled one and row 1 the empty one.
    ASSERT_EQ(RequestIds(t), (std::vector<int64_t>{2, 1}));

    struct Cell {
        int row, column, role;
        QString expect;
    };
    const Cell cells[] = {
        {0, 0, Qt::DisplayRole, GUIUtil::dateTimeStr(QDateTime::fromSecsSinceEpoch(1'700'000'000))},
        {0, 0, Qt::EditRole, GUIUtil::dateTimeStr(QDateTime::fromSecsSinceEpoch(1'700'000'000))},
        {0, 1, Qt::DisplayRole, "rent"},
        {0, 2, Qt::DisplayRole, "for March"},
        {0, 3, Qt::DisplayRole, "12" + THIN_SPACE + "345.67890123"},
        {0, 3, Qt::EditRole, "12345.67890123"},
        {1, 1, Qt::DisplayRole, "(no label)"},
        {1, 1, Qt::EditRole, ""},
        {1, 2, Qt::DisplayRole, "(no message)"},
        {1, 2, Qt::EditRole, ""},
        {1, 3, Qt::DisplayRole, "(no amount requested)"},
        {1, 3, Qt::EditRole, "0.00000000"},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column) + " role " + std::to_string(c.role));
        EXPECT_EQ(t.index(c.row, c.column).data(c.role).toString(), c.expect);
    }
    EXPECT_EQ(t.index(0, 3).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(t.index(0, 1).data(Qt::TextAlignmentRole).isValid());
    EXPECT_FALSE(t.index(0, 1).data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(t.index(2, 1).data().isValid());
    EXPECT_FALSE(t.index(0, 4).data().isValid());
    EXPECT_FALSE(t.index(-1, 0).data().isValid());
    EXPECT_EQ(t.flags(t.index(0, 1)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The call reports success but the cell keeps its text; the flags above do not include
    // Qt::ItemIsEditable.
    EXPECT_TRUE(t.setData(t.index(0, 1), "changed", Qt::EditRole));
    EXPECT_EQ(t.index(0, 1).data().toString(), "rent");
    EXPECT_FALSE(t.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(t.headerData(4, Qt::Horizontal, Qt::DisplayRole).isValid());
    // The table is flat: a valid parent index has no child rows.
    EXPECT_EQ(t.rowCount(t.index(0, 0)), 0);

    // A unit change renames the amount column only; the cells follow when next asked.
    QSignalSpy header(&t, &QAbstractItemModel::headerDataChanged);
    f.options.setDisplayUnit(QVariant::fromValue(VorlentUnit::KEL));
    ASSERT_EQ(header.count(), 1);
    // Arguments 1 and 2 of headerDataChanged are the first and last section, so just column 3 is
    // announced.
    EXPECT_EQ(header.at(0).at(1).toInt(), 3);
    EXPECT_EQ(header.at(0).at(2).toInt(), 3);
    EXPECT_EQ(t.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Requested (kel)");
    EXPECT_EQ(t.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Message");
    // In this unit the amount is the stored integer itself, without decimals.
    EXPECT_EQ(t.index(0, 3).data(Qt::EditRole).toString(), "1234567890123");
    EXPECT_EQ(t.index(1, 3).data(Qt::EditRole).toString(), "0");
}

TEST(RecentRequestsTableModel, RemovalErasesFromTheWalletFirst)
{
    ReceiveFixture f;
    auto& t = *f.Open().getRecentRequestsTableModel();
    for (const char* label : {"a", "b", "c"}) t.addNewRequest(SendCoinsRecipient(Addr(f.state->AddKey()), label, 0, ""));
    ASSERT_EQ(RequestIds(t), (std::vector<int64_t>{3, 2, 1}));

    // With three rows these are an empty count, a negative start, a range ending at 2 + 2 = 4, and
    // a count of 4. They must be turned down before the wallet is touched.
    for (auto [row, count] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 1}, {2, 2}, {0, 4}}) {
        EXPECT_FALSE(t.removeRows(row, count)) << row << "," << count;
    }
    EXPECT_EQ(f.state->receive_requests.size(), 3u);

    // A refused erasure stops the removal: the rows of the requests the wallet erased before it
    // go, the rest stay, and table and wallet hold the same requests.
    struct Refusal {
        const char* refused_id; // null: none refused
        int row, count;
        bool expect_ok;
        std::vector<int64_t> expect_rows;
        // Rows removed by one call go in a single signal, however many they are.
        int expect_removed_signals;
    };
    const Refusal refusals[] = {
        {"3", 0, 2, false, {3, 2, 1}, 0}, // the first refused: nothing erased, nothing removed
        {"2", 0, 2, false, {2, 1}, 1},    // the second refused: the first erased and its row gone
        {nullptr, 0, 2, true, {}, 1},
    };
    // The cases build on each other: each starts from the rows the one before left, so their order
    // matters. 3, 2, 1 stays whole, then loses 3, then loses 2 and 1 together.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.refused_id ? r.refused_id : "none");
        const std::string refused{r.refused_id ? r.refused_id : ""};
        f.state->refuse_receive_request = [refused](const CTxDestination&, const std::string& id, const std::string& value) {
            // An erasure reaches the hook as a write with an empty value, so ordinary stores would
            // still pass.
            return value.empty() && id == refused;
        };
        // Made anew in each round, so its count covers this removal alone.
        QSignalSpy removed(&t, &QAbstractItemModel::rowsRemoved);
        EXPECT_EQ(t.removeRows(r.row, r.count), r.expect_ok);
        EXPECT_EQ(RequestIds(t), r.expect_rows);
        EXPECT_EQ(removed.count(), r.expect_removed_signals);
        std::vector<int64_t> stored;
        for (const auto& request : f.state->receive_requests) stored.push_back(std::stoll(request.id));
        // The wallet lists requests in the order they were added and the table newest first;
        // sorting downwards makes the two comparable.
        std::sort(stored.rbegin(), stored.rend());
        EXPECT_EQ(stored, RequestIds(t));
    }
}

TEST(RecentRequestsTableModel, SortsByEachColumnEitherWay)
{
    ReceiveFixture f;
    struct Row {
        int64_t id;
        const char* label;
        const char* message;
        int64_t amount;
        uint32_t created;
    };
    // Upper case before lower case, a proper prefix first, no locale.
    for (const Row& r : {Row{1, "banana", "z", 300, 50}, Row{2, "Cherry", "a", 100, 40}, Row{3, "ban", "m", 200, 60}, Row{4, "apple", "é", 400, 30}}) {
        StoredRequest s = RequestWithId(r.id);
        s.label = r.label;
        s.message = r.message;
        s.amount = r.amount;
        s.created = r.created;
        f.Store(s);
    }
    auto& t = *f.Open().getRecentRequestsTableModel();
    struct Case {
        int column;
        std::vector<int64_t> ascending;
    };
    // The last case names a column that does not exist and falls back to the id. The sort before
    // it leaves 4, 1, 3, 2, so 1, 2, 3, 4 cannot be a leftover order.
    const Case cases[] = {
        {RecentRequestsTableModel::Date, {4, 2, 1, 3}},
        {RecentRequestsTableModel::Label, {2, 4, 3, 1}},
        {RecentRequestsTableModel::Message, {2, 3, 1, 4}},
        {RecentRequestsTableModel::Amount, {2, 3, 1, 4}},
        {7, {1, 2, 3, 4}},
    };
    QSignalSpy changed(&t, &QAbstractItemModel::dataChanged);
    QSignalSpy layout(&t, &QAbstractItemModel::layoutChanged);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        t.sort(c.column, Qt::AscendingOrder);
        EXPECT_EQ(RequestIds(t), c.ascending);
        t.sort(c.column, Qt::DescendingOrder);
        EXPECT_EQ(RequestIds(t), std::vector<int64_t>(c.ascending.rbegin(), c.ascending.rend()));
    }
    // Five columns, each sorted both ways. Every sort reports the full range of cells from (0, 0)
    // to (3, 3) as changed instead of a new layout.
    ASSERT_EQ(changed.count(), 10);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex(), t.index(0, 0));
    EXPECT_EQ(changed.at(0).at(1).toModelIndex(), t.index(3, 3));
    EXPECT_EQ(layout.count(), 0);
}

TEST(RecentRequestsTableModel, UnreadableStoredValuesAreSkippedAndKept)
{
    ReceiveFixture f;
    StoredRequest long_text = RequestWithId(40);
    // 4 version + 8 id + 4 date + 4 recipient version = 20 bytes.
    std::string too_large = long_text.Bytes().substr(0, 20); // up to the address length
    // fe announces a 4-byte little-endian length. 0x02000001 is one more than the largest size the
    // reader accepts, so it fails before any text is read.
    too_large += std::string("\xfe\x01\x00\x00\x02", 5);     // 0x02000001 bytes
    // fd 03 00 spells the length 3 in three bytes where one is required. The text that follows is
    // complete, so the encoding alone causes the failure.
    std::string non_canonical = long_text.Bytes().substr(0, 20) + std::string("\xfd\x03\x00", 3) + "abc";
    // 30 bytes end inside the 8-byte amount.
    const std::string truncated = RequestWithId(50).Bytes().substr(0, 30);
    f.Store(RequestWithId(3));
    // Pushed straight into the wallet's list, since these bytes are deliberately not what a
    // StoredRequest would produce.
    f.state->receive_requests.push_back({CNoDestination{}, "40", too_large});
    f.Store(RequestWithId(9));
    f.state->receive_requests.push_back({CNoDestination{}, "41", non_canonical});
    f.state->receive_requests.push_back({CNoDestination{}, "50", truncated});
    f.Store(RequestWithId(5));

    // Has to exist before Open, because the warnings are written while the table loads.
    LogCapture log;
    auto& t = *f.Open().getRecentRequestsTableModel();
    EXPECT_EQ(RequestIds(t), (std::vector<int64_t>{5, 9, 3}));
    // Skipped values do not count, although the first two still carry a readable id of 40.
    EXPECT_EQ(t.highestId(), 9);
    EXPECT_EQ(f.state->receive_requests.size(), 6u); // the wallet still holds every value
    EXPECT_EQ(f.state->receive_requests[1].value, too_large);
    const auto lines = log.Matching("Skipping unreadable payment request: ");
    // One warning for each skipped value, in stored order, ending with the reason the stream
    // reader gave.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ReadCompactSize(): size too large"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("non-canonical ReadCompactSize()"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("DataStream::read(): end of data"), std::string::npos) << lines[2];
    EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
}
