/*
 * Serves the wallet's transaction history as a flat table, one row per TransactionRecord, to views
 * and proxies that read it by column and role. The constructor subscribes to the wallet and then
 * loads its transactions; changes reported meanwhile wait in a queue. Later changes are posted to
 * the GUI thread as calls of updateTransaction() and end in updateWallet(), which edits the sorted
 * record list. A row's status is refreshed lazily, when index() is called for it, so data() reads
 * what index() left. The mutex guards the queue and its two flags, not the records.
 */
#include <qt/transactiontablemodel.h>

#include <core_io.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/walletmodel.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QList>

#include <algorithm>
#include <cassert>
#include <exception>
#include <vector>

//! Of the header and the cells; amounts right-aligned.
static const int column_alignments[] = {
    Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignRight | Qt::AlignVCenter
};

namespace {
// Compares a record with a bare id both ways round, as lower_bound passes the element first and
// upper_bound the value first.
struct TxLessThan {
    bool operator()(const TransactionRecord& a, const uint256& b) const { return a.hash < b; }
    bool operator()(const uint256& a, const TransactionRecord& b) const { return a < b.hash; }
};

//! One change the wallet reported, waiting to be forwarded to the GUI thread.
struct TransactionNotification {
    uint256 hash;
    ChangeType status;
    bool showTransaction;

    // Posts the change as an event, so no model code runs in the calling thread or under its
    // locks. The slot is found by name and argument types at run time; if updateTransaction() no
    // longer matched these, the call would fail and trip the assert. The hash travels as hex text,
    // a type Qt can queue, and the slot parses it back.
    void invoke(QObject* ttm) const
    {
        const QString strHash = QString::fromStdString(hash.GetHex());
        qDebug() << "NotifyTransactionChanged: " + strHash + " status= " + QString::number(status);
        bool invoked = QMetaObject::invokeMethod(ttm, "updateTransaction", Qt::QueuedConnection, Q_ARG(QString, strHash),
                                                 Q_ARG(int, status), Q_ARG(bool, showTransaction));
        assert(invoked);
    }
};

//! The records of one wallet transaction; none, with the reason logged, for a damaged one
//! (an output value outside the money range), which must not end the GUI.
QList<TransactionRecord> DecomposeOrSkip(const interfaces::WalletTx& wtx)
{
    try {
        return TransactionRecord::decomposeTransaction(wtx);
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(
            strprintf("Skipping wallet transaction %s: %s", wtx.transaction->GetHash().ToString(), e.what()));
        return {};
    }
}
} // namespace

// Holds the records and the queue of changes behind the model, which makes it and deletes it.
// NotifyTransactionChanged() and ShowProgress() may run on wallet threads and touch only the
// locked members; the methods that use m_records belong to the GUI thread, since that list has no
// lock.
class TransactionTablePriv
{
public:
    explicit TransactionTablePriv(TransactionTableModel* _parent) : parent(_parent) {}

    TransactionTableModel* parent;
    //! Ordered by transaction id; the records of one transaction are contiguous.
    QList<TransactionRecord> m_records;

    // The wallet's threads queue and the GUI thread forwards under this one mutex, so that a
    // change is either forwarded at once or queued and forwarded by the next dispatch, in order.
    Mutex m_mutex;
    // False until the first load ends; changes reported before that are queued, as the list they
    // apply to is not complete.
    bool m_loaded GUARDED_BY(m_mutex){false};
    // True while the wallet reports progress below 100; changes are held back then and sent on
    // together.
    bool m_in_progress GUARDED_BY(m_mutex){false};
    std::vector<TransactionNotification> m_queued_notifications GUARDED_BY(m_mutex);

