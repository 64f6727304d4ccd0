/*
 * Supplies the callbacks that miniscript uses while decoding a script and while satisfying the
 * resulting tree. Decoding turns key pushes and key hashes into keys; satisfying asks for
 * signatures, lock checks and preimages. A base templated on the key type holds what does not
 * depend on the signature scheme, and the two derived types add key parsing and signing. Methods
 * are const yet write through the signature data reference, so signatures, origins and missing
 * keys outlive the context and can be reused by a later pass over the same data.
 */
#ifndef VORLENT_SCRIPT_SIGN_MINISCRIPT_CONTEXTS_H
#define VORLENT_SCRIPT_SIGN_MINISCRIPT_CONTEXTS_H

#include <pubkey.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sign.h>
#include <script/sign_routines.h>
#include <script/signingprovider.h>

#include <cassert>
#include <map>
#include <optional>
#include <set>
#include <vector>

// The two key contexts through which the signer decodes a witness script or tapscript leaf
// into a tree and satisfies it: keys are public keys (x-only in tapscript), signatures come
// from the creator and are recorded in the signature data.

/** What both signing contexts share: key hashes, locks and preimages. */
template <typename K>
struct SigningSatisfierBase {
    using Key = K;
    // The provider, signature data, creator and script are held by reference, so all four must
    // outlive the context. Const methods can still change sigdata, because constness does not
    // reach through a reference.
    const SigningProvider& provider;
    SignatureData& sigdata;
    const BaseSignatureCreator& creator;
    const CScript& script;
    const miniscript::MiniscriptContext script_context;

    SigningSatisfierBase(const SigningProvider& in_provider, SignatureData& in_sigdata, const BaseSignatureCreator& in_creator, const CScript& in_script, miniscript::MiniscriptContext ctx)
        : provider(in_provider), sigdata(in_sigdata), creator(in_creator), script(in_script), script_context(ctx) {}

    miniscript::MiniscriptContext ScriptContext() const { return script_context; }
    miniscript::MiniscriptContext MsContext() const { return script_context; }

