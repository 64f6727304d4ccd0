// The send path on the node: coins listed, sized and selected, transactions created, funded,
// signed, accepted by the node's pool and mined.
#include <test/walletnode/forward_chain.h>
#include <test/util/log_capture.h>
#include <test/walletnode/spend_node.h>

#include <addresstype.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <key.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/solver.h>
#include <test/node/util/chain_builder.h>
#include <util/rbf.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/recipient.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::SpendNode;

namespace {

//! A payee outside every wallet of the test.
CTxDestination Payee(const std::string& name, OutputType type = OutputType::BECH32)
{
    // The key comes from the name, so rows that need different payees use different names. Any
    // type other than LEGACY gives a version 0 witness key hash, so asking for BECH32M or
    // P2SH_SEGWIT would not produce an address of that type.
    const CPubKey key{test_chain::KeyFromText(name).GetPubKey()};
    if (type == OutputType::LEGACY) return PKHash(key);
    return WitnessV0KeyHash(key);
}

CAmount OutputSum(const CTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) sum += out.nValue;
    return sum;
}

// What the inputs are worth, looked up in the wallet's own transactions. Usable only when the
// wallet holds the parent transaction of every input: the lookup is dereferenced directly, so a
// transaction with an external input must not be passed here.
CAmount InputSum(CWallet& wallet, const CTransaction& tx)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    CAmount sum{0};
    for (const CTxIn& in : tx.vin) sum += wallet.GetWalletTx(in.prevout.hash.ToUint256())->m_tx->vout.at(in.prevout.n).nValue;
    return sum;
}

// A copy with the same inputs, sequences and outputs but no signature data.
// CalculateMaximumSignedTxSize then has to work out the room for signatures by itself, as it did
// before signing, and the result can be compared with the signed size.
CMutableTransaction Unsigned(const CTransaction& tx)
{
    CMutableTransaction mtx{tx};
    for (CTxIn& in : mtx.vin) {
        in.scriptSig.clear();
        in.scriptWitness.SetNull();
    }
    return mtx;
}

// The untranslated text of the error, so the comparisons don't depend on a language setting.
std::string Error(const util::Result<CreatedTransactionResult>& res) { return ResultErrorString(res).original; }

//! Spends exactly these coins.
CCoinControl OnlyFrom(const std::vector<COutPoint>& coins)
{
    CCoinControl coin_control;
    for (const COutPoint& coin : coins) coin_control.Select(coin);
    // Without this the selection could top the chosen coins up with others from the wallet. With
    // it, coins that fall short are an error with its own message, which the last row of the
    // refusal table expects.
    coin_control.m_add_other_inputs = false;
    return coin_control;
}

//! The change address the next reservation gets; given back at once.
CTxDestination NextChange(CWallet& wallet)
{
    // Reserves an address on the internal, change side and hands it back before returning. Two
    // calls in a row therefore give the same address unless a transaction created between them
    // kept it, and that is how the tests see whether a failed creation used one up.
    ReserveDestination reserve{&wallet, OutputType::BECH32};
    const auto dest{reserve.GetReservedDestination(/*internal=*/true)};
    EXPECT_TRUE(dest);
    reserve.ReturnDestination();
    // A failed reservation is reported by the EXPECT above; the empty destination only avoids
    // reading a missing value.
    return dest ? *dest : CTxDestination{};
}

} // namespace

// Creates one transaction for each row, checks its fee, its size and the place of each output,
// then commits it. Later rows choose among the coins and change the earlier ones left, and at the
// end one block confirms them all.
TEST(SpendCreate, RecipientsArePaidAndThePoolAcceptsTheTransaction)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    std::vector<CAmount> values;
    // 30 coins of 0.1 to 3 COIN, 46.5 COIN together. Fund pays them from a single coinbase, so the
    // sum has to stay below what that coinbase holds, less the 10000 Pay leaves as fee.
    for (int i = 1; i <= 30; ++i) values.push_back(i * COIN / 10);
    s.Fund(values);

    // amounts and subtract are read with the same index, so they must have equal length. An empty
    // change_pos leaves the position to the wallet; a given one may run from 0 to the number of
    // recipients, so 3 is the last place after three recipients.
    struct Row {
        const char* what;
        std::vector<CAmount> amounts;
        std::vector<bool> subtract;
        std::optional<unsigned int> change_pos;
    };
    const Row rows[]{
        {"one recipient, random change position", {COIN}, {false}, std::nullopt},
        {"two recipients, change first", {COIN / 2, COIN / 3}, {false, false}, 0},
        {"three recipients, change last", {COIN / 4, COIN / 5, COIN / 6}, {false, false, false}, 3},
        {"fee from one of two", {COIN, COIN / 7}, {true, false}, std::nullopt},
        {"fee from two of three, change in the middle", {COIN / 3, COIN / 9, COIN / 2}, {true, false, true}, 1},
    };
    std::vector<uint256> created;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<CRecipient> recipients;
        for (size_t i = 0; i < row.amounts.size(); ++i) {
            recipients.push_back({Payee(std::string{"payee"} + std::to_string(i)), row.amounts[i], row.subtract[i]});
        }
        CCoinControl coin_control;
        const auto res{CreateTransaction(wallet, recipients, row.change_pos, coin_control, /*sign=*/true)};
        ASSERT_TRUE(res) << Error(res);
        const CTransaction& tx{*res->tx};
        // Every row is meant to leave change. The output checks below dereference the position, so
        // the test has to stop here if there is none.
        ASSERT_TRUE(res->change_pos.has_value());
        if (row.change_pos) EXPECT_EQ(*res->change_pos, *row.change_pos);
        ASSERT_EQ(tx.vout.size(), recipients.size() + 1);
        // The reported fee must be exactly what the inputs hold beyond the outputs, whoever pays
        // it.
        EXPECT_EQ(res->fee, InputSum(wallet, tx) - OutputSum(tx));
        // The rate has to be the fallback one set in Attach, because the size check below computes
        // the expected fee from that same 10000 per 1000 vbytes.
        EXPECT_EQ(res->fee_calc.reason, FeeReason::FallbackFee);

        // Paid = the rate's fee for the estimated size; the signed size stays under the estimate.
        SignedTxSize estimate;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            estimate = CalculateMaximumSignedTxSize(CTransaction{Unsigned(tx)}, &wallet, &coin_control);
        }
        EXPECT_EQ(res->fee, CFeeRate{10000}.GetFee(estimate.vsize));
        // The two zeros leave signature operations out of the size, so this is the plain weight
        // divided by four and rounded up.
        EXPECT_LE(GetVirtualTransactionSize(tx, 0, 0), estimate.vsize);
        EXPECT_LE(GetTransactionWeight(tx), estimate.weight);

        // Recipients in order around the change; those paying the fee share it, the first the remainder.
        const int subtracting = std::count(row.subtract.begin(), row.subtract.end(), true);
        unsigned int index{0};
        bool first{true};
        for (size_t i = 0; i < recipients.size(); ++i, ++index) {
            // One step over the change output is enough, since index stays ahead of i from then
            // on. With change at 1 and three recipients, recipient 0 is output 0, recipient 1 is
            // output 2 and recipient 2 is output 3.
            if (index == *res->change_pos) ++index;
            EXPECT_EQ(tx.vout[index].scriptPubKey, GetScriptForDestination(recipients[i].destination));
            CAmount expected{recipients[i].amount};
            if (row.subtract[i]) {
                // A fee of 1001 shared by two is 500 each plus the remainder 1 for the first, so
                // the first pays 501 and the second 500. first is cleared only by a recipient that
                // pays, so the remainder goes to the first of those and not to the first recipient
                // as such.
                expected -= res->fee / subtracting + (first ? res->fee % subtracting : 0);
                first = false;
            }
            EXPECT_EQ(tx.vout[index].nValue, expected);
        }

        // Committing marks the inputs as spent and puts the transaction in the pool, so the next
        // row cannot pick the same coins.
        EXPECT_TRUE(s.Commit(wallet, res->tx));
        created.push_back(tx.GetHash().ToUint256());
    }
    s.MinePool();
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Depth 1 for all of them shows that the one block took every transaction. A later row may
    // spend the change of an earlier one, which is why MinePool orders parents before children.
    for (const uint256& txid : created) EXPECT_EQ(wallet.GetTxDepthInMainChain(*wallet.GetWalletTx(txid)), 1);
}

