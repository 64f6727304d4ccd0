/*
 * Checks a wallet against a real node's chain: the wallet starts at the node's tip, a
 * transaction's stored state is resolved against the active chain, and key birth times are derived
 * from block times. Each test builds its own node, so blocks mined in one do not reach another.
 * The tests steer the inputs by hand, by moving the block builder or the wallet's last processed
 * block, and compare the outcome with the node's own view of the chain.
 */
#include <test/walletnode/wallet_node.h>

#include <addresstype.h>
#include <script/script.h>
#include <wallet/transaction.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace wallet;

TEST(WalletNodeFixture, SeededWalletOnTheNodesChain)
{
    walletnode_test::WalletNode node;
    CWallet& wallet = node.Wallet();
    EXPECT_TRUE(fs::exists(SQLiteDataFile(node.WalletPath("w"))));
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    EXPECT_EQ(wallet.GetActiveScriptPubKeyMans().size(), 8u);
    EXPECT_EQ(wallet.m_last_block_processed_height, service_test::MATURE_HEIGHT);
    EXPECT_EQ(wallet.m_last_block_processed_hash, node.m_builder.TipHash());

    // A block whose coinbase pays the wallet, and a spend paying it again.
    const CScript own{GetScriptForDestination(*wallet.GetScriptPubKeyMan(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32))};
    test_chain::BlockOptions opts;
    opts.coinbase_script = own;
    const auto block = node.MineAndSubmit({}, opts);
    EXPECT_EQ(block->vtx[0]->vout[0].scriptPubKey, own);
    const auto spend = node.m_builder.Spend(node.m_builder.CoinbaseOutputs(1), {{test_chain::OutputKind::UNKNOWN, 1000, 0, {}, own}});
    node.MineAndSubmit({spend});
    EXPECT_EQ(spend->vout[0].scriptPubKey, own);
    // Two blocks went on top of the starting tip: the one whose coinbase pays the wallet and the
    // one holding the spend.
    EXPECT_EQ(node.Chain().getHeight(), service_test::MATURE_HEIGHT + 2);
}

