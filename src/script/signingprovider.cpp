/*
 * Answers lookups of scripts, keys, key origins and taproot data, from maps in memory or by
 * passing the question on to other providers, and builds, checks and reverses taproot script
 * trees. The providers share the SigningProvider interface, so GetKeyForDestination works over
 * whichever one it is given. TaprootBuilder takes leaves depth-first through Add, then Finalize,
 * and only then yields spend data, which FlatSigningProvider derives from its stored builders at
 * lookup. InferTaprootTree goes the other way, from control blocks back to leaves.
 */
#include <script/signingprovider.h>

#include <logging.h>
#include <script/interpreter.h>

#include <cassert>
#include <variant>

namespace {
// Constant-initialised, so it is ready before any other static initialiser asks it.
constinit const SigningProvider g_dummy_signing_provider{};
} // namespace

const SigningProvider& DUMMY_SIGNING_PROVIDER = g_dummy_signing_provider;

namespace {
// Writes `value` only on a hit, which is how the getters built on it leave their out-parameter
// alone on a miss. It takes no lock; FillableSigningProvider holds cs_KeyMaps around it.
template <typename M, typename K, typename V>
bool LookupHelper(const M& map, const K& key, V& value)
{
    auto it = map.find(key);
    if (it != map.end()) {
        value = it->second;
        return true;
    }
    return false;
}
} // namespace

// A key id hashes the full key, parity byte included, so an x-only key has to be tried under each
// candidate id. Going through the virtual GetPubKey makes this work for derived providers too.
bool SigningProvider::GetPubKeyByXOnly(const XOnlyPubKey& pubkey, CPubKey& out) const
{
    for (const auto& id : pubkey.GetKeyIDs()) {
        if (GetPubKey(id, out)) return true;
    }
    return false;
}

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return LookupHelper(scripts, scriptid, script); }
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return LookupHelper(pubkeys, keyid, pubkey); }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return LookupHelper(keys, keyid, key); }

bool FlatSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    std::pair<CPubKey, KeyOriginInfo> out;
    if (!LookupHelper(origins, keyid, out)) return false;
    info = std::move(out.second);
    return true;
}

// Reads the stored builder in place, where LookupHelper would copy the whole tree first.
// GetSpendData asserts a complete, finalised builder, so an unfit entry stops the process here and
// not when it was inserted.
bool FlatSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    auto it = tr_trees.find(output_key);
    if (it == tr_trees.end()) return false;
    spenddata = it->second.GetSpendData();
    return true;
}

bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupHelper(tr_trees, output_key, builder);
}

// std::map::merge relinks the nodes themselves, so no key or tree is copied.
FlatSigningProvider& FlatSigningProvider::Merge(FlatSigningProvider&& b)
{
    scripts.merge(b.scripts);
    pubkeys.merge(b.pubkeys);
    keys.merge(b.keys);
    origins.merge(b.origins);
    tr_trees.merge(b.tr_trees);
    return *this;
}

// Uncompressed keys are skipped because they are not standard in version 0 witness spends.
// GetKeyForDestination relies on the stored script to get from a P2SH hash to the key id inside.
void FillableSigningProvider::ImplicitlyLearnRelatedKeyScripts(const CPubKey& pubkey)
{
    if (!pubkey.IsCompressed()) return;
    const CScript script = GetScriptForDestination(WitnessV0KeyHash(pubkey.GetID()));
    mapScripts[CScriptID(script)] = script;
}

// Takes no lock itself: GetKey locks for its own lookup and hands back a copy, from which the
// public key is then computed.
bool FillableSigningProvider::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    CKey key;
    if (!GetKey(address, key)) return false;
    vchPubKeyOut = key.GetPubKey();
    return true;
}

// Both maps change under one hold of the lock, so no other thread finds the key without its
// learned script. The id comes from `pubkey`, while GetPubKey recomputes from `key`, so callers
// must pass a matching pair.
bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    mapKeys[pubkey.GetID()] = key;
    ImplicitlyLearnRelatedKeyScripts(pubkey);
    return true;
}

