/*
 * Makes UTXO snapshot files for tests and has a Python script read them back. Coins come either
 * from a chainstate, flushed and then walked with its database cursor, or from a plain list
 * wrapped in ListCoinsCursor; both routes write a SnapshotMetadata header and then pass the open
 * file to node::WriteSnapshotBody. SyntheticCoins supplies repeatable input for the list route.
 * The oracle functions run the script on a finished, closed file and parse the text it prints.
 */
#include <test/node/util/snapshot_writer.h>

#include <chain.h>
#include <crypto/common.h>
#include <hash.h>
#include <chainparams.h>
#include <node/blockstorage.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <validation.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace test_chain {

// An entry without a coin refuses its key as well as its value, though the key is stored. On
// false, `key` keeps its earlier value.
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

// Hashes the counter `tx` into a txid and a payload and derives the rest from these and the
// counters, so equal arguments give equal lists. Output 0 is never skipped, so each pass adds a
// coin and the loop ends at `count`.
std::vector<std::pair<COutPoint, Coin>> SyntheticCoins(size_t count, int max_height)
{
    std::vector<std::pair<COutPoint, Coin>> coins;
    coins.reserve(count);
    for (uint64_t tx = 0; coins.size() < count; ++tx) {
        HashWriter id{};
        id << tx;
        const Txid txid{Txid::FromUint256(id.GetSHA256())};
        const uint256 payload{id.GetHash()};
        const uint32_t outputs{1 + static_cast<uint32_t>(payload.data()[0] % 4)};
        // 1 to 4 outputs plus 0 to 2 more make at most six positions, so n stays at 5 or below.
        // Testing the size here too lets the last transaction be cut short instead of overshooting
        // `count`.
        for (uint32_t n = 0; n < outputs + (payload.data()[1] % 3) && coins.size() < count; ++n) {
            if (n > 0 && payload.data()[2 + n % 8] % 5 == 0) continue; // spent
            CScript script;
            // For tx 4, n = 0 gives a P2WPKH script, n = 1 a taproot one and n = 2 a raw one.
            switch ((tx + n) % 7) {
            case 0:
            case 1:
            case 2:
                script << OP_DUP << OP_HASH160 << std::vector<unsigned char>(payload.begin(), payload.begin() + 20) << OP_EQUALVERIFY << OP_CHECKSIG;
                break;
            case 3:
            case 4:
                script << OP_0 << std::vector<unsigned char>(payload.begin() + 12, payload.end());
                break;
            case 5:
                script << OP_1 << std::vector<unsigned char>(payload.begin(), payload.end());
                break;
            default:
                script << OP_TRUE << std::vector<unsigned char>(payload.begin(), payload.begin() + 1 + n % 30);
            }
            // Depends on tx alone, so a transaction's outputs share one height. `max_height` must
            // be positive, as zero would divide by zero. With 100, tx 1 gives 1 + 7919 % 100 = 20.
            const int height{1 + static_cast<int>((tx * 7919) % static_cast<uint64_t>(max_height))};
            const CAmount value{static_cast<CAmount>(546 + (ReadLE64(payload.begin() + 8) % (50 * COIN)))};
            // n * (1 + n) spreads the indexes to 0, 2, 6, 12, 20 and 30: distinct within a
            // transaction, with gaps even where nothing was skipped.
            coins.emplace_back(COutPoint{txid, n * (1 + n)}, Coin{CTxOut{value, std::move(script)}, height, tx % 20 == 0 && n == 0});
        }
    }
    // The coins were made in counter order, which says nothing of the order of their hashed txids.
    std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return coins;
}

namespace {
std::FILE* OpenSnapshotForWriting(const fs::path& path)
{
    std::FILE* file{fsbridge::fopen(path, "wb")};
    if (!file) throw std::runtime_error("snapshot writer: cannot open " + fs::PathToString(path));
    return file;
}

// Closes explicitly because buffered bytes may reach the disk only now, and a failure left to the
// destructor could not be reported to the caller.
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

// Defined here, where node::BlockManager is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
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
        // The statistics and the cursor below read the database, not the cache above it, so coins
        // not yet flushed would be missing from both.
        chainstate.ForceFlushStateToDisk();
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(), chainstate.m_blockman);
        if (!stats) throw std::runtime_error("Unable to read UTXO set");
        cursor = chainstate.CoinsDB().Cursor();
        base = chainstate.m_blockman.LookupBlockIndex(stats->hashBlock);
        if (!base) throw std::runtime_error("chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock)");
    }
    file << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base->GetBlockHash(), stats->coins_count};
    out.coins_written = node::WriteSnapshotBody(file, *cursor);
    // The header with its count is already in the file by now, so a body of another length can
    // only be answered by throwing.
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
    // Only an absent `header_count` falls back to the list's size; an explicit 0 is written as 0.
    // The count is not compared with the body, so a test can make the two disagree.
    file << node::SnapshotMetadata{network_magic, base_hash, header_count.value_or(coins.size())};
    ListCoinsCursor cursor{ReadableEntries(coins)};
    node::WriteSnapshotBody(file, cursor);
    CloseSnapshot(file);
}

namespace {
std::string RunSnapshotOracle(const std::string& mode, const fs::path& file)
{
    const std::string command{std::string{VK_PYTHON3} + " '" + VK_SOURCE_DIR + "/tools/utxo_snapshot_model.py' " + mode + " '" +
                              fs::PathToString(file) + "'"};
    std::FILE* pipe{::popen(command.c_str(), "r")};
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    // Drains the pipe to its end before pclose, which waits for the script to exit.
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
    // popen succeeds even when the shell cannot start the script; that too shows up only here, as
    // a nonzero status.
    if (::pclose(pipe) != 0) throw std::runtime_error("snapshot reader refused " + fs::PathToString(file));
    return out;
}
} // namespace

std::map<std::string, SnapshotField> SnapshotFieldOffsets(const fs::path& file)
{
    // Each record is a name, an offset and a size parted by white space, such as "c0.code 87 2".
    // Reading stops at the first record that does not parse.
    std::map<std::string, SnapshotField> fields;
    std::istringstream lines{RunSnapshotOracle("offsets", file)};
    std::string name;
    SnapshotField field;
    while (lines >> name >> field.offset >> field.size) fields.emplace(name, field);
    return fields;
}

SnapshotOracleHashes SnapshotOracleHash(const fs::path& file)
{
    std::istringstream line{RunSnapshotOracle("hash", file)};
    SnapshotOracleHashes out;
    std::string serialized, muhash;
    line >> out.coins >> serialized >> muhash;
    out.serialized.SetHexDeprecated(serialized);
    out.muhash.SetHexDeprecated(muhash);
    return out;
}

} // namespace test_chain
