/*
 * Bridges one wallet interface to the GUI. Wallet notifications arrive on whatever thread changed
 * the wallet, and static handlers turn each into a call to the model by name, whose slots refresh
 * tables or emit signals. Balances are polled: a timer tick asks the wallet only when the tip
 * moved or a transaction change raised the force flag. A payment goes through prepareTransaction,
 * then sendCoins with the same transaction object; bumpFee takes a replacement from question to
 * commit. runOffGuiThread runs slow wallet calls on a worker thread made on first use.
 */
#include <qt/walletmodel.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/optionsmodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlentunits.h>
#include <qt/walletmodeltransaction.h>
#include <script/interpreter.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>

#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cassert>
#include <stdexcept>
#include <utility>

// The tables are given this model while it is still being built, so the wallet interface and the
// options model are set ahead of them, in the initializer list. Subscribing comes last: from then
// on notifications can arrive, and the tables they update already exist.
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
    transactionTableModel = new TransactionTableModel(platform_style, this);
    recentRequestsTableModel = new RecentRequestsTableModel(this);
    subscribeToCoreSignals();
}

WalletModel::~WalletModel()
{
    // A passphrase call still running ends first: it posts its outcome to this model. One not
    // started is dropped with the worker, and its passphrases wiped.
    if (m_passphrase_thread) {
        // quit lets the event now running finish and then ends the thread's loop; wait blocks
        // until the thread has ended, so the worker can be deleted from this one. The worker has
        // no parent that would free it.
        m_passphrase_thread->quit();
        m_passphrase_thread->wait();
        delete m_passphrase_worker;
    }
    unsubscribeFromCoreSignals();
    // Its wallet registrations go before the wallet interface it calls does.
    delete transactionTableModel;
    transactionTableModel = nullptr;
}

// Polls at once, then on every tick, which is relayed through the model's own timerTimeout signal.
// Call it once per model, because each call adds both connections again: after a second call one
// tick would emit timerTimeout twice, and each emission would poll twice, four polls in all.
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
    // Setting a client model again later does not restart the timer.
    if (!m_client_model) timer->stop();
}

void WalletModel::updateStatus()
{
    if (getEncryptionStatus() != Unencrypted) Q_EMIT encryptionStatusChanged();
}

// A tick gets through for one of two reasons: a tip other than the block the last balances were
// read at, or the force flag. Flag and cached block change only once balances were obtained, so a
// tick that finds the wallet busy loses nothing.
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
    // The wallet's own block is kept, not the node's tip: if the tip is block 101 and the wallet
    // answered for 100, the next tick still sees a difference and asks again.
    m_cached_last_update_tip = block_hash;
    checkBalanceChanged(new_balances);
    if (transactionTableModel) transactionTableModel->updateConfirmations();
}

void WalletModel::checkBalanceChanged(const interfaces::WalletBalances& new_balances)
{
    if (new_balances.amountsDiffer(m_cached_balances)) {
        // Cached before the signal, so that a receiver calling getAvailableBalance sees the new
        // amounts.
        m_cached_balances = new_balances;
        Q_EMIT balanceChanged(new_balances);
    }
}

void WalletModel::updateTransaction()
{
    // Only raises the flag, so a burst of 500 transaction changes between two ticks costs one
    // balance query.
    fForceCheckBalanceChanged = true;
}

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status)
{
    if (addressTableModel) addressTableModel->updateEntry(address, label, isMine, purpose, status);
    // The tables from makeAddressTable belong to other owners and may be gone by now. Their null
    // entries are erased first, which is why the loop below needs no test.
    std::erase_if(m_own_address_tables, [](const QPointer<AddressTableModel>& table) { return table.isNull(); });
    for (const QPointer<AddressTableModel>& table : m_own_address_tables) table->updateEntry(address, label, isMine, purpose, status);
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
    // Encryption is tested first: a wallet without private keys reports NoPrivateKeys only when it
    // is not encrypted, and Locked or Unlocked otherwise.
    if (!m_wallet->isCrypted()) return m_wallet->privateKeysDisabled() ? NoPrivateKeys : Unencrypted;
    return m_wallet->isLocked() ? Locked : Unlocked;
}

bool WalletModel::setWalletEncrypted(const SecureString& passphrase)
{
    return m_wallet->encryptWallet(passphrase).has_value();
}

