#!/usr/bin/env python3
"""Print the SHA-256 boundary-length table of src/test/crypto/sha256_tests.cpp.

The inputs are the splitmix64 byte stream (low byte of each output) seeded with
the length, which the test regenerates; the digests come from hashlib.
Run once; paste the output into the test.
"""
import hashlib

MASK = (1 << 64) - 1


def splitmix_bytes(seed, n):
    x = seed
    out = bytearray()
    for _ in range(n):
        x = (x + 0x9E3779B97F4A7C15) & MASK
        z = x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        out.append(z & 0xFF)
    return bytes(out)


LENGTHS = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 100003]

print("const BoundaryCase BOUNDARY_CASES[] = {")
for n in LENGTHS:
    print(f'    {{{n}, "{hashlib.sha256(splitmix_bytes(n, n)).hexdigest()}"}},')
print("};")
