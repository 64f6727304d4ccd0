#include <secp256k1/ecmult_gen.h>
#include <secp256k1/hash.h>

namespace {

inline uint32_t rotr32(uint32_t x, unsigned int by)
{
    by &= 31;
    return (x >> by) | (x << ((32 - by) & 31));
}

} // namespace

void secp256k1_ecmult_gen_scalar_diff(secp256k1_scalar* diff)
{
    // (2^258 - 1)/2 mod n = 2^257 - 1/2 = 2^257 + (n - 1)/2.
    static const secp256k1_scalar neg_half = SECP256K1_SCALAR_CONST(
        0x7FFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFFUL, 0xFFFFFFFFUL, 0x5D576E73UL, 0x57A4501DUL, 0xDFE92F46UL, 0x681B20A0UL);
    secp256k1_scalar_set_int(diff, 1);
    for (int i = 0; i < 257; ++i) secp256k1_scalar_add(diff, diff, diff);
    secp256k1_scalar_add(diff, diff, &neg_half);
}

void secp256k1_ecmult_gen(const secp256k1_ecmult_gen_context* ctx, secp256k1_gej* r, const secp256k1_scalar* gn)
{
    secp256k1_ge add;
    secp256k1_ge_storage adds;
    secp256k1_fe neg;
    secp256k1_scalar d;
    uint32_t recoded[(COMB_BITS + 31) >> 5];
    std::memset(&adds, 0, sizeof(adds));

    // The comb sums (2*d - (2^258 - 1)) * G/2 = (d - diff) * G; the offsets make that gn*G.
    secp256k1_scalar_add(&d, &ctx->scalar_offset, gn);
    for (int i = 0; i < 8; ++i) recoded[i] = (uint32_t)(d.d[i >> 1] >> (32 * (i & 1)));
    recoded[8] = 0;

    for (uint32_t block = 0; block < COMB_BLOCKS; ++block) {
        uint32_t bits = 0;
        for (uint32_t tooth = 0; tooth < COMB_TEETH; ++tooth) {
            // Rotation keeps every bit, and the volatile mask hides the one-bit
            // extraction from the optimiser, so no secret-dependent shortcut appears.
            const uint32_t bitpos = block * COMB_TEETH + tooth;
            volatile uint32_t vmask = ~(1u << tooth);
            const uint32_t bitdata = rotr32(recoded[bitpos >> 5], bitpos & 0x1f);
            bits &= vmask;
            bits ^= bitdata << tooth;
        }
        const uint32_t sign = (bits >> 5) & 1;
        const uint32_t abs = (bits ^ -sign) & (COMB_POINTS - 1);
        for (uint32_t index = 0; index < COMB_POINTS; ++index) {
            secp256k1_ge_storage_cmov(&adds, &secp256k1_ecmult_gen_prec_table[block][index], index == abs);
        }
        secp256k1_ge_from_storage(&add, &adds);
        secp256k1_fe_negate(&neg, &add.y, 1);
        secp256k1_fe_cmov(&add.y, &neg, (int)sign);
        if (block == 0) {
            secp256k1_gej_set_ge(r, &add);
            secp256k1_gej_rescale(r, &ctx->proj_blind);
        } else {
            secp256k1_gej_add_ge(r, r, &add);
        }
    }
    secp256k1_gej_add_ge(r, r, &ctx->ge_offset);

    // The digits, the selected entries and d all derive from the secret.
    secp256k1_memclear(&add, sizeof(add));
    secp256k1_memclear(&adds, sizeof(adds));
    secp256k1_memclear(&neg, sizeof(neg));
    secp256k1_memclear(&d, sizeof(d));
    secp256k1_memclear(recoded, sizeof(recoded));
}

