#ifndef VORLENT_TEST_NODE_UTIL_CHAIN_BUILDER_H
#define VORLENT_TEST_NODE_UTIL_CHAIN_BUILDER_H

#include <chainparams.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class AutoFile;
class CCoinsView;

namespace test_chain {

/**
 * How an output is locked and, for the builder's own outputs, how it is spent. The three
 * taproot kinds pay to the same output key (an internal key and two leaves) and differ in
 * the path their spend takes.
 */
enum class OutputKind : uint8_t {
    P2PK_COMPRESSED_EVEN,
    P2PK_COMPRESSED_ODD,
    P2PK_UNCOMPRESSED_EVEN,
    P2PK_UNCOMPRESSED_ODD,
    P2PKH,
    BARE_MULTISIG, //!< 2 of 3, in the output script
    P2SH_MULTISIG, //!< 2 of 3, behind a script hash
    P2SH_P2WPKH,
    P2WPKH,
    P2WSH, //!< a single-key script behind a witness script hash
    TAPROOT_KEY,
    TAPROOT_CHECKSIG,    //!< script path, the leaf with one OP_CHECKSIG
    TAPROOT_CHECKSIGADD, //!< script path, the 2-of-2 OP_CHECKSIGADD leaf
    ANCHOR,
    CLTV, //!< P2SH: an absolute height lock, then a key
    CSV,  //!< P2WSH: a relative block lock, then a key
    OP_RETURN,
    UNKNOWN, //!< an output the builder did not make; it cannot sign for it
};

/** Every kind the builder can spend, in enum order. */
const std::vector<OutputKind>& SpendableKinds();

/** An output to create. `lock` is the height of a CLTV output or the block count of a CSV
 *  one; `data` is the payload of an OP_RETURN output; `script` the output script of an
 *  UNKNOWN one (another party's, such as a wallet's), which the builder cannot spend. */
struct OutputSpec {
    OutputKind kind;
    CAmount value;
    int64_t lock{0};
    std::vector<unsigned char> data{};
    CScript script{};
};

/** A coin of the builder's model: the coin as a node stores it, and how to spend it. */
struct ModelCoin {
    Coin coin;
    OutputKind kind{OutputKind::UNKNOWN};
    int64_t lock{0};
};

/** The fixed key of a text: its secret is the SHA-256 of the text. */
CKey KeyFromText(std::string_view text, bool compressed = true);

/** The output script of a kind (the builder's fixed keys; `lock` as in OutputSpec). */
CScript ScriptFor(OutputKind kind, int64_t lock = 0, const std::vector<unsigned char>& data = {});

/**
 * The double SHA-256 of the coins in order of outpoint (transaction id, then ascending
 * output index), each written as id, index (32-bit LE), height x 2 + coinbase (32-bit LE),
 * amount (64-bit LE), then the script with its compact-size length.
 */
uint256 CoinsSetHash(const std::map<COutPoint, Coin>& coins);
/** Every coin of the view, read through its cursor. */
std::map<COutPoint, Coin> ReadAllCoins(const CCoinsView& view);

/** Options of one block. */
struct BlockOptions {
    /** Coinbase payouts: the subsidy plus fees split evenly, the remainder to the first. */
    std::vector<OutputKind> coinbase_kinds{OutputKind::P2WPKH};
    /** When set, the whole payout goes to this one script instead (another party's, which
     *  the builder cannot spend) and `coinbase_kinds` is not used. */
    std::optional<CScript> coinbase_script;
    /** Bytes after the height push of the coinbase script. */
    std::vector<unsigned char> coinbase_extra{0x00};
    std::optional<uint32_t> time;
    std::optional<int32_t> version;
    std::optional<uint32_t> bits;
    /** Called on the finished block before the merkle root, the commitment and the nonce. */
    std::function<void(CBlock&)> alter;
    /** After `alter`: rewrite an existing witness commitment and the merkle root. */
    bool refresh_commitment{true};
    bool refresh_merkle_root{true};
    /** Take the first nonce from 0 whose hash misses the target instead. */
    bool fail_pow{false};
    /** Where the nonce search starts: a test pins a nonce found once at a hard target. */
    uint32_t first_nonce{0};
};

/** Options of one transaction. The builder sets the lock time and sequences its CLTV and
 *  CSV inputs need; these apply otherwise. */
struct TxOptions {
    int32_t version{2};
    uint32_t lock_time{0};
    uint32_t sequence{CTxIn::SEQUENCE_FINAL};
};

/**
 * Builds regtest blocks on the project's regtest genesis, exactly and deterministically:
 * version 0x20000000, the chain's genesis bits, times parent + 600 s (a block's n-th
 * later sibling n seconds more), nonces counted from 0, keys from fixed texts,
 * deterministic ECDSA and zero-aux Schnorr signatures. It keeps its own unspent-output
 * model for the block it builds on, so transactions can be made from that model; the
 * model can move to any block it built, so forks start anywhere.
 *
 * Not thread-safe; signing needs an ECC_Context alive while it is used.
 */
class TestChainBuilder
{
public:
    explicit TestChainBuilder(const CChainParams& params);

