/*
 * Tests how transactions and packages are admitted to the mempool, checking the verdict, pool
 * size, notifications and coins cache after each submission. The larger tests are tables: each row
 * carries a lambda that prepares the pool and returns the candidate, and a loop gives the row a
 * new pool, runs the lambda, takes its baselines and then submits. Rows of one test share one
 * chain and its coins and mine nothing, so the same coin can be spent again in row after row. What
 * a row writes to the coins database stays there for later rows, which makes row order matter in
 * places. The last fixture rebuilds the chain with different script flags for its tip, so that
 * policy and consensus script checks disagree.
 */
#include <test/node/mempool_accept_fixture.h>
#include <test/util/log_capture.h>

#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <script/script.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using ResultType = MempoolAcceptResult::ResultType;

// Starts the chain but creates no pool. Each test calls NewPool itself, and the no-mempool test
// depends on none being there.
class MempoolAcceptTest : public MempoolAcceptFixture
{
public:
    void SetUp() override { StartChain(); }
};

/** Spends `inputs` fan-out coins (one witness signature operation each) into an output of
 *  3,999 OP_CHECKSIG, four cost units each: 15,996 plus the input count. */
CTransactionRef AdmissionSigopHeavySpend(MempoolAcceptTest& t, size_t inputs)
{
    // Takes coins from index 10 on, so m_coins must hold at least 10 + inputs entries.
    std::vector<COutPoint> ins(t.m_coins.begin() + 10, t.m_coins.begin() + 10 + inputs);
    // The fee is generous because the output script put in below adds 3,999 bytes after the fee is
    // fixed. The 16,000 case has to get past the fee check to reach its scripts.
    CMutableTransaction tx{*t.Pay(ins, 100'000)};
    const std::vector<unsigned char> checksigs(3999, OP_CHECKSIG);
    tx.vout[0].scriptPubKey = CScript(checksigs.begin(), checksigs.end());
    return MakeTransactionRef(std::move(tx));
}

// For the two signature-operation rows: a bare run of OP_CHECKSIG is not a standard output script,
// and a pool requiring standard transactions would refuse it before counting its cost.
auto AdmissionNonStandardPool = [](kernel::MemPoolOptions& o) { o.require_standard = false; };

/** One rejection: the pool to use, what goes in first, the candidate and its verdict. */
struct AdmissionRejectRow {
    const char* name;
    // May be empty, in which case the pool keeps its default options. The loop tests for that,
    // since calling an empty std::function throws.
    std::function<void(kernel::MemPoolOptions&)> options;
    //! Puts the pool's prior transactions in place and returns the candidate.
    std::function<CTransactionRef(MempoolAcceptTest&)> make;
    TxValidationResult code;
    std::string reason;
    // Compared when it is not empty, and also when empty for "coinbase" and the "txn-" reasons.
    // For any other reason an empty string means the debug message is not checked.
    std::string debug;
};

/** A coin of the given script in the coins cache, as a confirmed output of a transaction
 *  the builder never made: the builder's own outputs are all standard. */
COutPoint AdmissionForeignCoin(MempoolAcceptTest& t, const CScript& script, uint8_t id)
{
    // The id becomes the first byte of the made-up txid, so different ids give different coins. Id
    // 1 gives the same outpoint as uint256::ONE with index 0.
    const COutPoint out{Txid::FromUint256(uint256{id}), 0};
    std::lock_guard<RecursiveMutex> lock{cs_main};
    // The coin is entered at height 1 and not as a coinbase, so maturity plays no part. The final
    // false states that no unspent coin exists at this outpoint, so an id should be used once per
    // chain.
    t.m_cs->CoinsTip().AddCoin(out, Coin{CTxOut{MempoolAcceptTest::FANOUT_VALUE, script}, 1, false}, false);
    return out;
}

/** A signature-free spend of a foreign coin, with the given witness. */
CTransactionRef AdmissionForeignSpend(const COutPoint& in, std::vector<std::vector<unsigned char>> witness = {})
{
    CMutableTransaction tx;
    tx.vin.emplace_back(in);
    tx.vin[0].scriptWitness.stack = std::move(witness);
    // Leaves a fee of 10,000, so that the script or the witness is what gets the spend refused and
    // not its fee.
    tx.vout.emplace_back(MempoolAcceptTest::FANOUT_VALUE - 10000, test_chain::ScriptFor(test_chain::OutputKind::P2WPKH));
    return MakeTransactionRef(std::move(tx));
}

/** Fills the pool with well-paying transactions to just under its byte limit. */
void FillAdmissionPool(MempoolAcceptTest& t, CTxMemPool& pool, size_t first_coin, size_t reserve_bytes)
{
    // Returning from inside the loop is the successful end; running out of coins is the failure.
    // ASSERT and FAIL leave just this function, so after a failure the calling test still runs on.
    for (size_t i = first_coin; i < t.m_coins.size(); ++i) {
        const CTransactionRef tx = t.Pay({t.m_coins[i]}, 20000);
        // Stops while there is still a margin. With a limit of 40,000 and nothing reserved, it
        // returns once usage is above 38,800 bytes, so the pool has not trimmed yet and its
        // minimum fee is not raised by the filling.
        if (pool.DynamicMemoryUsage() + 1200 + reserve_bytes > static_cast<size_t>(pool.m_opts.max_size_bytes)) return;
        ASSERT_EQ(t.Submit(tx).m_result_type, ResultType::VALID);
    }
    FAIL() << "too few coins to fill the pool";
}

// Each row must fail for its own reason, so candidates are otherwise acceptable up to that check,
// often with a fee far above what is needed. A new row should keep to this, or it may be stopped
// by an earlier check and give another reason.
TEST_F(MempoolAcceptTest, EachRejectionLeavesThePoolAndTheCacheAsTheyWere)
{
    // Uses EXPECT, so a failed preparation is reported under the row's name while the row goes on.
    // The baselines are taken after these submissions and include them.
    auto in_pool = [](MempoolAcceptTest& t, const CTransactionRef& tx) {
        const MempoolAcceptResult r = t.Submit(tx);
        EXPECT_EQ(r.m_result_type, ResultType::VALID) << r.m_state.ToString();
    };
    const std::vector<AdmissionRejectRow> rows{
        {"no outputs",
         {},
         [](MempoolAcceptTest& t) {
             // Starts from a valid payment and removes its outputs, leaving the empty output list
             // as the defect.
             CMutableTransaction tx{*t.Pay({t.m_coins[0]}, 1000)};
             tx.vout.clear();
             return MakeTransactionRef(std::move(tx));
         },
         TxValidationResult::TX_CONSENSUS, "bad-txns-vout-empty", ""},
        {"coinbase", {}, [](MempoolAcceptTest& t) { return t.m_builder.Block(t.m_builder.TipHash())->vtx[0]; },
         TxValidationResult::TX_CONSENSUS, "coinbase", ""},
        {"nonstandard version", {}, [](MempoolAcceptTest& t) { return t.Pay({t.m_coins[0]}, 1000, 1, {.version = 4}); },
         TxValidationResult::TX_NONSTANDARD, "version", ""},
        {"64 bytes without witness",
         {},
         [](MempoolAcceptTest& t) {
             // The size without witness is 4 version, 1 input count, 41 input, 1 output count, 8
             // value, 1 script length, 4 script and 4 lock time: 64 bytes. The script is
             // OP_RETURN, a push opcode and two data bytes.
             return t.m_builder.Spend({t.m_coins[0]}, {{OutputKind::OP_RETURN, 0, 0, {0x01, 0x02}}});
         },
         TxValidationResult::TX_NONSTANDARD, "tx-size-small", ""},
        {"lock time past the next block",
         {},
         [](MempoolAcceptTest& t) {
             // A height lock is met in blocks above the locked height. With the tip at 100 the
             // lock is 102, first met in block 103, while the pool asks about block 101.
             return t.Pay({t.m_coins[0]}, 1000, 1, {.lock_time = static_cast<uint32_t>(t.m_cs->m_chain.Height() + 2)});
         },
         TxValidationResult::TX_NOT_YET_FINAL, "non-final", ""},
        {"same wtxid in the pool",
         {},
         [&](MempoolAcceptTest& t) {
             // Returns the very transaction that went in, so txid and wtxid both match. The next
             // row changes the witness and matches by txid alone.
             const CTransactionRef tx = t.Pay({t.m_coins[0]}, 1000);
             in_pool(t, tx);
             return tx;
         },
         TxValidationResult::TX_CONFLICTING, "txn-already-in-mempool", ""},
        {"same txid, other witness",
         {},
         [&](MempoolAcceptTest& t) {
             const CTransactionRef tx = t.Pay({t.m_coins[0]}, 1000);
             in_pool(t, tx);
             CMutableTransaction other{*tx};
             // The extra item changes the wtxid but not the txid. It would also break the script,
             // but the duplicate is found before scripts are run.
             other.vin[0].scriptWitness.stack.push_back({0x01});
             return MakeTransactionRef(std::move(other));
         },
         TxValidationResult::TX_CONFLICTING, "txn-same-nonwitness-data-in-mempool", ""},
        {"conflict that does not signal, full replacement off",
         [](kernel::MemPoolOptions& o) { o.full_rbf = false; },
         [&](MempoolAcceptTest& t) {
             // The second spend pays 50,000 against 1,000, so fees give no ground for refusal and
             // the missing replacement signal decides.
             in_pool(t, t.Pay({t.m_coins[0]}, 1000));
             return t.Pay({t.m_coins[0]}, 50000);
         },
         TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict", ""},
        {"confirmed already, an output in the cache",
         {},
         [](MempoolAcceptTest& t) {
             std::lock_guard<RecursiveMutex> lock{cs_main};
             // Reading the coin pulls it from disk into the cache, which the flush before this row
             // had emptied. Without this read the row would end like the next one, with missing
             // inputs.
             t.m_cs->CoinsTip().AccessCoin(t.m_coins[5]);
             return t.m_fanout_txs[0];
         },
         TxValidationResult::TX_CONFLICTING, "txn-already-known", ""},
        // The cheap test looks in the cache only.
        {"confirmed already, outputs only on disk", {}, [](MempoolAcceptTest& t) { return t.m_fanout_txs[0]; },
         TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", ""},
        {"input nowhere",
         {},
         [](MempoolAcceptTest& t) {
             CMutableTransaction tx{*t.Pay({t.m_coins[0]}, 1000)};
             // This outpoint equals the foreign coin with id 1 that a later row creates. That coin
             // reaches the database with the following flush, so this row has to stay ahead of it
             // for the input to be missing.
             tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
             return MakeTransactionRef(std::move(tx));
         },
         TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", ""},
        {"relative lock of five blocks", {}, [](MempoolAcceptTest& t) { return t.Pay({t.m_coins[0]}, 1000, 1, {.sequence = 5}); },
         TxValidationResult::TX_NOT_YET_FINAL, "non-VIP68-final", ""},
        {"immature coinbase",
         {},
         [](MempoolAcceptTest& t) { return t.Pay({t.m_builder.CoinbaseOutputs(t.m_cs->m_chain.Height()).at(0)}, 1000); },
         TxValidationResult::TX_NOT_YET_FINAL, "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth 1"},
        // The output is replaced after signing, so a transaction within the limit gets as far
        // as its scripts.
        {"signature-operation cost 16,000", AdmissionNonStandardPool, [](MempoolAcceptTest& t) { return AdmissionSigopHeavySpend(t, 4); },
         TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)", ""},
        {"signature-operation cost 16,001", AdmissionNonStandardPool, [](MempoolAcceptTest& t) { return AdmissionSigopHeavySpend(t, 5); },
         TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops", "16001"},
        {"no fee", {}, [](MempoolAcceptTest& t) { return t.Pay({t.m_coins[0]}, 0); }, TxValidationResult::TX_POOL_POLICY,
         "min relay fee not met", "0 < 109"},
        {"version 3 without fee", {}, [](MempoolAcceptTest& t) { return t.Pay({t.m_coins[0]}, 0, 1, {.version = 3}); },
         TxValidationResult::TX_FEE_RETRYABLE, "min relay fee not met", "0 < 110"},
        {"third generation over an ancestor count of 2",
         [](kernel::MemPoolOptions& o) { o.limits.ancestor_count = 2; },
         [&](MempoolAcceptTest& t) {
             // The limit counts the transaction itself. The child has a count of 2 and passes; the
             // grandchild would have 3 and is refused.
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000);
             in_pool(t, parent);
             const CTransactionRef child = t.Pay({COutPoint{parent->GetHash(), 0}}, 1000);
             in_pool(t, child);
             return t.Pay({COutPoint{child->GetHash(), 0}}, 1000);
         },
         TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", "too many unconfirmed ancestors [limit: 2]"},
        {"version 3 child of a version 2 parent",
         {},
         [&](MempoolAcceptTest& t) {
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000);
             in_pool(t, parent);
             return t.Pay({COutPoint{parent->GetHash(), 0}}, 1000, 1, {.version = 3});
         },
         TxValidationResult::TX_POOL_POLICY, "TRUC-violation", ""},
        {"replacement paying less",
         {},
         [&](MempoolAcceptTest& t) {
             in_pool(t, t.Pay({t.m_coins[0]}, 5000));
             return t.Pay({t.m_coins[0]}, 4000);
         },
         TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee", ""},
        {"replacement adding an unconfirmed input",
         {},
         [&](MempoolAcceptTest& t) {
             // The conflict is over the first coin, while the second input comes from an unrelated
             // pool transaction. The 50,000 fee is ample, so the new unconfirmed input is the
             // ground for refusal.
             in_pool(t, t.Pay({t.m_coins[0]}, 1000));
             const CTransactionRef other = t.Pay({t.m_coins[1]}, 1000);
             in_pool(t, other);
             return t.Pay({t.m_coins[0], COutPoint{other->GetHash(), 0}}, 50000);
         },
         TxValidationResult::TX_POOL_POLICY, "replacement-adds-unconfirmed", ""},
        {"replacement paying no more than the evicted fee",
         {},
         [&](MempoolAcceptTest& t) {
             in_pool(t, t.Pay({t.m_coins[0]}, 5000));
             // A higher rate but the same absolute fee: smaller by one output.
             return t.Pay({t.m_coins[0]}, 5000 - 1, 1);
         },
         TxValidationResult::TX_FEE_RETRYABLE, "insufficient fee", ""},
        {"spends the transaction it replaces",
         {},
         [&](MempoolAcceptTest& t) {
             const CTransactionRef first = t.Pay({t.m_coins[0]}, 1000);
             in_pool(t, first);
             // The candidate spends both the coin that `first` spends and the output `first`
             // creates. Replacing `first` would remove the candidate's own input, so no fee can
             // make it valid.
             return t.Pay({t.m_coins[0], COutPoint{first->GetHash(), 0}}, 50000);
         },
         TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", ""},
        {"below the minimum of a pool that trimmed",
         [](kernel::MemPoolOptions& o) {
             // Bitcoin Core's pool wants a size limit of at least forty times the descendant size
             // limit. 40 * 1,000 is exactly 40,000, so the two values have to be changed together.
             o.max_size_bytes = 40'000;
             o.limits.descendant_size_vbytes = 1'000;
         },
         [](MempoolAcceptTest& t) {
             // Filling starts at coin 2 so that coin 0 is left for the candidate, and it must end
             // before coin 60, where the next loop starts. Those four pay 30,000 against 20,000
             // here, so trimming takes the older ones and the new ones are accepted.
             FillAdmissionPool(t, *t.m_pool, 2, 0);
             // One more well-paying one makes the pool trim and raise its minimum.
             for (size_t i = 60; i < 64; ++i) EXPECT_EQ(t.Submit(t.Pay({t.m_coins[i]}, 30000)).m_result_type, ResultType::VALID);
             // A payment of this shape needs about 110 to meet the relay fee, so 200 clears that
             // floor and fails just on the minimum raised by the trim.
             return t.Pay({t.m_coins[0]}, 200);
         },
         TxValidationResult::TX_FEE_RETRYABLE, "mempool min fee not met", ""},
        {"replacement evicting 101",
         [](kernel::MemPoolOptions& o) { o.limits.descendant_count = 200; },
         [&](MempoolAcceptTest& t) {
             // The conflict and its hundred children.
             const CTransactionRef wide = t.Pay({t.m_coins[0]}, 5000, 101);
             // The parent has 101 outputs and the loop spends outputs 0 to 99. The raised
             // descendant limit of 200 is what lets a hundred children hang from one parent.
             in_pool(t, wide);
             for (uint32_t n = 0; n < 100; ++n) in_pool(t, t.Pay({COutPoint{wide->GetHash(), n}}, 200));
             // The evicted fees come to 5,000 + 100 * 200 = 25,000, well below 90,000. What is
             // left to refuse is the count: one conflict and its hundred children make 101, one
             // over the limit of 100.
             return t.Pay({t.m_coins[0]}, 90000);
         },
         TxValidationResult::TX_POOL_POLICY, "too many potential replacements", ""},
        {"input of a nonstandard script",
         {},
         [](MempoolAcceptTest& t) { return AdmissionForeignSpend(AdmissionForeignCoin(t, CScript() << OP_TRUE, 1)); },
         TxValidationResult::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs", ""},
        {"script-hash witness item over 80 bytes",
         {},
         [](MempoolAcceptTest& t) {
             // The script drops the long item and leaves true, so the spend is valid by consensus
             // and the refusal comes from policy.
             const CScript witness_script = CScript() << OP_DROP << OP_TRUE;
             uint256 program;
             // A version 0 script-hash program is a single SHA-256 of the witness script. With any
             // other hash the spend would be invalid as well as nonstandard.
             CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(program.begin());
             const COutPoint in = AdmissionForeignCoin(t, CScript() << OP_0 << ToByteVector(program), 2);
             // The first item is one byte over the limit of 80. The witness script comes last on
             // the stack and is not measured as one of the items.
             return AdmissionForeignSpend(in, {std::vector<unsigned char>(81, 0x01), ToByteVector(witness_script)});
         },
         TxValidationResult::TX_BAD_WITNESS, "bad-witness-nonstandard", ""},
        {"witness stripped",
         {},
         [](MempoolAcceptTest& t) {
             CMutableTransaction tx{*t.Pay({t.m_coins[0]}, 1000)};
             // An input that needs a witness but has none gets its own result code,
             // TX_WITNESS_MISSING. That keeps apart a transaction whose witness was merely
             // removed, since the txid stays the same.
             tx.vin[0].scriptWitness.stack.clear();
             return MakeTransactionRef(std::move(tx));
         },
         TxValidationResult::TX_WITNESS_MISSING, "mandatory-script-verify-flag-failed (Witness program hash mismatch)", ""},
        {"bad signature",
         {},
         [](MempoolAcceptTest& t) {
             CMutableTransaction tx{*t.Pay({t.m_coins[0]}, 1000)};
             // The signature commits to the outputs, so lowering the value by one breaks it. The
             // fee merely rises from 1,000 to 1,001 and the transaction still gets as far as its
             // scripts.
             tx.vout[0].nValue -= 1;
             return MakeTransactionRef(std::move(tx));
         },
         TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)", ""},
    };
    for (const AdmissionRejectRow& row : rows) {
        SCOPED_TRACE(row.name);
        kernel::MemPoolOptions opts;
        if (row.options) row.options(opts);
        // The new pool is the one that later Submit calls and the row's lambda work with, so it
        // has to exist before the lambda runs.
        CTxMemPool& pool = NewPool(opts);
        {
            // Written out and dropped: only this row's lookups bring coins back.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            // Flushing also empties the cache, so coins read by earlier rows cannot hide what this
            // row's admission brings in.
            ASSERT_TRUE(m_cs->CoinsTip().Flush());
            ASSERT_FALSE(m_cs->CoinsTip().HaveCoinInCache(m_coins[0]));
        }
        // Runs before the baselines below, so that pool entries, cached coins and events from the
        // row's preparation are not blamed on the candidate.
        const CTransactionRef tx = row.make(*this);
        // Takes the events of the preparation and drops them; the check after the submission then
        // sees just what the candidate raised.
        Events();
        const size_t pool_size = pool.size();
        // Remembers the inputs that were not cached before the submission, as those are the ones a
        // refusal has to take out again. Foreign coins are put straight into the cache by their
        // helper and so do not land in this list.
        std::vector<COutPoint> uncached;
        for (const CTxIn& in : tx->vin) {
            if (!Cached(in.prevout)) uncached.push_back(in.prevout);
        }
        const MempoolAcceptResult r = Submit(tx);
        EXPECT_EQ(r.m_result_type, ResultType::INVALID);
        EXPECT_EQ(r.m_state.GetResult(), row.code) << r.m_state.ToString();
        EXPECT_EQ(r.m_state.GetRejectReason(), row.reason);
        // These reasons must come without a debug message, so their empty string is compared too.
        // Other rows with an empty string leave the message open.
        if (!row.debug.empty() || row.reason == "coinbase" || row.reason.starts_with("txn-")) {
            EXPECT_EQ(r.m_state.GetDebugMessage(), row.debug);
        }
        // Fee failures a package could lift carry their rate.
        EXPECT_EQ(r.m_effective_feerate.has_value(), row.code == TxValidationResult::TX_FEE_RETRYABLE);
        EXPECT_FALSE(r.m_vsize.has_value());
        EXPECT_EQ(pool.size(), pool_size);
        EXPECT_TRUE(Events().empty());
        for (const COutPoint& out : uncached) EXPECT_FALSE(Cached(out)) << out.ToString();
        for (const COutPoint& in : std::vector<COutPoint>{m_coins[0], m_coins[1]}) {
            // The builder's model must still hold both coins as unspent, since the following rows
            // spend them again.
            EXPECT_FALSE(m_builder.FindModelCoin(in)->coin.IsSpent());
        }
    }
}

TEST_F(MempoolAcceptTest, AcceptanceRaisesNumberedEventsAndKeepsItsCoins)
{
    CTxMemPool& pool = NewPool();
    const CTransactionRef a = Pay({m_coins[0]}, 1000);
    // Needs just the txid of `a`, so it can be built before `a` is in the pool. It has to be
    // submitted after it, though.
    const CTransactionRef b = Pay({COutPoint{a->GetHash(), 0}}, 2000);

    // Test accept: valid, nothing changes, but the coins it looked up stay cached.
    const MempoolAcceptResult tried = Submit(a, /*test_accept=*/true);
    ASSERT_EQ(tried.m_result_type, ResultType::VALID) << tried.m_state.ToString();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(Cached(m_coins[0]));
    EXPECT_TRUE(Events().empty());

    const MempoolAcceptResult ra = Submit(a);
    ASSERT_EQ(ra.m_result_type, ResultType::VALID) << ra.m_state.ToString();
    EXPECT_EQ(*ra.m_base_fees, 1000);
    EXPECT_EQ(*ra.m_effective_feerate, CFeeRate(1000, static_cast<uint32_t>(*ra.m_vsize)));
    // Accepted alone, the transaction is the sole one its fee rate was worked out from. Members of
    // a carried package list each other here, as a later test shows.
    EXPECT_EQ(*ra.m_wtxids_fee_calculations, std::vector<Wtxid>{a->GetWitnessHash()});
    const MempoolAcceptResult rb = Submit(b);
    ASSERT_EQ(rb.m_result_type, ResultType::VALID) << rb.m_state.ToString();
    // The number in an event is the pool's sequence number. The tested submission took none, so
    // `a` gets 1 and `b` gets 2.
    EXPECT_EQ(Events(), (std::vector<std::string>{"add:1:" + AdmissionEventLog::Short(*a), "add:2:" + AdmissionEventLog::Short(*b)}));
    // Gives the next number to hand out: 1 and 2 are used, so 3.
    EXPECT_EQ(pool.GetSequence(), 3u);
    {
        std::lock_guard lock{pool.cs};
        EXPECT_EQ(pool.GetEntry(a->GetHash())->GetEntrySequence(), 1u);
        EXPECT_EQ(pool.GetEntry(b->GetHash())->GetEntrySequence(), 2u);
    }

    // Limits bypassed: no fee floor, sequence 0 in the entry; the event still counts.
    const CTransactionRef free_tx = Pay({m_coins[1]}, 0);
    // Calls the admission function directly because the limits have to be bypassed. The lambda
    // ends the scope of cs_main before the notification queue is waited for below.
    MempoolAcceptResult rf = [&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return AcceptToMemoryPool(*m_cs, free_tx, GetTime(), /*bypass_limits=*/true, /*test_accept=*/false);
    }();
    ASSERT_EQ(rf.m_result_type, ResultType::VALID) << rf.m_state.ToString();
    {
        std::lock_guard lock{pool.cs};
        EXPECT_EQ(pool.GetEntry(free_tx->GetHash())->GetEntrySequence(), 0u);
    }
    // Notifications are delivered through a queue, so it has to be drained before the log is read.
    m_signals->SyncWithValidationInterfaceQueue();
    const std::vector<NewMempoolTransactionInfo> added = m_log.TakeAdded();
    ASSERT_EQ(added.size(), 3u);
    // `a` spends a confirmed coin and has no parent in the pool, while `b` spends the output of
    // `a`. The third entry is the fee-free one that went past the limits.
    EXPECT_TRUE(added[0].m_has_no_mempool_parents);
    EXPECT_FALSE(added[1].m_has_no_mempool_parents);
    EXPECT_TRUE(added[2].m_mempool_limit_bypassed);
    EXPECT_EQ(added[0].txHeight, static_cast<unsigned>(m_cs->m_chain.Height()));
    // Drops the text event of the fee-free transaction, so that the events read after the
    // replacement start with its removals.
    m_log.Take();

    // A replacement: the conflict and its child leave as replaced, then the new one is added.
    const CTransactionRef repl = Pay({m_coins[0]}, 20000);
    // The replacement pays 20,000 against the 1,000 + 2,000 it evicts, which covers their fees and
    // its own relay cost.
    const MempoolAcceptResult rr = Submit(repl);
    ASSERT_EQ(rr.m_result_type, ResultType::VALID) << rr.m_state.ToString();
    EXPECT_EQ(rr.m_replaced_transactions.size(), 2u);
    const std::vector<std::string> events = Events();
    // Numbers 1 to 3 went to the three additions, so the two removals take 4 and 5 and the
    // replacement 6. The order in which the two leave is not checked, just that both come before
    // the addition.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].starts_with("replaced:"));
    EXPECT_TRUE(events[1].starts_with("replaced:"));
    // Removals take sequence numbers too.
    EXPECT_EQ(events[2], "add:6:" + AdmissionEventLog::Short(*repl));
}

// Accepted or refused, an admission ends with the scheduled flush: over its budget the
// cache is written out and emptied; within it the coins stay where the admission left them.
TEST_F(MempoolAcceptTest, EveryAdmissionEndsWithItsScheduledFlush)
{
    // A full flush writes the block index too, whose database start-up opens.
    m_chainman->m_blockman.m_index_db =
        std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_dir.path() / "blocks" / "index", .cache_size = 1 << 20});
    struct Row {
        const char* name;
        CAmount fee; //!< 0: refused, below the relay fee
        bool over_budget;
    };
    const std::vector<Row> rows{
        {"accepted, cache within its budget", 1000, false},
        {"refused, cache within its budget", 0, false},
        {"accepted, cache over its budget", 1000, true},
        {"refused, cache over its budget", 0, true},
    };
    // Kept aside because the rows over budget set the limit to one byte. It is put back at the end
    // of each row.
    const size_t budget = m_cs->m_coinstip_cache_bytes;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        kernel::MemPoolOptions opts;
        // A small pool leaves the cache little of its room.
        opts.max_size_bytes = 40'000;
        opts.limits.descendant_size_vbytes = 1'000;
        CTxMemPool& pool = NewPool(opts);
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            ASSERT_TRUE(m_cs->CoinsTip().Flush());
            // Memory the pool does not use is lent to the cache. With a budget of 1 and an empty
            // pool of 40,000 bytes the cache has about 40,001 bytes, which a thousand coins at
            // well over 40 bytes each exceed.
            m_cs->m_coinstip_cache_bytes = row.over_budget ? 1 : budget;
            // Over the budget: more coins than the pool's unused room can hold.
            for (uint32_t n = 0; row.over_budget && n < 1000; ++n) {
                // The row index is part of the txid, so each row's coins are new. Coins of an
                // earlier row are in the database by now, and the final false does not allow
                // replacing an unspent coin.
                m_cs->CoinsTip().AddCoin(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(0x80 + i)}), n},
                                         Coin{CTxOut{1000, CScript() << OP_TRUE}, 1, false}, false);
            }
            // Confirms the starting state before the submission; otherwise a wrong estimate of the
            // room would make the row test nothing.
            ASSERT_EQ(m_cs->GetCoinsCacheSizeState() != CoinsCacheSizeState::OK, row.over_budget);
        }
        const COutPoint in = m_coins[i];
        const MempoolAcceptResult r = Submit(Pay({in}, row.fee));
        EXPECT_EQ(r.m_result_type, row.fee > 0 ? ResultType::VALID : ResultType::INVALID) << r.m_state.ToString();
        EXPECT_EQ(pool.size(), row.fee > 0 ? 1u : 0u);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        // Restored before the next row starts, where the value also serves as the budget of the
        // rows that stay within it.
        m_cs->m_coinstip_cache_bytes = budget;
        // Output 0 stands for the thousand coins of this row. In rows within the budget it was
        // never created and is not looked at.
        const COutPoint added{Txid::FromUint256(uint256{static_cast<uint8_t>(0x80 + i)}), 0};
        if (row.over_budget) {
            // Written and dropped from the cache.
            EXPECT_FALSE(m_cs->CoinsTip().HaveCoinInCache(added));
            // Read from the database below the cache, which shows that the coin was written out
            // and not just discarded.
            EXPECT_TRUE(m_cs->CoinsDB().HaveCoin(added));
        } else {
            // An accepted transaction keeps its input cached; a refused one takes it away.
            EXPECT_EQ(m_cs->CoinsTip().HaveCoinInCache(in), row.fee > 0);
        }
        pool.check(m_cs->CoinsTip(), m_cs->m_chain.Height() + 1);
    }
}

/** Cases next to a rejection that pass, and replacements. */
struct AdmissionBoundaryRow {
    const char* name;
    std::function<void(kernel::MemPoolOptions&)> options;
    std::function<CTransactionRef(MempoolAcceptTest&)> make;
    bool test_accept;
    //! Empty: accepted.
    std::string reason;
    // How many pool transactions the candidate evicts. It is also subtracted from the expected
    // pool size.
    size_t replaced;
};

TEST_F(MempoolAcceptTest, BoundariesAndReplacements)
{
    auto in_pool = [](MempoolAcceptTest& t, const CTransactionRef& tx) {
        const MempoolAcceptResult r = t.Submit(tx);
        EXPECT_EQ(r.m_result_type, ResultType::VALID) << r.m_state.ToString();
    };
    // A parent with a child in the pool, under a descendant count limit of 2: a second
    // child needs the carve-out.
    auto second_child = [&](MempoolAcceptTest& t, int outputs, int32_t version) {
        // With the first child added, the parent's descendant count is 2, counting itself, which
        // is the limit. A second child makes 3 and gets in just through the carve-out for one
        // small extra child.
        const CTransactionRef parent = t.Pay({t.m_builder.CoinbaseOutputs(2).at(0)}, 10000, 2);
        in_pool(t, parent);
        in_pool(t, t.Pay({COutPoint{parent->GetHash(), 0}}, 10000));
        // Spends the parent's other output, so it does not conflict with the first child. At 31
        // bytes for each P2WPKH output, 330 outputs alone make 10,230 vbytes, over the carve-out's
        // 10,000. Version 3 gets no carve-out whatever its size.
        return t.Pay({COutPoint{parent->GetHash(), 1}}, 200000, outputs, {.version = version});
    };
    auto two_descendants = [](kernel::MemPoolOptions& o) { o.limits.descendant_count = 2; };
    // A version-3 parent with one child in the pool; the next child evicts it or fails.
    auto sibling = [&](MempoolAcceptTest& t, CAmount fee) {
        // A version-3 parent may have one child in the pool. The second child spends the other
        // output and so conflicts with no input, but it can take its sibling's place by the
        // replacement rules: 10,000 beats the sibling's 3,000 and 1,000 does not.
        const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000, 2, {.version = 3});
        in_pool(t, parent);
        in_pool(t, t.Pay({COutPoint{parent->GetHash(), 0}}, 3000, 1, {.version = 3}));
        return t.Pay({COutPoint{parent->GetHash(), 1}}, fee, 1, {.version = 3});
    };
    // The first row is the 64-byte rejection with one more data byte, so 65 bytes pass. The rows
    // hold the helpers above by reference, so those have to be declared first and live as long as
    // the table.
    const std::vector<AdmissionBoundaryRow> rows{
        {"65 bytes without witness", {},
         [](MempoolAcceptTest& t) { return t.m_builder.Spend({t.m_coins[0]}, {{OutputKind::OP_RETURN, 0, 0, {0x01, 0x02, 0x03}}}); },
         false, "", 0},
        {"second child by the carve-out", two_descendants, [&](MempoolAcceptTest& t) { return second_child(t, 1, 2); }, false, "", 0},
        {"second child over 10,000 vbytes", two_descendants, [&](MempoolAcceptTest& t) { return second_child(t, 330, 2); }, false,
         "too-long-mempool-chain", 0},
        {"version-3 second child", two_descendants, [&](MempoolAcceptTest& t) { return second_child(t, 1, 3); }, false,
         "too-long-mempool-chain", 0},
        {"sibling evicted", {}, [&](MempoolAcceptTest& t) { return sibling(t, 10000); }, false, "", 1},
        {"sibling kept, paying less", {}, [&](MempoolAcceptTest& t) { return sibling(t, 1000); }, false,
         "insufficient fee (including sibling eviction)", 0},
        {"replacement, only tested",
         {},
         [&](MempoolAcceptTest& t) {
             // The candidate would replace this one, but a test accept removes nothing: the
             // verdict is valid, no replaced transactions are reported and the pool keeps its one
             // entry.
             in_pool(t, t.Pay({t.m_coins[0]}, 1000));
             return t.Pay({t.m_coins[0]}, 10000);
         },
         true, "", 0},
    };
    for (const AdmissionBoundaryRow& row : rows) {
        SCOPED_TRACE(row.name);
        kernel::MemPoolOptions opts;
        if (row.options) row.options(opts);
        CTxMemPool& pool = NewPool(opts);
        const CTransactionRef tx = row.make(*this);
        // Taken after the row's preparation. For the evicted sibling it is 2, parent and first
        // child, and 2 + 1 - 1 = 2 is expected afterwards.
        const size_t before = pool.size();
        const MempoolAcceptResult r = Submit(tx, row.test_accept);
        EXPECT_EQ(r.m_state.GetRejectReason(), row.reason) << r.m_state.ToString();
        EXPECT_EQ(r.m_result_type, row.reason.empty() ? ResultType::VALID : ResultType::INVALID);
        EXPECT_EQ(r.m_replaced_transactions.size(), row.replaced);
        const bool added = row.reason.empty() && !row.test_accept;
        EXPECT_EQ(pool.size(), before + (added ? 1 : 0) - row.replaced);
    }
}

