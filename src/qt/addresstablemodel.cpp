/*
 * Keeps a copy of a wallet's address entries and offers it to Qt views as a table of labels and
 * addresses. Writes and rows take separate paths: setData, addRow and removeRows change only the
 * wallet, and the cached rows follow when updateEntry is called with what changed. A refused write
 * leaves the wallet's text in m_edit_error, and setData and addRow also set editResult for the
 * caller to read. The cache is sorted by address, and every index carries a pointer to its cached
 * entry, from which data, setData and flags read.
 */
#include <qt/addresstablemodel.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <QDebug>
#include <QFont>

#include <algorithm>
#include <variant>

// These two values serve both as the answer to KindRole and as the type argument of addRow, so the
// page's filter and the model must use the same ones.
const QString AddressTableModel::Send = "S";
const QString AddressTableModel::Receive = "R";

struct AddressTableEntry {
    enum Kind {
        SendingEntry = 0,
        ReceivingEntry = 1,
        HiddenEntry = 2, // refund entries: kept in the table, shown on no tab
    };

    Kind kind;
    QString label;
    QString address;

    AddressTableEntry() = default;
    AddressTableEntry(Kind _kind, const QString& _label, const QString& _address) : kind(_kind), label(_label), address(_address) {}
};

namespace {
// Three overloads for three users: std::sort compares two entries, std::lower_bound an entry with
// a text, std::upper_bound a text with an entry. All must give the same order, or the searches
// miss rows that are there.
struct AddressTableEntryLessThan {
    bool operator()(const AddressTableEntry& a, const AddressTableEntry& b) const { return a.address < b.address; }
    bool operator()(const AddressTableEntry& a, const QString& b) const { return a.address < b; }
    bool operator()(const QString& a, const AddressTableEntry& b) const { return a < b.address; }
};

AddressTableEntry::Kind translateTransactionType(wallet::AddressPurpose purpose)
{
    switch (purpose) {
    case wallet::AddressPurpose::SEND: return AddressTableEntry::SendingEntry;
    case wallet::AddressPurpose::RECEIVE: return AddressTableEntry::ReceivingEntry;
    case wallet::AddressPurpose::REFUND: return AddressTableEntry::HiddenEntry;
    }
    // Reached only by a purpose the switch does not name; such an entry has no kind to be stored
    // under.
    assert(false);
}
} // namespace

/** The rows, kept sorted by address text so that a change finds its row by bisection. */
class AddressTablePriv
{
public:
    QList<AddressTableEntry> cachedAddressTable;
    AddressTableModel* parent;

    explicit AddressTablePriv(AddressTableModel* _parent) : parent(_parent) {}

    // Emits no model signals, so it belongs before a view is attached, as in the constructor; a
    // view would not learn that its rows were replaced.
    void refreshAddressTable(interfaces::Wallet& wallet, bool pk_hash_only)
    {
        cachedAddressTable.clear();
        for (const auto& entry : wallet.getAddresses()) {
            if (pk_hash_only && !std::holds_alternative<PKHash>(entry.destination)) continue;
            cachedAddressTable.append(AddressTableEntry(translateTransactionType(entry.purpose), QString::fromStdString(entry.label),
                                                        QString::fromStdString(EncodeDestination(entry.destination))));
        }
        // The wallet lists by destination, not by address text; the bisections need the latter.
        std::sort(cachedAddressTable.begin(), cachedAddressTable.end(), AddressTableEntryLessThan());
    }

