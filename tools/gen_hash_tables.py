#!/usr/bin/env python3
"""Writes the second-implementation tables of the hash and MAC tests: digests by
hashlib and cryptography, SipHash values by `openssl mac SIPHASH`, for inputs made
by test_bytes at each algorithm's boundary lengths. Run once; the output is
committed into src/test/crypto/ and the build never runs this."""

import hashlib
import hmac
import subprocess
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from hash_tables_common import test_bytes, replace_region

LARGE = 100003


def digest_rows(name, lengths):
    rows = []
    for n in lengths:
        data = test_bytes(n, n)
        rows.append(f'    {{{n}, "{hashlib.new(name, data).hexdigest()}"}},')
    return rows


def siphash_openssl(key, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["openssl", "mac", "-macopt", "hexkey:" + key.hex(), "-macopt", "size:8", "-in", f.name, "SIPHASH"],
            check=True, capture_output=True, text=True).stdout.strip()
    return int.from_bytes(bytes.fromhex(out), "little")


def main():
    sha_file = "src/test/crypto/sha_family_tests.cpp"
    replace_region(sha_file, "SHA1", digest_rows("sha1", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, LARGE]))
    replace_region(sha_file, "RIPEMD160", digest_rows("ripemd160", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, LARGE]))
    replace_region(sha_file, "SHA512", digest_rows("sha512", [0, 1, 110, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, LARGE]))
    replace_region(sha_file, "SHA3_256", digest_rows("sha3_256", [0, 1, 7, 8, 9, 134, 135, 136, 137, 143, 144, 271, 272, 273, LARGE]))

    # SipHash: the 64 reference values (key 00..0f, message 00 01 .. n-1), then
    # random keys at the word and length-byte boundaries.
    key = bytes(range(16))
    ref = [siphash_openssl(key, bytes(range(n))) for n in range(64)]
    # First and last published values, as a check on the tool itself.
    assert ref[0] == 0x726FDB47DD0E0E31 and ref[1] == 0x74F839C593DC67FD and ref[63] == 0x958A324CEB064572
    replace_region("src/test/crypto/siphash_tests.cpp", "SIPHASH_REFERENCE",
                   [f"    0x{ref[i]:016x}ull, 0x{ref[i + 1]:016x}ull, 0x{ref[i + 2]:016x}ull, 0x{ref[i + 3]:016x}ull,"
                    for i in range(0, 64, 4)])
    rows = []
    for n in [0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 35, 36, 37, 63, 64, 255, 256, 257, 10007]:
        k = test_bytes(16, 1000 + n)
        rows.append(f"    {{{n}, 0x{siphash_openssl(k, test_bytes(n, n)):016x}ull}},")
    replace_region("src/test/crypto/siphash_tests.cpp", "SIPHASH_OPENSSL", rows)

    # HMAC: key lengths around the block size (used directly up to it, hashed beyond),
    # message lengths around the inner hash's padding threshold.
    for name, block, pad, region in (("sha256", 64, 55, "HMAC_SHA256"), ("sha512", 128, 111, "HMAC_SHA512")):
        rows = []
        for kl in [0, 1, block - 1, block, block + 1, 3 * block]:
            for ml in [0, pad - block // 2, pad + 1 - block // 2, pad, pad + 1, block, 1000]:
                mac = hmac.new(test_bytes(kl, 7 * kl + 1), test_bytes(ml, 11 * ml + 2), name).hexdigest()
                rows.append(f'    {{{kl}, {ml}, "{mac}"}},')
        replace_region("src/test/crypto/hmac_tests.cpp", region, rows)

    # HKDF by cryptography's implementation with a 32-byte output.
    rows = []
    for il, sl, nl in [(0, 0, 0), (32, 0, 5), (22, 13, 10), (80, 80, 80), (1, 63, 127), (64, 64, 128), (33, 65, 1), (200, 200, 64)]:
        ikm, salt, info = test_bytes(il, il + 3), test_bytes(sl, sl + 5), test_bytes(nl, nl + 9)
        out = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(ikm)
        rows.append(f'    {{{il}, {sl}, {nl}, "{out.hex()}"}},')
    replace_region("src/test/crypto/hmac_tests.cpp", "HKDF", rows)


if __name__ == "__main__":
    main()