// Leaves out NewPool on purpose. Building the payment needs just the chain builder, so the
// submission itself meets the absent pool.
TEST_F(MempoolAcceptTest, WithoutAPoolTheVerdictIsNoMempool)
{
    const MempoolAcceptResult r = Submit(Pay({m_coins[0]}, 1000));
    EXPECT_EQ(r.m_state.GetResult(), TxValidationResult::TX_POOL_ABSENT);
    EXPECT_EQ(r.m_state.GetRejectReason(), "no-mempool");
}

TEST_F(MempoolAcceptTest, AReplacementTrimmedAwayBringsItsConflictBack)
{
    kernel::MemPoolOptions opts;
    opts.max_size_bytes = 40'000;
    opts.limits.descendant_size_vbytes = 1'000;
    CTxMemPool& pool = NewPool(opts);
    // At 300 for about 110 vbytes this pays under 3 per vbyte, against some 180 for the filling.
    // It is the cheapest entry until its replacement arrives.
    const CTransactionRef conflict = Pay({m_coins[0]}, 300);
    ASSERT_EQ(Submit(conflict).m_result_type, ResultType::VALID);
    FillAdmissionPool(*this, pool, 2, 0);
    // Counts the conflict along with the filling. Nothing has left the pool so far, so this is
    // also the number of sequence numbers used.
    const size_t before = pool.size();
    Events();

    // Larger, paying more than the conflict but at the lowest rate in the pool.
    const CTransactionRef replacement = Pay({m_coins[0]}, 2500, 20);
    // Twenty outputs make about 700 vbytes, so 2,500 is some 3.6 per vbyte: enough to replace the
    // conflict, but far below the filling. The added bulk takes the nearly full pool over its
    // limit, and trimming removes the cheapest entry, which is the replacement itself.
    const MempoolAcceptResult r = Submit(replacement);
    EXPECT_EQ(r.m_result_type, ResultType::INVALID);
    EXPECT_EQ(r.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE);
    EXPECT_EQ(r.m_state.GetRejectReason(), "mempool full");
    EXPECT_TRUE(pool.exists(GenTxid::Txid(conflict->GetHash().ToUint256())));
    EXPECT_FALSE(pool.exists(GenTxid::Txid(replacement->GetHash().ToUint256())));
    EXPECT_EQ(pool.size(), before);
    {
        std::lock_guard lock{pool.cs};
        EXPECT_EQ(pool.GetEntry(conflict->GetHash())->GetFee(), 300);
    }
    const std::vector<std::string> events = Events();
    ASSERT_GE(events.size(), 3u);
    // The additions took the numbers 1 to `before`, so the first removal gets before + 1.
    EXPECT_EQ(events.front(), "replaced:" + std::to_string(before + 1) + ":" + AdmissionEventLog::Short(*conflict));
    // The conflict's return is announced as an addition, which lets listeners that saw it leave
    // follow the pool again. Its number is left open, as trimming may take some in between.
    EXPECT_TRUE(events.back().starts_with("add:")) << events.back();
    EXPECT_TRUE(events.back().ends_with(AdmissionEventLog::Short(*conflict)));
    std::lock_guard<RecursiveMutex> lock{cs_main};
    pool.check(m_cs->CoinsTip(), m_cs->m_chain.Height() + 1);
}

