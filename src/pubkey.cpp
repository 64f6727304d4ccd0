/*
 * Turns encoded public keys into curve points through libsecp256k1 to verify signatures, apply
 * taproot tweaks and derive child keys. Keys are stored as plain bytes and parsed when an
 * operation needs the point, so a key with a good header can still fail at that step. ECDSA
 * signatures first go through the lenient DER reader, which leaves range errors to show up as a
 * failed verification. Public derivation, single or in bulk, takes its parent from a small
 * per-thread cache, whose entries are copied before use because hashing and tweaking change their
 * operands. Extended keys add a 41-byte header in front of the 33-byte key.
 */
#include <pubkey.h>

#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <secp256k1/secp256k1_recovery.h>
#include <secp256k1/secp256k1_schnorrsig.h>
#include <util/strencodings.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>

#include <cassert>
#include <cstring>
#include <limits>

/**
 * Reads an integer's tag and length at pos; leaves pos at its first content byte, with
 * every content byte present. Long-form lengths may carry leading zero bytes.
 */
static bool ReadDerInteger(const unsigned char* input, size_t inputlen, size_t& pos, size_t& len)
{
    if (pos == inputlen || input[pos] != 0x02) return false;
    pos++;
    if (pos == inputlen) return false;
    size_t lenbyte = input[pos++];
    // The top bit marks the long form, whose low seven bits count the length bytes that follow:
    // 0x82 0x01 0x00 means two bytes and a length of 256.
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        // Comparing with the bytes left, instead of adding to pos, cannot overflow, since pos
        // never exceeds inputlen.
        if (lenbyte > inputlen - pos) return false;
        while (lenbyte > 0 && input[pos] == 0) {
            pos++;
            lenbyte--;
        }
        static_assert(sizeof(size_t) >= 4, "size_t too small");
        // At most three significant length bytes remain, so len stays below 2^24 and the shifts
        // below cannot overflow even a 32-bit size_t.
        if (lenbyte >= 4) return false;
        len = 0;
        while (lenbyte > 0) {
            len = (len << 8) + input[pos];
            pos++;
            lenbyte--;
        }
    } else {
        len = lenbyte;
    }
    // Callers add len to pos without a further check and rely on this bound.
    return len <= inputlen - pos;
}

/** Drops the integer's leading zeros and right-aligns it in out32; false when it is wider than 32 bytes. */
static bool CopyDerInteger(const unsigned char* start, size_t len, unsigned char* out32)
{
    // DER puts a zero byte before a value whose top bit is set, so a 33-byte integer is normal for
    // a 32-byte number.
    while (len > 0 && *start == 0) {
        len--;
        start++;
    }
    if (len > 32) return false;
    // The bytes to the left are not written, so out32 must arrive zeroed. The two bytes 01 02 land
    // at out32[30] and out32[31]; an integer of zeros alone leaves the value 0.
    if (len) std::memcpy(out32 + 32 - len, start, len);
    return true;
}

int ecdsa_signature_parse_der_lax(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    size_t rpos, rlen, spos, slen;
    size_t pos = 0;
    size_t lenbyte;
    unsigned char tmpsig[64] = {0};
    int overflow = 0;

    // Until the walk succeeds the output is the all-zero signature, which never verifies.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);

    // Sequence tag and length; the length's value is never used.
    if (pos == inputlen || input[pos] != 0x30) return 0;
    pos++;
    if (pos == inputlen) return 0;
    lenbyte = input[pos++];
    // A long-form length is stepped over unread: 0x81 skips one more byte, 0x80 skips none.
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return 0;
        pos += lenbyte;
    }

    // Integer R, then integer S; bytes after S are ignored.
    if (!ReadDerInteger(input, inputlen, pos, rlen)) return 0;
    rpos = pos;
    pos += rlen;
    if (!ReadDerInteger(input, inputlen, pos, slen)) return 0;
    spos = pos;

    // What is left of each integer after its leading zeros must fit 32 bytes.
    overflow = !CopyDerInteger(input + rpos, rlen, tmpsig) || !CopyDerInteger(input + spos, slen, tmpsig + 32);
    // The library refuses an R or S that is not below the group order, which the width check
    // cannot detect.
    if (!overflow) overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    // R may already be in tmpsig when S turns out too wide, so the buffer is cleared before it is
    // parsed again.
    if (overflow) {
        // Out of range is still a parse: the zero signature then fails verification.
        std::memset(tmpsig, 0, 64);
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    }
    return 1;
}

