/*
 * Decides row by row which transactions of the source table a view gets to see, reading them
 * through the table model's roles. The setters store a criterion and make the proxy test the rows
 * again; filterAcceptsRow() joins the criteria with a logical and, so the first failed test hides
 * the row.
 */
#include <qt/transactionfilterproxy.h>

#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <cstdlib>

TransactionFilterProxy::TransactionFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool TransactionFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // Taken first because the table model's index() may refresh the row's status, which the status
    // test then reads.
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);

    const int status = index.data(TransactionTableModel::StatusCodeRole).toInt();
    if (!showInactive && status == TransactionRecord::Conflicted) return false;

    const int type = index.data(TransactionTableModel::RecordTypeRole).toInt();
    // Types 2 and 3 wanted gives the mask 4 + 8 = 12; a row of type 4 has bit 16, and 16 & 12 is
    // 0, so it is hidden.
    if (!(typeBit(type) & typeFilter)) return false;

    const bool involvesWatchAddress = index.data(TransactionTableModel::WatchOnlyRole).toBool();
    if (involvesWatchAddress && watchOnlyFilter == HideWatchOnly) return false;
    if (!involvesWatchAddress && watchOnlyFilter == OnlyWatchOnly) return false;

    if (dateFrom || dateTo) {
        const QDateTime datetime = index.data(TransactionTableModel::DateRole).toDateTime();
        if (dateFrom && datetime < *dateFrom) return false;
        if (dateTo && datetime > *dateTo) return false;
    }

    if (!m_search_string.isEmpty()) {
        const QString address = index.data(TransactionTableModel::AddressRole).toString();
        const QString label = index.data(TransactionTableModel::LabelRole).toString();
        const QString txid = index.data(TransactionTableModel::TxIdRole).toString();
        if (!address.contains(m_search_string, Qt::CaseInsensitive) && !label.contains(m_search_string, Qt::CaseInsensitive) &&
            !txid.contains(m_search_string, Qt::CaseInsensitive)) {
            return false;
        }
    }

    // The size counts, not the sign: with a minimum of 5, a payment of -8 passes and a receipt of
    // 3 does not.
    const qint64 amount = std::llabs(index.data(TransactionTableModel::AmountRole).toLongLong());
    if (amount < minAmount) return false;

    return true;
}

void TransactionFilterProxy::setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    dateFrom = from;
    dateTo = to;
    invalidateFilter();
}

void TransactionFilterProxy::setSearchString(const QString& search_string)
{
    // An unchanged text skips the new pass over the rows.
    if (m_search_string == search_string) return;
    m_search_string = search_string;
    invalidateFilter();
}

void TransactionFilterProxy::setTypeFilter(quint32 modes)
{
    this->typeFilter = modes;
    invalidateFilter();
}

void TransactionFilterProxy::setMinAmount(const CAmount& minimum)
{
    this->minAmount = minimum;
    invalidateFilter();
}

void TransactionFilterProxy::setWatchOnlyFilter(WatchOnlyFilter filter)
{
    this->watchOnlyFilter = filter;
    invalidateFilter();
}

void TransactionFilterProxy::setShowInactive(bool _showInactive)
{
    this->showInactive = _showInactive;
    invalidateFilter();
}
