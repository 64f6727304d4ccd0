/*
 * Builds the window that asks for a new wallet's name and options and keeps its option boxes in
 * step. The constructor lays out the widgets, then connects a handler to each option box; ticking
 * one disables the boxes it rules out and clears their ticks. Such a change can set off another
 * box's handler, and the chain ends because Qt emits toggled only when a tick really changes.
 * setSigners has to follow construction, since it decides whether the signer box can be used.
 * After the dialog is accepted its caller reads the choices from the getters; nothing here creates
 * a wallet.
 */
#include <qt/createwalletdialog.h>

#include <qt/guiutil.h>
#include <qt/scrollroom.h>

#include <interfaces/node.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Ui {
class CreateWalletDialog
{
public:
    // These pointers have no value until setupUi has run. The dialog owns the widgets through Qt's
    // parent links, so this class frees nothing.
    QVBoxLayout* verticalLayout;
    QLabel* label_description;
    QLabel* label_subdescription;
    QHBoxLayout* horizontalLayout;
    QLabel* wallet_name_label;
    QLineEdit* wallet_name_line_edit;
    QCheckBox* encrypt_wallet_checkbox;
    QGroupBox* groupBox;
    QVBoxLayout* verticalLayout_groupbox;
    QCheckBox* disable_privkeys_checkbox;
    QCheckBox* blank_wallet_checkbox;
    QCheckBox* external_signer_checkbox;
    QDialogButtonBox* buttonBox;

