#!/usr/bin/env python3
"""Generates the extended-key derivation table of src/test/common/extkey_tests.cpp.

An independent model: HMAC-SHA512 with the master-key string and plain integer curve
arithmetic. Run once; paste the output into the test.

With `legacy` it prints the keys a legacy HD wallet derives from the seed key of 32 bytes of
0x11 (the table of src/test/wallet/legacy_spkm_tests.cpp): the master fingerprint, then the
compressed public keys at m/0'/0'/k' and m/0'/1'/k' for k = 0..7.

With `addresses` it prints instead the first five receiving and change addresses of each
wallet address type on regtest for the master key of 32 bytes of 0x01 (the table of
src/test/wallet/descriptor_spkm_tests.cpp): base58check, bech32 and bech32m and the
key-path-only taproot tweak are modelled here too.
"""
import hashlib
import hmac
import sys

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


def derive(k, c, path):
    for idx in path:
        if idx >= 0x80000000:
            data = b"\0" + k.to_bytes(32, 'big')
        else:
            data = ser(mul(k))
        i = hmac.new(c, data + idx.to_bytes(4, 'big'), hashlib.sha512).digest()
        k = (int.from_bytes(i[:32], 'big') + k) % N
        c = i[32:]
    return k, c


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(data, 'big')
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


BECH = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk


def segwit_address(hrp, version, program):
    acc, bits, data = 0, 0, [version]
    for b in program:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    const = 1 if version == 0 else 0x2bc830a3
    hrp_exp = [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]
    pm = bech32_polymod(hrp_exp + data + [0] * 6) ^ const
    data += [(pm >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH[d] for d in data)


def tagged(tag, msg):
    t = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(t + t + msg).digest()


def taproot_output_key(k):
    pt = mul(k)
    if pt[1] & 1:
        pt = (pt[0], P - pt[1])
    x = pt[0].to_bytes(32, 'big')
    t = int.from_bytes(tagged("TapTweak", x), 'big')
    return add(pt, mul(t))[0].to_bytes(32, 'big')


def address(purpose, k):
    pub = ser(mul(k))
    if purpose == 44:
        return base58check(bytes([111]) + hash160(pub))
    if purpose == 49:
        return base58check(bytes([196]) + hash160(b"\0\x14" + hash160(pub)))
    if purpose == 84:
        return segwit_address("vkrt", 0, hash160(pub))
    return segwit_address("vkrt", 1, taproot_output_key(k))


def addresses():
    i = hmac.new(b"Vorlent seed", bytes([1] * 32), hashlib.sha512).digest()
    master = (int.from_bytes(i[:32], 'big'), i[32:])
    H = 0x80000000
    print("    // purpose: receiving 0-4, change 0-4 (regtest, m/purpose'/1'/0'/branch/index)")
    for purpose in (44, 49, 84, 86):
        rows = []
        for branch in (0, 1):
            for index in range(5):
                k, _ = derive(*master, [purpose | H, 1 | H, H, branch, index])
                rows.append('"%s"' % address(purpose, k))
        print("    {%d, {%s}}," % (purpose, ", ".join(rows)))


def legacy():
    i = hmac.new(b"Vorlent seed", bytes([0x11] * 32), hashlib.sha512).digest()
    master = (int.from_bytes(i[:32], 'big'), i[32:])
    H = 0x80000000
    print('    // master fingerprint "%s"' % hash160(ser(mul(master[0])))[:4].hex())
    for branch in (0, 1):
        rows = []
        for index in range(8):
            k, _ = derive(*master, [H, H | branch, H | index])
            rows.append('"%s"' % ser(mul(k)).hex())
        print("    // m/0'/%d'/0' .. m/0'/%d'/7'" % (branch, branch))
        print("    {%s}," % ",\n     ".join(rows))


def main():
    if sys.argv[1:] == ["addresses"]:
        addresses()
        return
    if sys.argv[1:] == ["legacy"]:
        legacy()
        return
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