namespace {
// Built before first use; the library's self-test runs before anything uses the static context.
struct StaticState {
    // This hasher has already absorbed the tag prefix. Each tweak starts from a copy, which saves
    // hashing the tag again and leaves the shared state unchanged.
    HashWriter tap_tweak{(secp256k1_selftest(), TaggedHash("TapTweak"))};
};
const StaticState& State()
{
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until it is complete.
    static const StaticState state;
    return state;
}
} // namespace

// This is set during dynamic initialisation, so initialisers of statics in other source files must
// not depend on it.
const XOnlyPubKey XOnlyPubKey::NUMS_H{ParseHex("50929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0")};

// An x-only key has lost its parity, while a key id hashes the full 33 bytes, so a lookup by id
// has to try both prefixes. Set checks just header and length, so ids come out even when x is not
// on the curve.
std::vector<CKeyID> XOnlyPubKey::GetKeyIDs() const
{
    std::vector<CKeyID> out;
    unsigned char b[33] = {0x02};
    std::copy(m_keydata.begin(), m_keydata.end(), b + 1);
    CPubKey fullpubkey;
    fullpubkey.Set(b, b + 33);
    out.push_back(fullpubkey.GetID());
    b[0] = 0x03;
    fullpubkey.Set(b, b + 33);
    out.push_back(fullpubkey.GetID());
    return out;
}

// The 0x02 prefix means even y, the point an x-only key stands for. The curve is not checked here.
CPubKey XOnlyPubKey::GetEvenCorrespondingCPubKey() const
{
    unsigned char full_key[CPubKey::COMPRESSED_SIZE] = {0x02};
    std::copy(begin(), end(), full_key + 1);
    return CPubKey{full_key, full_key + CPubKey::COMPRESSED_SIZE};
}

bool XOnlyPubKey::IsFullyValid() const
{
    State();
    secp256k1_xonly_pubkey pubkey;
    // Parsing fails when x is not a field element or no curve point has that x.
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, Span<const unsigned char> sigbytes) const
{
    // The length is the caller's duty: a 65-byte taproot signature must lose its trailing hash
    // type byte before it comes here.
    assert(sigbytes.size() == 64);
    State();
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.begin(), 32, &pubkey);
}

uint256 XOnlyPubKey::ComputeTapTweakHash(const uint256* merkle_root) const
{
    HashWriter writer = State().tap_tweak;
    writer << m_keydata;
    // A pointer to an all-zero root still adds 32 bytes, so it gives a different tweak from a null
    // pointer.
    if (merkle_root) writer << *merkle_root;
    return writer.GetSHA256();
}

// Recomputes the output point from internal and the root, then compares its x and parity with this
// key. This key's own bytes therefore need no separate parse.
bool XOnlyPubKey::CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    uint256 tweak = internal.ComputeTapTweakHash(&merkle_root);
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.begin(), parity, &internal_key, tweak.begin());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::CreateTapTweak(const uint256* merkle_root) const
{
    secp256k1_xonly_pubkey base_point;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &base_point, data())) return std::nullopt;
    secp256k1_pubkey out;
    uint256 tweak = ComputeTapTweakHash(merkle_root);
    // Fails when the tweak is not below the group order or the sum is the point at infinity.
    if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &out, &base_point, tweak.data())) return std::nullopt;
    int parity = -1;
    std::pair<XOnlyPubKey, bool> ret;
    secp256k1_xonly_pubkey out_xonly;
    // The tweaked point may have odd y. Its x alone becomes the output key, and the parity is
    // returned beside it because CheckTapTweak needs it to accept the pair.
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out_xonly, &parity, &out)) return std::nullopt;
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, ret.first.begin(), &out_xonly);
    assert(parity == 0 || parity == 1);
    ret.second = parity;
    return ret;
}