// The first part repeats one creation 300 times and counts where the change lands. The second part
// spends the smallest coin so that what is left over cannot become an output.
TEST(SpendCreate, ChangePositionIsUniformAndSmallChangeGoesToTheFee)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    const CTransactionRef funding{s.Fund({COIN, COIN, COIN, 100000})};
    const std::vector<CRecipient> two{{Payee("a"), COIN / 10, false}, {Payee("b"), COIN / 20, false}};
    std::map<unsigned int, int> seen;
    CCoinControl fixed_change;
    // With a given change address no address is reserved. Nothing is signed or committed in the
    // loop either, so all 300 creations start from the same wallet state.
    fixed_change.m_change_dest = Payee("change");
    for (int i = 0; i < 300; ++i) {
        const auto res{CreateTransaction(wallet, two, std::nullopt, fixed_change, /*sign=*/false)};
        ASSERT_TRUE(res) << Error(res);
        ASSERT_TRUE(res->change_pos);
        // A position that is never drawn gets no entry, and one beyond 2 would add an entry. The
        // check on the size of the map below catches both.
        ++seen[*res->change_pos];
    }
    // Each of 0, 1, 2 expects 100 of 300; 60 lies more than five deviations below.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [pos, count] : seen) EXPECT_GT(count, 60) << pos;

    // Leftover below the smallest viable change is not worth an output.
    std::vector<COutPoint> small;
    for (uint32_t n = 0; n < funding->vout.size(); ++n) {
        // Found by its value, because the funding transaction also has the larger coins and the
        // builder's own change among its outputs.
        if (funding->vout[n].nValue == 100000) small.emplace_back(funding->GetHash(), n);
    }
    // Paying 98000 from a coin of 100000 leaves 2000. One input and one output take about 110
    // vbytes, some 1100 at the fallback rate, and the 900 or so that remain are below the smallest
    // viable change. They are added to the fee, which becomes the full 2000.
    const auto res{CreateTransaction(wallet, {{Payee("c"), 100000 - 2000, false}}, std::nullopt, OnlyFrom(small), /*sign=*/true)};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_FALSE(res->change_pos);
    EXPECT_EQ(res->tx->vout.size(), 1u);
    EXPECT_EQ(res->fee, 2000);
    EXPECT_TRUE(s.Broadcast(res->tx));
}

// Each row fails for one reason and is checked for its exact message. The rows share one wallet,
// so a row must leave neither a changed setting nor a used change address behind.
TEST(SpendCreate, RefusalsCarryTheirMessagesAndReturnTheChangeAddress)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN, 2 * COIN});
    const CTxDestination payee{Payee("p")};

    // set may alter the coin control and the wallet's fee settings, and is left empty when the
    // recipients or the change position alone cause the refusal.
    struct Row {
        const char* what;
        std::vector<CRecipient> recipients;
        std::function<void(CCoinControl&, CWallet&)> set;
        std::optional<unsigned int> change_pos;
        std::string message;
    };
    const std::vector<Row> rows{
        {"no recipient", {}, {}, {}, "Transaction must have at least one recipient"},
        {"negative amount", {{payee, -1, false}}, {}, {}, "Transaction amounts must not be negative"},
        {"weight limit below 260", {{payee, COIN / 2, false}}, [](CCoinControl& cc, CWallet&) { cc.m_max_weight = 259; }, {},
         "Maximum transaction weight must be between 260 and 400000"},
        {"weight limit above 400000", {{payee, COIN / 2, false}}, [](CCoinControl& cc, CWallet&) { cc.m_max_weight = 400001; }, {},
         "Maximum transaction weight must be between 260 and 400000"},
        {"dust payee, even paying the fee", {{payee, 100, true}}, {}, {}, "Transaction amount too small"},
        {"explicit rate below the required rate", {{payee, COIN / 2, false}},
         [](CCoinControl& cc, CWallet& w) {
             // The rates are per 1000 vbytes, so 2000 and 3000 appear in the message as 2.000 and
             // 3.000 kel/vB. A rate the caller named is refused and not raised to the minimum
             // without notice.
             cc.m_fee_rate = CFeeRate{2000};
             w.m_min_tx_fee_rate = CFeeRate{3000};
         },
         {}, "Fee rate (2.000 kel/vB) is lower than the minimum fee rate setting (3.000 kel/vB)"},
        {"fallback fee disabled", {{payee, COIN / 2, false}}, [](CCoinControl&, CWallet& w) { w.m_fallback_fee_allowed = false; }, {},
         "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."},
        {"zero target without a preselected input", {{CNoDestination{CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2}}, 0, false}},
         [](CCoinControl& cc, CWallet&) {
             cc.m_fee_rate = CFeeRate{0};
             // Keeps the rate of 0 from being refused for lying below the wallet's minimum, as in
             // the row with the explicit rate. Amount and fee are then both 0, and the creation
             // gets as far as the check for an empty target.
             cc.m_exact_fee_rate = true;
         },
         {}, "Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input"},
        {"more than the wallet holds", {{payee, 4 * COIN, false}}, {}, {}, "Insufficient funds"},
        {"change position beyond the recipients", {{payee, COIN / 2, false}}, {}, 2, "Transaction change output index out of range"},
        {"fee above -maxtxfee", {{payee, COIN / 2, false}}, [](CCoinControl&, CWallet& w) { w.m_max_tx_fee = 100; }, {},
         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {"preselected coins short, others not allowed", {{payee, COIN / 2, false}},
         [](CCoinControl& cc, CWallet&) { cc.m_add_other_inputs = false; }, {},
         "The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically selected or include more coins manually"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The settings a row may change are noted before it runs and put back right after the
        // creation, so that one row's limit cannot cause the refusal of the next.
        const CAmount min_fee{wallet.m_min_tx_fee_rate.GetFeePerK()};
        const CAmount max_fee{wallet.m_max_tx_fee};
        const CTxDestination next{NextChange(wallet)};
        CCoinControl coin_control;
        // An empty std::function throws when called, hence the test.
        if (row.set) row.set(coin_control, wallet);
        const auto res{CreateTransaction(wallet, row.recipients, row.change_pos, coin_control, /*sign=*/true)};
        wallet.m_min_tx_fee_rate = CFeeRate{min_fee};
        wallet.m_max_tx_fee = max_fee;
        wallet.m_fallback_fee_allowed = true;
        ASSERT_FALSE(res);
        // The whole message is compared. Several rows could fail for more than one reason, and the
        // text shows which check came first.
        EXPECT_EQ(Error(res), row.message);
        // A refusal after the reservation gave the address back.
        EXPECT_EQ(NextChange(wallet), next);
    }

    // A success keeps the address it reserved: the one the refusals gave back.
    const CTxDestination next{NextChange(wallet)};
    // Half a COIN out of coins of 1 and 2 COIN must leave change, so the position read below is
    // present.
    const auto ok{CreateTransaction(wallet, {{payee, COIN / 2, false}}, std::nullopt, CCoinControl{}, true)};
    ASSERT_TRUE(ok) << Error(ok);
    CTxDestination change;
    ASSERT_TRUE(ExtractDestination(ok->tx->vout[*ok->change_pos].scriptPubKey, change));
    EXPECT_EQ(change, next);
    EXPECT_NE(NextChange(wallet), next);
}

