// The wallet's own spends on the real node: signing through its managers, committing into the
// real pool with relay, resubmission, PSVT filling, message signing, the change type and the
// removal of records.

#include <test/walletnode/attached_wallet.h>

#include <common/signmessage.h>
#include <key_io.h>
#include <psvt.h>
#include <test/util/log_capture.h>
#include <util/time.h>
#include <wallet/recipient.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using walletnode_test::Attacher;
using walletnode_test::CountingChain;
using walletnode_test::InputsVerify;
using walletnode_test::NewScript;
using walletnode_test::PayAndMine;

namespace {
//! An output nobody in these tests owns.
CScript ForeignScript() { return GetScriptForDestination(WitnessV0KeyHash(test_chain::KeyFromText("foreign").GetPubKey())); }

/** The node, a chain that counts what the wallet asks of it, and an attached wallet funded by
 *  one confirmed transaction with an output to each of its receive types. */
class OwnSpendTest : public ::testing::Test
{
protected:
    // Runs before each test. A fatal failure here skips the test body, but TearDown still runs, so
    // it has to cope with a wallet that was never created.
    void SetUp() override
    {
        m_wallet = m_attacher.Create("spender");
        ASSERT_TRUE(m_wallet) << m_attacher.m_error.original;
        std::vector<std::pair<CScript, CAmount>> outputs;
        // The order of the types fixes the output indices the tests use, three of 2 COIN per type:
        // 0 to 2 are BECH32, 3 to 5 BECH32M, 6 to 8 P2SH_SEGWIT and 9 to 11 LEGACY. Reordering
        // this list changes what a call such as SpendOf({0, 3}, ...) covers.
        for (const OutputType type : {OutputType::BECH32, OutputType::BECH32M, OutputType::P2SH_SEGWIT, OutputType::LEGACY}) {
            for (int i = 0; i < 3; ++i) outputs.emplace_back(NewScript(*m_wallet, type), 2 * COIN);
        }
        m_funding = PayAndMine(m_node, 1, outputs);
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // The record must exist before the next check dereferences it. Both hold only if the
        // wallet has already processed the block that PayAndMine mined.
        ASSERT_TRUE(m_wallet->GetWalletTx(m_funding->GetHash().ToUint256()));
        ASSERT_TRUE(m_wallet->GetWalletTx(m_funding->GetHash().ToUint256())->isConfirmed());
    }
    void TearDown() override
    {
        // The wallet is null when Create failed in SetUp, and then there is nothing to release.
        if (m_wallet) Attacher::Release(m_wallet, m_node);
    }

    /** A spend of the funding outputs to a foreign output, paying the fee. */
    CMutableTransaction SpendOf(const std::vector<uint32_t>& outputs, CAmount fee) const
    {
        // The inputs follow the order of the given indices, and a single output takes the whole
        // remainder. For {0, 3} and a fee of 20'000 that is 2 * COIN + 2 * COIN - 20'000 =
        // 399'980'000. The result is unsigned.
        CMutableTransaction mtx;
        CAmount total{0};
        for (const uint32_t n : outputs) {
            mtx.vin.emplace_back(COutPoint{m_funding->GetHash(), n});
            total += m_funding->vout[n].nValue;
        }
        mtx.vout.emplace_back(total - fee, ForeignScript());
        return mtx;
    }
    // The outputs spent by the inputs, in input order, as the verifier needs them. Only the output
    // index is looked at, not the txid, so this fits only transactions whose inputs all come from
    // m_funding. An index past its outputs throws.
    std::vector<CTxOut> Spent(const CMutableTransaction& mtx) const
    {
        std::vector<CTxOut> spent;
        for (const CTxIn& in : mtx.vin) spent.push_back(m_funding->vout.at(in.prevout.n));
        return spent;
    }
    // Signs a spend through the wallet but neither records nor sends it; that takes a
    // CommitTransaction. The mutex is taken here and released on return. A failed signature is
    // reported without stopping the test, since ASSERT macros cannot be used in a function that
    // returns a value.
    CTransactionRef Signed(const std::vector<uint32_t>& outputs, CAmount fee)
    {
        CMutableTransaction mtx{SpendOf(outputs, fee)};
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_TRUE(m_wallet->SignTransaction(mtx));
        return MakeTransactionRef(mtx);
    }
    // Returns a copy of the state, so the caller can look at it after the mutex is released. A
    // transaction without a record makes at() throw.
    WalletTxState StateOf(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->mapWallet.at(tx->GetHash().ToUint256()).m_state;
    }
    // Asks the node's pool directly, so the answer does not depend on what the wallet believes
    // about the transaction.
    bool InPool(const CTransactionRef& tx) { return m_node.Pool().exists(GenTxid::Txid(tx->GetHash().ToUint256())); }

    // The declaration order matters: the chain wraps the node's chain and the attacher takes both,
    // so they are built in this order. Members are destroyed in reverse, which drops the wallet
    // pointer before the attacher, the chain and the node.
    walletnode_test::WalletNode m_node;
    CountingChain m_chain{m_node.Chain()};
    Attacher m_attacher{m_node, &m_chain};
    std::shared_ptr<CWallet> m_wallet;
    CTransactionRef m_funding;
};
} // namespace