TEST_F(MempoolAcceptTest, LockPointsAtTheTip)
{
    NewPool();
    const CTransactionRef parent = Pay({m_coins[0]}, 1000);
    ASSERT_EQ(Submit(parent).m_result_type, ResultType::VALID);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CBlockIndex* tip = m_cs->m_chain.Tip();
    // Looks in the pool first and then in the cache, so the parent's unconfirmed output is found.
    CCoinsViewMemPool view{&m_cs->CoinsTip(), *m_pool};
    // Only pool inputs: the genesis block is the highest input block.
    const CTransactionRef child = Pay({COutPoint{parent->GetHash(), 0}}, 1000, 1, {.sequence = 1});
    const auto lp = CalculateLockPointsAtTip(tip, view, *child);
    ASSERT_TRUE(lp);
    // Pool inputs are in no block and do not count towards the highest input block, which
    // therefore stays at its starting point, height 0.
    EXPECT_EQ(lp->max_input_block, tip->GetAncestor(0));
    // An unconfirmed input is taken as confirmed in the next block. With the tip at 100 that is
    // 101, and a lock of one gives 101 + 1 - 1 = 101 as the last height at which the spend is
    // invalid. The next block is 101, so the check below fails.
    EXPECT_EQ(lp->height, tip->nHeight + 1);
    EXPECT_FALSE(CheckSequenceLocksAtTip(tip, *lp));
    // Version 1 has no relative locks.
    const auto v1 = CalculateLockPointsAtTip(tip, view, *Pay({m_coins[1]}, 1000, 1, {.version = 1, .sequence = 1}));
    ASSERT_TRUE(v1);
    // A value of -1 stands for no restriction, for the height as well as for the time.
    EXPECT_EQ(v1->height, -1);
    EXPECT_EQ(v1->time, -1);
    EXPECT_TRUE(CheckSequenceLocksAtTip(tip, *v1));
    // A confirmed coin one block deep satisfies a lock of one.
    const auto deep = CalculateLockPointsAtTip(tip, view, *Pay({m_coins[2]}, 1000, 1, {.sequence = 1}));
    ASSERT_TRUE(deep);
    // The coin was confirmed in the tip. With the tip at 100 the last invalid height is 100 + 1 -
    // 1 = 100, below the next block's 101, so the lock is met.
    EXPECT_EQ(deep->max_input_block, tip);
    EXPECT_TRUE(CheckSequenceLocksAtTip(tip, *deep));
    CMutableTransaction missing{*child};
    // This outpoint is in neither the pool nor the coins. No lock points can be worked out for it,
    // and the result is empty.
    missing.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 3};
    EXPECT_FALSE(CalculateLockPointsAtTip(tip, view, CTransaction{missing}));
}

