/*
 * Turns descriptor text into a tree of script nodes and key providers, expands that tree into
 * output scripts at a position, and rebuilds a descriptor from a script. Parse strips the
 * checksum, then ParseScript tries the function families in turn and falls back to miniscript;
 * InferScript goes the other way with what a signing provider knows. ExpandHelper in
 * DescriptorImpl collects keys from the providers and scripts from the sub-nodes before it calls
 * the node's MakeScripts. The key index counted up while parsing ties a provider to its entries in
 * DescriptorCache, so it must follow the order of the text. The tree itself keeps public keys;
 * private ones go into a FlatSigningProvider and are looked up again for private texts and
 * hardened derivation.
 */
#include <script/descriptor.h>

#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/interpreter.h>
#include <script/keyorigin.h>
#include <script/miniscript.h>
#include <script/parsing.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/polymod.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/vip32.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>

namespace {

////////////////////////////////////////////////////////////////////////////
// Checksum
////////////////////////////////////////////////////////////////////////////

// The 95 printable characters, ordered so that the characters most often typed in
// descriptors share a group (the group is p >> 5, the symbol p & 31). Typos within a group
// change one symbol; the base-3 group digits catch the rest.
constexpr std::string_view CHECKSUM_INPUT_CHARSET{
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "};

// Indexed by a five-bit value, so it must hold exactly 32 characters; changing their order changes
// the checksum of every descriptor.
constexpr std::string_view CHECKSUM_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

/** Position of each byte in the input character set, or -1. */
constexpr std::array<int8_t, 256> MakeChecksumInputTable()
{
    std::array<int8_t, 256> table{};
    // A zero-filled table would make each unlisted byte look like the character at position 0, so
    // -1 has to be written everywhere first.
    for (auto& v : table) v = -1;
    for (size_t i = 0; i < CHECKSUM_INPUT_CHARSET.size(); ++i) {
        // The cast keeps a character with its top bit set from becoming a negative index where
        // char is signed. Positions run from 0 to 94 and fit an int8_t.
        table[static_cast<unsigned char>(CHECKSUM_INPUT_CHARSET[i])] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr std::array<int8_t, 256> CHECKSUM_INPUT_TABLE = MakeChecksumInputTable();

// A checksum per output of a verbose block is on the path of every such reply: the residue
// steps by table, two values a step where it can.
using DescriptorPolyMod = PolyMod5<uint64_t, 40, std::array<uint64_t, 5>{0xf5dee51989ULL, 0xa9fdca3312ULL, 0x1bab10e32dULL, 0x3706b1677aULL, 0x644d626ffdULL}>;

constexpr uint64_t PolyMod(uint64_t c, int val) { return DescriptorPolyMod::Step(c, static_cast<unsigned>(val)); }
constexpr uint64_t PolyModPair(uint64_t c, int first, int second) { return DescriptorPolyMod::Pair(c, static_cast<unsigned>(first), static_cast<unsigned>(second)); }

} // namespace

// Feeds the text into the polynomial residue as five-bit symbols and reads eight characters back
// out of its 40 bits. An empty string means that a character outside the input set was met, which
// CheckChecksum reports as an invalid payload; a successful result has eight characters, also for
// empty text.
std::string DescriptorChecksum(Span<const char> span)
{
    const auto position = [&](size_t i) { return CHECKSUM_INPUT_TABLE[static_cast<unsigned char>(span[i])]; };
    uint64_t c = 1;
    // Each three characters are four values: their low five bits, then their classes in base 3.
    size_t i = 0;
    for (; i + 3 <= span.size(); i += 3) {
        const int p0 = position(i), p1 = position(i + 1), p2 = position(i + 2);
        // A position of -1 sets the sign bit of the combined value, so one comparison covers three
        // characters.
        if ((p0 | p1 | p2) < 0) return "";
        c = PolyModPair(c, p0 & 31, p1 & 31);
        // The three groups, each 0 to 2, pack into one value of at most 26, which still fits five
        // bits. For "pkh" the positions are 71, 66 and 25: the symbols are 7, 2 and 25, the groups
        // 2, 2 and 0, and the packed value is (2 * 3 + 2) * 3 + 0 = 24.
        c = PolyModPair(c, p2 & 31, ((p0 >> 5) * 3 + (p1 >> 5)) * 3 + (p2 >> 5));
    }
    int cls = 0;
    bool rest = false;
    // One or two characters can be left over. Their symbols go in singly while cls gathers their
    // groups, to be added once after the loop as a shorter group value.
    for (; i < span.size(); ++i) {
        const int pos = position(i);
        if (pos < 0) return "";
        c = PolyMod(c, pos & 31);
        cls = cls * 3 + (pos >> 5);
        rest = true;
    }
    // Text whose length is a multiple of three has already had its groups added; a further zero
    // here would give it another checksum.
    if (rest) c = PolyMod(c, cls);
    // Four pairs of zeros stand where the eight checksum symbols will go, so that the residue
    // afterwards is what those symbols must be.
    for (int j = 0; j < 4; ++j) c = PolyModPair(c, 0, 0);
    c ^= 1;

    std::string ret(8, ' ');
    // The first character comes from the top five bits (a shift of 35) and the last from the
    // lowest five.
    for (int j = 0; j < 8; ++j) ret[j] = CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31];
    return ret;
}

// Separates the payload from an optional "#" suffix and verifies it. On success sp is narrowed to
// the payload and out_checksum, when given, receives the computed checksum, even if the text
// carried none. On failure only error is written, so the caller still has its full text.
bool CheckChecksum(Span<const char>& sp, bool require_checksum, std::string& error, std::string* out_checksum)
{
    const auto pieces = SplitToSpans(std::string_view(sp.data(), sp.size()), "#");
    if (pieces.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (pieces.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    // The length must be settled before the comparison below, which reads eight characters from
    // this piece without looking at its end.
    if (pieces.size() == 2 && pieces[1].size() != 8) {
        error = strprintf("Expected 8 character checksum, not %u characters", pieces[1].size());
        return false;
    }
    // Computed even when no checksum was given: this is also the check that the payload holds
    // nothing but allowed characters, and the parser runs after it.
    const std::string checksum = DescriptorChecksum(pieces[0]);
    if (checksum.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (pieces.size() == 2 && !std::equal(checksum.begin(), checksum.end(), pieces[1].begin())) {
        error = strprintf("Provided checksum '%s' does not match computed checksum '%s'", std::string(pieces[1].begin(), pieces[1].end()), checksum);
        return false;
    }
    if (out_checksum) *out_checksum = checksum;
    sp = pieces[0];
    return true;
}

// Accepts the text with or without a checksum, but a wrong one gives an empty string, the same as
// invalid characters: the reason in error is dropped here.
std::string GetDescriptorChecksum(const std::string& descriptor)
{
    std::string ret;
    std::string error;
    Span<const char> sp{descriptor};
    if (!CheckChecksum(sp, false, error, &ret)) return "";
    return ret;
}

////////////////////////////////////////////////////////////////////////////
// Cache
////////////////////////////////////////////////////////////////////////////

void DescriptorCache::CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_parent_xpubs[key_exp_pos] = xpub;
}

// Two-level storage: the key expression first, then the position. Like the other two setters it
// replaces an entry without comparing; a disagreement between caches is noticed in MergeAndDiff.
void DescriptorCache::CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub)
{
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

void DescriptorCache::CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_pos] = xpub;
}

// On a miss xpub keeps its old value. The getters below behave the same way, and callers preset
// the variable or test the result before they use it.
bool DescriptorCache::GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_parent_xpubs.find(key_exp_pos);
    if (it == m_parent_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

bool DescriptorCache::GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const
{
    const auto key_it = m_derived_xpubs.find(key_exp_pos);
    if (key_it == m_derived_xpubs.end()) return false;
    const auto it = key_it->second.find(der_index);
    if (it == key_it->second.end()) return false;
    xpub = it->second;
    return true;
}

bool DescriptorCache::GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_last_hardened_xpubs.find(key_exp_pos);
    if (it == m_last_hardened_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

// Adds the entries of other to this cache and returns those that were new, for the owner to store.
// With 0:A held here and 0:A, 1:B in other, this cache ends with both and the diff holds 1:B
// alone. Two different keys at one place throw std::runtime_error with this cache unchanged.
DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // Look for a conflict in all of other before storing anything: a half-merged cache would
    // part ways with the records its owner writes from the diff.
    const auto conflicts = [](const ExtPubKeyMap& mine, const ExtPubKeyMap& theirs) {
        // An index that is missing here is no conflict, nor is an equal key; a different key at
        // the same index is.
        for (const auto& [index, xpub] : theirs) {
            const auto it = mine.find(index);
            if (it != mine.end() && !(it->second == xpub)) return true;
        }
        return false;
    };
    if (conflicts(m_parent_xpubs, other.m_parent_xpubs)) {
        throw std::runtime_error("MergeAndDiff: New cached parent xpub does not match already cached parent xpub");
    }
    for (const auto& [pos, theirs] : other.m_derived_xpubs) {
        // Looked up with find rather than operator[], which would insert an empty inner map while
        // nothing may be changed yet.
        const auto it = m_derived_xpubs.find(pos);
        if (it != m_derived_xpubs.end() && conflicts(it->second, theirs)) {
            throw std::runtime_error("MergeAndDiff: New cached derived xpub does not match already cached derived xpub");
        }
    }
    if (conflicts(m_last_hardened_xpubs, other.m_last_hardened_xpubs)) {
        throw std::runtime_error("MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub");
    }

    DescriptorCache diff;
    for (const auto& [pos, xpub] : other.m_parent_xpubs) {
        // emplace leaves an existing entry alone and reports false, and after the checks above
        // such an entry is known to be equal, so it stays out of the diff.
        if (m_parent_xpubs.emplace(pos, xpub).second) diff.CacheParentExtPubKey(pos, xpub);
    }
    for (const auto& [pos, theirs] : other.m_derived_xpubs) {
        for (const auto& [index, xpub] : theirs) {
            if (m_derived_xpubs[pos].emplace(index, xpub).second) diff.CacheDerivedExtPubKey(pos, index, xpub);
        }
    }
    for (const auto& [pos, xpub] : other.m_last_hardened_xpubs) {
        if (m_last_hardened_xpubs.emplace(pos, xpub).second) diff.CacheLastHardenedExtPubKey(pos, xpub);
    }
    return diff;
}

namespace {

////////////////////////////////////////////////////////////////////////////
// Key providers
////////////////////////////////////////////////////////////////////////////

using KeyPath = std::vector<uint32_t>;

enum class DeriveType {
    NOT_RANGED,
    UNHARDENED,
    HARDENED,
};

/** PUBLIC writes hardened markers as the key expression was written; COMPAT always as an apostrophe. */
enum class KeyTextForm {
    PUBLIC,
    COMPAT,
};

/** The first 4 bytes of the key id: how origins name a key. */
void KeyFingerprint(const CPubKey& key, unsigned char fingerprint[4])
{
    const CKeyID id = key.GetID();
    std::memcpy(fingerprint, id.begin(), 4);
}

/** One key expression of a descriptor, able to give its key at any position. Immutable. */
class PubkeyProvider
{
protected:
    /** Index of the key expression in the text, from 0: the key of its cache entries. */
    uint32_t m_key_index;

public:
    explicit PubkeyProvider(uint32_t key_index) : m_key_index(key_index) {}
    virtual ~PubkeyProvider() = default;

    /** At most one cache is given. On false, key_out and info_out are unchanged. */
    virtual bool GetPubKey(int pos, const SigningProvider& provider, CPubKey& key_out, KeyOriginInfo& info_out,
                           const DescriptorCache* read_cache, DescriptorCache* write_cache) const = 0;
    // Whether the key changes with the position; a single ranged key makes the whole descriptor
    // ranged.
    virtual bool IsRange() const = 0;
    /** Serialized length of the keys given: 33 or 65. */
    virtual size_t GetSize() const = 0;
    // The public text without access to private keys. Parsing it again gives an equivalent key
    // expression, whichever form is chosen.
    virtual std::string ToString(KeyTextForm form) const = 0;
    // False when the provider lacks the private key, and then out must not be used; ToStringHelper
    // gives up on the whole text in that case.
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    // The text with hardened steps moved into an origin, so that what remains can be derived from
    // public data. This may need private keys, unless the cache holds the key after the last
    // hardened step.
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const = 0;
    virtual bool GetPrivKey(int pos, const SigningProvider& provider, CKey& key_out) const = 0;
    // The key as it was written, before derivation. A provider answers through this method or
    // through GetRootExtPubKey, not both; a wrapper with an origin passes the question on.
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<CExtPubKey> GetRootExtPubKey() const = 0;
    /** This expression's part of Descriptor::DeriveAheadIntoCache: nothing unless it derives by
     *  position from a parent. */
    virtual void DeriveAhead(int start, int end, const DescriptorCache& read_cache, DescriptorCache& out) const {}
};

// Wraps another provider with the "[fingerprint/path]" written before it. Derivation, size and
// private keys come from the inner provider; what changes is the reported origin and the printed
// text.
class OriginPubkeyProvider final : public PubkeyProvider
{
    KeyOriginInfo m_origin_info;
    std::unique_ptr<PubkeyProvider> m_inner;
    bool m_use_apostrophe;

    std::string FormatOrigin(KeyTextForm form, bool normalized) const
    {
        // The compatibility form prints apostrophes, the normalized form prints 'h', and the
        // public form follows the marker the user wrote.
        const bool apostrophe = form == KeyTextForm::COMPAT || (!normalized && m_use_apostrophe);
        return HexStr(m_origin_info.fingerprint) + FormatHDKeypath(m_origin_info.path, apostrophe);
    }

public:
    OriginPubkeyProvider(uint32_t key_index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> inner, bool apostrophe)
        : PubkeyProvider(key_index), m_origin_info(std::move(info)), m_inner(std::move(inner)), m_use_apostrophe(apostrophe) {}

    bool GetPubKey(int pos, const SigningProvider& provider, CPubKey& key_out, KeyOriginInfo& info_out,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // Work goes into local values first, so that a failure of the inner provider leaves the
        // caller's key and origin as they were.
        CPubKey key;
        KeyOriginInfo info;
        if (!m_inner->GetPubKey(pos, provider, key, info, read_cache, write_cache)) return false;
        // The inner provider reports its path as if its own key were the master. Here the written
        // fingerprint replaces that one and the written path goes in front: origin path 84h/0h
        // with inner path 1/7 becomes 84h/0h/1/7.
        std::memcpy(info.fingerprint, m_origin_info.fingerprint, sizeof(info.fingerprint));
        info.path.insert(info.path.begin(), m_origin_info.path.begin(), m_origin_info.path.end());
        key_out = key;
        info_out = std::move(info);
        return true;
    }
    bool IsRange() const override { return m_inner->IsRange(); }
    void DeriveAhead(int start, int end, const DescriptorCache& read_cache, DescriptorCache& out) const override
    {
        m_inner->DeriveAhead(start, end, read_cache, out);
    }
    size_t GetSize() const override { return m_inner->GetSize(); }
    std::string ToString(KeyTextForm form) const override
    {
        return "[" + FormatOrigin(form, false) + "]" + m_inner->ToString(form);
    }
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        std::string sub;
        if (!m_inner->ToPrivateString(provider, sub)) return false;
        out = "[" + FormatOrigin(KeyTextForm::PUBLIC, false) + "]" + sub;
        return true;
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const override
    {
        std::string sub;
        if (!m_inner->ToNormalizedString(provider, sub, cache)) return false;
        // An inner extended key that resolved a hardened step prints an origin of its own,
        // rooted at itself: its path continues this one inside one pair of brackets.
        if (!sub.empty() && sub[0] == '[') {
            // Position 9 skips the inner "[" and its eight fingerprint digits. With the origin
            // d34db33f/84h and an inner "[aabbccdd/0h]xpub...", the result is
            // "[d34db33f/84h/0h]xpub...".
            out = "[" + FormatOrigin(KeyTextForm::PUBLIC, true) + sub.substr(9);
        } else {
            out = "[" + FormatOrigin(KeyTextForm::PUBLIC, true) + "]" + sub;
        }
        return true;
    }
    bool GetPrivKey(int pos, const SigningProvider& provider, CKey& key_out) const override
    {
        return m_inner->GetPrivKey(pos, provider, key_out);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_inner->GetRootPubKey(); }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_inner->GetRootExtPubKey(); }
};

/** A key written as hex or as a private key. */
class ConstPubkeyProvider final : public PubkeyProvider
{
    // Held in full even when x-only: the leading byte is dropped for printing, and the uses that
    // need 32 bytes drop it themselves.
    CPubKey m_key;
    /** Used and printed as its 32 x-only bytes (inside tr). */
    bool m_is_xonly;

public:
    ConstPubkeyProvider(uint32_t key_index, const CPubKey& key, bool xonly) : PubkeyProvider(key_index), m_key(key), m_is_xonly(xonly) {}

    bool GetPubKey(int pos, const SigningProvider& provider, CPubKey& key_out, KeyOriginInfo& info_out,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // The position plays no part and neither cache is touched, since nothing is derived. The
        // key counts as its own master: its own fingerprint with an empty path, which an enclosing
        // origin completes.
        key_out = m_key;
        info_out.path.clear();
        KeyFingerprint(m_key, info_out.fingerprint);
        return true;
    }
    bool IsRange() const override { return false; }
    size_t GetSize() const override { return m_key.size(); }
    std::string ToString(KeyTextForm form) const override
    {
        if (m_is_xonly) return HexStr(Span<const unsigned char>(m_key.data() + 1, 32));
        return HexStr(m_key);
    }
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        CKey key;
        bool found = false;
        // An x-only key does not say which of its full forms the private key was stored under, so
        // each id the key offers is tried until the provider knows one.
        if (m_is_xonly) {
            for (const CKeyID& id : XOnlyPubKey(m_key).GetKeyIDs()) {
                if (provider.GetKey(id, key)) {
                    found = true;
                    break;
                }
            }
        } else {
            found = provider.GetKey(m_key.GetID(), key);
        }
        if (!found) return false;
        out = EncodeSecret(key);
        return true;
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const override
    {
        out = ToString(KeyTextForm::PUBLIC);
        return true;
    }
    bool GetPrivKey(int pos, const SigningProvider& provider, CKey& key_out) const override
    {
        return provider.GetKey(m_key.GetID(), key_out);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_key; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
};

/** An extended key with fixed steps and an optional wildcard. */
class VIP32PubkeyProvider final : public PubkeyProvider
{
    // The public half only, even if an extended private key was parsed; the private key is found
    // again by the id of this public key.
    CExtPubKey m_root;
    /** The root's fingerprint, which every position reports: a hash kept rather than redone. */
    unsigned char m_root_fingerprint[4];
    // The steps before the wildcard, hardened ones with HARDENED_BIT set. The wildcard is left to
    // m_derive, because its step is known only once a position is given.
    KeyPath m_steps;
    DeriveType m_derive;
    /** Prints hardened markers as apostrophes rather than 'h'. */
    bool m_use_apostrophe;

    // Rebuilds the extended private key: the provider supplies the bare key, and depth, parent
    // fingerprint, child number and chain code are taken from the public root, which shares them.
    bool GetRootExtKey(const SigningProvider& provider, CExtKey& out) const
    {
        CKey key;
        if (!provider.GetKey(m_root.pubkey.GetID(), key)) return false;
        out.nDepth = m_root.nDepth;
        std::memcpy(out.vchFingerprint, m_root.vchFingerprint, sizeof(out.vchFingerprint));
        out.nChild = m_root.nChild;
        out.chaincode = m_root.chaincode;
        out.key = key;
        return true;
    }

    /** Private derivation along the fixed steps; last_hardened is the key after the last hardened step, if any. */
    bool GetDerivedExtKey(const SigningProvider& provider, CExtKey& xprv, CExtKey& last_hardened) const
    {
        // Fails when the provider lacks the root key or when a step cannot be derived, and then
        // leaves xprv unset. last_hardened is written only when a hardened step is passed, so
        // callers hand in a fresh key and test its validity to learn whether there was one.
        CExtKey key;
        if (!GetRootExtKey(provider, key)) return false;
        for (const uint32_t step : m_steps) {
            CExtKey child;
            if (!key.Derive(child, step)) return false;
            key = child;
            if (step & HARDENED_BIT) last_hardened = key;
        }
        xprv = key;
        return true;
    }

    // Whether derivation has to pass through private keys: a hardened step, fixed or at the
    // wildcard, cannot be taken from an extended public key.
    bool IsHardened() const
    {
        if (m_derive == DeriveType::HARDENED) return true;
        return std::any_of(m_steps.begin(), m_steps.end(), [](uint32_t s) { return s & HARDENED_BIT; });
    }

    /** The position as the last step, for ranged keys. */
    std::optional<uint32_t> PositionStep(int pos) const
    {
        switch (m_derive) {
        case DeriveType::NOT_RANGED: return std::nullopt;
        // Position 7 gives step 7 here and step 7h in the hardened case below; a key without
        // wildcard has no such step and yields the same key for each position.
        case DeriveType::UNHARDENED: return static_cast<uint32_t>(pos);
        case DeriveType::HARDENED: return static_cast<uint32_t>(pos) | HARDENED_BIT;
        }
        assert(false);
    }

    std::string FormatKey(KeyTextForm form, bool normalized) const
    {
        const bool apostrophe = form == KeyTextForm::COMPAT || (!normalized && m_use_apostrophe);
        std::string ret = EncodeExtPubKey(m_root) + FormatHDKeypath(m_steps, apostrophe);
        if (IsRange()) {
            ret += "/*";
            if (m_derive == DeriveType::HARDENED) ret += apostrophe ? '\'' : 'h';
        }
        return ret;
    }

public:
    VIP32PubkeyProvider(uint32_t key_index, const CExtPubKey& root, KeyPath steps, DeriveType derive, bool apostrophe)
        : PubkeyProvider(key_index), m_root(root), m_steps(std::move(steps)), m_derive(derive), m_use_apostrophe(apostrophe)
    {
        KeyFingerprint(m_root.pubkey, m_root_fingerprint);
    }

    bool GetPubKey(int pos, const SigningProvider& provider, CPubKey& key_out, KeyOriginInfo& info_out,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override
    {
        // The root is reported as its own master: an enclosing origin replaces the fingerprint.
        KeyOriginInfo info;
        std::memcpy(info.fingerprint, m_root_fingerprint, sizeof(info.fingerprint));
        const std::optional<uint32_t> last = PositionStep(pos);
        // Sized once: a copy of the steps is full, and the position's step would move it.
        info.path.reserve(m_steps.size() + (last ? 1 : 0));
        info.path.assign(m_steps.begin(), m_steps.end());
        if (last) info.path.push_back(*last);

        CExtPubKey final_key = m_root;
        CExtPubKey parent = m_root;
        std::optional<CExtPubKey> last_hardened;
        bool derived = true;
        if (read_cache) {
            // An entry for this very position is the finished key and saves a derivation. It was
            // put there by a hardened expansion or by DeriveAhead. A miss leaves final_key to be
            // filled from the cached parent below.
            if (!read_cache->GetCachedDerivedExtPubKey(m_key_index, pos, final_key)) {
                // A cached parent is a public key and cannot give hardened children, so without an
                // entry for the position there is nothing to fall back on.
                if (m_derive == DeriveType::HARDENED) return false;
                if (!read_cache->GetCachedParentExtPubKey(m_key_index, parent)) return false;
                final_key = parent;
                // The cached parent already includes the fixed steps, so the position is the one
                // step left. Without a wildcard the parent is itself the key.
                if (last) derived = parent.Derive(final_key, *last);
            }
        } else if (IsHardened()) {
            CExtKey xprv;
            CExtKey lh_xprv;
            // The fixed steps run privately as a whole, even those that are not hardened, since a
            // later step may need the private key.
            if (!GetDerivedExtKey(provider, xprv, lh_xprv)) return false;
            // Taken before the position's step: this is the key the cache needs, as it serves all
            // positions alike.
            parent = xprv.Neuter();
            if (last) {
                CExtKey child;
                derived = xprv.Derive(child, *last);
                xprv = child;
            }
            final_key = xprv.Neuter();
            if (lh_xprv.key.IsValid()) last_hardened = lh_xprv.Neuter();
        } else {
            // Without hardened steps the public root is enough, so this path works with a provider
            // that knows no keys. DescriptorKeyParser counts on that when it compares keys.
            assert(m_derive != DeriveType::HARDENED);
            for (const uint32_t step : m_steps) {
                CExtPubKey child;
                if (!parent.Derive(child, step)) return false;
                parent = child;
            }
            final_key = parent;
            if (last) derived = parent.Derive(final_key, *last);
        }
        // The outputs and the cache are written below this point only, so a step that cannot be
        // derived leaves both unchanged.
        if (!derived) return false;

        key_out = final_key.pubkey;
        info_out = std::move(info);
        if (write_cache) {
            // Hardened children must be kept one by one, because no public key can reproduce them.
            // For the rest a single parent covers the range, and the key after the last hardened
            // step is kept too, for ToNormalizedString to use without private keys.
            if (m_derive == DeriveType::HARDENED) {
                write_cache->CacheDerivedExtPubKey(m_key_index, pos, final_key);
            } else {
                write_cache->CacheParentExtPubKey(m_key_index, parent);
                if (last_hardened) write_cache->CacheLastHardenedExtPubKey(m_key_index, *last_hardened);
            }
        }
        return true;
    }
    bool IsRange() const override { return m_derive != DeriveType::NOT_RANGED; }
    // Fills out with the children of the cached parent for positions start up to but not including
    // end, derived in one batch. A range that is empty or starts below zero, a key of another
    // kind, or a parent missing from the cache adds nothing; GetPubKey then derives as usual.
    void DeriveAhead(int start, int end, const DescriptorCache& read_cache, DescriptorCache& out) const override
    {
        // GetPubKey's cached path for such a key: the parent, then the position's step.
        if (m_derive != DeriveType::UNHARDENED || start < 0 || start >= end) return;
        CExtPubKey parent;
        if (!read_cache.GetCachedParentExtPubKey(m_key_index, parent)) return;
        const std::vector<std::optional<CExtPubKey>> children{DeriveChildren(parent, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start))};
        for (int pos = start; pos < end; ++pos) {
            const std::optional<CExtPubKey>& child{children[size_t(pos - start)]};
            CExtPubKey held;
            // A position whose child could not be derived is skipped rather than recorded, and an
            // entry already in out is kept.
            if (child && !out.GetCachedDerivedExtPubKey(m_key_index, static_cast<uint32_t>(pos), held)) {
                out.CacheDerivedExtPubKey(m_key_index, static_cast<uint32_t>(pos), *child);
            }
        }
    }
    size_t GetSize() const override { return CPubKey::COMPRESSED_SIZE; }
    std::string ToString(KeyTextForm form) const override { return FormatKey(form, false); }
    // Prints the root private key and the unchanged steps, so only the root has to be known to the
    // provider; nothing is derived here.
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        CExtKey key;
        if (!GetRootExtKey(provider, key)) return false;
        out = EncodeExtKey(key) + FormatHDKeypath(m_steps, m_use_apostrophe);
        if (IsRange()) {
            out += "/*";
            if (m_derive == DeriveType::HARDENED) out += m_use_apostrophe ? '\'' : 'h';
        }
        return true;
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const override
    {
        // Below a hardened wildcard no public key can take over the derivation, so there is no
        // step to move into an origin. The text stays as it is, with 'h' as marker.
        if (m_derive == DeriveType::HARDENED) {
            out = FormatKey(KeyTextForm::PUBLIC, true);
            return true;
        }
        // Searched from the end, as public derivation becomes possible only after the last
        // hardened step. Without one the key is already normalized and prints as written.
        const auto last_hardened_it = std::find_if(m_steps.rbegin(), m_steps.rend(), [](uint32_t s) { return s & HARDENED_BIT; });
        if (last_hardened_it == m_steps.rend()) {
            out = FormatKey(KeyTextForm::PUBLIC, false);
            return true;
        }
        const size_t split = m_steps.rend() - last_hardened_it;
        const KeyPath origin_path(m_steps.begin(), m_steps.begin() + split);
        const KeyPath end_path(m_steps.begin() + split, m_steps.end());

        CExtPubKey xpub;
        // The cached key spares the private derivation, so a descriptor expanded once with its
        // private keys can be normalized later without them.
        if (!cache || !cache->GetCachedLastHardenedExtPubKey(m_key_index, xpub) || !xpub.pubkey.IsValid()) {
            CExtKey xprv;
            CExtKey lh_xprv;
            if (!GetDerivedExtKey(provider, xprv, lh_xprv)) return false;
            xpub = lh_xprv.Neuter();
        }
        // Holds because a hardened step was found above: either the cache gave a valid key or the
        // private derivation passed that step and set lh_xprv.
        assert(xpub.pubkey.IsValid());

        out = "[" + HexStr(m_root_fingerprint) + FormatHDKeypath(origin_path, false) + "]" + EncodeExtPubKey(xpub) + FormatHDKeypath(end_path, false);
        if (IsRange()) {
            assert(m_derive == DeriveType::UNHARDENED);
            out += "/*";
        }
        return true;
    }
    // Derives afresh from the root for each call, without the cache, which holds public keys only.
    // On failure key_out is unchanged.
    bool GetPrivKey(int pos, const SigningProvider& provider, CKey& key_out) const override
    {
        CExtKey xprv;
        CExtKey lh_xprv;
        if (!GetDerivedExtKey(provider, xprv, lh_xprv)) return false;
        if (const auto last = PositionStep(pos)) {
            CExtKey child;
            if (!xprv.Derive(child, *last)) return false;
            xprv = child;
        }
        key_out = xprv.key;
        return true;
    }
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_root; }
};

////////////////////////////////////////////////////////////////////////////
// Descriptor tree
////////////////////////////////////////////////////////////////////////////

enum class DescriptorTextForm {
    PUBLIC,
    PRIVATE,
    // Hardened steps resolved as far as possible, so that the text can be expanded with public
    // keys. This form and PRIVATE read from a signing provider; the other two work with a null
    // one.
    NORMALIZED,
    COMPAT,
};

// The argument must not carry a checksum yet: a second '#' would make the result unreadable to
// CheckChecksum.
std::string AppendChecksum(const std::string& str)
{
    return str + "#" + DescriptorChecksum(str);
}

/** Length of a script that only pushes the number. */
int64_t NumberPushSize(int64_t n)
{
    // Measured by building the script, so it follows the way numbers are pushed: 1 to 16 have a
    // one-byte opcode, while 17 needs a length byte and a data byte, 2 in all.
    return static_cast<int64_t>((CScript() << n).size());
}

/** Length of the compact size that prefixes a string of len bytes. */
int64_t CompactSizeLength(int64_t len)
{
    // The limits are those of the compact size encoding: 252 still fits the single byte, and 253
    // needs a marker byte and two more, 3 in all.
    if (len < 253) return 1;
    if (len < 65536) return 3;
    if (len < 4294967296LL) return 5;
    return 9;
}

// Common part of all descriptor nodes: it owns the keys and nested nodes and does the printing,
// expansion and private key collection by walking them. A subclass supplies MakeScripts and
// whatever sizes it knows. The tree does not change after construction, so const calls need no
// cache or provider state inside it.
class DescriptorImpl : public Descriptor
{
protected:
    /** The node's own key expressions, in text order. */
    const std::vector<std::unique_ptr<PubkeyProvider>> m_pubkey_args;
    // The function name exactly as it is parsed, since ToStringHelper prints it before the opening
    // bracket.
    const std::string m_name;
    /** Nested script expressions, each yielding exactly one script. */
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;

    /** Text printed before the keys, such as a threshold. */
    virtual std::string ToStringExtra() const { return ""; }

    /** The scripts of this node from its keys and the scripts of its sub-descriptors; may add signing data to out. */
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& pubkeys, Span<const CScript> scripts, FlatSigningProvider& out) const = 0;

    // Prints the nested expressions with commas between them; tr() replaces this to put its braces
    // in. On false the text in ret is incomplete and is to be discarded.
    virtual bool ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, DescriptorTextForm form, const DescriptorCache* cache) const
    {
        size_t pos = 0;
        for (const auto& sub : m_subdescriptor_args) {
            if (pos++) ret += ",";
            std::string tmp;
            if (!sub->ToStringHelper(provider, tmp, form, cache)) return false;
            ret += tmp;
        }
        return true;
    }

    // A vector cannot be built from a braced list of unique_ptr, because the elements of such a
    // list can only be copied. This helper and OneSub move the single element in instead.
    static std::vector<std::unique_ptr<PubkeyProvider>> OneKey(std::unique_ptr<PubkeyProvider> key)
    {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        keys.push_back(std::move(key));
        return keys;
    }
    static std::vector<std::unique_ptr<DescriptorImpl>> OneSub(std::unique_ptr<DescriptorImpl> sub)
    {
        std::vector<std::unique_ptr<DescriptorImpl>> subs;
        subs.push_back(std::move(sub));
        return subs;
    }

public:
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name) {}
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(OneSub(std::move(script))) {}
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(std::move(scripts)) {}

