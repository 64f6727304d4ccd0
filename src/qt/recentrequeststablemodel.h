#ifndef VORLENT_QT_RECENTREQUESTSTABLEMODEL_H
#define VORLENT_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>
#include <serialize.h>
#include <util/result.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <string>

class WalletModel;

/** One payment request as the wallet stores it, under its address and decimal id. The stored
 *  form is fixed: version, id, creation time (32 bits), then the recipient's version, address,
 *  label, amount, message, payment-request bytes and merchant text; the subtract-fee flag is not
 *  stored. Both versions are read whatever they hold, so later layouts must only append. */
class RecentRequestRecord
{
public:
    static constexpr int CURRENT_VERSION = 1;

    int nVersion{CURRENT_VERSION};
    int64_t id{0};
    QDateTime date;
    SendCoinsRecipient recipient;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const uint32_t created = static_cast<uint32_t>(date.toSecsSinceEpoch()); // low 32 bits
        s << int32_t{nVersion} << id << created;
        s << int32_t{recipient.nVersion} << recipient.address.toStdString() << recipient.label.toStdString() << int64_t{recipient.amount}
          << recipient.message.toStdString() << recipient.sPaymentRequest << recipient.authenticatedMerchant.toStdString();
    }

    //! Throws the stream's failure on a value that ends early or holds a bad length.
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int32_t version;
        uint32_t created;
        s >> version >> id >> created;
        nVersion = version;
        date = QDateTime::fromSecsSinceEpoch(qint64{created});

        int32_t recipient_version;
        std::string address, label, message, merchant;
        int64_t amount;
        s >> recipient_version >> address >> label >> amount >> message >> recipient.sPaymentRequest >> merchant;
        recipient.nVersion = recipient_version;
        recipient.address = QString::fromStdString(address);
        recipient.label = QString::fromStdString(label);
        recipient.amount = amount;
        recipient.message = QString::fromStdString(message);
        recipient.authenticatedMerchant = QString::fromStdString(merchant);
    }
};

/** The payment requests of one wallet, newest first as loaded, on the GUI thread. The rows
 *  change only through addNewRequest, removeRows and sort; every change goes to the wallet
 *  first and shows only once the wallet took it.
 *
 *  Owns its records; the wallet model is its parent, outlives it and is borrowed. GUI thread
 *  only, and no wallet notification reaches it: the rows are the ones loaded at start plus its
 *  own changes. Hears the options model's displayUnitChanged (the amount column's title and
 *  values); sends the usual model signals only. */
class RecentRequestsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit RecentRequestsTableModel(WalletModel* parent);
    ~RecentRequestsTableModel() override;

    enum ColumnIndex {
        Date = 0,
        Label = 1,
        Message = 2,
        Amount = 3,
        NUMBER_OF_COLUMNS
    };

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    /** Erases each request from the wallet, then its row; at the first refusal it stops, the
     *  rows of the requests already erased gone and the rest kept, and returns false. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    //! The caller passes a row within the table.
    const RecentRequestRecord& record(int row) const { return list[row]; }
    //! Stores a new request for the recipient under the next id and shows it at row 0; a
    //! request the wallet refuses is dropped, its id stays used, the error the wallet's text.
    util::Result<void> addNewRequest(const SendCoinsRecipient& recipient);
    //! Reads one stored value and shows it at row 0; id 0 is never shown. Throws the stream's
    //! failure on a value that cannot be read.
    void addNewRequest(const std::string& recipient);
    int64_t highestId() const { return nReceiveRequestsMaxId; }

    QString getAmountTitle() const;
    void updateAmountColumnTitle();

public Q_SLOTS:
    void updateDisplayUnit();

private:
    WalletModel* walletModel;
    QStringList columns;
    QList<RecentRequestRecord> list;
    int64_t nReceiveRequestsMaxId{0};

    void insertAtTop(const RecentRequestRecord& rec);
};

#endif // VORLENT_QT_RECENTREQUESTSTABLEMODEL_H
