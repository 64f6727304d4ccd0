// A wallet whose file refused a write while it followed the chain: it stops following, the
// node's warning names it and the cause, what the file refused leaves memory too, a rescan or an
// import catches it up first (or is refused naming it), no record ever lies above its last
// processed block, and the scheduler's try catches it up once the file takes writes again.

#include <test/walletnode/attached_wallet.h>
#include <test/walletnode/command_rpc.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <key.h>
#include <key_io.h>
#include <node/warnings.h>
#include <script/descriptor.h>
#include <test/util/log_capture.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/rescan.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wallet {
RPCHelpMan getwalletinfo();
} // namespace wallet

using namespace wallet;
using walletnode_test::Attacher;
using walletnode_test::CommandAnswer;
using walletnode_test::NewScript;

namespace {
const std::string REFUSED{"a transaction could not be stored (the write was refused)"};

/** A wallet on a file whose transaction records can be refused, paid by the coinbases of two
 *  blocks it stored, and loaded in a command context of its own. */
class FollowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        auto db = std::make_unique<wallet_test::FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(m_node.WalletPath("full")));
        m_faults = db.get();
        SetMockTime(m_node.m_builder.Genesis().nTime);
        m_wallet = CWallet::Create(m_attacher.Context(), "full", std::move(db), WALLET_FLAG_DESCRIPTORS, m_attacher.m_error, m_attacher.m_warnings);
        SetMockTime(0);
        ASSERT_TRUE(m_wallet) << m_attacher.m_error.original;
        m_rpc.Load(m_wallet);
        m_paid = NewScript(*m_wallet);
        for (int i = 0; i < 2; ++i) MinePaying(m_paid);
        m_node.Flush();
        m_node.SyncEvents();
        m_stored_height = *m_node.Chain().getHeight();
    }

    void TearDown() override
    {
        m_rpc.Unload(m_wallet);
        if (m_wallet) Attacher::Release(m_wallet, m_node);
    }

    //! A block whose coinbase pays the script; its hash.
    uint256 MinePaying(const CScript& script)
    {
        test_chain::BlockOptions options;
        options.coinbase_script = script;
        const auto block{m_node.MineAndSubmit({}, options)};
        m_node.SyncEvents();
        m_coinbases.push_back(block->vtx[0]);
        return block->GetHash();
    }

    //! The file refuses every transaction record; three blocks pay the wallet, the first of
    //! which it cannot store.
    void StopFollowing()
    {
        m_faults->refused_writes = {"tx"};
        for (int i = 0; i < 3; ++i) MinePaying(m_paid);
        ASSERT_TRUE(m_wallet->m_chain_sync_stopped);
    }

    //! The active block at the height leaves the chain; once its events are delivered (when
    //! asked), the builder goes on from the new tip.
    void Invalidate(int height, bool sync = true)
    {
        BlockValidationState state;
        EXPECT_TRUE(m_node.Cs().InvalidateBlock(state, m_node.Lookup(m_node.Chain().getBlockHash(height)))) << state.ToString();
        if (!sync) return;
        m_node.SyncEvents();
        m_node.m_builder.BuildOn(m_node.Tip()->GetBlockHash());
    }

    bool HeldConfirmed(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const CWalletTx* wtx{m_wallet->GetWalletTx(tx->GetHash().ToUint256())};
        return wtx && wtx->isConfirmed();
    }

    bool Has(const CTransactionRef& tx)
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->GetWalletTx(tx->GetHash().ToUint256()) != nullptr;
    }

    //! No record's depth is negative but a block conflict's, so that no balance can assert.
    void ExpectNoDepthBelowZero()
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        for (const auto& [txid, wtx] : m_wallet->mapWallet) {
            if (wtx.isConfirmed()) EXPECT_GE(m_wallet->GetTxDepthInMainChain(wtx), 1) << txid.ToString();
            if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
                EXPECT_LE(conf->confirmed_block_height, m_wallet->m_last_block_processed_height) << txid.ToString();
            }
        }
    }

    //! The immature and trusted balances together, through getbalances, equal to the chain's
    //! coinbases to the wallet that it holds.
    void ExpectBalanceOf(const std::vector<CTransactionRef>& coinbases)
    {
        CAmount chain_sum{0};
        for (const CTransactionRef& tx : coinbases) chain_sum += tx->vout[0].nValue;
        const CommandAnswer answer{m_rpc.Call("full", getbalances())};
        ASSERT_EQ(answer.code, 0) << answer.message;
        const UniValue& mine{answer.result["mine"]};
        EXPECT_EQ(AmountFromValue(mine["immature"]) + AmountFromValue(mine["trusted"]), chain_sum);
    }

    //! What the active chain's blocks up to the height paid the wallet's script (it spends nothing).
    CAmount ChainPaidUpTo(int height)
    {
        CAmount sum{0};
        for (int h = 0; h <= height; ++h) {
            CBlock block;
            EXPECT_TRUE(m_node.Chain().findBlock(m_node.Chain().getBlockHash(h), interfaces::FoundBlock().data(block)));
            for (const CTransactionRef& tx : block.vtx) {
                for (const CTxOut& out : tx->vout) {
                    if (out.scriptPubKey == m_paid) sum += out.nValue;
                }
            }
        }
        return sum;
    }

    /** getwalletinfo and getbalances name the same last processed block, an active one, and
     *  the balance is the chain's at that block, with no record above it; its height. */
    int ExpectFiguresTrueAtLastProcessedBlock()
    {
        const CommandAnswer info{m_rpc.Call("full", getwalletinfo())};
        const CommandAnswer balances{m_rpc.Call("full", getbalances())};
        EXPECT_EQ(info.code, 0) << info.message;
        EXPECT_EQ(balances.code, 0) << balances.message;
        if (info.code != 0 || balances.code != 0) return -1;
        const UniValue& last{info.result["lastprocessedblock"]};
        EXPECT_EQ(balances.result["lastprocessedblock"].write(), last.write());
        const int height{last["height"].getInt<int>()};
        EXPECT_EQ(last["hash"].get_str(), m_node.Chain().getBlockHash(height).GetHex());
        const UniValue& mine{balances.result["mine"]};
        EXPECT_EQ(AmountFromValue(mine["immature"]) + AmountFromValue(mine["trusted"]), ChainPaidUpTo(height));
        ExpectNoDepthBelowZero();
        return height;
    }

    std::vector<std::string> NodeWarnings() const
    {
        std::vector<std::string> texts;
        for (const bilingual_str& message : m_node.m_context.warnings->GetMessages()) texts.push_back(message.original);
        return texts;
    }

    walletnode_test::WalletNode m_node{walletnode_test::WalletNode::NoWallet{}};
    Attacher m_attacher{m_node, &m_node.Chain()};
    walletnode_test::CommandRpc m_rpc{m_node};
    std::shared_ptr<CWallet> m_wallet;
    wallet_test::FaultInjectingDatabase* m_faults{nullptr};
    CScript m_paid;
    std::vector<CTransactionRef> m_coinbases;
    int m_stored_height{0};
};