bool FillableSigningProvider::HaveKey(const CKeyID& address) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return mapKeys.count(address) > 0;
}

std::set<CKeyID> FillableSigningProvider::GetKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    std::set<CKeyID> out;
    for (const auto& [id, key] : mapKeys) out.insert(id);
    return out;
}

bool FillableSigningProvider::GetKey(const CKeyID& address, CKey& keyOut) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return LookupHelper(mapKeys, address, keyOut);
}

// A script of exactly MAX_SCRIPT_ELEMENT_SIZE bytes still passes. A longer one could never be
// spent through P2SH, where the redeem script is pushed as one stack element.
bool FillableSigningProvider::AddCScript(const CScript& redeemScript)
{
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogMessage(VLLog::Level::Error, "FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    mapScripts[CScriptID(redeemScript)] = redeemScript;
    return true;
}

bool FillableSigningProvider::HaveCScript(const CScriptID& hash) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return mapScripts.count(hash) > 0;
}

std::set<CScriptID> FillableSigningProvider::GetCScripts() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    std::set<CScriptID> out;
    for (const auto& [id, script] : mapScripts) out.insert(id);
    return out;
}

bool FillableSigningProvider::GetCScript(const CScriptID& hash, CScript& redeemScriptOut) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return LookupHelper(mapScripts, hash, redeemScriptOut);
}

// Checked here because the getters dereference m_provider without a test. HaveKey and HaveCScript
// are not forwarded and keep the base class's false.
HidingSigningProvider::HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
    : m_hide_secret(hide_secret), m_hide_origin(hide_origin), m_provider(provider)
{
    assert(m_provider != nullptr);
}

bool HidingSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return m_provider->GetCScript(scriptid, script); }
bool HidingSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return m_provider->GetPubKey(keyid, pubkey); }

bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    if (m_hide_secret) return false;
    return m_provider->GetKey(keyid, key);
}

bool HidingSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    if (m_hide_origin) return false;
    return m_provider->GetKeyOrigin(keyid, info);
}

// Neither hiding flag affects the taproot lookups; internal keys and scripts pass through.
bool HidingSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return m_provider->GetTaprootSpendData(output_key, spenddata);
}

bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->GetTaprootBuilder(output_key, builder);
}

// Takes ownership. The pointer must not be null, since FirstAnswer dereferences each entry it
// reaches.
void MultiSigningProvider::AddProvider(std::unique_ptr<SigningProvider> provider)
{
    m_providers.push_back(std::move(provider));
}

// The lambda captures the out-parameter by reference, so the provider that answers writes straight
// into the caller's object.
bool MultiSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetCScript(scriptid, script); });
}

bool MultiSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetPubKey(keyid, pubkey); });
}

bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetKey(keyid, key); });
}

bool MultiSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetKeyOrigin(keyid, info); });
}

// Answers are not merged: if two providers each know part of the spend data, the first one's part
// is the result.
bool MultiSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetTaprootSpendData(output_key, spenddata); });
}

bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return FirstAnswer([&](const SigningProvider& p) { return p.GetTaprootBuilder(output_key, builder); });
}

// Key hashes carry the id themselves, a script hash needs its script from the store, and a taproot
// output needs its spend data. Other destinations, such as a witness script hash, end at the zero
// id.
CKeyID GetKeyForDestination(const SigningProvider& store, const CTxDestination& dest)
{
    if (const auto* pkh = std::get_if<PKHash>(&dest)) return ToKeyID(*pkh);
    if (const auto* wpkh = std::get_if<WitnessV0KeyHash>(&dest)) return ToKeyID(*wpkh);
    if (const auto* sh = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        // Only P2SH around P2WPKH is followed; a P2SH multisig gives the zero id even when its
        // script is known.
        if (store.GetCScript(ToScriptID(*sh), script) && ExtractDestination(script, inner)) {
            if (const auto* inner_wpkh = std::get_if<WitnessV0KeyHash>(&inner)) return ToKeyID(*inner_wpkh);
        }
        return CKeyID();
    }
    if (const auto* tr = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendData spenddata;
        CPubKey pub;
        // A script tree would add ways to spend besides the key, so a non-null merkle root rules
        // the output out. The key looked up is the internal one, not the tweaked output key.
        if (store.GetTaprootSpendData(*tr, spenddata) && !spenddata.internal_key.IsNull() &&
            spenddata.merkle_root.IsNull() && store.GetPubKeyByXOnly(spenddata.internal_key, pub)) {
            return pub.GetID();
        }
    }
    return CKeyID();
}