TEST_F(OwnSpendTest, SignedByTheManagersAndVerifiedByTheInterpreter)
{
    // One input of each receive type: each manager signs its own, the last completes.
    CMutableTransaction mtx{SpendOf({0, 3, 6, 9}, 10'000)};
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        ASSERT_TRUE(m_wallet->SignTransaction(mtx));
    }
    // The check runs the scripts against the funding outputs, independently of the wallet's own
    // report that signing succeeded.
    EXPECT_TRUE(InputsVerify(mtx, Spent(mtx)));

    // An input from outside the wallet: refused before any manager signs anything.
    CMutableTransaction foreign{SpendOf({1}, 10'000)};
    // No wallet record has this txid, so the output being spent, and with it the amount to sign
    // for, cannot be looked up.
    foreign.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_FALSE(m_wallet->SignTransaction(foreign));
    }
    // Input 0 spends the wallet's own BECH32 output and could have been signed alone. Finding both
    // its witness and its scriptSig empty shows that the refusal came before any signing.
    EXPECT_TRUE(foreign.vin[0].scriptWitness.IsNull());
    EXPECT_TRUE(foreign.vin[0].scriptSig.empty());

    // An output index past the parent's outputs is refused the same way.
    CMutableTransaction past{SpendOf({1}, 10'000)};
    // With n outputs the valid indices are 0 to n - 1, so n is the first invalid one. The parent
    // itself is a wallet record here, unlike in the case above.
    past.vin.emplace_back(COutPoint{m_funding->GetHash(), static_cast<uint32_t>(m_funding->vout.size())});
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_FALSE(m_wallet->SignTransaction(past));
    }
    EXPECT_TRUE(past.vin[0].scriptWitness.IsNull());

    // With coins given, an input no manager knows leaves the others signed and the result false.
    CMutableTransaction partial{SpendOf({2}, 10'000)};
    partial.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
    // The coins are passed by the caller, so the wallet need not hold the parent of input 1. That
    // input gets as far as the managers, and none of them has a key for the foreign script.
    std::map<COutPoint, Coin> coins{{partial.vin[0].prevout, Coin{m_funding->vout[2], 112, false}},
                                    {partial.vin[1].prevout, Coin{CTxOut{COIN, ForeignScript()}, 100, false}}};
    // Keyed by input index: the failing input is the second one, so the entry is expected under 1.
    std::map<int, bilingual_str> errors;
    // This overload works from the given coins alone and is called without holding the wallet
    // mutex, unlike the overload that looks the coins up in the wallet's records.
    EXPECT_FALSE(m_wallet->SignTransaction(partial, coins, SIGHASH_DEFAULT, errors));
    EXPECT_FALSE(partial.vin[0].scriptWitness.IsNull());
    EXPECT_TRUE(partial.vin[1].scriptWitness.IsNull());
    EXPECT_EQ(errors.count(1), 1u);
}

TEST_F(OwnSpendTest, CommittedSpendIsInThePoolAtOnceAndRelayed)
{
    const CTransactionRef tx{Signed({0, 3}, 20'000)};
    std::vector<std::pair<uint256, ChangeType>> changes;
    auto connection = m_wallet->NotifyTransactionChanged.connect([&](const uint256& txid, ChangeType type) { changes.emplace_back(txid, type); });
    // Drops whatever was relayed while the wallet was being funded, so that the single entry
    // expected at the end can only come from the commit.
    m_node.m_relay->Take();

    m_wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "thanks"}});
    // The pool's own notification has not been waited for.
    EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(StateOf(tx)));
    EXPECT_TRUE(InPool(tx));
    // One commit asks the chain exactly once. The counter belongs to the wrapping chain, so it
    // sees only what goes through that object.
    EXPECT_EQ(m_chain.m_broadcasts, 1);
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const CWalletTx& wtx = m_wallet->mapWallet.at(tx->GetHash().ToUint256());
        // The maps are compared whole, so a key the commit added on its own would fail here as
        // well as a lost note.
        EXPECT_EQ(wtx.mapValue, (CWalletTx::mapValue_t{{"comment", "rent"}}));
        EXPECT_EQ(wtx.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "thanks"}}));
        EXPECT_TRUE(wtx.fIsFromMe);
        EXPECT_TRUE(wtx.fReceivedTimeIsTxTime);
    }
    const std::pair<uint256, ChangeType> parent_updated{m_funding->GetHash().ToUint256(), CT_UPDATED};
    // The parent is announced once per input that spends it, not once per transaction. Inputs 0
    // and 3 both come from m_funding, hence two notifications for the same txid.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), parent_updated), 2);
    // Waits until the queued node events have been delivered. Before this point the checks see
    // only what the commit itself did.
    m_node.SyncEvents();
    const auto relayed = m_node.m_relay->Take();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].first, tx->GetHash().ToUint256());
    // The pool's notification arrives later and leaves it in the pool.
    EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(StateOf(tx)));
}

