/*
 * Implements the secret-key side of secp256k1: making, importing and exporting secrets, signing,
 * child derivation and key agreement. Work on a secret goes through SignContext, which hands out
 * the one process-wide context that ECC_Context creates and destroys. Secrets pass a validity
 * check before a CKey keeps them, so later steps can assert on library results instead of handling
 * an invalid secret. Signatures are checked against the signer's own public key before they are
 * handed out. Extended keys wrap the same CKey steps with depth, fingerprint and chain code.
 */
#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <random.h>
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_ellswift.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <secp256k1/secp256k1_recovery.h>
#include <secp256k1/secp256k1_schnorrsig.h>
#include <support/cleanse.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

// Null except while an ECC_Context is alive; ECC_Start and ECC_Stop are its only writers.
static secp256k1_context* secp256k1_context_sign = nullptr;

// A key used before the signing context exists would hand the library a null context;
// stop with a message that says what the caller forgot.
static const secp256k1_context* SignContext()
{
    if (secp256k1_context_sign == nullptr) {
        std::fputs("Fatal: a secret key was used before the signing context was created (construct an ECC_Context first)\n", stderr);
        std::abort();
    }
    return secp256k1_context_sign;
}

/**
 * Takes the secret out of a DER private key, leniently: only the structure up to the
 * octet string is checked. On failure seckey is all zero.
 */
int ec_seckey_import_der(const secp256k1_context* ctx, unsigned char* out32, const unsigned char* seckey, size_t seckeylen)
{
    // A test of end - seckey precedes the reads below, so a truncated input returns 0 instead of
    // reading past the buffer.
    const unsigned char* end = seckey + seckeylen;
    std::memset(out32, 0, 32);
    // Sequence header with a long-form length of one or two bytes.
    if (end - seckey < 1 || *seckey != 0x30u) return 0;
    seckey++;
    if (end - seckey < 1 || !(*seckey & 0x80u)) return 0;
    // The high bit marks the long form and the low seven bits count the length bytes that follow:
    // 0x82 gives lenb 2, while 0x83 is refused.
    ptrdiff_t lenb = *seckey & ~0x80u;
    seckey++;
    if (lenb < 1 || lenb > 2) return 0;
    if (end - seckey < lenb) return 0;
    // Big-endian length: bytes 01 13 give 0x13 | 0x01 << 8 = 275. It only has to fit in what
    // remains, so bytes after the sequence are tolerated.
    size_t len = seckey[lenb - 1] | (lenb > 1 ? seckey[lenb - 2] << 8 : 0u);
    seckey += lenb;
    if (end - seckey < ptrdiff_t(len)) return 0;
    // Integer version 1, then the octet string of the secret.
    if (end - seckey < 3 || seckey[0] != 0x02u || seckey[1] != 0x01u || seckey[2] != 0x01u) return 0;
    seckey += 3;
    if (end - seckey < 2 || seckey[0] != 0x04u) return 0;
    const size_t oslen = seckey[1];
    seckey += 2;
    // out32 has room for 32 bytes; with a longer string 32 - oslen would wrap and the copy would
    // land outside it.
    if (oslen > 32 || end - seckey < ptrdiff_t(oslen)) return 0;
    // Right-aligned, so a secret stored without its leading zeros keeps its value: 31 bytes land
    // at out32 + 1, and out32[0] stays 0 from the memset.
    std::memcpy(out32 + (32 - oslen), seckey, oslen);
    // Zero and values at or above the group order are not valid secrets.
    if (!secp256k1_ec_seckey_verify(ctx, out32)) {
        std::memset(out32, 0, 32);
        return 0;
    }
    return 1;
}

