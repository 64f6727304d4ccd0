#include <qt/walletcontroller.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <util/string.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cassert>
#include <stdexcept>

int WalletController::g_create_delay_ms{500};

namespace {
bilingual_str JoinMessages(const std::vector<bilingual_str>& messages, const bilingual_str& separator)
{
    return util::Join(messages, separator, [](const bilingual_str& m) { return m; });
}
} // namespace

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent),
      m_activity_thread(new QThread(this)),
      m_activity_worker(new QObject),
      m_client_model(client_model),
      m_node(client_model.node()),
      m_platform_style(platform_style)
{
    m_handler_load_wallet = m_node.walletLoader().handleLoadWallet([this](std::unique_ptr<interfaces::Wallet> wallet) {
        getOrCreateWallet(std::move(wallet)); // an interface not taken dies here
    });

    m_activity_worker->moveToThread(m_activity_thread);
    m_activity_thread->start();
    QTimer::singleShot(0, m_activity_worker, []() { util::ThreadRename("qt-walletctrl"); });
}

// Models still listed go with the controller as its children.
WalletController::~WalletController()
{
    m_activity_thread->quit();
    m_activity_thread->wait();
    delete m_activity_worker;
}

std::map<std::string, std::pair<bool, std::string>> WalletController::listWalletDir() const
{
    std::lock_guard lock{m_mutex};
    std::map<std::string, std::pair<bool, std::string>> wallets;
    for (const auto& [name, format] : m_node.walletLoader().listWalletDir()) wallets[name] = std::make_pair(false, format);
    for (WalletModel* wallet_model : m_wallets) {
        const auto it = wallets.find(wallet_model->wallet().getWalletName());
        if (it != wallets.end()) it->second.first = true;
    }
    return wallets;
}

