// The indexes' per-block work, each against the bare work it cannot avoid, timed in turns in
// the same iterations, on the consensus benchmark's block (behind a coinbase) stored beside
// genesis with an undo record of its 4,000 spent coins:
//
// Index/BlockFilterAppend: the filter index's append (undo read, filter, header, record and
// height entry) against the undo read plus the BlockFilter construction of the block.
//
// Index/CoinStatsAppend: the coin statistics index's append against the undo read plus the
// MuHash inserts of the block's outputs, the removes of its spent coins and one Finalize.
//
// Index/TxIndexFindTx: TxIndex::FindTx of a transaction in mid-block against a bare
// ReadRawBlockFromDisk of the whole block. Beside it, reported only, the floor of the lookup's
// own steps done bare (x_floor_over_raw_read, x_find_over_floor): the record's database read,
// an open of the block file, one positioned read of the header and one of the transaction,
// exactly as long as they are, the key undone, both parsed, and a close. Every lookup opens
// and closes its file, so that one of a removed file fails, whatever other lookups run.
#include "consensus_block.h"
#include "stored_block.h"
#include "timing.h"

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <crypto/muhash.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/init/rpc_test_node.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

/** The block and its undo record, stored beside genesis on a node without validation. */
// One per row, never kept for the process: its node holds the signing context and the chain
// parameters, which later rows set up for themselves.
struct StoredBlock {
    rpc_test::RpcTestNode node{StoredBlockNodeOptions()};
    CBlock block;
    CBlockUndo undo;
    const CBlockIndex* index{nullptr};

    StoredBlock()
    {
        FastRandomContext rng{/*fDeterministic=*/true};
        block.vtx.push_back(StoredBlockCoinbase(rng));
        const CBlock spends{ConsensusBenchBlock()};
        const size_t count{BenchSize<size_t>(spends.vtx.size(), 10)};
        for (size_t t = 0; t < count; ++t) {
            block.vtx.push_back(spends.vtx[t]);
            CTxUndo txundo;
            for (size_t in = 0; in < spends.vtx[t]->vin.size(); ++in) {
                txundo.vprevout.emplace_back(CTxOut{CAmount(100000 + t), CScript() << OP_0 << rng.RandomBytes(20)}, 1 + t % 100, false);
            }
            undo.vtxundo.push_back(std::move(txundo));
        }
        index = StoreBesideGenesis(node.Chainman().m_blockman, node.Params(), block, undo);
    }

    /** The chain interface for a new index, whose databases and filter files go under this
     *  node's directory even after another row's node took the process's -datadir. */
    std::unique_ptr<interfaces::Chain> MakeChain()
    {
        gArgs.ForceSetArg("-datadir", fs::PathToString(node.DataDir()));
        gArgs.ClearPathCache();
        return interfaces::MakeChain(node.m_context);
    }

    /** Brings a fresh index to genesis, the active tip, and ends its sync thread, so that only
     *  the caller appends afterwards. */
    void CatchUp(BaseIndex& idx) const
    {
        if (!idx.Init() || !idx.StartBackgroundSync()) std::abort();
        BaseIndexTestAccess::JoinSync(idx);
        if (!idx.GetSummary().synced) std::abort();
    }

    interfaces::BlockInfo Info() const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return kernel::MakeBlockInfo(index, &block);
    }
};

/** A transaction index record's value, read by the floor of the lookup. */
struct TxRecord {
    FlatFilePos block;
    uint32_t tx_offset{0};
    SERIALIZE_METHODS(TxRecord, obj) { READWRITE(obj.block, VARINT(obj.tx_offset)); }
};

/** The undo record read back, as both sides of the append rows must. */
CBlockUndo ReadUndo(const StoredBlock& s)
{
    CBlockUndo undo;
    if (!s.node.Chainman().m_blockman.UndoReadFromDisk(undo, *s.index)) std::abort();
    return undo;
}

void BlockFilterAppend(benchmark::State& state)
{
    StoredBlock s;
    BlockFilterIndex idx{s.MakeChain(), BlockFilterType::BASIC, 1 << 20, /*f_memory=*/false, /*f_wipe=*/true};
    s.CatchUp(idx);
    const interfaces::BlockInfo info{s.Info()};
    Turns(state, "x_undo_read_and_filter",
        [&] { if (!BaseIndexTestAccess::Append(idx, info)) std::abort(); },
        [&] {
            const CBlockUndo undo{ReadUndo(s)};
            benchmark::DoNotOptimize(BlockFilter{BlockFilterType::BASIC, s.block, undo});
        });
    idx.Stop();
}

