// Fee bumping on the node: a replacement built, signed, committed and accepted by the pool in
// place of the original, and every refusal.
#include <test/walletnode/spend_node.h>

#include <addresstype.h>
#include <key.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <test/node/util/chain_builder.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::SpendNode;

namespace {

CTxDestination Payee(const std::string& name) { return WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey()); }

std::string Joined(const std::vector<bilingual_str>& errors)
{
    std::string text;
    for (const bilingual_str& e : errors) text += (text.empty() ? "" : "; ") + e.original;
    return text;
}

/** A committed payment of the wallet, in the pool. */
CTransactionRef Send(SpendNode& s, CWallet& wallet, CAmount amount, std::optional<bool> replaceable = std::nullopt)
{
    CCoinControl coin_control;
    coin_control.m_replaceable = replaceable;
    const auto res{CreateTransaction(wallet, {{Payee("bump payee"), amount, false}}, std::nullopt, coin_control, true)};
    EXPECT_TRUE(res) << ResultErrorString(res).original;
    if (!res) return nullptr;
    EXPECT_TRUE(s.Commit(wallet, res->tx));
    return res->tx;
}

struct Bumped {
    feebumper::Result result;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
};

Bumped Bump(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control = {}, bool require_mine = true,
            const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt)
{
    Bumped b;
    b.result = feebumper::CreateRateBumpTransaction(wallet, txid, coin_control, b.errors, b.old_fee, b.new_fee, b.mtx, require_mine, outputs, change_index);
    return b;
}

} // namespace

TEST(FeeBump, ReplacementTakesTheOriginalsPlace)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN, COIN});
    const CTransactionRef original{Send(s, wallet, COIN / 2)};
    ASSERT_TRUE(original);
    const uint256 txid{original->GetHash().ToUint256()};
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, txid));

    Bumped b{Bump(wallet, txid)};
    ASSERT_EQ(b.result, feebumper::Result::OK) << Joined(b.errors);
    // Every input of the original, in its order, first.
    ASSERT_GE(b.mtx.vin.size(), original->vin.size());
    for (size_t i = 0; i < original->vin.size(); ++i) EXPECT_EQ(b.mtx.vin[i].prevout, original->vin[i].prevout);
    ASSERT_TRUE(feebumper::SignTransaction(wallet, b.mtx));

    // The new rate: at least the old one, plus one, plus the larger of the increment and 5 kel/vB.
    const int64_t old_vsize{GetVirtualTransactionSize(*original, 0, 0)};
    const int64_t new_vsize{GetVirtualTransactionSize(CTransaction{b.mtx}, 0, 0)};
    const CAmount increment{std::max<CAmount>(s.m_node.Chain().relayIncrementalFee().GetFeePerK(), 5000)};
    EXPECT_GE(CFeeRate(b.new_fee, new_vsize).GetFeePerK(), CFeeRate(b.old_fee, old_vsize).GetFeePerK() + 1 + increment);

    uint256 bumped_txid;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitTransaction(wallet, txid, std::move(b.mtx), errors, bumped_txid), feebumper::Result::OK) << Joined(errors);
    s.m_node.SyncEvents();
    EXPECT_TRUE(s.InPool(bumped_txid));
    EXPECT_FALSE(s.InPool(txid));
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const CWalletTx* old_wtx{wallet.GetWalletTx(txid)};
        const CWalletTx* new_wtx{wallet.GetWalletTx(bumped_txid)};
        ASSERT_TRUE(old_wtx && new_wtx);
        EXPECT_EQ(old_wtx->mapValue.at("replaced_by_txid"), bumped_txid.ToString());
        EXPECT_EQ(new_wtx->mapValue.at("replaces_txid"), txid.ToString());
        EXPECT_FALSE(old_wtx->InMempool());
        EXPECT_TRUE(new_wtx->InMempool());
    }

    // The original cannot be bumped twice; the replacement can.
    EXPECT_FALSE(feebumper::TransactionCanBeBumped(wallet, txid));
    const Bumped again{Bump(wallet, txid)};
    EXPECT_EQ(again.result, feebumper::Result::WALLET_ERROR);
    EXPECT_EQ(Joined(again.errors),
              "Cannot bump transaction " + txid.ToString() + " which was already bumped by transaction " + bumped_txid.ToString());
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, bumped_txid));

    // A commit given errors changes nothing.
    std::vector<bilingual_str> given{Untranslated("earlier")};
    CMutableTransaction unused;
    uint256 none;
    EXPECT_EQ(feebumper::CommitTransaction(wallet, bumped_txid, std::move(unused), given, none), feebumper::Result::MISC_ERROR);
    EXPECT_EQ(given.size(), 1u);
}