TEST(WalletTxOnTheChain, UpdateStateAfterLoad)
{
    walletnode_test::WalletNode node;
    // Hash and height are taken before the builder moves to the sibling, because the rows below
    // need the active block.
    const uint256 tip = node.m_builder.TipHash();
    const int tip_height = node.m_builder.TipHeight();
    // A sibling of the tip: known to the node, off its active chain.
    node.m_builder.BuildOn(node.m_builder.Block(tip)->hashPrevBlock);
    const auto stale = node.m_builder.Mine();
    ASSERT_TRUE(node.Submit(stale));
    node.SyncEvents();
    node.m_builder.BuildOn(tip);
    // The sibling has the tip's height and brings no extra work, so the node stays on the block it
    // had first. The stale row means something only while this holds.
    ASSERT_EQ(node.Chain().getBlockHash(tip_height), tip);

    uint256 unknown;
    std::fill(unknown.begin(), unknown.end(), 0xab);
    struct Row {
        std::string name;
        WalletTxState state;
        std::string after;
    };
    // Block states start with height -1, and the lookup by block hash has to fill in the real one.
    // Index 3 comes back as given, although the transaction used is the block's coinbase at index
    // 0: position is not checked against the block. A block that is stale or unknown turns the
    // state into a plain inactive one, not an abandoned one.
    const std::vector<Row> rows{
        {"active block", TxStateConfirmed{tip, -1, 3}, "Confirmed (block=" + tip.ToString() + ", height=" + std::to_string(tip_height) + ", index=3)"},
        {"conflict in an active block", TxStateBlockConflicted{tip, -1}, "BlockConflicted (block=" + tip.ToString() + ", height=" + std::to_string(tip_height) + ")"},
        {"stale block", TxStateConfirmed{stale->GetHash(), -1, 0}, "Inactive (abandoned=0)"},
        {"unknown block", TxStateConfirmed{unknown, -1, 0}, "Inactive (abandoned=0)"},
        {"conflict in an unknown block", TxStateBlockConflicted{unknown, -1}, "Inactive (abandoned=0)"},
        {"pool", TxStateInMempool{}, "InMempool"},
        {"abandoned", TxStateInactive{true}, "Inactive (abandoned=1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same coinbase serves for all rows, so the state alone decides the result.
        CWalletTx wtx(node.m_builder.Block(tip)->vtx[0], row.state);
        wtx.updateState(node.Chain());
        EXPECT_EQ(TxStateString(wtx.m_state), row.after);
    }
}

TEST(WalletKeyBirth, MetadataOrTheEarliestConfirmationOrTheFallback)
{
    walletnode_test::WalletNode node;
    // With 60 more blocks the tip is at 171, which puts the fallback height at 171 - 144 = 27,
    // above the two payments made later at 25 and 20.
    node.m_builder.MineEmpty(60);
    node.SubmitChain(node.m_builder, node.m_builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Chain().getHeight(), 171);
    // Flags of 0 leave out the descriptor flag, so this is a legacy wallet with a forced HD seed;
    // its generated keys are the "other" keys checked below.
    auto wallet = node.NewWallet({.name = "legacy", .flags = 0, .lookahead = 2});
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    LegacyScriptPubKeyMan* legacy{wallet->GetLegacyScriptPubKeyMan()};
    ASSERT_TRUE(legacy);
    const CKey key{test_chain::KeyFromText("birth")};
    ASSERT_TRUE(legacy->AddKeyPubKey(key, key.GetPubKey()));
    const CKeyID id{key.GetPubKey().GetID()};
    {
        std::lock_guard<RecursiveMutex> key_lock(legacy->cs_KeyMaps);
        // A creation time of 0 counts as unknown, which sends this key to the search through
        // confirmed transactions and the fallback.
        legacy->m_key_metadata[id].nCreateTime = 0;
    }
    const auto block_time = [&](int height) { return node.m_builder.Block(node.Chain().getBlockHash(height))->GetBlockTime(); };
    // Moves only the wallet's idea of its last block; the node's chain stays at 171. The caller
    // must hold the wallet lock.
    const auto at = [&](int height) {
        wallet->m_last_block_processed_height = height;
        wallet->m_last_block_processed_hash = node.Chain().getBlockHash(height);
        std::map<CKeyID, int64_t> birth;
        wallet->GetKeyBirthTimes(birth);
        return birth;
    };
    // Below 144 blocks the fallback is the genesis block; other keys keep their metadata time.
    const auto early = at(100);
    // 100 - 144 is negative, so the height is held at 0. The expected birth lies 7200 seconds
    // before the block's time.
    EXPECT_EQ(early.at(id), block_time(0) - 7200);
    EXPECT_GT(early.size(), 1u);
    for (const auto& [other, time] : early) {
        if (other != id) EXPECT_GT(time, block_time(0));
    }

    // Confirmed records paying the key at heights 25 and 20.
    for (const int height : {25, 20}) {
        CMutableTransaction pay;
        // The input names a block hash in place of a real transaction id. It only has to differ
        // between the two records, whose outputs are equal and which would otherwise share one id.
        pay.vin.emplace_back(COutPoint{Txid::FromUint256(node.Chain().getBlockHash(height)), 0});
        pay.vout.emplace_back(1000, GetScriptForDestination(PKHash(key.GetPubKey())));
        const CTransactionRef tx = MakeTransactionRef(pay);
        // The record goes straight into the map with its height already set, and the named block
        // does not contain the transaction.
        wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash().ToUint256()),
                                  std::forward_as_tuple(tx, TxStateConfirmed{node.Chain().getBlockHash(height), height, 0}));
    }
    // The fallback (27 = 171 - 144) is above both: the earlier one wins; at 160 the fallback (16) is lower.
    EXPECT_EQ(at(171).at(id), block_time(20) - 7200);
    EXPECT_EQ(at(160).at(id), block_time(16) - 7200);
}