/** One package scenario in submit mode: per-transaction verdicts and the package state. */
struct AdmissionPackageRow {
    const char* name;
    std::function<Package(MempoolAcceptTest&)> make;
    PackageValidationResult state;
    std::string reason;
    //! Per package member: result type and, for failures, the reject reason.
    std::vector<std::pair<ResultType, std::string>> txs;
    size_t pool_after;
    // Left empty by rows that set no ceiling on the fee rate.
    std::optional<CFeeRate> max_feerate{};
};

/** Puts a wide spend of `ins[0]` paying 4,000 at a low rate in the pool and returns a small
 *  spend of `ins` paying 3,000: a higher rate, but too little to replace it alone. */
CTransactionRef AdmissionShortOfItsConflict(MempoolAcceptTest& t, const std::vector<COutPoint>& ins)
{
    // Twenty outputs make about 700 vbytes, so 4,000 is under 6 per vbyte, while the small spend
    // pays about 27. The rate is better but the total is lower, a fee failure that a package may
    // still lift, so the pair goes on to the package replacement rules.
    EXPECT_EQ(t.Submit(t.Pay({ins[0]}, 4000, 20)).m_result_type, ResultType::VALID);
    return t.Pay(ins, 3000);
}

// Members are first tried one by one. Those that fail on a liftable fee or on missing inputs are
// then tried together; any other failure ends the attempt. The per-member reasons show how far
// each row got.
TEST_F(MempoolAcceptTest, PackageSubmissions)
{
    const std::vector<AdmissionPackageRow> rows{
        {"one transaction", [](MempoolAcceptTest& t) { return Package{t.Pay({t.m_coins[0]}, 1000)}; },
         PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-parents", {}, 0},
        {"child of a pool transaction outside the package",
         [](MempoolAcceptTest& t) {
             // This parent is in the pool but not in the package, so the package does not hold all
             // of the child's unconfirmed parents. It is refused as a whole, before any member
             // gets a result.
             const CTransactionRef outside = t.Pay({t.m_coins[1]}, 1000);
             EXPECT_EQ(t.Submit(outside).m_result_type, ResultType::VALID);
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000);
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}, COutPoint{outside->GetHash(), 0}}, 5000)};
         },
         PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-unconfirmed-parents", {}, 1},
        {"zero-fee parent carried by its child",
         [](MempoolAcceptTest& t) {
             // Version 3 makes the missing fee a failure that the package can lift. The child's
             // 5,000 then pays for both.
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 0, 1, {.version = 3});
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 5000, 1, {.version = 3})};
         },
         PackageValidationResult::PACKAGE_UNSET, "", {{ResultType::VALID, ""}, {ResultType::VALID, ""}}, 2},
        {"parent already in the pool, child alone",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000);
             EXPECT_EQ(t.Submit(parent).m_result_type, ResultType::VALID);
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 1000)};
         },
         PackageValidationResult::PACKAGE_UNSET, "", {{ResultType::MEMPOOL_ENTRY, ""}, {ResultType::VALID, ""}}, 2},
        {"non-final parent stops the group",
         [](MempoolAcceptTest& t) {
             // A lock time is not a matter of fees, so the group is never tried. The child is
             // reported with missing inputs because its parent did not get in.
             const CTransactionRef parent =
                 t.Pay({t.m_coins[0]}, 1000, 1, {.lock_time = static_cast<uint32_t>(t.m_cs->m_chain.Height() + 5)});
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 5000)};
         },
         PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed",
         {{ResultType::INVALID, "non-final"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 0},
        {"version 2 parent below the relay fee stops the group",
         [](MempoolAcceptTest& t) {
             // Same shape as the carried version-3 pair, but for version 2 a missing relay fee is
             // final. The child's 50,000 is never weighed against it.
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 0);
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 50000)};
         },
         PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed",
         {{ResultType::INVALID, "min relay fee not met"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 0},
        {"parent in the pool with another witness",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 1000);
             // Both forms have the same txid, so the child can spend either. The result is looked
             // up by the wtxid of the form in the package, and the one in the pool stays.
             CMutableTransaction other{*parent};
             other.vin[0].scriptWitness.stack.push_back({});
             // The pool holds the parent; the package brings it with a junk witness item.
             EXPECT_EQ(t.Submit(parent).m_result_type, ResultType::VALID);
             return Package{MakeTransactionRef(std::move(other)), t.Pay({COutPoint{parent->GetHash(), 0}}, 1000)};
         },
         PackageValidationResult::PACKAGE_UNSET, "", {{ResultType::OTHER_WITNESS, ""}, {ResultType::VALID, ""}}, 2},
        {"child over the maximum fee rate",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 0, 1, {.version = 3});
             // About 110 vbytes paying 50,000 come to some 450,000 per 1,000 vbytes, over the
             // row's ceiling of 100,000.
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 50000, 1, {.version = 3})};
         },
         PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed",
         {{ResultType::INVALID, "min relay fee not met"}, {ResultType::INVALID, "max feerate exceeded"}}, 0, CFeeRate{100'000}},
        {"parent and child replacing a pool transaction together",
         [](MempoolAcceptTest& t) {
             EXPECT_EQ(t.Submit(t.Pay({t.m_coins[0]}, 1000)).m_result_type, ResultType::VALID);
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 0, 1, {.version = 3});
             // The parent conflicts with the pool transaction but pays nothing. Together the pair
             // pays 20,000 against 1,000, so the old one leaves and the pool ends with the two new
             // ones.
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 20000, 1, {.version = 3})};
         },
         PackageValidationResult::PACKAGE_UNSET, "", {{ResultType::VALID, ""}, {ResultType::VALID, ""}}, 2},
        {"three with a conflict",
         [](MempoolAcceptTest& t) {
             const CTransactionRef a = AdmissionShortOfItsConflict(t, {t.m_coins[0]});
             const CTransactionRef b = AdmissionShortOfItsConflict(t, {t.m_coins[1]});
             // Each parent falls short of its own conflict, and the child would pay for both.
             // Package replacement takes one parent and one child, so three are refused and the
             // two conflicts stay in the pool.
             return Package{a, b, t.Pay({COutPoint{a->GetHash(), 0}, COutPoint{b->GetHash(), 0}}, 40000)};
         },
         PackageValidationResult::PACKAGE_POLICY, "package RBF failed: package must be 1-parent-1-child",
         {{ResultType::INVALID, "insufficient fee"}, {ResultType::INVALID, "insufficient fee"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 2},
        {"replacing parent with a pool ancestor",
         [](MempoolAcceptTest& t) {
             const CTransactionRef ancestor = t.Pay({t.m_coins[2]}, 1000);
             EXPECT_EQ(t.Submit(ancestor).m_result_type, ResultType::VALID);
             // Alone the parent fails on its rate; a later rule would refuse the new
             // unconfirmed input for good.
             EXPECT_EQ(t.Submit(t.Pay({t.m_coins[0]}, 20000)).m_result_type, ResultType::VALID);
             // With two inputs this is about 178 vbytes, so 3,000 is some 17 per vbyte against
             // some 180 for the conflict. That failure can be lifted, which brings the pair to the
             // rule about pool ancestors.
             const CTransactionRef parent = t.Pay({t.m_coins[0], COutPoint{ancestor->GetHash(), 0}}, 3000);
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 40000)};
         },
         PackageValidationResult::PACKAGE_POLICY, "package RBF failed: new transaction cannot have mempool ancestors",
         {{ResultType::INVALID, "insufficient fee"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 2},
        {"replacing pair below its conflict's fee and the increment",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = AdmissionShortOfItsConflict(t, {t.m_coins[0]});
             // The pair pays 3,000 + 1,000 = 4,000, exactly the fee of its conflict. Nothing is
             // left over for relaying the pair's own bytes.
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 1000)};
         },
         PackageValidationResult::PACKAGE_POLICY, "package RBF failed: insufficient anti-DoS fees",
         {{ResultType::INVALID, "insufficient fee"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 1},
        {"replacing pair whose child pays a lower rate than its parent",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = AdmissionShortOfItsConflict(t, {t.m_coins[0]});
             // 3,000 + 1,500 = 4,500 covers the conflict and the added bytes. Over about 220
             // vbytes that is some 20 per vbyte, below the parent's own 27, so the child does not
             // improve on it.
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 1500)};
         },
         PackageValidationResult::PACKAGE_POLICY, "package RBF failed: package feerate is less than or equal to parent feerate",
         {{ResultType::INVALID, "insufficient fee"}, {ResultType::INVALID, "bad-txns-inputs-missingorspent"}}, 1},
        {"group below the relay fee",
         [](MempoolAcceptTest& t) {
             const CTransactionRef parent = t.Pay({t.m_coins[0]}, 0, 1, {.version = 3});
             // The two make about 220 vbytes and pay 100 in total, so trying them as a group fails
             // on the relay fee too, and both members report it.
             return Package{parent, t.Pay({COutPoint{parent->GetHash(), 0}}, 100, 1, {.version = 3})};
         },
         PackageValidationResult::PACKAGE_TX_FAILED, "transaction failed",
         {{ResultType::INVALID, "min relay fee not met"}, {ResultType::INVALID, "min relay fee not met"}}, 0},
    };
    for (const AdmissionPackageRow& row : rows) {
        SCOPED_TRACE(row.name);
        CTxMemPool& pool = NewPool();
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            ASSERT_TRUE(m_cs->CoinsTip().Flush());
        }
        const Package package = row.make(*this);
        // A row that submitted a spend of this coin beforehand has it in the cache already. The
        // check after a failure is then skipped, as the package did not bring it in.
        const bool was_cached = Cached(m_coins[0]);
        std::optional<PackageMempoolAcceptResult> res;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            res.emplace(ProcessNewPackage(*m_cs, pool, package, /*test_accept=*/false, row.max_feerate));
        }
        EXPECT_EQ(res->m_state.GetResult(), row.state) << res->m_state.ToString();
        EXPECT_EQ(res->m_state.GetRejectReason(), row.reason);
        // Stops the test on a mismatch, before the lookups below use at(), which throws for a
        // member without a result.
        ASSERT_EQ(res->m_tx_results.size(), row.txs.size());
        for (size_t i = 0; i < row.txs.size(); ++i) {
            const MempoolAcceptResult& r = res->m_tx_results.at(package[i]->GetWitnessHash().ToUint256());
            EXPECT_EQ(r.m_result_type, row.txs[i].first) << i << ": " << r.m_state.ToString();
            if (row.txs[i].first == ResultType::INVALID) {
                EXPECT_EQ(r.m_state.GetRejectReason(), row.txs[i].second) << i;
            }
        }
        EXPECT_EQ(pool.size(), row.pool_after);
        // A failed package leaves no coin it brought into the cache.
        if (res->m_state.IsInvalid() && !was_cached) {
            EXPECT_FALSE(Cached(m_coins[0]));
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        pool.check(m_cs->CoinsTip(), m_cs->m_chain.Height() + 1);
    }
}

