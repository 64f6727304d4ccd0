#ifndef VORLENT_PSVT_H
#define VORLENT_PSVT_H

// Partially signed transactions: one unsigned transaction with what its updaters, signers and
// finalisers need, in a byte format exchanged with users, other wallets and signing devices.
// Every byte of it is untrusted: reading stops at the first broken rule with a StreamError
// naming it, and no read reserves memory ahead of the data that actually arrived.

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <span.h>
#include <streams.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

/** The five bytes every PSVT starts with. */
static constexpr uint8_t PSVT_MAGIC_BYTES[5] = {'p', 's', 'v', 't', 0xff};

static constexpr uint8_t PSVT_GLOBAL_UNSIGNED_TX = 0x00;
static constexpr uint8_t PSVT_GLOBAL_XPUB = 0x01;
static constexpr uint8_t PSVT_GLOBAL_VERSION = 0xFB;
static constexpr uint8_t PSVT_GLOBAL_PROPRIETARY = 0xFC;

static constexpr uint8_t PSVT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSVT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSVT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSVT_IN_SIGHASH = 0x03;
static constexpr uint8_t PSVT_IN_REDEEMSCRIPT = 0x04;
static constexpr uint8_t PSVT_IN_WITNESSSCRIPT = 0x05;
static constexpr uint8_t PSVT_IN_VIP32_DERIVATION = 0x06;
static constexpr uint8_t PSVT_IN_SCRIPTSIG = 0x07;
static constexpr uint8_t PSVT_IN_SCRIPTWITNESS = 0x08;
static constexpr uint8_t PSVT_IN_RIPEMD160 = 0x0A;
static constexpr uint8_t PSVT_IN_SHA256 = 0x0B;
static constexpr uint8_t PSVT_IN_HASH160 = 0x0C;
static constexpr uint8_t PSVT_IN_HASH256 = 0x0D;
static constexpr uint8_t PSVT_IN_TAP_KEY_SIG = 0x13;
static constexpr uint8_t PSVT_IN_TAP_SCRIPT_SIG = 0x14;
static constexpr uint8_t PSVT_IN_TAP_LEAF_SCRIPT = 0x15;
static constexpr uint8_t PSVT_IN_TAP_VIP32_DERIVATION = 0x16;
static constexpr uint8_t PSVT_IN_TAP_INTERNAL_KEY = 0x17;
static constexpr uint8_t PSVT_IN_TAP_MERKLE_ROOT = 0x18;
static constexpr uint8_t PSVT_IN_PROPRIETARY = 0xFC;

static constexpr uint8_t PSVT_OUT_REDEEMSCRIPT = 0x00;
static constexpr uint8_t PSVT_OUT_WITNESSSCRIPT = 0x01;
static constexpr uint8_t PSVT_OUT_VIP32_DERIVATION = 0x02;
static constexpr uint8_t PSVT_OUT_TAP_INTERNAL_KEY = 0x05;
static constexpr uint8_t PSVT_OUT_TAP_TREE = 0x06;
static constexpr uint8_t PSVT_OUT_TAP_VIP32_DERIVATION = 0x07;
static constexpr uint8_t PSVT_OUT_PROPRIETARY = 0xFC;

/** The separator that ends every map. */
static constexpr uint8_t PSVT_SEPARATOR = 0x00;

/** The highest format version this code reads and writes. */
static constexpr uint32_t PSVT_HIGHEST_VERSION = 0;

/** A record of type 0xFC. Equal and ordered by its whole key alone; subtype and identifier are read from it. */
struct PSVTProprietary {
    uint64_t subtype{0};
    std::vector<unsigned char> identifier;
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;

    friend bool operator<(const PSVTProprietary& a, const PSVTProprietary& b) { return a.key < b.key; }
    friend bool operator==(const PSVTProprietary& a, const PSVTProprietary& b) { return a.key == b.key; }
};

/** X-only keys with the leaves they appear in and their origin. */
using TaprootVip32Derivs = std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>>;

