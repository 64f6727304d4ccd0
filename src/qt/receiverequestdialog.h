#ifndef VORLENT_QT_RECEIVEREQUESTDIALOG_H
#define VORLENT_QT_RECEIVEREQUESTDIALOG_H

#include <qt/sendcoinsrecipient.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class ReceiveRequestDialog;
} // namespace Ui

/** Shows one payment request: its QR code, URI, address and the fields it carries, with copy,
 *  save and show-on-device buttons. It only displays; nothing it does changes the wallet. */
class ReceiveRequestDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    void setModel(WalletModel* model);
    //! Needs the model set first.
    void setInfo(const SendCoinsRecipient& info);

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    Ui::ReceiveRequestDialog* ui;
    WalletModel* model{nullptr};
    SendCoinsRecipient info;
};

#endif // VORLENT_QT_RECEIVEREQUESTDIALOG_H