TEST_F(MempoolAcceptTest, ACarriedParentAndChildReportThePackageRate)
{
    CTxMemPool& pool = NewPool();
    const CTransactionRef parent = Pay({m_coins[0]}, 0, 1, {.version = 3});
    const CTransactionRef child = Pay({COutPoint{parent->GetHash(), 0}}, 5000, 1, {.version = 3});
    std::lock_guard<RecursiveMutex> lock{cs_main};
    const PackageMempoolAcceptResult res = ProcessNewPackage(*m_cs, pool, {parent, child}, false, std::nullopt);
    ASSERT_TRUE(res.m_state.IsValid()) << res.m_state.ToString();
    const MempoolAcceptResult& rp = res.m_tx_results.at(parent->GetWitnessHash().ToUint256());
    const MempoolAcceptResult& rc = res.m_tx_results.at(child->GetWitnessHash().ToUint256());
    // The child's 5,000 is spread over the sizes of both, as the parent pays nothing. Each result
    // carries this shared rate and not the rate of its own transaction.
    const CFeeRate package_rate(5000, static_cast<uint32_t>(*rp.m_vsize + *rc.m_vsize));
    const std::vector<Wtxid> both{parent->GetWitnessHash(), child->GetWitnessHash()};
    EXPECT_EQ(*rp.m_effective_feerate, package_rate);
    EXPECT_EQ(*rc.m_effective_feerate, package_rate);
    EXPECT_EQ(*rp.m_wtxids_fee_calculations, both);
    EXPECT_EQ(*rc.m_wtxids_fee_calculations, both);
}

