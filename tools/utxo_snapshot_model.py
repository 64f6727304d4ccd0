#!/usr/bin/env python3
"""An independent reader of unspent-output snapshot files, checked against the C++ code.

Usage:
  utxo_snapshot_model.py PROBE         run the probe, read every file it wrote and compare
                                       the statistics it printed with this reader's own
  utxo_snapshot_model.py offsets FILE  print "NAME OFFSET SIZE" for every field of FILE
  utxo_snapshot_model.py hash FILE     print the coin count, the serialised hash and the
                                       MuHash of the set in FILE (display hex)

Field names of `offsets`: magic, version, network, base, count (the header); g<G>.txid and
g<G>.count for group G; c<K>.index, c<K>.code, c<K>.amount, c<K>.script and c<K>.coin (the
whole coin from its code to its script's end) for coin K, both counted from 0 over the file.

The elliptic-curve square root that restores an uncompressed key and the 3072-bit arithmetic
of MuHash are plain Python integers. The ChaCha20 keystream of each MuHash element comes from
the python3-cryptography package where it is installed (a hundred times faster: the tests ask
for the hashes of whole sets), else from the plain-Python rounds below; both give the same bytes.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = b"utxo\xff"
HEADER_SIZE = 51
MAX_COMPACT = 0x2000000

SECP_P = 2**256 - 2**32 - 977
MUHASH_P = 2**3072 - 1103717


class SnapshotError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise SnapshotError("end of file at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def varint(self):
        n = 0
        while True:
            b = self.take(1)[0]
            n = (n << 7) | (b & 0x7F)
            if not b & 0x80:
                return n
            n += 1

    def compact(self):
        first = self.take(1)[0]
        if first < 253:
            return first
        size, low = {253: (2, 253), 254: (4, 0x10000), 255: (8, 0x100000000)}[first]
        v = int.from_bytes(self.take(size), "little")
        if v < low:
            raise SnapshotError("non-canonical CompactSize at %d" % (self.pos - size - 1))
        return v


def decompress_amount(x):
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = x % 9 + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    return n * 10**e


def decompress_pubkey(parity, x_bytes):
    x = int.from_bytes(x_bytes, "big")
    y2 = (pow(x, 3, SECP_P) + 7) % SECP_P
    y = pow(y2, (SECP_P + 1) // 4, SECP_P)
    if y * y % SECP_P != y2:
        raise SnapshotError("compressed key off the curve")
    if y & 1 != parity:
        y = SECP_P - y
    return b"\x04" + x_bytes + y.to_bytes(32, "big")


def read_script(r):
    kind = r.varint()
    if kind == 0:
        return b"\x76\xa9\x14" + r.take(20) + b"\x88\xac"
    if kind == 1:
        return b"\xa9\x14" + r.take(20) + b"\x87"
    if kind in (2, 3):
        return b"\x21" + bytes([kind]) + r.take(32) + b"\xac"
    if kind in (4, 5):
        return b"\x41" + decompress_pubkey(kind - 4, r.take(32)) + b"\xac"
    return r.take(kind - 6)


def compact_bytes(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def parse(data):
    """The header, the groups as (txid, [(index, code, amount, script)]) and the fields."""
    r = Reader(data)
    fields = []

    def field(name, read):
        start = r.pos
        value = read()
        fields.append((name, start, r.pos - start))
        return value

    if field("magic", lambda: r.take(5)) != MAGIC:
        raise SnapshotError("bad magic")
    version = field("version", lambda: struct.unpack("<H", r.take(2))[0])
    network = field("network", lambda: r.take(4))
    base = field("base", lambda: r.take(32))
    count = field("count", lambda: struct.unpack("<Q", r.take(8))[0])
    groups = []
    read_coins = 0
    while read_coins < count:
        g = len(groups)
        txid = field("g%d.txid" % g, lambda: r.take(32))
        n = field("g%d.count" % g, r.compact)
        if n > MAX_COMPACT or n > count - read_coins:
            raise SnapshotError("group count %d too large" % n)
        coins = []
        for _ in range(n):
            k = read_coins
            index = field("c%d.index" % k, r.compact)
            coin_start = r.pos
            code = field("c%d.code" % k, r.varint)
            amount = field("c%d.amount" % k, lambda: decompress_amount(r.varint()))
            script = field("c%d.script" % k, lambda: read_script(r))
            fields.append(("c%d.coin" % k, coin_start, r.pos - coin_start))
            coins.append((index, code, amount, script))
            read_coins += 1
        groups.append((txid, coins))
    if r.pos != len(data):
        raise SnapshotError("%d bytes after the last coin" % (len(data) - r.pos))
    header = {"version": version, "network": network, "base": base, "count": count}
    return header, groups, fields


def txout_ser(txid, index, code, amount, script):
    return txid + struct.pack("<IIq", index, code, amount) + compact_bytes(len(script)) + script


def group_elements(groups):
    """Each group's outputs in ascending index, the last of a repeated index kept."""
    for txid, coins in groups:
        by_index = {}
        for index, code, amount, script in coins:
            by_index[index] = (code, amount, script)
        for index in sorted(by_index):
            yield txid, index, by_index[index]