// `other` is taken by value, so set entries can be moved out of it without touching the caller's
// object.
void TaprootSpendData::Merge(TaprootSpendData other)
{
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [key, control_blocks] : other.scripts) {
        scripts[key].merge(control_blocks);
    }
}

// Each tracked leaf gains the opposite side's hash, appended, so branches grow from leaf to root.
// Insert passes the newer subtree as `first`: leaves A, B, C at depths 1, 2, 2 end up in the order
// C, B, A. The parent hash is unaffected, since tapbranch hashing sorts its two inputs.
TaprootBuilder::NodeInfo TaprootBuilder::Combine(NodeInfo&& first, NodeInfo&& second)
{
    NodeInfo ret;
    ret.leaves.reserve(first.leaves.size() + second.leaves.size());
    for (auto& leaf : first.leaves) {
        leaf.merkle_branch.push_back(second.hash);
        ret.leaves.push_back(std::move(leaf));
    }
    for (auto& leaf : second.leaves) {
        leaf.merkle_branch.push_back(first.hash);
        ret.leaves.push_back(std::move(leaf));
    }
    ret.hash = ComputeTapbranchHash(first.hash, second.hash);
    return ret;
}

// A finished subtree waits in m_branch at its depth until its sibling arrives, then the two fold
// into a node one level up. With depths 1, 2, 2, A waits at 1 and B at 2; C joins B, the result
// joins A, and the root lands at 0.
void TaprootBuilder::Insert(NodeInfo&& node, int depth)
{
    assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A shallower leaf while a deeper subtree is still open cannot be placed.
    if (m_branch.size() > static_cast<size_t>(depth) + 1) {
        m_valid = false;
        return;
    }
    if (!m_valid) return;
    // The check above leaves m_branch at most depth + 1 long, so a filled slot at `depth` is the
    // last one and pop_back removes exactly that.
    while (m_branch.size() > static_cast<size_t>(depth) && m_branch[depth].has_value()) {
        node = Combine(std::move(node), std::move(*m_branch[depth]));
        m_branch.pop_back();
        if (depth == 0) {
            m_valid = false; // a second root
            return;
        }
        --depth;
    }
    if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(static_cast<size_t>(depth) + 1);
    assert(!m_branch[depth].has_value());
    m_branch[depth] = std::move(node);
}

// Same folding as TaprootBuilder::Insert with a bit in place of each subtree, so the two must be
// changed together. A depth out of range gives false here instead of an assertion, and is refused
// before it can serve as an index.
bool TaprootDepthCheck::Add(int depth)
{
    if (!m_valid) return false;
    if (depth < 0 || static_cast<size_t>(depth) > TAPROOT_CONTROL_MAX_NODE_COUNT || m_branch.size() > static_cast<size_t>(depth) + 1) {
        m_valid = false;
        return false;
    }
    while (m_branch.size() > static_cast<size_t>(depth) && m_branch[depth]) {
        m_branch.pop_back();
        if (depth == 0) {
            m_valid = false; // a second root
            return false;
        }
        --depth;
    }
    if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(static_cast<size_t>(depth) + 1);
    assert(!m_branch[depth]);
    m_branch[depth] = true;
    return true;
}

// Placing every depth is not enough: {1} is accepted but leaves the root open, so IsComplete
// decides. {1, 2, 2} is a tree, {2, 1} and {0, 0} fail at their second depth, and an empty list
// passes.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    TaprootDepthCheck check;
    for (int depth : depths) {
        if (!check.Add(depth)) return false;
    }
    return check.IsComplete();
}