bool CPubKey::Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const
{
    if (!IsValid()) return false;
    State();
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    // An out-of-range R or S passes this line as the zero signature and is rejected by the
    // verification below.
    if (!ecdsa_signature_parse_der_lax(&sig, vchSig.data(), vchSig.size())) return false;
    // The library verifies only low S; consensus accepts both halves.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pubkey);
}

bool CPubKey::RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig)
{
    if (vchSig.size() != COMPACT_SIGNATURE_SIZE) return false;
    State();
    // Any header byte gives some id and flag; no range is checked.
    const unsigned char header = static_cast<unsigned char>(vchSig[0] - 27);
    // The low two bits select one of up to four candidate points and the next bit the encoding.
    // Header 32 gives 5: id 1, compressed; header 27 gives 0: id 0, uncompressed.
    const int recid = header & 3;
    const bool fComp = (header & 4) != 0;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &sig, &vchSig[1], recid)) return false;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &sig, hash.begin())) return false;
    unsigned char pub[SIZE];
    // On entry publen is the buffer's capacity; the library replaces it with the length written,
    // 33 or 65.
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, fComp ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    // The key changes only here, so a failed recovery leaves the previous one in place.
    Set(pub, pub + publen);
    return true;
}

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    State();
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size());
}

bool CPubKey::Decompress()
{
    if (!IsValid()) return false;
    State();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    // An already uncompressed key passes through as well, and a hybrid one comes out with the
    // plain 0x04 header.
    Set(pub, pub + publen);
    return true;
}

namespace {

// What a public derivation needs of its parent: the parsed point (decompressing costs a square
// root), its id (the children's fingerprint) and the HMAC keyed with its chain code (two of the
// four compressions of each child). The children of a range share one parent and a walk down a
// path alternates between a few, so each thread keeps the last few parents it derived from.
struct DerivationParent {
    unsigned char key[CPubKey::COMPRESSED_SIZE];
    ChainCode chaincode;
    secp256k1_pubkey parsed;
    CKeyID id;
    // Keyed but with no message yet; Write and Finalize alter it, so work on a copy.
    CHMAC_SHA512 hmac;
};

/** The parent for key and cc, or nullptr when key is not a compressed point. */
const DerivationParent* FindDerivationParent(const CPubKey& key, const ChainCode& cc)
{
    constexpr size_t KEPT = 4;
    // Being per thread, the cache needs no lock. A returned pointer refers to a slot that the
    // fourth later miss on the same thread overwrites, so it must not be kept across further
    // lookups.
    thread_local struct {
        std::optional<DerivationParent> parents[KEPT];
        size_t next{0};
    } kept;
    if (key.size() != CPubKey::COMPRESSED_SIZE) return nullptr;
    for (const std::optional<DerivationParent>& p : kept.parents) {
        // Both parts must match: the same key under another chain code has different children.
        if (p && std::memcmp(p->key, key.data(), CPubKey::COMPRESSED_SIZE) == 0 && p->chaincode == cc) return &*p;
    }
    secp256k1_pubkey parsed;
    // Parsing comes before a slot is taken, so a key that is off the curve evicts nothing.
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, key.data(), CPubKey::COMPRESSED_SIZE)) return nullptr;
    std::optional<DerivationParent>& slot = kept.parents[kept.next];
    // Slots are replaced in turn; a hit does not extend an entry's stay.
    kept.next = (kept.next + 1) % KEPT;
    slot.emplace(DerivationParent{{}, cc, parsed, key.GetID(), CHMAC_SHA512{cc.begin(), cc.size()}});
    std::memcpy(slot->key, key.data(), CPubKey::COMPRESSED_SIZE);
    return &*slot;
}

} // namespace