bool WalletModel::setWalletLocked(bool locked, const SecureString& passphrase)
{
    if (locked) return m_wallet->lock();
    return m_wallet->unlock(passphrase);
}

util::Result<bool> WalletModel::changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    return ChangePassphrase(*m_wallet, old_passphrase, new_passphrase);
}

// Works on the interface alone, so it can also run as a call given to runOffGuiThread, which
// receives just that. The wallet is asked to lock before the change and the answer is not looked
// at: the caller gets the result of the change.
util::Result<bool> WalletModel::ChangePassphrase(interfaces::Wallet& wallet, const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    wallet.lock();
    return wallet.changeWalletPassphrase(old_passphrase, new_passphrase);
}

// An exception the call threw on the worker thread surfaces here, on the thread that asks for the
// value, so a done callback that reads it has to be ready for a throw.
bool WalletCallOutcome::value() const
{
    if (error) std::rethrow_exception(error);
    return answer;
}

// Runs call on the model's worker thread, then done on the model's own thread. The worker thread
// is made at the first call and kept until the destructor; calls queue on it and run one at a
// time, in the order given. done is skipped when the context is null or was deleted meanwhile, and
// also when the model is gone, since Qt drops events posted to a destroyed object. Call it from
// the GUI thread only: the thread pointer is tested and set without a lock.
void WalletModel::runOffGuiThread(std::function<bool(interfaces::Wallet&)> call, QObject* context, std::function<void(const WalletCallOutcome&)> done)
{
    if (!m_passphrase_thread) {
        m_passphrase_thread = new QThread(this);
        // Made without a parent, because Qt does not move an object that has one to another
        // thread.
        m_passphrase_worker = new QObject;
        m_passphrase_worker->moveToThread(m_passphrase_thread);
        m_passphrase_thread->start();
        // Queued to the worker so that it runs on the new thread and renames that one, not the
        // caller's.
        QMetaObject::invokeMethod(m_passphrase_worker, [] { util::ThreadRename("qt-walletpass"); }, Qt::QueuedConnection);
    }
    // The context is only looked at on the GUI thread; the worker merely carries the pointer.
    QMetaObject::invokeMethod(
        m_passphrase_worker,
        [this, wallet = m_wallet, call = std::move(call), context = QPointer<QObject>{context}, done = std::move(done)]() mutable {
            WalletCallOutcome outcome;
            // An exception leaving this lambda would not reach the GUI thread; uncaught on the
            // worker it would end the program. It travels in the outcome instead.
            try {
                outcome.answer = call(*wallet);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // The callable is destroyed here, on the worker, so that what it captured does not
            // linger until the GUI thread gets round to the outcome.
            call = nullptr;
            // The shared reference is given up before the outcome is posted: by the time done
            // runs, this call no longer keeps the wallet alive.
            wallet.reset();
            QMetaObject::invokeMethod(
                this, [context = std::move(context), done = std::move(done), outcome] {
                    if (context) done(outcome);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Handlers of the wallet's notifications. They run on whatever thread changed the wallet and
// touch nothing of the model: each only posts a call to it by name.
static void NotifyUnload(WalletModel* walletModel)
{
    qDebug() << "NotifyUnload";
    // No connection type is given: on the model's own thread unload runs at once, inside this
    // call, and from another thread it is queued.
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
    // Converted to Qt strings on the notifying thread. A queued call copies its arguments, so the
    // references received here need not outlive the handler.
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

// Returns a context that decides how long the wallet stays unlocked. Found unlocked, it is valid
// and leaves the wallet unlocked. Found locked and then unlocked by the person, it is valid and
// locks the wallet again when it ends. Found locked and still locked after the dialog, it is not
// valid and relocks nothing. Callers keep it alive until signing is done.
WalletModel::UnlockContext WalletModel::requestUnlock()
{
    // A wallet without private keys has nothing to unlock.
    if (m_wallet->privateKeysDisabled()) return UnlockContext(this, /*valid=*/true, /*relock=*/false);

    const bool was_locked = getEncryptionStatus() == Locked;
    if (was_locked) Q_EMIT requireUnlock(); // the receiver runs the passphrase dialog before returning
    // The status is read again because the signal brings no answer back.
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

// The source gives up both the pointer and the duty to relock, so that only one of the two
// contexts locks the wallet.
WalletModel::UnlockContext::UnlockContext(UnlockContext&& other) noexcept
    : wallet(std::exchange(other.wallet, nullptr)), valid(other.valid), relock(std::exchange(other.relock, false))
{
}

WalletModel::UnlockContext& WalletModel::UnlockContext::operator=(UnlockContext&& other) noexcept
{
    if (this != &other) {
        // The wallet this context was holding open is locked first, as if the context had ended,
        // before it takes over the other's.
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

// The table works on this model but belongs to the owner. The list keeps only a guarded pointer,
// through which updateAddressBook goes on feeding the table and notices when it is gone.
AddressTableModel* WalletModel::makeAddressTable(bool pk_hash_only, QObject* owner)
{
    auto* table{new AddressTableModel(this, pk_hash_only)};
    table->setParent(owner);
    m_own_address_tables.emplace_back(table);
    return table;
}

uint256 WalletModel::getLastBlockProcessed() const
{
    return m_client_model ? m_client_model->getBestBlockHash() : uint256{};
}

CAmount WalletModel::getAvailableBalance(const wallet::CCoinControl* control)
{
    // With preselected inputs only the wallet knows what they can spend.
    if (control && control->HasSelected()) return m_wallet->getAvailableBalance(*control);
    // Cached amounts, so there is no wait for a busy wallet. Watch-only coins count just for a
    // wallet without private keys: 5 trusted and 3 watch-only give 8 there, where a wallet with
    // keys answers 5.
    CAmount balance = m_cached_balances.trusted;
    if (fHaveWatchOnly && m_wallet->privateKeysDisabled()) balance += m_cached_balances.watch_only_trusted;
    return balance;
}

// Checks the recipients, has the wallet build the transaction and leaves it with its fee in the
// given object, for sendCoins. The first bad recipient decides the status; duplicates are judged
// only after the whole list has passed. An empty list returns OK and leaves the object untouched.
WalletModel::SendCoinsReturn WalletModel::prepareTransaction(WalletModelTransaction& transaction, const wallet::CCoinControl& coinControl)
{
    const QList<SendCoinsRecipient> recipients = transaction.getRecipients();
    if (recipients.empty()) return OK;

    CAmount total = 0;
    bool fSubtractFeeFromAmount = false;
    QSet<QString> setAddress; // exact text: the same destination in another case is not a duplicate
    std::vector<wallet::CRecipient> vecSend;
    for (const SendCoinsRecipient& rcp : recipients) {
        if (rcp.fSubtractFeeFromAmount) fSubtractFeeFromAmount = true;
        if (!validateAddress(rcp.address)) return InvalidAddress;
        if (rcp.amount <= 0) return InvalidAmount;
        setAddress.insert(rcp.address);
        vecSend.push_back(wallet::CRecipient{DecodeDestination(rcp.address.toStdString()), rcp.amount, rcp.fSubtractFeeFromAmount});
        total += rcp.amount;
    }
    // The set keeps one copy of each text: three recipients with two different addresses give 2
    // against 3.
    if (setAddress.size() != recipients.size()) return DuplicateAddress;

    const CAmount nBalance = getAvailableBalance(&coinControl);
    if (total > nBalance) return AmountExceedsBalance;

    try {
        CAmount nFeeRequired = 0;
        int nChangePosRet = -1;
        const bool sign{!m_wallet->privateKeysDisabled()};
        auto res = m_wallet->createTransaction(vecSend, coinControl, sign, nChangePosRet, nFeeRequired);
        transaction.setWtx(res ? *res : CTransactionRef{});
        // Unsigned, it lacks the signatures its fee was paid for: show the size it will have.
        transaction.setSignedSizeEstimate(res && !sign ? m_wallet->estimateSignedVsize(**res, coinControl) : -1);
        transaction.setTransactionFee(nFeeRequired);
        if (fSubtractFeeFromAmount && transaction.getWtx()) transaction.reassignAmounts(nChangePosRet);

        if (!transaction.getWtx()) {
            // A shortage caused by the fee gets its own status: 95 to send and 10 of fee make 105
            // against a balance of 100. When recipients bear the fee it comes out of the total, so
            // the sum does not apply.
            if (!fSubtractFeeFromAmount && (total + nFeeRequired) > nBalance) return AmountWithFeeExceedsBalance;
            Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ResultErrorString(res).translated), MessageStyle::ERROR);
            return TransactionCreationFailed;
        }

        // The transaction is kept: the send page refuses it with its own message.
        if (nFeeRequired > m_wallet->getDefaultMaxTxFee()) return AbsurdFee;
    } catch (const std::runtime_error& err) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(err.what()), MessageStyle::ERROR);
        return TransactionCreationFailed;
    }
    return OK;
}

// The commit's refusal is a result here, not left to the wallet to report: a person's form and
// work survive a full disk, where a thrown error would end the program.
WalletModel::SendCoinsReturn WalletModel::sendCoins(WalletModelTransaction& transaction)
{
    // The object must hold a transaction from prepareTransaction, which is dereferenced after the
    // commit. The order matters: a refused commit returns before the address book is touched and
    // before coinsSent goes out. Once the commit is through, a failed address book entry brings a
    // warning and the result stays OK.
    QByteArray transaction_array;
    {
        interfaces::WalletOrderForm vOrderForm;
        for (const SendCoinsRecipient& rcp : transaction.getRecipients()) {
            if (!rcp.message.isEmpty()) vOrderForm.emplace_back("Message", rcp.message.toStdString());
        }

        const CTransactionRef& newTx = transaction.getWtx();
        const util::Result<void> committed{m_wallet->commitTransaction(newTx, {}, std::move(vOrderForm))};
        if (!committed) return {TransactionCommitFailed, QString::fromStdString(util::ResultErrorString(committed).translated)};

        DataStream ssTx;
        ssTx << SER_WITH_WITNESS(*newTx);
        transaction_array.append(reinterpret_cast<const char*>(ssTx.data()), ssTx.size());
    }

    // Recipients new to the address book join it as payees; a changed label renames the entry
    // and keeps its purpose.
    for (const SendCoinsRecipient& rcp : transaction.getRecipients()) {
        const std::string strAddress = rcp.address.toStdString();
        const CTxDestination dest = DecodeDestination(strAddress);
        const std::string strLabel = rcp.label.toStdString();
        std::string name;
        bool stored{true};
        if (!m_wallet->getAddress(dest, &name, /*ownership=*/nullptr, /*purpose=*/nullptr)) {
            stored = bool{m_wallet->setAddressBook(dest, strLabel, wallet::AddressPurpose::SEND)};
        } else if (name != strLabel) {
            stored = bool{m_wallet->setAddressBook(dest, strLabel, /*purpose=*/std::nullopt)};
        }
        // The payment went all the same: the person learns that the address book did not change.
        if (!stored) {
            Q_EMIT message(tr("Send Coins"), tr("The payment was sent, but the wallet could not store %1 in its address book.").arg(rcp.address),
                           MessageStyle::WARNING);
        }
        Q_EMIT coinsSent(this, rcp, transaction_array);
    }

    checkBalanceChanged(m_wallet->getBalances()); // the new balance shows before the next tick
    return OK;
}

// Builds a replacement, asks the person, then either copies it unsigned as a PSVT or unlocks,
// signs and commits it. Both ways return true, but only the commit is given new_hash to fill;
// after a copied draft it still holds what the caller put in.
bool WalletModel::bumpFee(uint256 hash, uint256& new_hash)
{
    wallet::CCoinControl coin_control;
    coin_control.m_replaceable = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee;
    CAmount new_fee;
    CMutableTransaction mtx;
    if (!m_wallet->createBumpTransaction(hash, coin_control, errors, old_fee, new_fee, mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Increasing transaction fee failed") + "<br />(" +
                                  (errors.size() ? GUIUtil::HtmlEscape(QString::fromStdString(errors[0].translated)) : "") + ")");
        return false;
    }

    const auto unit = optionsModel->getDisplayUnit();
    const auto fmt = [unit](CAmount amount) {
        return VorlentUnits::formatHtmlWithUnit(unit, amount, false, VorlentUnits::SeparatorStyle::Standard);
    };
    QString questionString = tr("Do you want to increase the fee?");
    questionString.append("<br />");
    // The fees: what a person decides on, kept in sight together; an amount never breaks.
    const int values_from = questionString.size();
    const QString label_cell = "<td style=\"padding-right: 10px;\">";
    const QString amount_cell = "</td><td style=\"white-space: nowrap;\">";
    questionString.append("<table style=\"text-align: left;\">");
    questionString.append("<tr>" + label_cell);
    questionString.append(tr("Current fee:"));
    questionString.append(amount_cell);
    questionString.append(fmt(old_fee));
    questionString.append("</td></tr><tr>" + label_cell);
    questionString.append(tr("Increase:"));
    questionString.append(amount_cell);
    questionString.append(fmt(new_fee - old_fee));
    questionString.append("</td></tr><tr>" + label_cell);
    questionString.append(tr("New fee:"));
    questionString.append(amount_cell);
    questionString.append(fmt(new_fee));
    questionString.append("</td></tr></table>");
    // End of the fee table. Together with values_from it marks a range of the HTML text for
    // keepValuesInSight, so text that need not stay in sight goes outside the two offsets.
    const int values_to = questionString.size();
    if (optionsModel->getCoinControlFeatures()) {
        questionString.append("<br><br>");
        questionString.append(tr("Warning: This may pay the additional fee by reducing change outputs or adding inputs, when necessary. It may add a new change output if one does not already exist. These changes may potentially leak privacy."));
    }

    const bool enable_send{!m_wallet->privateKeysDisabled() || m_wallet->hasExternalSigner()};
    const bool always_show_unsigned{optionsModel->getEnablePSVTControls()};
    auto confirmationDialog = new SendConfirmationDialog(tr("Confirm fee bump"), questionString, "", "", SEND_CONFIRMATION_DELAY,
                                                         enable_send, always_show_unsigned, nullptr);
    confirmationDialog->keepValuesInSight(values_from, values_to);
    confirmationDialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog deletes itself when its modal run ends.
    const auto retval = static_cast<QMessageBox::StandardButton>(confirmationDialog->exec());

    if (retval == QMessageBox::Save) {
        // The unsigned replacement never asks to unlock and is never signed here.
        PartiallySignedTransaction psvtx(mtx);
        bool complete = false;
        const auto err{m_wallet->fillPSVT(SIGHASH_ALL, /*sign=*/false, /*derivation_paths=*/true, /*n_signed=*/nullptr, psvtx, complete)};
        // The call was told not to sign, so a draft that comes back complete is refused just like
        // an error.
        if (err || complete) {
            QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't draft transaction."));
            return false;
        }
        DataStream ssTx{}; // wiped when released
        ssTx << psvtx;
        GUIUtil::setClipboard(QString::fromStdString(EncodeBase64(Span<const unsigned char>{UCharCast(ssTx.data()), ssTx.size()})));
        Q_EMIT message(tr("PSVT copied"), tr("Fee-bump PSVT copied to clipboard"), MessageStyle::INFORMATION | MessageStyle::MODAL);
        return true;
    }
    if (retval != QMessageBox::Yes) return false;

    // Lives to the end of the function: a wallet unlocked for this is locked again only after the
    // commit, and also on the early returns in between.
    WalletModel::UnlockContext ctx(requestUnlock());
    if (!ctx.isValid()) return false;

    if (!m_wallet->signBumpTransaction(mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't sign transaction."));
        return false;
    }
    errors.clear();
    if (!m_wallet->commitBumpTransaction(hash, std::move(mtx), errors, new_hash)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Could not commit transaction") + "<br />(" +
                                  (errors.size() ? GUIUtil::HtmlEscape(QString::fromStdString(errors[0].translated)) : "") + ")");
        return false;
    }
    // The replacement is stored and sent; what the wallet could not do besides (mark the
    // original replaced) comes with the success.
    if (!errors.empty()) {
        QStringList warnings;
        for (const bilingual_str& error : errors) warnings << QString::fromStdString(error.translated);
        Q_EMIT message(tr("Increase transaction fee"), warnings.join("\n"), MessageStyle::WARNING);
    }
    return true;
}

// A failure can come back as a result, shown as a warning, or be thrown as a runtime error, shown
// as critical. Other exception types are not caught here.
void WalletModel::displayAddress(std::string sAddress) const
{
    const CTxDestination dest = DecodeDestination(sAddress);
    try {
        const util::Result<void> result = m_wallet->displayAddress(dest);
        if (!result) {
            GUIUtil::ShowPlainMessage(QMessageBox::Warning, nullptr, tr("Signer error"), QString::fromStdString(util::ResultErrorString(result).translated));
        }
    } catch (const std::runtime_error& e) {
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, tr("Can't display address"), e.what());
    }
}
