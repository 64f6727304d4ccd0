/*
 * Drives WalletModel against a wallet state whose fields the tests set and whose signals they fire
 * by hand, so a test decides what the wallet would answer and when it speaks up. The balance test
 * plays a table of timer ticks and counts how often the wallet was asked and how often the model
 * emitted. The notification test fires signals from a second thread and records where the model's
 * own signals arrive. Notifications cross threads through the Qt event queue, so events have to be
 * processed before their effects are checked.
 */
#include <qt/walletmodel.h>

#include <common/args.h>
#include <qt/addresstablemodel.h>
#include <test/qt/util/wallet_fixture.h>

#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace qt_test;

namespace {
constexpr SynchronizationState SYNCED_STATE{2};

uint256 BlockHash(uint8_t n)
{
    // BlockHash(0) would equal the null hash, which the model reports when it has no tip, so the
    // tests number their blocks from 1.
    uint256 h;
    h.data()[0] = n;
    return h;
}

interfaces::BlockTip WalletTestTip(uint8_t n)
{
    // Height, time and hash all derive from n: block 2 has height 2, time 1700000002 and a hash
    // whose first byte is 2.
    return {n, 1'700'000'000 + n, BlockHash(n)};
}

interfaces::WalletBalances Balances(CAmount trusted, bool has_watch_only = false)
{
    interfaces::WalletBalances b;
    b.trusted = trusted;
    b.has_watch_only = has_watch_only;
    return b;
}

//! Fires from a thread of its own, as the wallet's threads do, then delivers what it queued.
template <typename Fn>
void FromWalletThread(Fn fn)
{
    // The join comes first: once the thread has ended, everything it posted is in the queue, so
    // one pass delivers it. It also keeps alive the locals that fn captured by reference.
    std::thread{fn}.join();
    QCoreApplication::processEvents();
}

struct PollStep {
    const char* what;
    std::optional<uint8_t> node_tip;   // the node's tip moves to this block first
    std::optional<uint8_t> wallet_tip; // the wallet's last processed block
    CAmount trusted;
    bool has_watch_only;
    bool transaction_changed; // a transaction notification came before the tick
    bool busy;                // the wallet's lock is held on another thread during the tick
    int expect_fetches;       // getBalances calls made by the tick
    int expect_emits;         // balanceChanged emitted by the tick
};
} // namespace

TEST(WalletModel, BalancePollFetchesOnlyAfterATipMoveOrATransactionAndNeverWaits)
{
    WalletFixture f;
    auto state = f.loader.AddLoaded("w");
    auto model = f.Model(state);
    QSignalSpy spy(model.get(), &WalletModel::balanceChanged);
    f.node.block_tip.Fire(SYNCED_STATE, WalletTestTip(1), 1.0);
    // The wallet starts on the node's block; otherwise the first fetch would be dropped as out of
    // step with the tip.
    state->last_block_hash = BlockHash(1);
    state->balances = Balances(100);

    // The rows run in order against one model, and each builds on what the earlier ones left: an
    // empty tip keeps the previous block, and a pending force flag carries over. Reordering them
    // changes the expected counts.
    const PollStep steps[] = {
        {"first tick after the tip is known fetches and publishes", {}, {}, 100, false, false, false, 1, 1},
        {"same tip, no transaction: the wallet is not asked", {}, {}, 500, false, false, false, 0, 0},
        {"a transaction change forces a fetch; changed amounts emit", {}, {}, 500, false, true, false, 1, 1},
        {"forced again with the same amounts: fetched, nothing emitted", {}, {}, 500, false, true, false, 1, 0},
        {"only the watch-only flag differs: nothing emitted", {}, {}, 500, true, true, false, 1, 0},
        {"the node moved but the wallet has not caught up: fetched, dropped", 2, {}, 700, false, false, false, 1, 0},
        {"the wallet caught up: published", {}, 2, 700, false, false, false, 1, 1},
        {"busy lock with a pending transaction: returns at once, nothing fetched", {}, {}, 800, false, true, true, 0, 0},
        {"the force flag survived the busy tick", {}, {}, 800, false, false, false, 1, 1},
        {"a new block with unchanged amounts emits nothing", 3, 3, 800, false, false, false, 1, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.node_tip) f.node.block_tip.Fire(SYNCED_STATE, WalletTestTip(*s.node_tip), 1.0);
        if (s.wallet_tip) state->last_block_hash = BlockHash(*s.wallet_tip);
        // Set on every row, even where no fetch is expected: row two offers 500 while the model
        // still holds 100, so a needless fetch would show as an emit too.
        state->balances = Balances(s.trusted, s.has_watch_only);
        if (s.transaction_changed) FromWalletThread([&] { state->transaction_changed.Fire(uint256{}, CT_UPDATED); });
        // Both baselines are taken after the notifications were delivered, so the differences
        // below count the tick alone.
        const int fetches = state->get_balances_calls;
        const int emits = spy.count();
        if (s.busy) {
            // The lock object lives until the block ends, after the poll, so a poll that waited
            // for the lock would hang here instead of failing an expectation.
            BusyLock busy{state->mutex};
            model->pollBalanceChanged();
        } else {
            model->pollBalanceChanged();
        }
        EXPECT_EQ(state->get_balances_calls - fetches, s.expect_fetches);
        EXPECT_EQ(spy.count() - emits, s.expect_emits);
        // The cache must match the last published balance, not the last fetched one. With the node
        // on block 2 and the wallet on block 1, 700 is fetched but the cache stays at 500. Before
        // any emit it is 0.
        EXPECT_EQ(model->getCachedBalance().trusted, spy.isEmpty() ? 0 : spy.last().at(0).value<interfaces::WalletBalances>().trusted);
    }
    // The cached has-watch-only flag only changes with an amount.
    EXPECT_FALSE(model->getCachedBalance().has_watch_only);

    // Without a client model the tip is the null hash, and the poll stops for good; a
    // transaction change still forces the next fetch.
    model->startPollBalance();
    // The timer is reached as a child object of the model, so the model needs no accessor for it.
    auto* timer = model->findChild<QTimer*>();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    model->setClientModel(nullptr);
    EXPECT_FALSE(timer->isActive());
    EXPECT_TRUE(model->getLastBlockProcessed().IsNull());
    FromWalletThread([&] { state->transaction_changed.Fire(uint256{}, CT_NEW); });
    const int fetches = state->get_balances_calls;
    // Called directly because the timer no longer runs; the fetch comes from the transaction
    // change alone.
    model->pollBalanceChanged();
    EXPECT_EQ(state->get_balances_calls - fetches, 1);
}

TEST(WalletModel, NotificationsFromAWalletThreadReachTheModelOnTheGuiThread)
{
    WalletFixture f;
    auto state = f.loader.AddLoaded("w");
    state->crypted = true;
    auto model = f.Model(state);
    std::vector<std::pair<std::string, QThread*>> seen;
    // These functors are connected without a context object, so they run in whichever thread
    // emits. The recorded thread is therefore the one the model emitted from. The name is captured
    // by value because the parameter is gone once record returns.
    auto record = [&](const char* what) { return [&seen, what] { seen.emplace_back(what, QThread::currentThread()); }; };
    QObject::connect(model.get(), &WalletModel::unload, record("unload"));
    QObject::connect(model.get(), &WalletModel::encryptionStatusChanged, record("status"));
    QObject::connect(model.get(), &WalletModel::showProgress, [&](const QString& title, int p) {
        EXPECT_EQ(title, "Rescanning…");
        EXPECT_EQ(p, 42);
        seen.emplace_back("progress", QThread::currentThread());
    });
    QObject::connect(model.get(), &WalletModel::notifyWatchonlyChanged, [&](bool have) {
        EXPECT_TRUE(have);
        seen.emplace_back("watch-only", QThread::currentThread());
    });
    QObject::connect(model.get(), &WalletModel::canGetAddressesChanged, record("can-get-addresses"));
    const CTxDestination dest = PKHash(uint160{});
    QObject::connect(model->getAddressTableModel(), &QAbstractItemModel::rowsInserted, record("address book"));

    // Seven signals fire but six names are expected: nothing here records the transaction change.
    // The firing order matters, since the names are compared as a sequence.
    FromWalletThread([&] {
        state->unload.Fire();
        state->status_changed.Fire();
        state->show_progress.Fire(std::string{"Rescanning…"}, 42);
        state->watch_only_changed.Fire(true);
        state->can_get_addresses_changed.Fire();
        state->address_book_changed.Fire(dest, std::string{"x"}, false, wallet::AddressPurpose::SEND, CT_NEW);
        state->transaction_changed.Fire(uint256{}, CT_NEW);
    });
    QCoreApplication::processEvents();
    std::vector<std::string> names;
    for (const auto& [name, thread] : seen) {
        names.push_back(name);
        EXPECT_EQ(thread, QCoreApplication::instance()->thread()) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"unload", "status", "progress", "watch-only", "can-get-addresses", "address book"}));
    EXPECT_EQ(model->getAddressTableModel()->rowCount(), 1);

    // The seven registrations go with the model: nothing is left to post to it.
    model.reset();
    // Sizes cannot be negative, so a sum of 0 means that each signal has lost its handler.
    EXPECT_EQ(state->unload.Size() + state->status_changed.Size() + state->address_book_changed.Size() + state->transaction_changed.Size() +
                  state->show_progress.Size() + state->watch_only_changed.Size() + state->can_get_addresses_changed.Size(),
              0u);
}

