// A wallet whose file refused a write while it followed the chain: it stops following, the
// node's warning names it and the cause, what the file refused leaves memory too, a rescan or an
// import catches it up first (or is refused naming it), no record ever lies above its last
// processed block, and the scheduler's try catches it up once the file takes writes again.

#include <test/walletnode/attached_wallet.h>
#include <test/walletnode/command_rpc.h>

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

#include <memory>
#include <string>
#include <vector>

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