// Here the coins can be selected, and the creation fails only when the transaction is sized. The
// change address has been reserved by then or not, but either way the next one must be unchanged
// after the refusal.
TEST(SpendCreate, RefusalsAfterSelection)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // More legacy coins than one transaction of the largest standard weight can spend: each
    // signed input weighs about 590 units.
    const CTransactionRef many{s.Fund(std::vector<CAmount>(700, 10000), OutputType::LEGACY)};
    std::vector<COutPoint> all;
    // Pay appends the builder's change after the requested outputs, so indexes 0 to 699 are
    // exactly the wallet's coins.
    for (uint32_t n = 0; n < 700; ++n) all.emplace_back(many->GetHash(), n);
    // A wallet whose only coin pays a script of a raw descriptor: its own, but nothing tells
    // how to satisfy it.
    auto raw{s.Attach(s.m_node.NewWallet({.name = "raw"}))};
    const CScript raw_script{GetScriptForDestination(Payee("raw"))};
    {
        FlatSigningProvider keys;
        std::string error;
        // The last argument says that no checksum is required at the end of the descriptor text.
        const std::shared_ptr<Descriptor> desc{Parse("raw(" + HexStr(raw_script) + ")", keys, error, false)};
        ASSERT_TRUE(desc) << error;
        // The zeros are creation time, range start, range end and next index: the descriptor has
        // no range, and no block counts as older than it.
        WalletDescriptor wdesc{desc, 0, 0, 0, 0};
        std::lock_guard<RecursiveMutex> lock(raw->m_wallet_mutex);
        ASSERT_TRUE(raw->AddWalletDescriptor(wdesc, keys, "", false));
    }
    // Paid only after the descriptor was added, since the wallet recognizes the output when the
    // block reaches it.
    s.Pay({{raw_script, COIN}});

    // sign separates two ways to the same message: a signed transaction can be measured, while an
    // unsigned one can only be judged by its estimate.
    struct Row {
        const char* what;
        CWallet* wallet;
        CCoinControl coin_control;
        bool sign;
        std::string message;
    };
    const std::vector<Row> rows{
        {"too large once signed", &wallet, OnlyFrom(all), true, "Transaction too large"},
        {"too large by the estimate, unsigned", &wallet, OnlyFrom(all), false, "Transaction too large"},
        {"too large even with a higher selection limit", &wallet,
         [&] {
             CCoinControl cc{OnlyFrom(all)};
             // 400000 is the highest limit a caller may set, as the refusal table shows, so even
             // the widest setting cannot let the 413000 units through.
             cc.m_max_weight = 400000;
             return cc;
         }(),
         true, "Transaction too large"},
        {"an input that cannot be sized", raw.get(), CCoinControl{}, true, "Missing solving data for estimating transaction size"},
        {"that input unsigned", raw.get(), CCoinControl{}, false, "Missing solving data for estimating transaction size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Asked of the row's own wallet. The raw wallet also has its usual change addresses, so a
        // missing address is not what makes its rows fail.
        const CTxDestination next{NextChange(*row.wallet)};
        const auto res{CreateTransaction(*row.wallet, {{Payee("far"), COIN / 100, false}}, std::nullopt, row.coin_control, row.sign)};
        ASSERT_FALSE(res);
        EXPECT_EQ(Error(res), row.message);
        EXPECT_EQ(NextChange(*row.wallet), next);
    }

    // Fewer of the same coins make a transaction the pool takes.
    const std::vector<COutPoint> fewer(all.begin(), all.begin() + 600);
    const auto ok{CreateTransaction(wallet, {{Payee("far"), COIN / 100, false}}, std::nullopt, OnlyFrom(fewer), true)};
    ASSERT_TRUE(ok) << Error(ok);
    EXPECT_LE(GetTransactionWeight(*ok->tx), MAX_STANDARD_TX_WEIGHT);
    EXPECT_TRUE(s.Broadcast(ok->tx));
}

// Funds a transaction from an input the wallet does not own plus one it adds itself, and checks
// that both get locked. A second call with an unknown input must then fail without leaving a lock.
TEST(SpendFund, ExternalInputsAndLockingOnSuccess)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN});
    // An output of the builder's that the chain knows: the wallet cannot sign it, but sizes it
    // from the weight the caller gives.
    const COutPoint external{s.m_node.m_builder.CoinbaseOutputs(50)[0]};
    CMutableTransaction tx;
    tx.vin.emplace_back(external);
    CCoinControl coin_control;
    // In weight units: 4 * 68 = 272, which is 68 vbytes. The wallet has no solving data for this
    // output, so without a given weight it could not price the input.
    coin_control.SetInputWeight(external, 4 * 68);
    // More than the external coin holds: a wallet coin joins it.
    const auto res{FundTransaction(wallet, tx, {{Payee("f"), 50 * COIN + COIN / 2, false}}, std::nullopt, /*lockUnspents=*/true, coin_control)};
    ASSERT_TRUE(res) << Error(res);
    ASSERT_EQ(res->tx->vin.size(), 2u);
    // Inputs given by the caller keep their place and added ones follow. The second part relies on
    // this when it takes the wallet's coin from the back.
    EXPECT_EQ(res->tx->vin[0].prevout, external);
    // The given lock time, 0, is kept: no anti-fee-sniping.
    EXPECT_EQ(res->tx->nLockTime, 0u);
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        for (const CTxIn& in : res->tx->vin) EXPECT_TRUE(wallet.IsLockedCoin(in.prevout));
        WalletBatch batch(wallet.GetDatabase());
        // Clears the locks of the successful call. Otherwise the wallet's coin would still be
        // locked below, and an empty list after the failure would say nothing.
        wallet.UnlockAllCoins(batch);
    }

    // One the chain does not know fails, and nothing is locked.
    CMutableTransaction unknown;
    unknown.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7});
    // A coin the wallet could well lock stands beside the unknown one. If locking happened before
    // the inputs were all resolved, this coin would show up in the list.
    unknown.vin.emplace_back(COutPoint{res->tx->vin.back().prevout});
    const auto bad{FundTransaction(wallet, unknown, {{Payee("f"), COIN / 2, false}}, std::nullopt, true, CCoinControl{})};
    ASSERT_FALSE(bad);
    EXPECT_EQ(Error(bad), "Unable to find UTXO for external input");
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    std::vector<COutPoint> locked;
    wallet.ListLockedCoins(locked);
    EXPECT_TRUE(locked.empty());
}

namespace {

/** The node's chain, its combined bump fee raised by a fixed amount, as when the pool changed
 *  between the answers for single coins and the one for their union. */
class RaisedBumpChain final : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    CAmount m_raise{0};

    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        const std::optional<CAmount> fee{m_node.calculateCombinedBumpFee(outpoints, target_feerate)};
        // No answer stays no answer. An empty set of coins has nothing to bump, so raising its fee
        // would charge for inputs that are not there.
        if (!fee || outpoints.empty()) return fee;
        return *fee + m_raise;
    }
};

} // namespace

