#ifndef VORLENT_PUBKEY_H
#define VORLENT_PUBKEY_H

#include <hash.h>
#include <secp256k1/secp256k1.h>
#include <script/pubkey_length.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cassert>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>


/** The id of a public key: RIPEMD-160 of the SHA-256 of its encoding. */
class CKeyID : public uint160
{
public:
    CKeyID() : uint160() {}
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

typedef uint256 ChainCode;

/**
 * A secp256k1 public key in its 33-byte compressed or 65-byte uncompressed (or hybrid)
 * encoding. The first byte fixes the length; an invalid key has the header 0xFF.
 * Verification needs no signing context.
 */
class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

private:
    unsigned char vch[SIZE];

    // One length rule for keys and for the script templates that hold them.
    static unsigned int GetLen(unsigned char chHeader) { return PubKeyLengthFromHeader(chHeader); }

    void Invalidate() { vch[0] = 0xFF; }

public:
    static bool ValidSize(const std::vector<unsigned char>& data) { return HasPubKeyLength(data); }

    CPubKey() { Invalidate(); }

    template <typename T>
    void Set(const T pbegin, const T pend)
    {
        const size_t len = pend == pbegin ? 0 : GetLen(pbegin[0]);
        if (len && len == static_cast<size_t>(pend - pbegin)) {
            std::copy(pbegin, pend, vch);
        } else {
            Invalidate();
        }
    }

    template <typename T>
    CPubKey(const T pbegin, const T pend)
    {
        Set(pbegin, pend);
    }

    explicit CPubKey(Span<const uint8_t> _vch) { Set(_vch.begin(), _vch.end()); }

    unsigned int size() const { return GetLen(vch[0]); }
    const unsigned char* data() const { return vch; }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }
    const unsigned char& operator[](unsigned int pos) const { return vch[pos]; }

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) == 0;
    }
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] < b.vch[0] || (a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) < 0);
    }
    friend bool operator>(const CPubKey& a, const CPubKey& b) { return b < a; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned int len = size();
        ::WriteCompactSize(s, len);
        s << Span<const unsigned char>{vch, len};
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const unsigned int len(::ReadCompactSize(s));
        if (len <= SIZE) {
            s >> Span<unsigned char>{vch, len};
            if (len != size()) Invalidate();
        } else {
            // A longer key than any encoding: skip it and keep nothing.
            s.ignore(len);
            Invalidate();
        }
    }

    CKeyID GetID() const { return CKeyID(Hash160(Span<const unsigned char>{vch, size()})); }
    uint256 GetHash() const { return Hash(Span<const unsigned char>{vch, size()}); }

    /** The header alone: the key may still not be a curve point. */
    bool IsValid() const { return size() > 0; }
    bool IsValidNonHybrid() const noexcept { return size() > 0 && (vch[0] == 0x02 || vch[0] == 0x03 || vch[0] == 0x04); }
    /** A valid header and a point on the curve. */
    bool IsFullyValid() const;
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    /** ECDSA check over hash; any lax-DER signature, high S included. */
    bool Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const;
    /** Parses as lax DER and has a low S already. */
    static bool CheckLowS(const std::vector<unsigned char>& vchSig);
    /** On success this key becomes the signer of the 65-byte compact signature. */
    bool RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig);
    /** On success this key holds the 65-byte uncompressed form. */
    bool Decompress();
    /** Non-hardened child of a valid compressed key; ccChild is written even on failure. */
    bool Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;
};

/** A VIP340 public key: the x coordinate of the point with even y. */
class XOnlyPubKey
{
private:
    uint256 m_keydata;

public:
    /** A point of unknown discrete logarithm, for taproot outputs that may not be spent by key. */
    static const XOnlyPubKey NUMS_H;

    XOnlyPubKey() = default;
    XOnlyPubKey(const XOnlyPubKey&) = default;
    XOnlyPubKey& operator=(const XOnlyPubKey&) = default;

    explicit XOnlyPubKey(Span<const unsigned char> bytes) : m_keydata{(assert(bytes.size() == 32), bytes)} {}
    explicit XOnlyPubKey(const CPubKey& pubkey) : XOnlyPubKey(Span<const unsigned char>(pubkey.data() + 1, 32)) {}

    bool IsNull() const { return m_keydata.IsNull(); }
    bool IsFullyValid() const;

    bool VerifySchnorr(const uint256& msg, Span<const unsigned char> sigbytes) const;
    /** The taproot tweak of this key; a null merkle_root hashes the key alone. */
    uint256 ComputeTapTweakHash(const uint256* merkle_root) const;
    /** This key is internal tweaked by merkle_root, with the given parity of y. */
    bool CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const;
    /** The tweaked key and its parity (true for odd y). */
    std::optional<std::pair<XOnlyPubKey, bool>> CreateTapTweak(const uint256* merkle_root) const;

