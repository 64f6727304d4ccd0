#ifndef VORLENT_SCRIPT_SIGNINGPROVIDER_H
#define VORLENT_SCRIPT_SIGNINGPROVIDER_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <span.h>
#include <sync.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

/** Byte strings ordered by length first, then bytewise: the order of control blocks. */
struct ShortestFirstBytesLess {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** What a signer needs to spend a taproot output. */
struct TaprootSpendData {
    /** All zero when unknown. */
    XOnlyPubKey internal_key;
    /** All zero for a key-path-only output, or when unknown. */
    uint256 merkle_root;
    /** (leaf script, leaf version) to the control blocks that prove it, shortest first. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestFirstBytesLess>> scripts;

    /** Fills what this side lacks; conflicting non-zero keys or roots are not detected. */
    void Merge(TaprootSpendData other);
};

/** Whether leaf depths, given one at a time depth-first, form exactly one tree: a few bytes
 *  whatever the leaf count, where a builder keeps every leaf. */
class TaprootDepthCheck
{
    /** Entry d: a finished subtree rooted at depth d waits for its sibling. */
    std::vector<bool> m_branch;
    bool m_valid = true;

public:
    /** Any int is allowed; false from the first depth that cannot be placed. */
    bool Add(int depth);
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0])); }
};

/**
 * Builds a taproot script tree from leaves given depth-first with their depths, and the
 * output key and control blocks from it. A sequence that cannot be a tree makes the builder
 * invalid for good; the caller checks IsComplete before Finalize.
 */
class TaprootBuilder
{
public:
    struct LeafRecord {
        std::vector<unsigned char> script;
        int leaf_version;
        /** Sibling hashes from the leaf up to the root, the leaf's own sibling first. */
        std::vector<uint256> merkle_branch;
        bool operator==(const LeafRecord&) const = default;
    };

    struct NodeInfo {
        uint256 hash;
        /** Tracked leaves below this node. */
        std::vector<LeafRecord> leaves;
        bool operator==(const NodeInfo&) const = default;
    };

private:
    bool m_valid = true;
    /** Entry d: a finished subtree rooted at depth d that waits for its sibling. */
    std::vector<std::optional<NodeInfo>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_parity = false;

    static NodeInfo Combine(NodeInfo&& first, NodeInfo&& second);
    void Insert(NodeInfo&& node, int depth);

public:
    /** A depth outside 0..128 or a leaf version outside the mask is a caller error (assertion). */
    TaprootBuilder& Add(int depth, Span<const unsigned char> script, int leaf_version, bool track = true);
    /** Whether leaves at these depths, in this order, form exactly one tree; any int is allowed. */
    static bool ValidDepths(const std::vector<int>& depths);
    bool IsValid() const { return m_valid; }
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    TaprootBuilder& Finalize(const XOnlyPubKey& internal_key);
    WitnessV1Taproot GetOutput();
    /** Requires a complete, finalised builder. */
    TaprootSpendData GetSpendData() const;
    /** (depth, leaf version, script) of every tracked leaf, in leaf order; requires IsComplete. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> GetTreeTuples() const;
    /** The whole state alike, every tracked leaf's branch included. */
    bool operator==(const TaprootBuilder&) const = default;

    /** The whole state, so that a stored builder comes back without its hashes and tweak
     *  being computed again. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>((m_valid ? 1 : 0) | (m_parity ? 2 : 0)) << m_internal_key << m_output_key;
        WriteCompactSize(s, m_branch.size());
        for (const std::optional<NodeInfo>& node : m_branch) {
            s << node.has_value();
            if (!node) continue;
            s << node->hash;
            WriteCompactSize(s, node->leaves.size());
            // Add keeps leaf versions within the mask's byte.
            for (const LeafRecord& leaf : node->leaves) s << leaf.script << static_cast<uint8_t>(leaf.leaf_version) << leaf.merkle_branch;
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t flags;
        s >> flags >> m_internal_key >> m_output_key;
        m_valid = flags & 1;
        m_parity = flags & 2;
        m_branch.resize(ReadCompactSize(s));
        for (std::optional<NodeInfo>& node : m_branch) {
            bool present;
            s >> present;
            if (!present) {
                node.reset();
                continue;
            }
            node.emplace();
            s >> node->hash;
            node->leaves.resize(ReadCompactSize(s));
            for (LeafRecord& leaf : node->leaves) {
                uint8_t leaf_version;
                s >> leaf.script >> leaf_version >> leaf.merkle_branch;
                leaf.leaf_version = leaf_version;
            }
        }
    }
};

/**
 * The leaves (depth, script, leaf version) of the one tree that the spend data proves for
 * the output key, depth first; nothing when the data is inconsistent or incomplete.
 */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output);

