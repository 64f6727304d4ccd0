/*
 * Lays out and runs a modal dialog with two tabs, one that signs a message with a wallet key and
 * one that checks a signature against an address and a message. The widgets are built in code and
 * held in a plain struct, and their object names tie button clicks to the handler slots. Signing
 * goes from the address field through decoding, a key-hash check and a wallet unlock to the
 * wallet's signer; verifying needs no wallet and works on the three texts alone. Both report
 * through a coloured status label, which an event filter wipes once the user returns to a field.
 */
#include <qt/signverifymessagedialog.h>

#include <clientversion.h>
#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/scrollroom.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QCoreApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <variant>

namespace Ui {
// Holds plain pointers to the dialog's widgets and builds them. The pointers are unset until
// setupUi has run, and they own nothing: the widgets hang in the dialog's Qt object tree.
class SignVerifyMessageDialog
{
public:
    // The tab positions are fixed numbers elsewhere: showTab_SM and showTab_VM select 0 and 1, and
    // eventFilter picks the status label to clear by the same numbers. Tabs added in another order
    // would break all three.
    QTabWidget* tabWidget;
    QWidget* tabSignMessage;
    GUIUtil::WrappingLabel* infoLabel_SM;
    QValidatedLineEdit* addressIn_SM;
    QPushButton* addressBookButton_SM;
    QPushButton* pasteButton_SM;
    QPlainTextEdit* messageIn_SM;
    QLabel* signatureLabel_SM;
    // A plain line edit, since it shows a result that is not judged; signatureIn_VM is a validated
    // one because the verify handler marks it as wrong.
    QLineEdit* signatureOut_SM;
    QPushButton* copySignatureButton_SM;
    QPushButton* signMessageButton_SM;
    QPushButton* clearButton_SM;
    GUIUtil::WrappingLabel* statusLabel_SM;
    QWidget* tabVerifyMessage;
    GUIUtil::WrappingLabel* infoLabel_VM;
    QValidatedLineEdit* addressIn_VM;
    QPushButton* addressBookButton_VM;
    QPlainTextEdit* messageIn_VM;
    QValidatedLineEdit* signatureIn_VM;
    QPushButton* verifyMessageButton_VM;
    QPushButton* clearButton_VM;
    GUIUtil::WrappingLabel* statusLabel_VM;

    // Builds the whole tree in a set order: the tab widget first, as both tab builders add to it,
    // then the tabs, then the texts, and the slot connections last.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("SignVerifyMessageDialog");
        dialog->resize(700, 380);
        dialog->setModal(true);
        auto* verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        tabWidget = new QTabWidget(dialog);
        tabWidget->setObjectName("tabWidget");
        setupSignTab();
        setupVerifyTab();
        verticalLayout->addWidget(tabWidget);
        tabWidget->setCurrentIndex(0);

        dialog->setWindowTitle(tr("Signatures - Sign / Verify a Message"));
        // Writes to widgets of both tabs, so it must follow both tab builders.
        setupTexts();
        // Qt looks through the dialog's descendants and connects each signal to a slot named
        // on_<object name>_<signal>: a click on "clearButton_VM" runs on_clearButton_VM_clicked.
        // It has to come after the widgets are named and placed under the dialog. Renaming an
        // object or a slot alone still compiles, but the button then does nothing.
        QMetaObject::connectSlotsByName(dialog);
    }

private:
    // This struct is no QObject and has no tr of its own, so the translation context is given by
    // hand. It has to stay the dialog's class name for these texts to share a context with the
    // dialog's own tr calls.
    static QString tr(const char* text) { return QCoreApplication::translate("SignVerifyMessageDialog", text); }

    // Makes a named button. The name must match the slot that setupUi connects by name.
    static QPushButton* push(QWidget* parent, const char* name)
    {
        auto* b = new QPushButton(parent);
        b->setObjectName(name);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter in a
        // line edit would then press one of them.
        b->setAutoDefault(false);
        return b;
    }