TEST_F(MempoolAcceptTest, TestAcceptedPackageChangesNothing)
{
    CTxMemPool& pool = NewPool();
    // Two unrelated payments: testing accepts them, although submitting a package demands a child
    // with its parents.
    const Package package{Pay({m_coins[0]}, 1000), Pay({m_coins[1]}, 1000)};
    std::lock_guard<RecursiveMutex> lock{cs_main};
    const PackageMempoolAcceptResult res = ProcessNewPackage(*m_cs, pool, package, /*test_accept=*/true, std::nullopt);
    ASSERT_TRUE(res.m_state.IsValid()) << res.m_state.ToString();
    EXPECT_EQ(res.m_tx_results.size(), 2u);
    EXPECT_EQ(pool.size(), 0u);
    // Differs from the tested single transaction, which leaves its input cached. A tested package
    // takes the coins it read out again.
    EXPECT_FALSE(m_cs->CoinsTip().HaveCoinInCache(m_coins[0]));
    EXPECT_FALSE(m_cs->CoinsTip().HaveCoinInCache(m_coins[1]));
}

/** A chain whose tip block requires push-only signature scripts, a rule the pool's standard
 *  flags leave out: the policy check passes where the consensus check fails. */
class PushOnlyTipTest : public MempoolAcceptFixture
{
protected:
    /** The regtest parameters with a script-flag exception for one block. */
    class FlagParams : public CChainParams
    {
    public:
        FlagParams(const CChainParams& base, const uint256& block, uint32_t flags) : CChainParams{base}
        {
            // The flags are keyed by block hash, which has to be known before the chain starts.
            // That is why SetUp builds the chain twice.
            consensus.script_flag_overrides[block] = flags;
        }
    };