// A slow parent is put in the pool, then a fast child has to spend its change. The child's fee
// must cover its own size, the shortfall of the parent and whatever the row adds to the chain's
// combined answer.
TEST(SpendCreate, UnconfirmedParentIsBumpedToTheRate)
{
    struct Row {
        const char* what;
        //! What the chain adds to the pool's combined bump fee.
        CAmount raise;
    };
    const Row rows[]{
        {"the pool's answers", 0},
        // The pool changed between the answers: the combined fee exceeds the coins' summed ones.
        {"a combined fee above the summed ones", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SpendNode s;
        RaisedBumpChain chain{s.m_node.Chain()};
        chain.m_raise = row.raise;
        // The wallet is built on the altered chain, so its fee questions go through the override.
        // The test itself asks the node's chain directly and sees the unaltered fees.
        auto wallet_ptr{s.Attach(s.m_node.NewWallet({.name = "raised", .chain = &chain}))};
        CWallet& wallet{*wallet_ptr};
        // The script must come from this wallet; without the second argument NewScript would use
        // the default wallet of the node helper.
        s.Pay({{s.NewScript(OutputType::BECH32, &wallet), COIN}});

        // A parent paying 1 kel/vB, in the pool; its child pays for both at 10 kel/vB.
        CCoinControl slow;
        slow.m_fee_rate = CFeeRate{1000};
        const auto parent{CreateTransaction(wallet, {{Payee("x"), COIN / 4, false}}, std::nullopt, slow, true)};
        ASSERT_TRUE(parent) << Error(parent);
        ASSERT_TRUE(s.Commit(wallet, parent->tx));

        CCoinControl fast;
        fast.m_fee_rate = CFeeRate{10000};
        // The parent spent the wallet's only confirmed coin, so its change is all that is left to
        // select. The child therefore has one input, and its parent is known.
        const auto child{CreateTransaction(wallet, {{Payee("y"), COIN / 4, false}}, std::nullopt, fast, true)};
        ASSERT_TRUE(child) << Error(child);
        ASSERT_EQ(child->tx->vin.size(), 1u);
        const COutPoint spent{child->tx->vin[0].prevout};
        EXPECT_EQ(spent.hash, parent->tx->GetHash());
        const CAmount bump{s.m_node.Chain().calculateIndividualBumpFees({spent}, CFeeRate{10000}).at(spent)};
        // With a bump of zero the fee check below would pass without testing anything.
        ASSERT_GT(bump, 0);
        SignedTxSize estimate;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            estimate = CalculateMaximumSignedTxSize(CTransaction{Unsigned(*child->tx)}, &wallet, &fast);
        }
        // The chain's latest answer is what the transaction pays.
        EXPECT_EQ(child->fee, CFeeRate{10000}.GetFee(estimate.vsize) + bump + row.raise);
        ASSERT_TRUE(s.Commit(wallet, child->tx));
        // The pool entry is read through an iterator, so the pool must not change until the last
        // check is done.
        std::lock_guard<RecursiveMutex> lock(s.m_node.Pool().cs);
        const auto it{s.m_node.Pool().GetIter(child->tx->GetHash().ToUint256())};
        ASSERT_TRUE(it);
        // Fees and sizes of the child together with its unconfirmed parent. This package rate is
        // what bumping is for: the child's own rate lies higher to make up for the parent.
        const CFeeRate package{(*it)->GetModFeesWithAncestors(), static_cast<uint32_t>((*it)->GetSizeWithAncestors())};
        EXPECT_GE(package, CFeeRate{10000});
    }
}

// Builds a chain of unconfirmed payments from one coin and tries to extend it at chosen lengths,
// first within the limits, then past them with the wallet's check on and off, and once more after
// a block has confirmed the chain.
TEST(SpendDrivers, UnconfirmedChainsAgainstTheLadder)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({10 * COIN});
    // Each payment spends the last one's change: the chain of unconfirmed transactions grows by one.
    const auto pay = [&] { return CreateTransaction(wallet, {{Payee("chain"), COIN / 100, false}}, std::nullopt, CCoinControl{}, true); };
    size_t length{0};
    const auto grow_to = [&](size_t n) {
        while (length < n) {
            const auto res{pay()};
            ASSERT_TRUE(res) << length << ": " << Error(res);
            ASSERT_TRUE(s.Commit(wallet, res->tx)) << length;
            ++length;
        }
    };
    // The change at the end of chains of 2, 3, 12 and 24 is admitted by the steps of 2, 4,
    // 12 and 24 ancestors; at 25 no step of the default ladder takes it.
    for (const size_t n : {2u, 3u, 12u, 24u}) {
        grow_to(n);
        // A failed ASSERT inside the lambda leaves only the lambda, not the test. Comparing the
        // length here stops the test if the chain was not built.
        ASSERT_EQ(length, n);
        if (n == 2) {
            // Without spending unconfirmed change only confirmed coins count.
            wallet.m_spend_zeroconf_change = false;
            const auto confirmed_only{pay()};
            // Put back before the checks, so that growing the chain further works again. The only
            // confirmed coin was spent by the first payment, which leaves the wallet with nothing
            // to use in between.
            wallet.m_spend_zeroconf_change = true;
            ASSERT_FALSE(confirmed_only);
            EXPECT_EQ(Error(confirmed_only), "Insufficient funds");
        }
    }
    grow_to(25);
    // The change of the 25th payment has 25 unconfirmed ancestors. The coin exists and is the
    // wallet's own, so the message names the chain length and not a lack of funds.
    const auto refused{pay()};
    ASSERT_FALSE(refused);
    EXPECT_EQ(Error(refused), "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool");

    // Without the check the last step takes it; the pool would refuse the result.
    wallet.m_reject_long_chains = false;
    const auto unchecked{pay()};
    wallet.m_reject_long_chains = true;
    ASSERT_TRUE(unchecked) << Error(unchecked);
    // With the check off the wallet creates the transaction, but the pool keeps its own ancestor
    // limit and turns it down.
    EXPECT_FALSE(s.Broadcast(unchecked->tx));

    s.MinePool();
    // Once mined, the last change has no unconfirmed ancestors left, and the same payment goes
    // through.
    EXPECT_TRUE(pay());
}

TEST(SpendDrivers, UnsafeCoinsOnlyWhenAllowed)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // A payment from someone else, still in the pool.
    s.Fund({COIN}, OutputType::BECH32, /*confirm=*/false);
    const auto safe_only{CreateTransaction(wallet, {{Payee("u"), COIN / 2, false}}, std::nullopt, CCoinControl{}, true)};
    ASSERT_FALSE(safe_only);
    EXPECT_EQ(Error(safe_only), "Insufficient funds");
    CCoinControl unsafe;
    unsafe.m_use_unsafe_inputs = true;
    const auto res{CreateTransaction(wallet, {{Payee("u"), COIN / 2, false}}, std::nullopt, unsafe, true)};
    ASSERT_TRUE(res) << Error(res);
    EXPECT_TRUE(s.Broadcast(res->tx));
}

// Draws many lock times and checks their range and how often they fall below the tip, then goes
// through the cases that fix the result: a caller's own value, a chain still downloading and a tip
// that is too old.
TEST(SpendCreate, AntiFeeSnipingLockTimes)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN, COIN, COIN});
    // Read after the funding block, since the lock times are measured from the tip the wallet sees
    // during the loop. No block is mined after this.
    const int tip{*s.m_node.Chain().getHeight()};
    int lowered{0};
    const int creations{2000};
    // A fixed change address: no reservation per creation.
    CCoinControl coin_control;
    coin_control.m_change_dest = Payee("change");
    for (int i = 0; i < creations; ++i) {
        const auto res{CreateTransaction(wallet, {{Payee("s"), COIN / 10, false}}, std::nullopt, coin_control, /*sign=*/false)};
        ASSERT_TRUE(res) << Error(res);
        const int lock_time = res->tx->nLockTime;
        ASSERT_LE(lock_time, tip);
        // A lowered value is drawn from 0 to 99 blocks back, so tip - 99 is the lowest possible.
        ASSERT_GE(lock_time, tip - 99);
        if (lock_time < tip) ++lowered;
    }
    // One in ten is drawn lower, and of those one in a hundred by 0: about 198 of 2000.
    EXPECT_GE(lowered, creations * 5 / 100);
    EXPECT_LE(lowered, creations * 15 / 100);

    // The caller's lock time wins.
    CCoinControl fixed;
    fixed.m_lock_time = 42;
    EXPECT_EQ(CreateTransaction(wallet, {{Payee("s"), COIN / 10, false}}, std::nullopt, fixed, false)->tx->nLockTime, 42u);

    // A chain in initial download gives 0.
    struct InitialDownloadChain final : walletnode_test::ForwardChain {
        using ForwardChain::ForwardChain;
        // The only answer that differs from the node's; all other questions are passed on.
        bool isInitialBlockDownload() override { return true; }
    } downloading{s.m_node.Chain()};
    CMutableTransaction mtx;
    // The sequence has to be a non-final one: if all inputs are final, consensus ignores the lock
    // time.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, MAX_VIP125_RBF_SEQUENCE);
    FastRandomContext rng;
    const uint256 tip_hash{s.m_node.Chain().getBlockHash(tip)};
    // A value that is neither 0 nor near the tip, so that the 0 below shows the function wrote it.
    mtx.nLockTime = 7;
    DiscourageFeeSniping(mtx, rng, downloading, tip_hash, tip);
    EXPECT_EQ(mtx.nLockTime, 0u);
    // The same call with the node's own chain, which is not downloading. Only the chain argument
    // differs, so the download state must have caused the 0 before.
    DiscourageFeeSniping(mtx, rng, s.m_node.Chain(), tip_hash, tip);
    EXPECT_GE(static_cast<int>(mtx.nLockTime), tip - 99);

    // A tip older than eight hours gives 0.
    SetMockTime(s.m_node.m_builder.Block(s.m_node.m_builder.TipHash())->GetBlockTime() + 8 * 60 * 60 + 1);
    EXPECT_EQ(CreateTransaction(wallet, {{Payee("s"), COIN / 10, false}}, std::nullopt, CCoinControl{}, false)->tx->nLockTime, 0u);
}