    // Makes the bold label that SetStatus fills. Plain text format keeps Qt from reading markup
    // into a message.
    static GUIUtil::WrappingLabel* status(QWidget* parent, const char* name)
    {
        auto* l = new GUIUtil::WrappingLabel(parent);
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
        // Centred in all the room beneath the buttons: a long refusal wraps at the row's end,
        // and in a narrow window it keeps a column a few words wide, not a word a line.
        l->setAlignment(Qt::AlignCenter);
        // Copies the label's own policy and changes just the horizontal part, so that its vertical
        // policy and any height-for-width flag survive.
        QSizePolicy policy{l->sizePolicy()};
        policy.setHorizontalPolicy(QSizePolicy::Expanding);
        l->setSizePolicy(policy);
        // Measured after the bold font is set, so the width follows the font in use: at an average
        // of 8 pixels a character the label is never narrower than 240.
        l->setMinimumWidth(l->fontMetrics().averageCharWidth() * 30);
        return l;
    }

    /** Address with its address-book and paste buttons, message, the signature made, buttons
     *  and status. */
    void setupSignTab()
    {
        // Created without a parent; addTab at the end of this method places the page under the tab
        // widget, which then owns it.
        tabSignMessage = new QWidget();
        tabSignMessage->setObjectName("tabSignMessage");
        auto* verticalLayout_SM = new QVBoxLayout(tabSignMessage);
        verticalLayout_SM->setObjectName("verticalLayout_SM");
        infoLabel_SM = new GUIUtil::WrappingLabel(tabSignMessage);
        infoLabel_SM->setObjectName("infoLabel_SM");
        infoLabel_SM->setTextFormat(Qt::PlainText);
        verticalLayout_SM->addWidget(infoLabel_SM);
        auto* horizontalLayout_1_SM = new QHBoxLayout();
        horizontalLayout_1_SM->setObjectName("horizontalLayout_1_SM");
        horizontalLayout_1_SM->setSpacing(0);
        addressIn_SM = new QValidatedLineEdit(tabSignMessage);
        addressIn_SM->setObjectName("addressIn_SM");
        horizontalLayout_1_SM->addWidget(addressIn_SM);
        addressBookButton_SM = push(tabSignMessage, "addressBookButton_SM");
        addressBookButton_SM->setShortcut(QKeySequence("Alt+A"));
        horizontalLayout_1_SM->addWidget(addressBookButton_SM);
        pasteButton_SM = push(tabSignMessage, "pasteButton_SM");
        pasteButton_SM->setShortcut(QKeySequence("Alt+P"));
        horizontalLayout_1_SM->addWidget(pasteButton_SM);
        verticalLayout_SM->addLayout(horizontalLayout_1_SM);
        messageIn_SM = new QPlainTextEdit(tabSignMessage);
        messageIn_SM->setObjectName("messageIn_SM");
        verticalLayout_SM->addWidget(messageIn_SM);
        signatureLabel_SM = new QLabel(tabSignMessage);
        signatureLabel_SM->setObjectName("signatureLabel_SM");
        signatureLabel_SM->setTextFormat(Qt::PlainText);
        verticalLayout_SM->addWidget(signatureLabel_SM);
        auto* horizontalLayout_2_SM = new QHBoxLayout();
        horizontalLayout_2_SM->setObjectName("horizontalLayout_2_SM");
        horizontalLayout_2_SM->setSpacing(0);
        signatureOut_SM = new QLineEdit(tabSignMessage);
        signatureOut_SM->setObjectName("signatureOut_SM");
        // Read-only still lets the user select and copy the text. Within the dialog the field is
        // written by the sign handler and emptied by that handler or by the clear button.
        signatureOut_SM->setReadOnly(true);
        horizontalLayout_2_SM->addWidget(signatureOut_SM);
        copySignatureButton_SM = push(tabSignMessage, "copySignatureButton_SM");
        horizontalLayout_2_SM->addWidget(copySignatureButton_SM);
        verticalLayout_SM->addLayout(horizontalLayout_2_SM);
        auto* horizontalLayout_3_SM = new QHBoxLayout();
        horizontalLayout_3_SM->setObjectName("horizontalLayout_3_SM");
        signMessageButton_SM = push(tabSignMessage, "signMessageButton_SM");
        horizontalLayout_3_SM->addWidget(signMessageButton_SM);
        clearButton_SM = push(tabSignMessage, "clearButton_SM");
        horizontalLayout_3_SM->addWidget(clearButton_SM);
        horizontalLayout_3_SM->addStretch(1);
        verticalLayout_SM->addLayout(horizontalLayout_3_SM);
        // The outcome beneath the buttons, the whole width for it: beside them it left the
        // buttons no room on a small screen with large fonts.
        statusLabel_SM = status(tabSignMessage, "statusLabel_SM");
        verticalLayout_SM->addWidget(statusLabel_SM);
        // On a screen too low for the fields they scroll; the buttons and the outcome stay in sight.
        GUIUtil::ScrollAllBut(*verticalLayout_SM, 2, "contentArea_SM");
        tabWidget->addTab(tabSignMessage, tr("&Sign Message"));
    }

