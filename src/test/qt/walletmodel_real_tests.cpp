// The wallet model over real descriptor wallets of the in-process node: balances after real
// blocks, encryption through the real key managers, the unlock context.
#include <qt/walletmodel.h>

#include <outputtype.h>
#include <support/allocators/secure.h>
#include <test/node/util/chain_builder.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

using namespace qt_test;

namespace {
CTxDestination RealModelReceiveDestination(WalletModel& model)
{
    util::Result<CTxDestination> dest{model.wallet().getNewDestination(OutputType::BECH32, "")};
    EXPECT_TRUE(dest) << util::ResultErrorString(dest).original;
    return dest ? *dest : CNoDestination{};
}

//! Runs the event loop until the model's balance poll has ticked n more times.
bool RealModelPollTicks(WalletModel& model, int n)
{
    QSignalSpy ticks{&model, &WalletModel::timerTimeout};
    return RunUntil([&] { return ticks.count() >= n; });
}

SecureString RealModelSecure(const char* text) { return SecureString{text}; }
} // namespace

TEST(WalletModelReal, BalanceChangesOnceForEachRealPaymentAndNotBetween)
{
    RealWallets real;
    WalletModel* model{real.Create("w")};
    ASSERT_TRUE(model);
    QSignalSpy changed{model, &WalletModel::balanceChanged};
    ASSERT_TRUE(RealModelPollTicks(*model, 1));
    EXPECT_EQ(changed.count(), 0); // nothing to announce for an empty wallet

    // The amounts are the test's own: what it paid, not what the wallet says it holds.
    real.PayAndMine(RealModelReceiveDestination(*model), 3 * COIN);
    ASSERT_TRUE(RunUntil([&] { return changed.count() >= 1; }));
    ASSERT_TRUE(RealModelPollTicks(*model, 2));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<interfaces::WalletBalances>().trusted, 3 * COIN);
    EXPECT_EQ(model->getCachedBalance().trusted, 3 * COIN);
    EXPECT_EQ(model->getCachedBalance().untrusted_pending, 0);
    EXPECT_EQ(model->getLastBlockProcessed(), real.rpc().Tip()->GetBlockHash());

    // A block paying someone else moves the tip only: the balances are the same, nothing is announced.
    real.PayAndMine(WitnessV0KeyHash{test_chain::KeyFromText("someone else").GetPubKey()}, COIN);
    ASSERT_TRUE(RunUntil([&] { return model->getLastBlockProcessed() == real.rpc().Tip()->GetBlockHash(); }));
    ASSERT_TRUE(RealModelPollTicks(*model, 2));
    EXPECT_EQ(changed.count(), 1);

    real.PayAndMine(RealModelReceiveDestination(*model), COIN / 2);
    ASSERT_TRUE(RunUntil([&] { return changed.count() >= 2; }));
    ASSERT_TRUE(RealModelPollTicks(*model, 2));
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(model->getCachedBalance().trusted, 3 * COIN + COIN / 2);
}

TEST(WalletModelReal, EncryptionStatusAcrossEncryptLockUnlockAndChange)
{
    RealWallets real;
    WalletModel* model{real.Create("w")};
    ASSERT_TRUE(model);
    // The statuses the model announced, each read when its queued call arrives after a step,
    // repeats left out: the real wallet reports every key manager's change on its own.
    std::vector<WalletModel::EncryptionStatus> announced;
    QObject::connect(model, &WalletModel::encryptionStatusChanged, [&] {
        if (announced.empty() || announced.back() != model->getEncryptionStatus()) announced.push_back(model->getEncryptionStatus());
    });
    const auto step = [&](bool done) {
        QCoreApplication::processEvents();
        return done;
    };

    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unencrypted);
    {
        QSignalSpy status{model, &WalletModel::encryptionStatusChanged};
        model->updateStatus(); // an unencrypted wallet never announces a status
        QCoreApplication::processEvents();
        EXPECT_EQ(status.count(), 0);
    }
    ASSERT_TRUE(step(model->setWalletEncrypted(RealModelSecure("old"))));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_FALSE(step(model->setWalletLocked(false, RealModelSecure("wrong"))));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(step(model->setWalletLocked(false, RealModelSecure("old"))));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unlocked);
    // A change locks first, so the old passphrase is checked against the locked wallet.
    EXPECT_TRUE(step(model->changePassphrase(RealModelSecure("old"), RealModelSecure("new")).value()));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_FALSE(step(model->setWalletLocked(false, RealModelSecure("old"))));
    EXPECT_TRUE(step(model->setWalletLocked(false, RealModelSecure("new"))));
    EXPECT_TRUE(step(model->setWalletLocked(true)));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_EQ(announced, (std::vector<WalletModel::EncryptionStatus>{WalletModel::Locked, WalletModel::Unlocked, WalletModel::Locked,
                                                                      WalletModel::Unlocked, WalletModel::Locked}));

    // Through the reload the wallet stays encrypted and locked.
    ASSERT_TRUE(real.Close(model));
    EXPECT_TRUE(real.loader().isEncrypted("w"));
    WalletModel* again{real.Open("w")};
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(again->setWalletLocked(false, RealModelSecure("new")));

    WalletModel* watch{real.Create("watch", "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->getEncryptionStatus(), WalletModel::NoPrivateKeys);
}

TEST(WalletModelReal, RequestUnlockUnlocksOnceAndRelocksWhenTheContextGoes)
{
    RealWallets real;
    WalletModel* encrypted{real.Create("w", "pw")};
    ASSERT_TRUE(encrypted);
    WalletModel* plain{real.Create("plain")};
    ASSERT_TRUE(plain);
    const char* typed{nullptr};
    int requests{0};
    for (WalletModel* model : {encrypted, plain}) {
        QObject::connect(model, &WalletModel::requireUnlock, [&, model] {
            ++requests;
            if (typed) model->setWalletLocked(false, SecureString{typed});
        });
    }
    struct Step {
        const char* what;
        bool encrypted;
        const char* typed;
        bool unlock_first;
        int expect_requests;
        bool expect_valid, expect_locked_inside, expect_locked_after;
    };
    const Step steps[] = {
        {"cancelled: invalid, stays locked", true, nullptr, false, 1, false, true, true},
        {"wrong passphrase: invalid", true, "nope", false, 1, false, true, true},
        {"right passphrase: unlocked inside, relocked after", true, "pw", false, 1, true, false, true},
        {"already unlocked: nothing asked, not relocked", true, "pw", true, 0, true, false, false},
        {"unencrypted: nothing asked", false, "pw", false, 0, true, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        WalletModel* model{step.encrypted ? encrypted : plain};
        if (step.encrypted) model->setWalletLocked(true);
        if (step.unlock_first) ASSERT_TRUE(model->setWalletLocked(false, RealModelSecure("pw")));
        typed = step.typed;
        requests = 0;
        {
            WalletModel::UnlockContext ctx{model->requestUnlock()};
            EXPECT_EQ(ctx.isValid(), step.expect_valid);
            EXPECT_EQ(model->wallet().isLocked(), step.expect_locked_inside);
            // A moved-from context relocks nothing; the one moved into relocks once.
            WalletModel::UnlockContext moved{std::move(ctx)};
            { WalletModel::UnlockContext gone{std::move(ctx)}; }
            EXPECT_EQ(model->wallet().isLocked(), step.expect_locked_inside);
        }
        EXPECT_EQ(requests, step.expect_requests);
        EXPECT_EQ(model->wallet().isLocked(), step.expect_locked_after);
    }
}