bool CPubKey::Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    assert(IsValid());
    // Indexes from 2^31 are hardened and need the private key, so asking for one here is a caller
    // error.
    assert((nChild >> 31) == 0);
    assert(size() == COMPRESSED_SIZE);
    State();
    unsigned char out[64];
    const DerivationParent* parent = FindDerivationParent(*this, cc);
    // The assertions have settled the header and length, so a missing parent means the bytes are
    // not a curve point. The chain code does not depend on the point and is still delivered.
    if (!parent) {
        VIP32Hash(cc.begin(), nChild, *begin(), begin() + 1, out);
        std::memcpy(ccChild.begin(), out + 32, 32);
        return false;
    }
    unsigned char num[4];
    WriteBE32(num, nChild);
    // HMAC-SHA512 over the key and the big-endian index: the left 32 bytes are the tweak, the
    // right 32 the child's chain code.
    CHMAC_SHA512{parent->hmac}.Write(begin(), COMPRESSED_SIZE).Write(num, sizeof(num)).Finalize(out);
    std::memcpy(ccChild.begin(), out + 32, 32);
    // The tweak is added in place, so it must act on a copy and not on the cached point.
    secp256k1_pubkey pubkey = parent->parsed;
    // Fails for a tweak not below the group order or a sum at infinity; pubkeyChild is then left
    // untouched.
    if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &pubkey, out)) return false;
    unsigned char pub[COMPRESSED_SIZE];
    size_t publen = COMPRESSED_SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_COMPRESSED);
    pubkeyChild.Set(pub, pub + publen);
    return true;
}

std::vector<std::optional<CExtPubKey>> DeriveChildren(const CExtPubKey& parent, uint32_t first, uint32_t count)
{
    std::vector<std::optional<CExtPubKey>> children(count);
    // Depth is one byte, so a parent at depth 255 can have no children.
    if (count == 0 || parent.nDepth == std::numeric_limits<unsigned char>::max()) return children;
    State();
    // This pointer is used until the last child is built, which holds because no other lookup
    // happens in between.
    const DerivationParent* from = parent.pubkey.IsValid() && parent.pubkey.IsCompressed() ? FindDerivationParent(parent.pubkey, parent.chaincode) : nullptr;
    if (!from) return children;
    // Widening first keeps the product from wrapping: 2^27 children need 2^32 bytes, which is 0 in
    // 32 bits.
    std::vector<unsigned char> tweaks(32 * size_t{count});
    std::vector<ChainCode> chaincodes(count);
    std::vector<bool> wanted(count);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t index = first + k;
        // Later indexes are out of range too, so the loop can stop. With first 0x7FFFFFFE and
        // count 4, entries 0 and 1 are computed and entries 2 and 3 stay nullopt.
        if (index < first || (index >> 31) != 0) break;
        wanted[k] = true;
        unsigned char num[4];
        WriteBE32(num, index);
        unsigned char out[64];
        CHMAC_SHA512{from->hmac}.Write(parent.pubkey.data(), CPubKey::COMPRESSED_SIZE).Write(num, sizeof(num)).Finalize(out);
        std::memcpy(&tweaks[32 * size_t{k}], out, 32);
        std::memcpy(chaincodes[k].begin(), out + 32, 32);
    }
    std::vector<secp256k1_pubkey> sums(count);
    std::vector<int> ok(count);
    // The batch covers count entries, including those after an early stop, whose tweaks are still
    // zero; wanted keeps their sums out of the result.
    if (!secp256k1_ec_pubkey_tweak_add_many(secp256k1_context_static, &from->parsed, tweaks.data(), count, sums.data(), ok.data())) return children;
    for (uint32_t k = 0; k < count; ++k) {
        if (!wanted[k] || !ok[k]) continue;
        // Starting from a copy of the parent carries over its version bytes; the remaining fields
        // are overwritten below.
        CExtPubKey& child{children[k].emplace(parent)};
        child.nDepth = parent.nDepth + 1;
        std::memcpy(child.vchFingerprint, from->id.begin(), sizeof(child.vchFingerprint));
        child.nChild = first + k;
        child.chaincode = chaincodes[k];
        unsigned char pub[CPubKey::COMPRESSED_SIZE];
        size_t publen = sizeof(pub);
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &sums[k], SECP256K1_EC_COMPRESSED);
        child.pubkey.Set(pub, pub + publen);
    }
    return children;
}