    // The two searches give the range of rows with this address, empty if there is none. With
    // addresses A, C, E cached, C gives 1 and 2, so the row exists and is row 1; D gives 2 and 2,
    // so it is absent and 2 is where it must be inserted to keep the order.
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
    {
        auto lower = std::lower_bound(cachedAddressTable.begin(), cachedAddressTable.end(), address, AddressTableEntryLessThan());
        auto upper = std::upper_bound(cachedAddressTable.begin(), cachedAddressTable.end(), address, AddressTableEntryLessThan());
        const int lowerIndex = lower - cachedAddressTable.begin();
        const int upperIndex = upper - cachedAddressTable.begin();
        const bool inModel = lower != upper;
        const AddressTableEntry::Kind newEntryType = translateTransactionType(purpose);

        switch (status) {
        case CT_NEW:
            if (inModel) {
                // A second row for the same address is not added; the row already cached stays as
                // it is.
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
                break;
            }
            parent->beginInsertRows(QModelIndex(), lowerIndex, lowerIndex);
            cachedAddressTable.insert(lowerIndex, AddressTableEntry(newEntryType, label, address));
            parent->endInsertRows();
            break;
        case CT_UPDATED:
            if (!inModel) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
                break;
            }
            // The address, which is the sort key, stays the same, so the row keeps its place. A
            // changed kind can move the entry to another tab, as the proxy filters again on
            // dataChanged.
            lower->kind = newEntryType;
            lower->label = label;
            parent->emitDataChanged(lowerIndex);
            break;
        case CT_DELETED:
            if (!inModel) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
                break;
            }
            // Qt expects the last row inclusive, while upperIndex is one past it.
            parent->beginRemoveRows(QModelIndex(), lowerIndex, upperIndex - 1);
            cachedAddressTable.erase(lower, upper);
            parent->endRemoveRows();
            break;
        }
    }

    int size() const { return cachedAddressTable.size(); }

    // Null for a row outside the table; index() and removeRows depend on that. The pointer leads
    // into the list and holds only until rows are inserted or removed.
    AddressTableEntry* index(int idx)
    {
        if (idx >= 0 && idx < cachedAddressTable.size()) return &cachedAddressTable[idx];
        return nullptr;
    }
};

AddressTableModel::AddressTableModel(WalletModel* parent, bool pk_hash_only)
    : QAbstractTableModel(parent), walletModel(parent)
{
    columns << tr("Label") << tr("Address");
    priv = new AddressTablePriv(this);
    priv->refreshAddressTable(parent->wallet(), pk_hash_only);
}

AddressTableModel::~AddressTableModel()
{
    delete priv;
}

int AddressTableModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: Qt also asks for the children of single cells, and they have none.
    if (parent.isValid()) return 0;
    return priv->size();
}

int AddressTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return columns.length();
}

QVariant AddressTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    const auto* rec = static_cast<AddressTableEntry*>(index.internalPointer());
    const int column = index.column();

    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (column) {
        case LabelColumn:
            // The placeholder is for display only. The edit role returns the empty label, so an
            // editor does not start with the placeholder and store it as a label.
            if (rec->label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
            return rec->label;
        case AddressColumn:
            return rec->address;
        }
    } else if (role == Qt::FontRole) {
        switch (column) {
        case LabelColumn:
            return QFont();
        case AddressColumn:
            return GUIUtil::fixedPitchFont();
        }
    } else if (role == KindRole) {
        switch (rec->kind) {
        case AddressTableEntry::SendingEntry: return Send;
        case AddressTableEntry::ReceivingEntry: return Receive;
        case AddressTableEntry::HiddenEntry: return {};
        }
    }
    return QVariant();
}

