// Points of y^2 = x^3 + 7: affine, Jacobian and packed forms, the group-law
// formulas (constant time unless named _var) and the public-key encodings.
#ifndef VK_SECP256K1_GROUP_H
#define VK_SECP256K1_GROUP_H

#include <secp256k1/field.h>
#include <secp256k1/modinv.h>

// Affine point. When infinity is 1 the coordinates carry no meaning, so code that needs a finite
// point tests the flag first.
typedef struct {
    secp256k1_fe x;
    secp256k1_fe y;
    int infinity;
} secp256k1_ge;

// Stands for the affine point (x / z^2, y / z^3). Many triples describe one point, so coordinates
// of two such points cannot be compared directly.
typedef struct {
    secp256k1_fe x;
    secp256k1_fe y;
    secp256k1_fe z;
    int infinity;
} secp256k1_gej;

// Has no infinity flag, so it can hold finite points only.
typedef struct {
    secp256k1_fe_storage x;
    secp256k1_fe_storage y;
} secp256k1_ge_storage;

#define SECP256K1_GE_CONST(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) \
    {SECP256K1_FE_CONST((a), (b), (c), (d), (e), (f), (g), (h)), SECP256K1_FE_CONST((i), (j), (k), (l), (m), (n), (o), (p)), 0}

// The standard base point G of the curve.
static const secp256k1_ge secp256k1_ge_const_g =
    SECP256K1_GE_CONST(0x79BE667EUL, 0xF9DCBBACUL, 0x55A06295UL, 0xCE870B07UL, 0x029BFCDBUL, 0x2DCE28D9UL,
                       0x59F2815BUL, 0x16F81798UL, 0x483ADA77UL, 0x26A3C465UL, 0x5DA4FBFCUL, 0x0E1108A8UL,
                       0xFD17B448UL, 0xA6855419UL, 0x9C47D08FUL, 0xFB10D4B8UL);

// A cube root of 1 modulo p other than 1: (beta*x)^3 = x^3, so multiplying x by it keeps a point
// on the curve.
static const secp256k1_fe secp256k1_const_beta = SECP256K1_FE_CONST(
    0x7ae96a2bUL, 0x657c0710UL, 0x6e64479eUL, 0xac3434e9UL, 0x9cf04975UL, 0x12f58995UL, 0xc1396c28UL, 0x719501eeUL);

static const int SECP256K1_B = 7;

static inline void secp256k1_ge_verify(const secp256k1_ge* a)
{
    secp256k1_fe_verify(&a->x);
    secp256k1_fe_verify(&a->y);
    VERIFY_CHECK(a->infinity == 0 || a->infinity == 1);
}

// States the bounds that the addition formulas count on. For example, secp256k1_gej_add_var_terms
// negates a.x with bound 4, which would be too small for a larger x.
static inline void secp256k1_gej_verify(const secp256k1_gej* a)
{
    secp256k1_fe_verify(&a->x);
    secp256k1_fe_verify(&a->y);
    secp256k1_fe_verify(&a->z);
    secp256k1_fe_verify_magnitude(&a->x, 4);
    secp256k1_fe_verify_magnitude(&a->y, 4);
    secp256k1_fe_verify_magnitude(&a->z, 1);
    VERIFY_CHECK(a->infinity == 0 || a->infinity == 1);
}

// Does not check the curve equation; secp256k1_ge_is_valid_var does that.
static inline void secp256k1_ge_set_xy(secp256k1_ge* r, const secp256k1_fe* x, const secp256k1_fe* y)
{
    r->infinity = 0;
    r->x = *x;
    r->y = *y;
}

static inline void secp256k1_ge_set_infinity(secp256k1_ge* r)
{
    r->infinity = 1;
    secp256k1_fe_set_int(&r->x, 0);
    secp256k1_fe_set_int(&r->y, 0);
}

static inline void secp256k1_gej_set_infinity(secp256k1_gej* r)
{
    r->infinity = 1;
    secp256k1_fe_set_int(&r->x, 0);
    secp256k1_fe_set_int(&r->y, 0);
    secp256k1_fe_set_int(&r->z, 0);
}

