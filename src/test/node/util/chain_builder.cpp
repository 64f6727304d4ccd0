/*
 * Mines blocks for tests and keeps beside them a model of the coins unspent at the current tip.
 * Spend signs transactions over model coins with fixed keys and leaves their outputs in m_pending
 * for further transactions; Mine puts transactions into a solved block, and Apply moves the model
 * over it. BuildOn goes to another block by undoing to the fork and applying from there. m_made
 * remembers how an output was made, since its script alone does not tell how to sign for it. Write
 * stores m_made and the blocks, and Read replays them to get the model back.
 */
#include <test/node/util/chain_builder.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pow.h>
#include <script/interpreter.h>
#include <streams.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>

namespace test_chain {
namespace {

constexpr int32_t BLOCK_VERSION = 0x20000000;
// Seconds from a parent's time to its first child's. Mine adds one more for a sibling already
// mined, so a second child comes after 601.
constexpr uint32_t BLOCK_SPACING = 600;
const uint256 ZERO_AUX{};

// Tries numbered texts until the parity fits; about half of the keys do, so it ends after a few,
// and the same base gives the same key again.
CKey KeyWithParity(std::string_view base, bool compressed, bool odd)
{
    // The first of base/0, base/1, ... whose public key has the wanted parity of Y.
    for (int i = 0;; ++i) {
        CKey key = KeyFromText(std::string(base) + "/" + std::to_string(i), compressed);
        const CPubKey pub = key.GetPubKey();
        // A compressed key shows the parity in its first byte, 0x02 for even and 0x03 for odd. An
        // uncompressed one has 65 bytes with Y last, so its lowest bit sits in byte 64.
        const bool is_odd = compressed ? pub[0] == 0x03 : (pub[64] & 1) != 0;
        if (is_odd == odd) return key;
    }
}

/** The builder's fixed keys and scripts, made once. */
struct KeyRing {
    // SignInput indexes this array with the kind's enum value, so the four P2PK kinds must keep
    // the values 0 to 3 in this order.
    CKey p2pk[4]; //!< compressed even, compressed odd, uncompressed even, uncompressed odd
    CKey p2pkh, p2sh_p2wpkh, p2wpkh, p2wsh, cltv, csv;
    CKey multisig[3];
    CKey tap_internal, tap_leaf1, tap_leaf2a, tap_leaf2b;
    CScript multisig_script, p2wsh_script;
    CScript tap_leaf1_script, tap_leaf2_script;
    uint256 tap_leaf1_hash, tap_leaf2_hash, tap_root;
    XOnlyPubKey tap_output;
    bool tap_parity{false};

    // Uses the members directly: CltvScript, CsvScript and ScriptFor go through Keys(), whose
    // static is still under construction here, so a call to them would re-enter it. Keys come
    // first because the scripts hold their public halves; then come the leaf hashes, the root made
    // from them and the output key made from the root.
    KeyRing()
    {
        p2pk[0] = KeyWithParity("test-chain/p2pk-compressed-even", true, false);
        p2pk[1] = KeyWithParity("test-chain/p2pk-compressed-odd", true, true);
        p2pk[2] = KeyWithParity("test-chain/p2pk-uncompressed-even", false, false);
        p2pk[3] = KeyWithParity("test-chain/p2pk-uncompressed-odd", false, true);
        p2pkh = KeyFromText("test-chain/p2pkh");
        p2sh_p2wpkh = KeyFromText("test-chain/p2sh-p2wpkh");
        p2wpkh = KeyFromText("test-chain/p2wpkh");
        p2wsh = KeyFromText("test-chain/p2wsh");
        cltv = KeyFromText("test-chain/cltv");
        csv = KeyFromText("test-chain/csv");
        for (int i = 0; i < 3; ++i) multisig[i] = KeyFromText("test-chain/multisig/" + std::to_string(i));
        tap_internal = KeyFromText("test-chain/taproot/internal");
        tap_leaf1 = KeyFromText("test-chain/taproot/leaf1");
        tap_leaf2a = KeyFromText("test-chain/taproot/leaf2a");
        tap_leaf2b = KeyFromText("test-chain/taproot/leaf2b");

        multisig_script = GetScriptForMultisig(2, {multisig[0].GetPubKey(), multisig[1].GetPubKey(), multisig[2].GetPubKey()});
        p2wsh_script = CScript() << ToByteVector(p2wsh.GetPubKey()) << OP_CHECKSIG;
        tap_leaf1_script = CScript() << ToByteVector(XOnlyPubKey{tap_leaf1.GetPubKey()}) << OP_CHECKSIG;
        // OP_CHECKSIG leaves 1 for a good signature and OP_CHECKSIGADD adds 1 for the second, so
        // the sum equals 2 when both keys have signed.
        tap_leaf2_script = CScript() << ToByteVector(XOnlyPubKey{tap_leaf2a.GetPubKey()}) << OP_CHECKSIG
                                     << ToByteVector(XOnlyPubKey{tap_leaf2b.GetPubKey()}) << OP_CHECKSIGADD << OP_2 << OP_NUMEQUAL;
        tap_leaf1_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, tap_leaf1_script);
        tap_leaf2_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, tap_leaf2_script);
        // The two hashes are sorted before hashing, so a control block need not say on which side
        // its sibling stands.
        tap_root = ComputeTapbranchHash(tap_leaf1_hash, tap_leaf2_hash);
        const auto tweaked = XOnlyPubKey{tap_internal.GetPubKey()}.CreateTapTweak(&tap_root);
        assert(tweaked);
        tap_output = tweaked->first;
        tap_parity = tweaked->second;
    }

