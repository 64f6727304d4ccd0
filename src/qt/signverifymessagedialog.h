#ifndef VORLENT_QT_SIGNVERIFYMESSAGEDIALOG_H
#define VORLENT_QT_SIGNVERIFYMESSAGEDIALOG_H

#include <QDialog>

class PlatformStyle;
class WalletModel;

namespace Ui {
class SignVerifyMessageDialog;
} // namespace Ui

/** Signs a message with a key of one of the wallet's legacy addresses, and verifies anybody's
 *  signature; every outcome shows in the current tab's status label, never in a box. */
class SignVerifyMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SignVerifyMessageDialog(const PlatformStyle* platformStyle, QWidget* parent);
    ~SignVerifyMessageDialog() override;

    void setModel(WalletModel* model);
    void setAddress_SM(const QString& address);
    void setAddress_VM(const QString& address);

    void showTab_SM(bool fShow);
    void showTab_VM(bool fShow);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    Ui::SignVerifyMessageDialog* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;

    void setIcons();

private Q_SLOTS:
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();
};

#endif // VORLENT_QT_SIGNVERIFYMESSAGEDIALOG_H