static inline void secp256k1_gej_set_ge(secp256k1_gej* r, const secp256k1_ge* a)
{
    r->infinity = a->infinity;
    r->x = a->x;
    r->y = a->y;
    secp256k1_fe_set_int(&r->z, 1);
}

// The weak normalization brings y down to magnitude 1, the bound passed to the negate. The
// resulting y has magnitude 2.
static inline void secp256k1_ge_neg(secp256k1_ge* r, const secp256k1_ge* a)
{
    *r = *a;
    secp256k1_fe_normalize_weak(&r->y);
    secp256k1_fe_negate(&r->y, &r->y, 1);
}

// Multiplies the point by the scalar lambda that matches beta, at the cost of one field
// multiplication; y and the infinity flag stay the same.
static inline void secp256k1_ge_mul_lambda(secp256k1_ge* r, const secp256k1_ge* a)
{
    *r = *a;
    secp256k1_fe_mul(&r->x, &r->x, &secp256k1_const_beta);
}

// Checks y^2 = x^3 + 7 and rejects infinity. y2 goes first into the comparison because that
// operand must have magnitude 1, while x3 has 2 after the addition of 7.
static inline int secp256k1_ge_is_valid_var(const secp256k1_ge* a)
{
    secp256k1_fe y2, x3;
    if (a->infinity) return 0;
    secp256k1_fe_sqr(&y2, &a->y);
    secp256k1_fe_sqr(&x3, &a->x);
    secp256k1_fe_mul(&x3, &x3, &a->x);
    secp256k1_fe_add_int(&x3, SECP256K1_B);
    return secp256k1_fe_equal(&y2, &x3);
}

// Lifts x to the point whose y has the wanted parity. odd must be exactly 0 or 1, as it is
// compared with the low bit. Returns 0 if x^3 + 7 has no square root; r is written even then, so
// check the result first.
static inline int secp256k1_ge_set_xo_var(secp256k1_ge* r, const secp256k1_fe* x, int odd)
{
    secp256k1_fe x2, x3;
    r->x = *x;
    secp256k1_fe_sqr(&x2, x);
    secp256k1_fe_mul(&x3, x, &x2);
    r->infinity = 0;
    secp256k1_fe_add_int(&x3, SECP256K1_B);
    const int ok = secp256k1_fe_sqrt(&r->y, &x3);
    secp256k1_fe_normalize_var(&r->y);
    // p is odd, so y and p - y differ in parity and one of them fits. After a negation y has
    // magnitude 2 and is no longer normalized.
    if (secp256k1_fe_is_odd(&r->y) != odd) secp256k1_fe_negate(&r->y, &r->y, 1);
    return ok;
}

// Given a.z already inverted: a becomes (x*z^2, y*z^3, 1) and r its affine copy.
static inline void secp256k1_gej_apply_zinv(secp256k1_ge* r, secp256k1_gej* a)
{
    // Leaves r->infinity alone; both callers set it themselves.
    secp256k1_fe z2, z3;
    secp256k1_fe_sqr(&z2, &a->z);
    secp256k1_fe_mul(&z3, &a->z, &z2);
    secp256k1_fe_mul(&a->x, &a->x, &z2);
    secp256k1_fe_mul(&a->y, &a->y, &z3);
    secp256k1_fe_set_int(&a->z, 1);
    r->x = a->x;
    r->y = a->y;
}

// Constant-time affine conversion; a is left as the same point with z = 1.
static inline void secp256k1_ge_set_gej(secp256k1_ge* r, secp256k1_gej* a)
{
    // Copies the flag instead of branching on it, so an infinite point takes the same steps and
    // ends with meaningless coordinates.
    r->infinity = a->infinity;
    secp256k1_fe_inv(&a->z, &a->z);
    secp256k1_gej_apply_zinv(r, a);
}

// Branches on infinity, in which case a is left untouched; a finite a ends up with z = 1, its x
// and y rescaled to match.
static inline void secp256k1_ge_set_gej_var(secp256k1_ge* r, secp256k1_gej* a)
{
    if (a->infinity) {
        secp256k1_ge_set_infinity(r);
        return;
    }
    secp256k1_fe_inv_var(&a->z, &a->z);
    secp256k1_gej_apply_zinv(r, a);
    r->infinity = 0;
}