    /** The control block of a leaf: leaf version with the output key's parity, the
     *  internal key, the other leaf's hash. */
    std::vector<unsigned char> Control(const uint256& sibling) const
    {
        std::vector<unsigned char> out;
        // The leaf version has its lowest bit clear, which leaves room for the parity: 0xc0 turns
        // into 0xc1 for an odd key.
        out.push_back(TAPROOT_LEAF_TAPSCRIPT | (tap_parity ? 1 : 0));
        const XOnlyPubKey internal{tap_internal.GetPubKey()};
        out.insert(out.end(), internal.begin(), internal.end());
        out.insert(out.end(), sibling.begin(), sibling.end());
        return out;
    }
};

const KeyRing& Keys()
{
    static const KeyRing ring;
    return ring;
}

// The lock is part of the script, so the same lock is needed again to spend. OP_DROP is there
// because OP_CHECKLOCKTIMEVERIFY leaves its argument on the stack.
CScript CltvScript(int64_t lock)
{
    return CScript() << lock << OP_CHECKLOCKTIMEVERIFY << OP_DROP << ToByteVector(Keys().cltv.GetPubKey()) << OP_CHECKSIG;
}

// The lock is relative here, counted from the coin's confirmation, and Spend has to put it into
// the input's nSequence.
CScript CsvScript(int64_t lock)
{
    return CScript() << lock << OP_CHECKSEQUENCEVERIFY << OP_DROP << ToByteVector(Keys().csv.GetPubKey()) << OP_CHECKSIG;
}

std::vector<unsigned char> EcdsaSig(const CKey& key, const uint256& hash)
{
    std::vector<unsigned char> sig;
    if (!key.Sign(hash, sig)) throw std::runtime_error("chain builder: signing failed");
    sig.push_back(SIGHASH_ALL);
    return sig;
}

// With a merkle_root the key is tweaked before signing, as a key-path spend needs; with null it
// signs as it is, for a leaf script. The 64 bytes without a hash type stand for SIGHASH_DEFAULT.
std::vector<unsigned char> SchnorrSig(const CKey& key, const uint256& hash, const uint256* merkle_root)
{
    std::vector<unsigned char> sig(64);
    if (!key.SignSchnorr(hash, sig, merkle_root, ZERO_AUX)) throw std::runtime_error("chain builder: signing failed");
    return sig;
}

std::vector<unsigned char> ScriptBytes(const CScript& s) { return {s.begin(), s.end()}; }

/** Rewrites the block's witness commitment for its transactions and the coinbase's
 *  reserved value (zeros when the coinbase carries none of 32 bytes). */
void RefreshWitnessCommitment(CBlock& block)
{
    const int index = FindWitnessCommitmentIndex(block);
    assert(index >= 0);
    const auto& stack = block.vtx[0]->vin[0].scriptWitness.stack;
    const std::vector<unsigned char> reserved = stack.size() == 1 && stack[0].size() == 32 ? stack[0] : std::vector<unsigned char>(32, 0);
    const uint256 commitment = ComputeWitnessCommitment(block, reserved);
    CMutableTransaction cb{*block.vtx[0]};
    // The commitment counts the coinbase's own witness hash as zero, so writing it into the
    // coinbase does not invalidate it. The coinbase's txid does change, so the merkle root and
    // whatever is keyed by that id have to be made afterwards.
    std::copy(commitment.begin(), commitment.end(), cb.vout[index].scriptPubKey.begin() + WITNESS_COMMITMENT_HEADER.size());
    block.vtx[0] = MakeTransactionRef(std::move(cb));
}

} // namespace

// MineReferenceChain rotates through this order and numbers its fan-out outputs by it, so
// reordering the list changes that chain.
const std::vector<OutputKind>& SpendableKinds()
{
    static const std::vector<OutputKind> kinds{
        OutputKind::P2PK_COMPRESSED_EVEN, OutputKind::P2PK_COMPRESSED_ODD, OutputKind::P2PK_UNCOMPRESSED_EVEN,
        OutputKind::P2PK_UNCOMPRESSED_ODD, OutputKind::P2PKH, OutputKind::BARE_MULTISIG, OutputKind::P2SH_MULTISIG,
        OutputKind::P2SH_P2WPKH, OutputKind::P2WPKH, OutputKind::P2WSH, OutputKind::TAPROOT_KEY,
        OutputKind::TAPROOT_CHECKSIG, OutputKind::TAPROOT_CHECKSIGADD, OutputKind::ANCHOR, OutputKind::CLTV,
        OutputKind::CSV};
    return kinds;
}

CKey KeyFromText(std::string_view text, bool compressed)
{
    unsigned char secret[CSHA256::OUTPUT_SIZE];
    // The secret is the SHA-256 of the text, so a text stands for one key and needs no storage.
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(secret);
    CKey key;
    key.Set(secret, secret + sizeof(secret), compressed);
    if (!key.IsValid()) throw std::runtime_error("chain builder: text gives no valid key");
    return key;
}