std::string StoppedWarning(const std::string& cause)
{
    return "Wallet [full] stopped following the chain: " + cause +
           ". Its balance and history may lack what the chain brought since; it catches up by itself once its file can be written again.";
}

std::string CatchUpRefusal(const std::string& cause)
{
    return "Wallet [full] stopped following the chain and could not catch up: " + cause +
           ". It tries again at the next block, and when it is loaded again.";
}
} // namespace

TEST_F(FollowTest, ARescanOfAWalletThatStoppedCatchesItUpOrIsRefusedAndNoDepthGoesNegative)
{
    StopFollowing();
    const int tip{*m_node.Chain().getHeight()};
    // The refused coinbase left memory with the write; the later ones never came in.
    for (size_t i = 2; i < m_coinbases.size(); ++i) EXPECT_FALSE(Has(m_coinbases[i])) << i;
    EXPECT_EQ(NodeWarnings(), std::vector<std::string>{StoppedWarning(REFUSED)});

    // Still refused: the rescan fails naming the wallet, and leaves nothing above the block it
    // processed last.
    const CommandAnswer refused{m_rpc.Call("full", rescanblockchain(), {UniValue{1}})};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(refused.message, CatchUpRefusal(REFUSED));
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
    ExpectNoDepthBelowZero();
    for (size_t i = 2; i < m_coinbases.size(); ++i) EXPECT_FALSE(Has(m_coinbases[i])) << i;
    ExpectBalanceOf({m_coinbases[0], m_coinbases[1]});
    EXPECT_EQ(NodeWarnings(), std::vector<std::string>{StoppedWarning(REFUSED)});

    // Writable again: the rescan first catches the wallet up to the tip, then scans its range.
    m_faults->refused_writes.clear();
    const CommandAnswer answer{m_rpc.Call("full", rescanblockchain(), {UniValue{1}})};
    ASSERT_EQ(answer.code, 0) << answer.message;
    EXPECT_EQ(answer.result["start_height"].getInt<int>(), 1);
    EXPECT_EQ(answer.result["stop_height"].getInt<int>(), tip);
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_TRUE(NodeWarnings().empty());
    for (const CTransactionRef& tx : m_coinbases) EXPECT_TRUE(Has(tx));
    ExpectNoDepthBelowZero();

    // It follows again: the next block comes in by its event, and the balance is the chain's.
    MinePaying(m_paid);
    EXPECT_TRUE(Has(m_coinbases.back()));
    ExpectNoDepthBelowZero();
    ExpectBalanceOf(m_coinbases);
    CBlockLocator stored;
    ASSERT_EQ(WalletBatch(m_wallet->GetDatabase()).ReadBestBlock(stored), DatabaseRead::FOUND);
    m_node.Flush();
    m_node.SyncEvents();
    ASSERT_EQ(WalletBatch(m_wallet->GetDatabase()).ReadBestBlock(stored), DatabaseRead::FOUND);
    EXPECT_EQ(stored.vHave.at(0), m_node.m_builder.TipHash());
}

