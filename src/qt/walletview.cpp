/*
 * Gathers the pages of one wallet in a stack and stands between them, the wallet model and the
 * window around it. The constructor wires the signals: what the pages and the model report is
 * passed on as the view's own signals, while the slots switch pages or open dialogs. Size
 * questions are answered from the current page. New table rows become announcements once a client
 * model is set, and progress reports drive a single dialog through progressDialog_, which is null
 * whenever no operation is being shown.
 */
#include <qt/walletview.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <util/fs.h>

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>

WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle* _platformStyle, QWidget* parent)
    : QStackedWidget(parent), walletModel(wallet_model), platformStyle(_platformStyle)
{
    assert(walletModel);

    // The four pages are made without a parent here; addWidget below gives them to the stack,
    // which then deletes them with the view.
    m_overview_page = new OverviewPage(platformStyle);
    m_overview_page->setWalletModel(walletModel);

    m_transactions_page = new QWidget(this);
    auto* vbox = new QVBoxLayout();
    auto* hbox_buttons = new QHBoxLayout();
    m_transaction_view = new TransactionView(platformStyle, this);
    m_transaction_view->setModel(walletModel);
    vbox->addWidget(m_transaction_view);
    auto* exportButton = new QPushButton(tr("&Export"), this);
    exportButton->setToolTip(tr("Export the data in the current tab to a file"));
    if (platformStyle->getButtonImages()) exportButton->setIcon(platformStyle->SingleColorIcon(":/icons/export"));
    hbox_buttons->addStretch();
    hbox_buttons->addWidget(exportButton);
    vbox->addLayout(hbox_buttons);
    // The layout had no widget until now. setLayout hands it to the page and moves the transaction
    // view and the export button, both made as children of the wallet view, under that page.
    m_transactions_page->setLayout(vbox);

    m_receive_page = new ReceiveCoinsDialog(platformStyle);
    m_receive_page->setModel(walletModel);

    m_send_page = new SendCoinsDialog(platformStyle);
    m_send_page->setModel(walletModel);

    // The address books are not added to the stack: they are windows of their own, made once and
    // kept, and both work on the model's one address table.
    m_used_sending_addresses = new AddressBookPage(platformStyle, AddressBookPage::ManageAddresses, AddressBookPage::SendingList, this);
    m_used_sending_addresses->setModel(walletModel->getAddressTableModel());
    m_used_receiving_addresses = new AddressBookPage(platformStyle, AddressBookPage::ManageAddresses, AddressBookPage::ReceivingList, this);
    m_used_receiving_addresses->setModel(walletModel->getAddressTableModel());

    addWidget(m_overview_page);
    addWidget(m_transactions_page);
    addWidget(m_receive_page);
    addWidget(m_send_page);

    // Slots connected directly run in the order of connection, so the view's own
    // transactionClicked goes out before the transaction view focuses the row. coinsSent below
    // keeps the same order; swapping the lines would focus the row before listeners hear of the
    // click.
    connect(m_overview_page, &OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    connect(m_overview_page, &OverviewPage::transactionClicked, m_transaction_view, qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(m_overview_page, &OverviewPage::outOfSyncWarningClicked, this, &WalletView::outOfSyncWarningClicked);
    connect(m_send_page, &SendCoinsDialog::coinsSent, this, &WalletView::coinsSent);
    connect(m_send_page, &SendCoinsDialog::coinsSent, m_transaction_view, qOverload<const uint256&>(&TransactionView::focusTransaction));
    connect(exportButton, &QPushButton::clicked, m_transaction_view, &TransactionView::exportClicked);
    connect(m_send_page, &SendCoinsDialog::message, this, &WalletView::message);
    connect(m_transaction_view, &TransactionView::message, this, &WalletView::message);
    connect(this, &WalletView::setPrivacy, m_overview_page, &OverviewPage::setPrivacy);
    connect(this, &WalletView::setPrivacy, this, &WalletView::disableTransactionView);
    connect(walletModel, &WalletModel::message, this, &WalletView::message);
    connect(walletModel, &WalletModel::encryptionStatusChanged, this, &WalletView::encryptionStatusChanged);
    connect(walletModel->getTransactionTableModel(), &TransactionTableModel::rowsInserted, this, &WalletView::processNewTransaction);
    connect(walletModel, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(walletModel, &WalletModel::showProgress, this, &WalletView::showProgress);
}

QSize WalletView::sizeHint() const
{
    QWidget* page = currentWidget();
    // QWidgetItem applies the page's size policy and its minimum and maximum sizes to the bare
    // hint, as a layout would. The temporary item does not own the page, so its end leaves the
    // page alone.
    return page ? QWidgetItem(page).sizeHint() : QStackedWidget::sizeHint();
}

QSize WalletView::minimumSizeHint() const
{
    QWidget* page = currentWidget();
    return page ? QWidgetItem(page).minimumSize() : QStackedWidget::minimumSizeHint();
}

bool WalletView::hasHeightForWidth() const
{
    QWidget* page = currentWidget();
    return page ? page->hasHeightForWidth() : QStackedWidget::hasHeightForWidth();
}

int WalletView::heightForWidth(int width) const
{
    QWidget* page = currentWidget();
    if (!page) return QStackedWidget::heightForWidth(width);
    // The page's answer for a width may lie below its minimum height, so the larger counts: 180
    // against a minimum of 240 gives 240. A page whose height does not depend on its width yields
    // -1, Qt's value for no preference.
    return page->hasHeightForWidth() ? std::max(page->heightForWidth(width), minimumSizeHint().height()) : -1;
}

WalletView::~WalletView()
{
    // The dialog has no parent: it would stay on screen, modal, without anyone to close it.
    delete progressDialog_;
}

void WalletView::setClientModel(ClientModel* _clientModel)
{
    // The pointer is kept here for processNewTransaction, which announces nothing while it is
    // null, and is passed to the others that need it.
    this->clientModel = _clientModel;
    m_overview_page->setClientModel(_clientModel);
    m_send_page->setClientModel(_clientModel);
    walletModel->setClientModel(_clientModel);
}

void WalletView::processNewTransaction(const QModelIndex& parent, int start, int /*end*/)
{
    if (!clientModel || clientModel->node().isInitialBlockDownload()) return;
    TransactionTableModel* ttm = walletModel->getTransactionTableModel();
    if (!ttm || ttm->processingQueuedTransactions()) return;

    // Only start is read: rows 7 to 9 inserted together give one announcement, for row 7.
    QString date = ttm->index(start, TransactionTableModel::DateColumn, parent).data().toString();
    // Read as a number under EditRole, because the signal carries the amount and its display unit
    // separately; date and type are taken as display text.
    qint64 amount = ttm->index(start, TransactionTableModel::AmountColumn, parent).data(Qt::EditRole).toULongLong();
    QString type = ttm->index(start, TransactionTableModel::TypeColumn, parent).data().toString();
    QModelIndex index = ttm->index(start, 0, parent);
    QString address = ttm->data(index, TransactionTableModel::AddressRole).toString();
    // Labels and wallet names are free text, so both are escaped before they go out and a
    // less-than sign in one is not taken as the start of a tag.
    QString label = GUIUtil::HtmlEscape(ttm->data(index, TransactionTableModel::LabelRole).toString());

    Q_EMIT incomingTransaction(date, walletModel->getOptionsModel()->getDisplayUnit(), amount, type, address, label,
                               GUIUtil::HtmlEscape(walletModel->getWalletName()));
}

void WalletView::gotoOverviewPage()
{
    setCurrentWidget(m_overview_page);
}

void WalletView::gotoHistoryPage()
{
    setCurrentWidget(m_transactions_page);
}

void WalletView::gotoReceiveCoinsPage()
{
    setCurrentWidget(m_receive_page);
}

void WalletView::gotoSendCoinsPage(QString addr)
{
    setCurrentWidget(m_send_page);
    // An empty address, the default, switches the page and leaves what is already entered there
    // untouched.
    if (!addr.isEmpty()) m_send_page->setAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr)
{
    // Each call makes a new dialog. It is deleted when closed, or together with the view, its
    // parent, if the view goes first.
    auto* signVerifyMessageDialog = new SignVerifyMessageDialog(platformStyle, this);
    signVerifyMessageDialog->setAttribute(Qt::WA_DeleteOnClose);
    signVerifyMessageDialog->setModel(walletModel);
    signVerifyMessageDialog->showTab_SM(true);
    if (!addr.isEmpty()) signVerifyMessageDialog->setAddress_SM(addr);
}

void WalletView::gotoVerifyMessageTab(QString addr)
{
    auto* signVerifyMessageDialog = new SignVerifyMessageDialog(platformStyle, this);
    signVerifyMessageDialog->setAttribute(Qt::WA_DeleteOnClose);
    signVerifyMessageDialog->setModel(walletModel);
    signVerifyMessageDialog->showTab_VM(true);
    if (!addr.isEmpty()) signVerifyMessageDialog->setAddress_VM(addr);
}

bool WalletView::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    // The result is the send page's own; the shown page does not change here.
    return m_send_page->handlePaymentRequest(recipient);
}

void WalletView::showOutOfSyncWarning(bool fShow)
{
    m_overview_page->showOutOfSyncWarning(fShow);
}

void WalletView::encryptWallet()
{
    auto* dlg = new AskPassphraseDialog(AskPassphraseDialog::Encrypt, this);
    dlg->setModel(walletModel);
    // finished comes however the dialog ends, so encryptionStatusChanged also goes out after a
    // cancelled attempt. Listeners have to read the status again rather than assume that it
    // changed.
    connect(dlg, &QDialog::finished, this, &WalletView::encryptionStatusChanged);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void WalletView::backupWallet()
{
    QString filename = GUIUtil::getSaveFileName(this, tr("Backup Wallet"), QString(),
                                                //: Name of the wallet data file format.
                                                tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr);
    // An empty name means the file dialog was dismissed: nothing is written and no message is
    // sent.
    if (filename.isEmpty()) return;

    // The name's own UTF-8 bytes: the local 8-bit form of a C locale would write elsewhere.
    std::string reason;
    if (!walletModel->wallet().backupWallet(fs::PathToString(GUIUtil::QStringToPath(filename)), reason)) {
        QString text{tr("There was an error trying to save the wallet data to %1.").arg(filename)};
        if (!reason.empty()) text += QLatin1Char(' ') + QString::fromStdString(reason);
        Q_EMIT message(tr("Backup Failed"), text, MessageStyle::ERROR);
    } else {
        Q_EMIT message(tr("Backup Successful"), tr("The wallet data was successfully saved to %1.").arg(filename),
                       MessageStyle::INFORMATION);
    }
}

void WalletView::changePassphrase()
{
    auto* dlg = new AskPassphraseDialog(AskPassphraseDialog::ChangePassphrase, this);
    dlg->setModel(walletModel);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void WalletView::unlockWallet()
{
    // An unencrypted or already unlocked wallet returns at once without a dialog. For a locked one
    // exec() blocks until the dialog is closed, which whoever emitted requireUnlock relies on. It
    // may have been cancelled, and nothing is returned, so the emitter must check the status
    // afterwards.
    if (walletModel->getEncryptionStatus() == WalletModel::Locked) {
        AskPassphraseDialog dlg(AskPassphraseDialog::Unlock, this);
        dlg.setModel(walletModel);
        dlg.exec();
    }
}

void WalletView::usedSendingAddresses()
{
    GUIUtil::bringToFront(m_used_sending_addresses);
}

void WalletView::usedReceivingAddresses()
{
    GUIUtil::bringToFront(m_used_receiving_addresses);
}

void WalletView::closeProgressDialog()
{
    // May be called with no dialog open, as at the start of each operation. Setting the value of a
    // modal progress dialog processes events, so a closing report can arrive while that call is
    // still running; deleteLater keeps the object alive until control is back in the event loop.
    // The pointer is cleared at once, so later reports do not touch the closing dialog.
    if (!progressDialog_) return;
    progressDialog_->close();
    progressDialog_->deleteLater();
    progressDialog_ = nullptr;
}

void WalletView::showProgress(const QString& title, int nProgress)
{
    // Reports of 0, 35 and 100 open the dialog, move it to 35 and close it. Values between the
    // ends do nothing when no 0 came before them or the dialog is already gone.
    if (nProgress == 0) {
        // A new operation replaces one whose end was never reported, so no orphaned modal
        // dialog stays behind.
        closeProgressDialog();
        progressDialog_ = new QProgressDialog(title, tr("Cancel"), 0, 100);
        GUIUtil::PolishProgressDialog(progressDialog_);
        progressDialog_->setWindowModality(Qt::ApplicationModal);
        // The dialog must not hide itself on reaching its maximum; closing is left to
        // closeProgressDialog, which also clears the pointer.
        progressDialog_->setAutoClose(false);
        progressDialog_->setValue(0);
    } else if (nProgress == 100) {
        closeProgressDialog();
    } else if (progressDialog_) {
        // The Cancel button is polled, not connected: cancelling at 40 takes effect with the next
        // report, say 45. The dialog object stays until 100 arrives or a new operation starts, so
        // each report in between asks for the abort again.
        if (progressDialog_->wasCanceled()) {
            getWalletModel()->wallet().abortRescan();
        } else {
            progressDialog_->setValue(nProgress);
        }
    }
}

void WalletView::disableTransactionView(bool disable)
{
    // Connected to setPrivacy, so privacy on arrives as true and must turn into enabled false;
    // switching it off enables the view again.
    m_transaction_view->setEnabled(!disable);
}