/** What a PSVT knows about one input. */
struct PSVTInput {
    CTransactionRef non_witness_utxo;
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_script_sig;
    CScriptWitness final_script_witness;
    std::map<CPubKey, KeyOriginInfo> vip32_derivs;
    std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> partial_signatures;
    std::map<uint160, std::vector<unsigned char>> ripemd160_preimages;
    std::map<uint256, std::vector<unsigned char>> sha256_preimages;
    std::map<uint160, std::vector<unsigned char>> hash160_preimages;
    std::map<uint256, std::vector<unsigned char>> hash256_preimages;
    std::vector<unsigned char> taproot_key_path_sig;
    std::map<std::pair<XOnlyPubKey, uint256>, std::vector<unsigned char>> taproot_script_path_sigs;
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestFirstBytesLess>> taproot_scripts;
    TaprootVip32Derivs taproot_vip32_derivs;
    XOnlyPubKey taproot_internal_key;
    uint256 taproot_merkle_root;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSVTProprietary> proprietary;
    std::optional<int> sighash;

    /** A finalised input hands over its final scripts alone, marking the data complete. */
    void FillSignatureData(SignatureData& sigdata) const;
    /** Complete data replaces the signing material by final scripts; otherwise it adds what is new. */
    void FromSignatureData(const SignatureData& sigdata);
    /** Takes from `other` what this side lacks; this side wins on equal keys. */
    void Merge(const PSVTInput& other);

    /** A finalised input writes only its spent output, final scripts, proprietary and unknown records. */
    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

/**
 * The leaves of an output's script tree, depth-first, each a depth, a leaf version and a
 * script. They are kept as the record's value holds them, one byte string for the whole
 * tree, so that a tree from outside costs its own size whatever its leaf count (a vector per
 * leaf costs ten times the smallest leaf's three bytes); a leaf is decoded when visited.
 */
class PSVTTaprootTree
{
public:
    struct Leaf {
        uint8_t depth;
        uint8_t leaf_version;
        /** Inside the tree: valid while the tree is unchanged. */
        Span<const unsigned char> script;
    };
    using LeafTuple = std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>;

    class const_iterator
    {
        const unsigned char* m_pos{nullptr};

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Leaf;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Leaf;

        const_iterator() = default;
        explicit const_iterator(const unsigned char* pos) : m_pos{pos} {}
        Leaf operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int)
        {
            const_iterator was{*this};
            ++*this;
            return was;
        }
        bool operator==(const const_iterator&) const = default;
    };

    PSVTTaprootTree() = default;
    PSVTTaprootTree(std::initializer_list<LeafTuple> leaves) : PSVTTaprootTree{std::vector<LeafTuple>{leaves}} {}
    explicit PSVTTaprootTree(const std::vector<LeafTuple>& leaves);

    /** Appends a leaf; depth and version are not checked here (a read tree was). */
    void push_back(uint8_t depth, uint8_t leaf_version, Span<const unsigned char> script);

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const_iterator begin() const { return const_iterator{m_bytes.data()}; }
    const_iterator end() const { return const_iterator{m_bytes.data() + m_bytes.size()}; }
    bool operator==(const PSVTTaprootTree&) const = default;

    /** The record's value: the leaves' encodings behind their total length. */
    void Serialize(DataStream& s) const;
    /** A tree value with every check of the record; the stream's bytes are copied once. */
    void Unserialize(DataStream& s);

private:
    std::vector<unsigned char> m_bytes;
    size_t m_count{0};
};

/** What a PSVT knows about one output. */
struct PSVTOutput {
    CScript redeem_script;
    CScript witness_script;
    std::map<CPubKey, KeyOriginInfo> vip32_derivs;
    XOnlyPubKey taproot_internal_key;
    PSVTTaprootTree taproot_tree;
    TaprootVip32Derivs taproot_vip32_derivs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::set<PSVTProprietary> proprietary;

    /** A stored tree must be complete (a read one always is): an incomplete one is a caller error. */
    void FillSignatureData(SignatureData& sigdata) const;
    void FromSignatureData(const SignatureData& sigdata);
    void Merge(const PSVTOutput& other);

    void Serialize(DataStream& s) const;
    void Unserialize(DataStream& s);
};

