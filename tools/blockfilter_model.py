#!/usr/bin/env python3
"""An independent computation of basic block filters, checked against the filter index.

Usage:
  blockfilter_model.py PROBE   run the probe and check every block line it prints
  blockfilter_model.py self    check SipHash-2-4 on the vectors of its paper and the coder

The probe prints "chain" before each chain (genesis first) and then for each block
"block BLOCK_HEX FILTER_HEX FILTER_HASH HEADER". The model reads the blocks in chain order,
keeps its own map of outpoints to scripts (a spent script comes from that map, never from
undo data), and computes each filter's elements, the SipHash-2-4 images mapped into
[0, N * M), the Golomb-Rice bytes, the filter hash and the header chain.

Standard library only.
"""
import hashlib
import struct
import subprocess
import sys

P = 19
M = 784931
MASK64 = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK64
            v1 = rotl(v1, 13) ^ v0
            v0 = rotl(v0, 32)
            v2 = (v2 + v3) & MASK64
            v3 = rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK64
            v3 = rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK64
            v1 = rotl(v1, 17) ^ v2
            v2 = rotl(v2, 32)

    full = len(data) // 8 * 8
    for i in range(0, full, 8):
        m = struct.unpack_from("<Q", data, i)[0]
        v3 ^= m
        rounds(2)
        v0 ^= m
    m = (len(data) & 0xFF) << 56
    for i, byte in enumerate(data[full:]):
        m |= byte << (8 * i)
    v3 ^= m
    rounds(2)
    v0 ^= m
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def compact(n):
    if n < 253:
        return bytes([n])
    if n < 0x10000:
        return b"\xfd" + struct.pack("<H", n)
    if n < 0x100000000:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("end of data")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def compact(self):
        first = self.take(1)[0]
        if first < 253:
            return first
        return struct.unpack("<" + {253: "H", 254: "I", 255: "Q"}[first], self.take({253: 2, 254: 4, 255: 8}[first]))[0]


def read_tx(r):
    """(txid, inputs as (txid, n), output scripts, is_coinbase) of the next transaction."""
    version = r.take(4)
    witness = False
    if r.data[r.pos] == 0 and r.data[r.pos + 1] == 1:
        r.take(2)
        witness = True
    body_start = r.pos
    inputs = []
    for _ in range(r.compact()):
        prev = r.take(32)
        n = struct.unpack("<I", r.take(4))[0]
        r.take(r.compact())
        r.take(4)
        inputs.append((prev, n))
    scripts = []
    for _ in range(r.compact()):
        r.take(8)
        scripts.append(r.take(r.compact()))
    body_end = r.pos
    if witness:
        for _ in inputs:
            for _ in range(r.compact()):
                r.take(r.compact())
    locktime = r.take(4)
    txid = dsha(version + r.data[body_start:body_end] + locktime)
    coinbase = len(inputs) == 1 and inputs[0][0] == bytes(32) and inputs[0][1] == 0xFFFFFFFF
    return txid, inputs, scripts, coinbase


def golomb_rice(values):
    bits = []
    last = 0
    for v in values:
        d = v - last
        last = v
        bits.extend([1] * (d >> P))
        bits.append(0)
        bits.extend((d >> (P - 1 - i)) & 1 for i in range(P))
    while len(bits) % 8:
        bits.append(0)
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def block_filter(block_bytes, utxo):
    """The block hash and the encoded filter; utxo (outpoint -> script) follows the block."""
    r = Reader(block_bytes)
    header = r.take(80)
    block_hash = dsha(header)
    elements = set()
    for _ in range(r.compact()):
        txid, inputs, scripts, coinbase = read_tx(r)
        if not coinbase:
            for prev in inputs:
                script = utxo.pop(prev)
                if script:
                    elements.add(script)
        for n, script in enumerate(scripts):
            if script and script[0] != 0x6A:
                elements.add(script)
            utxo[(txid, n)] = script
    if r.pos != len(block_bytes):
        raise ValueError("bytes after the block")
    k0, k1 = struct.unpack_from("<QQ", block_hash)
    n = len(elements)
    f = n * M
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    return block_hash, compact(n) + golomb_rice(values)


def self_check():
    # The SipHash paper's vectors: key 00..0f, messages 00..(len-1).
    key = bytes(range(16))
    k0, k1 = struct.unpack("<QQ", key)
    vectors = {0: 0x726FDB47DD0E0E31, 15: 0xA129CA6149BE45E5}
    for length, expected in vectors.items():
        got = siphash24(k0, k1, bytes(range(length)))
        if got != expected:
            raise SystemExit("siphash of %d bytes: %016x, expected %016x" % (length, got, expected))
    # P = 2 worked example of the coder: values 5 and 6 give 0x92.
    global P
    saved, P = P, 2
    try:
        if golomb_rice([5, 6]) != b"\x92":
            raise SystemExit("golomb-rice example")
    finally:
        P = saved


def main():
    self_check()
    if sys.argv[1:] == ["self"]:
        print("ok")
        return
    out = subprocess.run(sys.argv[1:], check=True, capture_output=True, text=True).stdout
    chains = 0
    blocks = 0
    utxo = {}
    prev_header = bytes(32)
    for line in out.splitlines():
        if line == "chain":
            chains += 1
            utxo = {}
            prev_header = bytes(32)
            continue
        tag, block_hex, filter_hex, filter_hash, header = line.split()
        assert tag == "block"
        _, encoded = block_filter(bytes.fromhex(block_hex), utxo)
        if encoded.hex() != filter_hex:
            raise SystemExit("block %d of chain %d: filter differs" % (blocks, chains))
        fh = dsha(encoded)
        if fh.hex() != filter_hash:
            raise SystemExit("block %d of chain %d: filter hash differs" % (blocks, chains))
        h = dsha(fh + prev_header)
        if h.hex() != header:
            raise SystemExit("block %d of chain %d: header differs" % (blocks, chains))
        prev_header = h
        blocks += 1
    if chains != 2 or blocks < 200:
        raise SystemExit("the probe printed %d chains and %d blocks" % (chains, blocks))
    print("%d blocks of %d chains agree" % (blocks, chains))


if __name__ == "__main__":
    main()
