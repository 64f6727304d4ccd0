// Public keys and ECDSA signatures as bytes, and the plain key operations.
#include <secp256k1/eckey.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_gen.h>

#include <cstring>
#include <vector>

static_assert(sizeof(secp256k1_ge_storage) == 64, "a stored point fills the 64 bytes of a key object");
static_assert(sizeof(secp256k1_scalar) == 32, "a scalar fills half of a signature object");

// Undoes secp256k1_point_save. A key object zeroed by a failed parse or creation loads with x = 0,
// which no point on y^2 = x^3 + 7 has, so the check below recognizes it as unusable.
int secp256k1_point_load(const secp256k1_context* ctx, secp256k1_ge* ge, const unsigned char* data64)
{
    secp256k1_ge_storage s;
    std::memcpy(&s, data64, sizeof(s));
    secp256k1_ge_from_storage(ge, &s);
    ARG_CHECK(!secp256k1_fe_is_zero(&ge->x));
    return 1;
}

void secp256k1_point_save(unsigned char* data64, const secp256k1_ge* ge)
{
    secp256k1_ge_storage s;
    secp256k1_ge_to_storage(&s, ge);
    std::memcpy(data64, &s, sizeof(s));
}

// Copies the scalars in their in-memory form, r first. These are not the big-endian bytes of a
// compact signature; secp256k1_ecdsa_compact_write does that conversion.
void secp256k1_ecdsa_signature_load(secp256k1_scalar* r, secp256k1_scalar* s, const unsigned char* data64)
{
    std::memcpy(r, data64, 32);
    std::memcpy(s, data64 + 32, 32);
}

void secp256k1_ecdsa_signature_save(unsigned char* data64, const secp256k1_scalar* r, const secp256k1_scalar* s)
{
    std::memcpy(data64, r, 32);
    std::memcpy(data64 + 32, s, 32);
}

int secp256k1_ec_pubkey_parse(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char* input,
                              size_t inputlen)
{
    secp256k1_ge q;
    ARG_CHECK(pubkey != NULL);
    // Clearing comes before the input is examined, so a failed parse leaves a zeroed object that
    // secp256k1_point_load refuses, not an earlier key.
    std::memset(pubkey, 0, sizeof(*pubkey));
    ARG_CHECK(input != NULL);
    if (!secp256k1_eckey_pubkey_parse(&q, input, inputlen)) return 0;
    secp256k1_pubkey_save(pubkey, &q);
    return 1;
}

int secp256k1_ec_pubkey_serialize(const secp256k1_context* ctx, unsigned char* output, size_t* outputlen,
                                  const secp256k1_pubkey* pubkey, unsigned int flags)
{
    secp256k1_ge q;
    ARG_CHECK(outputlen != NULL);
    ARG_CHECK(*outputlen >= ((flags & SECP256K1_FLAGS_BIT_COMPRESSION) ? 33u : 65u));
    // The capacity is kept here because *outputlen is set to 0 until the key has been written; a
    // failure after this point thus reports length 0. The whole capacity of output is cleared, not
    // just 33 or 65 bytes.
    size_t len = *outputlen;
    *outputlen = 0;
    ARG_CHECK(output != NULL);
    std::memset(output, 0, len);
    ARG_CHECK(pubkey != NULL);
    ARG_CHECK((flags & SECP256K1_FLAGS_TYPE_MASK) == SECP256K1_FLAGS_TYPE_COMPRESSION);
    if (!secp256k1_pubkey_load(ctx, &q, pubkey)) return 0;
    secp256k1_eckey_pubkey_serialize(&q, output, &len, (flags & SECP256K1_FLAGS_BIT_COMPRESSION) != 0);
    *outputlen = len;
    return 1;
}

// Orders keys by their compressed bytes, so the parity prefix counts before x. A key that can't be
// serialized is treated as 33 zero bytes: it sorts before every valid key, whose first byte is 2
// or 3, and equals another such key.
int secp256k1_ec_pubkey_cmp(const secp256k1_context* ctx, const secp256k1_pubkey* pubkey0,
                            const secp256k1_pubkey* pubkey1)
{
    unsigned char out[2][33];
    const secp256k1_pubkey* pk[2] = {pubkey0, pubkey1};
    for (int i = 0; i < 2; ++i) {
        size_t len = sizeof(out[i]);
        if (!secp256k1_ec_pubkey_serialize(ctx, out[i], &len, pk[i], SECP256K1_EC_COMPRESSED)) {
            std::memset(out[i], 0, sizeof(out[i]));
        }
    }
    for (size_t i = 0; i < sizeof(out[0]); ++i) {
        if (out[0][i] != out[1][i]) return (int)out[0][i] - (int)out[1][i];
    }
    return 0;
}

