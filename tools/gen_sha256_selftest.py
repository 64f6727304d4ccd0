#!/usr/bin/env python3
"""Print SELFTEST_STATES and SELFTEST_D64 for the SHA-256 start-up self-test.

The states come from a direct model of the compression function (FIPS 180-4,
sections 4.1.2, 4.2.2, 5.3.3 and 6.2.2); the double hashes are checked against
hashlib before anything is printed. Run once; paste the output into
src/crypto/sha256.cpp.
"""
import hashlib
import struct

INPUT = (
    b"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
    b"eiusmod tempor incididunt ut labore et dolore magna aliqua. Et m"
    b"olestie ac feugiat sed lectus vestibulum mattis ullamcorper. Mor"
    b"bi blandit cursus risus at ultrices mi tempus imperdiet nulla. N"
    b"unc congue nisi vita suscipit tellus mauris. Imperdiet proin fer"
    b"mentum leo vel orci. Massa tempor nec feugiat nisl pretium fusce"
    b" id velit. Telus in metus vulputate eu scelerisque felis. Mi tem"
    b"pus imperdiet nulla malesuada pellentesque. Tristique magna sit."
)
assert len(INPUT) == 512

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]


def primes(n):
    found = []
    k = 2
    while len(found) < n:
        if all(k % p for p in found):
            found.append(k)
        k += 1
    return found


def icbrt(n):
    lo, hi = 0, 1 << 40
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** 3 <= n:
            lo = mid
        else:
            hi = mid - 1
    return lo


# First 32 bits of the fractional parts of the cube roots of the first 64 primes.
K = [icbrt(p << 96) & 0xFFFFFFFF for p in primes(64)]
assert K[0] == 0x428A2F98 and K[63] == 0xC67178F2


def rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & 0xFFFFFFFF


def compress(state, block):
    w = list(struct.unpack(">16I", block))
    for t in range(16, 64):
        s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3)
        s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10)
        w.append((w[t - 16] + s0 + w[t - 7] + s1) & 0xFFFFFFFF)
    a, b, c, d, e, f, g, h = state
    for t in range(64):
        t1 = (h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t]) & 0xFFFFFFFF
        t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) & 0xFFFFFFFF
        a, b, c, d, e, f, g, h = (t1 + t2) & 0xFFFFFFFF, a, b, c, (d + t1) & 0xFFFFFFFF, e, f, g
    return [(x + y) & 0xFFFFFFFF for x, y in zip(state, (a, b, c, d, e, f, g, h))]


def sha256_of_64(block):
    state = compress(IV, block)
    state = compress(state, b"\x80" + b"\x00" * 55 + struct.pack(">Q", 512))
    return struct.pack(">8I", *state)


states = [IV]
for i in range(8):
    states.append(compress(states[-1], INPUT[64 * i : 64 * i + 64]))
assert states[1][:2] == [0x91F8EC6B, 0x4DA10FE3]

d64 = b""
for i in range(8):
    block = INPUT[64 * i : 64 * i + 64]
    inner = sha256_of_64(block)
    second = compress(IV, inner + b"\x80" + b"\x00" * 23 + struct.pack(">Q", 256))
    digest = struct.pack(">8I", *second)
    assert digest == hashlib.sha256(hashlib.sha256(block).digest()).digest()
    d64 += digest
assert d64[:32].hex() == "093ac4d00ff757e172857942fee7e0a0fc52d7db076345fb53147d172286f052"

print("const uint32_t SELFTEST_STATES[9][8] = {")
for row in states:
    print("    {" + ", ".join(f"0x{x:08x}" for x in row) + "},")
print("};")
print()
print("const unsigned char SELFTEST_D64[256] = {")
for i in range(0, 256, 16):
    print("    " + " ".join(f"0x{b:02x}," for b in d64[i : i + 16]))
print("};")
