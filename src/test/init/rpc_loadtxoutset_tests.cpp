// loadtxoutset and getchainstates: a dump of the reference chain at 299 loaded into a node that
// knows only the headers, the chainstates it reports before, during and after the background
// validation, the service flags a load changes, and the refused files and paths.
#include <test/init/init_test_util.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/node/util/chainman_setup.h>

#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netgroup.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace rpc_loadtxoutset_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

std::string Quoted(const std::string& s) { return "[\"" + s + "\"]"; }

std::string Bytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void Write(const fs::path& path, const std::string& bytes) { std::ofstream{path, std::ios::binary} << bytes; }

constexpr int BASE_HEIGHT{299};
//! Snapshot magic (5), version (2), then the network's message start.
constexpr size_t NETWORK_MAGIC_OFFSET{7};
constexpr size_t BASE_HASH_OFFSET{NETWORK_MAGIC_OFFSET + 4};

/**
 * A node over the genesis block that knows every header of the reference chain, with a
 * connection manager that is not started and offers NODE_NETWORK and NODE_WITNESS. The
 * snapshot is the reference node's dump at 299, made once for the suite.
 */
class LoadTxOutSet : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_files = std::make_unique<test_util::TempDir>();
        RpcTestNode source;
        std::string hash;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            hash = source.Chainman().ActiveChain()[BASE_HEIGHT + 1]->GetBlockHash().GetHex();
            s_base_hash = source.Chainman().ActiveChain()[BASE_HEIGHT]->GetBlockHash();
        }
        source.Call("invalidateblock", Json(Quoted(hash)));
        s_coins = source.Call("dumptxoutset", Json(Quoted(fs::PathToString(SnapshotFile()))))["coins_written"].getInt<uint64_t>();
    }
    static void TearDownTestSuite() { s_files.reset(); }
    static fs::path SnapshotFile() { return s_files->path() / "utxo.dat"; }

    void SetUp() override
    {
        for (const auto& block : rpc_test::ReferenceChain::Get().blocks) test_chain::AcceptHeader(node.Chainman(), block->GetBlockHeader());
        datadir = gArgs.GetDataDir(/*net_specific=*/true);
        fs::create_directories(datadir);
        node::NodeContext& ctx{node.m_context};
        ctx.netgroupman = std::make_unique<NetGroupManager>(std::vector<bool>{});
        ctx.addrman = std::make_unique<AddrMan>(*ctx.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        ctx.connman = std::make_unique<CConnman>(1, 2, *ctx.addrman, *ctx.netgroupman, node.Params());
        CConnman::Options options;
        options.local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
        ctx.connman->ApplyOptions(options);
    }
    void TearDown() override
    {
        node.m_context.connman.reset();
        node.m_context.addrman.reset();
        node.m_context.netgroupman.reset();
    }

    std::string Load(const std::string& path) const { return rpc_test::Answer(node, "loadtxoutset", Quoted(path)); }
    ServiceFlags Services() const { return node.m_context.connman->GetLocalServices(); }

    /** The object getchainstates gives for cs, worked out from the chainstate's members. */
    UniValue Expected(const Chainstate& cs, bool validated) const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex& tip{*cs.m_chain.Tip()};
        UniValue o{UniValue::VType::Object};
        o.pushKV("blocks", tip.nHeight);
        o.pushKV("bestblockhash", tip.GetBlockHash().GetHex());
        o.pushKV("difficulty", GetDifficulty(tip));
        o.pushKV("verificationprogress", GuessVerificationProgress(node.Params().TxData(), &tip));
        o.pushKV("coins_db_cache_bytes", uint64_t{cs.m_coinsdb_cache_bytes});
        o.pushKV("coins_tip_cache_bytes", uint64_t{cs.m_coinstip_cache_bytes});
        if (cs.m_from_snapshot_blockhash) o.pushKV("snapshot_blockhash", cs.m_from_snapshot_blockhash->GetHex());
        o.pushKV("validated", validated);
        return o;
    }
    std::string Report(const std::vector<UniValue>& chainstates) const
    {
        UniValue o{UniValue::VType::Object};
        o.pushKV("headers", rpc_test::REFERENCE_HEIGHT);
        UniValue list{UniValue::VType::Array};
        for (const UniValue& c : chainstates) list.push_back(c);
        o.pushKV("chainstates", list);
        return o.write();
    }

    static inline std::unique_ptr<test_util::TempDir> s_files;
    static inline uint256 s_base_hash;
    static inline uint64_t s_coins{0};
    RpcTestNode node{RpcNodeOptions::Genesis()};
    fs::path datadir;
};