    /** Address with its address-book button, message, the signature to check, buttons and
     *  status. */
    void setupVerifyTab()
    {
        tabVerifyMessage = new QWidget();
        tabVerifyMessage->setObjectName("tabVerifyMessage");
        auto* verticalLayout_VM = new QVBoxLayout(tabVerifyMessage);
        verticalLayout_VM->setObjectName("verticalLayout_VM");
        infoLabel_VM = new GUIUtil::WrappingLabel(tabVerifyMessage);
        infoLabel_VM->setObjectName("infoLabel_VM");
        infoLabel_VM->setTextFormat(Qt::PlainText);
        infoLabel_VM->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        verticalLayout_VM->addWidget(infoLabel_VM);
        auto* horizontalLayout_1_VM = new QHBoxLayout();
        horizontalLayout_1_VM->setObjectName("horizontalLayout_1_VM");
        horizontalLayout_1_VM->setSpacing(0);
        addressIn_VM = new QValidatedLineEdit(tabVerifyMessage);
        addressIn_VM->setObjectName("addressIn_VM");
        horizontalLayout_1_VM->addWidget(addressIn_VM);
        addressBookButton_VM = push(tabVerifyMessage, "addressBookButton_VM");
        addressBookButton_VM->setShortcut(QKeySequence("Alt+A"));
        horizontalLayout_1_VM->addWidget(addressBookButton_VM);
        verticalLayout_VM->addLayout(horizontalLayout_1_VM);
        messageIn_VM = new QPlainTextEdit(tabVerifyMessage);
        messageIn_VM->setObjectName("messageIn_VM");
        verticalLayout_VM->addWidget(messageIn_VM);
        signatureIn_VM = new QValidatedLineEdit(tabVerifyMessage);
        signatureIn_VM->setObjectName("signatureIn_VM");
        verticalLayout_VM->addWidget(signatureIn_VM);
        auto* horizontalLayout_2_VM = new QHBoxLayout();
        horizontalLayout_2_VM->setObjectName("horizontalLayout_2_VM");
        verifyMessageButton_VM = push(tabVerifyMessage, "verifyMessageButton_VM");
        horizontalLayout_2_VM->addWidget(verifyMessageButton_VM);
        clearButton_VM = push(tabVerifyMessage, "clearButton_VM");
        horizontalLayout_2_VM->addWidget(clearButton_VM);
        horizontalLayout_2_VM->addStretch(1);
        verticalLayout_VM->addLayout(horizontalLayout_2_VM);
        statusLabel_VM = status(tabVerifyMessage, "statusLabel_VM");
        verticalLayout_VM->addWidget(statusLabel_VM);
        // The 2 stands for the last two items of the layout, the button row and the status label,
        // which stay outside the scrolling part. Both must be in the layout by now, and an item
        // added after them would change which two are kept.
        GUIUtil::ScrollAllBut(*verticalLayout_VM, 2, "contentArea_VM");
        tabWidget->addTab(tabVerifyMessage, tr("&Verify Message"));
    }