// r may be the point that x and y belong to, as in secp256k1_ge_table_set_globalz: x is read
// before r->x is written, and y before r->y.
static inline void secp256k1_ge_scale_xy(secp256k1_ge* r, const secp256k1_fe* x, const secp256k1_fe* y,
                                         const secp256k1_fe* s)
{
    secp256k1_fe s2, s3;
    secp256k1_fe_sqr(&s2, s);
    secp256k1_fe_mul(&s3, &s2, s);
    secp256k1_fe_mul(&r->x, x, &s2);
    secp256k1_fe_mul(&r->y, y, &s3);
}

// r = (a.x*s^2, a.y*s^3) with a's infinity flag.
static inline void secp256k1_ge_set_gej_zinv(secp256k1_ge* r, const secp256k1_gej* a, const secp256k1_fe* s)
{
    // a's own z is not read. With s = 1 / a.z the result is the true affine point; another s gives
    // coordinates relative to a different z.
    secp256k1_ge_scale_xy(r, &a->x, &a->y, s);
    r->infinity = a->infinity;
}

static inline void secp256k1_ge_set_ge_zinv(secp256k1_ge* r, const secp256k1_ge* a, const secp256k1_fe* s)
{
    secp256k1_ge_scale_xy(r, &a->x, &a->y, s);
    r->infinity = a->infinity;
}

// Brings every entry to the z of the last one, given the z-ratios of consecutive entries.
static inline void secp256k1_ge_table_set_globalz(size_t len, secp256k1_ge* a, const secp256k1_fe* zr)
{
    // Avoids the wrap-around of len - 1 for an empty table.
    if (len == 0) return;
    size_t i = len - 1;
    secp256k1_fe zs;
    // The last entry is not rescaled, so its y is brought to magnitude 1 here, as the
    // multiplications do for the others.
    secp256k1_fe_normalize_weak(&a[i].y);
    zs = zr[i];
    while (i > 0) {
        // zs is the ratio of the last z to that of the entry scaled next. With len = 3, a[1] is
        // scaled by zr[2] and a[0] by zr[2] * zr[1]; zr[0] is never used.
        if (i != len - 1) secp256k1_fe_mul(&zs, &zs, &zr[i]);
        i--;
        secp256k1_ge_set_ge_zinv(&a[i], &a[i], &zs);
    }
}

// With L = 3/2 * X^2, S = Y^2 and T = -X*S, the result is X3 = L^2 + 2T, Y3 = -(L*(X3 + T) + S^2),
// Z3 = Y*Z. Halving L is what keeps a factor 2 out of Z3. r may be a: each coordinate of a is read
// for the last time before the same one of r is written. Infinity is passed on through the flag,
// without a branch.
static inline void secp256k1_gej_double(secp256k1_gej* r, const secp256k1_gej* a)
{
    secp256k1_fe l, s, t;
    r->infinity = a->infinity;
    secp256k1_fe_mul(&r->z, &a->z, &a->y);
    secp256k1_fe_sqr(&s, &a->y);
    secp256k1_fe_sqr(&l, &a->x);
    secp256k1_fe_mul_int(&l, 3);
    secp256k1_fe_half(&l);
    secp256k1_fe_negate(&t, &s, 1);
    secp256k1_fe_mul(&t, &t, &a->x);
    secp256k1_fe_sqr(&r->x, &l);
    secp256k1_fe_add(&r->x, &t);
    secp256k1_fe_add(&r->x, &t);
    secp256k1_fe_sqr(&s, &s);
    secp256k1_fe_add(&t, &r->x);
    secp256k1_fe_mul(&r->y, &t, &l);
    secp256k1_fe_add(&r->y, &s);
    secp256k1_fe_negate(&r->y, &r->y, 2);
}

static inline void secp256k1_gej_double_var(secp256k1_gej* r, const secp256k1_gej* a)
{
    if (a->infinity) {
        secp256k1_gej_set_infinity(r);
        return;
    }
    secp256k1_gej_double(r, a);
}