    // Fills the list once, from the constructor, before a view can be attached, so no row signals
    // are sent. The rows are appended in the order the wallet gives its transactions, and the
    // binary searches in updateWallet() rely on that order being by id.
    void refreshWallet(interfaces::Wallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            std::lock_guard lock{m_mutex};
            assert(!m_loaded);
        }
        // The wallet is asked without our mutex held: its notifications may come under its lock.
        for (const auto& wtx : wallet.getWalletTxs()) {
            if (TransactionRecord::showTransaction()) m_records.append(DecomposeOrSkip(wtx));
        }
        {
            std::lock_guard lock{m_mutex};
            m_loaded = true;
        }
        // Has to follow m_loaded, or the queue would stay put. A queued CT_NEW for a transaction
        // the load already took in ends in the warning branch of updateWallet() and adds no second
        // row.
        DispatchNotifications();
    }

    // Applies one change to the rows. An update is first turned into an insertion or a removal
    // when the wanted visibility and the list disagree: a shown transaction without rows becomes
    // CT_NEW, a hidden one with rows CT_DELETED. A plain update leaves the rows in place and just
    // marks them.
    void updateWallet(interfaces::Wallet& wallet, const uint256& hash, int status, bool showTransaction)
    {
        qDebug() << "TransactionTablePriv::updateWallet: " + QString::fromStdString(hash.ToString()) + " " + QString::number(status);

        // The two searches bracket the transaction's rows: rows 4 and 5 give 4 and 6. Without a
        // match both give the position where the id belongs, which is where CT_NEW inserts to keep
        // the order.
        auto lower = std::lower_bound(m_records.begin(), m_records.end(), hash, TxLessThan());
        auto upper = std::upper_bound(m_records.begin(), m_records.end(), hash, TxLessThan());
        const int lowerIndex = (lower - m_records.begin());
        const int upperIndex = (upper - m_records.begin());
        const bool inModel = (lower != upper);

        if (status == CT_UPDATED) {
            if (showTransaction && !inModel) status = CT_NEW;
            if (!showTransaction && inModel) status = CT_DELETED;
        }

        qDebug() << "    inModel=" + QString::number(inModel) + " Index=" + QString::number(lowerIndex) + "-" + QString::number(upperIndex) +
                        " showTransaction=" + QString::number(showTransaction) + " derivedStatus=" + QString::number(status);

        switch (status) {
        case CT_NEW: {
            if (inModel) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model";
                break;
            }
            if (!showTransaction) break;
            // The change carried just the id, and by now the wallet may have dropped the
            // transaction; an empty result is logged and skipped.
            const interfaces::WalletTx wtx = wallet.getWalletTx(hash);
            if (!wtx.transaction) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet";
                break;
            }
            const QList<TransactionRecord> toInsert = DecomposeOrSkip(wtx);
            // A transaction may yield no rows, and announcing an insertion from 4 to 3 would break
            // the model contract.
            if (toInsert.isEmpty()) break;
            // Bounds are inclusive, hence the - 1: two records at 4 are announced as rows 4 to 5.
            // The list may change just between the begin and end calls, or views and proxies lose
            // track of their rows.
            parent->beginInsertRows(QModelIndex(), lowerIndex, lowerIndex + toInsert.size() - 1);
            int insert_idx = lowerIndex;
            for (const TransactionRecord& rec : toInsert) m_records.insert(insert_idx++, rec);
            parent->endInsertRows();
            break;
        }
        case CT_DELETED:
            if (!inModel) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
                break;
            }
            parent->beginRemoveRows(QModelIndex(), lowerIndex, upperIndex - 1);
            m_records.erase(lower, upper);
            parent->endRemoveRows();
            break;
        case CT_UPDATED:
            // Shown again on the next fetch, which asks the wallet even for the same tip.
            for (int i = lowerIndex; i < upperIndex; i++) m_records[i].status.needsUpdate = true;
            break;
        }
    }

    int size() const { return m_records.size(); }

    // Gives the record of a row, bringing its status up to the given tip on the way; null for a
    // row outside the list. The pointer leads into m_records, so it must not be kept across an
    // insertion or removal.
    TransactionRecord* index(interfaces::Wallet& wallet, const uint256& cur_block_hash, const int idx)
    {
        if (idx < 0 || idx >= m_records.size()) return nullptr;
        TransactionRecord* rec = &m_records[idx];
        // Never waits for the wallet: with its lock busy the old status stays and the next
        // fetch asks again.
        interfaces::WalletTxStatus wtx;
        int numBlocks;
        int64_t block_time;
        // The null test has to come first, as statusUpdateNeeded() asserts on a null hash. An
        // unmarked row already computed for this tip costs no wallet call.
        if (!cur_block_hash.IsNull() && rec->statusUpdateNeeded(cur_block_hash) && wallet.tryGetTxStatus(rec->hash, wtx, numBlocks, block_time)) {
            rec->updateStatus(wtx, cur_block_hash, numBlocks, block_time);
        }
        return rec;
    }

    QString describe(interfaces::Node& node, interfaces::Wallet& wallet, TransactionRecord* rec, VorlentUnit unit)
    {
        return TransactionDesc::toHTML(node, wallet, rec, unit);
    }

    QString getTxHex(interfaces::Wallet& wallet, TransactionRecord* rec)
    {
        const CTransactionRef tx = wallet.getTx(rec->hash);
        if (tx) return QString::fromStdString(EncodeHexTx(*tx));
        return QString();
    }

    // Holding the mutex while posting keeps later changes from overtaking earlier ones; it does
    // not block on the GUI thread, as posting does not wait for the slot.
    void NotifyTransactionChanged(const uint256& hash, ChangeType status) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        // Asked here, so that the GUI thread need not ask the wallet again.
        const bool showTransaction = TransactionRecord::showTransaction();
        TransactionNotification notification{hash, status, showTransaction};
        std::lock_guard lock{m_mutex};
        if (!m_loaded || m_in_progress) {
            m_queued_notifications.push_back(notification);
            return;
        }
        notification.invoke(parent);
    }

    // Progress below 100 holds changes back; 100 releases them through the dispatch, which returns
    // at once while they are still held.
    void ShowProgress(int progress) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            std::lock_guard lock{m_mutex};
            m_in_progress = progress < 100;
        }
        DispatchNotifications();
    }

    // Posts the queued changes in order, under the mutex throughout, so that a new change cannot
    // slip in between. With more than ten waiting, setProcessingQueuedTransactions is posted with
    // true first and with false once ten are left: of 13, three changes follow the true, and from
    // the fourth on (13 - 3 = 10) a false goes before each. The flag calls and the changes go to
    // the same object, so they arrive in this order.
    void DispatchNotifications() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::lock_guard lock{m_mutex};
        if (!m_loaded || m_in_progress) return;

        const size_t n = m_queued_notifications.size();
        if (n > 10) {
            bool invoked = QMetaObject::invokeMethod(parent, "setProcessingQueuedTransactions", Qt::QueuedConnection, Q_ARG(bool, true));
            assert(invoked);
        }
        for (size_t i = 0; i < n; ++i) {
            if (n - i <= 10) {
                bool invoked = QMetaObject::invokeMethod(parent, "setProcessingQueuedTransactions", Qt::QueuedConnection, Q_ARG(bool, false));
                assert(invoked);
            }
            m_queued_notifications[i].invoke(parent);
        }
        m_queued_notifications.clear();
    }
};

