/*
 * Builds and runs one recipient row of the send page, from its widgets to the recipient value read
 * out of them. Input arrives by typing, paste, the address book or a stored recipient, and each
 * change of the address text passes through the same lookup that can fill in a saved label. The
 * row checks its own fields, but leaves its removal and the balance computation to whoever
 * receives its signals, which carry the row itself. A wallet model has to be set before validation
 * can succeed or labels can be looked up.
 */
#include <qt/sendcoinsentry.h>

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/scrollroom.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/vorlentamountfield.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

// Creates every widget as a child of the entry, so Qt frees them with it. Column 0 of the grid
// holds the captions and column 1 the fields; row 3 has no caption because it belongs to the
// amount above it.
void Ui::SendCoinsEntry::setupUi(QWidget* entry)
{
    entry->setObjectName("SendCoinsEntry");
    entry->setFocusPolicy(Qt::TabFocus);
    entry->setAutoFillBackground(false);
    auto* grid = new QGridLayout(entry);
    grid->setSpacing(12);
    grid->setContentsMargins(0, 0, 0, 6);

    const auto label = [entry](const char* name, const QString& text) {
        auto* l = new QLabel(text, entry);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        return l;
    };
    const auto tool = [entry](const char* name, const QString& tip) {
        auto* b = new QToolButton(entry);
        b->setObjectName(name);
        b->setToolTip(tip);
        b->setIconSize(QSize(22, 22));
        return b;
    };

    payToLabel = label("payToLabel", QObject::tr("Pay &To:"));
    payTo = new QValidatedLineEdit(entry);
    payTo->setObjectName("payTo");
    payTo->setToolTip(QObject::tr("The Vorlent address to send the payment to"));
    addressBookButton = tool("addressBookButton", QObject::tr("Choose previously used address"));
    addressBookButton->setShortcut(QKeySequence("Alt+A"));
    pasteButton = tool("pasteButton", QObject::tr("Paste address from clipboard"));
    pasteButton->setShortcut(QKeySequence("Alt+P"));
    deleteButton = tool("deleteButton", QObject::tr("Remove this entry"));
    payToLayout = new QHBoxLayout;
    payToLayout->setSpacing(0);
    // The element type is spelled out because the four pointers have different types, from which a
    // plain braced list could not deduce a common one.
    for (QWidget* w : std::initializer_list<QWidget*>{payTo, addressBookButton, pasteButton, deleteButton}) payToLayout->addWidget(w);
    // The buddy makes the caption's mnemonic work: Alt+T from "Pay &To:" moves the focus to payTo,
    // where the platform supports mnemonics.
    payToLabel->setBuddy(payTo);

    labellLabel = label("labellLabel", QObject::tr("&Label:"));
    addAsLabel = new QLineEdit(entry);
    addAsLabel->setObjectName("addAsLabel");
    addAsLabel->setToolTip(QObject::tr("Enter a label for this address to add it to the list of used addresses"));
    addAsLabel->setPlaceholderText(addAsLabel->toolTip());
    labellLabel->setBuddy(addAsLabel);

    amountLabel = label("amountLabel", QObject::tr("A&mount:"));
    payAmount = new VorlentAmountField(entry);
    payAmount->setObjectName("payAmount");
    payAmount->setToolTip(QObject::tr("The amount to send in the selected unit"));
    amountLabel->setBuddy(payAmount);
    // Its text wraps where large fonts leave the entry too narrow for it beside the button.
    checkboxSubtractFeeFromAmount = new GUIUtil::WrappingCheckBox(entry);
    checkboxSubtractFeeFromAmount->setText(QObject::tr("S&ubtract fee from amount"));
    checkboxSubtractFeeFromAmount->setObjectName("checkboxSubtractFeeFromAmount");
    checkboxSubtractFeeFromAmount->setToolTip(
        QObject::tr("The fee will be deducted from the amount being sent. The recipient will receive less vorlents than you enter in the "
                    "amount field. If multiple recipients are selected, the fee is split equally."));
    useAvailableBalanceButton = new QPushButton(QObject::tr("Use available balance"), entry);
    useAvailableBalanceButton->setObjectName("useAvailableBalanceButton");
    // The amount's choices go below it: beside it they made an entry wider than an 800-pixel
    // window, which then scrolled sideways.
    auto* amountLayout = new QHBoxLayout;
    // Stretch 1 gives the spare width to the checkbox, whose text can wrap, while the button keeps
    // its preferred width.
    amountLayout->addWidget(checkboxSubtractFeeFromAmount, 1);
    amountLayout->addWidget(useAvailableBalanceButton);

    messageLabel = label("messageLabel", QObject::tr("Message:"));
    messageTextLabel = new QLabel(entry);
    messageTextLabel->setObjectName("messageTextLabel");
    messageTextLabel->setTextFormat(Qt::PlainText); // a URI's message is never read as markup
    messageTextLabel->setToolTip(
        QObject::tr("A message that was attached to the vorlent-kiv: URI which will be stored with the transaction for your reference. Note: "
                    "This message will not be sent over the Vorlent network."));

    line = new QFrame(entry);
    line->setObjectName("line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    grid->addWidget(payToLabel, 0, 0);
    grid->addLayout(payToLayout, 0, 1);
    grid->addWidget(labellLabel, 1, 0);
    grid->addWidget(addAsLabel, 1, 1);
    grid->addWidget(amountLabel, 2, 0);
    grid->addWidget(payAmount, 2, 1);
    grid->addLayout(amountLayout, 3, 1);
    grid->addWidget(messageLabel, 4, 0);
    grid->addWidget(messageTextLabel, 4, 1);
    grid->addWidget(line, 5, 0, 1, 2);

    // Default order with the address buttons right after the address. setupTabChain() later
    // relinks the same widgets so that the buttons come last.
    QWidget::setTabOrder(payTo, addressBookButton);
    QWidget::setTabOrder(addressBookButton, pasteButton);
    QWidget::setTabOrder(pasteButton, deleteButton);
    QWidget::setTabOrder(deleteButton, addAsLabel);
    QWidget::setTabOrder(addAsLabel, payAmount);
}

SendCoinsEntry::SendCoinsEntry(const PlatformStyle* _platformStyle, QWidget* parent)
    : QWidget(parent), ui(new Ui::SendCoinsEntry), platformStyle(_platformStyle)
{
    // Has to run first: the icons, spacing and connections below all dereference widgets it
    // creates.
    ui->setupUi(this);
    setIcons();
    if (platformStyle && platformStyle->getExtraSpacing()) ui->payToLayout->setSpacing(4);
    GUIUtil::setupAddressWidget(ui->payTo, this);

    connect(ui->payAmount, &VorlentAmountField::valueChanged, this, &SendCoinsEntry::payAmountChanged);
    connect(ui->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this, &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(ui->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->useAvailableBalanceButton, &QPushButton::clicked, this, &SendCoinsEntry::useAvailableBalanceClicked);
    // The on_ slots are connected by hand and setupUi() does not call connectSlotsByName(). Adding
    // that call would connect them a second time, since the object names match, and each click
    // would then run its slot twice.
    connect(ui->payTo, &QLineEdit::textChanged, this, &SendCoinsEntry::on_payTo_textChanged);
    connect(ui->addressBookButton, &QToolButton::clicked, this, &SendCoinsEntry::on_addressBookButton_clicked);
    connect(ui->pasteButton, &QToolButton::clicked, this, &SendCoinsEntry::on_pasteButton_clicked);
}

SendCoinsEntry::~SendCoinsEntry()
{
    // Frees only the struct of pointers. The widgets are children of this entry and go with the
    // QWidget base afterwards.
    delete ui;
}

void SendCoinsEntry::setIcons()
{
    if (!platformStyle) return;
    ui->addressBookButton->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->pasteButton->setIcon(platformStyle->SingleColorIcon(":/icons/editpaste"));
    ui->deleteButton->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
}

void SendCoinsEntry::on_pasteButton_clicked()
{
    // Setting the text emits textChanged when it differs, so a pasted address gets its label the
    // same way as a typed one.
    ui->payTo->setText(QApplication::clipboard()->text());
}

void SendCoinsEntry::on_addressBookButton_clicked()
{
    if (!model) return;
    AddressBookPage dlg(platformStyle, AddressBookPage::ChooseAddress, AddressBookPage::SendingList, this);
    dlg.setModel(model->getAddressTableModel());
    // exec() blocks until the dialog closes and returns zero on cancel, which leaves the address
    // and focus as they were.
    if (dlg.exec()) {
        ui->payTo->setText(dlg.getChosenAddress());
        ui->payAmount->setFocus();
    }
}

void SendCoinsEntry::on_payTo_textChanged(const QString& address)
{
    updateLabel(address);
}

// The model is stored before clear() runs, because clear() takes the checkbox default and the
// display unit from its options. With a null model the fields are still emptied, and those two
// settings stay as they are.
void SendCoinsEntry::setModel(WalletModel* _model)
{
    model = _model;
    if (model && model->getOptionsModel()) {
        connect(model->getOptionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsEntry::updateDisplayUnit);
    }
    clear();
}

void SendCoinsEntry::clear()
{
    // Cleared before the label, since this can trigger updateLabel(); whatever that writes is
    // wiped by the next line.
    ui->payTo->clear();
    ui->addAsLabel->clear();
    ui->payAmount->clear();
    // Returns to the user's configured default, which may be ticked, not simply to unticked.
    if (model && model->getOptionsModel()) ui->checkboxSubtractFeeFromAmount->setChecked(model->getOptionsModel()->getSubFeeFromAmount());
    ui->messageTextLabel->clear();
    ui->messageTextLabel->hide();
    ui->messageLabel->hide();
    updateDisplayUnit();
}

void SendCoinsEntry::checkSubtractFeeFromAmount()
{
    ui->checkboxSubtractFeeFromAmount->setChecked(true);
}

// The entry does not delete itself; it passes its own pointer so that the receiver knows which row
// to remove.
void SendCoinsEntry::deleteClicked()
{
    Q_EMIT removeEntry(this);
}

void SendCoinsEntry::useAvailableBalanceClicked()
{
    Q_EMIT useAvailableBalance(this);
}

// Carries on after a failed check so that all bad fields are marked at once: an invalid address
// with amount 0 marks both and returns false. Without a model it returns false and marks nothing.
bool SendCoinsEntry::validate(interfaces::Node& node)
{
    if (!model) return false;

    bool retval = true;
    if (!model->validateAddress(ui->payTo->text())) {
        ui->payTo->setValid(false);
        retval = false;
    }
    if (!ui->payAmount->validate()) retval = false;
    // Zero is refused here as well as negative amounts, so an amount of 0 never reaches the dust
    // check.
    if (ui->payAmount->value(nullptr) <= 0) {
        ui->payAmount->setValid(false);
        retval = false;
    }
    // The dust rule needs a valid address and amount.
    if (retval && GUIUtil::isDust(node, ui->payTo->text(), ui->payAmount->value())) {
        ui->payAmount->setValid(false);
        retval = false;
    }
    return retval;
}

// Copies the widgets into the stored recipient and returns a copy of that. Nothing is checked
// here; that is the work of validate(). The message is read from its label, so clear() drops it
// too.
SendCoinsRecipient SendCoinsEntry::getValue()
{
    recipient.address = ui->payTo->text();
    recipient.label = ui->addAsLabel->text();
    recipient.amount = ui->payAmount->value();
    recipient.message = ui->messageTextLabel->text();
    recipient.fSubtractFeeFromAmount = (ui->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked);
    return recipient;
}

// Links this row after prev in the order address, label, amount, fee checkbox, then the three
// address buttons. The result is the widget to pass as prev for whatever follows the row.
QWidget* SendCoinsEntry::setupTabChain(QWidget* prev)
{
    GUIUtil::ChainTab(prev, ui->payTo);
    GUIUtil::ChainTab(ui->payTo, ui->addAsLabel);
    QWidget* w = ui->payAmount->setupTabChain(ui->addAsLabel);
    GUIUtil::ChainTab(w, ui->checkboxSubtractFeeFromAmount);
    GUIUtil::ChainTab(ui->checkboxSubtractFeeFromAmount, ui->addressBookButton);
    GUIUtil::ChainTab(ui->addressBookButton, ui->pasteButton);
    return GUIUtil::ChainTab(ui->pasteButton, ui->deleteButton);
}

void SendCoinsEntry::setValue(const SendCoinsRecipient& value)
{
    recipient = value;
    ui->messageTextLabel->setText(recipient.message);
    ui->messageTextLabel->setVisible(!recipient.message.isEmpty());
    ui->messageLabel->setVisible(!recipient.message.isEmpty());

    // Emptied first so that the previous recipient's label cannot survive when neither the address
    // book nor the new recipient supplies one.
    ui->addAsLabel->clear();
    ui->payTo->setText(recipient.address); // this may fill the label from the address book
    // Must follow setting the address, so that the recipient's own label wins. If the address book
    // says "Rent" and the recipient says "March", the field ends as "March"; with an empty
    // recipient label it keeps "Rent".
    if (!recipient.label.isEmpty()) ui->addAsLabel->setText(recipient.label);
    ui->payAmount->setValue(recipient.amount);
}

void SendCoinsEntry::setAddress(const QString& address)
{
    ui->payTo->setText(address);
    ui->payAmount->setFocus();
}

void SendCoinsEntry::setAmount(const CAmount& amount)
{
    ui->payAmount->setValue(amount);
}

// Judges by the address alone: a row with an amount or label but no address still counts as clear.
bool SendCoinsEntry::isClear()
{
    return ui->payTo->text().isEmpty();
}

// Sends the focus to the address field, where input starts, instead of to the row widget.
void SendCoinsEntry::setFocus()
{
    ui->payTo->setFocus();
}

void SendCoinsEntry::updateDisplayUnit()
{
    if (model && model->getOptionsModel()) ui->payAmount->setDisplayUnit(model->getOptionsModel()->getDisplayUnit());
}

void SendCoinsEntry::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) setIcons(); // the icons follow the new palette
    // The base class still gets every change event, including the palette change handled above.
    QWidget::changeEvent(e);
}

// Replaces the label field's text, typed or not, when the address book has a label for the
// address. Without a match the field is left alone, so a label the user typed for a new address is
// kept. Returns whether a label was filled in.
bool SendCoinsEntry::updateLabel(const QString& address)
{
    if (!model) return false;
    const QString associatedLabel = model->getAddressTableModel()->labelForAddress(address);
    if (!associatedLabel.isEmpty()) {
        ui->addAsLabel->setText(associatedLabel);
        return true;
    }
    return false;
}
