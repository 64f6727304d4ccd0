#ifndef VORLENT_QT_EDITADDRESSDIALOG_H
#define VORLENT_QT_EDITADDRESSDIALOG_H

#include <QDialog>

class AddressTableModel;

namespace Ui {
class EditAddressDialog;
} // namespace Ui

QT_BEGIN_NAMESPACE
class QDataWidgetMapper;
QT_END_NAMESPACE

/** Adds a sending address to the address book or edits an entry, through the address table
 *  model; a refused save keeps the dialog open with its fields. */
class EditAddressDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        AddSendingAddress = 0,
        ChangeReceivingAddress = 1,
        ChangeSendingAddress = 2,
    };

    explicit EditAddressDialog(Mode mode, QWidget* parent = nullptr);
    ~EditAddressDialog() override;

    void setModel(AddressTableModel* model);
    void loadRow(int row);

    QString getAddress() const;
    void setAddress(const QString& address);

public Q_SLOTS:
    void accept() override;

private:
    bool saveCurrentRow();
    QString getDuplicateAddressWarning() const;
    //! The box for an entry the wallet refused to store; the dialog stays open.
    void showStoreFailed();

    Ui::EditAddressDialog* ui;
    QDataWidgetMapper* mapper;
    Mode mode;
    AddressTableModel* model{nullptr};
    QString address;
};

#endif // VORLENT_QT_EDITADDRESSDIALOG_H