TransactionTableModel::TransactionTableModel(const PlatformStyle* _platformStyle, WalletModel* parent)
    : QAbstractTableModel(parent),
      walletModel(parent),
      priv(new TransactionTablePriv(this)),
      platformStyle(_platformStyle)
{
    // Before the load, so that a change made while it runs is queued and not lost; needs priv,
    // which the initializer list has made.
    subscribeToCoreSignals();

    // The position in this list is the column number, as headerData() and
    // updateAmountColumnTitle() index it; the first two columns have no title text.
    columns << QString() << QString() << tr("Date") << tr("Type") << tr("Label") << VorlentUnits::getAmountColumnTitle(displayUnit());
    priv->refreshWallet(walletModel->wallet());

    if (OptionsModel* options = walletModel->getOptionsModel()) {
        connect(options, &OptionsModel::displayUnitChanged, this, &TransactionTableModel::updateDisplayUnit);
    }
}

TransactionTableModel::~TransactionTableModel()
{
    // Goes first, because the callbacks call into priv.
    unsubscribeFromCoreSignals();
    delete priv;
}

VorlentUnit TransactionTableModel::displayUnit() const
{
    // A wallet model may come without options (tests); amounts then show in whole units.
    const OptionsModel* options = walletModel->getOptionsModel();
    return options ? options->getDisplayUnit() : VorlentUnits::Unit::VNT;
}

