/*
 * Computes SHA-256 and builds HMAC-SHA256, the RFC 6979 generator and a deterministic nonce
 * function on top of it, each layer calling the one below. Input passes through
 * secp256k1_sha256_write into a 64-byte buffer, and sha256_transform folds each full block into
 * eight state words. The byte counter serves twice: its low six bits locate the free place in the
 * buffer, and its full value becomes the length in the padding. A hash or HMAC context has to be
 * initialized before writing and again after finalizing, because finalizing wipes its state.
 */
#include <secp256k1/hash.h>
#include <secp256k1/scalar.h>

namespace {

// Ch takes each bit from y where x has a 1 and from z where it has a 0; Maj gives the bit value
// held by at least two of its inputs.
#define Ch(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define Maj(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define Sigma0(x) (((x) >> 2 | (x) << 30) ^ ((x) >> 13 | (x) << 19) ^ ((x) >> 22 | (x) << 10))
#define Sigma1(x) (((x) >> 6 | (x) << 26) ^ ((x) >> 11 | (x) << 21) ^ ((x) >> 25 | (x) << 7))
// The lower-case pair ends in a plain shift where the upper-case pair rotates, so the two are not
// interchangeable: these expand the message words, the others mix the working variables.
#define sigma0(x) (((x) >> 7 | (x) << 25) ^ ((x) >> 18 | (x) << 14) ^ ((x) >> 3))
#define sigma1(x) (((x) >> 17 | (x) << 15) ^ ((x) >> 19 | (x) << 13) ^ ((x) >> 10))

// Only d and h are written; the callers rotate the argument names by one place per round instead
// of moving eight values. The argument w must be expanded exactly once, because the callers pass
// assignments such as w0 += ..., which a second expansion would repeat.
#define Round(a, b, c, d, e, f, g, h, k, w)                     \
    do {                                                        \
        uint32_t t1 = (h) + Sigma1(e) + Ch((e), (f), (g)) + (k) + (w); \
        uint32_t t2 = Sigma0(a) + Maj((a), (b), (c));           \
        (d) += t1;                                              \
        (h) = t1 + t2;                                          \
    } while (0)

// Folds one 64-byte block into the eight words at s. It keeps no count of bytes and adds no
// padding, so callers supply whole blocks. All sums wrap modulo 2^32, as SHA-256 requires.
void sha256_transform(uint32_t* s, const unsigned char* buf)
{
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;

    // The first 16 rounds use the block itself, read as big-endian words whatever the byte order
    // of the machine, and store each word for the later expansion.
    Round(a, b, c, d, e, f, g, h, 0x428a2f98, w0 = secp256k1_read_be32(&buf[0]));
    Round(h, a, b, c, d, e, f, g, 0x71374491, w1 = secp256k1_read_be32(&buf[4]));
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcf, w2 = secp256k1_read_be32(&buf[8]));
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba5, w3 = secp256k1_read_be32(&buf[12]));
    Round(e, f, g, h, a, b, c, d, 0x3956c25b, w4 = secp256k1_read_be32(&buf[16]));
    Round(d, e, f, g, h, a, b, c, 0x59f111f1, w5 = secp256k1_read_be32(&buf[20]));
    Round(c, d, e, f, g, h, a, b, 0x923f82a4, w6 = secp256k1_read_be32(&buf[24]));
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5, w7 = secp256k1_read_be32(&buf[28]));
    Round(a, b, c, d, e, f, g, h, 0xd807aa98, w8 = secp256k1_read_be32(&buf[32]));
    Round(h, a, b, c, d, e, f, g, 0x12835b01, w9 = secp256k1_read_be32(&buf[36]));
    Round(g, h, a, b, c, d, e, f, 0x243185be, w10 = secp256k1_read_be32(&buf[40]));
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3, w11 = secp256k1_read_be32(&buf[44]));
    Round(e, f, g, h, a, b, c, d, 0x72be5d74, w12 = secp256k1_read_be32(&buf[48]));
    Round(d, e, f, g, h, a, b, c, 0x80deb1fe, w13 = secp256k1_read_be32(&buf[52]));
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a7, w14 = secp256k1_read_be32(&buf[56]));
    Round(b, c, d, e, f, g, h, a, 0xc19bf174, w15 = secp256k1_read_be32(&buf[60]));

    // From here w0 to w15 act as a rolling window over the 64-word schedule. Round 16 turns w0
    // into W16 = W0 + sigma1(W14) + W9 + sigma0(W1); two lines on, w2 reads that new w0 as W16 to
    // form W18. The lines therefore can't be reordered.
    Round(a, b, c, d, e, f, g, h, 0xe49b69c1, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0xefbe4786, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc6, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x240ca1cc, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x2de92c6f, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x4a7484aa, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dc, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x76f988da, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0x983e5152, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0xa831c66d, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0xb00327c8, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf3, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xd5a79147, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0x06ca6351, w14 += sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0x14292967, w15 += sigma1(w13) + w8 + sigma0(w0));

    Round(a, b, c, d, e, f, g, h, 0x27b70a85, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0x2e1b2138, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfc, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x53380d13, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x650a7354, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x766a0abb, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x81c2c92e, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x92722c85, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a1, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0xa81a664b, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0xc76c51a3, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0xd192e819, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xd6990624, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0xf40e3585, w14 += sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0x106aa070, w15 += sigma1(w13) + w8 + sigma0(w0));

    Round(a, b, c, d, e, f, g, h, 0x19a4c116, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0x1e376c08, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0x2748774c, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4a, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4f, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0x748f82ee, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0x78a5636f, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0x84c87814, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0x8cc70208, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0x90befffa, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xa4506ceb, w13 += sigma1(w11) + w6 + sigma0(w14));
    // The last two rounds use + where the earlier ones use +=, since no later round reads w14 or
    // w15.
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7, w14 + sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0xc67178f2, w15 + sigma1(w13) + w8 + sigma0(w0));

    // After 64 rounds, a multiple of eight, the rotated names stand in their starting places
    // again, so a belongs to s[0]. Adding the old state chains this block to those before it.
    s[0] += a; s[1] += b; s[2] += c; s[3] += d;
    s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