    // Solvable when each nested node is, which also holds for a node that has none. Nodes that
    // know a script but not its keys override this.
    bool IsSolvable() const override
    {
        return std::all_of(m_subdescriptor_args.begin(), m_subdescriptor_args.end(), [](const auto& sub) { return sub->IsSolvable(); });
    }

    bool IsRange() const override
    {
        for (const auto& key : m_pubkey_args) {
            if (key->IsRange()) return true;
        }
        for (const auto& sub : m_subdescriptor_args) {
            if (sub->IsRange()) return true;
        }
        return false;
    }

    // Builds name, extra text, keys and nested expressions into one string without checksum. False
    // means that one key or nested node could not be printed in this form, and out is then
    // unchanged. Public and compatibility forms never touch the provider, which may be null for
    // them.
    virtual bool ToStringHelper(const SigningProvider* provider, std::string& out, DescriptorTextForm form, const DescriptorCache* cache) const
    {
        const std::string extra = ToStringExtra();
        // Counts what is already printed, to decide on commas. For multi(2,A,B) the threshold
        // makes it start at 1, so a comma comes before A; for pkh(A) it starts at 0 and the key
        // follows the bracket directly.
        size_t pos = extra.empty() ? 0 : 1;
        std::string ret = m_name + "(" + extra;
        for (const auto& key : m_pubkey_args) {
            if (pos++) ret += ",";
            std::string tmp;
            switch (form) {
            case DescriptorTextForm::NORMALIZED:
                if (!key->ToNormalizedString(*provider, tmp, cache)) return false;
                break;
            case DescriptorTextForm::PRIVATE:
                if (!key->ToPrivateString(*provider, tmp)) return false;
                break;
            case DescriptorTextForm::PUBLIC:
                tmp = key->ToString(KeyTextForm::PUBLIC);
                break;
            case DescriptorTextForm::COMPAT:
                tmp = key->ToString(KeyTextForm::COMPAT);
                break;
            }
            ret += tmp;
        }
        std::string sub;
        if (!ToStringSubScriptHelper(provider, sub, form, cache)) return false;
        // The comma between the keys and the nested part is needed only if both are there: sh(...)
        // has no keys, and tr(KEY) without a tree has no nested text.
        if (pos && !sub.empty()) ret += ",";
        out = std::move(ret) + std::move(sub) + ")";
        return true;
    }

