#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>

#include <QDebug>
#include <QTimer>

#include <cassert>
#include <utility>

WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model, const PlatformStyle* platform_style,
                         QObject* parent)
    : QObject(parent),
      m_wallet(std::move(wallet)),
      m_client_model(&client_model),
      m_node(client_model.node()),
      optionsModel(client_model.getOptionsModel()),
      timer(new QTimer(this))
{
    fHaveWatchOnly = m_wallet->haveWatchOnly();
    addressTableModel = new AddressTableModel(this);
    subscribeToCoreSignals();
}

WalletModel::~WalletModel()
{
    unsubscribeFromCoreSignals();
}

void WalletModel::startPollBalance()
{
    pollBalanceChanged();
    connect(timer, &QTimer::timeout, this, &WalletModel::timerTimeout);
    GUIUtil::ExceptionSafeConnect(this, &WalletModel::timerTimeout, this, &WalletModel::pollBalanceChanged);
    timer->start(MODEL_UPDATE_DELAY_MS);
}

void WalletModel::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    if (!m_client_model) timer->stop();
}

void WalletModel::updateStatus()
{
    if (getEncryptionStatus() != Unencrypted) Q_EMIT encryptionStatusChanged();
}

void WalletModel::pollBalanceChanged()
{
    // A tick with the same tip and no transaction change asks the wallet nothing.
    const uint256 tip = m_client_model ? m_client_model->getBestBlockHash() : uint256{};
    if (!fForceCheckBalanceChanged && tip == m_cached_last_update_tip) return;

    // Never wait for a busy wallet on the GUI thread: the next tick tries again.
    interfaces::WalletBalances new_balances;
    uint256 block_hash;
    if (!m_wallet->tryGetBalances(new_balances, block_hash)) return;

    // The tip moved but the wallet has not caught up with it yet.
    if (!fForceCheckBalanceChanged && block_hash == m_cached_last_update_tip) return;

    fForceCheckBalanceChanged = false;
    m_cached_last_update_tip = block_hash;
    checkBalanceChanged(new_balances);
}

void WalletModel::checkBalanceChanged(const interfaces::WalletBalances& new_balances)
{
    if (new_balances.amountsDiffer(m_cached_balances)) {
        m_cached_balances = new_balances;
        Q_EMIT balanceChanged(new_balances);
    }
}

void WalletModel::updateTransaction()
{
    fForceCheckBalanceChanged = true;
}

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
{
    if (addressTableModel) addressTableModel->updateEntry(address, label, isMine, purpose, status);
}

void WalletModel::updateWatchOnlyFlag(bool fHaveWatchonly)
{
    fHaveWatchOnly = fHaveWatchonly;
    Q_EMIT notifyWatchonlyChanged(fHaveWatchonly);
}

bool WalletModel::validateAddress(const QString& address) const
{
    return IsValidDestinationString(address.toStdString());
}

WalletModel::EncryptionStatus WalletModel::getEncryptionStatus() const
{
    if (!m_wallet->isCrypted()) return m_wallet->privateKeysDisabled() ? NoPrivateKeys : Unencrypted;
    return m_wallet->isLocked() ? Locked : Unlocked;
}

bool WalletModel::setWalletEncrypted(const SecureString& passphrase)
{
    return m_wallet->encryptWallet(passphrase);
}

bool WalletModel::setWalletLocked(bool locked, const SecureString& passphrase)
{
    if (locked) return m_wallet->lock();
    return m_wallet->unlock(passphrase);
}

bool WalletModel::changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    m_wallet->lock(); // the change needs the old passphrase, not a key left in memory
    return m_wallet->changeWalletPassphrase(old_passphrase, new_passphrase);
}

// Handlers of the wallet's notifications. They run on whatever thread changed the wallet and
// touch nothing of the model: each only posts a call to it by name.
static void NotifyUnload(WalletModel* walletModel)
{
    qDebug() << "NotifyUnload";
    bool invoked = QMetaObject::invokeMethod(walletModel, "unload");
    assert(invoked);
}

static void NotifyKeyStoreStatusChanged(WalletModel* walletmodel)
{
    qDebug() << "NotifyKeyStoreStatusChanged";
    bool invoked = QMetaObject::invokeMethod(walletmodel, "updateStatus", Qt::QueuedConnection);
    assert(invoked);
}

static void NotifyAddressBookChanged(WalletModel* walletmodel, const CTxDestination& address, const std::string& label, bool isMine,
                                     wallet::AddressPurpose purpose, ChangeType status)
{
    const QString strAddress = QString::fromStdString(EncodeDestination(address));
    const QString strLabel = QString::fromStdString(label);
    qDebug() << "NotifyAddressBookChanged: " + strAddress + " " + strLabel + " isMine=" + QString::number(isMine) +
                    " purpose=" + QString::number(static_cast<int>(purpose)) + " status=" + QString::number(status);
    bool invoked = QMetaObject::invokeMethod(walletmodel, "updateAddressBook", Q_ARG(QString, strAddress), Q_ARG(QString, strLabel),
                                             Q_ARG(bool, isMine), Q_ARG(wallet::AddressPurpose, purpose), Q_ARG(int, status));
    assert(invoked);
}

