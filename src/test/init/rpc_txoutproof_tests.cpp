// gettxoutproof and verifytxoutproof on a node over the reference chain: the choice of the
// block, the error rows, a fork and a header-only block, with and without the transaction
// index, and proofs altered byte-wise. rpc_util_model.py parses the proofs itself.
#include <test/index/index_fixture.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>

#include <coins.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <merkleblock.h>
#include <streams.h>
#include <test/node/util/chainman_setup.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace rpc_txoutproof_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

class TxoutProofTest : public ::testing::Test
{
protected:
    std::string Answer(const std::string& method, const std::string& params) const { return rpc_test::Answer(m_node, method, params); }
    std::shared_ptr<const CBlock> BlockAt(int height) const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_node.m_builder.Block(m_node.Chainman().ActiveChain()[height]->GetBlockHash());
    }
    /** Whether an output of the transaction is unspent: its own outputs only, where a search
     *  by id would look up every index a block could hold. */
    bool Unspent(const CTransaction& tx) const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CCoinsViewCache& coins{m_node.Chainman().ActiveChainstate().CoinsTip()};
        for (uint32_t n = 0; n < tx.vout.size(); ++n) {
            if (!coins.AccessCoin(COutPoint{tx.GetHash(), n}).IsSpent()) return true;
        }
        return false;
    }
    /** The ids as a JSON array of hex texts. */
    static std::string Ids(const std::vector<CTransactionRef>& txs)
    {
        std::string text{"["};
        for (const CTransactionRef& tx : txs) text += (text.size() > 1 ? ",\"" : "\"") + tx->GetHash().GetHex() + "\"";
        return text + "]";
    }
    std::string Proof(const std::string& params) const { return m_node.Call("gettxoutproof", Json(params)).get_str(); }
    std::string Verify(const std::string& hex) const { return Answer("verifytxoutproof", "[\"" + hex + "\"]"); }

    RpcTestNode m_node;
};

TEST_F(TxoutProofTest, ProofsOfBlocksAndTheirChoice)
{
    const std::shared_ptr<const CBlock> block{BlockAt(300)};
    ASSERT_GT(block->vtx.size(), 2u);
    const std::string hash{block->GetHash().GetHex()};
    // Every id, given in reverse: the answer is in block order.
    std::vector<CTransactionRef> reversed{block->vtx.rbegin(), block->vtx.rend()};
    EXPECT_EQ(Verify(Proof("[" + Ids(reversed) + ", \"" + hash + "\"]")), Ids(block->vtx));
    // Without the hash, an id with an unspent output finds the block.
    const auto unspent = std::find_if(block->vtx.begin(), block->vtx.end(), [&](const CTransactionRef& tx) { return Unspent(*tx); });
    ASSERT_NE(unspent, block->vtx.end());
    EXPECT_EQ(Verify(Proof("[" + Ids({*unspent}) + "]")), Ids({*unspent}));

    // The genesis coinbase aside, block 1's coinbase is spent: without the index it is not found.
    const CTransactionRef spent{BlockAt(1)->vtx[0]};
    ASSERT_FALSE(Unspent(*spent));
    EXPECT_EQ(Answer("gettxoutproof", "[" + Ids({spent}) + "]"), Err(-5, "Transaction not yet in block"));
    // With a spent id from block 1 and an unspent one from block 300, block 300 is chosen.
    EXPECT_EQ(Answer("gettxoutproof", "[" + Ids({spent, *unspent}) + "]"), Err(-5, "Not all transactions found in specified or retrieved block"));
    EXPECT_EQ(Answer("gettxoutproof", "[" + Ids({spent}) + ", \"" + hash + "\"]"),
              Err(-5, "Not all transactions found in specified or retrieved block"));
}

// The transaction index finds what the coins no longer show.
TEST_F(TxoutProofTest, TheIndexFindsSpentTransactions)
{
    const CTransactionRef spent{BlockAt(1)->vtx[0]};
    g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(m_node.m_context), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_txindex->Init());
    index_test::SyncToEnd(*g_txindex);
    EXPECT_EQ(Verify(Proof("[" + Ids({spent}) + "]")), Ids({spent}));
    EXPECT_EQ(Answer("gettxoutproof", "[[\"" + uint256::ONE.GetHex() + "\"]]"), Err(-5, "Transaction not yet in block"));
    g_txindex->Interrupt();
    g_txindex->Stop();
    g_txindex.reset();
}