// The layouts differ only in their fixed parts and in the public key's form.
static size_t WriteDerLayout(const secp256k1_context* ctx, unsigned char* out, Span<const unsigned char> begin,
                             Span<const unsigned char> middle, const unsigned char* key32, const secp256k1_pubkey& pubkey,
                             bool compressed)
{
    unsigned char* ptr = out;
    std::memcpy(ptr, begin.data(), begin.size());
    ptr += begin.size();
    std::memcpy(ptr, key32, 32);
    ptr += 32;
    std::memcpy(ptr, middle.data(), middle.size());
    ptr += middle.size();
    // Going in, pubkeylen is the room the serializer may use; coming out, it is the number of
    // bytes written, which completes the returned total.
    size_t pubkeylen = compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(ctx, ptr, &pubkeylen, &pubkey, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    return ptr + pubkeylen - out;
}

/**
 * Writes the secret as a DER private key with the curve's domain parameters and the public
 * key: 214 bytes in the compressed layout, 279 in the uncompressed one.
 */
int ec_seckey_export_der(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen, const unsigned char* key32, bool compressed)
{
    // The full 279 bytes are demanded even for the compressed layout.
    assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, key32)) {
        *seckeylen = 0;
        return 0;
    }
    if (compressed) {
        static const unsigned char begin[] = {0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20};
        static const unsigned char middle[] = {
            0xA0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
            0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
            0x21, 0x02, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
            0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
            0x17, 0x98, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
            0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x24, 0x03, 0x22, 0x00};
        *seckeylen = WriteDerLayout(ctx, seckey, begin, middle, key32, pubkey, true);
        // Begin, secret, middle and public key: 8 + 32 + 141 + 33 = 214 bytes, and 9 + 32 + 173 +
        // 65 = 279 in the other branch. The asserts catch an edit to the tables that changes their
        // total length.
        assert(*seckeylen == CKey::COMPRESSED_SIZE);
    } else {
        static const unsigned char begin[] = {0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20};
        static const unsigned char middle[] = {
            0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2, 0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48,
            0xCE, 0x3D, 0x01, 0x01, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07, 0x04,
            0x41, 0x04, 0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87,
            0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8,
            0x17, 0x98, 0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11,
            0x08, 0xA8, 0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10,
            0xD4, 0xB8, 0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E,
            0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01, 0xA1, 0x44, 0x03, 0x42, 0x00};
        *seckeylen = WriteDerLayout(ctx, seckey, begin, middle, key32, pubkey, false);
        assert(*seckeylen == CKey::SIZE);
    }
    return 1;
}

bool CKey::Check(const unsigned char* vch)
{
    return secp256k1_ec_seckey_verify(SignContext(), vch);
}

void CKey::MakeNewKey(bool fCompressedIn)
{
    MakeKeyData();
    do {
        // A value that is zero or not below the group order is drawn again rather than reduced,
        // which keeps all valid secrets equally likely.
        GetStrongRandBytes(*keydata);
    } while (!Check(keydata->data()));
    fCompressed = fCompressedIn;
}