    void SetUp() override
    {
        // The builder is deterministic: a first run finds the hash the tip will have.
        test_chain::TestChainBuilder probe{*m_params};
        // Has to repeat what StartChain does, block by block. A change to the blocks or the
        // fan-out there must be made here too, or the hashes part.
        for (int i = 0; i < 102; ++i) probe.Mine();
        const CTransactionRef fan = probe.Spend({probe.CoinbaseOutputs(1).at(0)},
                                                std::vector<test_chain::OutputSpec>(FANOUT_OUTPUTS, {OutputKind::P2WPKH, FANOUT_VALUE}));
        probe.Mine({fan});
        std::vector<OutputKind> kinds(4, OutputKind::P2PKH);
        probe.Mine({probe.SpendTo({probe.CoinbaseOutputs(2).at(0)}, kinds, 1000)});
        // Held in a member because StartChain is handed a plain pointer to it. The flags leave the
        // usual rules on and add the push-only one.
        m_flag_params = std::make_unique<FlagParams>(*m_params, probe.TipHash(),
                                                     SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_SIGPUSHONLY);
        StartChain(m_flag_params.get());
        m_p2pkh = m_builder.SpendTo({m_builder.CoinbaseOutputs(2).at(0)}, kinds, 1000);
        PlaceBlock(*m_builder.Mine({m_p2pkh}));
        // If the hashes differed, the exception would apply to a block outside this chain. The
        // consensus check would then pass and the tests below would lose their subject.
        ASSERT_EQ(m_builder.TipHash(), probe.TipHash());
        kernel::MemPoolOptions opts;
        // A signature script that is not push-only is nonstandard too. With the requirement on,
        // the spend would be refused before either script check.
        opts.require_standard = false;
        NewPool(opts);
    }