// A fault that is no refused write (here a listener that throws) stops the wallet with what
// failed, in a chain event and in the catch-up, and nothing says that its file could not be
// written; once the fault is gone the next block's try catches it up.
TEST_F(FollowTest, AFaultThatIsNoWriteStopsTheWalletSayingWhatFailed)
{
    bool fail{true};
    auto connection = m_wallet->NotifyTransactionChanged.connect([&](const uint256&, ChangeType) {
        if (fail) throw std::logic_error("a listener failed");
    });
    LogCapture log;
    MinePaying(m_paid);
    ASSERT_TRUE(m_wallet->m_chain_sync_stopped);
    const std::string cause{"its processing of a chain event failed (a listener failed)"};
    EXPECT_EQ(NodeWarnings(), std::vector<std::string>{"Wallet [full] stopped following the chain: " + cause +
                                                       ". Its balance and history may lack what the chain brought since; it tries to catch up at the next block."});
    EXPECT_EQ(log.Matching("Error: Wallet [full] stopped following the chain: " + cause +
                           ". It tries to catch up from its last stored block at the next block, and when it is loaded again.")
                  .size(),
              1u);

    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    ASSERT_TRUE(m_wallet->m_chain_sync_stopped);
    EXPECT_EQ(NodeWarnings(), std::vector<std::string>{"Wallet [full] stopped following the chain: its catch-up failed (a listener failed). Its balance and "
                                                       "history may lack what the chain brought since; it tries to catch up at the next block."});
    EXPECT_TRUE(log.Matching("could not be written").empty());
    EXPECT_TRUE(log.Matching("could not write").empty());

    fail = false;
    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_TRUE(NodeWarnings().empty());
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), *m_node.Chain().getHeight());
}