void TransactionTableModel::updateAmountColumnTitle()
{
    columns[AmountColumn] = VorlentUnits::getAmountColumnTitle(displayUnit());
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

void TransactionTableModel::updateTransaction(const QString& hash, int status, bool showTransaction)
{
    uint256 updated;
    updated.SetHexDeprecated(hash.toStdString());
    priv->updateWallet(walletModel->wallet(), updated, status, showTransaction);
}

void TransactionTableModel::updateConfirmations()
{
    // Only the status and address columns change with a block; views fetch just what they
    // show, which refreshes those rows' status. An empty table announces nothing: a change
    // between invalid indexes breaks the model contract that views and proxies rely on.
    if (priv->size() == 0) return;
    Q_EMIT dataChanged(index(0, StatusColumn), index(priv->size() - 1, StatusColumn));
    Q_EMIT dataChanged(index(0, AddressColumn), index(priv->size() - 1, AddressColumn));
}

int TransactionTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return priv->size();
}

int TransactionTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return columns.length();
}

QString TransactionTableModel::formatTxStatus(const TransactionRecord* wtx) const
{
    QString status;
    switch (wtx->status.code) {
    case TransactionRecord::Unconfirmed:
        status = tr("Unconfirmed");
        break;
    case TransactionRecord::Abandoned:
        status = tr("Abandoned");
        break;
    case TransactionRecord::Confirming:
        status = tr("Confirming (%1 of %2 recommended confirmations)").arg(wtx->status.depth).arg(TransactionRecord::RecommendedConfirmations);
        break;
    case TransactionRecord::Confirmed:
        status = tr("Confirmed (%1 confirmations)").arg(wtx->status.depth);
        break;
    case TransactionRecord::Conflicted:
        status = tr("Conflicted");
        break;
    case TransactionRecord::Immature:
        // With 10 confirmations and 91 to go this reads "10 confirmations, will be available after
        // 101".
        status = tr("Immature (%1 confirmations, will be available after %2)").arg(wtx->status.depth).arg(wtx->status.depth + wtx->status.maturesIn);
        break;
    case TransactionRecord::NotAccepted:
        status = tr("Generated but not accepted");
        break;
    }
    return status;
}

// For address X labelled Rent this gives "Rent", or "Rent (X)" for a tooltip; without a label it
// is " (X)" in both cases.
QString TransactionTableModel::lookupAddress(const std::string& address, bool tooltip) const
{
    const QString label = walletModel->getAddressTableModel()->labelForAddress(QString::fromStdString(address));
    QString description;
    if (!label.isEmpty()) description += label;
    if (label.isEmpty() || tooltip) description += QString(" (") + QString::fromStdString(address) + QString(")");
    return description;
}

QString TransactionTableModel::formatTxType(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::ReceivedWithAddress:
        return tr("Received with");
    case TransactionRecord::ReceivedFromOther:
        return tr("Received from");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return tr("Sent to");
    case TransactionRecord::Mined:
        return tr("Mined");
    default:
        return QString();
    }
}