    // Widgets join the layout in the order they appear on screen. The texts come near the end
    // because retranslateUi writes through the pointers set here.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty()) dialog->setObjectName("CreateWalletDialog");
        dialog->resize(371, 298);
        dialog->setSizeGripEnabled(true);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        // The descriptions wrap where the screen is narrower than their lines.
        label_description = new GUIUtil::WrappingLabel(dialog);
        label_description->setObjectName("label_description");
        label_description->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        label_description->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        verticalLayout->addWidget(label_description);
        label_subdescription = new GUIUtil::WrappingLabel(dialog);
        label_subdescription->setObjectName("label_subdescription");
        verticalLayout->addWidget(label_subdescription);
        verticalLayout->addItem(new QSpacerItem(20, 3, QSizePolicy::Minimum, QSizePolicy::Fixed));
        // Made without a parent; addLayout below hands it to verticalLayout, which then owns it.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        wallet_name_label = new QLabel(dialog);
        wallet_name_label->setObjectName("wallet_name_label");
        horizontalLayout->addWidget(wallet_name_label);
        wallet_name_line_edit = new QLineEdit(dialog);
        wallet_name_line_edit->setObjectName("wallet_name_line_edit");
        wallet_name_line_edit->setMinimumWidth(262);
        horizontalLayout->addWidget(wallet_name_line_edit);
        verticalLayout->addLayout(horizontalLayout);
        encrypt_wallet_checkbox = new QCheckBox(dialog);
        encrypt_wallet_checkbox->setObjectName("encrypt_wallet_checkbox");
        encrypt_wallet_checkbox->setChecked(false);
        verticalLayout->addWidget(encrypt_wallet_checkbox);
        verticalLayout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));
        groupBox = new QGroupBox(dialog);
        groupBox->setObjectName("groupBox");
        groupBox->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        groupBox->setFlat(false);
        groupBox->setCheckable(false);
        verticalLayout_groupbox = new QVBoxLayout(groupBox);
        verticalLayout_groupbox->setObjectName("verticalLayout_groupbox");
        verticalLayout_groupbox->setSpacing(9);
        disable_privkeys_checkbox = new QCheckBox(groupBox);
        disable_privkeys_checkbox->setObjectName("disable_privkeys_checkbox");
        disable_privkeys_checkbox->setEnabled(true);
        verticalLayout_groupbox->addWidget(disable_privkeys_checkbox);
        blank_wallet_checkbox = new QCheckBox(groupBox);
        blank_wallet_checkbox->setObjectName("blank_wallet_checkbox");
        verticalLayout_groupbox->addWidget(blank_wallet_checkbox);
        external_signer_checkbox = new QCheckBox(groupBox);
        external_signer_checkbox->setObjectName("external_signer_checkbox");
        verticalLayout_groupbox->addWidget(external_signer_checkbox);
        verticalLayout->addWidget(groupBox);
        verticalLayout->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);
        // On a screen too low for the options they scroll; Create and Cancel stay in sight.
        GUIUtil::ScrollAllBut(*verticalLayout, 1, "contentArea");
        // Each call puts its second widget right after its first, so the chain has to be built in
        // this order: name, encryption, private keys, blank, signer.
        QWidget::setTabOrder(wallet_name_line_edit, encrypt_wallet_checkbox);
        QWidget::setTabOrder(encrypt_wallet_checkbox, disable_privkeys_checkbox);
        QWidget::setTabOrder(disable_privkeys_checkbox, blank_wallet_checkbox);
        QWidget::setTabOrder(blank_wallet_checkbox, external_signer_checkbox);
        retranslateUi(dialog);
        // Accepting checks nothing further: the disabled Create button is what holds back an empty
        // name.
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }

    // Writes texts only, so it can run again without touching ticks or the typed name. The
    // button's "Create" is not among them; the constructor sets it.
    void retranslateUi(QDialog* dialog)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("CreateWalletDialog", text); };
        dialog->setWindowTitle(tr("Create Wallet"));
        label_description->setText(tr("You are one step away from creating your new wallet!"));
        label_subdescription->setText(tr("Please provide a name and, if desired, enable any advanced options"));
        wallet_name_label->setText(tr("Wallet Name"));
        wallet_name_line_edit->setPlaceholderText(tr("Wallet"));
        encrypt_wallet_checkbox->setToolTip(tr("Encrypt the wallet. The wallet will be encrypted with a passphrase of your choice."));
        encrypt_wallet_checkbox->setText(tr("Encrypt Wallet"));
        groupBox->setTitle(tr("Advanced Options"));
        disable_privkeys_checkbox->setToolTip(tr("Disable private keys for this wallet. Wallets with private keys disabled will have no private keys and cannot have an HD seed or imported private keys. This is ideal for watch-only wallets."));
        disable_privkeys_checkbox->setText(tr("Disable Private Keys"));
        blank_wallet_checkbox->setToolTip(tr("Make a blank wallet. Blank wallets do not initially have private keys or scripts. Private keys and addresses can be imported, or an HD seed can be set, at a later time."));
        blank_wallet_checkbox->setText(tr("Make Blank Wallet"));
        external_signer_checkbox->setToolTip(tr("Use an external signing device such as a hardware wallet. Configure the external signer script in wallet preferences first."));
        external_signer_checkbox->setText(tr("External signer"));
    }
};
} // namespace Ui

