/*
 * Describes a chain as one read-only object: consensus rules, network identity, address prefixes,
 * genesis block, seeds, checkpoints and snapshots. The static factories hand it out as a
 * unique_ptr to const, and the default constructor is protected, so callers build one through
 * them. Signet and regtest take an options struct; the other three factories take nothing.
 * Accessors that return a reference point into the object, so it must outlive whoever keeps that
 * reference.
 */
#ifndef VORLENT_KERNEL_CHAINPARAMS_H
#define VORLENT_KERNEL_CHAINPARAMS_H

#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/chaintype.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using MessageStartChars = std::array<uint8_t, 4>;

struct CCheckpointData {
    // Ordered by the integer key, so the last entry is the one with the highest key.
    std::map<int, uint256> mapCheckpoints;
};

/** One unspent-output snapshot the node accepts. */
struct AssumeutxoData {
    int height;
    uint256 utxo_set_hash;
    uint64_t chain_tx_count;
    uint256 block_hash;
};

/** Transaction statistics for estimating verification progress. */
struct ChainTxData {
    int64_t tx_time;
    uint64_t tx_total;
    double tx_rate;
};

// No field has an initialiser: brace-initialise it, or fields left unset hold indeterminate
// values.
struct VersionBitsOverride {
    int64_t nStartTime;
    int64_t nTimeout;
    int min_activation_height;
};

/** Everything that tells one chain from another. Immutable once built. */
class CChainParams
{
public:
    enum Base58Type {
        PUBKEY_ADDRESS,
        SCRIPT_ADDRESS,
        SECRET_KEY,
        EXT_PUBLIC_KEY,
        EXT_SECRET_KEY,
        // Not a prefix type: its value, 5, sizes base58_versions, so a new type goes before it.
        MAX_BASE58_TYPES
    };

    const Consensus::Params& GetConsensus() const { return consensus; }
    const MessageStartChars& MessageStart() const { return message_start; }
    uint16_t GetDefaultPort() const { return default_port; }
    uint64_t PruneAfterHeight() const { return prune_after_height; }
    uint64_t AssumedBlockchainSize() const { return blockchain_size_gb; }
    uint64_t AssumedChainStateSize() const { return chainstate_size_gb; }
    const std::vector<std::string>& DNSSeeds() const { return dns_seeds; }
    // The index is not range-checked; type must be one of the five real types.
    const std::vector<unsigned char>& Base58Prefix(Base58Type type) const { return base58_versions[type]; }
    const std::string& Bech32HRP() const { return segwit_hrp; }
    ChainType GetChainType() const { return chain_kind; }
    std::string GetChainTypeString() const { return ChainTypeToString(chain_kind); }
    const CBlock& GenesisBlock() const { return genesis; }
    const std::vector<uint8_t>& FixedSeeds() const { return fixed_seeds; }
    bool DefaultConsistencyChecks() const { return consistency_checks_default; }
    bool IsMockableChain() const { return allows_mock_time; }
    const CCheckpointData& Checkpoints() const { return checkpoints; }
    const std::vector<AssumeutxoData>& Snapshots() const { return snapshots; }
    const ChainTxData& TxData() const { return tx_stats; }

    // The lookups return copies, which stay usable after the parameters are gone.
    std::optional<AssumeutxoData> SnapshotForHeight(int height) const;
    std::optional<AssumeutxoData> SnapshotForBlockHash(const uint256& block_hash) const;
    std::vector<int> GetAvailableSnapshotHeights() const;

    struct SigNetOptions {
        // An absent value differs from a present but empty vector.
        std::optional<std::vector<uint8_t>> challenge{};
        std::optional<std::vector<std::string>> seed_nodes{};
    };
    struct RegTestOptions {
        // Keyed by deployment, so each has at most one override.
        std::unordered_map<Consensus::DeploymentPos, VersionBitsOverride> vbparams{};
        std::unordered_map<Consensus::BuriedDeployment, int> test_activation_heights{};
        bool fastprune{false};
    };

    static std::unique_ptr<const CChainParams> Main();
    static std::unique_ptr<const CChainParams> TestNet();
    static std::unique_ptr<const CChainParams> TestNet4();
    static std::unique_ptr<const CChainParams> SigNet(const SigNetOptions& options);
    static std::unique_ptr<const CChainParams> RegTest(const RegTestOptions& options);

protected:
    CChainParams() = default;

    Consensus::Params consensus{};
    // The braces zero the bytes; a plain std::array member would start indeterminate.
    MessageStartChars message_start{};
    uint16_t default_port{0};
    uint64_t prune_after_height{0};
    uint64_t blockchain_size_gb{0};
    uint64_t chainstate_size_gb{0};
    std::vector<std::string> dns_seeds;
    std::array<std::vector<unsigned char>, MAX_BASE58_TYPES> base58_versions;
    std::string segwit_hrp;
    // Starts as MAIN, so a factory for another chain must set it; GetChainTypeString is derived
    // from it as well.
    ChainType chain_kind{ChainType::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixed_seeds;
    bool consistency_checks_default{false};
    bool allows_mock_time{false};
    CCheckpointData checkpoints;
    std::vector<AssumeutxoData> snapshots;
    // ChainTxData has no initialisers of its own; these braces are what zero it.
    ChainTxData tx_stats{};
};

/** The chain whose message start is these bytes (signet with its default
 *  challenge only), or nothing. */
std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message);

#endif // VORLENT_KERNEL_CHAINPARAMS_H