EllSwiftPubKey::EllSwiftPubKey(Span<const std::byte> ellswift) noexcept
{
    // Only the length is checked, since any 64 bytes decode to some point under ElligatorSwift.
    assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

bool CPubKey::CheckLowS(const std::vector<unsigned char>& vchSig)
{
    secp256k1_ecdsa_signature sig;
    if (!ecdsa_signature_parse_der_lax(&sig, vchSig.data(), vchSig.size())) return false;
    // Normalising reports whether S was in the upper half; the null output asks for that answer
    // alone. The zero signature left by an out-of-range R or S counts as low here.
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &sig);
}

void EncodeExtKeyHeader(unsigned char code[41], unsigned char depth, const unsigned char fingerprint[4], unsigned int child,
                        const ChainCode& chaincode)
{
    // Layout: depth at 0, fingerprint at 1 to 4, big-endian child number at 5 to 8, chain code at
    // 9 to 40. The key itself follows at 41.
    code[0] = depth;
    std::memcpy(code + 1, fingerprint, 4);
    WriteBE32(code + 5, child);
    std::memcpy(code + 9, chaincode.begin(), 32);
}

void DecodeExtKeyHeader(const unsigned char code[41], unsigned char& depth, unsigned char fingerprint[4], unsigned int& child,
                        ChainCode& chaincode)
{
    // Nothing is validated here; Decode applies IsConsistentExtKeyHeader afterwards.
    depth = code[0];
    std::memcpy(fingerprint, code + 1, 4);
    child = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
}

bool IsConsistentExtKeyHeader(unsigned char depth, const unsigned char fingerprint[4], unsigned int child)
{
    // The fingerprint is read as one integer just to test for four zero bytes, so the byte order
    // does not matter.
    return depth != 0 || (child == 0 && ReadLE32(fingerprint) == 0);
}

void CExtPubKey::Encode(unsigned char code[VIP32_EXTKEY_SIZE]) const
{
    EncodeExtKeyHeader(code, nDepth, vchFingerprint, nChild, chaincode);
    // The form has room for exactly 33 key bytes (41 + 33 = 74), so an invalid or uncompressed key
    // stops here.
    assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.begin(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::Decode(const unsigned char code[VIP32_EXTKEY_SIZE])
{
    DecodeExtKeyHeader(code, nDepth, vchFingerprint, nChild, chaincode);
    // Set is given 33 bytes, so a header that calls for another length already makes the key
    // invalid.
    pubkey.Set(code + 41, code + VIP32_EXTKEY_SIZE);
    // Rejection clears the key alone while the header fields keep what was read, so callers must
    // test pubkey before using the rest.
    if (!IsConsistentExtKeyHeader(nDepth, vchFingerprint, nChild) || !pubkey.IsFullyValid()) pubkey = CPubKey();
}

void CExtPubKey::EncodeWithVersion(unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version, 4);
    Encode(&code[4]);
}

void CExtPubKey::DecodeWithVersion(const unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE])
{
    // The version is stored as found, without comparing it to a network's prefix.
    std::memcpy(version, code, 4);
    Decode(&code[4]);
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int _nChild) const
{
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const DerivationParent* parent = FindDerivationParent(pubkey, chaincode);
    // The id is taken before the derivation below writes out.pubkey, so out may be this same
    // object. Without a cached parent it is hashed afresh, and the fingerprint is its first four
    // bytes.
    const CKeyID id = parent ? parent->id : pubkey.GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = _nChild;
    // On false, out already holds the new depth, fingerprint, child number and chain code, so it
    // must not be used as a key.
    return pubkey.Derive(out.pubkey, out.chaincode, _nChild, chaincode);
}
