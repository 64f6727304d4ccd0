#ifndef VORLENT_SCRIPT_DESCRIPTOR_H
#define VORLENT_SCRIPT_DESCRIPTOR_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <span.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace miniscript {
enum class MiniscriptContext;
} // namespace miniscript

using ExtPubKeyMap = std::unordered_map<uint32_t, CExtPubKey>;

/**
 * Extended public keys met while expanding one descriptor, by key position (the index of
 * the key expression in the text), so that later expansions need neither private keys nor
 * derivation work. A plain value; its owner serialises access.
 */
class DescriptorCache
{
    /** key position -> derivation index -> key derived there */
    std::unordered_map<uint32_t, ExtPubKeyMap> m_derived_xpubs;
    /** key position -> key after the fixed steps */
    ExtPubKeyMap m_parent_xpubs;
    /** key position -> key after the last hardened step */
    ExtPubKeyMap m_last_hardened_xpubs;

public:
    void CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    void CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub);
    void CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    /** A miss returns false and leaves xpub untouched. */
    bool GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;
    bool GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const;
    bool GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;

    ExtPubKeyMap GetCachedParentExtPubKeys() const { return m_parent_xpubs; }
    std::unordered_map<uint32_t, ExtPubKeyMap> GetCachedDerivedExtPubKeys() const { return m_derived_xpubs; }
    ExtPubKeyMap GetCachedLastHardenedExtPubKeys() const { return m_last_hardened_xpubs; }

    /**
     * Adds the entries of other that are new here and returns exactly those. An entry that
     * differs from one held here (version bytes aside) throws std::runtime_error, and then
     * nothing has been added: the caller's copy and its database stay in step.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);
};

/** A parsed output descriptor: immutable, so it may be expanded and printed from any thread. */
struct Descriptor {
    virtual ~Descriptor() = default;

    virtual bool IsRange() const = 0;
    /** False for addr() and raw(), and for anything that holds them. */
    virtual bool IsSolvable() const = 0;
    /** The public text with its checksum; compat_format writes every hardened marker as an apostrophe. */
    virtual std::string ToString(bool compat_format = false) const = 0;
    /** Whether every position yields scripts of one output type. */
    virtual bool IsSingleType() const = 0;
    /** The text with private keys from provider; false when any is missing (out is then meaningless). */
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    /** The text with every hardened step resolved to a public key, so it expands without private keys. */
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /**
     * The output scripts at position pos, with what signing them needs added to out. False,
     * with output_scripts and out unchanged, when a key cannot be derived.
     */
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                        DescriptorCache* write_cache = nullptr) const = 0;
    /** As Expand, from cached extended keys alone. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const = 0;
    /**
     * Derives at once the keys that ExpandFromCache from read_cache would derive one by one at
     * the positions [start, end) (a ranged key without a hardened step, from its cached parent),
     * and caches each in out as the key derived at its position, where out holds read_cache's
     * entries: ExpandFromCache from out then gives the same at those positions, deriving
     * nothing. A key that cannot be derived, or has an entry in out already, is left out.
     */
    virtual void DeriveAheadIntoCache(int start, int end, const DescriptorCache& read_cache, DescriptorCache& out) const = 0;
    /** Adds the private keys provider can give for position pos; the others are skipped. */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    virtual std::optional<OutputType> GetOutputType() const = 0;
    virtual std::optional<int64_t> ScriptSize() const = 0;
    virtual std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxSatisfactionElems() const = 0;
    /** The root keys of every key expression, plain and extended. */
    virtual void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
};

/** The 8-character checksum of the text, or "" when a character is outside the descriptor character set. */
std::string DescriptorChecksum(Span<const char> span);

/**
 * Checks the "#checksum" suffix of sp (required or optional). On success narrows sp to the
 * text before '#' and stores the computed checksum through out_checksum; on failure sets
 * error and leaves sp as it was.
 */
bool CheckChecksum(Span<const char>& sp, bool require_checksum, std::string& error, std::string* out_checksum = nullptr);

/**
 * Parses one descriptor. On failure returns nothing with the reason in error and leaves out
 * as it was; on success the private keys written in the text are added to out.
 */
std::unique_ptr<Descriptor> Parse(const std::string& descriptor, FlatSigningProvider& out, std::string& error, bool require_checksum = false);

/** The checksum the text carries or should carry; "" when the text or its checksum is wrong. */
std::string GetDescriptorChecksum(const std::string& descriptor);

/** The most specific descriptor of script that provider can explain; addr() or raw() at worst. */
std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider);

/** SHA-256 of the compatibility text with its checksum: the stable name of a stored descriptor. */
uint256 DescriptorID(const Descriptor& desc);

/**
 * The miniscript text parser alone, with the key context that descriptors use in ctx: every
 * key parsed and ordered for the duplicate check, no descriptor built and no sanity judged.
 * Whether a tree came out. Lets the parser be timed without the descriptor around it.
 */
bool ParseMiniscriptWithDescriptorKeys(Span<const char> text, miniscript::MiniscriptContext ctx);

#endif // VORLENT_SCRIPT_DESCRIPTOR_H