// The operands of a mixed addition with a's z taken as az:
// u1 = X1, u2 = x2*az^2, s1 = Y1, s2 = y2*az^3.
static inline void secp256k1_gej_add_terms(const secp256k1_gej* a, const secp256k1_ge* b, const secp256k1_fe* az,
                                           secp256k1_fe* u1, secp256k1_fe* u2, secp256k1_fe* s1, secp256k1_fe* s2)
{
    // u2 and s2 come out of multiplications with magnitude 1, while u1 and s1 keep that of a, up
    // to 4. The negate bounds of the callers rest on this.
    secp256k1_fe zz;
    secp256k1_fe_sqr(&zz, az);
    *u1 = a->x;
    secp256k1_fe_mul(u2, &b->x, &zz);
    *s1 = a->y;
    secp256k1_fe_mul(s2, &b->y, &zz);
    secp256k1_fe_mul(s2, s2, az);
}

// As above, then h = u2 - u1 and i = s1 - s2 for the variable-time additions.
static inline void secp256k1_gej_add_var_terms(const secp256k1_gej* a, const secp256k1_ge* b, const secp256k1_fe* az,
                                               secp256k1_fe* u1, secp256k1_fe* s1, secp256k1_fe* h, secp256k1_fe* i)
{
    secp256k1_fe u2, s2;
    secp256k1_gej_add_terms(a, b, az, u1, &u2, s1, &s2);
    // h and i reach magnitude 6 at most (4 + 1 + 1 and 1 + 1 + 4), within the 8 that a
    // multiplication accepts.
    secp256k1_fe_negate(h, u1, 4);
    secp256k1_fe_add(h, &u2);
    secp256k1_fe_negate(i, &s2, 1);
    secp256k1_fe_add(i, s1);
}

// Unified mixed addition (constant time); b must be finite.
static inline void secp256k1_gej_add_ge(secp256k1_gej* r, const secp256k1_gej* a, const secp256k1_ge* b)
{
    // Uses the slope (x1^2 + x1*x2 + x2^2) / (y1 + y2), which holds for adding and for doubling
    // alike, so equal points need no branch. rr becomes its numerator, computed as (u1 + u2)^2 -
    // u1*u2, and m its denominator.
    secp256k1_fe u1, u2, s1, s2, t, tt, m, n, q, rr;
    secp256k1_fe m_alt, rr_alt;
    VERIFY_CHECK(!b->infinity);
    secp256k1_gej_add_terms(a, b, &a->z, &u1, &u2, &s1, &s2);
    t = u1;
    secp256k1_fe_add(&t, &u2);
    m = s1;
    secp256k1_fe_add(&m, &s2);
    secp256k1_fe_sqr(&rr, &t);
    secp256k1_fe_negate(&m_alt, &u2, 1);
    secp256k1_fe_mul(&tt, &u1, &m_alt);
    secp256k1_fe_add(&rr, &tt);
    // m is zero when y1 = -y2, where the slope above cannot be used. The other form, (y1 - y2) /
    // (x1 - x2), then takes over.
    const int degenerate = secp256k1_fe_normalizes_to_zero(&m);
    // In the degenerate case s2 = -s1, so 2*s1 equals s1 - s2, the numerator of the other slope;
    // m_alt becomes its denominator u1 - u2.
    rr_alt = s1;
    secp256k1_fe_mul_int(&rr_alt, 2);
    secp256k1_fe_add(&m_alt, &u1);
    secp256k1_fe_cmov(&rr_alt, &rr, !degenerate);
    secp256k1_fe_cmov(&m_alt, &m, !degenerate);
    secp256k1_fe_sqr(&n, &m_alt);
    secp256k1_fe_negate(&q, &t, 5);
    secp256k1_fe_mul(&q, &q, &n);
    secp256k1_fe_sqr(&n, &n);
    // n stands for m^3 * m_alt. That is m_alt^4 when m_alt is m, and zero in the degenerate case,
    // where m is itself a form of zero.
    secp256k1_fe_cmov(&n, &m, degenerate);
    secp256k1_fe_sqr(&t, &rr_alt);
    secp256k1_fe_mul(&r->z, &a->z, &m_alt);
    secp256k1_fe_add(&t, &q);
    r->x = t;
    secp256k1_fe_mul_int(&t, 2);
    secp256k1_fe_add(&t, &q);
    secp256k1_fe_mul(&t, &t, &rr_alt);
    secp256k1_fe_add(&t, &n);
    // t has magnitude 1 and n up to 5, hence the bound 6. The negation gives 7 and the halving 4,
    // the limit for a Jacobian y.
    secp256k1_fe_negate(&r->y, &t, 6);
    secp256k1_fe_half(&r->y);
    // If a is infinite the sum is b with z = 1; all three moves run in either case. a->infinity is
    // read before r->infinity is written, so r may be a.
    secp256k1_fe_cmov(&r->x, &b->x, a->infinity);
    secp256k1_fe_cmov(&r->y, &b->y, a->infinity);
    secp256k1_fe_cmov(&r->z, &secp256k1_fe_one, a->infinity);
    // For opposite points m_alt is u1 - u2 = 0, which makes z zero and the result infinite. For an
    // infinite a, z was just set to 1, so the result is finite.
    r->infinity = secp256k1_fe_normalizes_to_zero(&r->z);
}

