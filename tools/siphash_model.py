#!/usr/bin/env python3
"""SipHash-2-4 written out from its definition, and the peer choice of address forwarding.

Usage:
  siphash_model.py forward SEED0 SEED1 NOW IPV4 PORT ORIGINATOR ID...
      the ids, in order, that one fresh reachable IPv4 address from ORIGINATOR is
      forwarded to by a node whose connection manager has the two seeds.
  siphash_model.py hash K0 K1 HEX
      the 64-bit hash of the bytes under the two keys.

The functions are imported by other models (short transaction ids).
"""

import struct
import sys

MASK = (1 << 64) - 1
RANDOMIZER_ADDR_RELAY = 0x31C2883C4A5FC8DB
ROTATION_SECONDS = 24 * 60 * 60
NET_IPV4 = 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & MASK
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)

    full = len(data) - len(data) % 8
    for i in range(0, full, 8):
        m = struct.unpack("<Q", data[i:i + 8])[0]
        v3 ^= m
        rounds(2)
        v0 ^= m
    tail = data[full:] + bytes(7 - len(data) % 8)
    m = struct.unpack("<Q", tail + bytes([len(data) & 0xFF]))[0]
    v3 ^= m
    rounds(2)
    v0 ^= m
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def le64(x):
    return struct.pack("<Q", x & MASK)


def service_hash(network, port, addr_bytes):
    """The address hash with both salts 0: network and port as words, then the bytes."""
    return siphash24(0, 0, le64(network) + le64(port) + addr_bytes)


def forward_targets(seed0, seed1, now, ipv4, port, originator, ids, reachable=True):
    h = service_hash(NET_IPV4, port, bytes(int(x) for x in ipv4.split(".")))
    t = ((now + h) & MASK) // ROTATION_SECONDS
    base = le64(RANDOMIZER_ADDR_RELAY) + le64(h) + le64(t)
    count = 2 if reachable else 1 + (siphash24(seed0, seed1, base) & 1)
    best = [(0, None)] * count
    for peer in sorted(ids):
        if peer == originator:
            continue
        score = siphash24(seed0, seed1, base + le64(peer))
        for i in range(count):
            if score > best[i][0]:
                best = best[:i] + [(score, peer)] + best[i:count - 1]
                break
    return [peer for score, peer in best if score != 0]


def _self_check():
    # The reference vector of the SipHash paper: key 00..0f, message 00..0e.
    k0 = struct.unpack("<Q", bytes(range(8)))[0]
    k1 = struct.unpack("<Q", bytes(range(8, 16)))[0]
    assert siphash24(k0, k1, bytes(range(15))) == 0xA129CA6149BE45E5


def main(argv):
    _self_check()
    if len(argv) >= 8 and argv[1] == "forward":
        seed0, seed1, now = (int(x, 0) for x in argv[2:5])
        ids = [int(x) for x in argv[8:]]
        print(" ".join(str(p) for p in forward_targets(seed0, seed1, now, argv[5], int(argv[6]), int(argv[7]), ids)))
        return 0
    if len(argv) == 5 and argv[1] == "hash":
        print(hex(siphash24(int(argv[2], 0), int(argv[3], 0), bytes.fromhex(argv[4]))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
