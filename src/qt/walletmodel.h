#ifndef VORLENT_QT_WALLETMODEL_H
#define VORLENT_QT_WALLETMODEL_H

#include <interfaces/wallet.h>
#include <qt/sendcoinsrecipient.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AddressTableModel;
class ClientModel;
class WalletModelTransaction;
class OptionsModel;
class PlatformStyle;
class RecentRequestsTableModel;
class TransactionTableModel;
class QThread;
class QTimer;

namespace interfaces {
class Handler;
class Node;
} // namespace interfaces
namespace wallet {
class CCoinControl;
} // namespace wallet

//! What a wallet call run off the GUI thread gave: its answer, or what it threw instead.
struct WalletCallOutcome {
    bool answer{false};
    std::exception_ptr error;
    //! The answer, or the call's exception thrown again here.
    bool value() const;
};

/** The GUI's model of one loaded wallet, on the GUI thread: its address book table, the
 *  balances it last published (polled without ever waiting for the wallet's lock), the
 *  wallet's notifications turned into calls on the GUI thread, and encryption and unlocking,
 *  also off the GUI thread on a passphrase thread of its own.
 *
 *  Owns the wallet interface (shared with a passphrase call while it runs), its notification
 *  handlers, the poll timer, the passphrase thread once started (stopped, after the call it
 *  runs, before anything else goes) and, as children, the address, transaction and request
 *  tables; the transaction table goes first, while the interface it calls still lives. The
 *  options model and the client model are borrowed. Made on any thread by WalletController,
 *  then moved to the GUI thread and used only there; a passphrase call reaches nothing of it
 *  but the interface it holds, and posts its outcome back to it.
 *
 *  Hears the wallet's notifications (on wallet threads, reposted to the slots below, queued
 *  except unload and canGetAddressesChanged) and, once startPollBalance runs, its timer every
 *  MODEL_UPDATE_DELAY_MS. Sends balanceChanged only when an amount differs, unload for
 *  WalletController to remove it, and requireUnlock from requestUnlock, whose receiver must
 *  finish the passphrase dialog before returning. */