void WalletController::closeWallet(WalletModel* wallet_model, QWidget* parent)
{
    QMessageBox box(parent);
    box.setWindowTitle(tr("Close wallet"));
    box.setText(tr("Are you sure you wish to close the wallet <i>%1</i>?").arg(GUIUtil::HtmlEscape(wallet_model->getDisplayName())));
    box.setInformativeText(tr("Closing the wallet for too long can result in having to resync the entire chain if pruning is enabled."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes) return;

    // The node's unload notification takes the model off the list.
    m_closing[wallet_model->wallet().getWalletName()] = parent;
    wallet_model->wallet().remove();
}

void WalletController::closeAllWallets(QWidget* parent)
{
    QMessageBox::StandardButton button = QMessageBox::question(parent, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
                                                               QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
    if (button != QMessageBox::Yes) return;

    std::lock_guard lock{m_mutex};
    for (WalletModel* wallet_model : m_wallets) {
        m_closing[wallet_model->wallet().getWalletName()] = parent;
        wallet_model->wallet().remove();
    }
}

WalletModel* WalletController::getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet)
{
    WalletModel* wallet_model;
    {
        std::lock_guard lock{m_mutex};

        // One model per wallet: the activity that loaded it and the load notification both come here.
        if (!m_wallets.empty()) {
            const std::string name = wallet->getWalletName();
            for (WalletModel* wallet_model : m_wallets) {
                if (wallet_model->wallet().getWalletName() == name) return wallet_model;
            }
        }

        wallet_model = new WalletModel(std::move(wallet), m_client_model, m_platform_style, nullptr);
        wallet_model->moveToThread(thread());
        m_wallets.push_back(wallet_model);
    }
    // The lock is released before the parent hand-over waits for the GUI thread, which may
    // itself be waiting for the lock (listWalletDir, closeAllWallets, a removal): listed
    // first, the model cannot get a twin meanwhile.
    QMetaObject::invokeMethod(this, [wallet_model, this] { wallet_model->setParent(this); }, GUIUtil::blockingGUIThreadConnection());

    const bool called = QMetaObject::invokeMethod(wallet_model, "startPollBalance");
    assert(called);

    connect(
        wallet_model, &WalletModel::unload, this,
        [this, wallet_model] {
            // Defer while a dialog other than a progress dialog is modal: it may hold the model.
            QWidget* active_dialog = QApplication::activeModalWidget();
            if (active_dialog && dynamic_cast<QProgressDialog*>(active_dialog) == nullptr) {
                connect(qApp, &QApplication::focusWindowChanged, wallet_model, [this, wallet_model]() {
                    if (!QApplication::activeModalWidget()) removeAndDeleteWallet(wallet_model);
                }, Qt::QueuedConnection);
            } else {
                removeAndDeleteWallet(wallet_model);
            }
        },
        Qt::QueuedConnection);

    connect(wallet_model, &WalletModel::coinsSent, this, &WalletController::coinsSent);

    Q_EMIT walletAdded(wallet_model);
    return wallet_model;
}

void WalletController::removeAndDeleteWallet(WalletModel* wallet_model)
{
    {
        std::lock_guard lock{m_mutex};
        m_wallets.erase(std::remove(m_wallets.begin(), m_wallets.end(), wallet_model), m_wallets.end());
    }
    const std::string name{wallet_model->wallet().getWalletName()};
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
    const auto closing = m_closing.find(name);
    if (closing == m_closing.end()) return;
    QPointer<QWidget> parent{closing->second};
    m_closing.erase(closing);
    // The model held the wallet; another holder may still, so the wait for its release (and
    // for the warning of a file that could not be written) is the activity thread's.
    QMetaObject::invokeMethod(m_activity_worker, [this, name, parent] {
        const std::vector<bilingual_str> warnings{m_node.walletLoader().waitForRelease(name)};
        if (warnings.empty()) return;
        QMetaObject::invokeMethod(
            this, [parent, warnings] {
                GUIUtil::ShowPlainMessage(QMessageBox::Warning, parent, tr("Close wallet"), QString::fromStdString(JoinMessages(warnings, Untranslated("\n")).translated));
            },
            Qt::QueuedConnection);
    });
}

WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject(wallet_controller), m_wallet_controller(wallet_controller), m_parent_widget(parent_widget)
{
    connect(this, &WalletControllerActivity::finished, this, &QObject::deleteLater);
}

void WalletControllerActivity::showProgressDialog(const QString& title_text, const QString& label_text, bool show_minimized, const QString& name)
{
    auto progress_dialog = new QProgressDialog(m_parent_widget);
    progress_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &WalletControllerActivity::finished, progress_dialog, &QWidget::close);

    progress_dialog->setWindowTitle(title_text);
    if (name.isNull()) {
        progress_dialog->setLabelText(label_text);
    } else {
        // The name is shown bold; a long one would make the window as wide as the name.
        QFont bold = progress_dialog->font();
        bold.setBold(true);
        const int max_width = GUIUtil::TextWidth(QFontMetrics(bold), QString(40, 'x'));
        progress_dialog->setLabelText(label_text.arg(QFontMetrics(bold).elidedText(name, Qt::ElideMiddle, max_width).toHtmlEscaped()));
        progress_dialog->setToolTip(GUIUtil::PlainToolTip(name));
    }
    progress_dialog->setRange(0, 0);
    progress_dialog->setCancelButton(nullptr);
    progress_dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::PolishProgressDialog(progress_dialog);
    progress_dialog->setValue(0);
    if (show_minimized) progress_dialog->showMinimized();
}

void WalletControllerActivity::takeWallet(util::Result<std::unique_ptr<interfaces::Wallet>> wallet)
{
    if (wallet) {
        m_wallet_model = m_wallet_controller->getOrCreateWallet(std::move(*wallet));
    } else {
        m_error_message = util::ResultErrorString(wallet);
    }
}

bool WalletControllerActivity::showErrorOrWarnings(const QString& error_title, const QString& warning_title)
{
    if (!m_error_message.empty()) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, m_parent_widget, error_title, QString::fromStdString(m_error_message.translated));
    } else if (!m_warning_message.empty()) {
        GUIUtil::ShowPlainMessage(QMessageBox::Warning, m_parent_widget, warning_title, QString::fromStdString(JoinMessages(m_warning_message, Untranslated("\n")).translated));
    } else {
        return false;
    }
    return true;
}

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
    m_passphrase.reserve(1024);
}

CreateWalletActivity::~CreateWalletActivity()
{
    delete m_create_wallet_dialog;
    delete m_passphrase_dialog;
}

void CreateWalletActivity::askPassphrase()
{
    m_passphrase_dialog = new AskPassphraseDialog(AskPassphraseDialog::Encrypt, m_parent_widget, &m_passphrase);
    m_passphrase_dialog->setWindowModality(Qt::ApplicationModal);
    m_passphrase_dialog->show();

    connect(m_passphrase_dialog, &QObject::destroyed, [this] { m_passphrase_dialog = nullptr; });
    connect(m_passphrase_dialog, &QDialog::accepted, [this] { createWallet(); });
    connect(m_passphrase_dialog, &QDialog::rejected, [this] { Q_EMIT finished(); });
}

