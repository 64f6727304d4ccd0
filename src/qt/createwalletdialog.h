#ifndef VORLENT_QT_CREATEWALLETDIALOG_H
#define VORLENT_QT_CREATEWALLETDIALOG_H

#include <QDialog>

#include <memory>
#include <vector>

namespace interfaces {
class ExternalSigner;
} // namespace interfaces

namespace Ui {
class CreateWalletDialog;
} // namespace Ui

/** Collects a new wallet's name and options and keeps the options consistent: encryption
 *  excludes private-key-less and signer wallets, a signer needs disabled private keys and
 *  excludes encryption and blank, disabled private keys exclude encryption and blank. */
class CreateWalletDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    //! Called once before the dialog shows, with at most one signer.
    void setSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers);

    QString walletName() const;
    bool isEncryptWalletChecked() const;
    bool isDisablePrivateKeysChecked() const;
    bool isMakeBlankWalletChecked() const;
    bool isExternalSignerChecked() const;

private:
    Ui::CreateWalletDialog* ui;
    bool m_has_signers{false};
};

#endif // VORLENT_QT_CREATEWALLETDIALOG_H