    std::string ToString(bool compat_format) const final
    {
        std::string ret;
        // The result can be ignored: these two forms read nothing that could be missing.
        ToStringHelper(nullptr, ret, compat_format ? DescriptorTextForm::COMPAT : DescriptorTextForm::PUBLIC, nullptr);
        return AppendChecksum(ret);
    }

    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        // out is meaningful only when true is returned; the checksum is appended in both cases.
        const bool ret = ToStringHelper(&provider, out, DescriptorTextForm::PRIVATE, nullptr);
        out = AppendChecksum(out);
        return ret;
    }

    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const final
    {
        const bool ret = ToStringHelper(&provider, out, DescriptorTextForm::NORMALIZED, cache);
        out = AppendChecksum(out);
        return ret;
    }

    /** Writes output_scripts and out only when every key and sub-descriptor expanded. */
    bool ExpandHelper(int pos, const SigningProvider& provider, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                      FlatSigningProvider& out, DescriptorCache* write_cache) const
    {
        // The order matters: keys, then nested scripts, then MakeScripts, which builds on both.
        // The same position goes to each key and nested node, so ranged keys of one descriptor
        // advance together.
        std::vector<std::pair<CPubKey, KeyOriginInfo>> entries;
        entries.reserve(m_pubkey_args.size());
        for (const auto& key : m_pubkey_args) {
            entries.emplace_back();
            if (!key->GetPubKey(pos, provider, entries.back().first, entries.back().second, read_cache, write_cache)) return false;
        }
        std::vector<CScript> subscripts;
        // Signing data of the nested nodes is gathered apart and merged once they have all
        // expanded; otherwise a failure in a later one would leave part of it in the caller's
        // provider.
        FlatSigningProvider sub_out;
        for (const auto& sub : m_subdescriptor_args) {
            std::vector<CScript> sub_scripts;
            if (!sub->ExpandHelper(pos, provider, read_cache, sub_scripts, sub_out, write_cache)) return false;
            // A node that yields several scripts or none cannot be nested. combo(), tr() and
            // rawtr() are such nodes, and the parser admits them at top level only.
            assert(sub_scripts.size() == 1);
            subscripts.push_back(std::move(sub_scripts[0]));
        }
        out.Merge(std::move(sub_out));

        std::vector<CPubKey> pubkeys;
        pubkeys.reserve(entries.size());
        for (auto& [key, origin] : entries) {
            pubkeys.push_back(key);
            // Records where each key comes from, for signers that derive it themselves. emplace
            // keeps an origin already known for the same key.
            out.origins.emplace(key.GetID(), std::make_pair(key, std::move(origin)));
        }
        // Given the merged out, to which the node adds what is needed to spend its own script. The
        // list may come back empty, as tr() does for an invalid internal key, and the call still
        // succeeds.
        output_scripts = MakeScripts(pubkeys, Span<const CScript>{subscripts}, out);
        return true;
    }

    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache) const final
    {
        return ExpandHelper(pos, provider, nullptr, output_scripts, out, write_cache);
    }

    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const final
    {
        // Expansion with public data alone: the dummy provider stands in for private keys, so a
        // key that misses the cache makes the call return false instead of deriving it.
        return ExpandHelper(pos, DUMMY_SIGNING_PROVIDER, &read_cache, output_scripts, out, nullptr);
    }

    void DeriveAheadIntoCache(int start, int end, const DescriptorCache& read_cache, DescriptorCache& out) const final
    {
        for (const auto& key : m_pubkey_args) key->DeriveAhead(start, end, read_cache, out);
        for (const auto& sub : m_subdescriptor_args) sub->DeriveAheadIntoCache(start, end, read_cache, out);
    }

    // Collects the private keys of one position as far as the provider has them. A missing key is
    // skipped and not reported, so that a multisig of which one key is known still yields that
    // key.
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const final
    {
        for (const auto& key : m_pubkey_args) {
            CKey priv;
            if (!key->GetPrivKey(pos, provider, priv)) continue;
            out.keys.emplace(priv.GetPubKey().GetID(), priv);
        }
        for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivate(pos, provider, out);
    }

    // Gathers the keys as written, at no position: plain keys in one set, extended roots in the
    // other. Sets make a key that is used twice appear once.
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const override
    {
        for (const auto& key : m_pubkey_args) {
            if (const auto root = key->GetRootPubKey()) pubkeys.insert(*root);
            if (const auto root = key->GetRootExtPubKey()) ext_pubs.insert(*root);
        }
        for (const auto& sub : m_subdescriptor_args) sub->GetPubKeys(pubkeys, ext_pubs);
    }

    // The defaults mean "not known". A caller has to treat an empty answer as such and not as
    // zero; subclasses override those they can compute.
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return std::nullopt; }
    /** Largest satisfaction in bytes, as script-signature or witness bytes. */
    virtual std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const { return std::nullopt; }
};