CPrivKey CKey::GetPrivKey() const
{
    assert(keydata);
    CPrivKey seckey;
    int ret;
    size_t seckeylen;
    // Room for the larger layout first, as the exporter asserts; the later resize cuts it to 214
    // bytes for a compressed key.
    seckey.resize(SIZE);
    seckeylen = SIZE;
    ret = ec_seckey_export_der(SignContext(), seckey.data(), &seckeylen, UCharCast(begin()), fCompressed);
    assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

CPubKey CKey::GetPubKey() const
{
    assert(keydata);
    secp256k1_pubkey pubkey;
    size_t clen = CPubKey::SIZE;
    CPubKey result;
    int ret = secp256k1_ec_pubkey_create(SignContext(), &pubkey, UCharCast(begin()));
    // Holds for a key with data, since its bytes passed the validity check when they were stored.
    assert(ret);
    unsigned char pub[CPubKey::SIZE];
    // Reading the context directly is enough here: the SignContext call above aborts when it is
    // null.
    secp256k1_ec_pubkey_serialize(secp256k1_context_sign, pub, &clen, &pubkey, fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    result.Set(pub, pub + clen);
    assert(result.size() == clen);
    assert(result.IsValid());
    return result;
}

// Whether the signature's R has its top bit clear, so its DER form needs no padding byte.
static bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact_sig[64];
    // The compact form is r then s, each 32 bytes big-endian, so byte 0 is the top byte of r: 0x7F
    // counts as low, 0x80 does not.
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact_sig, sig);
    return compact_sig[0] < 0x80;
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind, uint32_t test_case) const
{
    if (!keydata) return false;
    const secp256k1_context* ctx = SignContext();
    vchSig.resize(CPubKey::SIGNATURE_SIZE);
    size_t nSigLen = CPubKey::SIGNATURE_SIZE;
    unsigned char extra_entropy[32] = {0};
    // Fills the first four bytes and leaves the rest zero. The value reaches the nonce only when
    // grind is off and test_case is non-zero; with grind on it is ignored.
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature sig;
    uint32_t counter = 0;
    int ret = secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), UCharCast(begin()), secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // Grind for a low R: a shorter signature, and so a smaller transaction.
    while (ret && !SigHasLowR(&sig) && grind) {
        // The nonce is deterministic, so an unchanged call would give the same R again; the
        // counter, starting at 1, changes it. About half of all R values are low, so two
        // signatures are the average.
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(ctx, &sig, hash.begin(), UCharCast(begin()), secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    assert(ret);
    // nSigLen goes in as the buffer's capacity and comes out as the DER length, to which vchSig is
    // then cut.
    secp256k1_ecdsa_signature_serialize_der(ctx, vchSig.data(), &nSigLen, &sig);
    vchSig.resize(nSigLen);
    // A fault in signing must never give out a bad signature (it could leak the key).
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(ctx, &pk, UCharCast(begin()));
    assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pk);
    assert(ret);
    return true;
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    // The same point in the other serialized form counts as a mismatch, settled before any
    // signing.
    if (pubkey.IsCompressed() != fCompressed) return false;
    unsigned char rnd[8];
    std::string str = "Vorlent key verification\n";
    GetRandBytes(rnd);
    uint256 hash{Hash(str, rnd)};
    std::vector<unsigned char> vchSig;
    Sign(hash, vchSig);
    return pubkey.Verify(hash, vchSig);
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const
{
    if (!keydata) return false;
    const secp256k1_context* ctx = SignContext();
    vchSig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hash.begin(), UCharCast(begin()), secp256k1_nonce_function_rfc6979, nullptr);
    assert(ret);
    // Writes the 64 bytes of r and s behind the header slot at index 0 and reports the recovery
    // id, 0 to 3.
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, &vchSig[1], &rec, &rsig);
    assert(ret);
    assert(rec != -1);
    // With rec 1 this gives 28 for an uncompressed key and 32 for a compressed one. The range is
    // 27 to 34, so the header carries both the id and the key's form.
    vchSig[0] = 27 + rec + (fCompressed ? 4 : 0);

    // The key recovered from the signature must be ours.
    secp256k1_pubkey epk, rpk;
    ret = secp256k1_ec_pubkey_create(ctx, &epk, UCharCast(begin()));
    assert(ret);
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &rpk, &rsig, hash.begin());
    assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &rpk);
    assert(ret == 0);
    return true;
}

