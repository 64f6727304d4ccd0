#ifndef VORLENT_QT_ASKPASSPHRASEDIALOG_H
#define VORLENT_QT_ASKPASSPHRASEDIALOG_H

#include <support/allocators/secure.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class AskPassphraseDialog;
} // namespace Ui

/** Asks for wallet passphrases: to encrypt, unlock or re-key the wallet of the model, or only
 *  to hand one back (a new wallet's, a wallet's to be migrated). Every passphrase outside the
 *  fields is a secure string, and the fields are cleared once read and when the dialog goes.
 *
 *  Owned by its parent widget or the caller's stack (an activity deletes the ones it made);
 *  the wallet model and passphrase_out are borrowed and must outlive it. GUI thread only: it
 *  runs modal, and accept calls the wallet there, waiting for encryption or a re-key to end.
 *  Hears its fields' textChanged and the key events it filters for the Caps Lock warning;
 *  sends only the dialog's own signals, which the wallet view and the activities hear. */
class AskPassphraseDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        Encrypt = 0,
        Unlock = 1,
        ChangePassphrase = 2,
        UnlockForMigration = 3,
    };

    //! With passphrase_out, the passphrase is handed back there once accepted.
    explicit AskPassphraseDialog(Mode mode, QWidget* parent, SecureString* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    void accept() override;
    void setModel(WalletModel* model);

private:
    Ui::AskPassphraseDialog* ui;
    Mode mode;
    WalletModel* model{nullptr};
    bool fCapsLock{false};
    SecureString* m_passphrase_out;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;
};

#endif // VORLENT_QT_ASKPASSPHRASEDIALOG_H