TEST_F(TxoutProofTest, ArgumentErrors)
{
    const CTransactionRef tx{BlockAt(300)->vtx[0]};
    std::string upper{tx->GetHash().GetHex()};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return ToUpper(c); });
    const std::string id{tx->GetHash().GetHex()};
    EXPECT_EQ(Answer("gettxoutproof", "[[]]"), Err(-8, "Parameter 'txids' cannot be empty"));
    EXPECT_EQ(Answer("gettxoutproof", "[[\"" + id + "\", \"" + upper + "\"]]"), Err(-8, "Invalid parameter, duplicated txid: " + upper));
    EXPECT_EQ(Answer("gettxoutproof", "[[\"00\"]]"), Err(-8, "txid must be of length 64 (not 2, for '00')"));
    EXPECT_EQ(Answer("gettxoutproof", "[[\"" + id + "\"], \"" + uint256::ONE.GetHex() + "\"]"), Err(-5, "Block not found"));
    EXPECT_EQ(Answer("gettxoutproof", "[[\"" + id + "\"], \"zz\"]"), Err(-8, "blockhash must be of length 64 (not 2, for 'zz')"));
    EXPECT_EQ(Verify("zz"), Err(-8, "proof must be hexadecimal string (not 'zz')"));
}

// A proof of a block off the active chain is made and not verified; a block whose data
// never arrived cannot be read.
TEST_F(TxoutProofTest, ForkAndHeaderOnlyBlocks)
{
    const uint256 base{BlockAt(310)->GetHash()};
    m_node.m_builder.BuildOn(base);
    const std::shared_ptr<const CBlock> fork{m_node.m_builder.Mine()};
    ASSERT_TRUE(m_node.Submit(fork));
    m_node.m_builder.BuildOn(base);
    const std::shared_ptr<const CBlock> header_only{m_node.m_builder.Mine()};
    ASSERT_NE(test_chain::AcceptHeader(m_node.Chainman(), *header_only), nullptr);
    m_node.m_builder.BuildOn(m_node.Tip()->GetBlockHash());

    const std::string proof{Proof("[" + Ids({fork->vtx[0]}) + ", \"" + fork->GetHash().GetHex() + "\"]")};
    EXPECT_EQ(Verify(proof), Err(-5, "Block not found in chain"));
    EXPECT_EQ(Answer("gettxoutproof", "[" + Ids({header_only->vtx[0]}) + ", \"" + header_only->GetHash().GetHex() + "\"]"),
              Err(-32603, "Can't read block from disk"));
    // A proof of the header-only block, made here, names a block without data.
    CMerkleBlock merkle{*header_only, std::set<Txid>{header_only->vtx[0]->GetHash()}};
    DataStream stream;
    stream << merkle;
    EXPECT_EQ(Verify(HexStr(stream)), Err(-5, "Block not found in chain"));
}

TEST_F(TxoutProofTest, AlteredProofs)
{
    const std::shared_ptr<const CBlock> block{BlockAt(1)};
    ASSERT_EQ(block->vtx.size(), 1u);
    const std::string proof{Proof("[" + Ids(block->vtx) + ", \"" + block->GetHash().GetHex() + "\"]")};
    // Header, count 1, one hash, one flag byte.
    ASSERT_EQ(proof.size(), 2u * (80 + 4 + 1 + 32 + 1 + 1));
    EXPECT_EQ(Verify(proof), Ids(block->vtx));
    EXPECT_EQ(Verify(proof + "00ff"), Ids(block->vtx));
    // A count of 2 with the one hash: the walk runs out of hashes.
    std::string count{proof};
    count.replace(160, 8, "02000000");
    EXPECT_EQ(Verify(count), "[]");
    std::string flipped{proof};
    flipped[170] = flipped[170] == '0' ? '1' : '0';
    EXPECT_EQ(Verify(flipped), "[]");
    // A one-leaf tree whose leaf is the root of a larger block proves its root to be a
    // transaction: only the block's own count refutes it.
    const std::shared_ptr<const CBlock> larger{BlockAt(300)};
    DataStream forged;
    forged << static_cast<const CBlockHeader&>(*larger) << uint32_t{1} << std::vector<uint256>{larger->hashMerkleRoot}
           << std::vector<unsigned char>{1};
    CMerkleBlock read;
    SpanReader{MakeUCharSpan(forged)} >> read;
    std::vector<uint256> matches;
    std::vector<unsigned int> positions;
    ASSERT_EQ(read.txn.ExtractMatches(matches, positions), larger->hashMerkleRoot);
    EXPECT_EQ(Verify(HexStr(forged)), "[]");
    const UniValue truncated{Json(Verify(proof.substr(0, proof.size() - 2)))};
    EXPECT_EQ(truncated["code"].getInt<int>(), -1);
    EXPECT_NE(truncated["message"].get_str().find("end of data"), std::string::npos) << truncated.write();
}

} // namespace rpc_txoutproof_tests