bool CKey::SignSchnorr(const uint256& hash, Span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const
{
    // The tweaked keypair lives only for this call; if building it fails, the signing call below
    // returns false.
    KeyPair kp(*this, merkle_root);
    return kp.SignSchnorr(hash, sig, aux);
}

bool CKey::Load(const CPrivKey& seckey, const CPubKey& vchPubKey, bool fSkipCheck = false)
{
    // The storage must exist before the import writes into it. A failed import releases it again,
    // so IsValid does not report a key without a secret.
    MakeKeyData();
    if (!ec_seckey_import_der(SignContext(), keydata->data(), seckey.data(), seckey.size())) {
        ClearKeyData();
        return false;
    }
    // The importer yields the secret alone, so the form comes from the public key. It must be set
    // before VerifyPubKey, which compares the two forms.
    fCompressed = vchPubKey.IsCompressed();
    if (fSkipCheck) return true;
    return VerifyPubKey(vchPubKey);
}

bool CKey::Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    assert(IsValid());
    assert(IsCompressed());
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    // Child numbers from 0x80000000 up are hardened: they hash the secret itself, so the public
    // key is not enough to derive them. Lower numbers hash the public key, split into its first
    // byte and the 32 bytes after it.
    if ((nChild >> 31) == 0) {
        CPubKey pubkey = GetPubKey();
        assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        VIP32Hash(cc.begin(), nChild, *pubkey.begin(), pubkey.begin() + 1, vout.data());
    } else {
        assert(size() == 32);
        VIP32Hash(cc.begin(), nChild, 0, UCharCast(begin()), vout.data());
    }
    // The 64-byte hash splits in two: bytes 32 to 63 become the child's chain code, bytes 0 to 31
    // the number added to the parent's secret below.
    std::memcpy(ccChild.begin(), vout.data() + 32, 32);
    keyChild.Set(begin(), begin() + 32, true);
    bool ret = secp256k1_ec_seckey_tweak_add(SignContext(), (unsigned char*)keyChild.begin(), vout.data());
    // The addition fails when the tweak is not below the group order or the sum is zero. Clearing
    // keeps the rule that stored data is a valid secret.
    if (!ret) keyChild.ClearKeyData();
    return ret;
}

EllSwiftPubKey CKey::EllSwiftCreate(Span<const std::byte> ent32) const
{
    assert(keydata);
    assert(ent32.size() == 32);
    std::array<std::byte, EllSwiftPubKey::size()> encoded_pubkey;
    auto success = secp256k1_ellswift_create(SignContext(), UCharCast(encoded_pubkey.data()), keydata->data(), UCharCast(ent32.data()));
    assert(success);
    return EllSwiftPubKey{encoded_pubkey};
}

std::array<std::byte, 32> CKey::ComputeVIP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift, bool initiating) const
{
    assert(keydata);
    std::array<std::byte, 32> output;
    // The library names the initiator A and the responder B.
    auto ell_a = initiating ? our_ellswift : their_ellswift;
    auto ell_b = initiating ? their_ellswift : our_ellswift;
    // Both peers pass the two encodings in the same order; the party number, 0 for A and 1 for B,
    // says which one belongs to this secret.
    auto success = secp256k1_ellswift_xdh(SignContext(), UCharCast(output.data()), UCharCast(ell_a.data()), UCharCast(ell_b.data()),
                                          keydata->data(), initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_vip324, nullptr);
    assert(success);
    return output;
}

KeyPair::KeyPair(const CKey& key, const uint256* merkle_root)
{
    // The buffer is reinterpreted as the library's struct, so the two sizes must match exactly.
    static_assert(std::tuple_size<KeyType>() == sizeof(secp256k1_keypair));
    MakeKeyPairData();
    auto keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    // The key must hold a secret, since its data() is null otherwise.
    bool success = secp256k1_keypair_create(SignContext(), keypair, UCharCast(key.data()));
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        assert(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair));
        assert(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey));
        // A null pointer skips this block and leaves the key untweaked. A pointer to the zero hash
        // still tweaks, from the public key alone.
        uint256 tweak = XOnlyPubKey(pubkey_bytes).ComputeTapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // An empty m_keypair is how a failure shows: IsValid and SignSchnorr then return false.
    if (!success) ClearKeyPairData();
}

bool KeyPair::SignSchnorr(const uint256& hash, Span<unsigned char> sig, const uint256& aux) const
{
    assert(sig.size() == 64);
    if (!IsValid()) return false;
    auto keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    bool ret = secp256k1_schnorrsig_sign32(SignContext(), sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        // Check before handing it out, as for ECDSA.
        secp256k1_xonly_pubkey pubkey_verify;
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey_verify, nullptr, keypair);
        ret &= secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.begin(), 32, &pubkey_verify);
    }
    if (!ret) memory_cleanse(sig.data(), sig.size());
    return ret;
}