QVariant TransactionTableModel::txAddressDecoration(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::Mined:
        return QIcon(":/icons/tx_mined");
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::ReceivedFromOther:
        return QIcon(":/icons/tx_input");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return QIcon(":/icons/tx_output");
    default:
        return QIcon(":/icons/tx_inout");
    }
}

// Rows of the types ending in Other hold text from the wallet's value map, or nothing, in place of
// an output's address, so they skip the address book lookup.
QString TransactionTableModel::formatTxToAddress(const TransactionRecord* wtx, bool tooltip) const
{
    QString watchAddress;
    if (tooltip && wtx->involvesWatchOnly) watchAddress = QLatin1String(" (") + tr("watch-only") + QLatin1String(")");

    switch (wtx->type) {
    case TransactionRecord::ReceivedFromOther:
        return QString::fromStdString(wtx->address) + watchAddress;
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::Mined:
        return lookupAddress(wtx->address, tooltip) + watchAddress;
    case TransactionRecord::SentToOther:
        return QString::fromStdString(wtx->address) + watchAddress;
    default:
        return tr("(n/a)") + watchAddress;
    }
}

QVariant TransactionTableModel::addressColor(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::Mined: {
        const QString label = walletModel->getAddressTableModel()->labelForAddress(QString::fromStdString(wtx->address));
        if (label.isEmpty()) return QColor(140, 140, 140);
        break;
    }
    default:
        break;
    }
    return QVariant();
}

// Credit and debit add up to the signed amount, since a sent row stores its debit as a negative
// number: 0 + -8 gives -8. Brackets mark an amount not counted in the balance, if the caller asks
// for them.
QString TransactionTableModel::formatTxAmount(const TransactionRecord* wtx, bool showUnconfirmed, VorlentUnits::SeparatorStyle separators) const
{
    QString str = VorlentUnits::format(displayUnit(), wtx->credit + wtx->debit, false, separators);
    if (showUnconfirmed && !wtx->status.countsTowardBalance) str = QString("[") + str + QString("]");
    return str;
}

QVariant TransactionTableModel::txStatusDecoration(const TransactionRecord* wtx) const
{
    switch (wtx->status.code) {
    case TransactionRecord::Unconfirmed:
        return QIcon(":/icons/transaction_0");
    case TransactionRecord::Abandoned:
        return QIcon(":/icons/transaction_abandoned");
    case TransactionRecord::Confirming:
        // updateStatus() gives Confirming for depths 1 to 5, so the default stands for 5.
        switch (wtx->status.depth) {
        case 1:
            return QIcon(":/icons/transaction_1");
        case 2:
            return QIcon(":/icons/transaction_2");
        case 3:
            return QIcon(":/icons/transaction_3");
        case 4:
            return QIcon(":/icons/transaction_4");
        default:
            return QIcon(":/icons/transaction_5");
        };
    case TransactionRecord::Confirmed:
        return QIcon(":/icons/transaction_confirmed");
    case TransactionRecord::Conflicted:
        return QIcon(":/icons/transaction_conflicted");
    case TransactionRecord::Immature: {
        const int total = wtx->status.depth + wtx->status.maturesIn;
        // Quarters of the way to maturity: depth 50 with 51 to go gives total 101, 200 / 101 = 1
        // and so icon 2. updateStatus() sets Immature along with a maturesIn above 0, so depth
        // stays below total and part goes no higher than 4.
        const int part = (wtx->status.depth * 4 / total) + 1;
        return QIcon(QString(":/icons/transaction_%1").arg(part));
    }
    case TransactionRecord::NotAccepted:
        return QIcon(":/icons/transaction_0");
    default:
        return QColor(0, 0, 0);
    }
}

QVariant TransactionTableModel::txWatchonlyDecoration(const TransactionRecord* wtx) const
{
    if (wtx->involvesWatchOnly) return QIcon(":/icons/eye");
    return QVariant();
}