// Each row makes one coin for each listed input type and spends exactly those. The estimate, made
// without signatures, is then compared with the signed transaction, and again with the estimate
// for signatures made elsewhere.
TEST(SpendSizes, EstimateCoversTheSignedTransaction)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    struct Row {
        const char* what;
        std::vector<OutputType> inputs;
    };
    const Row rows[]{
        {"legacy", {OutputType::LEGACY}},
        {"p2sh-segwit", {OutputType::P2SH_SEGWIT}},
        {"bech32", {OutputType::BECH32}},
        {"bech32m key path", {OutputType::BECH32M}},
        {"legacy among segwit inputs", {OutputType::LEGACY, OutputType::BECH32, OutputType::BECH32M}},
        {"every type", {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (const OutputType type : row.inputs) outputs.emplace_back(s.NewScript(type), COIN);
        const CTransactionRef funding{s.Pay(outputs)};
        std::vector<COutPoint> coins;
        // Pay keeps the order of the requested outputs, so index n is the coin of inputs[n]; the
        // builder's change after them is left out.
        for (uint32_t n = 0; n < row.inputs.size(); ++n) coins.emplace_back(funding->GetHash(), n);
        const CCoinControl coin_control{OnlyFrom(coins)};
        const auto res{CreateTransaction(wallet, {{Payee("z"), COIN / 2, false}}, std::nullopt, coin_control, /*sign=*/true)};
        ASSERT_TRUE(res) << Error(res);
        const CTransaction& tx{*res->tx};
        ASSERT_EQ(tx.vin.size(), row.inputs.size());
        SignedTxSize estimate;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            estimate = CalculateMaximumSignedTxSize(CTransaction{Unsigned(tx)}, &wallet, &coin_control);
        }
        // The room the estimate may leave: a ground ECDSA signature a byte shorter than the
        // largest (four weight units outside the witness, one inside). A key-path signature
        // of the default hash type is sized exactly.
        int64_t slack{0};
        int64_t ecdsa_inputs{0};
        for (const OutputType type : row.inputs) {
            if (type == OutputType::BECH32M) continue;
            // For the row with every type this gives 4 + 1 + 1 = 6 units over three ECDSA inputs;
            // the key-path input adds nothing.
            slack += type == OutputType::LEGACY ? 4 : 1;
            ++ecdsa_inputs;
        }
        const int64_t weight{GetTransactionWeight(tx)};
        const int64_t vsize{GetVirtualTransactionSize(tx, 0, 0)};
        EXPECT_GE(estimate.weight, weight);
        EXPECT_LE(estimate.weight - weight, slack);
        EXPECT_GE(estimate.vsize, vsize);
        // An ECDSA input adds at most 4 units of slack, one vbyte, so the number of such inputs
        // also bounds the difference after rounding up.
        EXPECT_LE(estimate.vsize - vsize, ecdsa_inputs);
        if (ecdsa_inputs == 0) {
            EXPECT_EQ(estimate.weight, weight);
        }

        // Signatures made elsewhere (watch-only coins) are not ground and may carry any hash
        // type: each ECDSA signature is sized a byte larger, a Schnorr one by its hash-type byte.
        CCoinControl elsewhere{coin_control};
        elsewhere.m_include_watch_only = true;
        int64_t larger{0};
        // Key-path inputs count this time: with every type the sum is 4 + 1 + 1 + 1 = 7. Two
        // estimates are compared and no real signature is involved, so the match must be exact.
        for (const OutputType type : row.inputs) larger += type == OutputType::LEGACY ? 4 : 1;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            EXPECT_EQ(CalculateMaximumSignedTxSize(CTransaction{Unsigned(tx)}, &wallet, &elsewhere).weight, estimate.weight + larger);
        }
        EXPECT_TRUE(s.Broadcast(res->tx));
    }
}

// Preselects a single coin in different ways and asks FetchSelectedInputs for it directly, without
// creating a transaction. The errors tell apart an input that is invalid, one that is not found
// and one that is not solvable.
TEST(SpendSizes, PreselectedInputRows)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    const CTransactionRef funding{s.Fund({COIN})};
    const COutPoint external{s.m_node.m_builder.CoinbaseOutputs(60)[0]};
    const CTxOut external_out{s.m_node.m_builder.FindModelCoin(external)->coin.out};
    FastRandomContext rng;
    CoinSelectionParams params{rng};
    // The rate turns the input size into a fee, which the expected total below subtracts.
    params.m_effective_feerate = CFeeRate{10000};

    // An empty error marks a row that must succeed; input_bytes is compared only then.
    struct Row {
        const char* what;
        std::function<void(CCoinControl&)> set;
        std::string error;
        //! Input bytes of the one coin on success.
        int input_bytes;
    };
    const std::vector<Row> rows{
        {"an index beyond the wallet transaction's outputs", [&](CCoinControl& cc) { cc.Select(COutPoint{funding->GetHash(), 9}); },
         "Invalid pre-selected input " + COutPoint{funding->GetHash(), 9}.ToString(), 0},
        {"that index even with a weight", [&](CCoinControl& cc) {
             // The wallet knows this transaction and that it has no output 9, so a given weight
             // cannot make up for the missing output.
             cc.Select(COutPoint{funding->GetHash(), 9});
             cc.SetInputWeight(COutPoint{funding->GetHash(), 9}, 400);
         },
         "Invalid pre-selected input " + COutPoint{funding->GetHash(), 9}.ToString(), 0},
        {"an outpoint nobody gave", [&](CCoinControl& cc) { cc.Select(external); }, "Not found pre-selected input " + external.ToString(), 0},
        {"an external output without solving data", [&](CCoinControl& cc) { cc.Select(external).SetTxOut(external_out); },
         "Not solvable pre-selected input " + external.ToString(), 0},
        {"an external output with a weight", [&](CCoinControl& cc) {
             cc.Select(external).SetTxOut(external_out);
             // Not a multiple of four on purpose: 271 / 4 is 67.75, which rounds up to 68 vbytes.
             cc.SetInputWeight(external, 271);
         },
         "", 68},
        {"a wallet coin sized by the wallet", [&](CCoinControl& cc) { cc.Select(COutPoint{funding->GetHash(), 0}); }, "", 68},
        {"a wallet coin with the weight given", [&](CCoinControl& cc) {
             cc.Select(COutPoint{funding->GetHash(), 0});
             // The caller's weight takes precedence over the wallet's own sizing: 1000 units are
             // 250 vbytes, although the row before gets 68 for the same coin.
             cc.SetInputWeight(COutPoint{funding->GetHash(), 0}, 1000);
         },
         "", 250},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CCoinControl coin_control;
        row.set(coin_control);
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const auto res{FetchSelectedInputs(wallet, coin_control, params)};
        if (!row.error.empty()) {
            ASSERT_FALSE(res);
            EXPECT_EQ(ResultErrorString(res).original, row.error);
            continue;
        }
        ASSERT_TRUE(res) << ResultErrorString(res).original;
        ASSERT_EQ(res->coins.size(), 1u);
        const COutput& coin{**res->coins.begin()};
        EXPECT_EQ(coin.input_bytes, row.input_bytes);
        // Preselected coins are returned with depth 0, even the wallet's coin that is already in a
        // block.
        EXPECT_EQ(coin.depth, 0);
        // The total counts what a coin adds after paying for its own input. At 10 per vbyte, 68
        // bytes take off 680 and 250 bytes take off 2500.
        EXPECT_EQ(res->total_amount, coin.txout.nValue - CFeeRate{10000}.GetFee(row.input_bytes));
    }

    // A transaction one of whose inputs nobody knows cannot be sized; one without inputs is
    // its header and outputs.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(external);
    mtx.vout.emplace_back(1000, GetScriptForDestination(Payee("o")));
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // A size of -1 stands for an input that cannot be sized, so callers have to check for it
    // before they compute a fee.
    EXPECT_EQ(CalculateMaximumSignedTxSize(CTransaction{mtx}, &wallet, nullptr).vsize, -1);
    mtx.vin.clear();
    const SignedTxSize bare{CalculateMaximumSignedTxSize(CTransaction{mtx}, &wallet, nullptr)};
    // Version 4, lock time 4, input count 1, output count 1, amount 8, script length 1 and script
    // 22 make 41 bytes. None of them is witness data, so each weighs four units and the sum is
    // 164.
    EXPECT_EQ(bare.weight, (4 + 4 + 1 + 1 + 8 + 1 + 22) * 4);
}

