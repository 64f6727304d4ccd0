/*
 * Inverts numbers modulo an odd modulus and decides or extracts square roots in the field, mostly
 * through batches of divsteps. A batch reads just the bottom bits of f and g and condenses its
 * steps into a 2x2 matrix, which is then applied to the full f and g and, for inversion, to d and
 * e modulo the modulus. Inversion keeps d*x = f and e*x = g modulo the modulus, so once g is 0 and
 * f is +1 or -1, d times the sign of f is the inverse. The Jacobi test collects a sign instead of
 * d and e.
 */
#include <secp256k1/modinv.h>

// The limbs are signed digits in base 2^62: the top digit 256 stands for 2^8 * 2^248, so this is
// 2^256 - 0x1000003D1.
const secp256k1_modinv64_modinfo secp256k1_const_modinfo_fe = {{{-0x1000003D1LL, 0, 0, 0, 256}}, 0x27C7F6E22DDACACFULL};
const secp256k1_modinv64_modinfo secp256k1_const_modinfo_scalar = {
    {{0x3FD25E8CD0364141LL, 0x2ABB739ABD2280EELL, -0x15LL, 0, 256}}, 0x34F20099AA774EC1ULL};

namespace {

const uint64_t M62 = UINT64_MAX >> 2;
typedef secp256k1_int128 i128;

// 59 branch-free divsteps on the bottom words; the matrix comes out scaled by 2^62.
inline int64_t divsteps_59(int64_t zeta, uint64_t f0, uint64_t g0, secp256k1_modinv64_trans2x2* t)
{
    // Starts from the identity times 8; each of the 59 rounds doubles u and v, giving 8 * 2^59 =
    // 2^62, the scale the update functions divide out.
    uint64_t u = 8, v = 0, q = 0, r = 8;
    // volatile keeps the compiler from recognising the masks and turning the masked arithmetic
    // into a branch on secret bits.
    volatile uint64_t c1, c2;
    uint64_t mask1, mask2, f = f0, g = g0, x, y, z;
    for (int i = 3; i < 62; ++i) {
        c1 = (uint64_t)(zeta >> 63);
        mask1 = c1;
        c2 = g & 1;
        mask2 = -c2;
        // x, y, z are f, u, v, negated when zeta is negative. f is odd, so adding x to an odd g
        // makes it even.
        x = (f ^ mask1) - mask1;
        y = (u ^ mask1) - mask1;
        z = (v ^ mask1) - mask1;
        g += x & mask2;
        q += y & mask2;
        r += z & mask2;
        mask1 &= mask2;
        zeta = (zeta ^ (int64_t)mask1) - 1;
        // g already holds g - f when the mask is set, so adding it leaves the old g in f: a swap
        // without a temporary. From zeta -1, f 5, g 3: g becomes -2, f becomes 3, g halves to -1
        // and zeta stays -1.
        f += g & mask1;
        u += q & mask1;
        v += r & mask1;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t->u = (int64_t)u;
    t->v = (int64_t)v;
    t->q = (int64_t)q;
    t->r = (int64_t)r;
    return zeta;
}

// Variable-time batch of up to 62 divsteps on the bottom words, cancelling
// several low bits of g per step. The Jacobi form (JACOBI) keeps f and g
// positive and tracks the symbol's sign in bit 0 of *jacp.
template <bool JACOBI>
inline int64_t divsteps_62_var_impl(int64_t eta, uint64_t f0, uint64_t g0, secp256k1_modinv64_trans2x2* t, int* jacp)
{
    uint64_t u = 1, v = 0, q = 0, r = 1;
    uint64_t f = f0, g = g0, m, w;
    int i = 62, limit, zeros;
    int jac = JACOBI ? *jacp : 0;
    for (;;) {
        // The ones from bit i up cap the count at the i steps left and keep the argument nonzero,
        // as the builtin is undefined for 0. A zero g uses up the remaining steps at once.
        zeros = __builtin_ctzll(g | (UINT64_MAX << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        // Halving flips the sign when f is 3 or 5 mod 8, for each odd count.
        if (JACOBI) jac ^= (zeros & (int)((f >> 1) ^ (f >> 2)));
        if (i == 0) break;
        if (eta < 0) {
            uint64_t tmp;
            eta = -eta;
            if (JACOBI) {
                tmp = f; f = g; g = tmp;
                tmp = u; u = q; q = tmp;
                tmp = v; v = r; r = tmp;
                // Reciprocity flips the sign when both are 3 mod 4.
                jac ^= (int)((f & g) >> 1);
            } else {
                tmp = f; f = g; g = -tmp;
                tmp = u; u = q; q = -tmp;
                tmp = v; v = r; r = -tmp;
            }
            // Cancels no more bits than there are steps left, or than eta allows before the next
            // swap falls due.
            limit = ((int)eta + 1) > i ? i : ((int)eta + 1);
            m = (UINT64_MAX >> (64 - limit)) & 63U;
            // For odd f, f * (f * f - 2) is -1/f modulo 64, so w is -g/f on up to 6 bits. With f 3
            // and g 5: 105 & 63 = 41, and 5 + 3 * 41 = 128 has its low 6 bits clear.
            w = (f * g * (f * f - 2)) & m;
        } else {
            limit = ((int)eta + 1) > i ? i : ((int)eta + 1);
            m = (UINT64_MAX >> (64 - limit)) & 15U;
            // This is 1/f modulo 16: f 3 gives 3 + 8 = 11, and 3 * 11 = 33. With g 5, w becomes
            // -55 & 15 = 9, and 5 + 3 * 9 = 32.
            w = f + (((f + 1) & 4) << 1);
            w = (-w * g) & m;
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    if (JACOBI) *jacp = jac;
    t->u = (int64_t)u;
    t->v = (int64_t)v;
    t->q = (int64_t)q;
    t->r = (int64_t)r;
    return eta;
}

inline int64_t divsteps_62_var(int64_t eta, uint64_t f0, uint64_t g0, secp256k1_modinv64_trans2x2* t)
{
    return divsteps_62_var_impl<false>(eta, f0, g0, t, nullptr);
}

inline int64_t posdivsteps_62_var(int64_t eta, uint64_t f0, uint64_t g0, secp256k1_modinv64_trans2x2* t, int* jacp)
{
    return divsteps_62_var_impl<true>(eta, f0, g0, t, jacp);
}

// Replaces (f, g) by t * (f, g) / 2^62. The division is exact only if t was computed from these
// very f and g. The top limb stays unmasked and carries the sign.
inline void update_fg_62(secp256k1_modinv64_signed62* f, secp256k1_modinv64_signed62* g,
                         const secp256k1_modinv64_trans2x2* t)
{
    const int64_t f0 = f->v[0], f1 = f->v[1], f2 = f->v[2], f3 = f->v[3], f4 = f->v[4];
    const int64_t g0 = g->v[0], g1 = g->v[1], g2 = g->v[2], g3 = g->v[3], g4 = g->v[4];
    const int64_t u = t->u, v = t->v, q = t->q, r = t->r;
    i128 cf = (i128)u * f0 + (i128)v * g0;
    i128 cg = (i128)q * f0 + (i128)r * g0;
    VERIFY_CHECK(((uint64_t)cf & M62) == 0);
    VERIFY_CHECK(((uint64_t)cg & M62) == 0);
    cf >>= 62; cg >>= 62;
    cf += (i128)u * f1 + (i128)v * g1;
    cg += (i128)q * f1 + (i128)r * g1;
    f->v[0] = (int64_t)((uint64_t)cf & M62); g->v[0] = (int64_t)((uint64_t)cg & M62);
    cf >>= 62; cg >>= 62;
    cf += (i128)u * f2 + (i128)v * g2;
    cg += (i128)q * f2 + (i128)r * g2;
    f->v[1] = (int64_t)((uint64_t)cf & M62); g->v[1] = (int64_t)((uint64_t)cg & M62);
    cf >>= 62; cg >>= 62;
    cf += (i128)u * f3 + (i128)v * g3;
    cg += (i128)q * f3 + (i128)r * g3;
    f->v[2] = (int64_t)((uint64_t)cf & M62); g->v[2] = (int64_t)((uint64_t)cg & M62);
    cf >>= 62; cg >>= 62;
    cf += (i128)u * f4 + (i128)v * g4;
    cg += (i128)q * f4 + (i128)r * g4;
    f->v[3] = (int64_t)((uint64_t)cf & M62); g->v[3] = (int64_t)((uint64_t)cg & M62);
    cf >>= 62; cg >>= 62;
    f->v[4] = (int64_t)cf;
    g->v[4] = (int64_t)cg;
}

// Same update on the low len limbs; those above are neither read nor written.
inline void update_fg_62_var(int len, secp256k1_modinv64_signed62* f, secp256k1_modinv64_signed62* g,
                             const secp256k1_modinv64_trans2x2* t)
{
    const int64_t u = t->u, v = t->v, q = t->q, r = t->r;
    int64_t fi = f->v[0], gi = g->v[0];
    i128 cf = (i128)u * fi + (i128)v * gi;
    i128 cg = (i128)q * fi + (i128)r * gi;
    VERIFY_CHECK(((uint64_t)cf & M62) == 0);
    VERIFY_CHECK(((uint64_t)cg & M62) == 0);
    cf >>= 62; cg >>= 62;
    for (int i = 1; i < len; ++i) {
        fi = f->v[i];
        gi = g->v[i];
        cf += (i128)u * fi + (i128)v * gi;
        cg += (i128)q * fi + (i128)r * gi;
        f->v[i - 1] = (int64_t)((uint64_t)cf & M62);
        g->v[i - 1] = (int64_t)((uint64_t)cg & M62);
        cf >>= 62; cg >>= 62;
    }
    f->v[len - 1] = (int64_t)cf;
    g->v[len - 1] = (int64_t)cg;
}

} // namespace

// Replaces (d, e) by t * (d, e) / 2^62 modulo the modulus. Inputs must lie in (-2*modulus,
// modulus), the range the outputs keep, so calls can be chained without a full reduction.
void secp256k1_modinv64_update_de_62(secp256k1_modinv64_signed62* d, secp256k1_modinv64_signed62* e,
                                     const secp256k1_modinv64_trans2x2* t, const secp256k1_modinv64_modinfo* modinfo)
{
    const int64_t u = t->u, v = t->v, q = t->q, r = t->r;
    const int64_t* mv = modinfo->modulus.v;
    // Add the modulus once more for each negative input: keeps the outputs in (-2*modulus, modulus).
    const int64_t sd = d->v[4] >> 63, se = e->v[4] >> 63;
    int64_t md = (u & sd) + (v & se);
    int64_t me = (q & sd) + (r & se);
    i128 cd = (i128)u * d->v[0] + (i128)v * e->v[0];
    i128 ce = (i128)q * d->v[0] + (i128)r * e->v[0];
    // Multiples of the modulus that clear the low 62 bits.
    md -= (int64_t)((modinfo->modulus_inv62 * (uint64_t)cd + (uint64_t)md) & M62);
    me -= (int64_t)((modinfo->modulus_inv62 * (uint64_t)ce + (uint64_t)me) & M62);
    // modulus * modulus_inv62 is 1 modulo 2^62, so adding modulus * md clears the low 62 bits of
    // cd without changing its residue, and the shift below drops nothing but zeros.
    cd += (i128)mv[0] * md;
    ce += (i128)mv[0] * me;
    VERIFY_CHECK(((uint64_t)cd & M62) == 0);
    VERIFY_CHECK(((uint64_t)ce & M62) == 0);
    cd >>= 62;
    ce >>= 62;
    // Limb i is read before limb i - 1 is written.
    for (int i = 1; i < 5; ++i) {
        cd += (i128)u * d->v[i] + (i128)v * e->v[i];
        ce += (i128)q * d->v[i] + (i128)r * e->v[i];
        // The test is on the constant modulus record, never on secret data.
        if (mv[i]) {
            cd += (i128)mv[i] * md;
            ce += (i128)mv[i] * me;
        }
        d->v[i - 1] = (int64_t)((uint64_t)cd & M62);
        e->v[i - 1] = (int64_t)((uint64_t)ce & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d->v[4] = (int64_t)cd;
    e->v[4] = (int64_t)ce;
}

namespace {

// Adds the modulus when r is negative, without a branch.
inline void add_modulus_if_negative(int64_t* r, const int64_t* mv)
{
    const int64_t cond_add = r[4] >> 63;
    for (int i = 0; i < 5; ++i) r[i] += mv[i] & cond_add;
}

// Brings limbs 0..3 into [0, 2^62), carrying into the limb above.
inline void propagate_62(int64_t* r)
{
    for (int i = 0; i < 4; ++i) {
        // The shift is arithmetic and rounds down: a limb of -1 carries -1 upward and becomes 2^62
        // - 1.
        r[i + 1] += r[i] >> 62;
        r[i] &= (int64_t)M62;
    }
}

} // namespace

// Maps r from (-2*modulus, modulus) to [0, modulus), negated if sign is negative. With modulus 7
// and r -10: -10 + 7 = -3, which sign -1 turns into 3, while sign 0 leads to -3 + 7 = 4.
void secp256k1_modinv64_normalize_62(secp256k1_modinv64_signed62* r, int64_t sign,
                                     const secp256k1_modinv64_modinfo* modinfo)
{
    int64_t* v = r->v;
    add_modulus_if_negative(v, modinfo->modulus.v);
    const int64_t cond_negate = sign >> 63;
    for (int i = 0; i < 5; ++i) v[i] = (v[i] ^ cond_negate) - cond_negate;
    // Carries must be settled before the second add, which judges the sign by limb 4 alone.
    propagate_62(v);
    add_modulus_if_negative(v, modinfo->modulus.v);
    propagate_62(v);
}

// Constant-time inversion: the number of rounds does not depend on x. An x of 0 leaves d at 0, so
// 0 yields 0.
void secp256k1_modinv64(secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo)
{
    // The invariant holds from the start: 0*x = modulus and 1*x = x, modulo the modulus.
    secp256k1_modinv64_signed62 d = {{0, 0, 0, 0, 0}};
    secp256k1_modinv64_signed62 e = {{1, 0, 0, 0, 0}};
    secp256k1_modinv64_signed62 f = modinfo->modulus;
    secp256k1_modinv64_signed62 g = *x;
    int64_t zeta = -1;
    // 10 batches of 59 make 590 divsteps, enough to bring g to 0 for 256-bit inputs.
    for (int i = 0; i < 10; ++i) {
        secp256k1_modinv64_trans2x2 t;
        zeta = divsteps_59(zeta, (uint64_t)f.v[0], (uint64_t)g.v[0], &t);
        secp256k1_modinv64_update_de_62(&d, &e, &t, modinfo);
        update_fg_62(&f, &g, &t);
    }
    secp256k1_modinv64_normalize_62(&d, f.v[4], modinfo);
    *x = d;
}

// Stops as soon as g is 0, so its time depends on x. An x of 0 ends after one batch with result 0.
void secp256k1_modinv64_var(secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo)
{
    secp256k1_modinv64_signed62 d = {{0, 0, 0, 0, 0}};
    secp256k1_modinv64_signed62 e = {{1, 0, 0, 0, 0}};
    secp256k1_modinv64_signed62 f = modinfo->modulus;
    secp256k1_modinv64_signed62 g = *x;
    int64_t eta = -1, cond, fn, gn;
    int len = 5;
    for (;;) {
        secp256k1_modinv64_trans2x2 t;
        eta = divsteps_62_var(eta, (uint64_t)f.v[0], (uint64_t)g.v[0], &t);
        secp256k1_modinv64_update_de_62(&d, &e, &t, modinfo);
        update_fg_62_var(len, &f, &g, &t);
        if (g.v[0] == 0) {
            cond = 0;
            for (int j = 1; j < len; ++j) cond |= g.v[j];
            if (cond == 0) break;
        }
        fn = f.v[len - 1];
        gn = g.v[len - 1];
        // cond ends up 0 if len is at least 2 and both top limbs are 0 or -1, that is, mere sign
        // extension.
        cond = ((int64_t)len - 2) >> 63;
        cond |= fn ^ (fn >> 63);
        cond |= gn ^ (gn >> 63);
        if (cond == 0) {
            // Folds the sign into the two spare bits of the limb below: fn -1 over a limb of 5
            // becomes 5 - 2^62, the same value in one limb less.
            f.v[len - 2] |= (int64_t)((uint64_t)fn << 62);
            g.v[len - 2] |= (int64_t)((uint64_t)gn << 62);
            --len;
        }
    }
    secp256k1_modinv64_normalize_62(&d, f.v[len - 1], modinfo);
    *x = d;
}

// Stops at f = 1, where the symbol of g over f is 1 and the collected sign is the answer. Waiting
// for g = 0 would not work, as non-negative multiples of f are added to a positive g.
int secp256k1_jacobi64_maybe_var(const secp256k1_modinv64_signed62* x, const secp256k1_modinv64_modinfo* modinfo)
{
    secp256k1_modinv64_signed62 f = modinfo->modulus;
    secp256k1_modinv64_signed62 g = *x;
    int len = 5, jac = 0;
    int64_t eta = -1;
    for (int count = 0; count < 25; ++count) {
        secp256k1_modinv64_trans2x2 t;
        // The sign rules look at f modulo 8, two bits beyond the one a step consumes, so the low
        // bits of limb 1 fill the word up to 64 bits.
        eta = posdivsteps_62_var(eta, (uint64_t)f.v[0] | ((uint64_t)f.v[1] << 62),
                                 (uint64_t)g.v[0] | ((uint64_t)g.v[1] << 62), &t, &jac);
        update_fg_62_var(len, &f, &g, &t);
        int64_t cond = 0;
        for (int j = 1; j < len; ++j) cond |= f.v[j];
        if (f.v[0] == 1 && cond == 0) return 1 - 2 * (jac & 1);
        if (len >= 2 && f.v[len - 1] == 0 && g.v[len - 1] == 0) --len;
    }
    return 0;
}

void secp256k1_fe_inv(secp256k1_fe* r, const secp256k1_fe* a)
{
    secp256k1_fe tmp = *a;
    secp256k1_modinv64_signed62 s;
    // The conversion needs the fully reduced form; working on a copy leaves a unchanged unless r
    // is the same object.
    secp256k1_fe_normalize(&tmp);
    secp256k1_fe_to_signed62(&s, &tmp);
    secp256k1_modinv64(&s, &secp256k1_const_modinfo_fe);
    secp256k1_fe_from_signed62(r, &s);
}

void secp256k1_fe_inv_var(secp256k1_fe* r, const secp256k1_fe* a)
{
    secp256k1_fe tmp = *a;
    secp256k1_modinv64_signed62 s;
    secp256k1_fe_normalize_var(&tmp);
    secp256k1_fe_to_signed62(&s, &tmp);
    secp256k1_modinv64_var(&s, &secp256k1_const_modinfo_fe);
    secp256k1_fe_from_signed62(r, &s);
}

// p is 3 modulo 4, so a^((p+1)/4) is a root of a if one exists. Each xN holds a^(2^N - 1), an
// exponent of N one bits; squaring k times and multiplying by xk appends k ones. For a non-square,
// r is still written and 0 is returned.
int secp256k1_fe_sqrt(secp256k1_fe* r, const secp256k1_fe* a_in)
{
    // a is copied first: r may be the same object.
    const secp256k1_fe a = *a_in;
    secp256k1_fe x2, x3, x6, x9, x11, x22, x44, x88, x176, x220, x223, t1;
    int j;
    secp256k1_fe_verify_magnitude(&a, 8);

    secp256k1_fe_sqr(&x2, &a);
    secp256k1_fe_mul(&x2, &x2, &a);
    secp256k1_fe_sqr(&x3, &x2);
    secp256k1_fe_mul(&x3, &x3, &a);
    x6 = x3;
    // x3 is a^7; three squarings give a^56, and times a^7 that is a^63, or x6.
    for (j = 0; j < 3; j++) secp256k1_fe_sqr(&x6, &x6);
    secp256k1_fe_mul(&x6, &x6, &x3);
    x9 = x6;
    for (j = 0; j < 3; j++) secp256k1_fe_sqr(&x9, &x9);
    secp256k1_fe_mul(&x9, &x9, &x3);
    x11 = x9;
    for (j = 0; j < 2; j++) secp256k1_fe_sqr(&x11, &x11);
    secp256k1_fe_mul(&x11, &x11, &x2);
    x22 = x11;
    for (j = 0; j < 11; j++) secp256k1_fe_sqr(&x22, &x22);
    secp256k1_fe_mul(&x22, &x22, &x11);
    x44 = x22;
    for (j = 0; j < 22; j++) secp256k1_fe_sqr(&x44, &x44);
    secp256k1_fe_mul(&x44, &x44, &x22);
    x88 = x44;
    for (j = 0; j < 44; j++) secp256k1_fe_sqr(&x88, &x88);
    secp256k1_fe_mul(&x88, &x88, &x44);
    x176 = x88;
    for (j = 0; j < 88; j++) secp256k1_fe_sqr(&x176, &x176);
    secp256k1_fe_mul(&x176, &x176, &x88);
    x220 = x176;
    for (j = 0; j < 44; j++) secp256k1_fe_sqr(&x220, &x220);
    secp256k1_fe_mul(&x220, &x220, &x44);
    x223 = x220;
    for (j = 0; j < 3; j++) secp256k1_fe_sqr(&x223, &x223);
    secp256k1_fe_mul(&x223, &x223, &x3);

    t1 = x223;
    // Appends the rest of the exponent to the 223 ones: a 0 and 22 ones, four 0s and two ones,
    // then two 0s, 254 bits in all.
    for (j = 0; j < 23; j++) secp256k1_fe_sqr(&t1, &t1);
    secp256k1_fe_mul(&t1, &t1, &x22);
    for (j = 0; j < 6; j++) secp256k1_fe_sqr(&t1, &t1);
    secp256k1_fe_mul(&t1, &t1, &x2);
    secp256k1_fe_sqr(&t1, &t1);
    secp256k1_fe_sqr(r, &t1);

    // The power can be computed for any a, so squaring it back is the actual test.
    secp256k1_fe_sqr(&t1, r);
    return secp256k1_fe_equal(&t1, &a);
}

int secp256k1_fe_is_square_var(const secp256k1_fe* x)
{
    secp256k1_fe tmp = *x;
    secp256k1_modinv64_signed62 s;
    secp256k1_fe_normalize_var(&tmp);
    // 0 counts as a square and must be caught here, since the Jacobi loop needs a nonzero input.
    if (secp256k1_fe_is_zero(&tmp)) return 1;
    secp256k1_fe_to_signed62(&s, &tmp);
    const int jac = secp256k1_jacobi64_maybe_var(&s, &secp256k1_const_modinfo_fe);
    if (jac == 0) {
        // Undecided within the iteration limit: the square root decides.
        secp256k1_fe dummy;
        return secp256k1_fe_sqrt(&dummy, &tmp);
    }
    return jac > 0;
}

// xd must be nonzero: at 0 the whole expression is 0, which counts as a square.
int secp256k1_ge_x_frac_on_curve_var(const secp256k1_fe* xn, const secp256k1_fe* xd)
{
    // xn/xd is a valid x iff xd*xn^3 + 7*xd^4 is a square (a multiple of (xn/xd)^3 + 7 by the square xd^4).
    secp256k1_fe r, t;
    secp256k1_fe_mul(&r, xd, xn);
    secp256k1_fe_sqr(&t, xn);
    secp256k1_fe_mul(&r, &r, &t);
    secp256k1_fe_sqr(&t, xd);
    secp256k1_fe_sqr(&t, &t);
    secp256k1_fe_mul_int(&t, 7);
    secp256k1_fe_add(&r, &t);
    return secp256k1_fe_is_square_var(&r);
}