// addr(): a destination whose script is known and nothing else. It has no keys, so it can be
// watched but not solved or printed with private keys.
class AddressDescriptor final : public DescriptorImpl
{
    const CTxDestination m_destination;

protected:
    std::string ToStringExtra() const override { return EncodeDestination(m_destination); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, Span<const CScript>, FlatSigningProvider&) const override
    {
        return {GetScriptForDestination(m_destination)};
    }

public:
    explicit AddressDescriptor(CTxDestination destination) : DescriptorImpl({}, "addr"), m_destination(std::move(destination)) {}
    bool IsSolvable() const override { return false; }
    std::optional<OutputType> GetOutputType() const override { return OutputTypeFromDestination(m_destination); }
    bool IsSingleType() const override { return true; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<int64_t> ScriptSize() const override { return GetScriptForDestination(m_destination).size(); }
};

// raw(): the script bytes kept as given, for scripts no other function describes. Like addr() it
// has no keys and counts as unsolvable.
class RawDescriptor final : public DescriptorImpl
{
    const CScript m_script;

protected:
    std::string ToStringExtra() const override { return HexStr(m_script); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, Span<const CScript>, FlatSigningProvider&) const override { return {m_script}; }

public:
    explicit RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_script(std::move(script)) {}
    bool IsSolvable() const override { return false; }
    std::optional<OutputType> GetOutputType() const override
    {
        CTxDestination dest;
        ExtractDestination(m_script, dest);
        return OutputTypeFromDestination(dest);
    }
    bool IsSingleType() const override { return true; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<int64_t> ScriptSize() const override { return m_script.size(); }
};

class PKDescriptor final : public DescriptorImpl
{
    const bool m_xonly;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider&) const override
    {
        // Inside tr() the key is pushed as its 32 x-only bytes; elsewhere the full key is used in
        // the length it has.
        if (m_xonly) return {CScript() << ToByteVector(XOnlyPubKey(keys[0])) << OP_CHECKSIG};
        return {GetScriptForRawPubKey(keys[0])};
    }

public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly) : DescriptorImpl(OneKey(std::move(prov)), "pk"), m_xonly(xonly) {}
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        // One push byte, 32 key bytes and the signature opcode. With a full compressed key the sum
        // below is 1 + 33 + 1 = 35.
        if (m_xonly) return 34;
        return 1 + static_cast<int64_t>(m_pubkey_args[0]->GetSize()) + 1;
    }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override
    {
        if (m_xonly) return 1 + 65;
        return 72 + (use_max_sig ? 1 : 0);
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        // Four weight units per byte here, as for the other nodes whose satisfaction may stand in
        // the script signature. An enclosing sh() or wsh() asks for the size instead and applies
        // its own factor.
        if (m_xonly) return 4 * 66;
        return 4 * (72 + (use_max_sig ? 1 : 0));
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
};

class PKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider& out) const override
    {
        const CKeyID id = keys[0].GetID();
        // The script holds only the hash, so the key has to be handed to the signer along with it;
        // it also lets InferScript find the key again.
        out.pubkeys.emplace(id, keys[0]);
        return {GetScriptForDestination(PKHash(id))};
    }

public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(OneKey(std::move(prov)), "pkh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 1 + 20 + 1 + 1; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override
    {
        return 73 + static_cast<int64_t>(m_pubkey_args[0]->GetSize()) + (use_max_sig ? 1 : 0);
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return 4 * *MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
};

class WPKHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider& out) const override
    {
        const CKeyID id = keys[0].GetID();
        out.pubkeys.emplace(id, keys[0]);
        return {GetScriptForDestination(WitnessV0KeyHash(id))};
    }

public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(OneKey(std::move(prov)), "wpkh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 20; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override { return 106 + (use_max_sig ? 1 : 0); }
    // The satisfaction is witness data, where a byte weighs one unit, so weight and size are
    // equal. For an enclosing sh() the same size is added to the weight of the redeem script push.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
};

// combo(): all the single-key outputs a key may be paid through, as several scripts from one
// expansion. This is why it is not of a single type and may stand at top level only.
class ComboDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider& out) const override
    {
        std::vector<CScript> ret;
        const CKeyID id = keys[0].GetID();
        out.pubkeys.emplace(id, keys[0]);
        ret.push_back(GetScriptForRawPubKey(keys[0]));
        ret.push_back(GetScriptForDestination(PKHash(id)));
        // Witness outputs need a compressed key, so an uncompressed one gives two scripts and a
        // compressed one four.
        if (keys[0].IsCompressed()) {
            CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(id));
            // The last script pays to the hash of this one, so a signer has to find it by its id.
            out.scripts.emplace(CScriptID(p2wpkh), p2wpkh);
            ret.push_back(p2wpkh);
            ret.push_back(GetScriptForDestination(ScriptHash(p2wpkh)));
        }
        return ret;
    }

public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov) : DescriptorImpl(OneKey(std::move(prov)), "combo") {}
    bool IsSingleType() const override { return false; }
};

class MultisigDescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override { return strprintf("%i", m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider&) const override
    {
        if (m_sorted) {
            // Sorted for each expansion and on a copy: the order of derived keys can differ from
            // one position to the next, while the descriptor text keeps the order in which they
            // were written.
            std::vector<CPubKey> sorted_keys(keys);
            std::sort(sorted_keys.begin(), sorted_keys.end());
            return {GetScriptForMultisig(m_threshold, sorted_keys)};
        }
        return {GetScriptForMultisig(m_threshold, keys)};
    }

public:
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_threshold(threshold), m_sorted(sorted) {}
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        int64_t keys_size = 0;
        for (const auto& key : m_pubkey_args) keys_size += 1 + static_cast<int64_t>(key->GetSize());
        // The key count, the threshold and the closing opcode come on top of a push byte per key.
        // For 2 of 3 compressed keys that is 1 + 1 + 1 + 3 * 34 = 105 bytes.
        return 1 + NumberPushSize(m_pubkey_args.size()) + NumberPushSize(m_threshold) + keys_size;
    }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override
    {
        return 1 + static_cast<int64_t>(m_threshold) * (72 + (use_max_sig ? 1 : 0));
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return 4 * *MaxSatisfactionSize(use_max_sig); }
    // The check consumes one stack element more than there are signatures, and that element has to
    // be supplied as well; it is also the leading 1 of the size above.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1 + m_threshold; }
};

class MultiADescriptor final : public DescriptorImpl
{
    const int m_threshold;
    const bool m_sorted;

protected:
    std::string ToStringExtra() const override { return strprintf("%i", m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider&) const override
    {
        std::vector<XOnlyPubKey> xkeys;
        xkeys.reserve(keys.size());
        for (const auto& key : keys) xkeys.emplace_back(key);
        // Sorted after the conversion to x-only keys, since the leading byte of a full key would
        // otherwise influence the order.
        if (m_sorted) std::sort(xkeys.begin(), xkeys.end());
        CScript ret;
        // The first check leaves 0 or 1 on the stack and each further key adds its result, so the
        // final number is the count of valid signatures. It has to equal the threshold; more
        // signatures fail just as fewer do.
        for (size_t i = 0; i < xkeys.size(); ++i) ret << ToByteVector(xkeys[i]) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
        ret << static_cast<int64_t>(m_threshold) << OP_NUMEQUAL;
        return {ret};
    }

public:
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_threshold(threshold), m_sorted(sorted) {}
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override
    {
        return 34 * static_cast<int64_t>(m_pubkey_args.size()) + NumberPushSize(m_threshold) + 1;
    }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override
    {
        // Signing keys take 66 bytes each and the others an empty element of one byte: 66k + (n -
        // k) = 65k + n. For 2 of 3 that is 133.
        return 65 * static_cast<int64_t>(m_threshold) + static_cast<int64_t>(m_pubkey_args.size());
    }
    // Each key needs its element, signed or empty, so the count is that of the keys and not of the
    // threshold.
    std::optional<int64_t> MaxSatisfactionElems() const override { return m_pubkey_args.size(); }
};

class SHDescriptor final : public DescriptorImpl
{
    // wpkh() and wsh() are the nested nodes that report BECH32; whatever else can stand inside
    // sh() is spent through the script signature.
    bool IsSegwit() const { return m_subdescriptor_args[0]->GetOutputType() == OutputType::BECH32; }

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, Span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        // The output contains only a hash, so the nested script is recorded under its id for the
        // signer, and for InferScript on the way back.
        out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
        return {GetScriptForDestination(ScriptHash(scripts[0]))};
    }

public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "sh") {}
    std::optional<OutputType> GetOutputType() const override
    {
        assert(m_subdescriptor_args.size() == 1);
        return IsSegwit() ? OutputType::P2SH_SEGWIT : OutputType::LEGACY;
    }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 20 + 1; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        const auto sat = m_subdescriptor_args[0]->MaxSatisfactionSize(use_max_sig);
        const auto subscript = m_subdescriptor_args[0]->ScriptSize();
        // Either figure may be unknown, and a sum without it would be too small to plan fees with,
        // so the answer is unknown too.
        if (!sat || !subscript) return std::nullopt;
        // The redeem script push counts four times; a witness satisfaction once.
        const int64_t push_weight = 4 * (1 + *subscript);
        // With use_max_sig false, sh(wpkh(KEY)) has a 22-byte script and 106 bytes of witness: 4 *
        // 23 + 106 = 198. A 2 of 3 multisig directly in sh() gives 4 * 106 + 4 * 145 = 1004.
        return IsSegwit() ? push_weight + *sat : push_weight + 4 * *sat;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        const auto elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
        if (!elems) return std::nullopt;
        return 1 + *elems;
    }
};

class WSHDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, Span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        // Stored under the script id and not under the witness program; InferScript turns the
        // program into this id before it asks for the script.
        out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
        return {GetScriptForDestination(WitnessV0ScriptHash(scripts[0]))};
    }

public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "wsh") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override
    {
        const auto sat = m_subdescriptor_args[0]->MaxSatisfactionSize(use_max_sig);
        const auto subscript = m_subdescriptor_args[0]->ScriptSize();
        if (!sat || !subscript) return std::nullopt;
        // The witness carries the script itself behind its length. For 2 of 3 compressed keys
        // without use_max_sig this is 145 + 105 + 1 = 251.
        return *sat + *subscript + CompactSizeLength(*subscript);
    }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        const auto elems = m_subdescriptor_args[0]->MaxSatisfactionElems();
        if (!elems) return std::nullopt;
        return 1 + *elems;
    }
};

// tr(): one internal key and any number of leaf scripts. The tree is kept flat, as the leaves from
// left to right with their depths, and both MakeScripts and the printing below rebuild the
// branches from that list.
class TRDescriptor final : public DescriptorImpl
{
    /** Depth of each leaf, in leaf order. */
    const std::vector<int> m_depths;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript> scripts, FlatSigningProvider& out) const override
    {
        TaprootBuilder builder;
        assert(m_depths.size() == scripts.size());
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            builder.Add(m_depths[pos], Span<const unsigned char>{scripts[pos].data(), scripts[pos].size()}, TAPROOT_LEAF_TAPSCRIPT);
        }
        // No script is returned for a tree with open branches or, below, for an internal key that
        // is no valid point; the expansion then succeeds with an empty list, which callers have to
        // expect.
        if (!builder.IsComplete()) return {};
        assert(keys.size() == 1);
        const XOnlyPubKey xpk(keys[0]);
        if (!xpk.IsFullyValid()) return {};
        builder.Finalize(xpk);
        const WitnessV1Taproot output = builder.GetOutput();
        // The finished builder is what a signer needs to spend by a leaf, so it is stored by
        // output key. It must be finalized first, as the output key comes from that step.
        out.tr_trees[output] = builder;
        out.pubkeys.emplace(keys[0].GetID(), keys[0]);
        return {GetScriptForDestination(output)};
    }

    // Rebuilds the braces from the leaf depths. Depths 1, 2, 2 print as "{A,{B,C}}": A opens one
    // brace, B another, and after C both are closed.
    bool ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, DescriptorTextForm form, const DescriptorCache* cache) const override
    {
        if (m_depths.empty()) return true;
        // One entry per open brace: whether its left branch is printed already.
        std::vector<bool> path;
        for (size_t pos = 0; pos < m_depths.size(); ++pos) {
            if (pos) ret += ',';
            // path also has an entry for the root, so a leaf at depth d needs d + 1 entries. The
            // root's own entry prints no brace, which leaves a single leaf at depth 0 bare.
            while (static_cast<int>(path.size()) <= m_depths[pos]) {
                if (!path.empty()) ret += '{';
                path.push_back(false);
            }
            std::string tmp;
            if (!m_subdescriptor_args[pos]->ToStringHelper(provider, tmp, form, cache)) return false;
            ret += tmp;
            // A finished right branch completes its parent, which may be a right branch itself, so
            // closing goes on until a left branch is found. That one is then marked as printed.
            while (!path.empty() && path.back()) {
                if (path.size() > 1) ret += '}';
                path.pop_back();
            }
            if (!path.empty()) path.back() = true;
        }
        return true;
    }

public:
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths)
        : DescriptorImpl(OneKey(std::move(internal_key)), std::move(descs), "tr"), m_depths(std::move(depths))
    {
        assert(m_subdescriptor_args.size() == m_depths.size());
    }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
};

// rawtr(): the key is the output key itself, used without the tweak that tr() applies. Nothing
// about an internal key or a tree is known, so no signing data is added.
class RawTRDescriptor final : public DescriptorImpl
{
protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider&) const override
    {
        assert(keys.size() == 1);
        const XOnlyPubKey xpk(keys[0]);
        if (!xpk.IsFullyValid()) return {};
        return {GetScriptForDestination(WitnessV1Taproot(xpk))};
    }

public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key) : DescriptorImpl(OneKey(std::move(output_key)), "rawtr") {}
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return 1 + 1 + 32; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 1 + 65; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
};

/** Prints a miniscript tree's keys from the descriptor's key providers. */
class KeyTextContext
{
    // May be null unless private keys are printed, the one case in which it is read.
    const SigningProvider* m_provider;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_key_args;
    const bool m_private;

public:
    using Key = uint32_t;
    KeyTextContext(const SigningProvider* provider, const std::vector<std::unique_ptr<PubkeyProvider>>& key_args, bool priv)
        : m_provider(provider), m_key_args(key_args), m_private(priv) {}

    std::optional<std::string> ToString(uint32_t key) const
    {
        // The key is an index into the providers of the node. Without a private key the result is
        // empty, and the text of the whole expression fails with it.
        if (!m_private) return m_key_args[key]->ToString(KeyTextForm::PUBLIC);
        std::string text;
        if (!m_key_args[key]->ToPrivateString(*m_provider, text)) return std::nullopt;
        return text;
    }
};

/** Gives a miniscript tree's key bytes from the public keys of one expansion. */
class KeyBytesContext
{
    // A reference, not a copy: the context must not outlive the key list of the expansion it is
    // made for.
    const std::vector<CPubKey>& m_keys;
    const miniscript::MiniscriptContext m_ms_context;

public:
    using Key = uint32_t;
    KeyBytesContext(const std::vector<CPubKey>& keys, miniscript::MiniscriptContext ctx) : m_keys(keys), m_ms_context(ctx) {}

    miniscript::MiniscriptContext MsContext() const { return m_ms_context; }

    std::vector<unsigned char> ToPKBytes(uint32_t key) const
    {
        // Tapscript uses x-only keys, so the leading byte of the full key is left out. The hash
        // below must be taken over the same 32 bytes, or the script would commit to a hash that no
        // pushed key matches.
        if (miniscript::IsTapscript(m_ms_context)) return {m_keys[key].begin() + 1, m_keys[key].end()};
        return {m_keys[key].begin(), m_keys[key].end()};
    }
    std::vector<unsigned char> ToPKHBytes(uint32_t key) const
    {
        if (miniscript::IsTapscript(m_ms_context)) {
            const auto xonly = ToPKBytes(key);
            const uint160 id = Hash160(xonly);
            return {id.begin(), id.end()};
        }
        const CKeyID id = m_keys[key].GetID();
        return {id.begin(), id.end()};
    }
};

/** A miniscript expression inside wsh() or a tr() leaf; tree keys index m_pubkey_args. */
class MiniscriptDescriptor final : public DescriptorImpl
{
    // Shares no key data: its keys are numbers counted within this one expression, so the order of
    // m_pubkey_args must stay as the parser built it.
    const miniscript::NodeRef<uint32_t> m_tree;

protected:
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, Span<const CScript>, FlatSigningProvider& out) const override
    {
        const bool tap = m_tree->IsTapscript();
        for (const CPubKey& key : keys) {
            if (tap) {
                // Stored under the hash that the script itself contains, which in a tapscript is
                // that of the x-only bytes. DescriptorKeyParser::FromPKHBytes looks keys up by
                // exactly that hash.
                out.pubkeys.emplace(CKeyID(Hash160(Span<const unsigned char>{key.data() + 1, key.size() - 1})), key);
            } else {
                out.pubkeys.emplace(key.GetID(), key);
            }
        }
        return {m_tree->ToScript(KeyBytesContext(keys, m_tree->ms_ctx))};
    }

public:
    // The name is a placeholder that does not reach any text, because ToStringHelper is replaced
    // below and prints the tree itself.
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::NodeRef<uint32_t> tree)
        : DescriptorImpl(std::move(providers), "?"), m_tree(std::move(tree)) {}

    bool ToStringHelper(const SigningProvider* provider, std::string& out, DescriptorTextForm form, const DescriptorCache*) const override
    {
        // Every public form prints each key as written: hardened steps stay unresolved and
        // keep their marker, so the normalized and compatibility texts equal the public one.
        const auto text = m_tree->ToString(KeyTextContext(provider, m_pubkey_args, form == DescriptorTextForm::PRIVATE));
        if (!text) return false;
        out = *text;
        return true;
    }

    bool IsSolvable() const override { return true; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return m_tree->ScriptSize(); }
    std::optional<int64_t> MaxSatisfactionSize(bool) const override
    {
        // Comes from the tree and takes no account of use_max_sig, so both settings give the same
        // figure.
        if (const auto size = m_tree->SatWitnessSize()) return *size;
        return std::nullopt;
    }
    std::optional<int64_t> MaxSatisfactionElems() const override
    {
        if (const auto elems = m_tree->SatStackSize()) return *elems;
        return std::nullopt;
    }
};

////////////////////////////////////////////////////////////////////////////
// Parser
////////////////////////////////////////////////////////////////////////////

/** Where an expression stands; decides which functions and key forms are allowed. */
enum class ParseScriptContext {
    TOP,
    P2SH,
    // Used for reading the key of wpkh(), to refuse uncompressed keys there also when the
    // expression stands at top level.
    P2WPKH,
    P2WSH,
    // Stands for the leaves of tr() and for its internal key and the key of rawtr() as well, since
    // all of these may be written as 32 bytes.
    P2TR,
};

std::vector<Span<const char>> SplitDescriptorText(Span<const char> sp, const char* sep)
{
    return SplitToSpans(std::string_view(sp.data(), sp.size()), sep);
}

std::string SpanText(Span<const char> sp) { return std::string(sp.begin(), sp.end()); }

/** Appends the steps of split[1..] to out; the last hardened marker read sets apostrophe. */
bool ParseKeyPath(const std::vector<Span<const char>>& split, KeyPath& out, bool& apostrophe, std::string& error)
{
    // Starts at 1 because the first piece is the key or the fingerprint, which the caller reads.
    // Steps already in out stay there when a later one is refused.
    for (size_t i = 1; i < split.size(); ++i) {
        Span<const char> elem = split[i];
        bool hardened = false;
        if (!elem.empty()) {
            const char last = elem.back();
            if (last == '\'' || last == 'h') {
                elem = elem.first(elem.size() - 1);
                hardened = true;
                apostrophe = last == '\'';
            }
        }
        uint32_t p;
        if (!ParseUInt32(std::string_view(elem.data(), elem.size()), &p)) {
            error = strprintf("Key path value '%s' is not a valid uint32", SpanText(elem));
            return false;
        }
        // The upper half of the range is reserved for hardened steps, which have to be written
        // with a marker: 2147483648 is refused, while 0h means that very step.
        if (p > 0x7FFFFFFFUL) {
            error = strprintf("Key path value %u is out of range", p);
            return false;
        }
        out.push_back(p | (hardened ? HARDENED_BIT : 0));
    }
    return true;
}

