// Runs the basic block filter index over the reference chain and a branch that overtakes it,
// and prints every block of both chains with what the index stored for it, for the filter
// model in tools/ to compute on its own from the block bytes.
//
//   blockfilter_probe [boundary]
//
// With "boundary" the index starts writing 40 bytes below the end of its first 16 MiB file,
// so that its records cross into the next file.
//
// One "chain" line starts each chain (genesis first), then one line per block:
//   block BLOCK_HEX FILTER_HEX FILTER_HASH HEADER
// Hashes are in internal byte order, as hex of their 32 bytes.
#include <index/blockfilterindex.h>

#include <chain.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <util/strencodings.h>

#include <cstdio>
#include <string>

using index_test::IndexNode;

namespace {
// The boundary run needs only a few spending blocks past coinbase maturity.
constexpr int MAIN_TIP{130}, FORK_AT{124};
constexpr int BOUNDARY_MAIN_TIP{106}, BOUNDARY_FORK_AT{104};

std::string InternalHex(const uint256& h) { return HexStr(h); }

int PrintChain(IndexNode& node, BlockFilterIndex& index, const CBlockIndex* tip)
{
    std::printf("chain\n");
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* b = tip; b; b = b->pprev) path.insert(path.begin(), b);
    for (const CBlockIndex* b : path) {
        CBlock block;
        if (!node.Chainman().m_blockman.ReadBlockFromDisk(block, *b)) return 1;
        BlockFilter filter;
        uint256 header;
        if (!index.LookupFilter(b, filter) || !index.LookupFilterHeader(b, header)) return 2;
        DataStream bytes{};
        bytes << SER_WITH_WITNESS(block);
        std::printf("block %s %s %s %s\n", HexStr(bytes).c_str(), HexStr(filter.GetEncodedFilter()).c_str(),
                    InternalHex(filter.GetHash()).c_str(), InternalHex(header).c_str());
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const bool boundary{argc > 1 && std::string{argv[1]} == "boundary"};
    const int main_height{boundary ? BOUNDARY_MAIN_TIP : MAIN_TIP}, fork_at{boundary ? BOUNDARY_FORK_AT : FORK_AT};
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    test_chain::MineReferenceChain(builder, main_height);
    const uint256 main_tip = builder.TipHash();
    node.SubmitChain(builder, main_tip);
    node.SyncEvents();

    BlockFilterIndex index{node.MakeChain(), BlockFilterType::BASIC, 1 << 20};
    if (!index.Init()) return 3;
    if (boundary) BlockFilterIndexTestAccess::NextPos(index) = FlatFilePos{0, 0x1000000 - 40};
    if (!index.StartBackgroundSync()) return 4;
    BaseIndexTestAccess::JoinSync(index);

    // The branch spends what the abandoned blocks created and spent in other ways.
    builder.BuildOn(builder.ChainTo(main_tip)[fork_at - 1]->GetHash());
    test_chain::BlockOptions other;
    other.coinbase_extra = {0x0b};
    for (int i = 0; i < main_height - fork_at + 1; ++i) {
        std::vector<CTransactionRef> txs;
        const auto coins = builder.CoinbaseOutputs(builder.TipHeight() - 99);
        if (!coins.empty()) {
            txs.push_back(builder.SpendTo({coins[0]}, {test_chain::OutputKind::P2PKH, test_chain::OutputKind::TAPROOT_KEY}, 2000));
        }
        builder.Mine(txs, other);
    }
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    if (!index.BlockUntilSyncedToCurrentChain()) return 5;

    if (int rc = PrintChain(node, index, node.Lookup(main_tip))) return 10 + rc;
    if (int rc = PrintChain(node, index, node.Tip())) return 20 + rc;
    if (boundary && !fs::exists(gArgs.GetDataDir(true) / "indexes" / "blockfilter" / "basic" / "fltr00001.dat")) return 6;
    return 0;
}
