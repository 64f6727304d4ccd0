/*
 * Shows a label and an address field and saves them through the address table model, either as a
 * new sending address or as a change to a row. For a change, setModel ties the fields to the
 * model's columns and loadRow then fills them; for an addition the fields are read directly.
 * Pressing Ok reaches accept, which calls saveCurrentRow and asks the model for its edit result
 * when something was refused. The dialog closes only when accept gets as far as the base class's
 * accept. getAddress then gives the address that was saved.
 */
#include <qt/editaddressdialog.h>

#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>

#include <QDataWidgetMapper>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

namespace Ui {
class EditAddressDialog
{
public:
    QVBoxLayout* verticalLayout;
    QFormLayout* formLayout;
    QLabel* label;
    QLineEdit* labelEdit;
    QLabel* label_2;
    QValidatedLineEdit* addressEdit;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("EditAddressDialog");
        dialog->resize(457, 126);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        formLayout = new QFormLayout();
        formLayout->setObjectName("formLayout");
        formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        label = new QLabel(dialog);
        label->setObjectName("label");
        labelEdit = new QLineEdit(dialog);
        labelEdit->setObjectName("labelEdit");
        // The buddy makes the label's shortcut work: with the text "&Label", Alt+L moves the focus
        // to this field.
        label->setBuddy(labelEdit);
        formLayout->setWidget(0, QFormLayout::LabelRole, label);
        formLayout->setWidget(0, QFormLayout::FieldRole, labelEdit);
        label_2 = new QLabel(dialog);
        label_2->setObjectName("label_2");
        addressEdit = new QValidatedLineEdit(dialog);
        addressEdit->setObjectName("addressEdit");
        label_2->setBuddy(addressEdit);
        formLayout->setWidget(1, QFormLayout::LabelRole, label_2);
        formLayout->setWidget(1, QFormLayout::FieldRole, addressEdit);
        verticalLayout->addLayout(formLayout);
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);
        auto tr = [](const char* text) { return QCoreApplication::translate("EditAddressDialog", text); };
        dialog->setWindowTitle(tr("Edit Address"));
        label->setText(tr("&Label"));
        labelEdit->setToolTip(tr("The label associated with this address list entry"));
        label_2->setText(tr("&Address"));
        addressEdit->setToolTip(tr("The address associated with this address list entry. This can only be modified for sending addresses."));
        // accept is virtual, so this pointer to the base class's method still calls
        // EditAddressDialog::accept, where the saving happens.
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }
};
} // namespace Ui

EditAddressDialog::EditAddressDialog(Mode _mode, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::EditAddressDialog),
      mode(_mode)
{
    ui->setupUi(this);
    GUIUtil::setupAddressWidget(ui->addressEdit, this);

    switch (mode) {
    case AddSendingAddress:
        setWindowTitle(tr("New sending VKIV-address"));
        break;
    case ChangeReceivingAddress:
        setWindowTitle(tr("Edit receiving VKIV-address"));
        // A receiving address can be relabelled but not replaced. The disabled field is still
        // mapped and is submitted with its unchanged text.
        ui->addressEdit->setEnabled(false);
        break;
    case ChangeSendingAddress:
        setWindowTitle(tr("Edit sending VKIV-address"));
        break;
    }

    mapper = new QDataWidgetMapper(this);
    // Nothing reaches the model until submit is called, so Cancel can drop the edits. With
    // automatic submission a field would be written as soon as it lost the focus.
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // The mapper makes its delegate an event filter on the mapped fields, and a delegate takes
    // Escape for itself; the signal passes the key on as a reject. The delegate has to be in place
    // before setModel adds the mappings, because that is when the filter is installed.
    auto* delegate = new GUIUtil::ItemDelegate(mapper);
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    mapper->setItemDelegate(delegate);

    GUIUtil::handleCloseWindowShortcut(this);
}

EditAddressDialog::~EditAddressDialog()
{
    delete ui;
}

// With a null model the dialog still shows, but Ok does nothing. The mappings come after the
// mapper's setModel, which clears those of an earlier model.
void EditAddressDialog::setModel(AddressTableModel* _model)
{
    model = _model;
    if (!_model) return;
    mapper->setModel(_model);
    mapper->addMapping(ui->labelEdit, AddressTableModel::LabelColumn);
    mapper->addMapping(ui->addressEdit, AddressTableModel::AddressColumn);
}

// Call after setModel: without a model, or with a row outside it, the mapper ignores the index and
// the fields stay as they are.
void EditAddressDialog::loadRow(int row)
{
    mapper->setCurrentIndex(row);
}

