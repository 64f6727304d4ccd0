/*
 * Turns the wallet's stored request strings into rows of a Qt table and back. The constructor
 * reads each stored string through one addNewRequest overload; the other gives a new request its
 * id, writes it to the wallet and only then shows it. Both end in insertAtTop and share the
 * highest id seen, from which the next id is taken. Views read the in-memory list through data,
 * and removeRows erases in the wallet by the same address and id under which a request was
 * written.
 */
#include <qt/recentrequeststablemodel.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <logging.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <algorithm>
#include <ios>

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent) : QAbstractTableModel(parent), walletModel(parent)
{
    // A value that cannot be read is skipped, with a line in the log: one damaged record must
    // not keep the wallet's view from opening, and the wallet keeps the value as it is.
    for (const std::string& request : parent->wallet().getAddressReceiveRequests()) {
        try {
            addNewRequest(request);
        } catch (const std::ios_base::failure& e) {
            LogMessage(VLLog::Level::Warning, "Skipping unreadable payment request: %s\n", e.what());
        }
    }

    // The order must match ColumnIndex: headerData and updateAmountColumnTitle index this list by
    // it, and its length is the column count.
    columns << tr("Date") << tr("Label") << tr("Message") << getAmountTitle();
    if (OptionsModel* options = walletModel->getOptionsModel()) {
        connect(options, &OptionsModel::displayUnitChanged, this, &RecentRequestsTableModel::updateDisplayUnit);
    }
}

RecentRequestsTableModel::~RecentRequestsTableModel() = default;

int RecentRequestsTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return list.length();
}

int RecentRequestsTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return columns.length();
}

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= list.length()) return QVariant();
    const RecentRequestRecord& rec = list[index.row()];

    // The display role puts a placeholder where a field is empty, the edit role gives the bare
    // value: an unset label is "(no label)" in one and empty text in the other.
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (index.column()) {
        case Date:
            return GUIUtil::dateTimeStr(rec.date);
        case Label:
            if (rec.recipient.label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
            return rec.recipient.label;
        case Message:
            if (rec.recipient.message.isEmpty() && role == Qt::DisplayRole) return tr("(no message)");
            return rec.recipient.message;
        case Amount: {
            if (rec.recipient.amount == 0 && role == Qt::DisplayRole) return tr("(no amount requested)");
            const OptionsModel* options = walletModel->getOptionsModel();
            const VorlentUnit unit = options ? options->getDisplayUnit() : VorlentUnit::VNT;
            // The edit value is what the copy action hands out: no separators, no unit.
            const auto separators = role == Qt::EditRole ? VorlentUnits::SeparatorStyle::Never : VorlentUnits::SeparatorStyle::Standard;
            return VorlentUnits::format(unit, rec.recipient.amount, false, separators);
        }
        }
    } else if (role == Qt::TextAlignmentRole) {
        if (index.column() == Amount) return int(Qt::AlignRight | Qt::AlignVCenter);
    }
    return QVariant();
}

bool RecentRequestsTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    return true;
}

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size()) return columns[section];
    return QVariant();
}

void RecentRequestsTableModel::updateAmountColumnTitle()
{
    columns[Amount] = getAmountTitle();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

QString RecentRequestsTableModel::getAmountTitle() const
{
    const OptionsModel* options = walletModel->getOptionsModel();
    if (!options) return QString();
    return tr("Requested") + QLatin1String(" (") + VorlentUnits::shortName(options->getDisplayUnit()) + QLatin1String(")");
}

QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return createIndex(row, column);
}

bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (count <= 0 || row < 0 || row + count > list.size()) return false;
    // The wallet erases one request at a time: the table loses exactly those it erased, so it
    // never shows a request that is gone.
    int erased{0};
    while (erased < count) {
        // The list stays unchanged during the loop, so the index moves on with erased. From row 2
        // with count 3, a refusal at the second request leaves erased at 1: only row 2 goes, and
        // the result is false.
        const RecentRequestRecord& rec = list[row + erased];
        if (!walletModel->wallet().setAddressReceiveRequest(DecodeDestination(rec.recipient.address.toStdString()),
                                                            Int64ToStringLocaleIndependent(rec.id), "")) {
            break;
        }
        ++erased;
    }
    // beginRemoveRows needs a last row that is not before the first, which an erased count of 0
    // would break.
    if (erased > 0) {
        beginRemoveRows(parent, row, row + erased - 1);
        list.erase(list.begin() + row, list.begin() + row + erased);
        endRemoveRows();
    }
    return erased == count;
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex& index) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

util::Result<void> RecentRequestsTableModel::addNewRequest(const SendCoinsRecipient& recipient)
{
    RecentRequestRecord rec;
    // Counts on from the highest id loaded: after 7 the new id is 8, and if the wallet refuses it
    // the next attempt uses 9. The first id in an empty wallet is 1, since 0 marks a record not to
    // be shown.
    rec.id = ++nReceiveRequestsMaxId;
    rec.date = QDateTime::currentDateTime();
    rec.recipient = recipient;

    DataStream ss;
    ss << rec;
    util::Result<void> stored{walletModel->wallet().setAddressReceiveRequest(DecodeDestination(recipient.address.toStdString()),
                                                                              Int64ToStringLocaleIndependent(rec.id), ss.str())};
    if (stored) insertAtTop(rec);
    return stored;
}

void RecentRequestsTableModel::addNewRequest(const std::string& recipient)
{
    DataStream ss(MakeByteSpan(recipient));
    RecentRequestRecord rec;
    // Throws on a truncated value before the list or the highest id has changed, so the
    // constructor can skip it and go on.
    ss >> rec;
    if (rec.id == 0) return;
    // Stored values may come in any order: ids 3, 9 and 5 leave 9 as the highest, so the next
    // request gets 10.
    if (rec.id > nReceiveRequestsMaxId) nReceiveRequestsMaxId = rec.id;
    insertAtTop(rec);
}

void RecentRequestsTableModel::insertAtTop(const RecentRequestRecord& rec)
{
    beginInsertRows(QModelIndex(), 0, 0);
    list.prepend(rec);
    endInsertRows();
}

namespace {
bool RecentRequestLessThan(int column, Qt::SortOrder order, const RecentRequestRecord& left, const RecentRequestRecord& right)
{
    const RecentRequestRecord* a = &left;
    const RecentRequestRecord* b = &right;
    // Descending order swaps the operands instead of negating the result, because std::sort needs
    // equal records to compare false both ways. For amounts 9 and 5 the swap tests 5 < 9, so 9
    // comes first.
    if (order == Qt::DescendingOrder) std::swap(a, b);
    switch (column) {
    case RecentRequestsTableModel::Date:
        // Whole seconds, as they are stored; requests made in the same second count as equal, and
        // std::sort gives those no fixed order.
        return a->date.toSecsSinceEpoch() < b->date.toSecsSinceEpoch();
    case RecentRequestsTableModel::Label:
        return a->recipient.label < b->recipient.label;
    case RecentRequestsTableModel::Message:
        return a->recipient.message < b->recipient.message;
    case RecentRequestsTableModel::Amount:
        return a->recipient.amount < b->recipient.amount;
    // Any other column, such as -1, sorts by id, which grows with each new request.
    default:
        return a->id < b->id;
    }
}
} // namespace

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order)
{
    // Reorders the list in memory only. A row number taken before the sort may name another
    // request after it.
    std::sort(list.begin(), list.end(), [column, order](const RecentRequestRecord& a, const RecentRequestRecord& b) {
        return RecentRequestLessThan(column, order, a, b);
    });
    Q_EMIT dataChanged(index(0, 0, QModelIndex()), index(list.size() - 1, NUMBER_OF_COLUMNS - 1, QModelIndex()));
}

void RecentRequestsTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
}