#undef Ch
#undef Maj
#undef Sigma0
#undef Sigma1
#undef sigma0
#undef sigma1
#undef Round

} // namespace

// Setting bytes to 0 marks the buffer as empty, so buf needs no clearing: old contents are
// overwritten before a block is compressed.
void secp256k1_sha256_initialize(secp256k1_sha256* hash)
{
    hash->s[0] = 0x6a09e667ul;
    hash->s[1] = 0xbb67ae85ul;
    hash->s[2] = 0x3c6ef372ul;
    hash->s[3] = 0xa54ff53aul;
    hash->s[4] = 0x510e527ful;
    hash->s[5] = 0x9b05688cul;
    hash->s[6] = 0x1f83d9abul;
    hash->s[7] = 0x5be0cd19ul;
    hash->bytes = 0;
}

// Accepts input in pieces of any size, and the split does not affect the digest. With 10 bytes
// pending and 70 more arriving, 54 complete the block, it is compressed, and 16 stay in buf; bytes
// is then 80, and 80 & 0x3F gives 16 again.
void secp256k1_sha256_write(secp256k1_sha256* hash, const unsigned char* data, size_t len)
{
    // This has to be read before len is added, as it is the fill level left by the previous call.
    // It lies in 0 to 63, so 64 - bufsize below is never zero.
    size_t bufsize = hash->bytes & 0x3F;
    hash->bytes += len;
    while (len >= 64 - bufsize) {
        // Every block, also a whole block straight from the input, goes through buf.
        const size_t chunk_len = 64 - bufsize;
        std::memcpy(hash->buf + bufsize, data, chunk_len);
        data += chunk_len;
        len -= chunk_len;
        sha256_transform(hash->s, hash->buf);
        bufsize = 0;
    }
    // The test also lets callers pass NULL with length 0, as the generator does when it rekeys,
    // without handing NULL to memcpy.
    if (len) std::memcpy(hash->buf + bufsize, data, len);
}