// Builds two wallets with coins in many states and lists them under different filters. The later
// parts change the state of the first wallet step by step, so their expected counts depend on the
// order of the steps.
TEST(SpendCoins, AvailableCoinsCases)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // Confirmed coins of every type the wallet makes, one immature coinbase, a coin of someone
    // else's in the pool, a foreign output of a wallet transaction, and a spent coin.
    const CTransactionRef typed{s.Pay({{s.NewScript(OutputType::LEGACY), 1 * COIN},
                                       {s.NewScript(OutputType::P2SH_SEGWIT), 2 * COIN},
                                       {s.NewScript(OutputType::BECH32), 3 * COIN},
                                       {s.NewScript(OutputType::BECH32M), 4 * COIN},
                                       {s.NewScript(OutputType::BECH32), 5 * COIN}})};
    test_chain::BlockOptions to_wallet;
    // The coinbase pays the wallet itself. The few blocks mined after it don't bring it to
    // maturity, so it remains immature for the whole test.
    to_wallet.coinbase_script = s.NewScript(OutputType::BECH32);
    const auto coinbase_block{s.Mine({}, to_wallet)};
    const COutPoint immature{coinbase_block->vtx[0]->GetHash(), 0};
    // Mine takes only the transactions it is given, so this one stays in the pool while the later
    // blocks are mined.
    const CTransactionRef theirs{s.Fund({COIN / 2}, OutputType::BECH32, /*confirm=*/false)};
    const COutPoint unsafe{theirs->GetHash(), 0};
    // A payment in the pool that a block then conflicts: never listed.
    const CTransactionRef conflicted{s.Fund({COIN / 3}, OutputType::BECH32, /*confirm=*/false)};
    {
        const COutPoint source{conflicted->vin[0].prevout};
        const CAmount value{s.m_node.m_builder.FindModelCoin(source)->coin.out.nValue};
        // Spends the same coinbase output in a different transaction and mines that one. The
        // pool's payment can then no longer confirm, and the wallet reports this as a negative
        // depth.
        s.Mine({s.m_node.m_builder.Spend({source}, {{test_chain::OutputKind::P2WPKH, value - 20000}})});
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        ASSERT_LT(wallet.GetTxDepthInMainChain(wallet.mapWallet.at(conflicted->GetHash().ToUint256())), 0);
    }
    // Bare multisig under keys the wallet holds: spendable, of no output type.
    const CKey multi_key{test_chain::KeyFromText("bare multisig 1")};
    const CPubKey other_key{test_chain::KeyFromText("bare multisig 2").GetPubKey()};
    {
        FlatSigningProvider keys;
        std::string error;
        const std::shared_ptr<Descriptor> desc{Parse("multi(1," + HexStr(multi_key.GetPubKey()) + "," + HexStr(other_key) + ")", keys, error, false)};
        ASSERT_TRUE(desc) << error;
        // Only the first private key is given. One signature of two is required, so that is enough
        // for the wallet to spend the output.
        keys.keys[multi_key.GetPubKey().GetID()] = multi_key;
        WalletDescriptor wdesc{desc, 0, 0, 0, 0};
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        ASSERT_TRUE(wallet.AddWalletDescriptor(wdesc, keys, "", false));
    }
    // The keys stand in the same order as in the descriptor. multi keeps the order it is given,
    // and with the keys swapped the script would be a different one that the wallet does not
    // recognize.
    const CTransactionRef bare{s.Pay({{GetScriptForMultisig(1, {multi_key.GetPubKey(), other_key}), 6 * COIN}})};
    const COutPoint multisig{bare->GetHash(), 0};
    // A legacy wallet with a coin of its own, a watched key-hash script whose key it knows,
    // and a watched script hash whose redeem script it lacks.
    auto legacy{s.Attach(s.m_node.NewWallet({.name = "legacy", .flags = 0}))};
    const CPubKey watched_key{test_chain::KeyFromText("watched").GetPubKey()};
    const CScript watched_pkh{GetScriptForDestination(PKHash(watched_key))};
    const CScript watched_p2sh{GetScriptForDestination(ScriptHash(GetScriptForDestination(PKHash(test_chain::KeyFromText("redeem").GetPubKey()))))};
    {
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        LegacyScriptPubKeyMan* spkm{legacy->GetLegacyScriptPubKeyMan()};
        // Loading the bare public-key script teaches the wallet the key itself. That makes the
        // key-hash script below solvable, while the script hash stays unsolvable without its
        // redeem script.
        ASSERT_TRUE(spkm->LoadWatchOnly(GetScriptForRawPubKey(watched_key)));
        ASSERT_TRUE(spkm->LoadWatchOnly(watched_pkh));
        ASSERT_TRUE(spkm->LoadWatchOnly(watched_p2sh));
    }
    // Loaded scripts carry no birth time; the wallet must look at every block.
    legacy->MaybeUpdateBirthTime(0);
    const CTransactionRef legacy_pay{s.Pay({{s.NewScript(OutputType::LEGACY, legacy.get()), COIN}, {watched_pkh, 2 * COIN}, {watched_p2sh, 3 * COIN}})};
    const auto legacy_out = [&](uint32_t n) { return COutPoint{legacy_pay->GetHash(), n}; };
    const auto out = [&](uint32_t n) { return COutPoint{typed->GetHash(), n}; };
    // Spend the 5 VKIV coin: the payment's change is listed (from the pool, trusted), the coin not.
    const auto spend{CreateTransaction(wallet, {{Payee("away"), COIN, false}}, std::nullopt, OnlyFrom({out(4)}), true)};
    ASSERT_TRUE(spend) << Error(spend);
    ASSERT_TRUE(s.Commit(wallet, spend->tx));
    // 5 COIN pay 1, so change is certain and its position can be read directly.
    const COutPoint change{spend->tx->GetHash(), *spend->change_pos};

    // When with_coin_control is false a null pointer is passed, and whatever set writes to the
    // coin control has no effect; only the filter parameters still count.
    struct Row {
        const char* what;
        std::function<void(CCoinControl&, CoinFilterParams&)> set;
        bool with_coin_control;
        std::set<COutPoint> listed;
        //! The legacy wallet instead of the descriptor wallet.
        bool in_legacy{false};
    };
    // Left out on purpose: out(4), which is spent, the immature coinbase, the foreign payment in
    // the pool and the conflicted one. The wallet's own change counts although it is unconfirmed.
    const std::set<COutPoint> base{out(0), out(1), out(2), out(3), change, multisig};
    // Both helpers take the set by value, so base itself stays as it is for every row and for the
    // counts further down.
    const auto with = [](std::set<COutPoint> set, std::initializer_list<COutPoint> more) {
        set.insert(more);
        return set;
    };
    const auto without = [](std::set<COutPoint> set, std::initializer_list<COutPoint> less) {
        for (const COutPoint& o : less) set.erase(o);
        return set;
    };
    const std::vector<Row> rows{
        {"defaults, no coin control", {}, false, base},
        {"defaults with coin control", {}, true, base},
        {"immature coinbase included", [](CCoinControl&, CoinFilterParams& p) { p.include_immature_coinbase = true; }, false, with(base, {immature})},
        {"unsafe inputs allowed", [](CCoinControl& cc, CoinFilterParams&) { cc.m_use_unsafe_inputs = true; }, true, with(base, {unsafe})},
        {"at least one confirmation", [](CCoinControl& cc, CoinFilterParams&) { cc.m_min_depth = 1; }, true, without(base, {change})},
        {"at most zero confirmations", [](CCoinControl& cc, CoinFilterParams&) { cc.m_max_depth = 0; }, true, {change}},
        {"amounts from 2 to 3 VKIV", [](CCoinControl&, CoinFilterParams& p) {
             // Both bounds are inclusive: the coins of exactly 2 and 3 are listed, while 1, 4, the
             // change of almost 4 and the multisig of 6 are not.
             p.min_amount = 2 * COIN;
             p.max_amount = 3 * COIN;
         },
         false, {out(1), out(2)}},
        {"preselected coins left out", [&](CCoinControl& cc, CoinFilterParams&) { cc.Select(out(0)); }, true, without(base, {out(0)})},
        {"everything allowed but the spent and the conflicted", [](CCoinControl& cc, CoinFilterParams& p) {
             cc.m_use_unsafe_inputs = true;
             cc.m_include_watch_only = true;
             p.include_immature_coinbase = true;
             p.only_spendable = false;
         },
         true, with(base, {immature, unsafe})},
        {"legacy: watched coins left out", {}, true, {legacy_out(0)}, true},
        {"legacy: a solvable watched coin with watch-only", [](CCoinControl& cc, CoinFilterParams&) { cc.m_include_watch_only = true; }, true,
         {legacy_out(0), legacy_out(1)}, true},
        {"legacy: watch-only without coin control", {}, false, {legacy_out(0)}, true},
        {"legacy: unspendable ones listed when asked", [](CCoinControl& cc, CoinFilterParams& p) {
             cc.m_include_watch_only = true;
             p.only_spendable = false;
         },
         true,
         {legacy_out(0), legacy_out(1), legacy_out(2)}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CCoinControl coin_control;
        CoinFilterParams params;
        if (row.set) row.set(coin_control, params);
        CWallet& listing{row.in_legacy ? *legacy : wallet};
        std::lock_guard<RecursiveMutex> lock(listing.m_wallet_mutex);
        const CoinsResult coins{AvailableCoins(listing, row.with_coin_control ? &coin_control : nullptr, CFeeRate{10000}, params)};
        std::set<COutPoint> listed;
        // Collected into a set because the expected coins are compared without regard to order.
        for (const COutput& coin : coins.All()) listed.insert(coin.outpoint);
        EXPECT_EQ(listed, row.listed);
        CAmount total{0};
        for (const COutput& coin : coins.All()) {
            total += coin.txout.nValue;
            EXPECT_EQ(coin.safe, !(coin.outpoint == unsafe));
            // Only the script hash without its redeem script cannot be sized or spent.
            const bool unsolvable{coin.outpoint == legacy_out(2)};
            EXPECT_EQ(coin.solvable, !unsolvable);
            EXPECT_EQ(coin.spendable, !unsolvable);
            if (unsolvable) {
                // The same -1 as for a transaction that cannot be sized. Such a coin is skipped
                // before the next check, which reads a fee and an effective value.
                EXPECT_EQ(coin.input_bytes, -1);
                continue;
            }
            EXPECT_EQ(*coin.effective_value, coin.txout.nValue - *coin.fee);
        }
        // The total is the plain sum of the amounts; the fees for spending the coins are not taken
        // off.
        EXPECT_EQ(coins.GetTotalAmount(), total);
    }
    {
        // The script hash is listed as legacy, the watched key hash too.
        std::lock_guard<RecursiveMutex> lock(legacy->m_wallet_mutex);
        CoinFilterParams unspendable;
        // This alone brings in the watched coins: no coin control is given here, and still all
        // three outputs of the payment are counted.
        unspendable.only_spendable = false;
        const CoinsResult coins{AvailableCoins(*legacy, nullptr, std::nullopt, unspendable)};
        ASSERT_EQ(coins.coins.count(OutputType::LEGACY), 1u);
        EXPECT_EQ(coins.coins.at(OutputType::LEGACY).size(), 3u);
    }

    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Each type under its own key.
    const CoinsResult coins{AvailableCoins(wallet)};
    const std::map<OutputType, COutPoint> by_type{
        {OutputType::LEGACY, out(0)}, {OutputType::P2SH_SEGWIT, out(1)}, {OutputType::BECH32M, out(3)}, {OutputType::UNKNOWN, multisig}};
    for (const auto& [type, outpoint] : by_type) {
        ASSERT_EQ(coins.coins.count(type), 1u);
        EXPECT_EQ(coins.coins.at(type).size(), 1u);
        EXPECT_EQ(coins.coins.at(type)[0].outpoint, outpoint);
    }
    // The original coin out(2) and the change of the payment.
    EXPECT_EQ(coins.coins.at(OutputType::BECH32).size(), 2u);
    // Without a fee rate nothing is priced.
    EXPECT_FALSE(coins.All()[0].fee.has_value());

    // Locked coins come back only when asked for.
    wallet.LockCoin(out(2));
    // Five of the six base coins are left, as out(2) is now locked.
    EXPECT_EQ(AvailableCoins(wallet).Size(), base.size() - 1);
    CoinFilterParams keep_locked;
    keep_locked.skip_locked = false;
    EXPECT_EQ(AvailableCoins(wallet, nullptr, std::nullopt, keep_locked).Size(), base.size());
    {
        WalletBatch batch(wallet.GetDatabase());
        // The locks are removed again because the counts below start from the full base.
        wallet.UnlockAllCoins(batch);
    }

    // The count and sum stops keep what was collected so far.
    CoinFilterParams one;
    one.max_count = 1;
    EXPECT_EQ(AvailableCoins(wallet, nullptr, std::nullopt, one).Size(), 1u);
    CoinFilterParams sum;
    // The first coin already reaches a sum of 1, so the listing stops there with a single coin.
    sum.min_sum_amount = 1;
    EXPECT_EQ(AvailableCoins(wallet, nullptr, std::nullopt, sum).Size(), 1u);

    // The change is listed under the address of the coin it came from.
    const auto list{ListCoins(wallet)};
    CTxDestination five;
    ASSERT_TRUE(ExtractDestination(typed->vout[4].scriptPubKey, five));
    ASSERT_EQ(list.count(five), 1u);
    ASSERT_EQ(list.at(five).size(), 1u);
    EXPECT_EQ(list.at(five)[0].outpoint, change);

    // A coin of a transaction marked as replaced is not safe while unconfirmed.
    wallet.mapWallet.at(spend->tx->GetHash().ToUint256()).mapValue["replaced_by_txid"] = uint256::ONE.ToString();
    EXPECT_EQ(AvailableCoins(wallet).Size(), base.size() - 1);
    CCoinControl unsafe_cc;
    unsafe_cc.m_use_unsafe_inputs = true;
    // Allowing unsafe inputs brings back the marked change and adds the foreign payment in the
    // pool: 6 + 1 = 7.
    EXPECT_EQ(AvailableCoins(wallet, &unsafe_cc).Size(), base.size() + 1);

}

