#ifndef VORLENT_QT_ADDRESSTABLEMODEL_H
#define VORLENT_QT_ADDRESSTABLEMODEL_H

#include <outputtype.h>
#include <util/result.h>
#include <wallet/types.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>

class AddressTablePriv;
class WalletModel;

/** One wallet's address book as a table, rows sorted by address text. Rows change only when
 *  the wallet's address-book notification comes back through updateEntry; an edit goes to the
 *  wallet and never touches the rows itself.
 *
 *  Owns its rows (in the private part); the wallet model outlives it and is borrowed. Its
 *  parent is the wallet model for the shared table, the owner given to
 *  WalletModel::makeAddressTable for a picker's own. GUI thread only. The wallet's address-book handler posts to the wallet
 *  model, which passes the change on to the shared table and to each handed-out one still
 *  alive: queued from a wallet thread, direct when the change was made on the GUI thread, so
 *  addRow and setData see their row before they return.
 *
 *  Hears no signal; sends the usual model signals only. addRow may send the wallet model's
 *  requireUnlock when a new receiving address needs the keys. */
class AddressTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit AddressTableModel(WalletModel* parent = nullptr, bool pk_hash_only = false);
    ~AddressTableModel() override;

    enum Column {
        LabelColumn = 0,
        AddressColumn = 1,
    };

    //! "S" for a sending row, "R" for a receiving row, nothing for a hidden one.
    static constexpr int KindRole = Qt::UserRole;

    enum EditResult {
        EditOk = 0,
        EditNoChanges = 1,
        EditInvalidAddress = 2,
        EditDuplicateAddress = 3,
        EditUnlockFailed = 4,
        EditKeyGenerationFailed = 5,
        EditStoreFailed = 6, // the wallet refused to store the entry; the table keeps what it holds
    };

    static const QString Send;    //!< Kind of a sending row
    static const QString Receive; //!< Kind of a receiving row

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    //! The address, or a null string with the reason in the edit result.
    QString addRow(const QString& type, const QString& label, const QString& address, OutputType address_type);
    //! Null when the wallet has no entry.
    QString labelForAddress(const QString& address) const;
    std::optional<wallet::AddressPurpose> purposeForAddress(const QString& address) const;
    //! First row whose address equals the text exactly; -1 when none.
    int lookupAddress(const QString& address) const;
    EditResult getEditResult() const { return editResult; }
    //! The wallet's text of the last write or key it refused (an edit, an addition or a removal).
    QString getEditError() const { return m_edit_error; }
    //! Whether the wallet refused to store an edit or addition since the last call; clears it.
    //! One dialog save edits both columns, and the second edit's result replaces the first's.
    bool takeStoreRefused() { return std::exchange(m_store_refused, false); }
    OutputType GetDefaultAddressType() const;
    QString GetWalletDisplayName() const;

private:
    WalletModel* const walletModel;
    AddressTablePriv* priv{nullptr};
    QStringList columns;
    EditResult editResult{EditOk};
    bool m_store_refused{false};
    QString m_edit_error;
    //! Whether the wallet took the write; a refusal's text becomes the edit error.
    bool Took(const util::Result<void>& written);

    bool getAddressData(const QString& address, std::string* name, wallet::AddressPurpose* purpose) const;
    void emitDataChanged(int index);

public Q_SLOTS:
    //! status is a ChangeType.
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);

    friend class AddressTablePriv;
};

#endif // VORLENT_QT_ADDRESSTABLEMODEL_H