TEST_F(FollowTest, AnImportWithARescanIntoAWalletThatStoppedCatchesItUpFirst)
{
    // A key the wallet does not have yet, paid once before the wallet stopped and once after.
    const CKey key{GenerateRandomKey()};
    const CScript other{GetScriptForDestination(PKHash(key.GetPubKey()))};
    MinePaying(other);
    const CTransactionRef paid_before{m_coinbases.back()};
    StopFollowing();
    MinePaying(other);
    const CTransactionRef paid_after{m_coinbases.back()};
    const std::string text{"pkh(" + EncodeSecret(key) + ")"};
    UniValue request{UniValue::VType::Object};
    request.pushKV("desc", text + "#" + GetDescriptorChecksum(text));
    request.pushKV("timestamp", 0);
    UniValue requests{UniValue::VType::Array};
    requests.push_back(request);

    // Still refused: nothing is imported, and the refusal names the wallet.
    const CommandAnswer refused{m_rpc.Call("full", importdescriptors(), {requests})};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(refused.message, CatchUpRefusal(REFUSED));
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        EXPECT_EQ(m_wallet->IsMine(other), ISMINE_NO);
    }
    ExpectNoDepthBelowZero();

    m_faults->refused_writes.clear();
    const CommandAnswer answer{m_rpc.Call("full", importdescriptors(), {requests})};
    ASSERT_EQ(answer.code, 0) << answer.message;
    ASSERT_TRUE(answer.result[0]["success"].get_bool()) << answer.result.write();
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_TRUE(Has(paid_before));
    EXPECT_TRUE(Has(paid_after));
    for (const CTransactionRef& tx : m_coinbases) EXPECT_TRUE(Has(tx));
    ExpectNoDepthBelowZero();
}

namespace {
/** How the wallet stops, and how its scans store blocks. */
struct FiguresRow {
    std::string name;
    //! The block that stops the wallet has a second payment, whose record alone is refused.
    bool second_record_refused;
    size_t scan_group_blocks;
    //! The catch-up with room for a few records stores a block before it fails (one group of
    //! many blocks is refused whole).
    bool stores_some;
};

void PrintTo(const FiguresRow& row, std::ostream* os) { *os << row.name; }

class FiguresTest : public FollowTest, public testing::WithParamInterface<FiguresRow>
{
};
} // namespace

/** A wallet that stopped reports as its last processed block the one its records and balance
 *  are true at, after a failed rescan, a failed automatic try and a catch-up that stored some
 *  blocks before it failed; once caught up, the tip. */
TEST_P(FiguresTest, TheLastProcessedBlockIsTheOneItsFiguresAreTrueAt)
{
    m_wallet->m_scan_group_blocks = GetParam().scan_group_blocks;
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), m_stored_height);
    if (GetParam().second_record_refused) {
        // The coinbase's record is stored, the payment's is not: neither stays.
        const CTransactionRef payment{m_node.m_builder.Spend(m_node.m_builder.CoinbaseOutputs(3), {{test_chain::OutputKind::UNKNOWN, 2 * COIN, 0, {}, m_paid}})};
        // The coinbase's order counter and record pass.
        const int stored_before{m_faults->Writes("tx")};
        m_faults->writes_before_refusal = 2;
        test_chain::BlockOptions options;
        options.coinbase_script = m_paid;
        const auto block{m_node.MineAndSubmit({payment}, options)};
        m_node.SyncEvents();
        ASSERT_TRUE(m_wallet->m_chain_sync_stopped);
        ASSERT_EQ(m_faults->Writes("tx"), stored_before + 1);
        EXPECT_FALSE(Has(block->vtx[0]));
        EXPECT_FALSE(Has(payment));
        m_faults->writes_before_refusal.reset();
        m_faults->refused_writes = {"tx"};
        for (int i = 0; i < 2; ++i) MinePaying(m_paid);
    } else {
        StopFollowing();
    }
    const int tip{*m_node.Chain().getHeight()};
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), m_stored_height);

    const CommandAnswer refused{m_rpc.Call("full", rescanblockchain(), {UniValue{1}})};
    EXPECT_EQ(refused.code, -4);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), m_stored_height);

    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), m_stored_height);

    // Room for a few records: the catch-up stores some blocks, then fails.
    m_faults->refused_writes.clear();
    m_faults->writes_before_refusal = 5;
    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
    const int partly{ExpectFiguresTrueAtLastProcessedBlock()};
    EXPECT_EQ(partly > m_stored_height, GetParam().stores_some) << partly;
    EXPECT_LT(partly, tip + 2);

    m_faults->writes_before_refusal.reset();
    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), tip + 3);
    MinePaying(m_paid);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), tip + 4);
}