// Puts 250 coins on one script and first checks how they are grouped at each step of the ladder,
// then that created transactions take whole groups.
TEST(SpendDrivers, AvoidPartialSpendsGroupsCoinsOfOneScript)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    const CScript script{s.NewScript(OutputType::BECH32)};
    std::vector<std::pair<CScript, CAmount>> outputs(250, {script, 100000});
    s.Pay(outputs);
    // Together with the funding block this gives the coins 6 confirmations, just what the first
    // step asks of coins received from others.
    for (int i = 0; i < 5; ++i) s.Mine({});

    FastRandomContext rng;
    CoinSelectionParams params{rng};
    params.m_avoid_partial_spends = true;
    params.m_effective_feerate = CFeeRate{1000};
    // From step to step the filters ask for fewer confirmations and allow longer unconfirmed
    // chains. Only the last one has the flag for partial groups set.
    const std::vector<SelectionFilter> ladder{
        {{1, 6, 0, 0}, false}, {{1, 1, 0, 0}}, {{0, 1, 2, 2}}, {{0, 1, 4, 4}}, {{0, 1, 12, 12}}, {{0, 1, 24, 24, true}},
    };
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    CoinsResult coins{AvailableCoins(wallet, nullptr, params.m_effective_feerate)};
    ASSERT_EQ(coins.Size(), 250u);
    std::vector<OutputGroup> discarded;
    const FilteredOutputGroups groups{GroupOutputs(wallet, coins, params, ladder, discarded)};
    EXPECT_TRUE(discarded.empty());
    for (size_t step = 0; step < ladder.size(); ++step) {
        SCOPED_TRACE(step + 1);
        const auto it{groups.find(ladder[step].filter)};
        ASSERT_NE(it, groups.end());
        std::multiset<size_t> sizes;
        // A group holds at most 100 coins, so 250 coins of one script become groups of 100, 100
        // and 50.
        for (const OutputGroup& group : it->second.groups_by_type.at(OutputType::BECH32).positive_group) sizes.insert(group.m_outputs.size());
        // The group of 50 is partial: only the step that takes partial groups offers it.
        const std::multiset<size_t> expected{ladder[step].filter.m_include_partial_groups ? std::multiset<size_t>{50, 100, 100} : std::multiset<size_t>{100, 100}};
        EXPECT_EQ(sizes, expected);
        // At this rate every coin is worth more than its input costs, so the mixed groups have
        // nothing to add and are as many as the positive ones.
        EXPECT_EQ(it->second.groups_by_type.at(OutputType::BECH32).mixed_group.size(), expected.size());
    }

    // A payment of 150 such coins takes two whole groups; one of 250 needs the partial one too.
    for (const auto& [amount, inputs] : std::vector<std::pair<CAmount, size_t>>{{150 * 100000, 200}, {240 * 100000, 250}}) {
        CCoinControl coin_control;
        coin_control.m_avoid_partial_spends = true;
        // One group holds 10000000, so 15000000 need two groups and 200 inputs. 24000000 exceed
        // the 20000000 of two groups, so the partial group joins as well. The wallet's mutex is
        // still held here and can be taken again because it is recursive.
        const auto res{CreateTransaction(wallet, {{Payee("aps"), amount, false}}, std::nullopt, coin_control, false)};
        ASSERT_TRUE(res) << Error(res);
        EXPECT_EQ(res->tx->vin.size(), inputs);
    }
}