def chacha20_keystream_plain(key, nbytes):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def quarter(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF
        s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF
        s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF
        s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF
        s[b] = rotl(s[b] ^ s[c], 7)

    out = b""
    counter = 0
    k = list(struct.unpack("<8I", key))
    while len(out) < nbytes:
        init = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + k + [counter, 0, 0, 0]
        s = init[:]
        for _ in range(10):
            quarter(s, 0, 4, 8, 12)
            quarter(s, 1, 5, 9, 13)
            quarter(s, 2, 6, 10, 14)
            quarter(s, 3, 7, 11, 15)
            quarter(s, 0, 5, 10, 15)
            quarter(s, 1, 6, 11, 12)
            quarter(s, 2, 7, 8, 13)
            quarter(s, 3, 4, 9, 14)
        out += struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(s, init)])
        counter += 1
    return out[:nbytes]


try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

    def chacha20_keystream(key, nbytes):
        # The 16-byte nonce argument is the block counter (0) and the 96-bit nonce (0).
        return Cipher(algorithms.ChaCha20(key, bytes(16)), mode=None).encryptor().update(bytes(nbytes))
except ImportError:
    chacha20_keystream = chacha20_keystream_plain


def muhash_element(data):
    return int.from_bytes(chacha20_keystream(hashlib.sha256(data).digest(), 384), "little")


def display(h):
    return h[::-1].hex()


def set_hashes(groups):
    """The serialised hash and the MuHash of the set, in display hex."""
    stream = hashlib.sha256()
    acc = 1
    for txid, index, (code, amount, script) in group_elements(groups):
        element = txout_ser(txid, index, code, amount, script)
        stream.update(element)
        acc = acc * muhash_element(element) % MUHASH_P
    serialized = hashlib.sha256(stream.digest()).digest()
    muhash = hashlib.sha256(acc.to_bytes(384, "little")).digest()
    return display(serialized), display(muhash)


def statistics(groups):
    outputs = list(group_elements(groups))
    total = 0
    for _, _, (_, amount, _) in outputs:
        total += amount
    return {
        "transactions": len(groups),
        "outputs": len(outputs),
        "bogo": sum(50 + len(script) for _, _, (_, _, script) in outputs),
        "total": str(total) if total < 2**63 else "absent",
        "coins": sum(len(coins) for _, coins in groups),
    }


def self_check():
    """The reader's own codecs on the format's published examples."""
    failures = 0
    for hexed, value in (("00", 0), ("7f", 127), ("8000", 128), ("807f", 255), ("ff7f", 16511), ("808000", 16512)):
        if Reader(bytes.fromhex(hexed)).varint() != value:
            print("VARINT %s is not %d" % (hexed, value))
            failures += 1
    for compressed, value in ((0, 0), (50, 50 * 10**8), (9, 10**8)):
        if decompress_amount(compressed) != value:
            print("amount %d is not %d" % (compressed, value))
            failures += 1
    if Reader(bytes.fromhex("fd2c01")).compact() != 300:
        print("CompactSize fd2c01 is not 300")
        failures += 1
    return failures


def check_probe(probe):
    failures = self_check()
    with tempfile.TemporaryDirectory() as tmp:
        lines = subprocess.run([probe, tmp], check=True, capture_output=True, text=True).stdout.splitlines()
        if not lines:
            print("the probe printed nothing")
            return 1
        regtest_magic = None
        for line in lines:
            parts = line.split()
            name, path = parts[1], parts[2]
            printed = dict(p.split("=", 1) for p in parts[3:])
            with open(path, "rb") as f:
                data = f.read()
            header, groups, _ = parse(data)
            mine = statistics(groups)
            mine["serialized"], mine["muhash"] = set_hashes(groups)
            mine["none"] = "00" * 32
            if header["version"] != 2 or header["count"] != mine["coins"]:
                print("%s: header %r" % (name, header))
                failures += 1
            regtest_magic = regtest_magic or header["network"]
            if header["network"] != regtest_magic:
                print("%s: network magic %s" % (name, header["network"].hex()))
                failures += 1
            for key, value in sorted(mine.items()):
                if printed.get(key) != str(value):
                    print("%s: %s is %s in C++, %s here" % (name, key, printed.get(key), value))
                    failures += 1
            if name == "empty" and len(data) != HEADER_SIZE:
                print("empty: %d bytes" % len(data))
                failures += 1
    print("%d cases, %d differences" % (len(lines), failures))
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] in ("offsets", "hash"):
        with open(argv[2], "rb") as f:
            data = f.read()
        try:
            header, groups, fields = parse(data)
        except SnapshotError as e:
            print("refused:", e, file=sys.stderr)
            return 1
        if argv[1] == "offsets":
            for name, offset, size in fields:
                print(name, offset, size)
        else:
            serialized, muhash = set_hashes(groups)
            print(header["count"], serialized, muhash)
        return 0
    if len(argv) == 2 and os.path.exists(argv[1]):
        return check_probe(argv[1])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