INSTANTIATE_TEST_SUITE_P(Stops, FiguresTest,
                         testing::Values(FiguresRow{"AllRefusedGroups", false, 2000, false}, FiguresRow{"AllRefusedBlockAGroup", false, 1, true},
                                         FiguresRow{"AllRefusedEachRecord", false, 0, true}, FiguresRow{"SecondRefusedGroups", true, 2000, false},
                                         FiguresRow{"SecondRefusedEachRecord", true, 0, true}),
                         [](const testing::TestParamInfo<FiguresRow>& info) { return info.param.name; });

namespace {
/** A stopped wallet whose catch-up runs on the scheduler's try, with a test hook. */
class WalletCatchUpThreads : public FollowTest
{
protected:
    //! The scheduler's try, from the scheduler's own thread, as the node makes it.
    void TryOnScheduler()
    {
        m_node.m_context.scheduler->scheduleAfterDelay([wallet = m_wallet] { wallet->MaybeCatchUpWithChain(); }, std::chrono::milliseconds{0});
    }
};
} // namespace

/** A catch-up held inside its scan, with the wallet lock held, while twelve blocks (more than
 *  block connection lets wait in the queue) are connected and their events delivered: neither
 *  waits for it, and the catch-up then takes in what came meanwhile and follows again. */
TEST_F(WalletCatchUpThreads, ACatchUpHeldInsideItsScanHoldsUpNeitherBlocksNorTheirEvents)
{
    StopFollowing();
    m_faults->refused_writes.clear();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    bool first{true};
    m_wallet->m_catch_up_hook = [&](CatchUpStep step) {
        if (step != CatchUpStep::GROUP_STORED || !first) return;
        first = false;
        entered.set_value();
        released.wait();
    };
    MinePaying(m_paid);
    TryOnScheduler();
    entered.get_future().wait();

    // Mined on a thread of its own, so that a catch-up that held it up fails the test and
    // then lets it end, instead of leaving it waiting.
    auto mined = std::async(std::launch::async, [&] {
        for (int i = 0; i < 12; ++i) MinePaying(m_paid);
    });
    const bool held_up{mined.wait_for(std::chrono::minutes{2}) != std::future_status::ready};
    EXPECT_FALSE(held_up) << "block connection waited for the catch-up";
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
    release.set_value();
    mined.wait();
    m_wallet->WaitForCatchUp();

    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    for (const CTransactionRef& tx : m_coinbases) EXPECT_TRUE(Has(tx));
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), *m_node.Chain().getHeight());
    EXPECT_TRUE(NodeWarnings().empty());
}

//! The chain's tip leaves it right after a catch-up read it: nothing asserts, and the wallet
//! follows the chain to its new tip.
TEST_F(WalletCatchUpThreads, ATipInvalidatedRightAfterTheCatchUpReadItEndsNothing)
{
    StopFollowing();
    m_faults->refused_writes.clear();
    bool invalidated{false};
    m_wallet->m_catch_up_hook = [&](CatchUpStep step) {
        if (step != CatchUpStep::TIP_READ || invalidated) return;
        invalidated = true;
        // Its events are delivered while the catch-up goes on.
        Invalidate(*m_node.Chain().getHeight(), /*sync=*/false);
    };
    MinePaying(m_paid);
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_TRUE(invalidated);
    m_node.SyncEvents();
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), *m_node.Chain().getHeight());
    EXPECT_FALSE(HeldConfirmed(m_coinbases.back()));
}