    /** The texts and tool tips, apart from the tab titles and the window's. */
    void setupTexts()
    {
        infoLabel_SM->setText(tr("You can sign messages/agreements with your legacy (P2PKH) addresses to prove you can receive vorlents sent to them. Be careful not to sign anything vague or random, as phishing attacks may try to trick you into signing your identity over to them. Only sign fully-detailed statements you agree to."));
        addressIn_SM->setToolTip(tr("The Vorlent address to sign the message with"));
        addressBookButton_SM->setToolTip(tr("Choose previously used address"));
        pasteButton_SM->setToolTip(tr("Paste address from clipboard"));
        messageIn_SM->setToolTip(tr("Enter the message you want to sign here"));
        messageIn_SM->setPlaceholderText(tr("Enter the message you want to sign here"));
        signatureLabel_SM->setText(tr("Signature"));
        signatureOut_SM->setPlaceholderText(tr("Click \"Sign Message\" to generate signature"));
        copySignatureButton_SM->setToolTip(tr("Copy the current signature to the system clipboard"));
        signMessageButton_SM->setToolTip(tr("Sign the message to prove you own this Vorlent address"));
        signMessageButton_SM->setText(tr("Sign &Message"));
        clearButton_SM->setToolTip(tr("Reset all sign message fields"));
        clearButton_SM->setText(tr("Clear &All"));
        infoLabel_VM->setText(tr("Enter the receiver's address, message (ensure you copy line breaks, spaces, tabs, etc. exactly) and signature below to verify the message. Be careful not to read more into the signature than what is in the signed message itself, to avoid being tricked by a man-in-the-middle attack. Note that this only proves the signing party receives with the address, it cannot prove sendership of any transaction!"));
        addressIn_VM->setToolTip(tr("The Vorlent address the message was signed with"));
        addressBookButton_VM->setToolTip(tr("Choose previously used address"));
        messageIn_VM->setToolTip(tr("The signed message to verify"));
        messageIn_VM->setPlaceholderText(tr("The signed message to verify"));
        signatureIn_VM->setToolTip(tr("The signature given when the message was signed"));
        signatureIn_VM->setPlaceholderText(tr("The signature given when the message was signed"));
        verifyMessageButton_VM->setToolTip(tr("Verify the message to ensure it was signed with the specified Vorlent address"));
        verifyMessageButton_VM->setText(tr("Verify &Message"));
        clearButton_VM->setToolTip(tr("Reset all verify message fields"));
        clearButton_VM->setText(tr("Clear &All"));
    }
};
} // namespace Ui

namespace {

// Sets colour and text together. The places that clear a status empty the text alone and leave the
// old colour behind, which does no harm as long as each new text comes through here.
void SetStatus(QLabel* label, bool ok, const QString& text)
{
    label->setStyleSheet(ok ? "QLabel { color: green; }" : "QLabel { color: red; }");
    label->setText(text);
}

// Shared by signing and verifying so that both refuse such an address in the same words. The
// package name goes in after translation, so the translated text has to keep its %1.
QString NotKeyHashText()
{
    return QCoreApplication::translate("SignVerifyMessageDialog",
                                       "The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other non-P2PKH address types is not supported in this version of %1. Please check the address and try again.")
        .arg(PACKAGE_NAME);
}
} // namespace

// The window flags are spelled out, which replaces Qt's default set for dialogs: the frame asks
// for a title, a system menu and a close button. setupUi has to run first, because everything
// after it uses the widget pointers.
SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::SignVerifyMessageDialog),
      platformStyle(_platformStyle)
{
    ui->setupUi(this);
    setIcons();

    GUIUtil::setupAddressWidget(ui->addressIn_SM, this);
    GUIUtil::setupAddressWidget(ui->addressIn_VM, this);
    // The dialog hands no focus on: as a stop of the Tab chain it would send the focus to the
    // verify tab's address, shown or not.
    setFocusProxy(nullptr);

    // The filters go on the fields alone, not on the buttons, so a press on "Sign Message" does
    // not by itself wipe a status. eventFilter reads the ui pointers, which are all set by this
    // point.
    ui->addressIn_SM->installEventFilter(this);
    ui->messageIn_SM->installEventFilter(this);
    ui->signatureOut_SM->installEventFilter(this);
    ui->addressIn_VM->installEventFilter(this);
    ui->messageIn_VM->installEventFilter(this);
    ui->signatureIn_VM->installEventFilter(this);

    ui->signatureOut_SM->setFont(GUIUtil::fixedPitchFont());
    ui->signatureIn_VM->setFont(GUIUtil::fixedPitchFont());

    GUIUtil::handleCloseWindowShortcut(this);
}

SignVerifyMessageDialog::~SignVerifyMessageDialog()
{
    // Frees just the struct of pointers; the widgets are deleted afterwards by the base class as
    // children of the dialog.
    delete ui;
}

// Runs at construction and again from changeEvent, so it must stay repeatable. Without a platform
// style the buttons simply keep no icon.
void SignVerifyMessageDialog::setIcons()
{
    if (!platformStyle) return;
    ui->addressBookButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->pasteButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/editpaste"));
    ui->copySignatureButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/editcopy"));
    ui->signMessageButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/edit"));
    ui->clearButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
    ui->addressBookButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->verifyMessageButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/transaction_0"));
    ui->clearButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
}