namespace {

CScript ComputeScriptFor(OutputKind kind, int64_t lock, const std::vector<unsigned char>& data)
{
    const KeyRing& k = Keys();
    switch (kind) {
    case OutputKind::P2PK_COMPRESSED_EVEN: return GetScriptForRawPubKey(k.p2pk[0].GetPubKey());
    case OutputKind::P2PK_COMPRESSED_ODD: return GetScriptForRawPubKey(k.p2pk[1].GetPubKey());
    case OutputKind::P2PK_UNCOMPRESSED_EVEN: return GetScriptForRawPubKey(k.p2pk[2].GetPubKey());
    case OutputKind::P2PK_UNCOMPRESSED_ODD: return GetScriptForRawPubKey(k.p2pk[3].GetPubKey());
    case OutputKind::P2PKH: return GetScriptForDestination(PKHash(k.p2pkh.GetPubKey()));
    case OutputKind::BARE_MULTISIG: return k.multisig_script;
    case OutputKind::P2SH_MULTISIG: return GetScriptForDestination(ScriptHash(k.multisig_script));
    case OutputKind::P2SH_P2WPKH:
        return GetScriptForDestination(ScriptHash(GetScriptForDestination(WitnessV0KeyHash(k.p2sh_p2wpkh.GetPubKey()))));
    case OutputKind::P2WPKH: return GetScriptForDestination(WitnessV0KeyHash(k.p2wpkh.GetPubKey()));
    case OutputKind::P2WSH: return GetScriptForDestination(WitnessV0ScriptHash(k.p2wsh_script));
    // One output serves three kinds, which differ in how SignInput spends it; that is why the kind
    // has to be remembered beside the script.
    case OutputKind::TAPROOT_KEY:
    case OutputKind::TAPROOT_CHECKSIG:
    case OutputKind::TAPROOT_CHECKSIGADD: return GetScriptForDestination(WitnessV1Taproot(k.tap_output));
    case OutputKind::ANCHOR: return CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73};
    case OutputKind::CLTV: return GetScriptForDestination(ScriptHash(CltvScript(lock)));
    case OutputKind::CSV: return GetScriptForDestination(WitnessV0ScriptHash(CsvScript(lock)));
    case OutputKind::OP_RETURN: return CScript() << OP_RETURN << data;
    case OutputKind::UNKNOWN: break;
    }
    throw std::logic_error("chain builder: no script for this kind");
}

} // namespace

CScript ScriptFor(OutputKind kind, int64_t lock, const std::vector<unsigned char>& data)
{
    // The scripts of the kinds without lock or payload, made once: each costs a public key
    // derivation, and a chain makes thousands of outputs.
    static const std::vector<CScript> fixed = [] {
        std::vector<CScript> scripts;
        // Covers the enum values below CLTV, so a kind without lock or payload has to be declared
        // before it and a kind with one after it. The position in this vector is the enum value.
        for (int i = 0; i < static_cast<int>(OutputKind::CLTV); ++i) scripts.push_back(ComputeScriptFor(static_cast<OutputKind>(i), 0, {}));
        return scripts;
    }();
    if (kind < OutputKind::CLTV) return fixed[static_cast<size_t>(kind)];
    return ComputeScriptFor(kind, lock, data);
}

uint256 CoinsSetHash(const std::map<COutPoint, Coin>& coins)
{
    HashWriter ss{};
    for (const auto& [out, coin] : coins) {
        // Height and coinbase flag share one number: height 100 gives 201 for a coinbase coin and
        // 200 for another.
        ss << out.hash << out.n << static_cast<uint32_t>(coin.nHeight * 2 + (coin.fCoinBase ? 1 : 0))
           << coin.out.nValue << coin.out.scriptPubKey;
    }
    return ss.GetHash();
}

std::map<COutPoint, Coin> ReadAllCoins(const CCoinsView& view)
{
    std::map<COutPoint, Coin> out;
    std::unique_ptr<CCoinsViewCursor> cursor = view.Cursor();
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        if (!cursor->GetKey(key) || !cursor->GetValue(coin)) throw std::runtime_error("chain builder: unreadable coin");
        out.emplace(key, std::move(coin));
    }
    return out;
}

TestChainBuilder::TestChainBuilder(const CChainParams& params) : m_params{params}
{
    auto genesis = std::make_shared<const CBlock>(params.GenesisBlock());
    m_genesis = genesis->GetHash();
    m_tip = m_genesis;
    // The genesis coinbase never enters the coins set.
    m_blocks[m_genesis].block = std::move(genesis);
}

// Walks the parents back and reverses: for genesis, A, B it gives {A, B}, and for genesis itself
// nothing. An unknown hash throws from at().
std::vector<uint256> TestChainBuilder::PathFromGenesis(const uint256& hash) const
{
    std::vector<uint256> path;
    for (uint256 h = hash; h != m_genesis; h = m_blocks.at(h).parent) path.push_back(h);
    std::reverse(path.begin(), path.end());
    return path;
}

