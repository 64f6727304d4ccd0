#ifndef VORLENT_QT_TRANSACTIONTABLEMODEL_H
#define VORLENT_QT_TRANSACTIONTABLEMODEL_H

#include <qt/vorlentunits.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>

namespace interfaces {
class Handler;
} // namespace interfaces

class PlatformStyle;
class TransactionRecord;
class TransactionTablePriv;
class WalletModel;

/** One wallet's transaction history as a table of records ordered by transaction id. The
 *  wallet's change notifications reach it as queued calls; they are held back while it loads
 *  and while the wallet reports a long operation. Status parts are refreshed lazily, for the
 *  rows a view fetches, without waiting for the wallet's lock.
 *
 *  Owns its records (in the private part) and its two wallet handlers; the wallet model is its
 *  parent, outlives it and is borrowed. GUI thread only: the handlers run on wallet threads and
 *  only post updateTransaction and setProcessingQueuedTransactions to it, queued.
 *
 *  Hears the wallet's transaction and progress notifications, the options model's
 *  displayUnitChanged, and updateConfirmations from the wallet model's balance poll. Sends the
 *  usual model signals only (rows inserted and removed, dataChanged, headerDataChanged). */
class TransactionTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TransactionTableModel(const PlatformStyle* platformStyle, WalletModel* parent = nullptr);
    ~TransactionTableModel() override;

    enum Column {
        StatusColumn = 0,
        WatchOnlyColumn = 1,
        DateColumn = 2,
        TypeColumn = 3,
        AddressColumn = 4,
        AmountColumn = 5,
    };

    enum DataRole {
        RecordTypeRole = Qt::UserRole,
        DateRole,
        WatchOnlyRole,
        WatchOnlyIconRole,
        DetailsHtmlRole,
        AddressRole,
        LabelRole,
        AmountRole,
        TxIdRole,
        RawTxHexRole,
        SummaryTextRole,
        ConfirmedRole,
        AmountTextRole,
        StatusCodeRole,
        PlainIconRole,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    bool processingQueuedTransactions() const { return m_processing_queued; }

public Q_SLOTS:
    //! status is a ChangeType.
    void updateTransaction(const QString& hash, int status, bool showTransaction);
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    void setProcessingQueuedTransactions(bool value) { m_processing_queued = value; }

private:
    WalletModel* walletModel;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    QStringList columns;
    TransactionTablePriv* priv;
    bool m_processing_queued{false};
    const PlatformStyle* platformStyle;

    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();

    QString lookupAddress(const std::string& address, bool tooltip) const;
    QVariant addressColor(const TransactionRecord* wtx) const;
    QString formatTxStatus(const TransactionRecord* wtx) const;
    QString formatTxType(const TransactionRecord* wtx) const;
    QString formatTxToAddress(const TransactionRecord* wtx, bool tooltip) const;
    QString formatTxAmount(const TransactionRecord* wtx, bool showUnconfirmed = true,
                           VorlentUnits::SeparatorStyle separators = VorlentUnits::SeparatorStyle::Standard) const;
    QString formatTooltip(const TransactionRecord* rec) const;
    QVariant txStatusDecoration(const TransactionRecord* wtx) const;
    QVariant txWatchonlyDecoration(const TransactionRecord* wtx) const;
    QVariant txAddressDecoration(const TransactionRecord* wtx) const;
    VorlentUnit displayUnit() const;

    friend class TransactionTablePriv;
};

#endif // VORLENT_QT_TRANSACTIONTABLEMODEL_H