// Returns 1 only if both halves are below the group order. Both are read in either case, and r and
// s hold reduced values when the result is 0, so callers must look at the result before using
// them.
int secp256k1_ecdsa_compact_read(secp256k1_scalar* r, secp256k1_scalar* s, const unsigned char* input64)
{
    int overflow = 0, ret = 1;
    secp256k1_scalar_set_b32(r, input64, &overflow);
    ret &= !overflow;
    secp256k1_scalar_set_b32(s, input64 + 32, &overflow);
    ret &= !overflow;
    return ret;
}

void secp256k1_ecdsa_compact_write(unsigned char* output64, const unsigned char* data64)
{
    secp256k1_scalar r, s;
    secp256k1_ecdsa_signature_load(&r, &s, data64);
    secp256k1_scalar_get_b32(output64, &r);
    secp256k1_scalar_get_b32(output64 + 32, &s);
}

int secp256k1_ecdsa_signature_parse_compact(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sig,
                                            const unsigned char* input64)
{
    secp256k1_scalar r, s;
    ARG_CHECK(sig != NULL);
    ARG_CHECK(input64 != NULL);
    const int ret = secp256k1_ecdsa_compact_read(&r, &s, input64);
    if (ret) {
        secp256k1_ecdsa_signature_save(sig->data, &r, &s);
    } else {
        // Zeroing keeps the reduced values of a rejected signature from being taken for a parsed
        // one.
        std::memset(sig, 0, sizeof(*sig));
    }
    return ret;
}

// The shortest big-endian form of a that reads as non-negative: 1 to 33 bytes.
static size_t der_integer(unsigned char* out33, const secp256k1_scalar* a)
{
    // The extra leading zero byte supplies the sign byte when the top bit of the scalar is set.
    unsigned char b[33];
    b[0] = 0;
    secp256k1_scalar_get_b32(b + 1, a);
    // A zero byte is dropped only if the next byte stays below 0x80. The value 0x7f becomes the
    // single byte 7f, 0x80 becomes 00 80, and zero stops at skip = 32 and keeps one 00 byte.
    size_t skip = 0;
    while (skip < 32 && b[skip] == 0 && b[skip + 1] < 0x80) ++skip;
    std::memcpy(out33, b + skip, 33 - skip);
    return 33 - skip;
}

int secp256k1_ecdsa_signature_serialize_der(const secp256k1_context* ctx, unsigned char* output, size_t* outputlen,
                                            const secp256k1_ecdsa_signature* sig)
{
    secp256k1_scalar r, s;
    unsigned char rb[33], sb[33];
    ARG_CHECK(output != NULL);
    ARG_CHECK(outputlen != NULL);
    ARG_CHECK(sig != NULL);
    secp256k1_ecdsa_signature_load(&r, &s, sig->data);
    const size_t lenr = der_integer(rb, &r), lens = der_integer(sb, &s);
    // The 6 bytes are a tag and a length for the sequence and for each of the two integers. The
    // largest result is 6 + 33 + 33 = 72 bytes; its content of 70 stays below 128, so one length
    // byte is enough.
    const size_t need = 6 + lenr + lens;
    const size_t have = *outputlen;
    *outputlen = need;
    // The needed size has already been stored, so a caller whose buffer is too short learns how
    // much to provide. Nothing has been written to output at this point.
    if (have < need) return 0;
    output[0] = 0x30;
    output[1] = (unsigned char)(4 + lenr + lens);
    output[2] = 0x02;
    output[3] = (unsigned char)lenr;
    std::memcpy(output + 4, rb, lenr);
    output[4 + lenr] = 0x02;
    output[5 + lenr] = (unsigned char)lens;
    std::memcpy(output + 6 + lenr, sb, lens);
    return 1;
}

int secp256k1_ecdsa_signature_serialize_compact(const secp256k1_context* ctx, unsigned char* output64,
                                                const secp256k1_ecdsa_signature* sig)
{
    ARG_CHECK(output64 != NULL);
    ARG_CHECK(sig != NULL);
    secp256k1_ecdsa_compact_write(output64, sig->data);
    return 1;
}