void CreateWalletActivity::createWallet()
{
    showProgressDialog(tr("Create Wallet"),
                       //: Descriptive text of the create wallet progress window which indicates to the user which wallet is currently being created.
                       tr("Creating Wallet <b>%1</b>…"), /*show_minimized=*/false, m_create_wallet_dialog->walletName());

    const std::string name = m_create_wallet_dialog->walletName().toStdString();
    uint64_t flags = uint64_t{1} << 34; // descriptor_wallet
    if (m_create_wallet_dialog->isDisablePrivateKeysChecked()) flags |= uint64_t{1} << 32; // disable_private_keys
    if (m_create_wallet_dialog->isMakeBlankWalletChecked()) flags |= uint64_t{1} << 33;    // blank
    if (m_create_wallet_dialog->isExternalSignerChecked()) flags |= uint64_t{1} << 35;     // external_signer

    QTimer::singleShot(WalletController::g_create_delay_ms, worker(), [this, name, flags] {
        takeWallet(node().walletLoader().createWallet(name, m_passphrase, flags, m_warning_message));
        QTimer::singleShot(WalletController::g_create_delay_ms, this, &CreateWalletActivity::finish);
    });
}

void CreateWalletActivity::finish()
{
    showErrorOrWarnings(tr("Create wallet failed"), tr("Create wallet warning"));
    if (m_wallet_model) Q_EMIT created(m_wallet_model);
    Q_EMIT finished();
}

void CreateWalletActivity::create()
{
    m_create_wallet_dialog = new CreateWalletDialog(m_parent_widget);

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
    try {
        signers = node().listExternalSigners();
    } catch (const std::runtime_error& e) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, tr("Can't list signers"), e.what());
    }
    if (signers.size() > 1) {
        QMessageBox::critical(nullptr, tr("Too many external signers found"),
                              QString::fromStdString("More than one external signer found. Please connect only one at a time."));
        signers.clear();
    }
    m_create_wallet_dialog->setSigners(signers);

    m_create_wallet_dialog->setWindowModality(Qt::ApplicationModal);
    m_create_wallet_dialog->show();

    connect(m_create_wallet_dialog, &QObject::destroyed, [this] { m_create_wallet_dialog = nullptr; });
    connect(m_create_wallet_dialog, &QDialog::rejected, [this] { Q_EMIT finished(); });
    connect(m_create_wallet_dialog, &QDialog::accepted, [this] {
        if (m_create_wallet_dialog->isEncryptWalletChecked()) {
            askPassphrase();
        } else {
            createWallet();
        }
    });
}

OpenWalletActivity::OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
}

void OpenWalletActivity::finish()
{
    showErrorOrWarnings(tr("Open wallet failed"), tr("Open wallet warning"));
    if (m_wallet_model) Q_EMIT opened(m_wallet_model);
    Q_EMIT finished();
}

void OpenWalletActivity::open(const std::string& path)
{
    const QString name = GUIUtil::WalletDisplayName(path);
    showProgressDialog(
        //: Title of window indicating the progress of opening of a wallet.
        tr("Open Wallet"),
        //: Descriptive text of the open wallet progress window which indicates to the user which wallet is currently being opened.
        tr("Opening Wallet <b>%1</b>…"), /*show_minimized=*/false, name);

    QTimer::singleShot(0, worker(), [this, path] {
        takeWallet(node().walletLoader().loadWallet(path, m_warning_message));
        QTimer::singleShot(0, this, &OpenWalletActivity::finish);
    });
}

LoadWalletsActivity::LoadWalletsActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
}

void LoadWalletsActivity::load(bool show_loading_minimized)
{
    showProgressDialog(
        //: Title of progress window which is displayed when wallets are being loaded.
        tr("Load Wallets"),
        //: Descriptive text of the load wallets progress window which indicates to the user that wallets are currently being loaded.
        tr("Loading wallets…"),
        /*show_minimized=*/show_loading_minimized);

    QTimer::singleShot(0, worker(), [this] {
        for (auto& wallet : node().walletLoader().getWallets()) m_wallet_controller->getOrCreateWallet(std::move(wallet));
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(); });
    });
}

RestoreWalletActivity::RestoreWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
}