    const CChainParams& Params() const { return m_params; }
    const CBlock& Genesis() const { return *m_blocks.at(m_genesis).block; }

    /** The block the next Mine builds on, and its height. */
    const uint256& TipHash() const { return m_tip; }
    int TipHeight() const { return m_blocks.at(m_tip).height; }
    /** Moves the model to a block this builder made; pending transactions are dropped. */
    void BuildOn(const uint256& hash);

    /**
     * A signed transaction spending the given outpoints (from the model or from
     * transactions made since the last block) into the outputs. Its outputs become
     * spendable for later transactions of the same block.
     */
    CTransactionRef Spend(const std::vector<COutPoint>& inputs, const std::vector<OutputSpec>& outputs, const TxOptions& opts = {});
    /** Spend with all of the inputs' value less `fee` split over one output of each kind. */
    CTransactionRef SpendTo(const std::vector<COutPoint>& inputs, const std::vector<OutputKind>& kinds, CAmount fee, const TxOptions& opts = {});

    /**
     * A mined block of these transactions on the tip, which becomes the new tip. A block
     * changed by `alter` is kept for its children, but its effect on the model counts only
     * the coins its transactions find.
     */
    std::shared_ptr<const CBlock> Mine(const std::vector<CTransactionRef>& txs = {}, const BlockOptions& opts = {});
    /** `n` empty blocks. */
    void MineEmpty(int n, const BlockOptions& opts = {});

    /** The block made with this hash, its height and its parent; null when unknown. */
    std::shared_ptr<const CBlock> Block(const uint256& hash) const;
    int HeightOf(const uint256& hash) const { return m_blocks.at(hash).height; }
    /** The blocks from genesis (exclusive) to `hash`, in order. */
    std::vector<std::shared_ptr<const CBlock>> ChainTo(const uint256& hash) const;

    /** Every block made and every output's kind, and the tip: a builder read back from it
     *  stands where this one stands with the same model, without mining or signing. */
    void Write(AutoFile& file) const;
    /** A builder on these parameters' genesis from what Write wrote. */
    static TestChainBuilder Read(const CChainParams& params, AutoFile& file);

    /** The model at the tip (pending transactions not included). */
    const std::map<COutPoint, ModelCoin>& Model() const { return m_model; }
    std::optional<ModelCoin> FindModelCoin(const COutPoint& out) const;
    /** The model's coins as a node stores them, and their hash (CoinsSetHash). */
    std::map<COutPoint, Coin> ModelCoins() const;
    uint256 ModelHash() const { return CoinsSetHash(ModelCoins()); }
    /** The unspent outputs of a kind, oldest first, that the next block may spend. */
    std::vector<COutPoint> UnspentOfKind(OutputKind kind) const;
    /** The coinbase outputs of the block at `height` on the current chain that remain. */
    std::vector<COutPoint> CoinbaseOutputs(int height) const;

private:
    struct BlockRecord {
        std::shared_ptr<const CBlock> block;
        int height{0};
        uint256 parent;
        int children{0};
        std::vector<std::pair<COutPoint, ModelCoin>> spent;
        std::vector<COutPoint> created;
    };

    void SignInput(CMutableTransaction& tx, unsigned int index, const std::vector<CTxOut>& spent, const ModelCoin& coin) const;
    void Apply(BlockRecord& rec, bool strict);
    void Undo(const BlockRecord& rec);
    ModelCoin CoinForOutput(const CTransaction& tx, uint32_t n, int height) const;
    std::vector<uint256> PathFromGenesis(const uint256& hash) const;

    const CChainParams& m_params;
    uint256 m_genesis;
    uint256 m_tip;
    std::map<uint256, BlockRecord> m_blocks;
    std::map<COutPoint, ModelCoin> m_model;
    //! Outputs of transactions made since the last block, and the kinds they were made with.
    std::map<COutPoint, ModelCoin> m_pending;
    std::map<COutPoint, OutputSpec> m_made;
};

/**
 * The reference chain of `height` blocks: coinbases of rotating kinds, from height 101 on
 * each block spends the coinbase of exactly 100 blocks before into one output of every
 * kind plus an in-block child, and spends all but one rotating output of the fan-out made
 * 20 blocks before (so partly spent transactions remain), with CLTV and CSV inputs and an
 * OP_RETURN output. Its bytes are fixed: tests of other parts pin values computed from it.
 */
void MineReferenceChain(TestChainBuilder& builder, int height);

} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_CHAIN_BUILDER_H