// The general case of both variable-time additions, from u1 = X1, s1 = Y1,
// h = u2 - u1 and i = s1 - s2: X3 = i^2 - h^3 - 2*u1*h^2,
// Y3 = -i*(u1*h^2 - X3) - s1*h^3, Z3 = a.z*h.
static inline void secp256k1_gej_add_var_finish(secp256k1_gej* r, const secp256k1_fe* az, const secp256k1_fe* u1,
                                                const secp256k1_fe* s1, const secp256k1_fe* h, const secp256k1_fe* i)
{
    secp256k1_fe h2, h3, t;
    r->infinity = 0;
    secp256k1_fe_mul(&r->z, az, h);
    secp256k1_fe_sqr(&h2, h);
    // Negating h^2 once makes h3 = -h^3 and t = -u1*h^2, so the sums below need no further
    // negation.
    secp256k1_fe_negate(&h2, &h2, 1);
    secp256k1_fe_mul(&h3, &h2, h);
    secp256k1_fe_mul(&t, u1, &h2);
    secp256k1_fe_sqr(&r->x, i);
    secp256k1_fe_add(&r->x, &h3);
    secp256k1_fe_add(&r->x, &t);
    secp256k1_fe_add(&r->x, &t);
    secp256k1_fe_add(&t, &r->x);
    secp256k1_fe_mul(&r->y, &t, i);
    secp256k1_fe_mul(&h3, &h3, s1);
    secp256k1_fe_add(&r->y, &h3);
}

// r = a + b, variable time; rzr (if given) receives r.z / a.z.
static inline void secp256k1_gej_add_ge_var(secp256k1_gej* r, const secp256k1_gej* a, const secp256k1_ge* b,
                                            secp256k1_fe* rzr)
{
    secp256k1_fe u1, s1, h, i;
    // rzr is not written on this path, as an infinite a has no usable z to form a ratio with.
    if (a->infinity) {
        secp256k1_gej_set_ge(r, b);
        return;
    }
    if (b->infinity) {
        if (rzr) secp256k1_fe_set_int(rzr, 1);
        *r = *a;
        return;
    }
    secp256k1_gej_add_var_terms(a, b, &a->z, &u1, &s1, &h, &i);
    // h = 0 means equal x. If i is zero too the points are equal and must be doubled, since the
    // general formula would give z = 0; otherwise they are opposite and cancel out.
    if (secp256k1_fe_normalizes_to_zero_var(&h)) {
        if (secp256k1_fe_normalizes_to_zero_var(&i)) {
            // Doubling multiplies z by y, so the ratio is a's y. It is saved before the doubling
            // because r may be a.
            if (rzr) {
                *rzr = a->y;
                secp256k1_fe_normalize_weak(rzr);
            }
            secp256k1_gej_double(r, a);
        } else {
            if (rzr) secp256k1_fe_set_int(rzr, 0);
            secp256k1_gej_set_infinity(r);
        }
        return;
    }
    // The general case sets r.z = a.z * h, so the ratio is h, with magnitude up to 6.
    if (rzr) *rzr = h;
    secp256k1_gej_add_var_finish(r, &a->z, &u1, &s1, &h, &i);
}