void RestoreWalletActivity::restore(const fs::path& backup_file, const std::string& wallet_name)
{
    const QString name = QString::fromStdString(wallet_name);
    showProgressDialog(
        //: Title of progress window which is displayed when wallets are being restored.
        tr("Restore Wallet"),
        //: Descriptive text of the restore wallets progress window which indicates to the user that wallets are currently being restored.
        tr("Restoring Wallet <b>%1</b>…"), /*show_minimized=*/false, name);

    QTimer::singleShot(0, worker(), [this, backup_file, wallet_name] {
        takeWallet(node().walletLoader().restoreWallet(backup_file, wallet_name, m_warning_message));
        QTimer::singleShot(0, this, &RestoreWalletActivity::finish);
    });
}

void RestoreWalletActivity::finish()
{
    if (!showErrorOrWarnings(tr("Restore wallet failed"), tr("Restore wallet warning"))) {
        QMessageBox::information(m_parent_widget, tr("Restore wallet message"), QString::fromStdString(Untranslated("Wallet restored successfully \n").translated));
    }
    if (m_wallet_model) Q_EMIT restored(m_wallet_model);
    Q_EMIT finished();
}

void MigrateWalletActivity::migrate(const std::string& name)
{
    // Warn the user about migration
    QMessageBox box(m_parent_widget);
    box.setWindowTitle(tr("Migrate wallet"));
    box.setText(tr("Are you sure you wish to migrate the wallet <i>%1</i>?").arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(name))));
    box.setInformativeText(tr("Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
                              "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
                              "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
                              "The migration process will create a backup of the wallet before migrating. This backup file will be named "
                              "<wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of "
                              "an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    // An abandoned migration is released at once, and says nothing: no signal could be waited for.
    if (box.exec() != QMessageBox::Yes) {
        deleteLater();
        return;
    }

    // One string for the worker and this thread, in secure memory however short: a copy in
    // the posted task would sit in the string's inline storage, never wiped.
    auto passphrase = std::make_shared<SecureString>();
    passphrase->reserve(1024);
    if (node().walletLoader().isEncrypted(name)) {
        // Only collects the passphrase; the migration checks it.
        AskPassphraseDialog dlg(AskPassphraseDialog::UnlockForMigration, m_parent_widget, passphrase.get());
        if (dlg.exec() == QDialog::Rejected) {
            deleteLater();
            return;
        }
    }

    //: Descriptive text of the migrate wallet progress window which indicates to the user that wallets are currently being migrated.
    showProgressDialog(tr("Migrate Wallet"), tr("Migrating Wallet <b>%1</b>…"), /*show_minimized=*/false, QString::fromStdString(name));

    QTimer::singleShot(0, worker(), [this, name, passphrase] {
        auto res{node().walletLoader().migrateWallet(name, *passphrase)};
        if (res) {
            // A migration may leave no main wallet; its name is then the one migrated.
            const std::string migrated_name = res->wallet ? res->wallet->getWalletName() : name;
            m_success_message = tr("The wallet '%1' was migrated successfully.")
                                    .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(migrated_name)));
            if (res->watchonly_wallet_name) {
                m_success_message += QChar(' ') + tr("Watchonly scripts have been migrated to a new wallet named '%1'.")
                                                      .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(res->watchonly_wallet_name.value())));
            }
            if (res->solvables_wallet_name) {
                m_success_message += QChar(' ') + tr("Solvable but not watched scripts have been migrated to a new wallet named '%1'.")
                                                      .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(res->solvables_wallet_name.value())));
            }
            if (res->wallet) m_wallet_model = m_wallet_controller->getOrCreateWallet(std::move(res->wallet));
        } else {
            m_error_message = util::ResultErrorString(res);
        }
        QTimer::singleShot(0, this, &MigrateWalletActivity::finish);
    });
}

void MigrateWalletActivity::finish()
{
    if (!m_error_message.empty()) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, m_parent_widget, tr("Migration failed"), QString::fromStdString(m_error_message.translated));
    } else {
        // Rich text: the names in it are escaped, and a text with no tag would show them so.
        QMessageBox box{QMessageBox::Information, tr("Migration Successful"), m_success_message, QMessageBox::Ok, m_parent_widget};
        box.setTextFormat(Qt::RichText);
        box.exec();
    }
    if (m_wallet_model) Q_EMIT migrated(m_wallet_model);
    Q_EMIT finished();
}
