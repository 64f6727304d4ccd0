/*
 * Converts between output scripts, keys and the typed destinations they pay. Reading a script
 * starts in ExtractDestination, which lets Solver classify it and split out its data, then
 * DestinationOfSolution turns type and data into one alternative of the variant. Writing goes the
 * other way: GetScriptForDestination visits the variant and builds the script of the alternative
 * it holds. The functions share no state, and scripts without an address survive the round trip
 * because their destination keeps the script itself.
 */
#include <addresstype.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <script/solver.h>

#include <cassert>

ScriptHash::ScriptHash(const CScript& in) : BaseHash(Hash160(in)) {}
ScriptHash::ScriptHash(const CScriptID& in) : BaseHash{static_cast<uint160>(in)} {}

PKHash::PKHash(const CPubKey& pubkey) : BaseHash(pubkey.GetID()) {}
PKHash::PKHash(const CKeyID& pubkey_id) : BaseHash(pubkey_id) {}

WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : BaseHash(pubkey.GetID()) {}
WitnessV0KeyHash::WitnessV0KeyHash(const PKHash& pubkey_hash) : BaseHash{uint160(Span<const unsigned char>{pubkey_hash})} {}

CKeyID ToKeyID(const PKHash& key_hash) { return CKeyID{uint160(Span<const unsigned char>{key_hash.begin(), 20})}; }
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash) { return CKeyID{uint160(Span<const unsigned char>{key_hash.begin(), 20})}; }
CScriptID ToScriptID(const ScriptHash& script_hash) { return CScriptID{uint160(Span<const unsigned char>{script_hash.begin(), 20})}; }

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& in)
{
    // Hashes straight into this object's own 32 bytes, so no temporary hash is copied.
    CSHA256().Write(in.data(), in.size()).Finalize(begin());
}

bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet)
{
    std::vector<std::vector<unsigned char>> vSolutions;
    const TxoutType whichType = Solver(scriptPubKey, vSolutions);
    return DestinationOfSolution(scriptPubKey, whichType, vSolutions, addressRet);
}

// vSolutions must have the shape Solver gives for whichType: its elements are indexed and copied
// without a size check, so a type paired with another script's solutions would read or write out
// of bounds.
bool DestinationOfSolution(const CScript& scriptPubKey, TxoutType whichType, const std::vector<std::vector<unsigned char>>& vSolutions,
                           CTxDestination& addressRet)
{
    switch (whichType) {
    case TxoutType::PUBKEY: {
        CPubKey pubKey(vSolutions[0]);
        if (!pubKey.IsValid()) {
            addressRet = CNoDestination(scriptPubKey);
        } else {
            addressRet = PubKeyDestination(pubKey);
        }
        // False even for a valid key: the caller gets the key in addressRet, but a bare key output
        // has no address.
        return false;
    }
    case TxoutType::PUBKEYHASH:
        addressRet = PKHash(uint160(vSolutions[0]));
        return true;
    case TxoutType::SCRIPTHASH:
        addressRet = ScriptHash(uint160(vSolutions[0]));
        return true;
    case TxoutType::WITNESS_V0_KEYHASH: {
        WitnessV0KeyHash hash;
        std::copy(vSolutions[0].begin(), vSolutions[0].end(), hash.begin());
        addressRet = hash;
        return true;
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        WitnessV0ScriptHash hash;
        std::copy(vSolutions[0].begin(), vSolutions[0].end(), hash.begin());
        addressRet = hash;
        return true;
    }
    case TxoutType::WITNESS_V1_TAPROOT: {
        WitnessV1Taproot tap;
        std::copy(vSolutions[0].begin(), vSolutions[0].end(), tap.begin());
        addressRet = tap;
        return true;
    }
    case TxoutType::ANCHOR:
        addressRet = PayToAnchor();
        return true;
    case TxoutType::WITNESS_UNKNOWN:
        // The first solution is a single byte holding the version, the second is the program.
        addressRet = WitnessUnknown{vSolutions[0][0], vSolutions[1]};
        return true;
    case TxoutType::MULTISIG:
    case TxoutType::NULLDATA:
    case TxoutType::NONSTANDARD:
        addressRet = CNoDestination(scriptPubKey);
        return false;
    }
    // Each listed type returns above, so only a value outside the list gets here.
    assert(false);
}

namespace {
// PayToAnchor has no overload of its own and takes the WitnessUnknown one through its base class,
// which gives OP_1 and a push of 4e 73.
class CScriptVisitor
{
public:
    CScript operator()(const CNoDestination& dest) const { return dest.GetScript(); }
    CScript operator()(const PubKeyDestination& dest) const { return GetScriptForRawPubKey(dest.GetPubKey()); }
    CScript operator()(const PKHash& keyID) const
    {
        return CScript() << OP_DUP << OP_HASH160 << Span<const unsigned char>{keyID} << OP_EQUALVERIFY << OP_CHECKSIG;
    }
    CScript operator()(const ScriptHash& scriptID) const { return CScript() << OP_HASH160 << Span<const unsigned char>{scriptID} << OP_EQUAL; }
    CScript operator()(const WitnessV0KeyHash& id) const { return CScript() << OP_0 << Span<const unsigned char>{id}; }
    CScript operator()(const WitnessV0ScriptHash& id) const { return CScript() << OP_0 << Span<const unsigned char>{id}; }
    CScript operator()(const WitnessV1Taproot& tap) const { return CScript() << OP_1 << Span<const unsigned char>{tap.begin(), tap.size()}; }
    CScript operator()(const WitnessUnknown& id) const
    {
        // EncodeOP_N turns the number into its opcode, version 2 into OP_2 for instance; the
        // program follows as one data push.
        return CScript() << CScript::EncodeOP_N(id.GetWitnessVersion()) << id.GetWitnessProgram();
    }
};
} // namespace

CScript GetScriptForDestination(const CTxDestination& dest) { return std::visit(CScriptVisitor(), dest); }

bool IsValidDestination(const CTxDestination& dest)
{
    // Index 0 is CNoDestination, which is also what a default-constructed variant holds, so a
    // destination nobody filled in counts as invalid.
    return dest.index() != 0 && !std::holds_alternative<PubKeyDestination>(dest);
}

// A key without a valid length is pushed as empty data (OP_0).
static Span<const unsigned char> KeyBytes(const CPubKey& key) { return Span<const unsigned char>{key.begin(), key.size()}; }

CScript GetScriptForRawPubKey(const CPubKey& pubKey) { return CScript() << KeyBytes(pubKey) << OP_CHECKSIG; }

CScript GetScriptForMultisig(int nRequired, const std::vector<CPubKey>& keys)
{
    CScript script;
    script << nRequired;
    for (const CPubKey& key : keys) script << KeyBytes(key);
    // The key count comes from the vector, so it matches the pushes above; nRequired is not
    // compared with it.
    script << keys.size() << OP_CHECKMULTISIG;
    return script;
}
