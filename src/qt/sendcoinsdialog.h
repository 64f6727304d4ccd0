#ifndef VORLENT_QT_SENDCOINSDIALOG_H
#define VORLENT_QT_SENDCOINSDIALOG_H

#include <qt/sendcoinsrecipient.h>
#include <qt/walletmodel.h>

#include <QDialog>
#include <QString>

#include <array>
#include <memory>

class ClientModel;
class PlatformStyle;
class SendCoinsEntry;
class QAbstractButton;
class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateTime;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QValidatedLineEdit;
class QVBoxLayout;
class VorlentAmountField;
class WalletModelTransaction;
enum class SyncType;
enum class SynchronizationState;
struct PartiallySignedTransaction;
struct CMutableTransaction;

namespace wallet {
class CCoinControl;
} // namespace wallet

namespace Ui {
/** The send page's widgets, by the object names the coin-control estimate and tests find them by. */
struct SendCoinsDialog {
    QFrame* frameCoinControl;
    QLabel* labelCoinControlFeatures;
    QPushButton* pushButtonCoinControl;
    QLabel* labelCoinControlAutomaticallySelected;
    QLabel* labelCoinControlInsuffFunds;
    QWidget* widgetCoinControl;
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytes;
    QLabel* labelCoinControlAmount;
    QLabel* labelCoinControlFee;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChange;
    QLabel* labelCoinControlChangeText;
    QCheckBox* checkBoxCoinControlChange;
    QValidatedLineEdit* lineEditCoinControlChange;
    QLabel* labelCoinControlChangeLabel;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* entries;
    QFrame* frameFee;
    QHBoxLayout* horizontalLayoutSmartFee;
    QLabel* labelFeeHeadline;
    QLabel* labelFeeMinimized;
    QPushButton* buttonChooseFee;
    QLabel* fallbackFeeWarningLabel;
    QPushButton* buttonMinimizeFee;
    QFrame* frameFeeSelection;
    QButtonGroup* groupFee;
    QRadioButton* radioSmartFee;
    QLabel* labelSmartFee;
    QLabel* labelFeeEstimation;
    QLabel* labelSmartFee2;
    QLabel* labelSmartFee3;
    QComboBox* confTargetSelector;
    QRadioButton* radioCustomFee;
    QLabel* labelCustomPerKilobyte;
    VorlentAmountField* customFee;
    QLabel* labelCustomFeeWarning;
    QCheckBox* optInRBF;
    QPushButton* sendButton;
    QPushButton* clearButton;
    QPushButton* addButton;
    QLabel* labelBalanceName;
    QLabel* labelBalance;

    void setupUi(QDialog* page);

private:
    //! The page's parts, top to bottom, made in this order: the order widgets are made in is
    //! the page's tab order.
    void setupCoinControl(QDialog* page, QVBoxLayout* top);
    void setupCoinControlValues();
    void setupRecipients(QDialog* page, QVBoxLayout* top);
    void setupFeeSection(QDialog* page, QVBoxLayout* top);
    void setupSmartFeeRow(QGridLayout* sel);
    void setupCustomFeeRows(QGridLayout* sel);
    void setupButtons(QDialog* page, QVBoxLayout* top);
};
} // namespace Ui

//! Confirmation targets the fee section offers, in blocks.
static constexpr std::array<int, 9> confTargetBlocks{{2, 4, 6, 12, 24, 48, 144, 504, 1008}};
int getConfTargetForIndex(int index);
int getIndexForConfTarget(int target);

/** The send page of one wallet: recipient entries, the coin-control panel, the fee section,
 *  the balance, and the send flow with its confirmation.
 *
 *  A page of the wallet view, which owns it. Owns its form, its recipient entries (children),
 *  the page's coin and fee choices, which the coin control dialog edits by reference, and the
 *  transaction prepared for the confirmation. The wallet model and the client model are
 *  borrowed. GUI thread only: preparing, signing and sending call the wallet there and wait
 *  for it; the confirmation runs modal, which holds back the wallet's removal meanwhile.
 *
 *  Hears the wallet model's balanceChanged, the options model's displayUnitChanged and
 *  coinControlFeaturesChanged, the client model's numBlocksChanged (the fee estimate), its
 *  entries' signals and the coin control dialog's finished. Sends coinsSent with the id of a
 *  transaction it handed to the wallet, and message for every outcome the user must see. */
class SendCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SendCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SendCoinsDialog() override;

    void setClientModel(ClientModel* clientModel);
    void setModel(WalletModel* model);

    //! Chains the entries after prev, then the three buttons; returns the last one.
    QWidget* setupTabChain(QWidget* prev);

    void setAddress(const QString& address);
    void pasteEntry(const SendCoinsRecipient& rv);
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);

    Ui::SendCoinsDialog* form() const { return ui; }
    //! The page's coin and fee choices, which coin control edits in place.
    wallet::CCoinControl& pageCoinControl() { return *m_coin_control; }

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void coinsSent(const uint256& txid);
    void message(const QString& title, const QString& message, unsigned int style);

private:
    Ui::SendCoinsDialog* ui;
    ClientModel* clientModel{nullptr};
    WalletModel* model{nullptr};
    std::unique_ptr<wallet::CCoinControl> m_coin_control;
    std::unique_ptr<WalletModelTransaction> m_current_transaction;
    bool m_new_recipients_allowed{true};
    bool fFeeMinimized{true};
    const PlatformStyle* platformStyle;
    std::array<QAction*, 6> m_copy_actions{};

    //! Puts the PSVT on the clipboard and offers to save it.
    void presentPSVT(PartiallySignedTransaction& psvt);
    void processSendCoinsReturn(const WalletModel::SendCoinsReturn& sendCoinsReturn, const QString& msgArg = QString());
    void minimizeFeeSection(bool fMinimize);
    /** Validates, unlocks and prepares; false when the send must not go on (already reported).
     *  values_from is where the question's recipients, fee and total begin. */
    bool PrepareSendText(QString& question_string, int& values_from);
    //! Signs through the external signer; false when that failed (already reported).
    bool signWithExternalSigner(PartiallySignedTransaction& psvt, CMutableTransaction& mtx, bool& complete);
    void updateFeeMinimizedLabel();
    void updateCoinControlState();
    //! The PSVT of the prepared transaction, filled without signing; input scripts cleared.
    PartiallySignedTransaction unsignedPSVT(CMutableTransaction& mtx);

private Q_SLOTS:
    void sendButtonClicked(bool checked);
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void refreshBalance();
    void coinControlFeatureChanged(bool);
    void coinControlButtonClicked();
    void coinControlChangeChecked(int);
    void coinControlChangeEdited(const QString&);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardChange();
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState sync_state);
    void updateSmartFeeLabel();
};

#endif // VORLENT_QT_SENDCOINSDIALOG_H