    /** The ids of the two compressed keys with this x: even y first. */
    std::vector<CKeyID> GetKeyIDs() const;
    CPubKey GetEvenCorrespondingCPubKey() const;

    const unsigned char& operator[](int pos) const { return *(m_keydata.begin() + pos); }
    static constexpr size_t size() { return decltype(m_keydata)::size(); }
    const unsigned char* data() const { return m_keydata.begin(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    unsigned char* data() { return m_keydata.begin(); }
    unsigned char* begin() { return m_keydata.begin(); }
    unsigned char* end() { return m_keydata.end(); }
    bool operator==(const XOnlyPubKey& other) const { return m_keydata == other.m_keydata; }
    bool operator<(const XOnlyPubKey& other) const { return m_keydata < other.m_keydata; }

    SERIALIZE_METHODS(XOnlyPubKey, obj) { READWRITE(obj.m_keydata); }
};

constexpr unsigned int VIP32_EXTKEY_SIZE = 74;
constexpr unsigned int VIP32_EXTKEY_WITH_VERSION_SIZE = 78;

/** The first 41 bytes of both extended-key forms: depth, fingerprint, child number, chain code. */
void EncodeExtKeyHeader(unsigned char code[41], unsigned char depth, const unsigned char fingerprint[4], unsigned int child,
                        const ChainCode& chaincode);
void DecodeExtKeyHeader(const unsigned char code[41], unsigned char& depth, unsigned char fingerprint[4], unsigned int& child,
                        ChainCode& chaincode);
/** A master key (depth 0) must have no parent fingerprint and child number 0. */
bool IsConsistentExtKeyHeader(unsigned char depth, const unsigned char fingerprint[4], unsigned int child);

/** A VIP32 extended public key: a compressed key, its chain code and its place in the tree. */
struct CExtPubKey {
    unsigned char version[4];
    unsigned char nDepth;
    unsigned char vchFingerprint[4];
    unsigned int nChild;
    ChainCode chaincode;
    CPubKey pubkey;

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, sizeof(vchFingerprint)) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
    /** An order for sets of extended keys; like ==, it ignores the version bytes. */
    friend bool operator<(const CExtPubKey& a, const CExtPubKey& b)
    {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        if (a.chaincode != b.chaincode) return a.chaincode < b.chaincode;
        if (a.nDepth != b.nDepth) return a.nDepth < b.nDepth;
        if (int c = std::memcmp(a.vchFingerprint, b.vchFingerprint, sizeof(a.vchFingerprint)); c != 0) return c < 0;
        return a.nChild < b.nChild;
    }

    /** The 74-byte form; the key must be compressed. */
    void Encode(unsigned char code[VIP32_EXTKEY_SIZE]) const;
    /** Reads the 74-byte form; an unacceptable encoding leaves pubkey invalid. */
    void Decode(const unsigned char code[VIP32_EXTKEY_SIZE]);
    void EncodeWithVersion(unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeWithVersion(const unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]);
    /** Non-hardened child (index below 2^31); the version is not copied. */
    [[nodiscard]] bool Derive(CExtPubKey& out, unsigned int nChild) const;
};

/** The children first .. first + count - 1 of parent, each as parent.Derive would give it into a
 *  copy of parent (nullopt where that fails, and for an index of 2^31 or more), their points
 *  brought to affine form together: one field inversion for all of them. */
std::vector<std::optional<CExtPubKey>> DeriveChildren(const CExtPubKey& parent, uint32_t first, uint32_t count);

/** A 64-byte ElligatorSwift encoding of a public key, as the encrypted transport sends it. */
struct EllSwiftPubKey {
private:
    static constexpr size_t SIZE = 64;
    std::array<std::byte, SIZE> m_pubkey;

public:
    EllSwiftPubKey() noexcept = default;
    explicit EllSwiftPubKey(Span<const std::byte> ellswift) noexcept;

    static constexpr size_t size() { return SIZE; }
    const std::byte* data() const { return m_pubkey.data(); }
    std::byte* data() { return m_pubkey.data(); }
    const std::byte* begin() const { return m_pubkey.data(); }
    const std::byte* end() const { return m_pubkey.data() + SIZE; }

    friend bool operator==(const EllSwiftPubKey& a, const EllSwiftPubKey& b) { return a.m_pubkey == b.m_pubkey; }
};

/**
 * Reads an ECDSA signature from the lenient DER forms that consensus has always accepted.
 * Returns 0 only for structure it cannot walk; an R or S out of range gives 1 and the
 * all-zero signature, which never verifies.
 */
int ecdsa_signature_parse_der_lax(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen);

#endif // VORLENT_PUBKEY_H
