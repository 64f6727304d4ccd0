#ifndef VORLENT_QT_WALLETVIEW_H
#define VORLENT_QT_WALLETVIEW_H

#include <consensus/amount.h>
#include <qt/vorlentunits.h>

#include <QStackedWidget>

class AddressBookPage;
class ClientModel;
class OverviewPage;
class PlatformStyle;
class ReceiveCoinsDialog;
class SendCoinsDialog;
class SendCoinsRecipient;
class TransactionView;
class WalletModel;

QT_BEGIN_NAMESPACE
class QModelIndex;
class QProgressDialog;
QT_END_NAMESPACE

/** The pages of one wallet (overview, transactions, receive, send, at indexes 0 to 3) and
 *  its operations the main window reaches through the wallet frame.
 *
 *  Made by the main window for each wallet the controller adds and owned by the wallet frame's
 *  stack. Owns its pages and the two address book windows (children) and its wallet progress
 *  dialog. The wallet model and the client model are borrowed; the model outlives the view,
 *  which is deleted on walletRemoved. GUI thread only.
 *
 *  Hears the wallet model's message, encryptionStatusChanged, showProgress and requireUnlock
 *  (direct: unlockWallet has run its passphrase dialog when requestUnlock goes on), rows
 *  inserted into the transaction table (announced as incomingTransaction unless the node is
 *  in its initial download or the table loads queued transactions), and its pages' signals.
 *  Sends those on to the window: transactionClicked, coinsSent, message,
 *  encryptionStatusChanged, incomingTransaction, outOfSyncWarningClicked. setPrivacy masks
 *  its overview page and disables its history page. */
class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    WalletView(WalletModel* wallet_model, const PlatformStyle* platformStyle, QWidget* parent);
    ~WalletView() override;

    void setClientModel(ClientModel* clientModel);
    WalletModel* getWalletModel() const noexcept { return walletModel; }
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void showOutOfSyncWarning(bool fShow);

    OverviewPage* overviewPage() const { return m_overview_page; }
    QWidget* transactionsPage() const { return m_transactions_page; }
    TransactionView* transactionView() const { return m_transaction_view; }
    ReceiveCoinsDialog* receiveCoinsPage() const { return m_receive_page; }
    SendCoinsDialog* sendCoinsPage() const { return m_send_page; }
    AddressBookPage* sendingAddressesPage() const { return m_used_sending_addresses; }
    AddressBookPage* receivingAddressesPage() const { return m_used_receiving_addresses; }
    QProgressDialog* progressDialog() const { return progressDialog_; }

    //! The shown page's hints alone: a hidden page's size makes the shown one neither grow nor scroll.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    void incomingTransaction(const QString& date, VorlentUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    //! Announces the first of the inserted rows.
    void processNewTransaction(const QModelIndex& parent, int start, int /*end*/);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    void showProgress(const QString& title, int nProgress);

private Q_SLOTS:
    void disableTransactionView(bool disable);

private:
    ClientModel* clientModel{nullptr};
    WalletModel* const walletModel;
    const PlatformStyle* const platformStyle;

    OverviewPage* m_overview_page;
    QWidget* m_transactions_page;
    TransactionView* m_transaction_view;
    ReceiveCoinsDialog* m_receive_page;
    SendCoinsDialog* m_send_page;
    AddressBookPage* m_used_sending_addresses;
    AddressBookPage* m_used_receiving_addresses;

    //! Has no parent: deleted by the view when replaced, finished or the view goes.
    QProgressDialog* progressDialog_{nullptr};
    void closeProgressDialog();
};

#endif // VORLENT_QT_WALLETVIEW_H