void secp256k1_ecmult_gen_var(secp256k1_gej* r, const secp256k1_scalar* gn)
{
    // With c = (2^VAR_COMB_BITS - 1)/2 mod n, bit i of d = gn + c stands for (2*d_i - 1) * 2^i * G/2,
    // and all of them together for gn*G.
    static const secp256k1_scalar offset = [] {
        secp256k1_scalar c, minus_one;
        secp256k1_scalar_set_int(&c, 1);
        for (int i = 0; i < VAR_COMB_BITS; ++i) secp256k1_scalar_add(&c, &c, &c);
        secp256k1_scalar_negate(&minus_one, &secp256k1_scalar_one);
        secp256k1_scalar_add(&c, &c, &minus_one);
        secp256k1_scalar_half(&c, &c);
        return c;
    }();
    secp256k1_scalar d;
    secp256k1_scalar_add(&d, &offset, gn);
    // d < 2^256: the bits above are zeros, digits -1 like any other.
    const uint64_t limbs[(VAR_COMB_BITS + 63) / 64] = {d.d[0], d.d[1], d.d[2], d.d[3]};

    secp256k1_gej_set_infinity(r);
    secp256k1_ge add;
    for (int pass = VAR_COMB_SPACING - 1; pass >= 0; --pass) {
        if (pass != VAR_COMB_SPACING - 1) secp256k1_gej_double_var(r, r);
        for (int block = 0; block < VAR_COMB_BLOCKS; ++block) {
            uint32_t bits = 0;
            for (int tooth = 0; tooth < VAR_COMB_TEETH; ++tooth) {
                const int pos = pass + VAR_COMB_SPACING * (VAR_COMB_TEETH * block + tooth);
                bits |= (uint32_t)((limbs[pos >> 6] >> (pos & 63)) & 1) << tooth;
            }
            const uint32_t top = bits >> (VAR_COMB_TEETH - 1);
            const uint32_t index = (top ? bits : ~bits) & (VAR_COMB_POINTS - 1);
            secp256k1_ge_from_storage(&add, &secp256k1_ecmult_gen_var_table[block][index]);
            if (!top) secp256k1_fe_negate(&add.y, &add.y, 1);
            secp256k1_gej_add_ge_var(r, r, &add, NULL);
        }
    }
}

void secp256k1_ecmult_gen_blind(secp256k1_ecmult_gen_context* ctx, const unsigned char* seed32)
{
    secp256k1_scalar b, diff;
    secp256k1_gej gb;
    secp256k1_fe f;
    unsigned char nonce32[32];
    unsigned char keydata[64];
    secp256k1_rfc6979_hmac_sha256 rng;

    secp256k1_ecmult_gen_scalar_diff(&diff);
    if (seed32 == NULL) {
        // The unblinded state: beta = -1, so the point offset is -G.
        secp256k1_scalar_add(&ctx->scalar_offset, &diff, &secp256k1_scalar_one);
        secp256k1_ge_neg(&ctx->ge_offset, &secp256k1_ge_const_g);
        secp256k1_fe_set_int(&ctx->proj_blind, 1);
        return;
    }
    // The previous offset is part of the key, so each randomization chains from the last.
    secp256k1_scalar_get_b32(keydata, &ctx->scalar_offset);
    std::memcpy(keydata + 32, seed32, 32);
    secp256k1_rfc6979_hmac_sha256_initialize(&rng, keydata, 64);
    secp256k1_memclear(keydata, sizeof(keydata));

    secp256k1_rfc6979_hmac_sha256_generate(&rng, nonce32);
    secp256k1_fe_set_b32_mod(&f, nonce32);
    secp256k1_fe_cmov(&f, &secp256k1_fe_one, secp256k1_fe_normalizes_to_zero(&f));
    ctx->proj_blind = f;

    secp256k1_rfc6979_hmac_sha256_generate(&rng, nonce32);
    secp256k1_scalar_set_b32(&b, nonce32, NULL);
    secp256k1_scalar_cmov(&b, &secp256k1_scalar_one, secp256k1_scalar_is_zero(&b));
    secp256k1_rfc6979_hmac_sha256_clear(&rng);
    secp256k1_memclear(nonce32, sizeof(nonce32));

    secp256k1_ecmult_gen(ctx, &gb, &b);
    secp256k1_scalar_negate(&b, &b);
    secp256k1_scalar_add(&ctx->scalar_offset, &b, &diff);
    secp256k1_ge_set_gej(&ctx->ge_offset, &gb);

    // The key material and generator state were wiped above; beta and beta*G go too.
    secp256k1_memclear(&b, sizeof(b));
    secp256k1_memclear(&gb, sizeof(gb));
    secp256k1_memclear(&f, sizeof(f));
}

void secp256k1_ecmult_gen_context_build(secp256k1_ecmult_gen_context* ctx)
{
    secp256k1_ecmult_gen_blind(ctx, NULL);
    ctx->built = 1;
}

void secp256k1_ecmult_gen_context_clear(secp256k1_ecmult_gen_context* ctx)
{
    ctx->built = 0;
    secp256k1_memclear(&ctx->scalar_offset, sizeof(ctx->scalar_offset));
    secp256k1_memclear(&ctx->ge_offset, sizeof(ctx->ge_offset));
    secp256k1_memclear(&ctx->proj_blind, sizeof(ctx->proj_blind));
}