// r = a + b' where b' = (b.x, b.y, 1/bzinv) in a's (scaled) coordinate system.
static inline void secp256k1_gej_add_zinv_var(secp256k1_gej* r, const secp256k1_gej* a, const secp256k1_ge* b,
                                              const secp256k1_fe* bzinv)
{
    secp256k1_fe az, u1, s1, h, i;
    if (a->infinity) {
        // With a infinite the sum is b' itself, made affine by scaling with bzinv^2 and bzinv^3.
        secp256k1_fe bzinv2, bzinv3;
        r->infinity = b->infinity;
        secp256k1_fe_sqr(&bzinv2, bzinv);
        secp256k1_fe_mul(&bzinv3, &bzinv2, bzinv);
        secp256k1_fe_mul(&r->x, &b->x, &bzinv2);
        secp256k1_fe_mul(&r->y, &b->y, &bzinv3);
        secp256k1_fe_set_int(&r->z, 1);
        return;
    }
    if (b->infinity) {
        *r = *a;
        return;
    }
    // On the curve where b' is affine, a's z is a.z * bzinv; it serves u2 and s2 only.
    secp256k1_fe_mul(&az, &a->z, bzinv);
    secp256k1_gej_add_var_terms(a, b, &az, &u1, &s1, &h, &i);
    if (secp256k1_fe_normalizes_to_zero_var(&h)) {
        if (secp256k1_fe_normalizes_to_zero_var(&i)) {
            secp256k1_gej_double(r, a);
        } else {
            secp256k1_gej_set_infinity(r);
        }
        return;
    }
    // Passes a's own z, not az. The scaled curve would give z = a.z * bzinv * h, and dropping
    // bzinv leads back to the original coordinates.
    secp256k1_gej_add_var_finish(r, &a->z, &u1, &s1, &h, &i);
}

// Changes the representation, not the point: (x*s^2, y*s^3, z*s) has the same affine value. s must
// not be zero, or z would be lost.
static inline void secp256k1_gej_rescale(secp256k1_gej* r, const secp256k1_fe* s)
{
    secp256k1_fe zz;
    secp256k1_fe_sqr(&zz, s);
    secp256k1_fe_mul(&r->x, &r->x, &zz);
    secp256k1_fe_mul(&r->y, &r->y, &zz);
    secp256k1_fe_mul(&r->y, &r->y, s);
    secp256k1_fe_mul(&r->z, &r->z, s);
}

static inline void secp256k1_ge_to_storage(secp256k1_ge_storage* r, const secp256k1_ge* a)
{
    // Works on copies, so a keeps its coordinates while the packing gets the normalized values it
    // needs.
    secp256k1_fe x = a->x, y = a->y;
    VERIFY_CHECK(!a->infinity);
    secp256k1_fe_normalize(&x);
    secp256k1_fe_normalize(&y);
    secp256k1_fe_to_storage(&r->x, &x);
    secp256k1_fe_to_storage(&r->y, &y);
}

// The result is finite by definition, and its coordinates are taken as canonical without a check.
static inline void secp256k1_ge_from_storage(secp256k1_ge* r, const secp256k1_ge_storage* a)
{
    secp256k1_fe_from_storage(&r->x, &a->x);
    secp256k1_fe_from_storage(&r->y, &a->y);
    r->infinity = 0;
}

static inline void secp256k1_ge_storage_cmov(secp256k1_ge_storage* r, const secp256k1_ge_storage* a, int flag)
{
    secp256k1_fe_storage_cmov(&r->x, &a->x, flag);
    secp256k1_fe_storage_cmov(&r->y, &a->y, flag);
}

// 1 if x equals the affine x of the finite Jacobian point a.
int secp256k1_gej_eq_x_var(const secp256k1_fe* x, const secp256k1_gej* a);

// Returns 1 on success and 0 for a bad length, tag, coordinate or point; do not use elem after a
// 0.
int secp256k1_eckey_pubkey_parse(secp256k1_ge* elem, const unsigned char* pub, size_t size);
// pub must have room for 33 bytes when compressed is nonzero and for 65 otherwise; elem must be
// finite.
void secp256k1_eckey_pubkey_serialize(secp256k1_ge* elem, unsigned char* pub, size_t* size, int compressed);

#endif