// Returns 1 if s was in the upper half of its range, and writes the equivalent signature with s
// negated modulo the group order. With sigout NULL it only reports. Both pointers may name the
// same object, since r and s are loaded before anything is saved.
int secp256k1_ecdsa_signature_normalize(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sigout,
                                        const secp256k1_ecdsa_signature* sigin)
{
    secp256k1_scalar r, s;
    ARG_CHECK(sigin != NULL);
    secp256k1_ecdsa_signature_load(&r, &s, sigin->data);
    const int high = secp256k1_scalar_is_high(&s);
    if (sigout != NULL) {
        if (high) secp256k1_scalar_negate(&s, &s);
        secp256k1_ecdsa_signature_save(sigout->data, &r, &s);
    }
    return high;
}

int secp256k1_ec_seckey_verify(const secp256k1_context* ctx, const unsigned char* seckey)
{
    secp256k1_scalar sec;
    ARG_CHECK(seckey != NULL);
    int ret = secp256k1_scalar_set_b32_seckey(&sec, seckey);
    secp256k1_scalar_clear(&sec);
    // The verdict derives from the secret key, so it is declassified before the caller may branch
    // on it.
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

// Leaves the secret scalar in key, which the caller has to clear. With a return of 0, key and p
// belong to the substitute key 1 and must not be used as a result.
int secp256k1_ec_pubkey_compute(const secp256k1_ecmult_gen_context* gen_ctx, secp256k1_scalar* key, secp256k1_ge* p,
                                const unsigned char* seckey)
{
    secp256k1_gej pj;
    const int ret = secp256k1_scalar_set_b32_seckey(key, seckey);
    // An invalid key is replaced by 1 so that the work done does not depend on validity.
    secp256k1_scalar_cmov(key, &secp256k1_scalar_one, !ret);
    secp256k1_ecmult_gen(gen_ctx, &pj, key);
    secp256k1_ge_set_gej(p, &pj);
    secp256k1_memclear(&pj, sizeof(pj));
    return ret;
}

int secp256k1_ec_pubkey_create(const secp256k1_context* ctx, secp256k1_pubkey* pubkey, const unsigned char* seckey)
{
    secp256k1_ge p;
    secp256k1_scalar key;
    ARG_CHECK(pubkey != NULL);
    std::memset(pubkey, 0, sizeof(*pubkey));
    ARG_CHECK(secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx));
    ARG_CHECK(seckey != NULL);
    int ret = secp256k1_ec_pubkey_compute(&ctx->ecmult_gen_ctx, &key, &p, seckey);
    secp256k1_pubkey_save(pubkey, &p);
    // The point is saved first and then erased under a mask if the key was invalid, so no branch
    // depends on the still secret ret.
    secp256k1_memczero(pubkey, sizeof(*pubkey), !ret);
    secp256k1_scalar_clear(&key);
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

// Changes key even when it returns 0, so the caller has to discard it then. Failure means the
// tweak was at or above the group order, or the sum became zero, as with tweak = order - key.
int secp256k1_eckey_privkey_tweak_add(secp256k1_scalar* key, const unsigned char* tweak32)
{
    secp256k1_scalar term;
    int overflow = 0;
    secp256k1_scalar_set_b32(&term, tweak32, &overflow);
    secp256k1_scalar_add(key, key, &term);
    // The single & evaluates both tests; && would skip the second one depending on the first.
    return !overflow & !secp256k1_scalar_is_zero(key);
}

int secp256k1_eckey_pubkey_tweak_add(secp256k1_ge* key, const unsigned char* tweak32)
{
    // A tweak comes from public keys and chain codes, so the fixed-base comb may run in
    // variable time, as the double-scalar multiplication it stands for does.
    secp256k1_scalar term;
    secp256k1_gej sum;
    int overflow = 0;
    secp256k1_scalar_set_b32(&term, tweak32, &overflow);
    if (overflow) return 0;
    secp256k1_ecmult_gen_var(&sum, &term);
    secp256k1_gej_add_ge_var(&sum, &sum, key, NULL);
    // The sum is infinity when key is the negative of the tweak times the generator. No public key
    // can represent that, and key is left unchanged.
    if (sum.infinity) return 0;
    secp256k1_ge_set_gej_var(key, &sum);
    return 1;
}

// Adds each of n 32-byte tweaks to the same public key. The return value covers only the arguments
// and the key; a tweak that fails leaves ok[i] = 0 and a zeroed out[i] while the call still
// returns 1. With n = 0 the arrays may be NULL.
int secp256k1_ec_pubkey_tweak_add_many(const secp256k1_context* ctx, const secp256k1_pubkey* pubkey, const unsigned char* tweaks32,
                                       size_t n, secp256k1_pubkey* out, int* ok)
{
    secp256k1_ge p;
    ARG_CHECK(pubkey != NULL);
    ARG_CHECK(n == 0 || (tweaks32 != NULL && out != NULL && ok != NULL));
    if (!secp256k1_pubkey_load(ctx, &p, pubkey)) return 0;
    // Each sum stays in Jacobian form with the product of the z before it; one inversion of the
    // product of all of them then yields every z's inverse (Montgomery's trick).
    std::vector<secp256k1_gej> sums(n);
    std::vector<secp256k1_fe> before(n);
    secp256k1_fe product;
    secp256k1_fe_set_int(&product, 1);
    size_t finite = 0;
    for (size_t i = 0; i < n; ++i) {
        ok[i] = 0;
        std::memset(&out[i], 0, sizeof(out[i]));
        secp256k1_scalar term;
        int overflow = 0;
        secp256k1_scalar_set_b32(&term, tweaks32 + 32 * i, &overflow);
        if (overflow) continue;
        secp256k1_ecmult_gen_var(&sums[i], &term);
        secp256k1_gej_add_ge_var(&sums[i], &sums[i], &p, NULL);
        // A skipped entry stays out of the product, because an infinite sum has no usable z and
        // would spoil the one inversion shared by all the others.
        if (sums[i].infinity) continue;
        ok[i] = 1;
        // The product must be stored before this entry's z is multiplied in, as the backward pass
        // needs the z values of the earlier entries alone.
        before[i] = product;
        secp256k1_fe_mul(&product, &product, &sums[i].z);
        ++finite;
    }
    if (finite == 0) return 1;
    secp256k1_fe inverse;
    secp256k1_fe_inv_var(&inverse, &product);
    // Runs backwards, with inverse covering the z values up to i. For three sums it starts as
    // 1/(z0 z1 z2): times before[2] = z0 z1 it gives 1/z2, and times z2 it becomes 1/(z0 z1),
    // ready for i = 1. Skipped entries must be passed over here just as they were above.
    for (size_t i = n; i-- > 0;) {
        if (!ok[i]) continue;
        secp256k1_fe zinv;
        secp256k1_fe_mul(&zinv, &inverse, &before[i]);
        secp256k1_fe_mul(&inverse, &inverse, &sums[i].z);
        secp256k1_ge sum;
        secp256k1_ge_set_gej_zinv(&sum, &sums[i], &zinv);
        secp256k1_pubkey_save(&out[i], &sum);
    }
    return 1;
}

int secp256k1_ec_seckey_tweak_add(const secp256k1_context* ctx, unsigned char* seckey, const unsigned char* tweak32)
{
    secp256k1_scalar sec;
    ARG_CHECK(seckey != NULL);
    ARG_CHECK(tweak32 != NULL);
    int ret = secp256k1_scalar_set_b32_seckey(&sec, seckey);
    // The tweak is added even if the key was invalid, so the steps taken do not reveal which check
    // failed.
    ret &= secp256k1_eckey_privkey_tweak_add(&sec, tweak32);
    // On failure the caller's seckey is overwritten with 32 zero bytes, so the original key is
    // lost and not kept for a second attempt.
    secp256k1_scalar_cmov(&sec, &secp256k1_scalar_zero, !ret);
    secp256k1_scalar_get_b32(seckey, &sec);
    secp256k1_scalar_clear(&sec);
    secp256k1_declassify(&ret, sizeof(ret));
    return ret;
}

int secp256k1_ec_pubkey_tweak_add(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                                  const unsigned char* tweak32)
{
    secp256k1_ge p;
    ARG_CHECK(pubkey != NULL);
    ARG_CHECK(tweak32 != NULL);
    int ret = secp256k1_pubkey_load(ctx, &p, pubkey);
    // The key is updated in place, so it must be loaded before this clearing. If loading or the
    // addition fails, the caller is left with the zeroed object.
    std::memset(pubkey, 0, sizeof(*pubkey));
    ret = ret && secp256k1_eckey_pubkey_tweak_add(&p, tweak32);
    if (ret) secp256k1_pubkey_save(pubkey, &p);
    return ret;
}