// Writes an edit to the wallet and leaves the outcome in editResult. The cached row is not touched
// here; updateEntry changes it. False stands for an unchanged value as well as for a failure, and
// editResult tells them apart.
bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    // Take what is needed from the row first: the wallet's notification may change or remove
    // it before the wallet call returns.
    const auto* rec = static_cast<AddressTableEntry*>(index.internalPointer());
    const AddressTableEntry::Kind kind = rec->kind;
    const QString row_label = rec->label;
    const QString row_address = rec->address;
    const wallet::AddressPurpose purpose = kind == AddressTableEntry::SendingEntry ? wallet::AddressPurpose::SEND : wallet::AddressPurpose::RECEIVE;
    editResult = EditOk;

    if (role != Qt::EditRole) return false;
    const CTxDestination curAddress = DecodeDestination(row_address.toStdString());
    if (index.column() == LabelColumn) {
        if (row_label == value.toString()) {
            editResult = EditNoChanges;
            return false;
        }
        if (!Took(walletModel->wallet().setAddressBook(curAddress, value.toString().toStdString(), purpose))) {
            editResult = EditStoreFailed;
            // The table's delegate never sees the false returned here, since the base class it
            // calls drops it; this flag is how it learns that the wallet refused the write.
            m_store_refused = true;
            return false;
        }
    } else if (index.column() == AddressColumn) {
        const CTxDestination newAddress = DecodeDestination(value.toString().toStdString());
        if (std::holds_alternative<CNoDestination>(newAddress)) {
            editResult = EditInvalidAddress;
            return false;
        } else if (newAddress == curAddress) {
            // Tested before the lookup below: the current address is in the wallet's book itself,
            // so an unchanged edit would otherwise count as a duplicate. Destinations are compared
            // rather than texts.
            editResult = EditNoChanges;
            return false;
        } else if (walletModel->wallet().getAddress(newAddress, /*label=*/nullptr, /*ownership=*/nullptr, /*purpose=*/nullptr)) {
            editResult = EditDuplicateAddress;
            return false;
        } else if (kind == AddressTableEntry::SendingEntry) {
            // Receiving addresses are the wallet's own keys: their address cannot be moved.
            // The new entry is stored before the old one goes: a refusal loses neither. A
            // refused removal keeps both, as the wallet holds them; taking the new one back
            // would be one more write that may fail or, after a removal that did reach the
            // file, lose the entry.
            if (!Took(walletModel->wallet().setAddressBook(newAddress, row_label.toStdString(), purpose)) ||
                !Took(walletModel->wallet().delAddressBook(curAddress))) {
                // If the first write is refused, the || stops there and the old entry is not asked
                // to go.
                editResult = EditStoreFailed;
                m_store_refused = true;
                return false;
            }
        }
    }
    return true;
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size()) return columns[section];
    return QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* rec = static_cast<AddressTableEntry*>(index.internalPointer());
    Qt::ItemFlags retval = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Sending rows can be edited in both columns; receiving rows only in their label.
    if (rec->kind == AddressTableEntry::SendingEntry ||
        (rec->kind == AddressTableEntry::ReceivingEntry && index.column() == LabelColumn)) {
        retval |= Qt::ItemIsEditable;
    }
    return retval;
}

// The index carries the address of the cached entry, which the other methods cast back without a
// check, so they need indexes made here. A row outside the table gives an invalid index, which
// they test for first.
QModelIndex AddressTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    AddressTableEntry* data = priv->index(row);
    if (data) return createIndex(row, column, data);
    return QModelIndex();
}

void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
{
    priv->updateEntry(address, label, isMine, purpose, status);
}