//! The first block a catch-up lacked, stored by it, and the two above it leave the chain for
//! three others while the catch-up holds the wallet lock: the wallet follows the branch that
//! won, and holds nothing of the other as confirmed.
TEST_F(WalletCatchUpThreads, ABranchTheCatchUpStoredThatLeavesTheChainLeavesNothingConfirmed)
{
    m_wallet->m_scan_group_blocks = 1;
    StopFollowing();
    m_faults->refused_writes.clear();
    const int stopped_at{m_stored_height + 1};
    const std::vector<CTransactionRef> other_branch{m_coinbases.end() - 3, m_coinbases.end()};
    bool replaced{false};
    m_wallet->m_catch_up_hook = [&](CatchUpStep step) NO_THREAD_SAFETY_ANALYSIS {
        if (step != CatchUpStep::GROUP_STORED || replaced || m_wallet->m_last_block_processed_height < stopped_at) return;
        replaced = true;
        Invalidate(stopped_at);
        for (int i = 0; i < 3; ++i) {
            test_chain::BlockOptions options;
            options.coinbase_script = m_paid;
            options.coinbase_extra = {0x02};
            m_node.MineAndSubmit({}, options);
        }
    };
    m_wallet->MaybeCatchUpWithChain();
    m_wallet->WaitForCatchUp();
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(m_wallet->m_chain_sync_stopped);
    EXPECT_EQ(ExpectFiguresTrueAtLastProcessedBlock(), stopped_at + 2);
    for (const CTransactionRef& tx : other_branch) EXPECT_FALSE(HeldConfirmed(tx)) << tx->GetHash().ToString();
}

/** The catch-up is asked to stop (an unload) between two of its passes, blocks having come
 *  meanwhile: it ends there, and does not start a pass over them. */
TEST_F(WalletCatchUpThreads, AStopAskedBetweenTwoPassesEndsTheCatchUp)
{
    StopFollowing();
    m_faults->refused_writes.clear();
    MinePaying(m_paid);
    const int tip_before{*m_node.Chain().getHeight()};
    int groups{0};
    int passes{0};
    std::promise<void> reached;
    m_wallet->m_catch_up_hook = [&](CatchUpStep step) {
        if (step == CatchUpStep::GROUP_STORED) ++groups;
        if (step != CatchUpStep::PASS_DONE || passes++ > 0) return;
        for (int i = 0; i < 3; ++i) MinePaying(m_paid);
        reached.set_value();
        // On once the unload has asked for the stop (it then waits for this thread).
        while (!m_wallet->m_catch_up_stopped) std::this_thread::yield();
    };
    m_wallet->MaybeCatchUpWithChain();
    reached.get_future().wait();
    m_wallet->StopCatchingUp();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(groups, 1);
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
    std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
    EXPECT_LE(m_wallet->m_last_block_processed_height, tip_before);
}

/** An unload finds the rescan slot taken by the wallet's own catch-up: it ends the catch-up and
 *  takes the slot, instead of refusing as for a rescan a caller started. Held by such a scan,
 *  the slot is not taken, and the tries go on. */
TEST_F(WalletCatchUpThreads, AnUnloadEndsARunningCatchUpButNotARescanItDidNotStart)
{
    {
        WalletRescanReserver rescan{*m_wallet};
        ASSERT_TRUE(rescan.reserve());
        WalletRescanReserver unload{*m_wallet};
        EXPECT_FALSE(unload.reserve());
        EXPECT_FALSE(m_wallet->EndCatchUpAndReserve(unload));
    }
    StopFollowing();
    m_faults->refused_writes.clear();
    MinePaying(m_paid);
    std::promise<void> reached;
    bool first{true};
    m_wallet->m_catch_up_hook = [&](CatchUpStep step) {
        if (step != CatchUpStep::GROUP_STORED || !first) return;
        first = false;
        reached.set_value();
        // On once the unload has asked for the stop (it then waits for this thread).
        while (!m_wallet->m_catch_up_stopped) std::this_thread::yield();
    };
    m_wallet->MaybeCatchUpWithChain();
    reached.get_future().wait();
    WalletRescanReserver unload{*m_wallet};
    EXPECT_FALSE(unload.reserve());
    EXPECT_TRUE(m_wallet->EndCatchUpAndReserve(unload));
    EXPECT_TRUE(unload.isReserved());
    EXPECT_TRUE(m_wallet->m_chain_sync_stopped);
}