/** A key without origin. Private keys go into out. */
std::unique_ptr<PubkeyProvider> ParsePubkeyInner(uint32_t key_exp_index, Span<const char> sp, ParseScriptContext ctx, FlatSigningProvider& out,
                                                 bool& apostrophe, std::string& error)
{
    // Witness and taproot contexts demand compressed keys, so the long form is accepted only at
    // top level and directly inside sh().
    const bool permit_uncompressed = ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH;
    auto split = SplitDescriptorText(sp, "/");
    const std::string str = SpanText(split[0]);
    if (str.empty()) {
        error = "No key provided";
        return nullptr;
    }
    // Plain hex keys and single private keys allow no steps. With a slash in the text only an
    // extended key is possible, so these readings are skipped.
    if (split.size() == 1) {
        if (IsHex(str)) {
            const std::vector<unsigned char> data = ParseHex(str);
            CPubKey pubkey(data);
            // Hybrid keys would pass the validity check below, so they have to be refused before
            // it.
            if (pubkey.IsValid() && !pubkey.IsValidNonHybrid()) {
                error = "Hybrid public keys are not allowed";
                return nullptr;
            }
            if (pubkey.IsFullyValid()) {
                if (permit_uncompressed || pubkey.IsCompressed()) return std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, false);
                error = "Uncompressed keys are not allowed";
                return nullptr;
            }
            // The 32-byte form is completed with the even-parity prefix 0x02 and marked x-only, so
            // that it prints again as it was written. If the point is not on the curve the error
            // below applies.
            if (data.size() == 32 && ctx == ParseScriptContext::P2TR) {
                unsigned char fullkey[33] = {0x02};
                std::copy(data.begin(), data.end(), fullkey + 1);
                pubkey.Set(std::begin(fullkey), std::end(fullkey));
                if (pubkey.IsFullyValid()) return std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, true);
            }
            error = strprintf("Pubkey '%s' is invalid", str);
            return nullptr;
        }
        const CKey key = DecodeSecret(str);
        if (key.IsValid()) {
            if (!permit_uncompressed && !key.IsCompressed()) {
                error = "Uncompressed keys are not allowed";
                return nullptr;
            }
            const CPubKey pubkey = key.GetPubKey();
            // Stored by the id of its public key; the provider returned keeps just that public
            // key, and private texts look the key up again through this id.
            out.keys.emplace(pubkey.GetID(), key);
            return std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, ctx == ParseScriptContext::P2TR);
        }
    }
    // The text is read both as private and as public extended key, and an error follows only if
    // neither reading fits.
    const CExtKey extkey = DecodeExtKey(str);
    CExtPubKey extpubkey = DecodeExtPubKey(str);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = strprintf("key '%s' is not valid", str);
        return nullptr;
    }
    DeriveType type = DeriveType::NOT_RANGED;
    const std::string_view last(split.back().data(), split.back().size());
    // The wildcard has to come off before the path is read, since "*" is no number. A wildcard
    // anywhere but at the end stays in the list and is refused there.
    if (last == "*") {
        split.pop_back();
        type = DeriveType::UNHARDENED;
    } else if (last == "*'" || last == "*h") {
        apostrophe = last == "*'";
        split.pop_back();
        type = DeriveType::HARDENED;
    }
    KeyPath path;
    // Runs after the wildcard, so a hardened marker on a step overrides the style taken from the
    // wildcard; without one the wildcard's style remains.
    if (!ParseKeyPath(split, path, apostrophe, error)) return nullptr;
    if (extkey.key.IsValid()) {
        // From here both kinds of key are treated alike: the provider works with the public half,
        // and the private root goes into out.
        extpubkey = extkey.Neuter();
        out.keys.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    return std::make_unique<VIP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), type, apostrophe);
}

/** One key expression, with an optional origin. Private keys go into out. */
std::unique_ptr<PubkeyProvider> ParsePubkey(uint32_t key_exp_index, Span<const char> sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    // An origin ends in "]", so one piece means that there is none and two are origin and key.
    const auto origin_split = SplitDescriptorText(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return nullptr;
    }
    // The last hardened marker of the whole expression picks how all of it prints.
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParsePubkeyInner(key_exp_index, origin_split[0], ctx, out, apostrophe, error);
    if (origin_split[0].empty() || origin_split[0][0] != '[') {
        error = strprintf("Key origin start '[ character expected but not found, got '%c' instead", origin_split[0].empty() ? ']' : origin_split[0][0]);
        return nullptr;
    }
    const auto slash_split = SplitDescriptorText(origin_split[0].subspan(1), "/");
    // Four bytes as hex digits. The length is tested ahead of the hex test, so that the copy into
    // the fixed fingerprint array below is exact.
    if (slash_split[0].size() != 8) {
        error = strprintf("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", slash_split[0].size());
        return nullptr;
    }
    const std::string fpr_hex = SpanText(slash_split[0]);
    if (!IsHex(fpr_hex)) {
        error = strprintf("Fingerprint '%s' is not hex", fpr_hex);
        return nullptr;
    }
    const auto fpr_bytes = ParseHex(fpr_hex);
    KeyOriginInfo info;
    assert(fpr_bytes.size() == 4);
    std::copy(fpr_bytes.begin(), fpr_bytes.end(), info.fingerprint);
    if (!ParseKeyPath(slash_split, info.path, apostrophe, error)) return nullptr;
    // Gets the marker style found in the origin as its starting value; a marker in the key part
    // then decides for both, since the wrapper is built with the result.
    auto provider = ParsePubkeyInner(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    if (!provider) return nullptr;
    return std::make_unique<OriginPubkeyProvider>(key_exp_index, std::move(info), std::move(provider), apostrophe);
}

std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider);

/**
 * Turns miniscript key texts (parsing) or key pushes (inference) into key providers; a
 * tree key is the index of its provider in m_keys.
 */
class DescriptorKeyParser
{
    /** How the duplicate check orders a key: its key at position 0, or else its text. */
    using OrderKey = std::variant<CPubKey, std::string>;

    // Exactly one of the two is needed per use: m_out receives the private keys when text is
    // parsed, m_in is asked for keys and origins when a script is inferred. The conversions assert
    // the one they rely on.
    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    /** One entry per key of m_keys, made when the key is added. */
    std::vector<OrderKey> m_order_keys;

    // A key that cannot be derived without its private key (a hardened step) orders by its
    // compatibility text without origin: the same key written with 'h' or an apostrophe, or
    // under two origins, stays one key, while two different such keys stay apart. Derived
    // keys order before texts (the variant's index does that).
    static OrderKey MakeOrderKey(const PubkeyProvider& provider)
    {
        CPubKey key;
        KeyOriginInfo info;
        // Asks a provider without keys for position 0, so it succeeds just when public data is
        // enough. Ranged keys are thereby compared by their first child, not by their text.
        if (provider.GetPubKey(0, DUMMY_SIGNING_PROVIDER, key, info, nullptr, nullptr)) return key;
        std::string text = provider.ToString(KeyTextForm::COMPAT);
        if (!text.empty() && text[0] == '[') {
            const size_t close = text.find(']');
            if (close != std::string::npos) text.erase(0, close + 1);
        }
        return text;
    }

    // Keys and order keys grow together, so that one index is valid in both; a key pushed into
    // m_keys directly would put KeyLess out of step.
    uint32_t Add(std::unique_ptr<PubkeyProvider> provider)
    {
        const uint32_t key = static_cast<uint32_t>(m_keys.size());
        m_order_keys.push_back(MakeOrderKey(*provider));
        m_keys.push_back(std::move(provider));
        return key;
    }

public:
    using Key = uint32_t;

    // In order of appearance. The caller moves it into the descriptor when parsing is done, after
    // which the parser must not be asked for key texts any more.
    std::vector<std::unique_ptr<PubkeyProvider>> m_keys;
    // Set when a key text was refused. ParseMiniscript reports it ahead of the general failure,
    // since it names the actual cause.
    std::string m_key_error;
    const miniscript::MiniscriptContext m_ms_context;
    // The number of key expressions before this one in the whole descriptor. Added to the local
    // index it gives the cache index, while the tree keeps the local one.
    const uint32_t m_key_offset;

    DescriptorKeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ctx, uint32_t offset = 0)
        : m_out(out), m_in(in), m_ms_context(ctx), m_key_offset(offset) {}

    miniscript::MiniscriptContext MsContext() const { return m_ms_context; }

    ParseScriptContext ParseContext() const
    {
        switch (m_ms_context) {
        case miniscript::MiniscriptContext::P2WSH: return ParseScriptContext::P2WSH;
        case miniscript::MiniscriptContext::TAPSCRIPT: return ParseScriptContext::P2TR;
        }
        assert(false && "ParseContext");
        return ParseScriptContext::TOP;
    }

    // The parser and decoder hand keys over through a const context; m_keys grows regardless.
    template <typename I>
    std::optional<uint32_t> FromString(I begin, I end) const
    {
        assert(m_out);
        auto& self = const_cast<DescriptorKeyParser&>(*this);
        // Taken before the key is added, so the first key of the expression gets index 0 and the
        // cache index m_key_offset + 0.
        const uint32_t key = static_cast<uint32_t>(m_keys.size());
        auto provider = ParsePubkey(m_key_offset + key, Span<const char>{std::to_address(begin), static_cast<size_t>(end - begin)}, ParseContext(), *m_out, self.m_key_error);
        if (!provider) return std::nullopt;
        return self.Add(std::move(provider));
    }

    // A key push from a script becomes a provider with its origin, if known. In tapscript a push
    // of another length than 32 is no key; the 32 bytes are read as the key with even parity.
    template <typename I>
    std::optional<uint32_t> FromPKBytes(I begin, I end) const
    {
        assert(m_in);
        auto& self = const_cast<DescriptorKeyParser&>(*this);
        std::unique_ptr<PubkeyProvider> provider;
        if (miniscript::IsTapscript(m_ms_context)) {
            if (end - begin != 32) return std::nullopt;
            XOnlyPubKey xonly;
            std::copy(begin, end, xonly.begin());
            provider = InferPubkey(xonly.GetEvenCorrespondingCPubKey(), ParseScriptContext::P2TR, *m_in);
        } else {
            provider = InferPubkey(CPubKey(begin, end), ParseScriptContext::P2WSH, *m_in);
        }
        if (!provider) return std::nullopt;
        return self.Add(std::move(provider));
    }

    template <typename I>
    std::optional<uint32_t> FromPKHBytes(I begin, I end) const
    {
        // The length is asserted and not reported, as the decoder is expected to pass a 20-byte
        // hash here.
        assert(end - begin == 20);
        assert(m_in);
        auto& self = const_cast<DescriptorKeyParser&>(*this);
        uint160 hash;
        std::copy(begin, end, hash.begin());
        CPubKey pubkey;
        // A hash alone cannot be turned back into a key. If the provider does not know it the
        // whole inference fails, as the expression could not be written down.
        if (!m_in->GetPubKey(CKeyID(hash), pubkey)) return std::nullopt;
        auto provider = InferPubkey(pubkey, ParseContext(), *m_in);
        if (!provider) return std::nullopt;
        return self.Add(std::move(provider));
    }

    std::optional<std::string> ToString(uint32_t key) const { return m_keys.at(key)->ToString(KeyTextForm::PUBLIC); }

    // Orders keys for the duplicate check. Two keys of which neither is less than the other count
    // as the same key, whatever their texts look like.
    bool KeyLess(uint32_t a, uint32_t b) const { return m_order_keys.at(a) < m_order_keys.at(b); }
};

// Declared ahead because sh(), wsh() and tr() parse their contents with it, while it calls their
// parsers in turn.
std::unique_ptr<DescriptorImpl> ParseScript(uint32_t& key_exp_index, Span<const char>& sp, ParseScriptContext ctx,
                                            FlatSigningProvider& out, std::string& error);

/** What one family of descriptor functions made of an expression: nothing when the expression
 *  is none of its functions, else the descriptor, or null with the error set. */
using ParseResult = std::optional<std::unique_ptr<DescriptorImpl>>;

/** pk(), pkh() and combo(). */
ParseResult ParseKeyScript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx, FlatSigningProvider& out,
                           std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    // pk() is accepted in every context. Func has narrowed expr to the text between the brackets
    // by now, so the whole of it is the key.
    if (Func("pk", expr)) {
        auto pubkey = ParsePubkey(key_exp_index, expr, ctx, out, error);
        if (!pubkey) {
            error = strprintf("pk(): %s", error);
            return nullptr;
        }
        // The count moves on after a key was read, so that the next one gets its own cache index.
        // The other functions with keys do the same.
        ++key_exp_index;
        return std::make_unique<PKDescriptor>(std::move(pubkey), ctx == Ctx::P2TR);
    }
    // The context is tested before Func, because Func changes expr on a match; the branch below
    // then still sees the untouched expression and can name the real reason.
    if ((ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) && Func("pkh", expr)) {
        auto pubkey = ParsePubkey(key_exp_index, expr, ctx, out, error);
        if (!pubkey) {
            error = strprintf("pkh(): %s", error);
            return nullptr;
        }
        ++key_exp_index;
        return std::make_unique<PKHDescriptor>(std::move(pubkey));
    } else if (ctx != Ctx::P2TR && Func("pkh", expr)) {
        // Inside tr() pkh is a miniscript fragment instead.
        error = "Can only have pkh at top level, in sh(), wsh(), or in tr()";
        return nullptr;
    }
    if (ctx == Ctx::TOP && Func("combo", expr)) {
        auto pubkey = ParsePubkey(key_exp_index, expr, ctx, out, error);
        if (!pubkey) {
            error = strprintf("combo(): %s", error);
            return nullptr;
        }
        ++key_exp_index;
        return std::make_unique<ComboDescriptor>(std::move(pubkey));
    } else if (Func("combo", expr)) {
        error = "Can only have combo() at top level";
        return nullptr;
    }
    return std::nullopt;
}