void secp256k1_sha256_finalize(secp256k1_sha256* hash, unsigned char* out32)
{
    static const unsigned char pad[64] = {0x80};
    unsigned char sizedesc[8];
    // The bit length is taken before padding, because the writes below also advance hash->bytes. A
    // 3-byte message gives 24.
    secp256k1_write_be64(sizedesc, hash->bytes << 3);
    // Pads with 0x80 and zeros until 8 bytes are left in a block. With 55 bytes pending this
    // writes 1 byte, and 55 + 1 + 8 = 64; with 56 pending the length no longer fits, so it writes
    // 64, and 56 + 64 + 8 = 128.
    secp256k1_sha256_write(hash, pad, 1 + ((119 - (hash->bytes % 64)) % 64));
    secp256k1_sha256_write(hash, sizedesc, 8);
    // The length write has completed the last block, so s now holds the digest. The words are
    // zeroed as they are copied out, but bytes is not reset.
    for (int i = 0; i < 8; i++) {
        secp256k1_write_be32(&out32[4 * i], hash->s[i]);
        hash->s[i] = 0;
    }
    // The last block may still hold message bytes.
    secp256k1_memclear(hash->buf, sizeof(hash->buf));
}

void secp256k1_sha256_clear(secp256k1_sha256* hash) { secp256k1_memclear(hash, sizeof(*hash)); }

// Starts a hash whose first block is SHA256(tag) written twice. Those 64 bytes fill exactly one
// block, so nothing is pending afterwards and the eight state words alone capture the result. That
// is what allows a fixed tag to be resumed from a stored midstate.
void secp256k1_sha256_initialize_tagged(secp256k1_sha256* hash, const unsigned char* tag, size_t taglen)
{
    unsigned char buf[32];
    secp256k1_sha256_initialize(hash);
    secp256k1_sha256_write(hash, tag, taglen);
    secp256k1_sha256_finalize(hash, buf);
    secp256k1_sha256_initialize(hash);
    secp256k1_sha256_write(hash, buf, 32);
    secp256k1_sha256_write(hash, buf, 32);
}

// Absorbs the padded key into both hashes at once, so the key itself need not be kept. Each of
// them then stands at 64 bytes, and the message goes to the inner one only.
void secp256k1_hmac_sha256_initialize(secp256k1_hmac_sha256* hash, const unsigned char* key, size_t keylen)
{
    unsigned char rkey[64];
    if (keylen <= sizeof(rkey)) {
        std::memcpy(rkey, key, keylen);
        std::memset(rkey + keylen, 0, sizeof(rkey) - keylen);
    } else {
        // Keys longer than a block are hashed first (RFC 2104); the library itself only uses 32-byte keys.
        secp256k1_sha256 sha256;
        secp256k1_sha256_initialize(&sha256);
        secp256k1_sha256_write(&sha256, key, keylen);
        secp256k1_sha256_finalize(&sha256, rkey);
        std::memset(rkey + 32, 0, 32);
    }

    secp256k1_sha256_initialize(&hash->outer);
    for (unsigned char& c : rkey) c ^= 0x5c;
    secp256k1_sha256_write(&hash->outer, rkey, sizeof(rkey));

    secp256k1_sha256_initialize(&hash->inner);
    // Undoes the outer pad and applies the inner one in a single step: (k ^ 0x5c) ^ 0x5c ^ 0x36 =
    // k ^ 0x36.
    for (unsigned char& c : rkey) c ^= 0x5c ^ 0x36;
    secp256k1_sha256_write(&hash->inner, rkey, sizeof(rkey));
    secp256k1_memclear(rkey, sizeof(rkey));
}

void secp256k1_hmac_sha256_write(secp256k1_hmac_sha256* hash, const unsigned char* data, size_t size)
{
    secp256k1_sha256_write(&hash->inner, data, size);
}

// The inner digest becomes the message of the outer hash, so the inner one must be finalized
// first. The whole context is wiped at the end and needs a new key before it is used again.
void secp256k1_hmac_sha256_finalize(secp256k1_hmac_sha256* hash, unsigned char* out32)
{
    unsigned char temp[32];
    secp256k1_sha256_finalize(&hash->inner, temp);
    secp256k1_sha256_write(&hash->outer, temp, 32);
    secp256k1_memclear(temp, sizeof(temp));
    secp256k1_sha256_finalize(&hash->outer, out32);
    // The buffers held key-derived bytes.
    secp256k1_memclear(hash, sizeof(*hash));
}