// With `track` false the leaf still counts in the hashes, but GetSpendData and GetTreeTuples will
// not list it. On an invalid builder the call does nothing, so a chain of calls can be judged once
// at its end.
TaprootBuilder& TaprootBuilder::Add(int depth, Span<const unsigned char> script, int leaf_version, bool track)
{
    assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!IsValid()) return *this;
    NodeInfo node;
    node.hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_version), script);
    if (track) node.leaves.push_back(LeafRecord{std::vector<unsigned char>(script.begin(), script.end()), leaf_version, {}});
    Insert(std::move(node), depth);
    return *this;
}

// Without leaves the tweak commits to no merkle root, which gives a key-path-only output. The
// output key reflects the tree as it stands now, so all leaves must be added before.
TaprootBuilder& TaprootBuilder::Finalize(const XOnlyPubKey& internal_key)
{
    assert(IsComplete());
    m_internal_key = internal_key;
    auto ret = m_internal_key.CreateTapTweak(m_branch.empty() ? nullptr : &m_branch[0]->hash);
    assert(ret.has_value());
    std::tie(m_output_key, m_parity) = *ret;
    return *this;
}

WitnessV1Taproot TaprootBuilder::GetOutput() { return WitnessV1Taproot{m_output_key}; }

TaprootSpendData TaprootBuilder::GetSpendData() const
{
    assert(IsComplete());
    // Only Finalize sets the output key, from a tweak that succeeded and so is a valid point;
    // a non-null key is therefore the full validity test without its square root, which
    // would otherwise be paid on every signing lookup.
    assert(!m_output_key.IsNull());
    TaprootSpendData spd;
    spd.internal_key = m_internal_key;
    if (m_branch.empty()) return spd;
    spd.merkle_root = m_branch[0]->hash;
    for (const auto& leaf : m_branch[0]->leaves) {
        std::vector<unsigned char> control;
        // One byte of version and parity, the 32-byte internal key, then 32 bytes per level: a
        // leaf at depth 2 takes 33 + 2 * 32 = 97 bytes. The mask keeps the version's lowest bit
        // clear for the parity, so 0xc0 with odd parity becomes 0xc1.
        control.reserve(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
        control.push_back(static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0)));
        control.insert(control.end(), m_internal_key.begin(), m_internal_key.end());
        for (const auto& h : leaf.merkle_branch) control.insert(control.end(), h.begin(), h.end());
        spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control));
    }
    return spd;
}

// A leaf's depth is the length of its branch. Finalize is not needed, as no key is involved.
std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::GetTreeTuples() const
{
    assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.empty()) return tuples;
    for (const auto& leaf : m_branch[0]->leaves) {
        assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version), leaf.script);
    }
    return tuples;
}

namespace {
/** A node of the tree that InferTaprootTree rebuilds; children are owned, freed with the root. */
struct InferTreeNode {
    uint256 hash; //!< all zero while unknown
    std::unique_ptr<InferTreeNode> sub[2];
    // Points at a key inside spenddata.scripts, so that map must outlive the node.
    const std::pair<std::vector<unsigned char>, int>* leaf = nullptr;
    // Set once a control block has shown what the node is; `inner` means nothing before.
    bool explored = false;
    bool inner = false;
    // Used by the final walk only.
    bool done = false;
};
} // namespace