// An unknown block throws before anything changes. From tip C of A-B-C to a block D on A, for
// example, the common prefix is 1 long, so C and B are undone, in that order, and D is applied.
void TestChainBuilder::BuildOn(const uint256& hash)
{
    if (!m_blocks.count(hash)) throw std::invalid_argument("chain builder: unknown block");
    m_pending.clear();
    const std::vector<uint256> target = PathFromGenesis(hash);
    std::vector<uint256> current = PathFromGenesis(m_tip);
    size_t common = 0;
    while (common < target.size() && common < current.size() && target[common] == current[common]) ++common;
    while (current.size() > common) {
        Undo(m_blocks.at(current.back()));
        current.pop_back();
    }
    for (size_t i = common; i < target.size(); ++i) Apply(m_blocks.at(target[i]), /*strict=*/false);
    m_tip = hash;
}

// Returns a copy, looking at unconfirmed outputs of Spend first. Spending does not take a coin
// away until a block is applied, so two conflicting transactions can be made from one coin.
std::optional<ModelCoin> TestChainBuilder::FindModelCoin(const COutPoint& out) const
{
    if (auto it = m_pending.find(out); it != m_pending.end()) return it->second;
    if (auto it = m_model.find(out); it != m_model.end()) return it->second;
    return std::nullopt;
}

std::map<COutPoint, Coin> TestChainBuilder::ModelCoins() const
{
    std::map<COutPoint, Coin> out;
    for (const auto& [point, mc] : m_model) out.emplace(point, mc.coin);
    return out;
}

std::vector<COutPoint> TestChainBuilder::UnspentOfKind(OutputKind kind) const
{
    const int next = TipHeight() + 1;
    std::vector<std::pair<int, COutPoint>> found;
    for (const auto& [point, mc] : m_model) {
        if (mc.kind != kind) continue;
        // Maturity is judged for the next block: with a maturity of 100, the coinbase of height 1
        // is listed once the tip is at 100, since 101 - 1 is not below 100.
        if (mc.coin.IsCoinBase() && next - static_cast<int>(mc.coin.nHeight) < COINBASE_MATURITY) continue;
        found.emplace_back(mc.coin.nHeight, point);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<COutPoint> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

// Walks back from the tip, so on a fork it answers for the branch the model stands on. The height
// must be at or below the tip's. Immature outputs are included, spent ones are not.
std::vector<COutPoint> TestChainBuilder::CoinbaseOutputs(int height) const
{
    uint256 h = m_tip;
    while (m_blocks.at(h).height > height) h = m_blocks.at(h).parent;
    const CTransaction& cb = *m_blocks.at(h).block->vtx.at(0);
    std::vector<COutPoint> out;
    for (uint32_t n = 0; n < cb.vout.size(); ++n) {
        if (m_model.count(COutPoint{cb.GetHash(), n})) out.emplace_back(cb.GetHash(), n);
    }
    return out;
}

std::shared_ptr<const CBlock> TestChainBuilder::Block(const uint256& hash) const
{
    auto it = m_blocks.find(hash);
    return it == m_blocks.end() ? nullptr : it->second.block;
}

std::vector<std::shared_ptr<const CBlock>> TestChainBuilder::ChainTo(const uint256& hash) const
{
    std::vector<std::shared_ptr<const CBlock>> out;
    for (const uint256& h : PathFromGenesis(hash)) out.push_back(m_blocks.at(h).block);
    return out;
}

// The model and the undo data are not stored, as Read gets them by replaying. m_made goes first
// because that replay looks up the kinds in it; unconfirmed coins are left out.
void TestChainBuilder::Write(AutoFile& file) const
{
    file << static_cast<uint32_t>(m_made.size());
    for (const auto& [point, spec] : m_made) file << point << static_cast<uint8_t>(spec.kind) << spec.value << spec.lock << spec.data;
    // Parents before children: by height.
    std::vector<const BlockRecord*> records;
    for (const auto& [hash, rec] : m_blocks) {
        if (hash != m_genesis) records.push_back(&rec);
    }
    std::stable_sort(records.begin(), records.end(), [](const BlockRecord* a, const BlockRecord* b) { return a->height < b->height; });
    file << static_cast<uint32_t>(records.size());
    for (const BlockRecord* rec : records) file << SER_WITH_WITNESS(*rec->block);
    file << m_tip;
}

TestChainBuilder TestChainBuilder::Read(const CChainParams& params, AutoFile& file)
{
    TestChainBuilder b{params};
    uint32_t count{0};
    file >> count;
    for (uint32_t i = 0; i < count; ++i) {
        COutPoint point;
        uint8_t kind{0};
        OutputSpec spec{OutputKind::UNKNOWN, 0};
        file >> point >> kind >> spec.value >> spec.lock >> spec.data;
        spec.kind = static_cast<OutputKind>(kind);
        b.m_made.emplace(point, std::move(spec));
    }
    file >> count;
    for (uint32_t i = 0; i < count; ++i) {
        auto block = std::make_shared<CBlock>();
        file >> SER_WITH_WITNESS(*block);
        // As Mine records a block, the model standing on its parent.
        if (block->hashPrevBlock != b.m_tip) b.BuildOn(block->hashPrevBlock);
        // This reference is used after m_blocks[hash] has inserted, so m_blocks must be a
        // container that keeps references valid on insertion.
        BlockRecord& parent = b.m_blocks.at(b.m_tip);
        const uint256 hash = block->GetHash();
        BlockRecord& rec = b.m_blocks[hash];
        rec.block = std::move(block);
        rec.height = parent.height + 1;
        rec.parent = b.m_tip;
        ++parent.children;
        b.Apply(rec, /*strict=*/false);
        b.m_tip = hash;
    }
    uint256 tip;
    file >> tip;
    b.BuildOn(tip);
    return b;
}

// Takes the kind from m_made only if the recorded recipe still gives this very script. A coinbase
// changed by alter can be recorded under a kind it no longer pays to; it then comes out as UNKNOWN
// and SignInput refuses it.
ModelCoin TestChainBuilder::CoinForOutput(const CTransaction& tx, uint32_t n, int height) const
{
    ModelCoin mc{Coin{tx.vout[n], height, tx.IsCoinBase()}, OutputKind::UNKNOWN, 0};
    if (auto it = m_made.find(COutPoint{tx.GetHash(), n});
        it != m_made.end() && it->second.kind != OutputKind::UNKNOWN && ScriptFor(it->second.kind, it->second.lock, it->second.data) == tx.vout[n].scriptPubKey) {
        mc.kind = it->second.kind;
        mc.lock = it->second.lock;
    }
    return mc;
}

void TestChainBuilder::Apply(BlockRecord& rec, bool strict)
{
    const CBlock& block = *rec.block;
    // Undo data is taken on the first pass; a replay through BuildOn starts from the same parent
    // state, so what was recorded still holds.
    const bool record = rec.spent.empty() && rec.created.empty();
    std::vector<std::pair<COutPoint, ModelCoin>> spent;
    std::vector<COutPoint> created;
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) {
                auto it = m_model.find(in.prevout);
                if (it == m_model.end()) {
                    if (strict) throw std::logic_error("chain builder: a transaction spends a coin the model lacks");
                    continue;
                }
                spent.emplace_back(it->first, std::move(it->second));
                m_model.erase(it);
            }
        }
        for (uint32_t n = 0; n < tx->vout.size(); ++n) {
            if (tx->vout[n].scriptPubKey.IsUnspendable()) continue;
            const COutPoint point{tx->GetHash(), n};
            // A repeated coinbase id overwrites its coin, as it would in a node's set.
            m_model[point] = CoinForOutput(*tx, n, rec.height);
            created.push_back(point);
        }
    }
    if (record) {
        rec.spent = std::move(spent);
        rec.created = std::move(created);
    }
}

