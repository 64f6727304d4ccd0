// getblockfrompeer on an RPC node with a real connection and peer manager on 127.0.0.1, stepped
// by the test, and a scripted v1 peer: the refusals in the order the command tests them, and a
// request that reaches the peer as a witness getdata whose answer the node stores and serves.
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/net/peerman_test_util.h>

#include <addrman.h>
#include <banman.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <protocol.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

namespace rpc_blockfrompeer_tests {
using rpc_test::Err;
using rpc_test::Json;
using peerman_test::VersionFields;
using peerman_test::WirePeer;
using rpc_test::PeerSide;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

/** The answer of a call of the command as JSON: the result, or the error object. */
std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "getblockfrompeer", params); }

std::string Args(const uint256& hash, int64_t peer) { return "[\"" + hash.GetHex() + "\"," + std::to_string(peer) + "]"; }

/** A header of the next height on the node's tip, accepted without its block. */
std::shared_ptr<const CBlock> HeaderOnTip(RpcTestNode& node, uint8_t tag = 0)
{
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    test_chain::BlockOptions o;
    o.coinbase_extra = {tag};
    const auto block{node.m_builder.Mine({}, o)};
    EXPECT_NE(test_chain::AcceptHeader(node.Chainman(), *block), nullptr);
    return block;
}

// Without a peer manager the command is refused before its arguments are read; with one, each
// refusal in order: a bad hash, an unknown header, stored data (genesis and the tip), a peer
// id no peer has. A handshaken witness peer gets the getdata, and its block is stored and
// served by getblock.
TEST(RpcBlockFromPeer, RefusalsAndAFetchAnsweredByTheScriptedPeer)
{
    RpcTestNode node{RpcNodeOptions::Genesis()};
    node.Mine(3);
    const auto wanted{HeaderOnTip(node)};
    EXPECT_EQ(Answer(node, Args(wanted->GetHash(), 0)), Err(-31, "Error: Peer-to-peer functionality missing or disabled"));

    const PeerSide side{node};
    const uint256 genesis{node.Params().GenesisBlock().GetHash()};
    struct Row {
        std::string params;
        std::string error;
    };
    const std::vector<Row> rows{
        {"[\"" + std::string(63, 'a') + "\",0]", Err(-8, "blockhash must be of length 64 (not 63, for '" + std::string(63, 'a') + "')")},
        {"[\"" + wanted->GetHash().GetHex() + "\",1.5]", Err(-1, "JSON integer out of range")},
        {Args(uint256::ONE, 0), Err(-1, "Block header missing")},
        {Args(genesis, 0), Err(-1, "Block already downloaded")},
        {Args(node.Tip()->GetBlockHash(), 0), Err(-1, "Block already downloaded")},
        {Args(wanted->GetHash(), 99), Err(-1, "Peer does not exist")},
    };
    for (const Row& row : rows) EXPECT_EQ(Answer(node, row.params), row.error) << row.params;

    WirePeer peer{"127.0.0.70", side.Port()};
    const NodeId id{side.Handshake(peer)};
    ASSERT_GE(id, 0);
    peer.Reader().Clear();
    EXPECT_EQ(Answer(node, Args(wanted->GetHash(), id)), "{}");
    ASSERT_TRUE(side.StepUntil([&] { return peer.Has("getdata"); }));
    DataStream inv;
    inv << std::vector<CInv>{CInv{MSG_WITNESS_BLOCK, wanted->GetHash()}};
    EXPECT_EQ(peer.Reader().Find("getdata")->payload, std::string(reinterpret_cast<const char*>(inv.data()), inv.size()));

    DataStream bytes;
    bytes << SER_WITH_WITNESS(*wanted);
    peer.Send("block", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(side.StepUntil([&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* index{node.Chainman().m_blockman.LookupBlockIndex(wanted->GetHash())};
        return index && (index->nStatus & BLOCK_HAVE_DATA);
    }));
    node.SyncEvents();
    UniValue args{UniValue::VType::Array};
    args.push_back(wanted->GetHash().GetHex());
    args.push_back(0);
    EXPECT_EQ(node.Call("getblock", args).get_str(), HexStr(bytes));
    EXPECT_EQ(Answer(node, Args(wanted->GetHash(), id)), Err(-1, "Block already downloaded"));
}

// In prune mode a header above the active tip is refused before the peer manager is asked; a
// side-branch header at the tip's height passes the command's tests and reaches it.
TEST(RpcBlockFromPeer, PruneModeRefusesOnlyHeightsAboveTheTip)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis()};
    options.adjust_blocks = [](node::BlockManager::Options& o) { o.prune_target_bytes = node::PRUNE_TARGET_MANUAL; };
    RpcTestNode node{options};
    node.Mine(2);
    const CBlockIndex* parent{node.Tip()->pprev};
    const PeerSide side{node};
    const auto above{HeaderOnTip(node)};
    node.m_builder.BuildOn(parent->GetBlockHash());
    test_chain::BlockOptions o;
    o.coinbase_extra = {0x07};
    const auto side_block{node.m_builder.Mine({}, o)};
    ASSERT_NE(test_chain::AcceptHeader(node.Chainman(), *side_block), nullptr);

    EXPECT_EQ(Answer(node, Args(above->GetHash(), 0)),
              Err(-1, "In prune mode, only blocks that the node has already synced previously can be fetched from a peer"));
    EXPECT_EQ(Answer(node, Args(side_block->GetHash(), 0)), Err(-1, "Peer does not exist"));
}

} // namespace rpc_blockfrompeer_tests