// Returns the address that was stored, or an empty string on failure. For Send the caller supplies
// the address; for Receive that argument is not used and the wallet makes a new one. No row is
// inserted here: that is left to updateEntry.
QString AddressTableModel::addRow(const QString& type, const QString& label, const QString& address, OutputType address_type)
{
    const std::string strLabel = label.toStdString();
    std::string strAddress = address.toStdString();
    editResult = EditOk;

    if (type == Send) {
        if (!walletModel->validateAddress(address)) {
            editResult = EditInvalidAddress;
            return QString();
        }
        const CTxDestination dest = DecodeDestination(strAddress);
        if (walletModel->wallet().getAddress(dest, /*label=*/nullptr, /*ownership=*/nullptr, /*purpose=*/nullptr)) {
            editResult = EditDuplicateAddress;
            return QString();
        }
        if (!Took(walletModel->wallet().setAddressBook(dest, strLabel, wallet::AddressPurpose::SEND))) {
            editResult = EditStoreFailed;
            m_store_refused = true;
            return QString();
        }
    } else if (type == Receive) {
        // Tried first without unlocking, so the user is not asked when the wallet can give an
        // address as it is. Only after a failure is an unlock requested and the call repeated
        // once, with the unlock context still in scope.
        auto op_dest = walletModel->wallet().getNewDestination(address_type, strLabel);
        if (!op_dest) {
            WalletModel::UnlockContext ctx(walletModel->requestUnlock());
            if (!ctx.isValid()) {
                editResult = EditUnlockFailed;
                return QString();
            }
            op_dest = walletModel->wallet().getNewDestination(address_type, strLabel);
            if (!op_dest) {
                editResult = EditKeyGenerationFailed;
                m_edit_error = QString::fromStdString(util::ResultErrorString(op_dest).translated);
                return QString();
            }
        }
        strAddress = EncodeDestination(*op_dest);
    } else {
        return QString();
    }
    return QString::fromStdString(strAddress);
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    Q_UNUSED(parent);
    const AddressTableEntry* rec = priv->index(row);
    // A refusal in the next line involves no wallet call, so without this the page would show the
    // text of some earlier write as its cause.
    m_edit_error.clear();
    if (count != 1 || !rec || rec->kind == AddressTableEntry::ReceivingEntry) return false;
    // The row goes when the wallet reports the deletion; a refusal keeps it, its text the edit error.
    return Took(walletModel->wallet().delAddressBook(DecodeDestination(rec->address.toStdString())));
}

// Turns a wallet result into a bool and keeps the text of a failure. Success leaves an older text
// in place, so m_edit_error has meaning only after a false.
bool AddressTableModel::Took(const util::Result<void>& written)
{
    if (written) return true;
    m_edit_error = QString::fromStdString(util::ResultErrorString(written).translated);
    return false;
}

// Empty both for an address the wallet does not know and for one stored without a label.
QString AddressTableModel::labelForAddress(const QString& address) const
{
    std::string name;
    if (getAddressData(address, &name, /*purpose=*/nullptr)) return QString::fromStdString(name);
    return QString();
}

std::optional<wallet::AddressPurpose> AddressTableModel::purposeForAddress(const QString& address) const
{
    wallet::AddressPurpose purpose;
    // The variable has no initial value and is read only when the lookup has succeeded.
    if (getAddressData(address, /*name=*/nullptr, &purpose)) return purpose;
    return std::nullopt;
}

bool AddressTableModel::getAddressData(const QString& address, std::string* name, wallet::AddressPurpose* purpose) const
{
    const CTxDestination destination = DecodeDestination(address.toStdString());
    return walletModel->wallet().getAddress(destination, name, /*ownership=*/nullptr, purpose);
}

// Returns a row of this model, not of a proxy set on top of it, or -1 if the address is absent or
// the table is empty. One hit is enough, since updateEntry adds no second row for an address.
int AddressTableModel::lookupAddress(const QString& address) const
{
    const QModelIndexList lst = match(index(0, AddressColumn, QModelIndex()), Qt::EditRole, address, 1, Qt::MatchExactly);
    if (lst.isEmpty()) return -1;
    return lst.at(0).row();
}

OutputType AddressTableModel::GetDefaultAddressType() const
{
    return walletModel->wallet().getDefaultAddressType();
}

// Lets AddressTablePriv, which is no QObject, announce a changed row. The range spans the whole
// row: with two columns it runs from column 0 to 2 - 1 = 1.
void AddressTableModel::emitDataChanged(int idx)
{
    Q_EMIT dataChanged(index(idx, 0, QModelIndex()), index(idx, columns.length() - 1, QModelIndex()));
}

QString AddressTableModel::GetWalletDisplayName() const
{
    return walletModel->getDisplayName();
}