// Valid only for the block the model stands on, since it relies on the coins being as Apply left
// them. A coin created and spent within the block is in both lists.
void TestChainBuilder::Undo(const BlockRecord& rec)
{
    // Restoring first and erasing second also removes the coins made and spent in the block.
    for (auto it = rec.spent.rbegin(); it != rec.spent.rend(); ++it) m_model[it->first] = it->second;
    for (auto it = rec.created.rbegin(); it != rec.created.rend(); ++it) m_model.erase(*it);
}

// Inputs, outputs, sequences and the lock time must be final before the first call, because the
// hashes cover them, and spent must hold one output per input in the same order. The signatures of
// other inputs are not covered, so inputs can be signed one after another.
void TestChainBuilder::SignInput(CMutableTransaction& tx, unsigned int i, const std::vector<CTxOut>& spent, const ModelCoin& mc) const
{
    const KeyRing& k = Keys();
    const CAmount amount = mc.coin.out.nValue;
    const CScript& spk = mc.coin.out.scriptPubKey;
    CTxIn& in = tx.vin[i];
    auto legacy = [&](const CScript& code) { return SignatureHash(code, tx, i, SIGHASH_ALL, amount, SigVersion::BASE); };
    auto v0 = [&](const CScript& code) { return SignatureHash(code, tx, i, SIGHASH_ALL, amount, SigVersion::WITNESS_V0); };
    auto taproot = [&](SigVersion version, const uint256* leaf) {
        PrecomputedTransactionData txdata;
        // Forced: the inputs are not signed yet, so their witnesses tell nothing.
        txdata.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
        ScriptExecutionData execdata;
        // The hash function demands that these fields be marked as set, even though no annex is
        // used.
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        if (leaf) {
            execdata.m_tapleaf_hash_init = true;
            execdata.m_tapleaf_hash = *leaf;
            execdata.m_codeseparator_pos_init = true;
            // This value means that no OP_CODESEPARATOR has run, as is the case in both leaf
            // scripts.
            execdata.m_codeseparator_pos = 0xFFFFFFFF;
        }
        uint256 hash;
        if (!SignatureHashSchnorr(hash, execdata, tx, i, SIGHASH_DEFAULT, version, txdata, MissingDataBehavior::ASSERT_FAIL)) {
            throw std::runtime_error("chain builder: no taproot signature hash");
        }
        return hash;
    };
    switch (mc.kind) {
    case OutputKind::P2PK_COMPRESSED_EVEN:
    case OutputKind::P2PK_COMPRESSED_ODD:
    case OutputKind::P2PK_UNCOMPRESSED_EVEN:
    case OutputKind::P2PK_UNCOMPRESSED_ODD:
        in.scriptSig = CScript() << EcdsaSig(k.p2pk[static_cast<int>(mc.kind)], legacy(spk));
        return;
    case OutputKind::P2PKH:
        in.scriptSig = CScript() << EcdsaSig(k.p2pkh, legacy(spk)) << ToByteVector(k.p2pkh.GetPubKey());
        return;
    case OutputKind::BARE_MULTISIG: {
        const uint256 h = legacy(spk);
        // OP_CHECKMULTISIG takes one element more than it needs, hence the leading OP_0. The
        // signatures follow the order of the keys in the script.
        in.scriptSig = CScript() << OP_0 << EcdsaSig(k.multisig[0], h) << EcdsaSig(k.multisig[1], h);
        return;
    }
    case OutputKind::P2SH_MULTISIG: {
        const uint256 h = legacy(k.multisig_script);
        in.scriptSig = CScript() << OP_0 << EcdsaSig(k.multisig[0], h) << EcdsaSig(k.multisig[1], h) << ScriptBytes(k.multisig_script);
        return;
    }
    case OutputKind::P2SH_P2WPKH: {
        const CPubKey pub = k.p2sh_p2wpkh.GetPubKey();
        in.scriptSig = CScript() << ScriptBytes(GetScriptForDestination(WitnessV0KeyHash(pub)));
        in.scriptWitness.stack = {EcdsaSig(k.p2sh_p2wpkh, v0(GetScriptForDestination(PKHash(pub)))), ToByteVector(pub)};
        return;
    }
    case OutputKind::P2WPKH: {
        const CPubKey pub = k.p2wpkh.GetPubKey();
        in.scriptWitness.stack = {EcdsaSig(k.p2wpkh, v0(GetScriptForDestination(PKHash(pub)))), ToByteVector(pub)};
        return;
    }
    case OutputKind::P2WSH:
        in.scriptWitness.stack = {EcdsaSig(k.p2wsh, v0(k.p2wsh_script)), ScriptBytes(k.p2wsh_script)};
        return;
    case OutputKind::TAPROOT_KEY:
        // The internal key is tweaked with the same root as the output key, which makes one
        // signature a whole witness.
        in.scriptWitness.stack = {SchnorrSig(k.tap_internal, taproot(SigVersion::TAPROOT, nullptr), &k.tap_root)};
        return;
    case OutputKind::TAPROOT_CHECKSIG: {
        const uint256 h = taproot(SigVersion::TAPSCRIPT, &k.tap_leaf1_hash);
        // A script-path witness: the script's input, the script, then a control block with the
        // other leaf's hash. The leaf key signs untweaked.
        in.scriptWitness.stack = {SchnorrSig(k.tap_leaf1, h, nullptr), ScriptBytes(k.tap_leaf1_script), k.Control(k.tap_leaf2_hash)};
        return;
    }
    case OutputKind::TAPROOT_CHECKSIGADD: {
        const uint256 h = taproot(SigVersion::TAPSCRIPT, &k.tap_leaf2_hash);
        // The stack's top (the last element) meets the first OP_CHECKSIG.
        in.scriptWitness.stack = {SchnorrSig(k.tap_leaf2b, h, nullptr), SchnorrSig(k.tap_leaf2a, h, nullptr),
                                  ScriptBytes(k.tap_leaf2_script), k.Control(k.tap_leaf1_hash)};
        return;
    }
    case OutputKind::ANCHOR: return;
    case OutputKind::CLTV: {
        const CScript redeem = CltvScript(mc.lock);
        in.scriptSig = CScript() << EcdsaSig(k.cltv, legacy(redeem)) << ScriptBytes(redeem);
        return;
    }
    case OutputKind::CSV: {
        const CScript ws = CsvScript(mc.lock);
        in.scriptWitness.stack = {EcdsaSig(k.csv, v0(ws)), ScriptBytes(ws)};
        return;
    }
    case OutputKind::OP_RETURN:
    case OutputKind::UNKNOWN: break;
    }
    throw std::invalid_argument("chain builder: cannot sign for this coin");
}

