#ifndef VORLENT_ADDRESSTYPE_H
#define VORLENT_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

enum class TxoutType;

/** A hash held as a distinct type, so that key hashes, script hashes and witness programs never mix. */
template <typename HashType>
class BaseHash
{
protected:
    HashType m_hash;

public:
    BaseHash() : m_hash() {}
    explicit BaseHash(const HashType& in) : m_hash(in) {}

    unsigned char* begin() { return m_hash.begin(); }
    const unsigned char* begin() const { return m_hash.begin(); }
    unsigned char* end() { return m_hash.end(); }
    const unsigned char* end() const { return m_hash.end(); }
    unsigned char* data() { return m_hash.data(); }
    const unsigned char* data() const { return m_hash.data(); }
    static constexpr size_t size() { return HashType::size(); }

    std::string ToString() const { return m_hash.ToString(); }
    explicit operator Span<const unsigned char>() const { return Span<const unsigned char>{m_hash.begin(), m_hash.size()}; }

    friend bool operator==(const BaseHash& a, const BaseHash& b) { return a.m_hash == b.m_hash; }
    friend bool operator<(const BaseHash& a, const BaseHash& b) { return a.m_hash < b.m_hash; }
};

/** An output script that has no address; it keeps the script. */
class CNoDestination
{
private:
    CScript m_script;

public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script(script) {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.GetScript() == b.GetScript(); }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return a.GetScript() < b.GetScript(); }
};

/** The key of a bare pay-to-public-key output; not an address. */
struct PubKeyDestination {
private:
    CPubKey m_pubkey;

public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey(pubkey) {}

    const CPubKey& GetPubKey() const { return m_pubkey; }

    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.GetPubKey() == b.GetPubKey(); }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.GetPubKey() < b.GetPubKey(); }
};

struct PKHash : public BaseHash<uint160> {
    PKHash() : BaseHash() {}
    explicit PKHash(const uint160& hash) : BaseHash(hash) {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& pubkey_id);
};
CKeyID ToKeyID(const PKHash& key_hash);

struct WitnessV0KeyHash;

struct ScriptHash : public BaseHash<uint160> {
    ScriptHash() : BaseHash() {}
    // These conversions need a deliberate call: a key hash or a witness program is not a
    // script hash.
    explicit ScriptHash(const WitnessV0KeyHash& hash) = delete;
    explicit ScriptHash(const PKHash& hash) = delete;

    explicit ScriptHash(const uint160& hash) : BaseHash(hash) {}
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const CScriptID& script);
};
CScriptID ToScriptID(const ScriptHash& script_hash);

struct WitnessV0ScriptHash : public BaseHash<uint256> {
    WitnessV0ScriptHash() : BaseHash() {}
    explicit WitnessV0ScriptHash(const uint256& hash) : BaseHash(hash) {}
    /** Single SHA-256 of the script. */
    explicit WitnessV0ScriptHash(const CScript& script);
};

struct WitnessV0KeyHash : public BaseHash<uint160> {
    WitnessV0KeyHash() : BaseHash() {}
    explicit WitnessV0KeyHash(const uint160& hash) : BaseHash(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const PKHash& pubkey_hash);
};
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash);

struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() : XOnlyPubKey() {}
    explicit WitnessV1Taproot(const XOnlyPubKey& xpk) : XOnlyPubKey(xpk) {}
};

/** A witness program of a version without its own alternative. */
struct WitnessUnknown {
private:
    unsigned int m_version;
    std::vector<unsigned char> m_program;

public:
    WitnessUnknown(unsigned int version, const std::vector<unsigned char>& program) : m_version(version), m_program(program) {}
    WitnessUnknown(int version, const std::vector<unsigned char>& program) : m_version(static_cast<unsigned int>(version)), m_program(program) {}

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessUnknown& w1, const WitnessUnknown& w2)
    {
        return w1.GetWitnessVersion() == w2.GetWitnessVersion() && w1.GetWitnessProgram() == w2.GetWitnessProgram();
    }
    friend bool operator<(const WitnessUnknown& w1, const WitnessUnknown& w2)
    {
        if (w1.GetWitnessVersion() < w2.GetWitnessVersion()) return true;
        if (w1.GetWitnessVersion() > w2.GetWitnessVersion()) return false;
        return w1.GetWitnessProgram() < w2.GetWitnessProgram();
    }
};

/** The version-1 program 4e 73 that anyone may spend, for fee bumping by a child. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown(1, {0x4e, 0x73}) {}
};

/**
 * What an output pays. The alternative index is fixed: callers switch on it.
 * CNoDestination and PubKeyDestination have no address; the others do.
 */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

/** Whether the destination is an address (any alternative but the first two). */
bool IsValidDestination(const CTxDestination& dest);

/**
 * The destination of an output script. True for an address; otherwise dest holds the key
 * of a bare key output or the script itself, and the result is false. Never throws.
 */
bool ExtractDestination(const CScript& scriptPubKey, CTxDestination& addressRet);
/** ExtractDestination for a script whose type and solutions Solver gave already. */
bool DestinationOfSolution(const CScript& scriptPubKey, TxoutType whichType, const std::vector<std::vector<unsigned char>>& vSolutions,
                           CTxDestination& addressRet);

/** The output script paying the destination. */
CScript GetScriptForDestination(const CTxDestination& dest);

/** A push of the key's bytes and OP_CHECKSIG. */
CScript GetScriptForRawPubKey(const CPubKey& pubkey);

/** nRequired of the keys, in order: OP_CHECKMULTISIG with small-number counts; no limit enforced. */
CScript GetScriptForMultisig(int nRequired, const std::vector<CPubKey>& keys);

#endif // VORLENT_ADDRESSTYPE_H