void CoinStatsAppend(benchmark::State& state)
{
    StoredBlock s;
    CoinStatsIndex idx{s.MakeChain(), 1 << 20, /*f_memory=*/false, /*f_wipe=*/true};
    s.CatchUp(idx);
    const interfaces::BlockInfo info{s.Info()};
    Turns(state, "x_undo_read_and_muhash",
        [&] { if (!BaseIndexTestAccess::Append(idx, info)) std::abort(); },
        [&] {
            const CBlockUndo undo{ReadUndo(s)};
            MuHash3072 muhash;
            for (size_t i = 0; i < s.block.vtx.size(); ++i) {
                const CTransaction& tx{*s.block.vtx[i]};
                for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                    kernel::ApplyCoinHash(muhash, COutPoint{tx.GetHash(), j}, Coin{tx.vout[j], 1, tx.IsCoinBase()});
                }
                if (i == 0) continue;
                const CTxUndo& txundo{undo.vtxundo[i - 1]};
                for (size_t j = 0; j < txundo.vprevout.size(); ++j) kernel::RemoveCoinHash(muhash, tx.vin[j].prevout, txundo.vprevout[j]);
            }
            uint256 out;
            muhash.Finalize(out);
            benchmark::DoNotOptimize(out);
        });
    idx.Stop();
}

void TxIndexFindTx(benchmark::State& state)
{
    StoredBlock s;
    TxIndex idx{s.MakeChain(), 1 << 20, /*f_memory=*/false, /*f_wipe=*/true};
    s.CatchUp(idx);
    if (!BaseIndexTestAccess::Append(idx, s.Info())) std::abort();
    const CTransactionRef& wanted{s.block.vtx[s.block.vtx.size() / 2]};
    uint256 block_hash;
    CTransactionRef found;
    if (!idx.FindTx(wanted->GetHash().ToUint256(), block_hash, found) || block_hash != s.block.GetHash() || found->GetWitnessHash() != wanted->GetWitnessHash()) std::abort();
    const FlatFilePos pos{[&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return s.index->GetDataPos();
    }()};
    const node::BlockManager& blockman{s.node.Chainman().m_blockman};
    const auto find = [&] {
        CTransactionRef tx;
        if (!idx.FindTx(wanted->GetHash().ToUint256(), block_hash, tx)) std::abort();
        benchmark::DoNotOptimize(tx);
    };
    const auto raw_read = [&] {
        std::vector<uint8_t> raw;
        if (!blockman.ReadRawBlockFromDisk(raw, pos)) std::abort();
        benchmark::DoNotOptimize(raw);
    };

    const std::string file_name{fs::PathToString(blockman.m_blk_file_seq.FileName(pos))};
    const std::vector<std::byte>& key{blockman.m_block_xor_key};
    const size_t tx_size{GetSerializeSize(SER_WITH_WITNESS(*wanted))};
    BaseIndex::DB& db{BaseIndexTestAccess::DB(idx)};
    const auto floor = [&] {
        TxRecord record;
        if (!db.Read(std::make_pair(uint8_t{'t'}, wanted->GetHash().ToUint256()), record)) std::abort();
        const int fd{::open(file_name.c_str(), O_RDONLY | O_CLOEXEC)};
        std::byte head[80];
        std::vector<std::byte> body(tx_size);
        const off_t body_pos{off_t(record.block.nPos) + 80 + record.tx_offset};
        if (fd < 0 || ::pread(fd, head, sizeof(head), record.block.nPos) != ssize_t(sizeof(head)) ||
            ::pread(fd, body.data(), body.size(), body_pos) != ssize_t(body.size()) || ::close(fd) != 0) std::abort();
        util::Xor(head, key, record.block.nPos);
        util::Xor(body, key, body_pos);
        CBlockHeader header;
        SpanReader{head} >> header;
        CTransactionRef tx;
        SpanReader{body} >> SER_WITH_WITNESS(tx);
        if (tx->GetHash() != wanted->GetHash()) std::abort();
        benchmark::DoNotOptimize(header.GetHash());
    };

    const auto times = TimeInTurns(state, find, raw_read, floor);
    state.counters["x_raw_block_read"] = MedianRatioOf(times, 0, 1);
    state.counters["x_floor_over_raw_read"] = MedianRatioOf(times, 2, 1);
    state.counters["x_find_over_floor"] = MedianRatioOf(times, 0, 2);
    idx.Stop();
}

} // namespace

BENCHMARK(BlockFilterAppend)->Name("Index/BlockFilterAppend")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(50, 1));
BENCHMARK(CoinStatsAppend)->Name("Index/CoinStatsAppend")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(50, 1));
BENCHMARK(TxIndexFindTx)->Name("Index/TxIndexFindTx")->Unit(benchmark::kMicrosecond)->Iterations(BenchSize(2000, 1));
