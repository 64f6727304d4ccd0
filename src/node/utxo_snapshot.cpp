#include <node/utxo_snapshot.h>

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

} // namespace node