/** multi(), sortedmulti(), multi_a() and sortedmulti_a(). */
ParseResult ParseMultiScript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx, FlatSigningProvider& out,
                             std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    // Each name is tried only if none before it matched, since a match has already cut expr down
    // to its arguments.
    const bool multi = Func("multi", expr);
    const bool sortedmulti = !multi && Func("sortedmulti", expr);
    const bool multi_a = !(multi || sortedmulti) && Func("multi_a", expr);
    const bool sortedmulti_a = !(multi || sortedmulti || multi_a) && Func("sortedmulti_a", expr);
    if (((ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) && (multi || sortedmulti)) ||
        (ctx == Ctx::P2TR && (multi_a || sortedmulti_a))) {
        const Span<const char> threshold = Expr(expr);
        uint32_t thres;
        if (!ParseUInt32(std::string_view(threshold.data(), threshold.size()), &thres)) {
            error = strprintf("Multi threshold '%s' is not valid", SpanText(threshold));
            return nullptr;
        }
        std::vector<std::unique_ptr<PubkeyProvider>> providers;
        size_t script_size = 0;
        // Each key has to follow a comma, so the list ends where the text does; the limits on its
        // length are tested after the loop, when the count is known.
        while (!expr.empty()) {
            if (!Const(",", expr)) {
                error = strprintf("Multi: expected ',', got '%c'", expr[0]);
                return nullptr;
            }
            const Span<const char> arg = Expr(expr);
            auto pk = ParsePubkey(key_exp_index, arg, ctx, out, error);
            if (!pk) {
                error = strprintf("Multi: %s", error);
                return nullptr;
            }
            // Key bytes and their push byte. The 3 added below stand for the threshold, the key
            // count and the opcode: 15 compressed keys make 15 * 34 + 3 = 513 bytes.
            script_size += pk->GetSize() + 1;
            providers.push_back(std::move(pk));
            ++key_exp_index;
        }
        if ((multi || sortedmulti) && (providers.empty() || providers.size() > MAX_PUBKEYS_PER_MULTISIG)) {
            error = strprintf("Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive", providers.size(), MAX_PUBKEYS_PER_MULTISIG);
            return nullptr;
        }
        if ((multi_a || sortedmulti_a) && (providers.empty() || providers.size() > MAX_PUBKEYS_PER_MULTI_A)) {
            error = strprintf("Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive", providers.size(), MAX_PUBKEYS_PER_MULTI_A);
            return nullptr;
        }
        if (thres < 1) {
            error = strprintf("Multisig threshold cannot be %d, must be at least 1", thres);
            return nullptr;
        }
        // Together with the tests before it this leaves a threshold between 1 and the number of
        // keys, so the conversion to int further down cannot overflow.
        if (thres > providers.size()) {
            error = strprintf("Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified", thres, providers.size());
            return nullptr;
        }
        if (ctx == Ctx::TOP && providers.size() > 3) {
            error = strprintf("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", providers.size());
            return nullptr;
        }
        // A redeem script is pushed as one stack element when it is spent, so a script above the
        // element limit could be paid to but not spent. Inside wsh() this limit is not applied.
        if (ctx == Ctx::P2SH && script_size + 3 > MAX_SCRIPT_ELEMENT_SIZE) {
            error = strprintf("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3, MAX_SCRIPT_ELEMENT_SIZE);
            return nullptr;
        }
        if (multi || sortedmulti) return std::make_unique<MultisigDescriptor>(static_cast<int>(thres), std::move(providers), sortedmulti);
        return std::make_unique<MultiADescriptor>(static_cast<int>(thres), std::move(providers), sortedmulti_a);
    } else if (multi || sortedmulti) {
        error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
        return nullptr;
    } else if (multi_a || sortedmulti_a) {
        error = "Can only have multi_a/sortedmulti_a inside tr()";
        return nullptr;
    }
    return std::nullopt;
}

/** wpkh(), sh(), wsh() and addr(). */
ParseResult ParseNestedScript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx, FlatSigningProvider& out,
                              std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    if ((ctx == Ctx::TOP || ctx == Ctx::P2SH) && Func("wpkh", expr)) {
        // The key is read in the P2WPKH context and not in ctx, which would let an uncompressed
        // key through at top level and in sh().
        auto pubkey = ParsePubkey(key_exp_index, expr, Ctx::P2WPKH, out, error);
        if (!pubkey) {
            error = strprintf("wpkh(): %s", error);
            return nullptr;
        }
        ++key_exp_index;
        return std::make_unique<WPKHDescriptor>(std::move(pubkey));
    } else if (Func("wpkh", expr)) {
        error = "Can only have wpkh() at top level or inside sh()";
        return nullptr;
    }
    if (ctx == Ctx::TOP && Func("sh", expr)) {
        auto desc = ParseScript(key_exp_index, expr, Ctx::P2SH, out, error);
        if (!desc) return nullptr;
        // ParseScript takes one expression and leaves the rest in expr, so anything left here is
        // text between the nested expression and the closing bracket.
        if (!expr.empty()) {
            error = "sh(): expected ')' after script expression";
            return nullptr;
        }
        return std::make_unique<SHDescriptor>(std::move(desc));
    } else if (Func("sh", expr)) {
        error = "Can only have sh() at top level";
        return nullptr;
    }
    if ((ctx == Ctx::TOP || ctx == Ctx::P2SH) && Func("wsh", expr)) {
        // The nested context is P2WSH even within sh(), since the innermost wrapper decides which
        // functions and keys are allowed.
        auto desc = ParseScript(key_exp_index, expr, Ctx::P2WSH, out, error);
        if (!desc) return nullptr;
        if (!expr.empty()) {
            error = "wsh(): expected ')' after script expression";
            return nullptr;
        }
        return std::make_unique<WSHDescriptor>(std::move(desc));
    } else if (Func("wsh", expr)) {
        error = "Can only have wsh() at top level or inside sh()";
        return nullptr;
    }
    // Only text that decodes to a valid destination makes a node, so AddressDescriptor can turn
    // its destination into a script without a check of its own.
    if (ctx == Ctx::TOP && Func("addr", expr)) {
        CTxDestination dest = DecodeDestination(SpanText(expr));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return nullptr;
        }
        return std::make_unique<AddressDescriptor>(std::move(dest));
    } else if (Func("addr", expr)) {
        error = "Can only have addr() at top level";
        return nullptr;
    }
    return std::nullopt;
}

/** tr() with its script tree, and rawtr(). */
ParseResult ParseTaprootScript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx, FlatSigningProvider& out,
                               std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    if (ctx == Ctx::TOP && Func("tr", expr)) {
        const Span<const char> arg = Expr(expr);
        auto internal_key = ParsePubkey(key_exp_index, arg, Ctx::P2TR, out, error);
        if (!internal_key) {
            error = strprintf("tr(): %s", error);
            return nullptr;
        }
        ++key_exp_index;
        std::vector<std::unique_ptr<DescriptorImpl>> subscripts;
        std::vector<int> depths;
        // The tree is optional; without it both lists stay empty and the output can be spent by
        // its key alone.
        if (!expr.empty()) {
            if (!Const(",", expr)) {
                error = strprintf("tr: expected ',', got '%c'", expr[0]);
                return nullptr;
            }
            // One entry per open brace: whether its left branch is done.
            std::vector<bool> branches;
            while (true) {
                // Opening braces are counted in branches, whose size is the depth of the next
                // leaf. "{A,{B,C}}" gives depths 1, 2, 2, from which TRDescriptor prints the same
                // braces again.
                while (Const("{", expr)) {
                    branches.push_back(false);
                    if (branches.size() > TAPROOT_CONTROL_MAX_NODE_COUNT) {
                        error = strprintf("tr() supports at most %i nesting levels", TAPROOT_CONTROL_MAX_NODE_COUNT);
                        return nullptr;
                    }
                }
                Span<const char> leaf = Expr(expr);
                auto sub = ParseScript(key_exp_index, leaf, Ctx::P2TR, out, error);
                if (!sub) return nullptr;
                subscripts.push_back(std::move(sub));
                depths.push_back(static_cast<int>(branches.size()));
                // After a right branch its brace must close, and this may finish further right
                // branches above it. The loop stops at a left branch, which needs a comma and its
                // right side next.
                while (!branches.empty() && branches.back()) {
                    if (!Const("}", expr)) {
                        error = "tr(): expected '}' after script expression";
                        return nullptr;
                    }
                    branches.pop_back();
                }
                // No brace is open, so the tree is complete. This also ends a tree that is a
                // single leaf without braces.
                if (branches.empty()) break;
                if (!Const(",", expr)) {
                    error = "tr(): expected ',' after script expression";
                    return nullptr;
                }
                branches.back() = true;
            }
            if (!expr.empty()) {
                error = "tr(): expected ')' after script expression";
                return nullptr;
            }
        }
        // Holds for whatever the loop lets through, since it closes each brace after exactly two
        // branches.
        assert(TaprootBuilder::ValidDepths(depths));
        return std::make_unique<TRDescriptor>(std::move(internal_key), std::move(subscripts), std::move(depths));
    } else if (Func("tr", expr)) {
        error = "Can only have tr at top level";
        return nullptr;
    }
    if (ctx == Ctx::TOP && Func("rawtr", expr)) {
        const Span<const char> arg = Expr(expr);
        // Unlike tr() there is no tree here, so text after the key is refused before the key is
        // read.
        if (!expr.empty()) {
            error = "rawtr(): only one key expected.";
            return nullptr;
        }
        auto output_key = ParsePubkey(key_exp_index, arg, Ctx::P2TR, out, error);
        if (!output_key) return nullptr;
        ++key_exp_index;
        return std::make_unique<RawTRDescriptor>(std::move(output_key));
    } else if (Func("rawtr", expr)) {
        error = "Can only have rawtr at top level";
        return nullptr;
    }
    return std::nullopt;
}

/** raw(). */
ParseResult ParseRawScript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx, FlatSigningProvider& out,
                           std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    // The bytes are taken as they are, without a test that they form a meaningful script; an empty
    // pair of brackets depends on what IsHex accepts.
    if (ctx == Ctx::TOP && Func("raw", expr)) {
        const std::string str = SpanText(expr);
        if (!IsHex(str)) {
            error = "Raw script is not hex";
            return nullptr;
        }
        const auto bytes = ParseHex(str);
        return std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end()));
    } else if (Func("raw", expr)) {
        error = "Can only have raw() at top level";
        return nullptr;
    }
    return std::nullopt;
}

/** Whatever no descriptor function claimed: a miniscript expression inside wsh() or tr(). */
std::unique_ptr<DescriptorImpl> ParseMiniscript(uint32_t& key_exp_index, Span<const char>& expr, ParseScriptContext ctx,
                                                FlatSigningProvider& out, std::string& error)
{
    using namespace script;
    using Ctx = ParseScriptContext;

    // Whatever is left can only be a miniscript expression. Outside wsh() its keys are read
    // as tapscript keys, so that their errors come before the context error.
    DescriptorKeyParser parser(&out, nullptr, ctx == Ctx::P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT, key_exp_index);
    const auto node = miniscript::internal::Parse<uint32_t>(expr, parser);
    // A bad key also makes the parse fail, so its message is taken first; the general one would
    // hide it.
    if (!parser.m_key_error.empty()) {
        error = std::move(parser.m_key_error);
        return nullptr;
    }
    if (!node) {
        // In sh() and wsh() the text may well be a key or a script without its function, hence the
        // hint. Elsewhere the name itself is reported as unknown.
        if (ctx == Ctx::P2SH) {
            error = "A function is needed within P2SH";
        } else if (ctx == Ctx::P2WSH) {
            error = "A function is needed within P2WSH";
        } else {
            error = strprintf("'%s' is not a valid descriptor function", SpanText(expr));
        }
        return nullptr;
    }
    if (ctx != Ctx::P2WSH && ctx != Ctx::P2TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return nullptr;
    }
    // A well-formed expression may still be unusable. It must be sane as a whole and there must be
    // some way to satisfy it; the rest of this block only words the reason.
    if (!node->Sane() || !node->Satisfiable()) {
        // The smallest part at fault makes the message useful. If no part is at fault by itself,
        // the fault lies in the whole expression.
        const auto* insane = node->FirstInsaneSub();
        if (!insane) insane = node.get();
        if (const auto text = insane->ToString(parser)) error = *text;
        if (!insane->Valid()) {
            error += " is invalid";
        } else if (!node->Sane()) {
            error += " is not sane";
            if (!insane->NonMalleable()) {
                error += ": malleable witnesses exist";
            } else if (insane == node.get() && !insane->NeedsSignature()) {
                error += ": witnesses without signature exist";
            } else if (!insane->NoTimelockMix()) {
                error += ": contains mixes of timelocks expressed in blocks and seconds";
            } else if (!insane->NoDuplicateKeys()) {
                error += ": contains duplicate public keys";
            } else if (!insane->SatisfactionsWithinLimits()) {
                error += ": needs witnesses that may exceed resource limits";
            }
        } else {
            error += " is not satisfiable";
        }
        return nullptr;
    }
    // A sane expression cannot be satisfied without a signature, so it holds at least one key.
    assert(!parser.m_keys.empty());
    // Advances by all keys of the expression at once; the parser has numbered them from the old
    // value on.
    key_exp_index += static_cast<uint32_t>(parser.m_keys.size());
    // Moving the keys out empties the parser, which is why this comes after the count was read.
    return std::make_unique<MiniscriptDescriptor>(std::move(parser.m_keys), node);
}

