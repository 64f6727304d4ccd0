#include <test/node/util/snapshot_writer.h>

#include <chain.h>
#include <chainparams.h>
#include <node/blockstorage.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <validation.h>

#include <memory>
#include <stdexcept>

namespace test_chain {

bool ListCoinsCursor::GetKey(COutPoint& key) const
{
    if (!Valid() || !m_entries[m_pos].second) return false;
    key = m_entries[m_pos].first;
    return true;
}

bool ListCoinsCursor::GetValue(Coin& coin) const
{
    if (!Valid() || !m_entries[m_pos].second) return false;
    coin = *m_entries[m_pos].second;
    return true;
}

std::vector<ListCoinsCursor::Entry> ReadableEntries(const std::vector<std::pair<COutPoint, Coin>>& coins)
{
    std::vector<ListCoinsCursor::Entry> entries;
    entries.reserve(coins.size());
    for (const auto& [out, coin] : coins) entries.emplace_back(out, coin);
    return entries;
}

namespace {
std::FILE* OpenSnapshotForWriting(const fs::path& path)
{
    std::FILE* file{fsbridge::fopen(path, "wb")};
    if (!file) throw std::runtime_error("snapshot writer: cannot open " + fs::PathToString(path));
    return file;
}

void CloseSnapshot(AutoFile& file)
{
    if (file.fclose() != 0) throw std::runtime_error("snapshot writer: close failed");
}
} // namespace

GenesisOnlyBlocks::GenesisOnlyBlocks(const CChainParams& params)
{
    fs::create_directories(m_dir.path() / "blocks");
    m_blockman = std::make_unique<node::BlockManager>(m_interrupt, node::BlockManager::Options{
                                                                       .chain_params = params,
                                                                       .blocks_directory = m_dir.path() / "blocks",
                                                                       .kernel_notifications = m_notifications,
                                                                   });
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CBlockIndex* best_header{nullptr};
    m_genesis = m_blockman->AddToBlockIndex(params.GenesisBlock(), best_header)->GetBlockHash();
}

GenesisOnlyBlocks::~GenesisOnlyBlocks() = default;

SnapshotWritten WriteChainstateSnapshot(Chainstate& chainstate, const fs::path& path)
{
    AutoFile file{OpenSnapshotForWriting(path)};
    std::unique_ptr<CCoinsViewCursor> cursor;
    SnapshotWritten out;
    const CBlockIndex* base{nullptr};
    std::optional<kernel::CCoinsStats> stats;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        chainstate.ForceFlushStateToDisk();
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(), chainstate.m_blockman);
        if (!stats) throw std::runtime_error("Unable to read UTXO set");
        cursor = chainstate.CoinsDB().Cursor();
        base = chainstate.m_blockman.LookupBlockIndex(stats->hashBlock);
        if (!base) throw std::runtime_error("chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock)");
    }
    file << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base->GetBlockHash(), stats->coins_count};
    out.coins_written = node::WriteSnapshotBody(file, *cursor);
    if (out.coins_written != stats->coins_count) throw std::runtime_error("written_coins_count == maybe_stats->coins_count");
    CloseSnapshot(file);
    out.base_hash = base->GetBlockHash();
    out.base_height = base->nHeight;
    out.txoutset_hash = stats->hashSerialized;
    out.chain_tx_count = base->m_chain_tx_count;
    return out;
}

void WriteCoinsSnapshot(const fs::path& path, const MessageStartChars& network_magic, const uint256& base_hash,
                        const std::vector<std::pair<COutPoint, Coin>>& coins, std::optional<uint64_t> header_count)
{
    AutoFile file{OpenSnapshotForWriting(path)};
    file << node::SnapshotMetadata{network_magic, base_hash, header_count.value_or(coins.size())};
    ListCoinsCursor cursor{ReadableEntries(coins)};
    node::WriteSnapshotBody(file, cursor);
    CloseSnapshot(file);
}

} // namespace test_chain
