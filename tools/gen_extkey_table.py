#!/usr/bin/env python3
"""Generates the extended-key derivation table of src/test/common/extkey_tests.cpp.

An independent model: HMAC-SHA512 with the master-key string and plain integer curve
arithmetic. Run once; paste the output into the test.
"""
import hashlib
import hmac

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def mul(k, pt=G):
    r = None
    while k:
        if k & 1:
            r = add(r, pt)
        pt = add(pt, pt)
        k >>= 1
    return r


def ser(pt):
    return bytes([2 + (pt[1] & 1)]) + pt[0].to_bytes(32, 'big')


def hash160(b):
    return hashlib.new('ripemd160', hashlib.sha256(b).digest()).digest()


def main():
    seed = bytes(range(32))
    i = hmac.new(b"Vorlent seed", seed, hashlib.sha512).digest()
    k, c = int.from_bytes(i[:32], 'big'), i[32:]
    path = [0x80000000, 1, 0x80000002, 2, 1000000000]
    depth, fpr, child = 0, b"\0\0\0\0", 0
    rows = [(depth, fpr, child, c, k)]
    for idx in path:
        pub = ser(mul(k))
        if idx >= 0x80000000:
            data = b"\0" + k.to_bytes(32, 'big')
        else:
            data = pub
        i = hmac.new(c, data + idx.to_bytes(4, 'big'), hashlib.sha512).digest()
        fpr = hash160(pub)[:4]
        k = (int.from_bytes(i[:32], 'big') + k) % N
        c = i[32:]
        depth += 1
        rows.append((depth, fpr, idx, c, k))
    print("    // depth, fingerprint, child number, chain code, secret, compressed public key")
    for depth, fpr, child, c, k in rows:
        print('    {%d, "%s", 0x%08x, "%s", "%s", "%s"},' % (depth, fpr.hex(), child, c.hex(), k.to_bytes(32, 'big').hex(), ser(mul(k)).hex()))


if __name__ == "__main__":
    main()