/** A partially signed transaction. Not thread-safe: callers serialise access to one object. */
struct PartiallySignedTransaction {
    std::optional<CMutableTransaction> tx;
    /** Global extended keys grouped by their origin. */
    std::map<KeyOriginInfo, std::set<CExtPubKey>> global_xpubs;
    std::vector<PSVTInput> inputs;
    std::vector<PSVTOutput> outputs;
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> unknown;
    std::optional<uint32_t> psvt_version;
    std::set<PSVTProprietary> proprietary;

    PartiallySignedTransaction() = default;
    /** One empty record per input and output; the transaction's scripts are taken as they are. */
    explicit PartiallySignedTransaction(const CMutableTransaction& tx);

    uint32_t GetVersion() const;

    /** False, changing nothing, unless both unsigned transactions have the same txid. */
    [[nodiscard]] bool Merge(const PartiallySignedTransaction& other);
    /** False for an input equal to one already present (the witness is not compared); else
     *  clears the signatures and final scripts of `psvtin` and appends both. */
    bool AddInput(const CTxIn& txin, PSVTInput& psvtin);
    bool AddOutput(const CTxOut& txout, const PSVTOutput& psvtout);
    /** The output an input spends: the previous transaction decides whenever present. The
     *  index must be a valid input index. */
    bool GetInputUTXO(CTxOut& utxo, int input_index) const;

    /** Requires `tx`. Throws StreamError("Invalid CPubKey being serialized") for a derivation
     *  under a key with an invalid header. */
    void Serialize(DataStream& s) const;
    /** Throws a StreamError on the first broken rule; the object is then to be discarded. */
    void Unserialize(DataStream& s);
};

/** The roles a PSVT passes through; other code reports the next one it needs. */
enum class PSVTRole {
    CREATOR,
    UPDATER,
    SIGNER,
    FINALIZER,
    EXTRACTOR
};

std::string PSVTRoleName(PSVTRole role);

/** Whether the input has a final scriptSig or witness. */
bool PSVTInputSigned(const PSVTInput& input);

size_t CountPSVTUnsignedInputs(const PartiallySignedTransaction& psvt);

/** Whether the input's final scripts verify against the output it spends; the index must be
 *  below the number of inputs. `txdata` may be null. */
bool PSVTInputSignedAndVerified(const PartiallySignedTransaction& psvt, unsigned int input_index, const PrecomputedTransactionData* txdata);

/** The precomputed data of `tx`, with the spent outputs when every input's is known. */
PrecomputedTransactionData PrecomputePSVTData(const PartiallySignedTransaction& psvt);

/**
 * Signs one input as far as the provider allows and, with `finalize`, turns a complete set
 * into final scripts. Without `txdata` placeholder signatures are made. Throws
 * std::out_of_range for an index past the inputs.
 */
bool SignPSVTInput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index, const PrecomputedTransactionData* txdata, int sighash = SIGHASH_ALL, SignatureData* out_sigdata = nullptr, bool finalize = true);

/** Adds to output `index` the scripts, key origins and taproot data the provider knows; no
 *  key is used. Requires `tx`; throws std::out_of_range for an index past the outputs. */
void UpdatePSVTOutput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index);

/** Drops the previous transactions when every input spends a witness v1+ output given by its
 *  spent-output record and the hash type does not sign this input alone. */
void RemoveUnnecessaryTransactions(PartiallySignedTransaction& psvt, const int& sighash_type);

/** Finalises every input it can; true only if all are. */
bool FinalizePSVT(PartiallySignedTransaction& psvt);

/** Finalises and, only when every input is final, writes the network transaction to `result`. */
bool FinalizeAndExtractPSVT(PartiallySignedTransaction& psvt, CMutableTransaction& result);

/** `out` becomes the first PSVT with each following one merged in; false at the first that
 *  does not match, with the merges done so far. `psvts` must not be empty. */
[[nodiscard]] bool CombinePSVTs(PartiallySignedTransaction& out, std::vector<PartiallySignedTransaction> psvts);

/** Reads a whole PSVT; on failure `error` holds the reason and `psvt` is left as it was. */
[[nodiscard]] bool DecodeRawPSVT(PartiallySignedTransaction& psvt, Span<const std::byte> data, std::string& error);
[[nodiscard]] bool DecodeBase64PSVT(PartiallySignedTransaction& psvt, const std::string& base64_text, std::string& error);

#endif // VORLENT_PSVT_H
