#ifndef VORLENT_QT_WALLETCONTROLLER_H
#define VORLENT_QT_WALLETCONTROLLER_H

#include <qt/sendcoinsrecipient.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <threadsafety.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AskPassphraseDialog;
class ClientModel;
class CreateWalletDialog;
class PlatformStyle;
class WalletModel;
class QThread;
class QWidget;

namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

/** The GUI's registry of open wallets: one WalletModel, on the GUI thread, for every wallet
 *  the node loads, whoever loaded it. Owns the activity thread "qt-walletctrl" on which the
 *  wallet activities make their blocking wallet-loader calls.
 *
 *  Owns the listed models as children (a model leaves the list, then is deleted, when it sends
 *  unload; while a dialog other than a progress dialog is modal this waits for the dialog to
 *  close), the activity thread with its worker, and the wallet-loader's load handler. The
 *  client model is borrowed. m_wallets is read and written from the GUI thread, the activity
 *  thread and the loader's notification thread, hence m_mutex; it is never held while waiting
 *  for the GUI thread.
 *
 *  Hears the node's load notifications, each model's unload and coinsSent. Sends walletAdded
 *  once per model on the thread that listed it, walletRemoved on the GUI thread just before the
 *  model goes, and coinsSent passed on from the models. */
class WalletController : public QObject
{
    Q_OBJECT

    void removeAndDeleteWallet(WalletModel* wallet_model) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    ~WalletController() override;

    //! Wallet name to (open, database format), in name order.
    std::map<std::string, std::pair<bool, std::string>> listWalletDir() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    void closeWallet(WalletModel* wallet_model, QWidget* parent = nullptr);
    void closeAllWallets(QWidget* parent = nullptr) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The model of the wallet, made and listed when there is none; any thread. A wallet
     *  already listed keeps its model, and the given interface is left to the caller. */
    WalletModel* getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    //! Delay of the creation's wallet call and of its report, so that the progress dialog
    //! is seen; tests set it to 0.
    static int g_create_delay_ms;

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);
    void coinsSent(WalletModel* wallet_model, SendCoinsRecipient recipient, QByteArray transaction);

private:
    QThread* const m_activity_thread;
    QObject* const m_activity_worker;
    ClientModel& m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* const m_platform_style;
    mutable Mutex m_mutex;
    std::vector<WalletModel*> m_wallets GUARDED_BY(m_mutex);
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
    //! The wallets the GUI is closing (GUI thread), each with the widget that asked: the
    //! warning of a release that could not write the file is shown over it.
    std::map<std::string, QPointer<QWidget>> m_closing;

    friend class WalletControllerActivity;
};

/** One user request about wallets: its dialogs and progress on the GUI thread, the blocking
 *  wallet-loader call on the controller's activity thread, then one report; an activity that
 *  emits finished deletes itself.
 *
 *  A child of the controller, which outlives it; made and driven on the GUI thread. Owns its
 *  dialogs (the create activity deletes the two it made; the progress dialog deletes itself
 *  when it closes on finished), never the model it reports, which belongs to the controller.
 *  The loader call runs as a task posted to the controller's worker on the activity thread;
 *  that task writes m_wallet_model and the messages, then posts finish back to the activity
 *  (queued, with the activity as context), so the GUI thread reads them only after the task
 *  is done. The node and the parent widget are borrowed.
 *
 *  Hears its own dialogs' accepted and rejected. Sends created, opened, restored or migrated
 *  with the model when a wallet came of it, then finished; a migration the user abandons at
 *  one of its questions deletes itself without a signal. */
class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~WalletControllerActivity() override = default;

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& node() const { return m_wallet_controller->m_node; }
    QObject* worker() const { return m_wallet_controller->m_activity_worker; }

    /** The activity's progress window; a name given fills the text's "%1", elided in the middle
     *  to a line the window can show, whole in its tool tip. */
    void showProgressDialog(const QString& title_text, const QString& label_text, bool show_minimized = false, const QString& name = {});
    //! On the activity thread: the made wallet's model, or the call's error.
    void takeWallet(util::Result<std::unique_ptr<interfaces::Wallet>> wallet);
    //! The critical box of the error, else the warning box of the warnings; false when neither.
    bool showErrorOrWarnings(const QString& error_title, const QString& warning_title);

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
    WalletModel* m_wallet_model{nullptr};
    bilingual_str m_error_message;
    std::vector<bilingual_str> m_warning_message;
};

class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;

    void create();

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void askPassphrase();
    void createWallet();
    void finish();

    SecureString m_passphrase;
    CreateWalletDialog* m_create_wallet_dialog{nullptr};
    AskPassphraseDialog* m_passphrase_dialog{nullptr};
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    void open(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void finish();
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    LoadWalletsActivity(WalletController* wallet_controller, QWidget* parent_widget);

    void load(bool show_loading_minimized);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    RestoreWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    void restore(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);

private:
    void finish();
};

class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    MigrateWalletActivity(WalletController* wallet_controller, QWidget* parent) : WalletControllerActivity(wallet_controller, parent) {}

    void migrate(const std::string& name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);

private:
    QString m_success_message;

    void finish();
};

#endif // VORLENT_QT_WALLETCONTROLLER_H