bool ECC_InitSanityCheck()
{
    CKey key = GenerateRandomKey();
    CPubKey pubkey = key.GetPubKey();
    return key.VerifyPubKey(pubkey);
}

// Being noexcept, a failed allocation of locked memory ends the program instead of reaching the
// caller.
CKey GenerateRandomKey(bool compressed) noexcept
{
    CKey key;
    key.MakeNewKey(compressed);
    return key;
}

static void ECC_Start()
{
    // A second ECC_Context made while one is alive stops here instead of replacing the first one's
    // context.
    assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    assert(ctx != nullptr);
    {
        // Blinds the generator multiplication against side channels.
        std::vector<unsigned char, secure_allocator<unsigned char>> vseed(32);
        GetRandBytes(vseed);
        bool ret = secp256k1_context_randomize(ctx, vseed.data());
        assert(ret);
    }
    // Published last, so SignContext does not hand out a context that has yet to be randomized.
    secp256k1_context_sign = ctx;
}

static void ECC_Stop()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // Cleared before the destroy, so a key used later meets SignContext's message and not a freed
    // context.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

ECC_Context::ECC_Context() { ECC_Start(); }

ECC_Context::~ECC_Context() { ECC_Stop(); }

bool CExtKey::Derive(CExtKey& out, unsigned int _nChild) const
{
    // The depth is one byte: 254 still gives a child at 255, but 255 + 1 would wrap to 0.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    CKeyID id = key.GetPubKey().GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = _nChild;
    // When this step fails, the depth, fingerprint and child number of out are already written,
    // while out.key is left empty.
    return key.Derive(out.key, out.chaincode, _nChild, chaincode);
}

void CExtKey::SetSeed(Span<const std::byte> seed)
{
    static const unsigned char hashkey[] = {'V', 'o', 'r', 'l', 'e', 'n', 't', ' ', 's', 'e', 'e', 'd'};
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    // Bytes 0 to 31 of the result are the secret, 32 to 63 the chain code. hashkey is a list of
    // characters, so its sizeof counts no terminator.
    CHMAC_SHA512{hashkey, sizeof(hashkey)}.Write(UCharCast(seed.data()), seed.size()).Finalize(vout.data());
    // Marked compressed, as CKey::Derive asserts of a parent key.
    key.Set(vout.data(), vout.data() + 32, true);
    std::memcpy(chaincode.begin(), vout.data() + 32, 32);
    nDepth = 0;
    nChild = 0;
    std::memset(vchFingerprint, 0, sizeof(vchFingerprint));
}

CExtPubKey CExtKey::Neuter() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    std::memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    ret.pubkey = key.GetPubKey();
    ret.chaincode = chaincode;
    return ret;
}

void CExtKey::Encode(unsigned char code[VIP32_EXTKEY_SIZE]) const
{
    EncodeExtKeyHeader(code, nDepth, vchFingerprint, nChild, chaincode);
    // The header fills bytes 0 to 40 (1 + 4 + 4 + 32). This zero byte pads the 32-byte secret to
    // the 33 bytes a compressed public key takes, which ends the form at byte 73.
    code[41] = 0;
    assert(key.size() == 32);
    std::memcpy(code + 42, key.begin(), 32);
}

void CExtKey::Decode(const unsigned char code[VIP32_EXTKEY_SIZE])
{
    DecodeExtKeyHeader(code, nDepth, vchFingerprint, nChild, chaincode);
    key.Set(code + 42, code + VIP32_EXTKEY_SIZE, true);
    // Set has already refused an invalid secret; this also drops a valid one whose header or pad
    // byte is unacceptable. The header fields keep the values read.
    if (!IsConsistentExtKeyHeader(nDepth, vchFingerprint, nChild) || code[41] != 0) key = CKey();
}