    // The duplicate check of signing trees compares key bytes.
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }

    // The script holds only a hash, so the full key has to be looked up. A miss leaves the id in
    // missing_pubkeys for the caller to report; decoding the same script again appends it again.
    template <typename I>
    std::optional<CPubKey> CPubFromPKHBytes(I first, I last) const
    {
        // The copy below writes into a 20-byte id without a bound of its own, so a longer range
        // would run past its end.
        assert(last - first == 20);
        CPubKey pubkey;
        CKeyID key_id;
        std::copy(first, last, key_id.begin());
        if (GetPubKey(provider, sigdata, key_id, pubkey)) return pubkey;
        sigdata.missing_pubkeys.push_back(key_id);
        return {};
    }

    // The creator's checker decides whether a lock is met, so the same tree can be satisfiable
    // with placeholder signatures and not with real ones. CScriptNum takes a 64-bit value, so a
    // lock such as 3000000000 stays positive.
    bool CheckAfterLock(uint32_t value) const { return creator.Checker().CheckLockTime(CScriptNum(value)); }
    bool CheckOlderLock(uint32_t value) const { return creator.Checker().CheckSequence(CScriptNum(value)); }

    // Matches the exact hash bytes and leaves preimage untouched on NO. Preimages come from the
    // signature data alone; the provider is not asked, so they must be filled in before
    // satisfying.
    static miniscript::Availability Lookup(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& map, const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage)
    {
        const auto it = map.find(hash);
        if (it == map.end()) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }
    miniscript::Availability SHA256Preimage(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const { return Lookup(sigdata.sha256_preimages, hash, preimage); }
    miniscript::Availability HASH256Preimage(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const { return Lookup(sigdata.hash256_preimages, hash, preimage); }
    miniscript::Availability RIPEMD160Preimage(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const { return Lookup(sigdata.ripemd160_preimages, hash, preimage); }
    miniscript::Availability HASH160Preimage(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const { return Lookup(sigdata.hash160_preimages, hash, preimage); }
};

struct WitnessV0ScriptSatisfier : SigningSatisfierBase<CPubKey> {
    WitnessV0ScriptSatisfier(const SigningProvider& in_provider, SignatureData& in_sigdata, const BaseSignatureCreator& in_creator, const CScript& witscript)
        : SigningSatisfierBase(in_provider, in_sigdata, in_creator, witscript, miniscript::MiniscriptContext::P2WSH) {}

    // One well-formed key encoding by its first byte; the point is not checked.
    template <typename I>
    std::optional<CPubKey> FromPKBytes(I first, I last) const
    {
        // The length must fit the first byte: 33 bytes starting with 0x02 are kept, while 32 bytes
        // give an invalid key and so no result.
        CPubKey pubkey{first, last};
        if (pubkey.IsValid()) return pubkey;
        return {};
    }
    template <typename I>
    std::optional<CPubKey> FromPKHBytes(I first, I last) const { return CPubFromPKHBytes(first, last); }

    std::vector<unsigned char> ToPKBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> PKBytes(const CPubKey& key) const { return ToPKBytes(key); }

    miniscript::Availability SignForKey(const CPubKey& key, std::vector<unsigned char>& sig) const
    {
        // The whole witness script serves as script code. Reuse of an existing signature and the
        // entry in missing_sigs on failure both happen inside CreateSig.
        if (CreateSig(creator, sigdata, provider, sig, key, script, SigVersion::WITNESS_V0)) return miniscript::Availability::YES;
        return miniscript::Availability::NO;
    }
};

struct TapscriptSatisfier : SigningSatisfierBase<XOnlyPubKey> {
    // Also a reference: the hash must live as long as the context. It is part of the key under
    // which signatures are cached.
    const uint256& leaf_hash;

    TapscriptSatisfier(const SigningProvider& in_provider, SignatureData& in_sigdata, const BaseSignatureCreator& in_creator, const CScript& leaf_script, const uint256& in_leaf_hash)
        : SigningSatisfierBase(in_provider, in_sigdata, in_creator, leaf_script, miniscript::MiniscriptContext::TAPSCRIPT), leaf_hash(in_leaf_hash) {}

    // Exactly 32 bytes: a 33-byte push is no x-only key (and must not reach XOnlyPubKey's length check).
    template <typename I>
    std::optional<XOnlyPubKey> FromPKBytes(I first, I last) const
    {
        if (last - first != 32) return {};
        XOnlyPubKey pubkey;
        std::copy(first, last, pubkey.begin());
        return pubkey;
    }
    template <typename I>
    std::optional<XOnlyPubKey> FromPKHBytes(I first, I last) const
    {
        // The lookup yields a full public key; the conversion keeps its 32-byte x coordinate and
        // drops the parity byte.
        if (auto pubkey = CPubFromPKHBytes(first, last)) return XOnlyPubKey{*pubkey};
        return {};
    }

    std::vector<unsigned char> ToPKBytes(const XOnlyPubKey& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> PKBytes(const XOnlyPubKey& key) const { return ToPKBytes(key); }

    miniscript::Availability SignForKey(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const
    {
        KeyOriginInfo info;
        // An x-only key has no parity, so it has an id for each of its two possible full keys. The
        // first id with a known origin ends the search. This runs before signing, so the origin is
        // recorded even when no signature can be made.
        for (const CKeyID& keyid : key.GetKeyIDs()) {
            if (provider.GetKeyOrigin(keyid, info)) {
                auto it = sigdata.taproot_pubkey_origins.find(key);
                if (it != sigdata.taproot_pubkey_origins.end()) {
                    // The origin stored first is kept and only the leaf is added. A key used in
                    // two leaves ends up with one entry holding two hashes, and repeating a leaf
                    // changes nothing.
                    it->second.first.insert(leaf_hash);
                } else {
                    sigdata.taproot_pubkey_origins.emplace(key, std::make_pair(std::set<uint256>{leaf_hash}, info));
                }
                break;
            }
        }
        // A tapscript signature commits to its leaf, so the lookup needs both key and leaf hash;
        // one made for another leaf would not verify here. A hit skips the creator entirely.
        const auto cached = sigdata.taproot_script_sigs.find({key, leaf_hash});
        if (cached != sigdata.taproot_script_sigs.end()) {
            sig = cached->second;
            return miniscript::Availability::YES;
        }
        // The null merkle root makes the key sign untweaked, as script path keys must; only the
        // output key carries the tweak. Nothing is cached on failure, so a later pass with another
        // provider tries again.
        if (!creator.CreateSchnorrSig(provider, sig, key, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) return miniscript::Availability::NO;
        sigdata.taproot_script_sigs[{key, leaf_hash}] = sig;
        return miniscript::Availability::YES;
    }
};

#endif // VORLENT_SCRIPT_SIGN_MINISCRIPT_CONTEXTS_H
