// The ElligatorSwift map and its inverse, exposed for the library's tests.
#ifndef VK_SECP256K1_ELLSWIFT_H
#define VK_SECP256K1_ELLSWIFT_H

#include <secp256k1/field.h>
#include <secp256k1/group.h>
#include <secp256k1/hash.h>
#include <secp256k1/secp256k1_ellswift.h>

// Decodes (u, t) to the fraction xn/xd, xd nonzero; inputs may be unreduced.
void secp256k1_ellswift_xswiftec_frac_var(secp256k1_fe* xn, secp256k1_fe* xd, const secp256k1_fe* u,
                                          const secp256k1_fe* t);
// One of eight partial inverses (c in 0..7): 1 and a t such that (u, t) decodes to x, or 0.
int secp256k1_ellswift_xswiftec_inv_var(secp256k1_fe* t, const secp256k1_fe* x_in, const secp256k1_fe* u_in, int c);
// An encoding (u32, t) of the point p (y normalized), t's parity that of p's y.
void secp256k1_ellswift_elligatorswift_var(unsigned char* u32, secp256k1_fe* t, const secp256k1_ge* p,
                                           const secp256k1_sha256* hasher);

#endif