// The wallet may build a second, grouped version and take it when it costs no more than a set
// amount extra. The rows vary that amount and read the decision from the number of inputs and from
// the log.
TEST(SpendCreate, GroupedSecondAttemptWithinTheAvoidPartialSpendsFee)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // Two coins to one address: alone one pays, grouped both go, for one input's fee more.
    const CScript script{s.NewScript(OutputType::BECH32)};
    s.Pay({{script, 6 * COIN / 10}, {script, 6 * COIN / 10}});
    struct Row {
        CAmount max_aps_fee;
        size_t inputs;
        const char* log;
    };
    // -1 turns the second attempt off, so there is no log line to look for. 0 makes the comparison
    // but allows no extra fee. 1000 covers the second input, which costs about 68 vbytes * 10 =
    // 680.
    const Row rows[]{{-1, 1, nullptr}, {0, 1, "using non-grouped"}, {1000, 2, "using grouped"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.max_aps_fee);
        wallet.m_max_aps_fee_amount = row.max_aps_fee;
        // A new capture for each row, so the lines counted below come from this row's creation
        // alone.
        LogCapture log;
        const auto res{CreateTransaction(wallet, {{Payee("aps"), COIN / 2, false}}, std::nullopt, CCoinControl{}, false)};
        ASSERT_TRUE(res) << Error(res);
        EXPECT_EQ(res->tx->vin.size(), row.inputs);
        const auto lines{log.Matching("Fee non-grouped = ")};
        if (!row.log) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Exactly one line means that the two versions were compared once.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(row.log), std::string::npos) << lines[0];
    }
}

// First hides coins on an address that was already spent from, then creates a transaction that
// never reaches the pool. The two parts use different coins of one funding transaction, so the
// expected sets follow from its indexes.
TEST(SpendCoins, ReusedAddressesAndTransactionsOutsideThePool)
{
    SpendNode s{{.name = "reuse", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE}};
    CWallet& wallet{s.Wallet()};
    // Two coins to one address and one to another; spending the first marks its address used.
    const CScript reused{s.NewScript(OutputType::BECH32)};
    const CTransactionRef funding{s.Pay({{reused, COIN}, {reused, COIN}, {s.NewScript(OutputType::BECH32), COIN}})};
    const auto spend{CreateTransaction(wallet, {{Payee("r"), COIN / 2, false}}, std::nullopt, OnlyFrom({COutPoint{funding->GetHash(), 0}}), true)};
    ASSERT_TRUE(spend) << Error(spend);
    ASSERT_TRUE(s.Commit(wallet, spend->tx));
    const COutPoint change{spend->tx->GetHash(), *spend->change_pos};
    const auto listed = [&](const CCoinControl* coin_control) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        std::set<COutPoint> set;
        for (const COutput& coin : AvailableCoins(wallet, coin_control).All()) set.insert(coin.outpoint);
        return set;
    };
    // Output 0 is spent. Output 1 is unspent but sits on the same address, which now counts as
    // used, so only output 2 and the change are left.
    EXPECT_EQ(listed(nullptr), (std::set<COutPoint>{COutPoint{funding->GetHash(), 2}, change}));
    CCoinControl allow_reuse;
    // The coin control overrides the wallet's flag for this one listing, and output 1 appears
    // again.
    allow_reuse.m_avoid_reuse = false;
    EXPECT_EQ(listed(&allow_reuse), (std::set<COutPoint>{COutPoint{funding->GetHash(), 1}, COutPoint{funding->GetHash(), 2}, change}));

    // A transaction the pool never saw: its coins are not built on, and what it spends stays spent.
    wallet.m_broadcast_transactions = false;
    const auto held{CreateTransaction(wallet, {{Payee("h"), COIN / 2, false}}, std::nullopt, OnlyFrom({COutPoint{funding->GetHash(), 2}}), true)};
    ASSERT_TRUE(held) << Error(held);
    // Commit reports whether the pool has the transaction. The wallet has recorded it all the
    // same, and the listing below depends on that.
    EXPECT_FALSE(s.Commit(wallet, held->tx));
    // Output 2 counts as spent by the held transaction, whose own change is not listed because the
    // pool does not know it. What is left is the change of the first payment.
    EXPECT_EQ(listed(nullptr), (std::set<COutPoint>{change}));
}

// Takes away the source of change addresses and then asks for a payment that leaves change. The
// creation must fail with a message and cannot fall back to another address.
TEST(SpendCreate, ChangeNeededWithoutAChangeAddress)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN});
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        ScriptPubKeyMan* change_spkm{wallet.GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/true)};
        ASSERT_TRUE(change_spkm);
        // Only the internal side is deactivated, so the wallet keeps its coin and can still
        // receive and sign.
        wallet.DeactivateScriptPubKeyMan(change_spkm->GetID(), OutputType::BECH32, /*internal=*/true);
    }
    CCoinControl coin_control;
    // Names the type whose source was just removed. Otherwise the wallet might choose change of
    // another type, for which it still has addresses.
    coin_control.m_change_output_type = OutputType::BECH32;
    const auto res{CreateTransaction(wallet, {{Payee("c"), COIN / 2, false}}, std::nullopt, coin_control, true)};
    ASSERT_FALSE(res);
    const std::string prefix{"Transaction needs a change address, but we can't generate it. "};
    EXPECT_EQ(Error(res).substr(0, prefix.size()), prefix) << Error(res);
    // The fixed sentence is followed by the reason from the address source. Its wording is left
    // open, but it must not be empty.
    EXPECT_GT(Error(res).size(), prefix.size());
}