// Makes a signed transaction without changing the confirmed model. Inputs may be confirmed or come
// from earlier calls since the last block; the outputs are noted in m_made and, OP_RETURN aside,
// in m_pending.
CTransactionRef TestChainBuilder::Spend(const std::vector<COutPoint>& inputs, const std::vector<OutputSpec>& outputs, const TxOptions& opts)
{
    CMutableTransaction tx;
    tx.version = opts.version;
    tx.nLockTime = opts.lock_time;
    std::vector<ModelCoin> coins;
    std::vector<CTxOut> spent;
    for (const COutPoint& point : inputs) {
        std::optional<ModelCoin> mc = FindModelCoin(point);
        if (!mc) throw std::invalid_argument("chain builder: input not in the model");
        CTxIn in{point, CScript{}, opts.sequence};
        if (mc->kind == OutputKind::CSV) {
            // Overrides opts.sequence; the script compares its lock with this field, and that
            // needs a transaction version of at least 2.
            in.nSequence = static_cast<uint32_t>(mc->lock);
        } else if (mc->kind == OutputKind::CLTV) {
            // The transaction has one lock time for its inputs, so the greatest wins: locks of 105
            // and 110 give 110. Heights and timestamps cannot be mixed in it.
            tx.nLockTime = std::max<uint32_t>(tx.nLockTime, static_cast<uint32_t>(mc->lock));
            // A final input disables the lock-time check, even for a lock of 0.
            in.nSequence = std::min(in.nSequence, CTxIn::SEQUENCE_FINAL - 1);
        }
        tx.vin.push_back(in);
        spent.push_back(mc->coin.out);
        coins.push_back(std::move(*mc));
    }
    // A lock time is ignored if all inputs are final, so final ones are lowered by one.
    if (tx.nLockTime != 0) {
        for (CTxIn& in : tx.vin) {
            if (in.nSequence == CTxIn::SEQUENCE_FINAL) in.nSequence = CTxIn::SEQUENCE_FINAL - 1;
        }
    }
    for (const OutputSpec& spec : outputs) {
        tx.vout.emplace_back(spec.value, spec.kind == OutputKind::UNKNOWN ? spec.script : ScriptFor(spec.kind, spec.lock, spec.data));
    }
    // Comes after the loops above, since a later change to a sequence or an output would break
    // signatures already made.
    for (unsigned int i = 0; i < tx.vin.size(); ++i) SignInput(tx, i, spent, coins[i]);

    CTransactionRef ref = MakeTransactionRef(std::move(tx));
    const int height = TipHeight() + 1;
    for (uint32_t n = 0; n < outputs.size(); ++n) {
        const COutPoint point{ref->GetHash(), n};
        // Recorded before CoinForOutput is called, which looks the kind up here; the id is settled
        // now that the scriptSigs are in.
        m_made[point] = outputs[n];
        if (outputs[n].kind != OutputKind::OP_RETURN) m_pending[point] = CoinForOutput(*ref, n, height);
    }
    return ref;
}