// K = HMAC_K(V || sep || key); V = HMAC_K(V). Without sep only V is updated.
static void rfc6979_update(secp256k1_rfc6979_hmac_sha256* rng, const unsigned char* sep, const unsigned char* key,
                           size_t keylen)
{
    // Finalizing may write over rng->k or rng->v, although both were inputs, because the HMAC has
    // absorbed them by then. The second HMAC must be keyed with the new K.
    secp256k1_hmac_sha256 hmac;
    if (sep) {
        secp256k1_hmac_sha256_initialize(&hmac, rng->k, 32);
        secp256k1_hmac_sha256_write(&hmac, rng->v, 32);
        secp256k1_hmac_sha256_write(&hmac, sep, 1);
        secp256k1_hmac_sha256_write(&hmac, key, keylen);
        secp256k1_hmac_sha256_finalize(&hmac, rng->k);
    }
    secp256k1_hmac_sha256_initialize(&hmac, rng->k, 32);
    secp256k1_hmac_sha256_write(&hmac, rng->v, 32);
    secp256k1_hmac_sha256_finalize(&hmac, rng->v);
}

// Seeds K and V from the key bytes in two passes, told apart by the separator bytes 0x00 and 0x01.
// The key is not needed after this call.
void secp256k1_rfc6979_hmac_sha256_initialize(secp256k1_rfc6979_hmac_sha256* rng, const unsigned char* key,
                                              size_t keylen)
{
    static const unsigned char zero[1] = {0x00};
    static const unsigned char one[1] = {0x01};
    std::memset(rng->v, 0x01, 32);
    std::memset(rng->k, 0x00, 32);
    rfc6979_update(rng, zero, key, keylen);
    rfc6979_update(rng, one, key, keylen);
    rng->retry = 0;
}

void secp256k1_rfc6979_hmac_sha256_generate(secp256k1_rfc6979_hmac_sha256* rng, unsigned char* out32)
{
    static const unsigned char zero[1] = {0x00};
    // From the second call on, K and V are renewed before output, which is the RFC 6979 step after
    // a rejected candidate. The first call skips it because the seeding has just prepared K and V.
    if (rng->retry) rfc6979_update(rng, zero, NULL, 0);
    rfc6979_update(rng, NULL, NULL, 0);
    std::memcpy(out32, rng->v, 32);
    rng->retry = 1;
}

void secp256k1_rfc6979_hmac_sha256_clear(secp256k1_rfc6979_hmac_sha256* rng) { secp256k1_memclear(rng, sizeof(*rng)); }

static int nonce_function_rfc6979(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                                  const unsigned char* algo16, void* data, unsigned int counter)
{
    unsigned char keydata[112];
    size_t offset = 0;
    secp256k1_rfc6979_hmac_sha256 rng;
    secp256k1_scalar msg;
    unsigned char msgmod32[32];
    // Reduces the message modulo the group order before hashing it, so a value at or above the
    // order yields the same nonce as its residue.
    secp256k1_scalar_set_b32(&msg, msg32, NULL);
    secp256k1_scalar_get_b32(msgmod32, &msg);
    // Fixed-length parts in a fixed order: the four combinations give 64, 80, 96 or 112 bytes.
    std::memcpy(keydata, key32, 32);
    offset += 32;
    std::memcpy(keydata + offset, msgmod32, 32);
    offset += 32;
    if (data != NULL) {
        std::memcpy(keydata + offset, data, 32);
        offset += 32;
    }
    if (algo16 != NULL) {
        std::memcpy(keydata + offset, algo16, 16);
        offset += 16;
    }
    secp256k1_rfc6979_hmac_sha256_initialize(&rng, keydata, offset);
    secp256k1_memclear(keydata, sizeof(keydata));
    // counter + 1 outputs; written so that counter = UINT_MAX still ends.
    for (unsigned int i = 0;; i++) {
        // Each pass overwrites nonce32, so counter = 2 leaves the third output. The generator is
        // rebuilt on every call, which makes the result depend on the arguments alone.
        secp256k1_rfc6979_hmac_sha256_generate(&rng, nonce32);
        if (i == counter) break;
    }
    secp256k1_rfc6979_hmac_sha256_clear(&rng);
    return 1;
}

const secp256k1_nonce_function secp256k1_nonce_function_rfc6979 = nonce_function_rfc6979;
