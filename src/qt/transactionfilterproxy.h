#ifndef VORLENT_QT_TRANSACTIONFILTERPROXY_H
#define VORLENT_QT_TRANSACTIONFILTERPROXY_H

#include <consensus/amount.h>

#include <QDateTime>
#include <QSortFilterProxyModel>

#include <optional>

/** Filters the transaction table by status, type, watch-only involvement, date, search text
 *  and minimum amount; each role is read only when the tests before it passed.
 *
 *  Owned by the page that made it (the history page as its child, the overview page by
 *  pointer), with the wallet model's transaction table as its source. GUI thread only. Hears the
 *  source's model signals as every proxy does; each setter sends the proxy's own row signals
 *  at once through invalidateFilter. */
class TransactionFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    //! Every type shown.
    static const quint32 AllTypes = 0xFFFFFFFF;

    //! The mask bit of a TransactionRecord::RecordType.
    static quint32 typeBit(int type) { return quint32{1} << type; }

    enum WatchOnlyFilter {
        ShowAll = 0,
        OnlyWatchOnly = 1,
        HideWatchOnly = 2,
    };

    //! An unset bound is no limit; both bounds are inclusive.
    void setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);
    void setSearchString(const QString&);
    //! A mask of typeBit values.
    void setTypeFilter(quint32 modes);
    void setMinAmount(const CAmount& minimum);
    void setWatchOnlyFilter(WatchOnlyFilter filter);
    //! Conflicted rows; abandoned ones are always shown.
    void setShowInactive(bool showInactive);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    std::optional<QDateTime> dateFrom;
    std::optional<QDateTime> dateTo;
    QString m_search_string;
    quint32 typeFilter{AllTypes};
    WatchOnlyFilter watchOnlyFilter{ShowAll};
    CAmount minAmount{0};
    bool showInactive{true};
};

#endif // VORLENT_QT_TRANSACTIONFILTERPROXY_H
