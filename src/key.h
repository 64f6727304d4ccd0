#ifndef VORLENT_KEY_H
#define VORLENT_KEY_H

#include <pubkey.h>
#include <serialize.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

/** A DER private key; its memory is locked and wiped on release. */
typedef std::vector<unsigned char, secure_allocator<unsigned char>> CPrivKey;

class KeyPair;

/**
 * A secp256k1 secret key. The 32 bytes live in locked memory, present only while they
 * hold a valid secret. Every operation on the secret needs the signing context (ECC_Context).
 */
class CKey
{
public:
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;
    static_assert(SIZE >= COMPRESSED_SIZE, "COMPRESSED_SIZE is larger than SIZE in private key");

private:
    using KeyType = std::array<unsigned char, 32>;

    /** Whether the public key is used in its compressed form. */
    bool fCompressed{false};
    secure_unique_ptr<KeyType> keydata;

    static bool Check(const unsigned char* vch);

    void MakeKeyData()
    {
        if (!keydata) keydata = make_secure_unique<KeyType>();
    }
    void ClearKeyData() { keydata.reset(); }

public:
    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;

    CKey& operator=(const CKey& other)
    {
        if (this != &other) {
            if (other.keydata) {
                MakeKeyData();
                *keydata = *other.keydata;
            } else {
                ClearKeyData();
            }
            fCompressed = other.fCompressed;
        }
        return *this;
    }
    CKey(const CKey& other) { *this = other; }

    friend bool operator==(const CKey& a, const CKey& b)
    {
        return a.fCompressed == b.fCompressed && a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size()) == 0;
    }

    /** Stores the bytes when they are exactly 32 and a valid secret; clears the key otherwise. */
    template <typename T>
    void Set(const T pbegin, const T pend, bool fCompressedIn)
    {
        if (size_t(pend - pbegin) != std::tuple_size_v<KeyType>) {
            ClearKeyData();
        } else if (Check(UCharCast(&pbegin[0]))) {
            MakeKeyData();
            std::memcpy(keydata->data(), UCharCast(&pbegin[0]), keydata->size());
            fCompressed = fCompressedIn;
        } else {
            ClearKeyData();
        }
    }

    unsigned int size() const { return keydata ? keydata->size() : 0; }
    const std::byte* data() const { return keydata ? reinterpret_cast<const std::byte*>(keydata->data()) : nullptr; }
    const std::byte* begin() const { return data(); }
    const std::byte* end() const { return data() + size(); }

    bool IsValid() const { return !!keydata; }
    bool IsCompressed() const { return fCompressed; }

    /** A fresh random secret from the strong random source. */
    void MakeNewKey(bool fCompressed);

    /** The DER private key (214 or 279 bytes). */
    CPrivKey GetPrivKey() const;
    CPubKey GetPubKey() const;

    /**
     * DER ECDSA signature with a deterministic nonce. With grind, retries with counters until
     * R is low (a 70-byte-or-shorter signature); otherwise test_case, when non-zero, is extra
     * nonce data. Checked against the public key before it is returned.
     */
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind = true, uint32_t test_case = 0) const;
    /** 65-byte recoverable signature: header 27 + recovery id (+4 when compressed), r, s. */
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const;
    /**
     * VIP340 signature, with the taproot tweak of merkle_root when it is not null (the zero
     * hash tweaks for an output without scripts).
     */
    bool SignSchnorr(const uint256& hash, Span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const;

    /** VIP32 child of this valid, compressed key; ccChild is written even on failure. */
    [[nodiscard]] bool Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;

    /** Whether pubkey belongs to this secret, by a test signature. */
    bool VerifyPubKey(const CPubKey& vchPubKey) const;

    /** Reads the secret out of a DER private key; the key's form follows vchPubKey. */
    bool Load(const CPrivKey& privkey, const CPubKey& vchPubKey, bool fSkipCheck);

    /** The ElligatorSwift encoding of the public key, with 32 bytes of entropy. */
    EllSwiftPubKey EllSwiftCreate(Span<const std::byte> entropy) const;
    /** The shared secret of the encrypted transport; both peers derive the same bytes. */
    std::array<std::byte, 32> ComputeVIP324ECDHSecret(const EllSwiftPubKey& their_ellswift,
                                                      const EllSwiftPubKey& our_ellswift,
                                                      bool initiating) const;
};

/** A VIP32 extended private key. */
struct CExtKey {
    unsigned char nDepth;
    unsigned char vchFingerprint[4];
    unsigned int nChild;
    ChainCode chaincode;
    CKey key;

    friend bool operator==(const CExtKey& a, const CExtKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, sizeof(vchFingerprint)) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.key == b.key;
    }

    /** The 74-byte form; the key must be valid. */
    void Encode(unsigned char code[VIP32_EXTKEY_SIZE]) const;
    /** Reads the 74-byte form; an unacceptable encoding leaves key invalid. */
    void Decode(const unsigned char code[VIP32_EXTKEY_SIZE]);
    /** False at depth 255 (nothing written) or when the step fails. */
    [[nodiscard]] bool Derive(CExtKey& out, unsigned int nChild) const;
    CExtPubKey Neuter() const;
    /** The master key of the seed; left invalid when the HMAC gives no valid secret. */
    void SetSeed(Span<const std::byte> seed);
};

CKey GenerateRandomKey(bool compressed = true) noexcept;

/** A secret key with its x-only public key, optionally tweaked for taproot; locked memory. */
class KeyPair
{
public:
    KeyPair() noexcept = default;
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    KeyPair& operator=(const KeyPair& other)
    {
        if (this != &other) {
            if (other.m_keypair) {
                MakeKeyPairData();
                *m_keypair = *other.m_keypair;
            } else {
                ClearKeyPairData();
            }
        }
        return *this;
    }
    KeyPair(const KeyPair& other) { *this = other; }

    /** The keypair of key, tweaked by the taproot hash of merkle_root unless it is null. */
    KeyPair(const CKey& key, const uint256* merkle_root);
    [[nodiscard]] bool SignSchnorr(const uint256& hash, Span<unsigned char> sig, const uint256& aux) const;

    bool IsValid() const { return !!m_keypair; }

private:
    using KeyType = std::array<unsigned char, 96>;
    secure_unique_ptr<KeyType> m_keypair;

    void MakeKeyPairData()
    {
        if (!m_keypair) m_keypair = make_secure_unique<KeyType>();
    }
    void ClearKeyPairData() { m_keypair.reset(); }
};

/** Start-up self-test: a fresh key, its public key, a signature check. */
bool ECC_InitSanityCheck();

/**
 * Owns the process-wide signing context from construction to destruction; at most one
 * exists at a time. Every process entry makes one before any secret key is used.
 */
class ECC_Context
{
public:
    ECC_Context();
    ~ECC_Context();
    ECC_Context(const ECC_Context&) = delete;
    ECC_Context& operator=(const ECC_Context&) = delete;
};

#endif // VORLENT_KEY_H