// The flags name the wanted title bar parts one by one, which leaves out others such as a context
// help button. setupUi must come first in the body, as all that follows uses its widgets.
CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui(new Ui::CreateWalletDialog)
{
    ui->setupUi(this);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Create"));
    // The name field starts empty, and its placeholder "Wallet" does not count as text, so Create
    // waits for typing.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    ui->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // textEdited reports the user's edits but not setText, so code that fills in the name must
    // enable Create itself, as setSigners does.
    connect(ui->wallet_name_line_edit, &QLineEdit::textEdited, [this](const QString& text) {
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
    });

    connect(ui->encrypt_wallet_checkbox, &QCheckBox::toggled, [this](bool checked) {
        // Encryption excludes private-key-less wallets and external signers.
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        // m_has_signers is read at each toggle, not when the handler is connected, because
        // setSigners sets it later. Without a signer, unticking encryption therefore leaves the
        // signer box disabled.
        ui->external_signer_checkbox->setEnabled(m_has_signers && !checked);
        // Disabling a box does not clear its tick, and the getters read the tick alone, so it is
        // cleared here as well.
        if (!ui->disable_privkeys_checkbox->isEnabled()) ui->disable_privkeys_checkbox->setChecked(false);
        if (!ui->external_signer_checkbox->isEnabled()) ui->external_signer_checkbox->setChecked(false);
    });

    connect(ui->external_signer_checkbox, &QCheckBox::toggled, [this](bool checked) {
        // A signer holds the keys: no private keys here, nothing to encrypt, not blank.
        ui->encrypt_wallet_checkbox->setEnabled(!checked);
        ui->blank_wallet_checkbox->setEnabled(!checked);
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        // Encryption and blank are cleared whichever way the signer box went, while disabled
        // private keys follow it. Unticking the signer thus brings back an ordinary wallet: three
        // usable boxes, none ticked.
        ui->encrypt_wallet_checkbox->setChecked(false);
        ui->disable_privkeys_checkbox->setChecked(checked);
        ui->blank_wallet_checkbox->setChecked(false);
    });

    // Also runs when the signer handler or setSigners changes this box, and then repeats the same
    // limits on encryption and blank.
    connect(ui->disable_privkeys_checkbox, &QCheckBox::toggled, [this](bool checked) {
        // No private keys: nothing to encrypt, and a wallet without keys is not blank but watch-only.
        ui->encrypt_wallet_checkbox->setEnabled(!checked);
        ui->blank_wallet_checkbox->setEnabled(!checked);
        if (checked) ui->blank_wallet_checkbox->setChecked(false);
        if (!ui->encrypt_wallet_checkbox->isEnabled()) ui->encrypt_wallet_checkbox->setChecked(false);
    });

    // Blank and encryption do not exclude each other: neither handler touches the other's box, so
    // a wallet may be both.
    connect(ui->blank_wallet_checkbox, &QCheckBox::toggled, [this](bool checked) {
        ui->disable_privkeys_checkbox->setEnabled(!checked);
        if (checked) ui->disable_privkeys_checkbox->setChecked(false);
    });
}

CreateWalletDialog::~CreateWalletDialog()
{
    // Frees only the struct of pointers. The widgets are the dialog's children and go later, in
    // the base class's destructor.
    delete ui;
}

// Needed with an empty list too: the signer box is enabled from the start, and only the else
// branch turns it off.
void CreateWalletDialog::setSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers)
{
    m_has_signers = !signers.empty();
    if (m_has_signers) {
        ui->external_signer_checkbox->setEnabled(true);
        // Runs the signer handler at once. The lines below set the same state outright, so that it
        // does not depend on what the handlers did to one another. The signer box itself stays
        // enabled, and the user can untick it.
        ui->external_signer_checkbox->setChecked(true);
        ui->encrypt_wallet_checkbox->setEnabled(false);
        ui->encrypt_wallet_checkbox->setChecked(false);
        ui->blank_wallet_checkbox->setEnabled(false);
        ui->blank_wallet_checkbox->setChecked(false);
        ui->disable_privkeys_checkbox->setEnabled(false);
        ui->disable_privkeys_checkbox->setChecked(true);
        // The list is not empty in this branch, so the first element exists; further signers are
        // ignored.
        const std::string label = signers[0]->getName();
        ui->wallet_name_line_edit->setText(QString::fromStdString(label));
        ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    } else {
        ui->external_signer_checkbox->setEnabled(false);
    }
}

// The text as typed, blanks at either end included. It is empty while only the placeholder shows.
QString CreateWalletDialog::walletName() const
{
    return ui->wallet_name_line_edit->text();
}

bool CreateWalletDialog::isEncryptWalletChecked() const
{
    return ui->encrypt_wallet_checkbox->isChecked();
}

// Ticking the signer box ticks this one too, so for a signer wallet both getters report true.
bool CreateWalletDialog::isDisablePrivateKeysChecked() const
{
    return ui->disable_privkeys_checkbox->isChecked();
}

bool CreateWalletDialog::isMakeBlankWalletChecked() const
{
    return ui->blank_wallet_checkbox->isChecked();
}

bool CreateWalletDialog::isExternalSignerChecked() const
{
    return ui->external_signer_checkbox->isChecked();
}