// A commit of a transaction the wallet holds (its own payment again, with its notes or without,
// or a payment it received) is refused in plain words before anything is added: the record
// keeps its notes, nothing is broadcast again and no parent is marked.
TEST_F(OwnSpendTest, ACommitOfATransactionTheWalletHoldsIsRefusedAndChangesNothing)
{
    // This first commit must succeed and reach the pool; the cases below then offer the same
    // transaction, or the funding, a second time.
    const CTransactionRef sent{Signed({0, 3}, 20'000)};
    const CWalletTx::mapValue_t notes{{"comment", "rent"}};
    const std::vector<std::pair<std::string, std::string>> form{{"Message", "thanks"}};
    m_wallet->CommitTransaction(sent, notes, form);
    ASSERT_EQ(m_chain.m_broadcasts, 1);
    // The pool's notification of the first commit comes first.
    m_node.SyncEvents();
    // A transaction to commit again, with the notes and order form to pass along. Passing other
    // notes than the stored ones would show up as a change if the refusal came too late.
    struct Case {
        std::string name;
        CTransactionRef tx;
        CWalletTx::mapValue_t map_value;
        std::vector<std::pair<std::string, std::string>> order_form;
    };
    const std::vector<Case> cases{
        {"own payment, no notes", sent, {}, {}},
        {"own payment, its notes", sent, notes, form},
        {"received payment", m_funding, {}, {}},
    };
    // Copies the fields a repeated commit could overwrite. The tuple holds values, not references,
    // so the copy taken before the attempt stays as it was and can be compared with one taken
    // after.
    const auto snapshot = [&](const CTransactionRef& tx) {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const CWalletTx& wtx{m_wallet->mapWallet.at(tx->GetHash().ToUint256())};
        return std::make_tuple(wtx.mapValue, wtx.vOrderForm, wtx.fIsFromMe, wtx.fReceivedTimeIsTxTime);
    };
    // Listening starts only after the first commit and its pool notification are done, so an empty
    // list at the end means that none of the refused commits announced anything.
    std::vector<std::pair<uint256, ChangeType>> changes;
    auto connection = m_wallet->NotifyTransactionChanged.connect([&](const uint256& txid, ChangeType type) { changes.emplace_back(txid, type); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before{snapshot(c.tx)};
        // Stays empty if nothing is thrown, and the comparison below then fails. A commit that
        // wrongly succeeds is caught without a separate check.
        std::string refusal;
        try {
            m_wallet->CommitTransaction(c.tx, c.map_value, c.order_form);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, "CommitTransaction: transaction " + c.tx->GetHash().ToString() +
                               " was not committed to wallet [spender]: the wallet already holds this transaction");
        EXPECT_EQ(snapshot(c.tx), before);
    }
    // Still the one broadcast of the first commit, after three refused attempts.
    EXPECT_EQ(m_chain.m_broadcasts, 1);
    EXPECT_TRUE(changes.empty());
    // The two stored records are the funding and the sent payment; a refused commit writes no
    // third one.
    EXPECT_EQ(wallet_test::CountRecords(m_wallet->GetDatabase(), "tx"), 2);
}

TEST_F(OwnSpendTest, BroadcastOffRecordsWithoutTheChainAndARefusalKeepsItInactive)
{
    // With this flag off a commit still stores the record and marks the parents, but the chain is
    // never asked. Other tests here use that to get an inactive record without touching the pool.
    m_wallet->m_broadcast_transactions = false;
    const CTransactionRef quiet{Signed({1}, 20'000)};
    std::vector<std::pair<uint256, ChangeType>> changes;
    auto connection = m_wallet->NotifyTransactionChanged.connect([&](const uint256& txid, ChangeType type) { changes.emplace_back(txid, type); });
    m_wallet->CommitTransaction(quiet, {}, {});
    EXPECT_EQ(m_chain.m_broadcasts, 0);
    EXPECT_FALSE(InPool(quiet));
    EXPECT_EQ(TxStateString(StateOf(quiet)), "Inactive (abandoned=0)");
    // One input, so one update of the parent, even though nothing was broadcast.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), std::make_pair(m_funding->GetHash().ToUint256(), CT_UPDATED)), 1);
    // The funding and the quiet spend.
    EXPECT_EQ(wallet_test::CountRecords(m_wallet->GetDatabase(), "tx"), 2);

    // No fee: the pool refuses, the wallet keeps it for resubmission and says why.
    m_wallet->m_broadcast_transactions = true;
    // With a fee of 0 the output carries the full 2 * COIN. The transaction is validly signed, so
    // the pool's only objection is the fee.
    const CTransactionRef free_tx{Signed({2}, 0)};
    LogCapture log;
    m_wallet->CommitTransaction(free_tx, {}, {});
    // The counter goes from 0 to 1 although the pool refused: it counts requests, not acceptances.
    EXPECT_EQ(m_chain.m_broadcasts, 1);
    EXPECT_FALSE(InPool(free_tx));
    EXPECT_EQ(TxStateString(StateOf(free_tx)), "Inactive (abandoned=0)");
    // CommitTransaction does not throw when the pool refuses, so the log line is where the reason
    // can be seen. It has to carry both the pool's reason and the wallet's name.
    const auto lines = log.Matching("CommitTransaction(): Transaction cannot be broadcast immediately, ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("min relay fee not met"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[spender] "), std::string::npos) << lines[0];
}

TEST_F(OwnSpendTest, CommitOfAnUnknownParentThrowsAfterRecordingAndBeforeBroadcast)
{
    CMutableTransaction mtx{SpendOf({4}, 20'000)};
    // The first input has its parent in the wallet, the second does not. The transaction is left
    // unsigned, which does not matter because the pool is never reached.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{9}), 0});
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    // The exception comes from looking up the parent of the second input, a step that lies between
    // storing the record and broadcasting.
    EXPECT_THROW(m_wallet->CommitTransaction(tx, {}, {}), std::out_of_range);
    EXPECT_EQ(m_chain.m_broadcasts, 0);
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    // The exception does not undo the commit. A caller that catches it has to reckon with the
    // transaction being in the wallet.
    EXPECT_TRUE(m_wallet->GetWalletTx(tx->GetHash().ToUint256()));
}

TEST_F(OwnSpendTest, ResubmissionRowsUnderMockTime)
{
    constexpr int64_t NOW{1'900'000'000};
    // The alter function changes the stored record after the commit, to put it into a state that
    // is awkward to reach through the node. The submitted field says whether resubmission should
    // then bring the transaction into the pool.
    struct Row {
        std::string name;
        bool broadcast;
        bool force;
        //! Seconds between receiving the transaction and receiving the tip.
        int64_t age;
        std::function<void(CWalletTx&)> alter;
        bool submitted;
    };
    const auto keep = [](CWalletTx&) {};
    // The age limit is inclusive: received at NOW with a tip at NOW + 300 is sent, with a tip at
    // NOW + 299 it is not. Force lifts only this limit. Broadcasting turned off, an abandoned,
    // conflicted or confirmed state, or a conflict in the pool still keeps a transaction back. A
    // record that merely claims to be in the pool is sent again.
    const std::vector<Row> rows{
        {"300 s old", true, false, 300, keep, true},
        {"299 s old", true, false, 299, keep, false},
        {"299 s old, forced", true, true, 299, keep, true},
        {"broadcast off, forced", false, true, 3600, keep, false},
        {"in the pool state", true, false, 300, [](CWalletTx& wtx) { wtx.m_state = TxStateInMempool{}; }, true},
        {"abandoned, forced", true, true, 3600, [](CWalletTx& wtx) { wtx.m_state = TxStateInactive{true}; }, false},
        {"conflicted in the pool, forced", true, true, 3600, [](CWalletTx& wtx) { wtx.m_mempool_conflicts.insert(uint256{5}); }, false},
        {"block-conflicted, forced", true, true, 3600, [&](CWalletTx& wtx) { wtx.m_state = TxStateBlockConflicted{m_node.m_builder.TipHash(), m_node.m_builder.TipHeight()}; }, false},
        {"confirmed, forced", true, true, 3600, [&](CWalletTx& wtx) { wtx.m_state = TxStateConfirmed{m_node.m_builder.TipHash(), m_node.m_builder.TipHeight(), 1}; }, false},
    };
    // Nine rows use the funding outputs 0 to 8, one each. A submitted transaction can still be in
    // the pool when the next row runs, so spending the same output twice would make the two
    // conflict.
    uint32_t next_output{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetMockTime(NOW);
        // Turned off so that the commit only records the transaction. Otherwise it would enter the
        // pool here and the resubmission would have nothing to show.
        m_wallet->m_broadcast_transactions = false;
        const CTransactionRef tx{Signed({next_output++}, 20'000)};
        m_wallet->CommitTransaction(tx, {}, {});
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
            CWalletTx& wtx = m_wallet->mapWallet.at(tx->GetHash().ToUint256());
            // The received time comes from the mocked clock, which makes the row's age exact to
            // the second.
            EXPECT_EQ(wtx.nReceivedTime, NOW);
            row.alter(wtx);
        }
        // Age is measured from the transaction's received time to the tip's received time, so
        // moving this field is enough; the clock itself stays at NOW.
        m_wallet->m_tip_received_time = NOW + row.age;
        m_wallet->m_broadcast_transactions = row.broadcast;
        m_node.m_relay->Take();
        LogCapture log;
        m_wallet->ResubmitWalletTransactions(/*relay=*/true, row.force);
        EXPECT_EQ(InPool(tx), row.submitted);
        // The count in the message covers all candidates. Exactly 1 also shows that the confirmed
        // funding is not taken along, and for a row that is kept back the line must not appear.
        EXPECT_EQ(log.Matching("ResubmitWalletTransactions: resubmit 1 unconfirmed transactions").size(), row.submitted ? 1u : 0u);
        if (row.submitted) {
            EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(StateOf(tx)));
        }
        // Out of the wallet once the pool's notification has come, so that it is no candidate
        // of the next rows.
        m_node.SyncEvents();
        // RemoveTxs takes a vector it can modify, so a named one is needed.
        std::vector<uint256> remove{tx->GetHash().ToUint256()};
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_TRUE(m_wallet->RemoveTxs(remove));
    }
    // Zero switches the mocked clock off. It is a process-wide setting and would otherwise carry
    // over into later tests.
    SetMockTime(0);
    m_node.SyncEvents();
}

TEST_F(OwnSpendTest, ResubmissionSendsParentsBeforeChildren)
{
    // A chain of three own transactions, each paying the next; only the pool can tell their
    // order from their inputs, the wallet goes by the order it recorded them in.
    m_wallet->m_broadcast_transactions = false;
    std::vector<CTransactionRef> chain;
    // Output 6 is the first P2SH_SEGWIT one; the two later links spend outputs of whatever type
    // NewScript gives by default.
    COutPoint prevout{m_funding->GetHash(), 6};
    CAmount value{m_funding->vout[6].nValue};
    for (int i = 0; i < 3; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        // Each link pays its own fee of 20'000 out of what it receives: 200'000'000 becomes
        // 199'980'000, then 199'960'000, then 199'940'000.
        value -= 20'000;
        // The first two links pay the wallet, so that the next one can be signed by it; the last
        // pays outside and ends the chain.
        mtx.vout.emplace_back(value, i < 2 ? NewScript(*m_wallet) : ForeignScript());
        {
            std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
            ASSERT_TRUE(m_wallet->SignTransaction(mtx));
        }
        chain.push_back(MakeTransactionRef(mtx));
        // Has to happen before the next round: the wallet signs only inputs whose parent it has on
        // record.
        m_wallet->CommitTransaction(chain.back(), {}, {});
        prevout = COutPoint{chain.back()->GetHash(), 0};
    }
    m_wallet->m_broadcast_transactions = true;
    LogCapture log;
    // Forced, because the transactions were recorded moments ago and would fail the age limit.
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    // A child offered before its parent would be refused for missing inputs, so all three being in
    // the pool after one call shows that parents went first.
    for (const CTransactionRef& tx : chain) EXPECT_TRUE(InPool(tx));
    EXPECT_EQ(log.Matching("ResubmitWalletTransactions: resubmit 3 unconfirmed transactions").size(), 1u);
    m_node.SyncEvents();
}

TEST_F(OwnSpendTest, PostInitResubmitsWithoutRelayAndTakesThePool)
{
    m_wallet->m_broadcast_transactions = false;
    const CTransactionRef own{Signed({5}, 20'000)};
    m_wallet->CommitTransaction(own, {}, {});
    // Back on before postInitProcess, which resubmits only if broadcasting is allowed.
    m_wallet->m_broadcast_transactions = true;
    // Detached from the node's events: a pool transaction paying it stays unknown for now.
    m_wallet->m_chain_handler.reset();
    m_node.SyncEvents();
    // Funded by coinbase outputs of the builder, so the wallet is concerned only because one
    // output pays its script.
    const CTransactionRef payment{m_node.m_builder.Spend(m_node.m_builder.CoinbaseOutputs(2), {{test_chain::OutputKind::UNKNOWN, COIN, 0, {}, NewScript(*m_wallet)}})};
    std::string error;
    // Sent through the node's own chain object, bypassing the counting one, and without relay, so
    // it leaves no entry in the relay list that is checked at the end.
    ASSERT_TRUE(m_node.Chain().broadcastTransaction(payment, COIN * 100, false, error)) << error;
    m_node.SyncEvents();
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // Confirms the starting point: the payment is in the pool and its events are delivered,
        // yet the detached wallet has not heard of it.
        ASSERT_FALSE(m_wallet->GetWalletTx(payment->GetHash().ToUint256()));
    }
    m_node.m_relay->Take();

    m_wallet->postInitProcess();
    // Two separate effects are checked: the wallet's own inactive spend is put into the pool, and
    // the payment already waiting there is picked up by going through the pool's content.
    EXPECT_TRUE(InPool(own));
    EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(StateOf(own)));
    EXPECT_TRUE(std::holds_alternative<TxStateInMempool>(StateOf(payment)));
    m_node.SyncEvents();
    // Nothing may be announced to peers by either step; the events are synced first so that a late
    // relay would be seen.
    EXPECT_TRUE(m_node.m_relay->Take().empty());
}

TEST_F(OwnSpendTest, SubmitRefusesWhatCannotGoToThePoolWithoutAskingTheChain)
{
    // A block whose coinbase pays the wallet; its record is made inactive below.
    test_chain::BlockOptions to_wallet;
    // The wallet records the coinbase when the block arrives, so this transaction never goes
    // through CommitTransaction.
    to_wallet.coinbase_script = NewScript(*m_wallet);
    const auto block = m_node.MineAndSubmit({}, to_wallet);
    const CTransactionRef coinbase{block->vtx[0]};
    // The make function runs inside the loop, so each spend is signed only when its row is
    // reached; alter then sets the state the row is about.
    struct Row {
        std::string name;
        bool broadcast;
        std::function<CTransactionRef()> make;
        std::function<void(CWalletTx&)> alter;
        bool submitted;
    };
    uint32_t next_output{0};
    const auto spend = [&] { return Signed({next_output++}, 20'000); };
    const auto keep = [](CWalletTx&) {};
    const std::vector<Row> rows{
        {"inactive", true, spend, keep, true},
        {"broadcast off", false, spend, keep, false},
        {"abandoned", true, spend, [](CWalletTx& wtx) { wtx.m_state = TxStateInactive{true}; }, false},
        {"confirmed", true, spend, [&](CWalletTx& wtx) { wtx.m_state = TxStateConfirmed{m_node.m_builder.TipHash(), m_node.m_builder.TipHeight(), 1}; }, false},
        {"block-conflicted", true, spend, [&](CWalletTx& wtx) { wtx.m_state = TxStateBlockConflicted{m_node.m_builder.TipHash(), m_node.m_builder.TipHeight()}; }, false},
        {"inactive coinbase", true, [&] { return coinbase; }, [](CWalletTx& wtx) { wtx.m_state = TxStateInactive{}; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CTransactionRef tx{row.make()};
        // A commit of the coinbase would be refused because the wallet already holds it. The other
        // rows need the commit, with broadcasting off, to have a record at all.
        if (tx != coinbase) {
            m_wallet->m_broadcast_transactions = false;
            m_wallet->CommitTransaction(tx, {}, {});
        }
        m_wallet->m_broadcast_transactions = row.broadcast;
        // Rows are judged by the difference from this value, since the counter keeps running
        // across them.
        const int broadcasts{m_chain.m_broadcasts};
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // A reference into the wallet's map: alter and the submission both work on the stored
        // record, which is why the mutex is held to the end of the row.
        CWalletTx& wtx = m_wallet->mapWallet.at(tx->GetHash().ToUint256());
        row.alter(wtx);
        std::string error;
        EXPECT_EQ(m_wallet->SubmitTxMemoryPoolAndRelay(wtx, error, /*relay=*/true), row.submitted);
        // Zero for a refused row means the decision was made from the record alone, before the
        // chain was asked.
        EXPECT_EQ(m_chain.m_broadcasts - broadcasts, row.submitted ? 1 : 0);
        EXPECT_EQ(InPool(tx), row.submitted);
        // On success the record's state changes within the call, without waiting for the pool's
        // notification.
        EXPECT_EQ(wtx.InMempool(), row.submitted);
    }
    m_node.SyncEvents();
}

TEST_F(OwnSpendTest, FillPSVTRows)
{
    // PSVT input 0 spends a BECH32 output and input 1 a BECH32M one, so the checks find key-hash
    // data in the first and taproot data in the second.
    const CMutableTransaction mtx{SpendOf({0, 3}, 10'000)};
    const auto fresh = [&] { return PartiallySignedTransaction{mtx}; };
    // The prepare function alters a fresh PSVT before the call, and check looks at it afterwards.
    // The n_signed field is the count reported by FillPSVT, summed over the managers: with signing
    // off, 8 managers times 2 inputs gives 16.
    struct Row {
        std::string name;
        bool sign;
        bool derivs;
        std::function<void(PartiallySignedTransaction&)> prepare;
        bool complete;
        size_t n_signed;
        std::function<void(const PartiallySignedTransaction&)> check;
    };
    const auto none = [](PartiallySignedTransaction&) {};
    // Same content as the funding but a separate object. References compare by address, so the row
    // using it can tell a kept transaction from one replaced by the wallet's own.
    const CTransactionRef copy{MakeTransactionRef(CMutableTransaction{*m_funding})};
    const std::vector<Row> rows{
        // Without signing, each of the eight managers counts every input it passed over.
        {"sign off, derivations", false, true, none, false, 16,
         [&](const PartiallySignedTransaction& p) {
             for (const PSVTInput& in : p.inputs) {
                 // Compared by address too: the PSVT refers to the very transaction object the
                 // wallet holds.
                 EXPECT_EQ(in.non_witness_utxo, m_wallet->GetWalletTx(m_funding->GetHash().ToUint256())->m_tx);
                 EXPECT_TRUE(in.partial_signatures.empty());
                 EXPECT_TRUE(in.taproot_key_path_sig.empty());
                 EXPECT_TRUE(in.final_script_witness.IsNull());
             }
             EXPECT_FALSE(p.inputs[0].vip32_derivs.empty());
             EXPECT_FALSE(p.inputs[1].taproot_vip32_derivs.empty());
         }},
        {"sign off, no derivations", false, false, none, false, 16,
         [&](const PartiallySignedTransaction& p) {
             EXPECT_TRUE(p.inputs[0].vip32_derivs.empty());
             EXPECT_TRUE(p.inputs[1].taproot_vip32_derivs.empty());
         }},
        {"signed", true, false, none, true, 2,
         [&](const PartiallySignedTransaction& p) {
             CMutableTransaction out;
             // Finalizing modifies its argument, and the row's PSVT is const here.
             PartiallySignedTransaction final_psvt{p};
             ASSERT_TRUE(FinalizeAndExtractPSVT(final_psvt, out));
             EXPECT_TRUE(InputsVerify(out, Spent(out)));
         }},
        {"own previous transaction kept", true, false, [&](PartiallySignedTransaction& p) { p.inputs[0].non_witness_utxo = copy; }, true, 2,
         [&](const PartiallySignedTransaction& p) { EXPECT_EQ(p.inputs[0].non_witness_utxo, copy); }},
        // Its spent output stays unknown, so the taproot input cannot be signed either.
        {"a signed input is not touched", true, false,
         [&](PartiallySignedTransaction& p) { p.inputs[0].final_script_witness.stack = {{0x01}}; }, false, 0,
         [&](const PartiallySignedTransaction& p) {
             EXPECT_EQ(p.inputs[0].final_script_witness.stack, (std::vector<std::vector<unsigned char>>{{0x01}}));
             // An input with a final witness is passed over entirely; not even its previous
             // transaction is filled in.
             EXPECT_FALSE(p.inputs[0].non_witness_utxo);
             EXPECT_TRUE(p.inputs[0].partial_signatures.empty());
         }},
        {"a foreign input", true, false,
         [&](PartiallySignedTransaction& p) {
             // The transaction's inputs and the PSVT's inputs run in parallel, so both have to
             // grow together.
             p.tx->vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
             p.inputs.emplace_back();
             // A taproot signature commits to the amounts and scripts of all spent outputs. Giving
             // this one lets input 1 still be signed, so two signatures are made although the
             // whole stays incomplete.
             p.inputs.back().witness_utxo = CTxOut{COIN, ForeignScript()};
         },
         false, 2, [](const PartiallySignedTransaction& p) { EXPECT_FALSE(p.inputs[2].non_witness_utxo); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PartiallySignedTransaction psvt{fresh()};
        row.prepare(psvt);
        // Starts as the opposite of the expected value, and the count below starts at a number no
        // row expects, so that an output the call failed to write cannot pass by chance.
        bool complete{!row.complete};
        size_t n_signed{99};
        // False means no error. Being incomplete is not an error, it is reported only through the
        // flag.
        EXPECT_FALSE(m_wallet->FillPSVT(psvt, complete, SIGHASH_DEFAULT, row.sign, row.derivs, &n_signed));
        EXPECT_EQ(complete, row.complete);
        EXPECT_EQ(n_signed, row.n_signed);
        // Taken for the check functions, one of which reads a wallet record.
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        row.check(psvt);
    }

    PartiallySignedTransaction short_psvt{fresh()};
    // Leaves two transaction inputs but only one PSVT input. The mismatch is reported by an
    // exception, not by the returned error.
    short_psvt.inputs.pop_back();
    bool complete{false};
    EXPECT_THROW(m_wallet->FillPSVT(short_psvt, complete, SIGHASH_DEFAULT, true, false), std::out_of_range);
}

TEST_F(OwnSpendTest, SignMessageVerifiesWithTheLandedVerifier)
{
    const auto dest = m_wallet->GetNewDestination(OutputType::LEGACY, "");
    ASSERT_TRUE(dest);
    // Message signatures are tied to a public key hash, which is why a LEGACY address is asked
    // for: its destination is a PKHash.
    const PKHash pkhash{std::get<PKHash>(*dest)};
    std::string signature;
    ASSERT_EQ(m_wallet->SignMessage("pay the rent", pkhash, signature), SigningResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(pkhash), signature, "pay the rent"), MessageVerificationResult::OK);
    // Verification recovers a public key from signature and message. Another message yields
    // another key, whose hash does not match the address, so the signature is well formed but not
    // by this signer.
    EXPECT_EQ(MessageVerify(EncodeDestination(pkhash), signature, "pay the rent twice"), MessageVerificationResult::NOT_SIGNED);

    const PKHash foreign{test_chain::KeyFromText("foreign").GetPubKey()};
    std::string none;
    EXPECT_EQ(m_wallet->SignMessage("pay the rent", foreign, none), SigningResult::NO_PRIVATE_KEY);
    // A refused request leaves the output string untouched.
    EXPECT_TRUE(none.empty());
}

TEST_F(OwnSpendTest, TransactionChangeTypeTable)
{
    const CPubKey key{test_chain::KeyFromText("payee").GetPubKey()};
    const CRecipient tr{WitnessV1Taproot{XOnlyPubKey{key}}, COIN, false};
    const CRecipient wpkh{WitnessV0KeyHash{key}, COIN, false};
    const CRecipient sh{ScriptHash{CScript{} << OP_TRUE}, COIN, false};
    const CRecipient pkh{PKHash{key}, COIN, false};
    const CRecipient wsh{WitnessV0ScriptHash{CScript{} << OP_TRUE}, COIN, false};

    // The internal managers of the wallet under each row's set of types.
    std::map<OutputType, uint256> internal_ids;
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
        // The ids are noted while all four internal managers are active, because a deactivated one
        // can no longer be found by its type.
        internal_ids[type] = m_wallet->GetScriptPubKeyMan(type, /*internal=*/true)->GetID();
    }
    // Makes the active internal managers exactly the given set, whatever the previous row left
    // behind. Only a manager that is active is deactivated.
    const auto with_internal = [&](const std::set<OutputType>& types) {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        for (const auto& [type, id] : internal_ids) {
            if (types.count(type)) {
                m_wallet->AddActiveScriptPubKeyMan(id, type, true);
            } else if (m_wallet->GetScriptPubKeyMan(type, true)) {
                m_wallet->DeactivateScriptPubKeyMan(id, type, true);
            }
        }
    };
    const std::set<OutputType> all{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};
    const std::set<OutputType> segwit{OutputType::BECH32, OutputType::BECH32M};
    struct Row {
        std::string name;
        std::set<OutputType> internal;
        OutputType address_type;
        std::optional<OutputType> change_type;
        std::vector<CRecipient> recipients;
        OutputType expected;
    };
    // An explicit change type wins, then a LEGACY address type. After that the payees decide,
    // taproot before segwit key hash before script hash, and a type counts only if the wallet has
    // an internal manager for it. Failing that, change is BECH32M, then BECH32, and with no
    // internal manager the address type. For example, a script-hash payee gives P2SH_SEGWIT under
    // the full set but BECH32M when only the two segwit managers are active.
    const std::vector<Row> rows{
        {"change type set", all, OutputType::BECH32, OutputType::P2SH_SEGWIT, {tr}, OutputType::P2SH_SEGWIT},
        {"legacy default, taproot payee", all, OutputType::LEGACY, std::nullopt, {tr}, OutputType::LEGACY},
        {"taproot payee", segwit, OutputType::BECH32, std::nullopt, {tr}, OutputType::BECH32M},
        {"segwit key-hash payee", segwit, OutputType::BECH32, std::nullopt, {wpkh}, OutputType::BECH32},
        {"script-hash payee, no such manager", segwit, OutputType::BECH32, std::nullopt, {sh}, OutputType::BECH32M},
        {"script-hash payee", all, OutputType::BECH32, std::nullopt, {sh}, OutputType::P2SH_SEGWIT},
        {"key-hash payee", all, OutputType::BECH32, std::nullopt, {pkh}, OutputType::LEGACY},
        {"key-hash payee, no such manager", segwit, OutputType::BECH32, std::nullopt, {pkh}, OutputType::BECH32M},
        {"taproot wins over key hash", all, OutputType::BECH32, std::nullopt, {pkh, tr}, OutputType::BECH32M},
        {"segwit key hash wins over script hash", all, OutputType::BECH32, std::nullopt, {sh, wpkh}, OutputType::BECH32},
        {"script-hash witness payee", all, OutputType::BECH32, std::nullopt, {wsh}, OutputType::BECH32M},
        {"no payees, only bech32", {OutputType::BECH32}, OutputType::BECH32M, std::nullopt, {}, OutputType::BECH32},
        {"taproot payee, only bech32", {OutputType::BECH32}, OutputType::BECH32, std::nullopt, {tr}, OutputType::BECH32},
        {"no internal managers", {}, OutputType::P2SH_SEGWIT, std::nullopt, {tr, wpkh}, OutputType::P2SH_SEGWIT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        with_internal(row.internal);
        m_wallet->m_address_type = row.address_type;
        EXPECT_EQ(m_wallet->TransactionChangeType(row.change_type, row.recipients), row.expected);
    }
}

TEST_F(OwnSpendTest, RemoveTxsIsAllOrNothing)
{
    m_wallet->m_broadcast_transactions = false;
    const CTransactionRef first{Signed({7}, 20'000)};
    const CTransactionRef second{Signed({8}, 20'000)};
    m_wallet->CommitTransaction(first, {}, {});
    m_wallet->CommitTransaction(second, {}, {});
    const uint256 unknown{uint256{0x42}};
    std::vector<std::pair<uint256, ChangeType>> changes;
    auto connection = m_wallet->NotifyTransactionChanged.connect([&](const uint256& txid, ChangeType type) { changes.emplace_back(txid, type); });

    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    // The known transaction comes first, so a removal that worked through the list before noticing
    // the unknown one would already have deleted it.
    std::vector<uint256> with_unknown{first->GetHash().ToUint256(), unknown};
    const auto refused = m_wallet->RemoveTxs(with_unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ResultErrorString(refused).original, "Transaction " + unknown.GetHex() + " does not belong to this wallet");
    EXPECT_TRUE(m_wallet->GetWalletTx(first->GetHash().ToUint256()));
    // The funding and both spends are still stored.
    EXPECT_EQ(wallet_test::CountRecords(m_wallet->GetDatabase(), "tx"), 3);
    EXPECT_TRUE(changes.empty());
    // The index of spent outputs is unchanged as well, so the refused call touched neither the
    // records nor what is derived from them.
    EXPECT_TRUE(m_wallet->IsSpent(first->vin[0].prevout));

    std::vector<uint256> both{first->GetHash().ToUint256(), second->GetHash().ToUint256()};
    ASSERT_TRUE(m_wallet->RemoveTxs(both));
    EXPECT_FALSE(m_wallet->GetWalletTx(first->GetHash().ToUint256()));
    EXPECT_FALSE(m_wallet->GetWalletTx(second->GetHash().ToUint256()));
    // Only the funding is left, and the ordered index has to shrink along with the map.
    EXPECT_EQ(m_wallet->mapWallet.size(), 1u);
    EXPECT_EQ(m_wallet->m_txs_by_order.size(), 1u);
    // With the spend gone its outpoint is free again, so the wallet can use that coin for another
    // transaction.
    EXPECT_EQ(m_wallet->m_spends_by_outpoint.count(first->vin[0].prevout), 0u);
    EXPECT_FALSE(m_wallet->IsSpent(second->vin[0].prevout));
    EXPECT_EQ(wallet_test::CountRecords(m_wallet->GetDatabase(), "tx"), 1);
    // One deletion is announced per transaction, in the order of the request, and no update of the
    // funding they spent from.
    EXPECT_EQ(changes, (std::vector<std::pair<uint256, ChangeType>>{{first->GetHash().ToUint256(), CT_DELETED}, {second->GetHash().ToUint256(), CT_DELETED}}));
}