class WalletModel : public QObject
{
    Q_OBJECT

public:
    WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model, const PlatformStyle* platform_style,
                QObject* parent = nullptr);
    ~WalletModel() override;

    //! The result of preparing a payment; the send page turns each into its own message.
    enum StatusCode {
        OK = 0,
        InvalidAmount = 1,
        InvalidAddress = 2,
        AmountExceedsBalance = 3,
        AmountWithFeeExceedsBalance = 4,
        DuplicateAddress = 5,
        TransactionCreationFailed = 6, // the reason was already shown through message()
        AbsurdFee = 7,
        TransactionCommitFailed = 8, // the wallet's text in reasonCommitFailed
    };

    struct SendCoinsReturn {
        SendCoinsReturn(StatusCode _status = OK, QString _reasonCommitFailed = "")
            : status(_status), reasonCommitFailed(std::move(_reasonCommitFailed)) {}
        StatusCode status;
        QString reasonCommitFailed;
    };

    enum EncryptionStatus {
        NoPrivateKeys = 0,
        Unencrypted = 1,
        Locked = 2,
        Unlocked = 3,
    };

    /** Held by a caller for the span of one action; its destruction locks the wallet again
     *  when it was unlocked for the action. Move-only: a moved-from context relocks nothing. */
    class UnlockContext
    {
    public:
        UnlockContext(WalletModel* wallet, bool valid, bool relock);
        ~UnlockContext();
        UnlockContext(UnlockContext&& other) noexcept;
        UnlockContext& operator=(UnlockContext&& other) noexcept;
        UnlockContext(const UnlockContext&) = delete;
        UnlockContext& operator=(const UnlockContext&) = delete;

        bool isValid() const { return valid; }

    private:
        WalletModel* wallet;
        bool valid;
        bool relock;
    };

    OptionsModel* getOptionsModel() const { return optionsModel; }
    AddressTableModel* getAddressTableModel() const { return addressTableModel; }
    TransactionTableModel* getTransactionTableModel() const { return transactionTableModel; }
    RecentRequestsTableModel* getRecentRequestsTableModel() const { return recentRequestsTableModel; }
    interfaces::Wallet& wallet() const { return *m_wallet; }
    interfaces::Node& node() const { return m_node; }

    EncryptionStatus getEncryptionStatus() const;
    interfaces::WalletBalances getCachedBalance() const { return m_cached_balances; }
    uint256 getLastBlockProcessed() const;
    bool validateAddress(const QString& address) const;

    //! Checks the recipients and has the wallet create (and, with private keys, sign) the
    //! transaction, stored in the argument with its fee. Nothing is committed.
    SendCoinsReturn prepareTransaction(WalletModelTransaction& transaction, const wallet::CCoinControl& coinControl);
    //! With preselected coins the wallet's figure for them; else the cached available balance
    //! (with the watch-only one for a wallet without private keys).
    CAmount getAvailableBalance(const wallet::CCoinControl* control);
    /** Commits a transaction prepareTransaction returned OK for; the wallet keeps one whose
     *  broadcast is refused for resubmission. OK, or TransactionCommitFailed with the wallet's
     *  text when it could not store it: then nothing was broadcast, no address book entry was
     *  made and coinsSent is not sent. Never throws. */
    SendCoinsReturn sendCoins(WalletModelTransaction& transaction);
    //! Asks, then commits a replacement paying a higher fee (its id into new_hash) or puts an
    //! unsigned replacement PSVT on the clipboard; false when nothing of the two happened.
    bool bumpFee(uint256 hash, uint256& new_hash);
    //! Has the external signer show the address; failures end in a message box.
    void displayAddress(std::string sAddress) const;

    bool setWalletEncrypted(const SecureString& passphrase);
    //! Locks with true; unlocks with the passphrase otherwise.
    bool setWalletLocked(bool locked, const SecureString& passphrase = SecureString());
    //! As interfaces::Wallet::changeWalletPassphrase: true changed, false a wrong old
    //! passphrase, the error the wallet's text when the change could not be stored.
    util::Result<bool> changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase);
    //! The passphrase change on a wallet, from any thread: locked first, as the change needs
    //! the old passphrase, not a key left in memory.
    static util::Result<bool> ChangePassphrase(interfaces::Wallet& wallet, const SecureString& old_passphrase, const SecureString& new_passphrase);
    /** Runs call with the wallet on the model's passphrase thread ("qt-walletpass", started at
     *  the first call), calls one at a time in order; then done with its outcome on the GUI
     *  thread, unless context is gone by then. The call holds the wallet interface until it
     *  returns, so the model may go meanwhile (its destructor waits for the call); done, and
     *  what it holds, is released on the GUI thread, run or dropped. */
    void runOffGuiThread(std::function<bool(interfaces::Wallet&)> call, QObject* context, std::function<void(const WalletCallOutcome&)> done);
    UnlockContext requestUnlock();

    QString getWalletName() const;
    QString getDisplayName() const;
    bool isMultiwallet() const;
    /** A table of the address book of the caller's own (key-hash rows only with the flag), a
     *  child of owner, hearing the wallet's changes as the shared table does while it lives.
     *  The shared table stays the model's. */
    AddressTableModel* makeAddressTable(bool pk_hash_only, QObject* owner);
    //! Null stops the poll for good.
    void setClientModel(ClientModel* client_model);

public Q_SLOTS:
    void startPollBalance();
    void updateStatus();
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);
    void updateWatchOnlyFlag(bool fHaveWatchonly);
    void pollBalanceChanged();

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, SendCoinsRecipient recipient, QByteArray transaction);
    void showProgress(const QString& title, int nProgress);
    void notifyWatchonlyChanged(bool fHaveWatchonly);
    void unload();
    void canGetAddressesChanged();
    void timerTimeout();

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    //! Publishes balances whose amounts differ from the cached ones.
    void checkBalanceChanged(const interfaces::WalletBalances& new_balances);

    std::shared_ptr<interfaces::Wallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_handler_unload;
    std::unique_ptr<interfaces::Handler> m_handler_status_changed;
    std::unique_ptr<interfaces::Handler> m_handler_address_book_changed;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_watch_only_changed;
    std::unique_ptr<interfaces::Handler> m_handler_can_get_addrs_changed;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    bool fHaveWatchOnly{false};
    bool fForceCheckBalanceChanged{false};
    OptionsModel* optionsModel;
    AddressTableModel* addressTableModel{nullptr};
    //! The tables makeAddressTable handed out; null once their owner deleted them.
    std::vector<QPointer<AddressTableModel>> m_own_address_tables;
    TransactionTableModel* transactionTableModel{nullptr};
    RecentRequestsTableModel* recentRequestsTableModel{nullptr};
    interfaces::WalletBalances m_cached_balances;
    QTimer* timer;
    uint256 m_cached_last_update_tip{};
    //! Null until the first runOffGuiThread; the worker lives on the thread.
    QThread* m_passphrase_thread{nullptr};
    QObject* m_passphrase_worker{nullptr};
};

Q_DECLARE_METATYPE(wallet::AddressPurpose)
Q_DECLARE_METATYPE(interfaces::WalletBalances)

#endif // VORLENT_QT_WALLETMODEL_H