/** Answers a signer's questions about scripts and keys. Every answer defaults to false; an
 *  out-parameter is written only on true. */
class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& scriptid, CScript& script) const { return false; }
    virtual bool HaveCScript(const CScriptID& scriptid) const { return false; }
    virtual bool GetPubKey(const CKeyID& address, CPubKey& pubkey) const { return false; }
    virtual bool GetKey(const CKeyID& address, CKey& key) const { return false; }
    virtual bool HaveKey(const CKeyID& address) const { return false; }
    virtual bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const { return false; }
    virtual bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const { return false; }
    virtual bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const { return false; }

    /** The full key of either parity whose x the argument is, even y asked first. */
    bool GetPubKeyByXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const;
};

/** A provider that knows nothing, for callers that have none. */
extern const SigningProvider& DUMMY_SIGNING_PROVIDER;

/** Plain maps, merged freely. HaveKey and HaveCScript stay false; use the getters. */
class FlatSigningProvider final : public SigningProvider
{
public:
    std::map<CScriptID, CScript> scripts;
    std::map<CKeyID, CPubKey> pubkeys;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins;
    std::map<CKeyID, CKey> keys;
    /** Only complete, finalised builders, by output key. */
    std::map<XOnlyPubKey, TaprootBuilder> tr_trees;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;

    /** Moves over every entry whose key is new here; colliding entries stay in `b`. */
    FlatSigningProvider& Merge(FlatSigningProvider&& b);
};

/** A locked store of private keys and scripts that only grows; safe to share between threads. */
class FillableSigningProvider : public SigningProvider
{
protected:
    using KeyMap = std::map<CKeyID, CKey>;
    using ScriptMap = std::map<CScriptID, CScript>;

    KeyMap mapKeys GUARDED_BY(cs_KeyMaps);
    ScriptMap mapScripts GUARDED_BY(cs_KeyMaps);

public:
    /** Recursive: derived key stores take it again in their own operations. */
    mutable RecursiveMutex cs_KeyMaps;

protected:
    /** Learns the P2WPKH script of a compressed key, so its P2SH-wrapped form is solvable. */
    void ImplicitlyLearnRelatedKeyScripts(const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);

public:
    bool GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const override;
    bool HaveCScript(const CScriptID& hash) const override;
    /** The public key of a held private key (through GetKey, so a derived key source serves). */
    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    bool HaveKey(const CKeyID& address) const override;
    /** Does not check that key and pubkey belong together. */
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddKey(const CKey& key) { return AddKeyPubKey(key, key.GetPubKey()); }
    virtual std::set<CKeyID> GetKeys() const;
    /** False, with a log line, for a script longer than a stack element may be. */
    virtual bool AddCScript(const CScript& redeemScript);
    virtual std::set<CScriptID> GetCScripts() const;
};

/** Hides the private keys and/or key origins of a borrowed provider, which must outlive it. */
class HidingSigningProvider : public SigningProvider
{
private:
    const bool m_hide_secret;
    const bool m_hide_origin;
    const SigningProvider* m_provider;

public:
    /** `provider` must not be null. */
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin);
    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
};

/** Asks its owned providers in the order they were added; the first true answer wins. */
class MultiSigningProvider : public SigningProvider
{
private:
    std::vector<std::unique_ptr<SigningProvider>> m_providers;

    template <typename Ask>
    bool FirstAnswer(Ask&& ask) const
    {
        for (const auto& provider : m_providers) {
            if (ask(*provider)) return true;
        }
        return false;
    }

public:
    void AddProvider(std::unique_ptr<SigningProvider> provider);

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
};

/** The id of the single key behind a destination, or the zero id when there is none. */
CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest);

#endif // VORLENT_SCRIPT_SIGNINGPROVIDER_H
