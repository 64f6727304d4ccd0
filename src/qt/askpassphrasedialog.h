#ifndef VORLENT_QT_ASKPASSPHRASEDIALOG_H
#define VORLENT_QT_ASKPASSPHRASEDIALOG_H

#include <support/allocators/secure.h>

#include <QDialog>
#include <QPointer>

#include <functional>

class WalletModel;
struct WalletCallOutcome;
namespace interfaces {
class Wallet;
} // namespace interfaces

namespace Ui {
class AskPassphraseDialog;
} // namespace Ui

/** Asks for wallet passphrases: to encrypt, unlock or re-key the wallet of the model, or only
 *  to hand one back (a new wallet's, a wallet's to be migrated). Every passphrase outside the
 *  fields is a secure string, and the fields are cleared once read and when the dialog goes.
 *
 *  Owned by its parent widget or the caller's stack (an activity deletes the ones it made);
 *  the wallet model and passphrase_out are borrowed and must outlive it. GUI thread only: it
 *  runs modal. The wallet calls of encrypting, unlocking and re-keying run on the model's
 *  passphrase thread while the dialog shows its busy row with its controls off, ignores OK,
 *  Cancel and closing, and the GUI goes on painting; the outcome's messages and the dialog's
 *  end follow on the GUI thread. The three passphrases of one OK are held by the call and
 *  its report, and wiped once both are done (dropped with the report when the dialog is gone).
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
    //! Ignored while the wallet works: the caller waits for the outcome.
    void reject() override;
    void setModel(WalletModel* model);

private:
    /** The wallet call off the GUI thread, the busy row showing busy_text meanwhile; report
     *  runs on the GUI thread once the call is done, with the controls back. */
    void runWalletCall(const QString& busy_text, std::function<bool(interfaces::Wallet&)> call,
                       std::function<void(const WalletCallOutcome&)> report);
    //! Controls off and the busy row shown with a text; back with an empty one.
    void setWorking(const QString& busy_text);

    Ui::AskPassphraseDialog* ui;
    Mode mode;
    WalletModel* model{nullptr};
    bool fCapsLock{false};
    SecureString* m_passphrase_out;
    bool m_working{false};
    //! The control that had the focus when the work began.
    QPointer<QWidget> m_focus_before;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;
};

#endif // VORLENT_QT_ASKPASSPHRASEDIALOG_H