TEST(FeeBump, RefusalsAndTheirMessages)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN, COIN, COIN, COIN});
    // One payment confirmed, then three in the pool: one not replaceable, one with a child.
    const CTransactionRef mined{Send(s, wallet, COIN / 10)};
    s.MinePool();
    const CTransactionRef final_tx{Send(s, wallet, COIN / 10, /*replaceable=*/false)};
    const CTransactionRef parent{Send(s, wallet, COIN / 10)};
    const CTransactionRef pending{Send(s, wallet, COIN / 10)};
    ASSERT_TRUE(mined && final_tx && parent && pending);
    CCoinControl child_cc;
    for (uint32_t n = 0; n < parent->vout.size(); ++n) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        if (OutputIsChange(wallet, parent->vout[n])) child_cc.Select(COutPoint{parent->GetHash(), n});
    }
    child_cc.m_add_other_inputs = false;
    const auto child{CreateTransaction(wallet, {{Payee("child"), COIN / 100, false}}, std::nullopt, child_cc, true)};
    ASSERT_TRUE(child) << ResultErrorString(child).original;
    ASSERT_TRUE(s.Commit(wallet, child->tx));

    CCoinControl low_rate;
    low_rate.m_fee_rate = CFeeRate{1000};
    CCoinControl huge_rate;
    huge_rate.m_fee_rate = CFeeRate{100 * COIN};
    struct Row {
        const char* what;
        uint256 txid;
        CCoinControl coin_control;
        std::vector<CTxOut> outputs;
        std::optional<uint32_t> change_index;
        feebumper::Result result;
        std::string message;
    };
    const uint256 unknown{uint256::ONE};
    const std::vector<Row> rows{
        {"outputs and a change index", unknown, {}, {CTxOut{1000, CScript{}}}, 0, feebumper::Result::INVALID_PARAMETER,
         "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled."},
        {"not a wallet transaction", unknown, {}, {}, {}, feebumper::Result::INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id"},
        {"change index out of range", pending->GetHash().ToUint256(), {}, {}, static_cast<uint32_t>(pending->vout.size()),
         feebumper::Result::INVALID_PARAMETER, "Change position is out of range"},
        {"descendants in the wallet", parent->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::INVALID_PARAMETER,
         "Transaction has descendants in the wallet"},
        // Its coins are spent in the chain: refused before any precondition.
        {"confirmed", mined->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::MISC_ERROR,
         mined->vin[0].prevout.hash.GetHex() + ":" + std::to_string(mined->vin[0].prevout.n) + " is already spent"},
        {"not replaceable", final_tx->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::WALLET_ERROR, "Transaction is not VIP 125 replaceable"},
        {"rate too low for the increment", pending->GetHash().ToUint256(), low_rate, {}, {}, feebumper::Result::INVALID_PARAMETER, ""},
        {"rate above -maxtxfee", pending->GetHash().ToUint256(), huge_rate, {}, {}, feebumper::Result::WALLET_ERROR, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bumped b{Bump(wallet, row.txid, row.coin_control, true, row.outputs, row.change_index)};
        EXPECT_EQ(b.result, row.result) << Joined(b.errors);
        if (!row.message.empty()) {
            EXPECT_EQ(Joined(b.errors), row.message);
        }
        EXPECT_EQ(b.errors.size(), 1u);
        if (row.txid != unknown && row.outputs.empty() && !row.change_index && row.coin_control.m_fee_rate == std::nullopt) {
            EXPECT_FALSE(feebumper::TransactionCanBeBumped(wallet, row.txid));
        }
    }
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, pending->GetHash().ToUint256()));
}
