#ifndef VORLENT_NODE_UTXO_SNAPSHOT_H
#define VORLENT_NODE_UTXO_SNAPSHOT_H

#include <kernel/chainparams.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

class AutoFile;
class CCoinsViewCursor;

namespace node {

/**
 * Layout of an unspent-output snapshot file, stored without an obfuscation key:
 *
 *   header (51 bytes)   magic "utxo" 0xFF | version LE16 (2) | network magic (4, wire order) |
 *                       base block hash (32, internal order) | coin count LE64
 *   body                groups until the coin count is reached, nothing after the last:
 *                       txid (32) | CompactSize count | count x (CompactSize index, Coin)
 *
 * Coins come in the coins database cursor's order, so each txid forms exactly one group.
 */
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};
inline constexpr size_t SNAPSHOT_HEADER_SIZE{51};

/** The snapshot file's header. Reading fails with a stream error (std::ios_base::failure)
 *  that names what is wrong; on success the stream stands at the first group. */
class SnapshotMetadata
{
    static constexpr uint16_t VERSION{2};
    const std::set<uint16_t> m_supported_versions{VERSION};
    const MessageStartChars m_network_magic;

public:
    uint256 m_base_blockhash{};
    uint64_t m_coins_count{0};

    /** For reading: the file must carry this network magic (the node's own). */
    explicit SnapshotMetadata(const MessageStartChars& network_magic) : m_network_magic{network_magic} {}
    /** For writing. */
    SnapshotMetadata(const MessageStartChars& network_magic, const uint256& base_blockhash, uint64_t coins_count)
        : m_network_magic{network_magic}, m_base_blockhash{base_blockhash}, m_coins_count{coins_count}
    {
    }

    const MessageStartChars& NetworkMagic() const { return m_network_magic; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES;
        s << VERSION;
        s << m_network_magic;
        s << m_base_blockhash;
        s << m_coins_count;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
        s >> magic;
        if (magic != SNAPSHOT_MAGIC_BYTES) ThrowBadMagic();
        uint16_t version;
        s >> version;
        if (!m_supported_versions.contains(version)) ThrowBadVersion(version);
        MessageStartChars network_magic;
        s >> network_magic;
        if (network_magic != m_network_magic) ThrowBadNetwork(network_magic);
        s >> m_base_blockhash;
        s >> m_coins_count;
    }

private:
    [[noreturn]] static void ThrowBadMagic();
    [[noreturn]] static void ThrowBadVersion(uint16_t version);
    [[noreturn]] void ThrowBadNetwork(const MessageStartChars& file_magic) const;
};

/** Writes one group of the body: txid, CompactSize count, then each index and coin in list
 *  order. */
void WriteSnapshotGroup(AutoFile& file, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins);

/**
 * Writes the body from a coins cursor: consecutive records of one txid form one group, in
 * cursor order; an unreadable record is skipped. `interruption_point` (may be empty) is
 * called before records 0, 5000, 10000, ... and may throw, leaving the file partly written.
 * Returns the number of coins written. Every snapshot writer goes through this, so their
 * files agree byte for byte. Memory grows only with one transaction's coins.
 */
uint64_t WriteSnapshotBody(AutoFile& file, CCoinsViewCursor& cursor, const std::function<void()>& interruption_point = {});

} // namespace node

#endif // VORLENT_NODE_UTXO_SNAPSHOT_H