// A wallet without private keys that reports itself encrypted and locked, a state no real
// wallet is put in: the model asks for no passphrase, as for any wallet without keys.
TEST(WalletModel, RequestUnlockAsksNothingOfAWalletWithoutPrivateKeys)
{
    WalletFixture f;
    auto state = f.loader.AddLoaded("w");
    state->crypted = true;
    state->locked = true;
    state->passphrase = "pw";
    state->private_keys_disabled = true;
    auto model = f.Model(state);
    int requests = 0;
    // Would unlock the wallet if the model asked, since the passphrase matches. A wrong request
    // thus shows twice, in the counter and in the locked flag.
    QObject::connect(model.get(), &WalletModel::requireUnlock, [&] {
        ++requests;
        model->setWalletLocked(false, SecureString{"pw"});
    });
    {
        // The inner scope ends the context before the last checks: the wallet must be locked while
        // the context lives and still locked after its destructor has run.
        WalletModel::UnlockContext ctx(model->requestUnlock());
        EXPECT_TRUE(ctx.isValid());
        EXPECT_TRUE(state->locked);
    }
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(state->locked);
}

TEST(WalletModel, NamesAndWalletSupport)
{
    WalletFixture f;
    auto model = f.Model(f.loader.AddLoaded(""));
    EXPECT_EQ(model->getWalletName(), "");
    EXPECT_EQ(model->getDisplayName(), "[default wallet]");
    EXPECT_FALSE(model->isMultiwallet());
    // No model is made for the second wallet, yet the first model's answer changes, so it follows
    // the loaded wallets rather than a value kept from its construction.
    f.loader.AddLoaded("second");
    EXPECT_TRUE(model->isMultiwallet());
}