// Splits the inputs less the fee evenly, the first output taking the remainder: 100 with a fee of
// 9 over three kinds gives 31, 30 and 30. kinds must not be empty.
CTransactionRef TestChainBuilder::SpendTo(const std::vector<COutPoint>& inputs, const std::vector<OutputKind>& kinds, CAmount fee, const TxOptions& opts)
{
    CAmount total = 0;
    for (const COutPoint& point : inputs) {
        std::optional<ModelCoin> mc = FindModelCoin(point);
        if (!mc) throw std::invalid_argument("chain builder: input not in the model");
        total += mc->coin.out.nValue;
    }
    const CAmount each = (total - fee) / static_cast<CAmount>(kinds.size());
    std::vector<OutputSpec> outputs;
    for (OutputKind kind : kinds) outputs.push_back({kind, each});
    outputs[0].value += total - fee - each * static_cast<CAmount>(kinds.size());
    return Spend(inputs, outputs, opts);
}

// Extends the block the model stands on. alter sees the block once coinbase and commitment are in
// place and before the merkle root and nonce are settled, so its changes are part of the solved
// block.
std::shared_ptr<const CBlock> TestChainBuilder::Mine(const std::vector<CTransactionRef>& txs, const BlockOptions& opts)
{
    BlockRecord& parent = m_blocks.at(m_tip);
    const int height = parent.height + 1;
    const Consensus::Params& consensus = m_params.GetConsensus();

    CBlock block;
    block.nVersion = opts.version.value_or(BLOCK_VERSION);
    block.hashPrevBlock = m_tip;
    // Counting the parent's children keeps otherwise equal siblings from getting the same hash.
    block.nTime = opts.time.value_or(parent.block->nTime + BLOCK_SPACING + static_cast<uint32_t>(parent.children));
    block.nBits = opts.bits.value_or(m_params.GenesisBlock().nBits);

    // Fees from the model; a transaction with an input the model lacks adds none.
    CAmount fees = 0;
    // FindModelCoin also knows unconfirmed outputs, so a child's fee is counted when its parent is
    // in the same block.
    for (const CTransactionRef& tx : txs) {
        CAmount in = 0;
        bool known = true;
        for (const CTxIn& txin : tx->vin) {
            const std::optional<ModelCoin> mc = FindModelCoin(txin.prevout);
            if (!mc) {
                known = false;
                break;
            }
            in += mc->coin.out.nValue;
        }
        if (known) fees += in - tx->GetValueOut();
    }

    CMutableTransaction cb;
    cb.version = 2;
    cb.vin.resize(1);
    cb.vin[0].prevout.SetNull();
    cb.vin[0].scriptSig = CScript() << height;
    cb.vin[0].scriptSig.insert(cb.vin[0].scriptSig.end(), opts.coinbase_extra.begin(), opts.coinbase_extra.end());
    const CAmount reward = GetBlockSubsidy(height, consensus) + fees;
    const auto n_kinds = static_cast<CAmount>(opts.coinbase_kinds.size());
    if (opts.coinbase_script) {
        cb.vout.emplace_back(reward, *opts.coinbase_script);
    } else {
        for (size_t i = 0; i < opts.coinbase_kinds.size(); ++i) {
            // A reward of 10 over three kinds becomes 4, 3 and 3, so that nothing is lost to the
            // division.
            const CAmount value = reward / n_kinds + (i == 0 ? reward % n_kinds : 0);
            cb.vout.emplace_back(value, ScriptFor(opts.coinbase_kinds[i]));
        }
    }
    const bool segwit = height >= consensus.segwit_height;
    if (segwit) {
        // The commitment output is filled in below, with the reserved value of zeros.
        CScript commitment;
        commitment.resize(MINIMUM_WITNESS_COMMITMENT);
        std::copy(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), commitment.begin());
        cb.vout.emplace_back(0, commitment);
        cb.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    }
    block.vtx.push_back(MakeTransactionRef(cb));
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
    if (segwit) RefreshWitnessCommitment(block);
    if (opts.alter) {
        opts.alter(block);
        if (opts.refresh_commitment && FindWitnessCommitmentIndex(block) >= 0) RefreshWitnessCommitment(block);
    }
    // The payouts are known by their final coinbase id.
    for (uint32_t n = 0; !opts.coinbase_script && !block.vtx.empty() && n < opts.coinbase_kinds.size() && n < block.vtx[0]->vout.size(); ++n) {
        // Recorded even if alter has changed the output; CoinForOutput compares the scripts before
        // it uses the entry.
        m_made[COutPoint{block.vtx[0]->GetHash(), n}] = {opts.coinbase_kinds[n], 0};
    }
    // Without the refresh, a root that alter set or left stale goes into the block as it is.
    if (!opts.alter || opts.refresh_merkle_root) block.hashMerkleRoot = BlockMerkleRoot(block);
    // Runs on while the result of the proof-of-work check is the unwanted one: without fail_pow
    // until a hash meets the target, with it until one misses.
    for (block.nNonce = opts.first_nonce; CheckProofOfWork(block.GetHash(), block.nBits, consensus) == opts.fail_pow; ++block.nNonce) {
    }

    auto shared = std::make_shared<const CBlock>(block);
    const uint256 hash = shared->GetHash();
    ++parent.children;
    BlockRecord& rec = m_blocks[hash];
    rec.block = shared;
    rec.height = height;
    rec.parent = m_tip;
    // Transactions left out of this block lose their pending outputs here, so further spends of
    // those can no longer be built.
    m_pending.clear();
    // An unaltered block must spend coins the model knows; an altered one may be meant to be
    // invalid.
    Apply(rec, /*strict=*/!opts.alter);
    m_tip = hash;
    return shared;
}

