#!/usr/bin/env python3
"""Derive the linear layers of the bit-sliced AES S-box in src/crypto/aes.cpp.

The circuit inverts in the tower field GF((2^4)^2) with GF(2^4) = GF(2)[z]/(z^4 + z + 1)
and GF(2^8) = GF(2^4)[y]/(y^2 + y + LAMBDA). This script finds LAMBDA and a root BETA of
the AES polynomial in the tower field, builds the basis changes around the inversion
(folding in the S-box's affine map), checks the resulting S-box and its inverse against
the definition for all 256 bytes, and prints every layer as C++ statements over slices.
Run by hand; the build does not use it.
"""


def gf16_mul(a, b):
    p = 0
    for i in range(4):
        if b >> i & 1:
            p ^= a << i
    for k in (6, 5, 4):
        if p >> k & 1:
            p ^= 0b10011 << (k - 4)
    return p


def aes_mul(a, b):
    p = 0
    for i in range(8):
        if b >> i & 1:
            p ^= a << i
    for k in range(14, 7, -1):
        if p >> k & 1:
            p ^= 0x11B << (k - 8)
    return p


LAMBDA = next(lam for lam in range(1, 16) if all(gf16_mul(y, y) ^ y ^ lam for y in range(16)))


def tower_mul(a, b):
    ah, al, bh, bl = a >> 4, a & 15, b >> 4, b & 15
    hh = gf16_mul(ah, bh)  # y^2 = y + LAMBDA
    return (hh ^ gf16_mul(ah, bl) ^ gf16_mul(al, bh)) << 4 | (gf16_mul(hh, LAMBDA) ^ gf16_mul(al, bl))


def tower_pow(b, e):
    r = 1
    for _ in range(e):
        r = tower_mul(r, b)
    return r


def tower_inv(t):
    """The circuit's middle: (h y + l)^-1 = d^-1 (h y + h + l), d = LAMBDA h^2 + h l + l^2."""
    h, l = t >> 4, t & 15
    d = gf16_mul(gf16_mul(h, h), LAMBDA) ^ gf16_mul(l, h) ^ gf16_mul(l, l)
    d_inv = 1
    for _ in range(14):
        d_inv = gf16_mul(d_inv, d)
    return gf16_mul(h, d_inv) << 4 | gf16_mul(h ^ l, d_inv)


BETA = next(b for b in range(2, 256)
            if tower_pow(b, 8) ^ tower_pow(b, 4) ^ tower_pow(b, 3) ^ b ^ 1 == 0)


# A linear map is the list of images of the eight unit bytes.
def apply(cols, a):
    r = 0
    for i in range(8):
        if a >> i & 1:
            r ^= cols[i]
    return r


def inverse(cols):
    table = {apply(cols, a): a for a in range(256)}
    assert len(table) == 256
    return [table[1 << i] for i in range(8)]


def compose(f, g):
    """f after g."""
    return [apply(f, c) for c in g]


def affine_linear(a):
    return sum((((a >> i) ^ (a >> (i + 4) % 8) ^ (a >> (i + 5) % 8) ^ (a >> (i + 6) % 8) ^ (a >> (i + 7) % 8)) & 1) << i
               for i in range(8))


TO_TOWER = [tower_pow(BETA, i) for i in range(8)]
FROM_TOWER = inverse(TO_TOWER)
AFFINE = [affine_linear(1 << i) for i in range(8)]
FWD_OUT = compose(AFFINE, FROM_TOWER)
INV_IN = compose(TO_TOWER, inverse(AFFINE))
INV_IN_CONST = apply(INV_IN, 0x63)


def check():
    for _ in range(3):
        for a in range(256):
            for b in (3, 0x57, 0xC1):
                assert apply(TO_TOWER, aes_mul(a, b)) == tower_mul(apply(TO_TOWER, a), apply(TO_TOWER, b))

    def aes_inv(a):
        r = 1
        for _ in range(254):
            r = aes_mul(r, a)
        return r

    for a in range(256):
        s = apply(FWD_OUT, tower_inv(apply(TO_TOWER, a))) ^ 0x63
        assert s == affine_linear(aes_inv(a)) ^ 0x63
        assert apply(FROM_TOWER, tower_inv(apply(INV_IN, s) ^ INV_IN_CONST)) == a


def statements(cols, src, dst, const=0):
    out = []
    for i in range(8):
        terms = " ^ ".join(f"{src}[{j}]" for j in range(8) if cols[j] >> i & 1)
        out.append(f"    {dst}[{i}] = ~({terms});" if const >> i & 1 else f"    {dst}[{i}] = {terms};")
    return "\n".join(out)


def main():
    check()
    lam_sq = [gf16_mul(gf16_mul(1 << i, 1 << i), LAMBDA) for i in range(4)]
    print(f"// LAMBDA = {LAMBDA}, BETA = 0x{BETA:02x}")
    print("// LAMBDA * h^2, bit i from bits: " +
          ", ".join("{" + ",".join(str(j) for j in range(4) if lam_sq[j] >> i & 1) + "}" for i in range(4)))
    print("// SubBytes, into the tower basis\n" + statements(TO_TOWER, "a.s", "t"))
    print("// SubBytes, out of it through the affine map\n" + statements(FWD_OUT, "t", "st.s", 0x63))
    print("// InvSubBytes, into the tower basis\n" + statements(INV_IN, "st.s", "t", INV_IN_CONST))
    print("// InvSubBytes, out of it\n" + statements(FROM_TOWER, "t", "st.s"))


if __name__ == "__main__":
    main()
