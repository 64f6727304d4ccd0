#include <node/utxo_snapshot.h>

#include <coins.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/chaintype.h>

#include <optional>

namespace node {

void SnapshotMetadata::ThrowBadMagic()
{
    throw StreamError("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format.");
}

void SnapshotMetadata::ThrowBadVersion(uint16_t version)
{
    throw StreamError(strprintf("Version of snapshot %s does not match any of the supported versions.", version));
}

void SnapshotMetadata::ThrowBadNetwork(const MessageStartChars& file_magic) const
{
    const std::optional<ChainType> file_chain{GetNetworkForMagic(file_magic)};
    if (!file_chain) {
        throw StreamError("This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption.");
    }
    // Only a signet with a challenge of its own has a magic of no built-in chain, so that is
    // the name the node's chain gets then.
    const ChainType own_chain{GetNetworkForMagic(m_network_magic).value_or(ChainType::SIGNET)};
    throw StreamError(strprintf("The network of the snapshot (%s) does not match the network of this node (%s).",
                                ChainTypeToString(*file_chain), ChainTypeToString(own_chain)));
}

void WriteSnapshotGroup(AutoFile& file, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins)
{
    file << txid;
    WriteCompactSize(file, coins.size());
    for (const auto& [n, coin] : coins) {
        WriteCompactSize(file, n);
        file << coin;
    }
}

uint64_t WriteSnapshotBody(AutoFile& file, CCoinsViewCursor& cursor, const std::function<void()>& interruption_point)
{
    static constexpr uint64_t INTERRUPT_EVERY{5000};
    uint64_t records{0};
    uint64_t written{0};
    Txid current{};
    std::vector<std::pair<uint32_t, Coin>> pending;
    const auto flush_group = [&] {
        // A group is written only with coins in it: after an unreadable first record the
        // txid change would otherwise put out a group of count 0.
        if (pending.empty()) return;
        WriteSnapshotGroup(file, current, pending);
        written += pending.size();
        pending.clear();
    };
    for (; cursor.Valid(); cursor.Next()) {
        if (records % INTERRUPT_EVERY == 0 && interruption_point) interruption_point();
        ++records;
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) continue;
        if (key.hash != current) {
            flush_group();
            current = key.hash;
        }
        pending.emplace_back(key.n, std::move(coin));
    }
    flush_group();
    return written;
}

} // namespace node
