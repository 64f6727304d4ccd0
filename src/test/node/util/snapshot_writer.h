#ifndef VORLENT_TEST_NODE_UTIL_SNAPSHOT_WRITER_H
#define VORLENT_TEST_NODE_UTIL_SNAPSHOT_WRITER_H

#include <coins.h>
#include <kernel/notifications_interface.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <kernel/chainparams.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CChainParams;
class Chainstate;
namespace node {
class BlockManager;
}

namespace test_chain {

/** A cursor over a list of coins in the list's order; an entry without a coin reads as
 *  unreadable. */
class ListCoinsCursor : public CCoinsViewCursor
{
public:
    using Entry = std::pair<COutPoint, std::optional<Coin>>;
    explicit ListCoinsCursor(std::vector<Entry> entries, const uint256& best_block = {})
        : CCoinsViewCursor{best_block}, m_entries{std::move(entries)}
    {
    }
    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;
    bool Valid() const override { return m_pos < m_entries.size(); }
    void Next() override { ++m_pos; }

private:
    std::vector<Entry> m_entries;
    size_t m_pos{0};
};

/** A view of a fixed list of coins at a best block, its cursor yielding the list in order:
 *  statistics and writers see exactly the order and the unreadable entries a test gives. */
class ListCoinsView : public CCoinsView
{
public:
    ListCoinsView(std::vector<ListCoinsCursor::Entry> entries, const uint256& best_block)
        : m_entries{std::move(entries)}, m_best_block{best_block}
    {
    }
    uint256 GetBestBlock() const override { return m_best_block; }
    std::unique_ptr<CCoinsViewCursor> Cursor() const override { return std::make_unique<ListCoinsCursor>(m_entries, m_best_block); }

private:
    std::vector<ListCoinsCursor::Entry> m_entries;
    uint256 m_best_block;
};

/** The entries of a list of coins, all readable. */
std::vector<ListCoinsCursor::Entry> ReadableEntries(const std::vector<std::pair<COutPoint, Coin>>& coins);

/** A block manager over a directory of its own whose index holds only the chain's genesis:
 *  enough for the statistics of a view at the genesis. */
class GenesisOnlyBlocks
{
public:
    explicit GenesisOnlyBlocks(const CChainParams& params);
    ~GenesisOnlyBlocks();
    node::BlockManager& Blockman() { return *m_blockman; }
    const uint256& GenesisHash() const { return m_genesis; }

private:
    test_util::TempDir m_dir;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<node::BlockManager> m_blockman;
    uint256 m_genesis;
};

/**
 * `count` deterministic coins in the coins database's order: one to four outputs per
 * transaction (some indexes left out, as after spends), P2PKH, P2WPKH and taproot scripts
 * with a few raw ones, heights 1 to `max_height`, every twentieth a coinbase's. No keys
 * are made, so no signing context is needed.
 */
std::vector<std::pair<COutPoint, Coin>> SyntheticCoins(size_t count, int max_height);

/** What the dump command reports of a written file. */
struct SnapshotWritten {
    uint64_t coins_written{0};
    uint256 base_hash;
    int base_height{0};
    uint256 txoutset_hash; //!< the serialised hash of the set
    uint64_t chain_tx_count{0};
};

/**
 * The chainstate's coins at its database's best block, as the dump command writes them:
 * flush, the statistics for the coin count, then header and groups from the database's
 * cursor. Throws when the statistics fail or the count written differs from theirs.
 */
SnapshotWritten WriteChainstateSnapshot(Chainstate& chainstate, const fs::path& path);

/**
 * A file of these coins in list order, grouped as a cursor walk groups them. The header's
 * coin count is the number of coins unless `header_count` says otherwise.
 */
void WriteCoinsSnapshot(const fs::path& path, const MessageStartChars& network_magic, const uint256& base_hash,
                        const std::vector<std::pair<COutPoint, Coin>>& coins, std::optional<uint64_t> header_count = std::nullopt);

/** One field of a snapshot file as the independent reader in tools/ finds it. */
struct SnapshotField {
    size_t offset{0};
    size_t size{0};
};

/**
 * The fields of a well-formed snapshot file by the reader's names (magic, version, network,
 * base, count; g<G>.txid, g<G>.count; c<K>.index, .code, .amount, .script, .coin), for
 * tests that make bad files by changing the bytes of one. Runs python3; throws when the
 * reader refuses the file.
 */
std::map<std::string, SnapshotField> SnapshotFieldOffsets(const fs::path& file);

/** What the reader computes of the file's set: its coin count and both hashes. */
struct SnapshotOracleHashes {
    uint64_t coins{0};
    uint256 serialized;
    uint256 muhash;
};
SnapshotOracleHashes SnapshotOracleHash(const fs::path& file);

} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_SNAPSHOT_WRITER_H
