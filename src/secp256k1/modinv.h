// Modular inversion by batched divsteps on signed 62-bit limbs (constant and
// variable time, one engine for p and n), square roots and the residue test.
#ifndef VK_SECP256K1_MODINV_H
#define VK_SECP256K1_MODINV_H

#include <secp256k1/field.h>
#include <secp256k1/scalar.h>

// The number is the sum of v[i] * 2^(62*i). Limbs are signed; the update functions leave those
// below the top in [0, 2^62) and let the top one carry the sign.
typedef struct {
    int64_t v[5];
} secp256k1_modinv64_signed62;

typedef struct {
    secp256k1_modinv64_signed62 modulus;
    // Inverse of the modulus modulo 2^62, which exists because the modulus is odd.
    uint64_t modulus_inv62;
} secp256k1_modinv64_modinfo;

// A batch maps (f, g) to (u*f + v*g, q*f + r*g) / 2^62.
typedef struct {
    int64_t u, v, q, r;
} secp256k1_modinv64_trans2x2;

extern const secp256k1_modinv64_modinfo secp256k1_const_modinfo_fe;
extern const secp256k1_modinv64_modinfo secp256k1_const_modinfo_scalar;

void secp256k1_modinv64(secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo);
// Same result as secp256k1_modinv64, in time that depends on x.
void secp256k1_modinv64_var(secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo);
void secp256k1_modinv64_update_de_62(secp256k1_modinv64_signed62* d, secp256k1_modinv64_signed62* e,
                                     const secp256k1_modinv64_trans2x2* t, const secp256k1_modinv64_modinfo* modinfo);
void secp256k1_modinv64_normalize_62(secp256k1_modinv64_signed62* r, int64_t sign,
                                     const secp256k1_modinv64_modinfo* modinfo);
// Jacobi symbol of x (nonzero, non-negative limbs) modulo the odd modulus:
// +1 or -1, or 0 when the iteration limit is reached undecided.
int secp256k1_jacobi64_maybe_var(const secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo);

void secp256k1_fe_inv(secp256k1_fe* r, const secp256k1_fe* a);
void secp256k1_fe_inv_var(secp256k1_fe* r, const secp256k1_fe* a);
int secp256k1_fe_sqrt(secp256k1_fe* r, const secp256k1_fe* a);
int secp256k1_fe_is_square_var(const secp256k1_fe* a);
int secp256k1_ge_x_frac_on_curve_var(const secp256k1_fe* xn, const secp256k1_fe* xd);

// Regroups five 52-bit limbs into 62-bit ones. a must be normalized, since excess bits in a limb
// would overlap the next one.
static inline void secp256k1_fe_to_signed62(secp256k1_modinv64_signed62* r, const secp256k1_fe* a)
{
    const uint64_t M62 = UINT64_MAX >> 2;
    const uint64_t a0 = a->n[0], a1 = a->n[1], a2 = a->n[2], a3 = a->n[3], a4 = a->n[4];
    SECP256K1_FE_REQUIRE_NORMALIZED(a);
    // Limb 0 takes 52 bits of a0 and the low 10 of a1; the next line goes on from bit 10 of a1,
    // and the top limb is left with 8 bits.
    r->v[0] = (int64_t)((a0 | a1 << 52) & M62);
    r->v[1] = (int64_t)((a1 >> 10 | a2 << 42) & M62);
    r->v[2] = (int64_t)((a2 >> 20 | a3 << 32) & M62);
    r->v[3] = (int64_t)((a3 >> 30 | a4 << 22) & M62);
    r->v[4] = (int64_t)(a4 >> 40);
}

// Nothing is reduced here: the limbs must be in [0, 2^62) and the value below p, as the inversion
// leaves them.
static inline void secp256k1_fe_from_signed62(secp256k1_fe* r, const secp256k1_modinv64_signed62* a)
{
    const uint64_t M52 = UINT64_MAX >> 12;
    const uint64_t a0 = (uint64_t)a->v[0], a1 = (uint64_t)a->v[1], a2 = (uint64_t)a->v[2], a3 = (uint64_t)a->v[3],
                   a4 = (uint64_t)a->v[4];
    r->n[0] = a0 & M52;
    r->n[1] = (a0 >> 52 | a1 << 10) & M52;
    r->n[2] = (a1 >> 42 | a2 << 20) & M52;
    r->n[3] = (a2 >> 32 | a3 << 30) & M52;
    // Needs no mask: 40 bits of a3 and the 8 bits of a4 make 48.
    r->n[4] = (a3 >> 22 | a4 << 40);
    SECP256K1_FE_SET_MAG(r, 1, 1);
}

// Splits the 256 bits as 4 * 62 + 8.
static inline void secp256k1_scalar_to_signed62(secp256k1_modinv64_signed62* r, const secp256k1_scalar* a)
{
    const uint64_t M62 = UINT64_MAX >> 2;
    const uint64_t a0 = a->d[0], a1 = a->d[1], a2 = a->d[2], a3 = a->d[3];
    r->v[0] = (int64_t)(a0 & M62);
    r->v[1] = (int64_t)((a0 >> 62 | a1 << 2) & M62);
    r->v[2] = (int64_t)((a1 >> 60 | a2 << 4) & M62);
    r->v[3] = (int64_t)((a2 >> 58 | a3 << 6) & M62);
    r->v[4] = (int64_t)(a3 >> 56);
}

static inline void secp256k1_scalar_from_signed62(secp256k1_scalar* r, const secp256k1_modinv64_signed62* a)
{
    const uint64_t a0 = (uint64_t)a->v[0], a1 = (uint64_t)a->v[1], a2 = (uint64_t)a->v[2], a3 = (uint64_t)a->v[3],
                   a4 = (uint64_t)a->v[4];
    // Bits of a1 from 2 up fall off the shifted word and return as the low bits of d[1], so no
    // mask is needed.
    r->d[0] = a0 | a1 << 62;
    r->d[1] = a1 >> 2 | a2 << 60;
    r->d[2] = a2 >> 4 | a3 << 58;
    r->d[3] = a3 >> 6 | a4 << 56;
}

// Constant-time. x is read completely before r is written, so both may be the same object; 0
// yields 0.
static inline void secp256k1_scalar_inverse(secp256k1_scalar* r, const secp256k1_scalar* x)
{
    secp256k1_modinv64_signed62 s;
    secp256k1_scalar_to_signed62(&s, x);
    secp256k1_modinv64(&s, &secp256k1_const_modinfo_scalar);
    secp256k1_scalar_from_signed62(r, &s);
}

// Takes time that depends on x, so it suits public scalars.
static inline void secp256k1_scalar_inverse_var(secp256k1_scalar* r, const secp256k1_scalar* x)
{
    secp256k1_modinv64_signed62 s;
    secp256k1_scalar_to_signed62(&s, x);
    secp256k1_modinv64_var(&s, &secp256k1_const_modinfo_scalar);
    secp256k1_scalar_from_signed62(r, &s);
}

#endif
