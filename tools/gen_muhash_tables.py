#!/usr/bin/env python3
"""Writes the tables of src/test/crypto/muhash_tests.cpp from a big-integer model
of MuHash3072 that follows the limb representation exactly: the two folds, the
overflow test and both full reductions, so that unreduced values in [p, 2^3072)
come out as the C++ code holds them. Elements are mapped with hashlib's SHA-256
and cryptography's ChaCha20. Run once; the output is committed."""

import hashlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

from hash_tables_common import test_bytes, replace_region

K = 1103717
BITS = 3072
M = (1 << BITS) - 1
P = (1 << BITS) - K
LIMBS = 48


def limbs(x):
    return [(x >> (64 * i)) & ((1 << 64) - 1) for i in range(LIMBS)]


def is_overflow(x):
    return x >= P


def full_reduce(x):
    return (x + K) & M


def multiply(x, y, paths=None):
    """Num3072::Multiply on representations; paths collects the reductions taken."""
    xl, yl = limbs(x), limbs(y)
    s = [sum(xl[i] * yl[k - i] for i in range(max(0, k - 47), min(k, 47) + 1)) for k in range(2 * LIMBS)]
    t = sum((s[j] + K * s[j + LIMBS]) << (64 * j) for j in range(LIMBS - 1)) + (s[LIMBS - 1] << (64 * (LIMBS - 1)))
    r = (t & M) + K * (t >> BITS)
    carry, r = r >> BITS, r & M
    assert carry in (0, 1)
    if is_overflow(r):
        r = full_reduce(r)
        if paths is not None:
            paths.add("overflow")
    if carry:
        r = full_reduce(r)
        if paths is not None:
            paths.add("carry")
    assert r % P == (x * y) % P
    return r


def inverse(x):
    q = [x]
    for i in range(11):
        v = q[i]
        for _ in range(1 << i):
            v = multiply(v, v)
        q.append(multiply(v, q[i]))
    r = q[11]
    for n, k in [(512, 9), (256, 8), (128, 7), (64, 6), (32, 5), (8, 3), (2, 1), (1, 0), (5, 2), (3, 0), (2, 0), (4, 0), (4, 1), (3, 0)]:
        for _ in range(n):
            r = multiply(r, r)
        r = multiply(r, q[k])
    if x % P:
        assert r == pow(x, P - 2, P)
    return r


def divide(x, a):
    if is_overflow(x):
        x = full_reduce(x)
    a = full_reduce(a) if is_overflow(a) else a
    x = multiply(x, inverse(a))
    return full_reduce(x) if is_overflow(x) else x


def to_bytes(x):
    return x.to_bytes(384, "little")


def element(data):
    key = hashlib.sha256(data).digest()
    ks = Cipher(algorithms.ChaCha20(key, bytes(16)), mode=None).encryptor().update(bytes(384))
    return int.from_bytes(ks, "little")


class MuHash:
    def __init__(self, num=1, den=1):
        self.num, self.den = num, den

    def insert(self, data):
        self.num = multiply(self.num, element(data))

    def remove(self, data):
        self.den = multiply(self.den, element(data))

    def finalize(self):
        self.num = divide(self.num, self.den)
        self.den = 1
        return hashlib.sha256(to_bytes(self.num)).digest()

    def serialized(self):
        return to_bytes(self.num) + to_bytes(self.den)


# Number recipes shared with MakeNum in the test: random bytes, 2^3072 - d, small v.
def num(recipe):
    kind, arg = recipe
    if kind == "Random":
        return int.from_bytes(test_bytes(384, arg), "little")
    if kind == "Top":
        return (1 << BITS) - arg
    assert kind == "Small"
    return arg


def cnum(recipe):
    return f"{{NumKind::{recipe[0]}, {recipe[1]}u}}"


def hex_lines(x):
    """The number as big-endian hex without leading zeros, split over lines."""
    h = format(x, "x")
    return [f'     "{h[i:i + 96]}"' for i in range(0, len(h), 96)]


def main():
    test = "src/test/crypto/muhash_tests.cpp"
    p_minus_1, p_, p_plus_1, top = ("Top", K + 1), ("Top", K), ("Top", K - 1), ("Top", 1)
    pairs = [
        (("Random", 1), ("Random", 2)),
        (("Random", 3), ("Random", 3)),
        (("Small", 1), top),           # an overflowing operand comes out reduced
        (top, ("Small", 2)),           # carry out of the second fold: the second reduction
        (top, top),
        (p_, ("Random", 4)),           # p itself stands for zero
        (p_plus_1, ("Random", 5)),
        (p_minus_1, p_minus_1),        # (-1)^2 = 1
        (("Top", 2 * K), ("Random", 6)),
        (("Small", 0), ("Random", 7)),
    ]
    rows, seen = [], set()
    for a, b in pairs:
        paths = set()
        r = multiply(num(a), num(b), paths)
        seen |= paths
        rows.append(f"    {{{cnum(a)}, {cnum(b)},")
        rows += hex_lines(r)
        rows[-1] += "},"
    assert seen == {"overflow", "carry"}
    replace_region(test, "MULTIPLY", rows)

    rows = []
    for a in [("Random", 8), ("Small", 2), p_minus_1, ("Top", K + 12345)]:
        rows.append(f"    {{{cnum(a)},")
        rows += hex_lines(inverse(num(a)))
        rows[-1] += "},"
    replace_region(test, "INVERSE", rows)

    # Sets: elements TestBytes(len, seed) inserted and removed in the given order;
    # digest, then SHA-256 of the serialised state after Finalize.
    sets = [
        ([], []),
        ([(0, 0)], []),
        ([(32, 1), (36, 2), (100, 3)], []),
        ([(32, 1), (36, 2), (100, 3)], [(36, 2)]),
        ([(1, 4)], [(2, 5), (3, 6)]),
    ]
    rows = []
    for ins, rem in sets:
        h = MuHash()
        for n, s in ins:
            h.insert(test_bytes(n, s))
        for n, s in rem:
            h.remove(test_bytes(n, s))
        digest = h.finalize()
        state = hashlib.sha256(h.serialized()).hexdigest()
        fmt = lambda l: "{" + ", ".join(f"{{{n}, {s}}}" for n, s in l) + "}"
        rows.append(f'    {{{fmt(ins)}, {fmt(rem)}, "{digest.hex()}", "{state}"}},')
    replace_region(test, "SETS", rows)

    # A stored state with overflowing numerator and denominator, finalised.
    rows = []
    for n_, d_ in [(top, ("Top", 5)), (p_plus_1, ("Random", 9)), (("Random", 10), p_)]:
        h = MuHash(num(n_), num(d_))
        rows.append(f'    {{{cnum(n_)}, {cnum(d_)}, "{h.finalize().hex()}"}},')
    replace_region(test, "STORED", rows)


if __name__ == "__main__":
    main()