static void NotifyTransactionChanged(WalletModel* walletmodel, const uint256&, ChangeType)
{
    bool invoked = QMetaObject::invokeMethod(walletmodel, "updateTransaction", Qt::QueuedConnection);
    assert(invoked);
}

static void ShowProgress(WalletModel* walletmodel, const std::string& title, int nProgress)
{
    bool invoked = QMetaObject::invokeMethod(walletmodel, "showProgress", Qt::QueuedConnection,
                                             Q_ARG(QString, QString::fromStdString(title)), Q_ARG(int, nProgress));
    assert(invoked);
}

static void NotifyWatchonlyChanged(WalletModel* walletmodel, bool fHaveWatchonly)
{
    bool invoked = QMetaObject::invokeMethod(walletmodel, "updateWatchOnlyFlag", Qt::QueuedConnection, Q_ARG(bool, fHaveWatchonly));
    assert(invoked);
}

static void NotifyCanGetAddressesChanged(WalletModel* walletmodel)
{
    bool invoked = QMetaObject::invokeMethod(walletmodel, "canGetAddressesChanged");
    assert(invoked);
}

void WalletModel::subscribeToCoreSignals()
{
    m_handler_unload = m_wallet->handleUnload([this] { NotifyUnload(this); });
    m_handler_status_changed = m_wallet->handleStatusChanged([this] { NotifyKeyStoreStatusChanged(this); });
    m_handler_address_book_changed = m_wallet->handleAddressBookChanged(
        [this](const CTxDestination& address, const std::string& label, bool is_mine, wallet::AddressPurpose purpose, ChangeType status) {
            NotifyAddressBookChanged(this, address, label, is_mine, purpose, status);
        });
    m_handler_transaction_changed = m_wallet->handleTransactionChanged(
        [this](const uint256& hash, ChangeType status) { NotifyTransactionChanged(this, hash, status); });
    m_handler_show_progress = m_wallet->handleShowProgress([this](const std::string& title, int progress) { ShowProgress(this, title, progress); });
    m_handler_watch_only_changed = m_wallet->handleWatchOnlyChanged([this](bool have_watch_only) { NotifyWatchonlyChanged(this, have_watch_only); });
    m_handler_can_get_addrs_changed = m_wallet->handleCanGetAddressesChanged([this] { NotifyCanGetAddressesChanged(this); });
}

void WalletModel::unsubscribeFromCoreSignals()
{
    // Disconnect all first, so that no handler posts to a model being torn down; then release
    // them, the unload handler last but before the wallet interface it must not outlive.
    for (auto* handler : {&m_handler_unload, &m_handler_status_changed, &m_handler_address_book_changed, &m_handler_transaction_changed,
                          &m_handler_show_progress, &m_handler_watch_only_changed, &m_handler_can_get_addrs_changed}) {
        (*handler)->disconnect();
    }
    m_handler_can_get_addrs_changed.reset();
    m_handler_watch_only_changed.reset();
    m_handler_show_progress.reset();
    m_handler_transaction_changed.reset();
    m_handler_address_book_changed.reset();
    m_handler_status_changed.reset();
    m_handler_unload.reset();
}

WalletModel::UnlockContext WalletModel::requestUnlock()
{
    // A wallet without private keys has nothing to unlock.
    if (m_wallet->privateKeysDisabled()) return UnlockContext(this, /*valid=*/true, /*relock=*/false);

    const bool was_locked = getEncryptionStatus() == Locked;
    if (was_locked) Q_EMIT requireUnlock(); // the receiver runs the passphrase dialog before returning
    const bool valid = getEncryptionStatus() != Locked;
    return UnlockContext(this, valid, was_locked);
}

WalletModel::UnlockContext::UnlockContext(WalletModel* _wallet, bool _valid, bool _relock)
    : wallet(_wallet), valid(_valid), relock(_relock)
{
}

WalletModel::UnlockContext::~UnlockContext()
{
    if (valid && relock && wallet) wallet->setWalletLocked(true);
}

WalletModel::UnlockContext::UnlockContext(UnlockContext&& other) noexcept
    : wallet(std::exchange(other.wallet, nullptr)), valid(other.valid), relock(std::exchange(other.relock, false))
{
}

WalletModel::UnlockContext& WalletModel::UnlockContext::operator=(UnlockContext&& other) noexcept
{
    if (this != &other) {
        if (valid && relock && wallet) wallet->setWalletLocked(true);
        wallet = std::exchange(other.wallet, nullptr);
        valid = other.valid;
        relock = std::exchange(other.relock, false);
    }
    return *this;
}

QString WalletModel::getWalletName() const
{
    return QString::fromStdString(m_wallet->getWalletName());
}

QString WalletModel::getDisplayName() const
{
    return GUIUtil::WalletDisplayName(getWalletName());
}

bool WalletModel::isMultiwallet() const
{
    return m_node.walletLoader().getWallets().size() > 1;
}

void WalletModel::refresh(bool pk_hash_only)
{
    addressTableModel = new AddressTableModel(this, pk_hash_only);
}

uint256 WalletModel::getLastBlockProcessed() const
{
    return m_client_model ? m_client_model->getBestBlockHash() : uint256{};
}

bool WalletModel::isWalletEnabled()
{
    return !gArgs.GetBoolArg("-disablewallet", false);
}
