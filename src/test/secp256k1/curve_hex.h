#ifndef VK_TEST_SECP256K1_CURVE_HEX_H
#define VK_TEST_SECP256K1_CURVE_HEX_H

// The field prime p and the group order n, as 64 hex digits.
inline const char* const kP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
inline const char* const kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

#endif // VK_TEST_SECP256K1_CURVE_HEX_H