// True when address is not empty at the end. For a change that does not yet mean the model took
// the edit, so accept checks the edit result as well.
bool EditAddressDialog::saveCurrentRow()
{
    if (!model) return false;

    switch (mode) {
    case AddSendingAddress:
        // An empty string from addRow makes this method return false, and accept then reports the
        // reason.
        address = model->addRow(AddressTableModel::Send, ui->labelEdit->text(), ui->addressEdit->text(), model->GetDefaultAddressType());
        break;
    case ChangeReceivingAddress:
    case ChangeSendingAddress: {
        // The wallet announces a saved label before setData returns, and the mapper then
        // refills both fields from the row, dropping a typed address: keep what was typed, and
        // hand it over once more when it was refilled.
        const QString typed_label = ui->labelEdit->text();
        const QString typed_address = ui->addressEdit->text();
        // The answer is dropped on purpose: it clears a refusal left from before, so that the
        // check below speaks for this save alone.
        model->takeStoreRefused();
        bool submitted = mapper->submit();
        // Say the row holds address A and the user typed a new label and address B. The label is
        // stored first and the refill puts A back; A differs from B, so both typed texts are
        // restored and submitted again.
        if (submitted && ui->addressEdit->text() != typed_address) {
            ui->labelEdit->setText(typed_label);
            ui->addressEdit->setText(typed_address);
            submitted = mapper->submit();
        }
        // Asked after both submits, so a refusal in either one is caught.
        if (model->takeStoreRefused()) {
            // Nothing was stored: say so and keep what was typed.
            ui->labelEdit->setText(typed_label);
            ui->addressEdit->setText(typed_address);
            showStoreFailed();
            return false;
        }
        if (submitted) address = typed_address;
        break;
    }
    }
    return !address.isEmpty();
}

void EditAddressDialog::accept()
{
    if (!model) return;

    if (!saveCurrentRow()) {
        switch (model->getEditResult()) {
        case AddressTableModel::EditOk:
        case AddressTableModel::EditNoChanges:
            // Nothing to report: an unchanged entry is no error.
            break;
        case AddressTableModel::EditInvalidAddress:
            GUIUtil::ShowPlainMessage(QMessageBox::Warning, this, windowTitle(), tr("The entered address \"%1\" is not a valid Vorlent address.").arg(ui->addressEdit->text()),
                                      QMessageBox::Ok, QMessageBox::Ok);
            break;
        case AddressTableModel::EditDuplicateAddress:
            GUIUtil::ShowPlainMessage(QMessageBox::Warning, this, windowTitle(), getDuplicateAddressWarning(), QMessageBox::Ok, QMessageBox::Ok);
            break;
        case AddressTableModel::EditUnlockFailed:
            QMessageBox::critical(this, windowTitle(), tr("Could not unlock wallet."), QMessageBox::Ok, QMessageBox::Ok);
            break;
        case AddressTableModel::EditKeyGenerationFailed:
            QMessageBox::critical(this, windowTitle(), tr("New key generation failed."), QMessageBox::Ok, QMessageBox::Ok);
            break;
        case AddressTableModel::EditStoreFailed:
            showStoreFailed();
            break;
        }
        // The dialog stays open after each of these results, with its fields for another try.
        return;
    }

    // The mapper reports success whenever it could hand both fields over, whatever the model
    // answered: a refused edit (invalid or duplicate address) is read from the model and keeps
    // the dialog open with its fields, as a refused addition does.
    if (mode != AddSendingAddress) {
        switch (model->getEditResult()) {
        case AddressTableModel::EditInvalidAddress:
            GUIUtil::ShowPlainMessage(QMessageBox::Warning, this, windowTitle(), tr("The entered address \"%1\" is not a valid Vorlent address.").arg(ui->addressEdit->text()),
                                      QMessageBox::Ok, QMessageBox::Ok);
            return;
        case AddressTableModel::EditDuplicateAddress:
            GUIUtil::ShowPlainMessage(QMessageBox::Warning, this, windowTitle(), getDuplicateAddressWarning(), QMessageBox::Ok, QMessageBox::Ok);
            return;
        case AddressTableModel::EditStoreFailed:
            showStoreFailed();
            return;
        // An unchanged entry lands here too, so pressing Ok without an edit simply closes the
        // dialog.
        default:
            break;
        }
    }
    QDialog::accept();
}

void EditAddressDialog::showStoreFailed()
{
    GUIUtil::ShowRefusal(this, windowTitle(), tr("The wallet could not store the address book entry. Nothing was changed."), model->getEditError());
}

// Needs a model. The wording depends on the existing entry: one with the receiving purpose gets
// its own text when a sending address is added or changed, and other cases get the general one.
QString EditAddressDialog::getDuplicateAddressWarning() const
{
    const QString dup_address = ui->addressEdit->text();
    const QString existing_label = model->labelForAddress(dup_address);
    const auto existing_purpose = model->purposeForAddress(dup_address);

    if (existing_purpose == wallet::AddressPurpose::RECEIVE && (mode == AddSendingAddress || mode == ChangeSendingAddress)) {
        return tr("Address \"%1\" already exists as a receiving address with label \"%2\" and so cannot be added as a sending address.")
            .arg(dup_address)
            .arg(existing_label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".").arg(dup_address).arg(existing_label);
}

QString EditAddressDialog::getAddress() const
{
    return address;
}

// Sets the field and the stored address together, so getAddress returns this value even before a
// save.
void EditAddressDialog::setAddress(const QString& _address)
{
    this->address = _address;
    ui->addressEdit->setText(_address);
}