void TestChainBuilder::MineEmpty(int n, const BlockOptions& opts)
{
    for (int i = 0; i < n; ++i) Mine({}, opts);
}

// Mines up to a height in a fixed pattern. On a new builder, blocks from height 101 on hold a
// fan-out into the 16 kinds and an in-block child, and those from 121 on also gather the fan-out
// of 20 blocks before, bar one or two outputs. Fan-outs are remembered within one call, so the
// gathering covers those this call has mined.
void MineReferenceChain(TestChainBuilder& b, int height)
{
    const std::vector<OutputKind>& kinds = SpendableKinds();
    const auto n_kinds = static_cast<int>(kinds.size());
    const auto index_of = [&](OutputKind kind) {
        return static_cast<uint32_t>(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
    };
    // Fan-outs by the height that confirmed them, and the in-block child of each.
    std::map<int, CTransactionRef> fanouts, children;
    while (b.TipHeight() < height) {
        const int h = b.TipHeight() + 1;
        BlockOptions opts;
        opts.coinbase_kinds = {kinds[h % n_kinds]};
        std::vector<CTransactionRef> txs;
        if (h > COINBASE_MATURITY) {
            // The coinbase of exactly 100 blocks before, into one output of every kind
            // and a small OP_RETURN.
            std::vector<OutputSpec> outs;
            const std::vector<COutPoint> cb = b.CoinbaseOutputs(h - COINBASE_MATURITY);
            CAmount total = 0;
            for (const COutPoint& p : cb) total += b.FindModelCoin(p)->coin.out.nValue;
            // 10000 is the fee, to which the remainder of the division is added.
            const CAmount each = (total - 10000) / n_kinds;
            for (OutputKind kind : kinds) {
                OutputSpec spec{kind, each};
                // Both this lock and the relative one below have run out when the fan-out is
                // gathered at h + 20.
                if (kind == OutputKind::CLTV) spec.lock = h + 5;
                if (kind == OutputKind::CSV) spec.lock = 10;
                outs.push_back(spec);
            }
            outs.push_back({OutputKind::OP_RETURN, 0, 0, {static_cast<unsigned char>(h), 0x56, 0x4b}});
            CTransactionRef fan = b.Spend(cb, outs);
            // A child in the same block, leaving one of its two outputs for later.
            CTransactionRef child = b.SpendTo({COutPoint{fan->GetHash(), index_of(OutputKind::P2WPKH)}},
                                              {OutputKind::P2PKH, OutputKind::TAPROOT_KEY}, 5000);
            // Parent first: Apply takes the transactions in order, and the child spends the
            // fan-out's P2WPKH output.
            txs = {fan, child};
            fanouts[h] = fan;
            children[h] = child;
        }
        if (fanouts.count(h - 20)) {
            // All but one rotating output of the fan-out of 20 blocks before, and the
            // first output of its child.
            const CTransactionRef& fan = fanouts.at(h - 20);
            std::vector<COutPoint> ins;
            for (int i = 0; i < n_kinds; ++i) {
                // P2WPKH was already spent by the child. At height 121, 121 % 16 = 9 leaves the
                // P2WSH output unspent; at 136 the rotation lands on P2WPKH itself, so no
                // spendable output of that fan-out stays behind.
                if (i == h % n_kinds || kinds[i] == OutputKind::P2WPKH) continue;
                ins.emplace_back(fan->GetHash(), static_cast<uint32_t>(i));
            }
            ins.emplace_back(children.at(h - 20)->GetHash(), 0);
            txs.push_back(b.SpendTo(ins, {OutputKind::P2WPKH, OutputKind::P2SH_MULTISIG}, 20000));
        }
        b.Mine(txs, opts);
    }
}

} // namespace test_chain
