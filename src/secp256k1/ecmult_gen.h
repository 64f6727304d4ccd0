// Constant-time multiplication of the generator: a signed-digit comb over a
// table of multiples of G/2, with a scalar offset, the matching point offset
// and a projective factor as blinding.
#ifndef VK_SECP256K1_ECMULT_GEN_H
#define VK_SECP256K1_ECMULT_GEN_H

#include <secp256k1/group.h>
#include <secp256k1/scalar.h>

#define COMB_BLOCKS 43
#define COMB_TEETH 6
#define COMB_SPACING 1
#define COMB_BITS (COMB_BLOCKS * COMB_TEETH * COMB_SPACING)
#define COMB_POINTS (1 << (COMB_TEETH - 1))

typedef struct {
    int built;
    secp256k1_scalar scalar_offset;
    secp256k1_ge ge_offset;
    secp256k1_fe proj_blind;
} secp256k1_ecmult_gen_context;

// Entry (b, m) is (2m - 63) * 2^(6b) * G/2; generated at build time.
extern const secp256k1_ge_storage secp256k1_ecmult_gen_prec_table[COMB_BLOCKS][COMB_POINTS];

// The variable-time comb: VAR_COMB_TEETH bits a lookup, VAR_COMB_BLOCKS lookups a pass and
// VAR_COMB_SPACING passes with a doubling between them: 24 additions and 5 doublings for a
// table of 256 KiB, against the signing comb's 44 additions.
#define VAR_COMB_BLOCKS 4
#define VAR_COMB_TEETH 11
#define VAR_COMB_SPACING 6
#define VAR_COMB_BITS (VAR_COMB_BLOCKS * VAR_COMB_TEETH * VAR_COMB_SPACING)
#define VAR_COMB_POINTS (1 << (VAR_COMB_TEETH - 1))

// Entry (b, m): tooth t of block b weighs 2^(VAR_COMB_SPACING * (VAR_COMB_TEETH*b + t)) * G/2 and
// counts positive for the top tooth and for each t whose bit t of m is set, negative for the
// others. Generated at build time.
extern const secp256k1_ge_storage secp256k1_ecmult_gen_var_table[VAR_COMB_BLOCKS][VAR_COMB_POINTS];

void secp256k1_ecmult_gen(const secp256k1_ecmult_gen_context* ctx, secp256k1_gej* r, const secp256k1_scalar* gn);
// gn*G in variable time, without the context's blinding, on the wider table: for scalars that
// are not secret, such as the tweaks of public key derivation.
void secp256k1_ecmult_gen_var(secp256k1_gej* r, const secp256k1_scalar* gn);
void secp256k1_ecmult_gen_blind(secp256k1_ecmult_gen_context* ctx, const unsigned char* seed32);
void secp256k1_ecmult_gen_context_build(secp256k1_ecmult_gen_context* ctx);
void secp256k1_ecmult_gen_context_clear(secp256k1_ecmult_gen_context* ctx);
void secp256k1_ecmult_gen_scalar_diff(secp256k1_scalar* diff);

static inline int secp256k1_ecmult_gen_context_is_built(const secp256k1_ecmult_gen_context* ctx) { return ctx->built; }

#endif