// Stores the pointer without taking ownership. While it is null, signing and both address-book
// buttons do nothing; pasting, clearing and verifying still work.
void SignVerifyMessageDialog::setModel(WalletModel* _model)
{
    this->model = _model;
}

// Takes the text unchecked, as signing decodes it later. Moving the focus to the message also
// sends a focus event through eventFilter, which clears an old status when this tab is current.
void SignVerifyMessageDialog::setAddress_SM(const QString& address)
{
    ui->addressIn_SM->setText(address);
    ui->messageIn_SM->setFocus();
}

void SignVerifyMessageDialog::setAddress_VM(const QString& address)
{
    ui->addressIn_VM->setText(address);
    ui->messageIn_VM->setFocus();
}

// Selects the tab before showing the window; with fShow false it changes the tab and leaves the
// window's visibility alone.
void SignVerifyMessageDialog::showTab_SM(bool fShow)
{
    ui->tabWidget->setCurrentIndex(0);
    if (fShow) this->show();
}

void SignVerifyMessageDialog::showTab_VM(bool fShow)
{
    ui->tabWidget->setCurrentIndex(1);
    if (fShow) this->show();
}

void SignVerifyMessageDialog::on_addressBookButton_SM_clicked()
{
    // The shared table is asked for here just as a sign that the wallet has one; the picker below
    // is given another.
    if (model && model->getAddressTableModel()) {
        // Only key-hash addresses sign messages: the picker gets a table of those of its own and
        // the wallet's shared table, which the other pages and the labels read, stays whole.
        AddressBookPage dlg(platformStyle, AddressBookPage::ChooseAddress, AddressBookPage::ReceivingList, this);
        dlg.setModel(model->makeAddressTable(/*pk_hash_only=*/true, &dlg));
        // exec blocks until the picker closes. A cancelled picker returns 0 and leaves the address
        // field as it was.
        if (dlg.exec()) setAddress_SM(dlg.getChosenAddress());
    }
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked()
{
    setAddress_SM(QApplication::clipboard()->text());
}

// Checks the address fully before asking for an unlock, so nobody types a passphrase for an
// address that cannot sign. Each failure sets a red status and returns with the signature field
// empty.
void SignVerifyMessageDialog::on_signMessageButton_SM_clicked()
{
    if (!model) return;

    // No old signature may stay visible after a failure.
    ui->signatureOut_SM->clear();

    const CTxDestination destination = DecodeDestination(ui->addressIn_SM->text().toStdString());
    if (!IsValidDestination(destination)) {
        SetStatus(ui->statusLabel_SM, false, tr("The entered address is invalid.") + QString(" ") + tr("Please check the address and try again."));
        return;
    }
    // Gives a pointer into destination, or null when the variant holds another kind of address. A
    // SegWit address, for example, decodes as valid above and is turned away here.
    const PKHash* pkhash = std::get_if<PKHash>(&destination);
    if (!pkhash) {
        // The address is well formed and passed the validity check, so the field is marked by hand
        // to show which entry is refused.
        ui->addressIn_SM->setValid(false);
        SetStatus(ui->statusLabel_SM, false, NotKeyHashText());
        return;
    }

    // Must remain a named local: it lives until the handler returns and so spans the signMessage
    // call below.
    WalletModel::UnlockContext ctx(model->requestUnlock());
    if (!ctx.isValid()) {
        SetStatus(ui->statusLabel_SM, false, tr("Wallet unlock was cancelled."));
        return;
    }

    // The signed bytes are the UTF-8 form of the text, with line breaks as a single newline and
    // nothing trimmed: "a", Enter, "b" gives the three bytes 61 0A 62, and a trailing space makes
    // a different message. The verify handler converts its text in the same way; a change to one
    // alone would make good signatures fail.
    const std::string message = ui->messageIn_SM->document()->toPlainText().toStdString();
    std::string signature;
    const SigningResult res = model->wallet().signMessage(message, *pkhash, signature);

    QString error;
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a result is added.
    switch (res) {
    case SigningResult::OK: error = tr("No error"); break;
    case SigningResult::NO_PRIVATE_KEY: error = tr("Private key for the entered address is not available."); break;
    case SigningResult::SIGN_FAILED: error = tr("Message signing failed."); break;
    }
    if (res != SigningResult::OK) {
        SetStatus(ui->statusLabel_SM, false, error);
        return;
    }
    SetStatus(ui->statusLabel_SM, true, tr("Message signed."));
    ui->signatureOut_SM->setText(QString::fromStdString(signature));
}

void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked()
{
    // Copies whatever the field holds, with no check for an empty one.
    GUIUtil::setClipboard(ui->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked()
{
    ui->addressIn_SM->clear();
    ui->messageIn_SM->clear();
    ui->signatureOut_SM->clear();
    ui->statusLabel_SM->clear();
    ui->addressIn_SM->setFocus();
}

// Offers the sending list from the wallet's shared table, which is not narrowed to key-hash
// addresses. Picking another kind is therefore possible and is refused when the user presses
// verify.
void SignVerifyMessageDialog::on_addressBookButton_VM_clicked()
{
    if (model && model->getAddressTableModel()) {
        AddressBookPage dlg(platformStyle, AddressBookPage::ChooseAddress, AddressBookPage::SendingList, this);
        dlg.setModel(model->getAddressTableModel());
        if (dlg.exec()) setAddress_VM(dlg.getChosenAddress());
    }
}

// Passes the three texts on as typed and leaves all decoding to MessageVerify. No model is
// consulted, so this works without a wallet.
void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked()
{
    const std::string address = ui->addressIn_VM->text().toStdString();
    const std::string signature = ui->signatureIn_VM->text().toStdString();
    const std::string message = ui->messageIn_VM->document()->toPlainText().toStdString();

    // Each result sets the status and returns. A field is marked invalid where the result points
    // at it: the address for a non-key-hash address, the signature when it is malformed or yields
    // no public key. A plain mismatch marks neither, since the address, the message or the
    // signature could be the wrong one.
    switch (MessageVerify(address, signature, message)) {
    case MessageVerificationResult::OK:
        SetStatus(ui->statusLabel_VM, true, tr("Message verified."));
        return;
    case MessageVerificationResult::INVALID_ADDRESS:
        SetStatus(ui->statusLabel_VM, false, tr("The entered address is invalid.") + QString(" ") + tr("Please check the address and try again."));
        return;
    case MessageVerificationResult::ADDRESS_NOT_KEY_HASH:
        ui->addressIn_VM->setValid(false);
        SetStatus(ui->statusLabel_VM, false, NotKeyHashText());
        return;
    case MessageVerificationResult::MALFORMED_SIGNATURE:
        ui->signatureIn_VM->setValid(false);
        SetStatus(ui->statusLabel_VM, false, tr("The signature could not be decoded.") + QString(" ") + tr("Please check the signature and try again."));
        return;
    case MessageVerificationResult::NO_PUBLIC_KEY:
        ui->signatureIn_VM->setValid(false);
        SetStatus(ui->statusLabel_VM, false, tr("The signature did not match the message digest.") + QString(" ") + tr("Please check the signature and try again."));
        return;
    case MessageVerificationResult::NOT_SIGNED:
        SetStatus(ui->statusLabel_VM, false, tr("Message verification failed."));
        return;
    }
}

void SignVerifyMessageDialog::on_clearButton_VM_clicked()
{
    ui->addressIn_VM->clear();
    ui->signatureIn_VM->clear();
    ui->messageIn_VM->clear();
    ui->statusLabel_VM->clear();
    ui->addressIn_VM->setFocus();
}

// Sees events before the watched field does. A mouse press or an arriving focus clears the current
// tab's status, so an outcome does not linger beside fields that are about to change. Returning to
// the window can do the same, as Qt then sends the focused field a new focus event. The signature
// itself is left in place.
bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn) {
        if (ui->tabWidget->currentIndex() == 0) {
            ui->statusLabel_SM->clear();
            if (object == ui->signatureOut_SM) {
                ui->signatureOut_SM->selectAll();
                // Swallows the event. Passed on, a mouse press would let the line edit place its
                // cursor and drop the selection just made, and the user could not copy the whole
                // signature after one click.
                return true;
            }
        } else if (ui->tabWidget->currentIndex() == 1) {
            ui->statusLabel_VM->clear();
        }
    }
    // Anything else goes to the base class, which lets the field handle the event as usual.
    return QDialog::eventFilter(object, event);
}

void SignVerifyMessageDialog::changeEvent(QEvent* e)
{
    // Icons are made once as images, so they have to be made again when the palette changes, such
    // as on a switch between light and dark. The base class still gets the event.
    if (e->type() == QEvent::PaletteChange) setIcons();
    QDialog::changeEvent(e);
}