    /** A version-3 P2PKH spend into an anchor whose signature script starts with OP_NOP:
     *  valid, but not push-only. */
    CTransactionRef NopSpend(uint32_t n, CAmount fee)
    {
        const COutPoint in{m_p2pkh->GetHash(), n};
        CMutableTransaction tx{*m_builder.Spend({in}, {{OutputKind::ANCHOR, ValueOf(in) - fee}}, {.version = 3})};
        CScript sig;
        sig << OP_NOP;
        // The prefix goes in after signing. A signature hash does not cover the signature script,
        // so the signature stays good, but the txid changes and a child must take it from the
        // finished transaction.
        sig.insert(sig.end(), tx.vin[0].scriptSig.begin(), tx.vin[0].scriptSig.end());
        tx.vin[0].scriptSig = sig;
        return MakeTransactionRef(std::move(tx));
    }
    /** Spends the anchor, which needs no signature. */
    static CTransactionRef AnchorChild(const CTransactionRef& parent, CAmount fee)
    {
        CMutableTransaction tx;
        tx.version = 3;
        // The anchor is the parent's first output. Neither a signature script nor a witness is
        // set.
        tx.vin.emplace_back(COutPoint{parent->GetHash(), 0});
        tx.vout.emplace_back(parent->vout[0].nValue - fee, test_chain::ScriptFor(OutputKind::P2WPKH));
        return MakeTransactionRef(std::move(tx));
    }

    std::unique_ptr<FlagParams> m_flag_params;
    CTransactionRef m_p2pkh;
};

TEST_F(PushOnlyTipTest, APackageParentFailingConsensusTakesItsChildAlong)
{
    // Without a fee the parent cannot enter alone and is retried together with its child. That
    // leads to the package path, where both members pass the policy check before the consensus
    // check runs.
    const CTransactionRef parent = NopSpend(0, 0);
    const CTransactionRef child = AnchorChild(parent, 20000);
    Events();
    std::optional<PackageMempoolAcceptResult> res;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        res.emplace(ProcessNewPackage(*m_cs, *m_pool, {parent, child}, false, std::nullopt));
    }
    EXPECT_EQ(res->m_state.GetResult(), PackageValidationResult::PACKAGE_POOL_ERROR);
    EXPECT_EQ(res->m_state.GetRejectReason(),
              "BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: " + parent->GetHash().ToString());
    const MempoolAcceptResult& rp = res->m_tx_results.at(parent->GetWitnessHash().ToUint256());
    const MempoolAcceptResult& rc = res->m_tx_results.at(child->GetWitnessHash().ToUint256());
    EXPECT_EQ(rp.m_result_type, ResultType::INVALID);
    EXPECT_EQ(rc.m_result_type, ResultType::INVALID);
    // The child itself has no fault. It fails because the parent whose output it spends never
    // entered the pool.
    EXPECT_EQ(rc.m_state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
    EXPECT_EQ(rc.m_state.GetRejectReason(), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(m_pool->size(), 0u);
    EXPECT_TRUE(Events().empty());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    m_pool->check(m_cs->CoinsTip(), m_cs->m_chain.Height() + 1);
}

TEST_F(PushOnlyTipTest, AloneTheSameParentIsRejected)
{
    // Pays 5,000 itself, so it gets through the fee check alone and reaches the script checks
    // without a package.
    const CTransactionRef parent = NopSpend(1, 5000);
    // Must exist before the submission to catch the line logged during it.
    const LogCapture log;
    const MempoolAcceptResult r = Submit(parent);
    EXPECT_EQ(log.Matching("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags " +
                           parent->GetHash().ToString()).size(), 1u);
    EXPECT_EQ(r.m_result_type, ResultType::INVALID);
    EXPECT_EQ(r.m_state.GetResult(), TxValidationResult::TX_CONSENSUS) << r.m_state.ToString();
    EXPECT_EQ(m_pool->size(), 0u);
    EXPECT_TRUE(Events().empty());
}

} // namespace