/** One descriptor function from the front of sp; sp keeps what follows it. */
std::unique_ptr<DescriptorImpl> ParseScript(uint32_t& key_exp_index, Span<const char>& sp, ParseScriptContext ctx,
                                            FlatSigningProvider& out, std::string& error)
{
    Span<const char> expr = script::Expr(sp);
    // The order settles which reading wins: miniscript has functions of the same names, such as
    // pk, and sees an expression only if none of these families claimed it. An engaged result ends
    // the search even when it holds null, because the error is already set.
    for (const auto parse : {ParseKeyScript, ParseMultiScript, ParseNestedScript, ParseTaprootScript, ParseRawScript}) {
        if (ParseResult desc = parse(key_exp_index, expr, ctx, out, error)) return std::move(*desc);
    }
    return ParseMiniscript(key_exp_index, expr, ctx, out, error);
}

////////////////////////////////////////////////////////////////////////////
// Inference
////////////////////////////////////////////////////////////////////////////

/** A key found in a script, with its origin when the provider knows it. The point is not checked. */
std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider)
{
    // Length and prefix must agree, which also shuts out hybrid keys. Whether the key lies on the
    // curve is left open, as an output script can hold such a key too.
    const bool compressed = pubkey.size() == CPubKey::COMPRESSED_SIZE && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
    const bool uncompressed_ok = pubkey.size() == CPubKey::SIZE && pubkey[0] == 0x04 &&
                                 (ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH);
    if (!compressed && !uncompressed_ok) return nullptr;
    // Index 0 is used for all inferred keys; the indices that keep cache entries apart are given
    // out by the parser.
    auto key_provider = std::make_unique<ConstPubkeyProvider>(0, pubkey, false);
    KeyOriginInfo info;
    if (provider.GetKeyOrigin(pubkey.GetID(), info)) {
        return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key_provider), false);
    }
    return key_provider;
}

std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider)
{
    auto key_provider = std::make_unique<ConstPubkeyProvider>(0, xkey.GetEvenCorrespondingCPubKey(), true);
    KeyOriginInfo info;
    // The origin may be stored under more than one id of the same x-only key, and the first one
    // known is used.
    for (const CKeyID& keyid : xkey.GetKeyIDs()) {
        if (provider.GetKeyOrigin(keyid, info)) {
            return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key_provider), false);
        }
    }
    return key_provider;
}

// Tries templates from the most specific to the most general and uses the provider to look behind
// hashes. A template whose key or script is unknown does not end the search. Below the top level
// null means that no descriptor fits; at top level addr() or raw() catches the rest.
std::unique_ptr<DescriptorImpl> InferScript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    using Ctx = ParseScriptContext;

    // The pattern is a 32-byte push followed by the signature check, the very script PKDescriptor
    // makes in tapscript.
    if (ctx == Ctx::P2TR && script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{Span<const unsigned char>{script.data() + 1, 32}};
        return std::make_unique<PKDescriptor>(InferXOnlyPubkey(key, provider), true);
    }
    if (ctx == Ctx::P2TR) {
        if (const auto match = MatchMultiA(script)) {
            std::vector<std::unique_ptr<PubkeyProvider>> keys;
            bool ok = true;
            for (const auto& keyspan : match->second) {
                if (keyspan.size() != 32) {
                    ok = false;
                    break;
                }
                keys.push_back(InferXOnlyPubkey(XOnlyPubKey(keyspan), provider));
            }
            // Inferred as unsorted: the script shows the order of the keys but not how it came
            // about, and the unsorted form reproduces it exactly.
            if (ok) return std::make_unique<MultiADescriptor>(match->first, std::move(keys), false);
        }
    }

    std::vector<std::vector<unsigned char>> data;
    const TxoutType txntype = Solver(script, data);

    if (txntype == TxoutType::PUBKEY && (ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH)) {
        const CPubKey pubkey(data[0]);
        if (auto key = InferPubkey(pubkey, ctx, provider)) return std::make_unique<PKDescriptor>(std::move(key), false);
    }
    if (txntype == TxoutType::PUBKEYHASH && (ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH)) {
        const CKeyID keyid{uint160(data[0])};
        CPubKey pubkey;
        // With a known key this becomes pkh(). Otherwise the search goes on, and at top level the
        // same script ends up as addr().
        if (provider.GetPubKey(keyid, pubkey)) {
            if (auto key = InferPubkey(pubkey, ctx, provider)) return std::make_unique<PKHDescriptor>(std::move(key));
        }
    }
    if (txntype == TxoutType::WITNESS_V0_KEYHASH && (ctx == Ctx::TOP || ctx == Ctx::P2SH)) {
        const CKeyID keyid{uint160(data[0])};
        CPubKey pubkey;
        if (provider.GetPubKey(keyid, pubkey)) {
            if (auto key = InferPubkey(pubkey, Ctx::P2WPKH, provider)) return std::make_unique<WPKHDescriptor>(std::move(key));
        }
    }
    if (txntype == TxoutType::MULTISIG && (ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH)) {
        bool ok = true;
        std::vector<std::unique_ptr<PubkeyProvider>> providers;
        // The first element is the threshold and the last the number of keys, so the keys are
        // those in between. One that is not acceptable in this context spoils the whole match.
        for (size_t i = 1; i + 1 < data.size(); ++i) {
            auto key = InferPubkey(CPubKey(data[i]), ctx, provider);
            if (!key) {
                ok = false;
                break;
            }
            providers.push_back(std::move(key));
        }
        if (ok) return std::make_unique<MultisigDescriptor>(static_cast<int>(data[0][0]), std::move(providers), false);
    }
    if (txntype == TxoutType::SCRIPTHASH && ctx == Ctx::TOP) {
        const CScriptID scriptid{uint160(data[0])};
        CScript subscript;
        if (provider.GetCScript(scriptid, subscript)) {
            if (auto sub = InferScript(subscript, Ctx::P2SH, provider)) return std::make_unique<SHDescriptor>(std::move(sub));
        }
    }
    if (txntype == TxoutType::WITNESS_V0_SCRIPTHASH && (ctx == Ctx::TOP || ctx == Ctx::P2SH)) {
        uint160 hash;
        // The program is the SHA256 of the script. Its RIPEMD160 is the script id under which
        // WSHDescriptor stored the script, so the same lookup serves here.
        CRIPEMD160().Write(data[0].data(), data[0].size()).Finalize(hash.begin());
        CScript subscript;
        if (provider.GetCScript(CScriptID(hash), subscript)) {
            if (auto sub = InferScript(subscript, Ctx::P2WSH, provider)) return std::make_unique<WSHDescriptor>(std::move(sub));
        }
    }
    if (txntype == TxoutType::WITNESS_V1_TAPROOT && ctx == Ctx::TOP) {
        const XOnlyPubKey pubkey{Span<const unsigned char>{data[0]}};
        TaprootSpendData tap;
        // With the spending data of the output the internal key and the tree can be recovered.
        // Without it, or if the tree does not fit the output, the output key itself is described
        // further down.
        if (provider.GetTaprootSpendData(pubkey, tap)) {
            if (const auto tree = InferTaprootTree(tap, pubkey)) {
                std::vector<std::unique_ptr<DescriptorImpl>> subscripts;
                std::vector<int> depths;
                bool ok = true;
                for (const auto& [depth, leaf_script, leaf_ver] : *tree) {
                    std::unique_ptr<DescriptorImpl> sub;
                    // Another leaf version leaves sub null, and one leaf without a description
                    // gives up the tree, since a tr() lacking a leaf would describe a different
                    // output.
                    if (leaf_ver == TAPROOT_LEAF_TAPSCRIPT) sub = InferScript(CScript(leaf_script.begin(), leaf_script.end()), Ctx::P2TR, provider);
                    if (!sub) {
                        ok = false;
                        break;
                    }
                    subscripts.push_back(std::move(sub));
                    depths.push_back(depth);
                }
                if (ok) return std::make_unique<TRDescriptor>(InferXOnlyPubkey(tap.internal_key, provider), std::move(subscripts), std::move(depths));
            }
        }
        // Reached for an output whose tree is not known in full. A key that is no valid point goes
        // on to addr() or raw().
        if (pubkey.IsFullyValid()) return std::make_unique<RawTRDescriptor>(InferXOnlyPubkey(pubkey, provider));
    }
    // Witness scripts and tapscripts that match no template may still be miniscript.
    if (ctx == Ctx::P2WSH || ctx == Ctx::P2TR) {
        const auto ms_ctx = ctx == Ctx::P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT;
        DescriptorKeyParser parser(nullptr, &provider, ms_ctx);
        const auto node = miniscript::FromScript(script, parser);
        // The sanity demanded here is also asked for by the parser, so that an inferred text can
        // be read back. Keys and tree fit together because both come from this parser object.
        if (node && node->Sane()) return std::make_unique<MiniscriptDescriptor>(std::move(parser.m_keys), node);
    }

    // addr() and raw() exist at top level only; a nested script without description makes the
    // enclosing template fail instead.
    if (ctx != Ctx::TOP) return nullptr;

    CTxDestination dest;
    // The destination must lead back to this very script. Some scripts name a destination that is
    // paid through another script, and addr() would then describe the wrong output.
    if (ExtractDestination(script, dest) && GetScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

} // namespace

// Returns null with error set if the text is not exactly one valid descriptor. Its private keys
// are merged into out on success only.
std::unique_ptr<Descriptor> Parse(const std::string& descriptor, FlatSigningProvider& out, std::string& error, bool require_checksum)
{
    Span<const char> sp{descriptor};
    // Also cuts the checksum off sp, so that the parser below sees the bare expression.
    if (!CheckChecksum(sp, require_checksum, error)) return nullptr;
    uint32_t key_exp_index = 0;
    // Keys of a text that fails must not stay behind for a caller who reuses out.
    FlatSigningProvider parsed_keys;
    auto ret = ParseScript(key_exp_index, sp, ParseScriptContext::TOP, parsed_keys, error);
    if (!ret) return nullptr;
    // ParseScript stops after one expression, so text behind it has to be noticed here.
    if (!sp.empty()) {
        // Only the first character: the rest may hold a private key.
        error = strprintf("Expected the end of the descriptor, got '%c'", sp[0]);
        return nullptr;
    }
    out.Merge(std::move(parsed_keys));
    return ret;
}

std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider)
{
    return InferScript(script, ParseScriptContext::TOP, provider);
}

// Tells whether the text reads as a miniscript whose keys are descriptor key expressions. Keys
// found on the way are thrown away with the local provider. Sanity is not part of the answer, so
// true does not mean that Parse would accept the same text.
bool ParseMiniscriptWithDescriptorKeys(Span<const char> text, miniscript::MiniscriptContext ctx)
{
    FlatSigningProvider out;
    DescriptorKeyParser parser(&out, nullptr, ctx);
    return miniscript::internal::Parse<uint32_t>(text, parser) != nullptr;
}

// Hashes the compatibility text, checksum included. That form prints hardened markers as
// apostrophes outside miniscript expressions, so pkh() of one key written with 'h' or with an
// apostrophe has one id. A change to the printed text would change the ids.
uint256 DescriptorID(const Descriptor& desc)
{
    const std::string text = desc.ToString(/*compat_format=*/true);
    uint256 id;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.begin());
    return id;
}