// Before the load one validated chainstate at genesis; after it the validated one first, then
// the snapshot one at the base, not validated; the node then offers only recent blocks. Once
// the background validation reaches the base, the one chainstate left is validated.
TEST_F(LoadTxOutSet, ChainstatesAndServicesThroughTheBackgroundValidation)
{
    ChainstateManager& cm{node.Chainman()};
    EXPECT_EQ(node.Call("getchainstates").write(), Report({Expected(*cm.m_ibd_chainstate, true)}));

    // A relative path is under the network's data directory.
    fs::copy_file(SnapshotFile(), datadir / "utxo.dat");
    UniValue expected{UniValue::VType::Object};
    expected.pushKV("coins_loaded", s_coins);
    expected.pushKV("tip_hash", s_base_hash.GetHex());
    expected.pushKV("base_height", BASE_HEIGHT);
    expected.pushKV("path", fs::PathToString(datadir / "utxo.dat"));
    EXPECT_EQ(Load("utxo.dat"), expected.write());
    EXPECT_EQ(Services(), ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS));
    ASSERT_TRUE(cm.m_snapshot_chainstate);
    EXPECT_EQ(node.Call("getchainstates").write(),
              Report({Expected(*cm.m_ibd_chainstate, true), Expected(*cm.m_snapshot_chainstate, false)}));
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_EQ(cm.m_snapshot_chainstate->m_chain.Height(), BASE_HEIGHT);
        EXPECT_EQ(cm.m_ibd_chainstate->m_chain.Height(), 0);
    }

    // A second load, here through the absolute path, is refused by the activation.
    EXPECT_EQ(Load(fs::PathToString(SnapshotFile())),
              Err(-32603, "Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                              fs::PathToString(SnapshotFile()) + ")"));

    const auto& blocks{rpc_test::ReferenceChain::Get().blocks};
    for (int h = 1; h <= BASE_HEIGHT; ++h) ASSERT_TRUE(node.Submit(blocks[h - 1])) << h;
    ASSERT_TRUE(cm.IsSnapshotValidated());
    const UniValue report{node.Call("getchainstates")};
    EXPECT_EQ(report.write(), Report({Expected(*cm.m_snapshot_chainstate, true)}));
    EXPECT_FALSE(report["chainstates"][0]["snapshot_blockhash"].isNull());
}

// Files the header reader refuses (-22), a base the chain has no row for (-32603) and a path
// that does not open (-8); none of them changes the service flags or the chainstates.
TEST_F(LoadTxOutSet, RefusedFilesChangeNothing)
{
    const std::string good{Bytes(SnapshotFile())};
    std::string bad_magic{good};
    bad_magic[0] = static_cast<char>(bad_magic[0] ^ 1);
    std::string other_chain{good};
    const MessageStartChars testnet_magic{CChainParams::TestNet()->MessageStart()};
    std::copy(testnet_magic.begin(), testnet_magic.end(), other_chain.begin() + NETWORK_MAGIC_OFFSET);
    // The base becomes block 298, a block of the chain without a snapshot row.
    std::string no_row{good};
    uint256 parent;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        parent = node.Chainman().m_blockman.LookupBlockIndex(s_base_hash)->pprev->GetBlockHash();
    }
    std::copy(parent.begin(), parent.end(), reinterpret_cast<unsigned char*>(no_row.data()) + BASE_HASH_OFFSET);
    std::string heights;
    for (const int h : node.Params().GetAvailableSnapshotHeights()) heights += (heights.empty() ? "" : ", ") + std::to_string(h);

    struct Row {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Row rows[]{
        {"magic", bad_magic,
         Err(-22, "Unable to parse metadata: Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or "
                  "if you are using an outdated snapshot format.")},
        {"ten_bytes", good.substr(0, 10), Err(-22, "Unable to parse metadata: AutoFile::read: end of file")},
        {"other_chain", other_chain,
         Err(-22, "Unable to parse metadata: The network of the snapshot (" + ChainTypeToString(ChainType::TESTNET) +
                      ") does not match the network of this node (" + ChainTypeToString(ChainType::REGTEST) + ").")},
        {"no_row", no_row,
         Err(-32603, "Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not recognized (hash: " +
                         parent.GetHex() + "). The following snapshot heights are available: " + heights + ". (" +
                         fs::PathToString(datadir / "no_row") + ")")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Write(datadir / row.name, row.bytes);
        EXPECT_EQ(Load(row.name), row.error);
    }
    EXPECT_EQ(Load("missing/utxo.dat"), Err(-8, "Couldn't open file " + fs::PathToString(datadir / "missing" / "utxo.dat") + " for reading."));
    EXPECT_EQ(Services(), ServiceFlags(NODE_NETWORK | NODE_WITNESS));
    EXPECT_EQ(node.Call("getchainstates")["chainstates"].size(), 1u);
    EXPECT_FALSE(node.Chainman().IsSnapshotActive());
}

// A manager whose chainstate has not loaded the genesis block yet: no header is known, and the
// chainstate without a tip is an empty object. The documented keys of an element are not
// optional, so the debug check of results (-rpcdoccheck, off by default) would call this a bug.
TEST(GetChainstates, ChainstateWithoutATip)
{
    test_util::TempDir dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    node::NodeContext context;
    context.chainman = test_chain::MakeChainman(interrupt, rpc_test::RegTestParams(), dir.path(), notifications);
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        context.chainman->InitializeChainstate(nullptr);
    }
    RpcTestNode::RegisterCommands();
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    gArgs.ForceSetArg("-rpcdoccheck", "0");
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
    JSONRPCRequest request;
    request.method = "getchainstates";
    request.params = UniValue{UniValue::VType::Array};
    request.context = &context;
    EXPECT_EQ(tableRPC.execute(request).write(), R"({"headers":-1,"chainstates":[{}]})");
    gArgs.ForceSetArg("-rpcdoccheck", "");
    SetRPCOptions(RPCOptionsFromArgs(gArgs));
}

} // namespace rpc_loadtxoutset_tests