QString TransactionTableModel::formatTooltip(const TransactionRecord* rec) const
{
    QString tooltip = formatTxStatus(rec) + QString("\n") + formatTxType(rec);
    if (rec->type == TransactionRecord::ReceivedFromOther || rec->type == TransactionRecord::SentToOther ||
        rec->type == TransactionRecord::SentToAddress || rec->type == TransactionRecord::ReceivedWithAddress) {
        tooltip += QString(" ") + formatTxToAddress(rec, true);
    }
    return tooltip;
}

// Answers each role from the record that index() put into the QModelIndex, so the index must be a
// current one of this model. Roles outside the switch, and columns a role has nothing for, give an
// invalid QVariant, which leaves the view its default.
QVariant TransactionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    TransactionRecord* rec = static_cast<TransactionRecord*>(index.internalPointer());

    const auto column = static_cast<Column>(index.column());
    switch (role) {
    case PlainIconRole:
        switch (column) {
        case StatusColumn:
            return txStatusDecoration(rec);
        case WatchOnlyColumn:
            return txWatchonlyDecoration(rec);
        case AddressColumn:
            return txAddressDecoration(rec);
        default:
            return QVariant();
        }
    case Qt::DecorationRole: {
        // Comes back into this method for the plain icon; columns without one give an invalid
        // value and so a null icon.
        const QIcon icon = qvariant_cast<QIcon>(index.data(PlainIconRole));
        return platformStyle ? platformStyle->TextColorIcon(icon) : icon;
    }
    case Qt::DisplayRole:
        switch (column) {
        case DateColumn:
            // A time of 0 shows as empty text, not as the epoch.
            return rec->time ? GUIUtil::dateTimeStr(rec->time) : QString();
        case TypeColumn:
            return formatTxType(rec);
        case AddressColumn:
            return formatTxToAddress(rec, false);
        case AmountColumn:
            return formatTxAmount(rec, true, VorlentUnits::SeparatorStyle::Always);
        default:
            return QVariant();
        }
    case Qt::EditRole:
        // The proxies sort on these.
        switch (column) {
        case StatusColumn:
            rec->makeSortKeys();
            return rec->status.statusSortKey;
        case DateColumn:
            rec->makeSortKeys();
            return rec->status.dateSortKey;
        case TypeColumn:
            return formatTxType(rec);
        case WatchOnlyColumn:
            return (rec->involvesWatchOnly ? 1 : 0);
        case AddressColumn:
            return formatTxToAddress(rec, true);
        case AmountColumn:
            // A number, not the formatted text, so that 9 sorts before 10.
            return qint64(rec->credit + rec->debit);
        }
        return QVariant();
    case Qt::ToolTipRole:
        // A label in it reads as typed.
        return GUIUtil::PlainToolTip(formatTooltip(rec));
    case Qt::TextAlignmentRole:
        return column_alignments[index.column()];
    case Qt::ForegroundRole:
        // The order decides: abandoned wins over grey, and grey over red, so an uncounted payment
        // shows in grey though its amount is negative.
        if (rec->status.code == TransactionRecord::Abandoned) return QColor(200, 100, 100);
        // Not counted in the balance: grey, but for an immature coinbase.
        if (!rec->status.countsTowardBalance && rec->status.code != TransactionRecord::Immature) return QColor(128, 128, 128);
        if (column == AmountColumn && (rec->credit + rec->debit) < 0) return QColor(255, 0, 0);
        if (column == AddressColumn) return addressColor(rec);
        return QVariant();
    case RecordTypeRole:
        return rec->type;
    case DateRole:
        return QDateTime::fromSecsSinceEpoch(rec->time);
    case WatchOnlyRole:
        return rec->involvesWatchOnly;
    case WatchOnlyIconRole:
        return txWatchonlyDecoration(rec);
    case DetailsHtmlRole:
        return priv->describe(walletModel->node(), walletModel->wallet(), rec, displayUnit());
    case AddressRole:
        return QString::fromStdString(rec->address);
    case LabelRole:
        return walletModel->getAddressTableModel()->labelForAddress(QString::fromStdString(rec->address));
    case AmountRole:
        return qint64(rec->credit + rec->debit);
    case TxIdRole:
        return rec->getTxHash();
    case RawTxHexRole:
        return priv->getTxHex(walletModel->wallet(), rec);
    // One line of text: date, status, type, label, address and amount. The type is left out for
    // Other, and label and address when the record has no address; the amount comes without
    // brackets and separators.
    case SummaryTextRole: {
        QString details;
        const QDateTime date = QDateTime::fromSecsSinceEpoch(rec->time);
        QString txLabel = walletModel->getAddressTableModel()->labelForAddress(QString::fromStdString(rec->address));

        details.append(date.toString("M/d/yy HH:mm"));
        details.append(" ");
        details.append(formatTxStatus(rec));
        details.append(". ");
        if (!formatTxType(rec).isEmpty()) {
            details.append(formatTxType(rec));
            details.append(" ");
        }
        if (!rec->address.empty()) {
            if (txLabel.isEmpty()) {
                details.append(tr("(no label)") + " ");
            } else {
                details.append("(");
                details.append(txLabel);
                details.append(") ");
            }
            details.append(QString::fromStdString(rec->address));
            details.append(" ");
        }
        details.append(formatTxAmount(rec, false, VorlentUnits::SeparatorStyle::Never));
        return details;
    }
    case ConfirmedRole:
        // True from the first confirmation on; an immature coinbase is not included.
        return rec->status.code == TransactionRecord::Confirming || rec->status.code == TransactionRecord::Confirmed;
    case AmountTextRole:
        return formatTxAmount(rec, false, VorlentUnits::SeparatorStyle::Never);
    case StatusCodeRole:
        return rec->status.code;
    }
    return QVariant();
}

QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // One range check serves both arrays, as columns and column_alignments have six entries each.
    if (orientation != Qt::Horizontal || section < 0 || section >= columns.size()) return QVariant();
    if (role == Qt::DisplayRole) return columns[section];
    if (role == Qt::TextAlignmentRole) return column_alignments[section];
    if (role == Qt::ToolTipRole) {
        switch (section) {
        case StatusColumn:
            return tr("Transaction status. Hover over this field to show number of confirmations.");
        case DateColumn:
            return tr("Date and time that the transaction was received.");
        case TypeColumn:
            return tr("Type of transaction.");
        case WatchOnlyColumn:
            return tr("Whether or not a watch-only address is involved in this transaction.");
        case AddressColumn:
            return tr("User-defined intent/purpose of the transaction.");
        case AmountColumn:
            return tr("Amount removed from or added to balance.");
        }
    }
    return QVariant();
}

// Not a mere lookup: it may ask the wallet for the row's status, so a view or proxy requesting an
// index also brings that row up to date. The pointer to the record goes into the index for data().
// A row outside the list gives an invalid index.
QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    TransactionRecord* data = priv->index(walletModel->wallet(), walletModel->getLastBlockProcessed(), row);
    if (data) return createIndex(row, column, data);
    return QModelIndex();
}

void TransactionTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
    if (priv->size() == 0) return;
    Q_EMIT dataChanged(index(0, AmountColumn), index(priv->size() - 1, AmountColumn));
}

// Both callbacks may run on the wallet's threads and so go to the two priv methods that lock and
// post. They hold a bare this, so the handlers are kept for disconnecting before the model goes
// away.
void TransactionTableModel::subscribeToCoreSignals()
{
    m_handler_transaction_changed = walletModel->wallet().handleTransactionChanged(
        [this](const uint256& hash, ChangeType status) { priv->NotifyTransactionChanged(hash, status); });
    m_handler_show_progress = walletModel->wallet().handleShowProgress([this](const std::string&, int progress) { priv->ShowProgress(progress); });
}

void TransactionTableModel::unsubscribeFromCoreSignals()
{
    m_handler_transaction_changed->disconnect();
    m_handler_show_progress->disconnect();
}