// The first pass replays each control block that proves its leaf from the root down, growing a
// tree; the second walks that tree and emits its leaves. Records that prove nothing are skipped,
// while contradicting proofs end the search.
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> InferTaprootTree(const TaprootSpendData& spenddata, const XOnlyPubKey& output)
{
    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    auto tweak = spenddata.internal_key.CreateTapTweak(spenddata.merkle_root.IsNull() ? nullptr : &spenddata.merkle_root);
    // Ties the data to this output; otherwise a consistent tree for another key would be accepted.
    if (!tweak || tweak->first != output) return std::nullopt;
    // Key path only: an empty list is a valid answer, unlike nullopt.
    if (spenddata.merkle_root.IsNull()) return ret;

    InferTreeNode root;
    root.hash = spenddata.merkle_root;
    for (const auto& [key, control_blocks] : spenddata.scripts) {
        const auto& [script, leaf_version] = key;
        for (const auto& control : control_blocks) {
            if ((leaf_version & ~TAPROOT_LEAF_MASK) != 0) continue;
            // Comes before control[0] is read, so an empty control block is never indexed.
            if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
                (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) continue;
            if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) continue;
            const uint256 leaf_hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_version), script);
            if (ComputeTaprootMerkleRoot(control, leaf_hash) != spenddata.merkle_root) continue;

            const size_t levels = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
            InferTreeNode* node = &root;
            for (size_t depth = 0; depth < levels; ++depth) {
                if (node->explored && !node->inner) return std::nullopt; // the path runs through a known leaf
                // Control blocks list siblings from the leaf upwards, but the descent starts at
                // the root, so they are read from the back: with two levels, depth 0 takes the
                // second hash and depth 1 the first.
                const size_t offset = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (levels - 1 - depth);
                const uint256 h{Span<const unsigned char>(control.data() + offset, TAPROOT_CONTROL_NODE_SIZE)};
                if (!node->sub[0]) {
                    node->explored = true;
                    node->inner = true;
                    node->sub[0] = std::make_unique<InferTreeNode>();
                    node->sub[1] = std::make_unique<InferTreeNode>();
                    node->sub[1]->hash = h;
                    node = node->sub[0].get();
                } else {
                    InferTreeNode* next = nullptr;
                    for (int i = 0; i < 2; ++i) {
                        InferTreeNode& child = *node->sub[i];
                        const InferTreeNode& other = *node->sub[1 - i];
                        // `h` belongs to the sibling, so the path enters the other child. A child
                        // of unknown hash takes `h` unless its partner already has it. If A at
                        // depth 1 came first, sub[0] is A and sub[1] holds the hash of (B, C); B's
                        // path then brings A's hash, matches sub[0] and enters sub[1].
                        if (child.hash == h || (child.hash.IsNull() && other.hash != h)) {
                            child.hash = h;
                            next = node->sub[1 - i].get();
                            break;
                        }
                    }
                    if (next == nullptr) return std::nullopt; // conflicting paths
                    node = next;
                }
            }
            if (node->sub[0]) return std::nullopt; // a leaf over a known inner node
            node->explored = true;
            node->inner = false;
            node->leaf = &key;
            node->hash = leaf_hash;
        }
    }

    // The stack's size minus one is the depth of the node on top, so a lone leaf at the root is
    // emitted with depth 0.
    std::vector<InferTreeNode*> stack{&root};
    while (!stack.empty()) {
        InferTreeNode& node = *stack.back();
        if (!node.explored) return std::nullopt; // a subtree no control block reached
        if (!node.inner) {
            ret.emplace_back(static_cast<int>(stack.size()) - 1, node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
        } else if (node.sub[0]->done && !node.sub[1]->done && !node.sub[1]->explored && !node.sub[1]->hash.IsNull() &&
                   (ComputeTapbranchHash(node.sub[1]->hash, node.sub[1]->hash) == node.hash || node.sub[0]->hash == node.sub[1]->hash)) {
            // Both subtrees are identical and only the first was reached: walk it again. The
            // node's own hash is unknown when no control block passed its sibling (the first
            // child of a twin that was itself never reached), so the first child's hash, known
            // once it is walked, is compared too.
            node.sub[0]->done = false;
            node.sub[1]->done = true;
        } else if (node.sub[0]->done && node.sub[1]->done) {
            // Cleared so that a second walk of this subtree, for an identical twin higher up,
            // visits the children again.
            node.sub[0]->done = false;
            node.sub[1]->done = false;
            node.done = true;
            // The parent's twin test compares its children's hashes, so this must be filled in
            // before the node leaves the stack.
            if (node.hash.IsNull()) node.hash = ComputeTapbranchHash(node.sub[0]->hash, node.sub[1]->hash);
            stack.pop_back();
        } else if (!node.sub[0]->done) {
            stack.push_back(node.sub[0].get());
        } else {
            stack.push_back(node.sub[1].get());
        }
    }
    return ret;
}
