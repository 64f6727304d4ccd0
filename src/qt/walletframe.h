#ifndef VORLENT_QT_WALLETFRAME_H
#define VORLENT_QT_WALLETFRAME_H

#include <QFrame>
#include <QMap>

class ClientModel;
class PlatformStyle;
class SendCoinsRecipient;
class WalletModel;
class WalletView;

QT_BEGIN_NAMESPACE
class QScrollArea;
class QStackedWidget;
QT_END_NAMESPACE

/** The main window's central area: one wallet view per loaded wallet, one of them shown, or
 *  a placeholder page while none is. Page switches reach every view, wallet operations the
 *  shown one.
 *
 *  A child of the main window. Owns the stack and, through it, the views it accepted; it
 *  deletes a view in removeWallet. The client model and the wallet models are borrowed: the
 *  window removes a wallet's view on walletRemoved, before the controller deletes the model.
 *  GUI thread only.
 *
 *  Hears its placeholder's button and nothing else; the window calls it. Sends
 *  createWalletButtonClicked, currentWalletSet after each switch, and message for a PSVT that
 *  cannot be read; the PSVT dialog it opens is its child and modal, which holds back a
 *  wallet's removal until it closes. */
class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    explicit WalletFrame(const PlatformStyle* platformStyle, QWidget* parent);
    ~WalletFrame() override;

    void setClientModel(ClientModel* clientModel);

    //! False, leaving the view to the caller, without a client model or when the wallet has one.
    bool addView(WalletView* walletView);
    void setCurrentWallet(WalletModel* wallet_model);
    void removeWallet(WalletModel* wallet_model);

    bool handlePaymentRequest(const SendCoinsRecipient& recipient);

    void showOutOfSyncWarning(bool fShow);

    QSize sizeHint() const override { return m_size_hint; }
    /** The most the pages may ask of the window: the room its screen leaves them. Where they
     *  need more, they scroll inside the frame instead. */
    void setRoom(const QSize& room);

    WalletView* currentWalletView() const;
    WalletModel* currentWalletModel() const;
    QStackedWidget* stack() const { return walletStack; }

Q_SIGNALS:
    void createWalletButtonClicked();
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSVT(bool from_clipboard = false);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();

private:
    QStackedWidget* walletStack;
    //! Holds the stack: its least size is the pages', up to the room it is given.
    QScrollArea* m_pages_area;
    ClientModel* clientModel{nullptr};
    QMap<WalletModel*, WalletView*> mapWalletViews;
    //! Until the node's state is known a new view says it may be out of date, never "up to date".
    bool bOutOfSync{true};
    const PlatformStyle* platformStyle;
    const QSize m_size_hint;

    //! Another page or wallet is shown: its hints and its own top.
    void pageShown();
};

#endif // VORLENT_QT_WALLETFRAME_H
