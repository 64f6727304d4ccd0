#!/usr/bin/env python3
"""Generate the reference tables of the cipher tests from python3-cryptography.

Rewrites the blocks between "// BEGIN GENERATED: <name>" and "// END GENERATED: <name>"
in the test sources. Run it by hand from the repository root when a table must change;
the build never runs it. The random inputs come from a fixed seed, so a rerun reproduces
the committed tables byte for byte.

The forward-secure stream and packet cipher have no counterpart in the library, so they
are modelled here over its plain ChaCha20 and ChaCha20-Poly1305.
"""

import random
import struct
import sys
from pathlib import Path

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.poly1305 import Poly1305

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "src" / "test" / "crypto"
rng = random.Random(0x5EED_C1F3)


def randbytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def nonce_bytes(first, second):
    return struct.pack("<IQ", first, second)


def chacha20(key, nonce, counter, data):
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", counter) + nonce), mode=None).encryptor()
    return c.update(data)


def hex_literal(data, indent):
    """A C++ string literal of the hex of data, split over lines of 128 digits."""
    h = data.hex()
    if len(h) <= 128:
        return f'"{h}"'
    parts = [h[i:i + 128] for i in range(0, len(h), 128)]
    return ("\n" + " " * indent).join(f'"{p}"' for p in parts)


# ---------------------------------------------------------------------------------------
# ChaCha20 at lengths around one block and around the multi-block threshold of four.

def chacha20_rows():
    rows = []
    for size in (1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1031):
        key = randbytes(32)
        first, second, counter = rng.getrandbits(32), rng.getrandbits(64), rng.getrandbits(32) >> 8
        plain = randbytes(size)
        cipher = chacha20(key, nonce_bytes(first, second), counter, plain)
        rows.append(f"    {{\"{key.hex()}\", {{0x{first:08x}, 0x{second:016x}}}, 0x{counter:08x},\n"
                    f"     {hex_literal(plain, 5)},\n"
                    f"     {hex_literal(cipher, 5)}}},")
    return "\n".join(rows)


class FSStreamModel:
    """Stream restarted after each rekey at nonce (0, rekeys), keyed with the next 32 bytes."""

    def __init__(self, key, interval):
        self.key, self.interval, self.chunks, self.rekeys, self.pos = key, interval, 0, 0, 0

    def keystream(self, n):
        ks = chacha20(self.key, nonce_bytes(0, self.rekeys), 0, bytes(self.pos + n))[self.pos:]
        self.pos += n
        return ks

    def crypt(self, data):
        out = bytes(a ^ b for a, b in zip(data, self.keystream(len(data))))
        self.chunks += 1
        if self.chunks == self.interval:
            self.key = self.keystream(32)
            self.rekeys += 1
            self.pos = 0
            self.chunks = 0
        return out


# The chunk sizes of the second case put rekeys both where fewer than 32 buffered
# keystream bytes are left and where a new block starts; they include empty chunks.
FS_VARIED_SIZES = (0, 1, 3, 64, 70, 5, 31, 33, 0, 2)


def fschacha20_rows():
    rows = []
    for interval, sizes, count in ((224, (3,), 2 * 224 + 4), (4, FS_VARIED_SIZES, 30)):
        key = randbytes(32)
        model = FSStreamModel(key, interval)
        out = b"".join(model.crypt(bytes(sizes[i % len(sizes)])) for i in range(count))
        assert model.rekeys >= 2
        size_list = ", ".join(str(s) for s in sizes)
        rows.append(f"    {{\"{key.hex()}\", {interval}, {{{size_list}}}, {count},\n"
                    f"     {hex_literal(out, 5)}}},")
    return "\n".join(rows)


# ---------------------------------------------------------------------------------------
# Poly1305 and the AEAD around the 16-byte block and padding boundaries.

def poly1305_rows():
    rows = []
    for size in (0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000):
        key, msg = randbytes(32), randbytes(size)
        tag = Poly1305.generate_tag(key, msg)
        rows.append(f"    {{\"{key.hex()}\",\n     {hex_literal(msg, 5)},\n     \"{tag.hex()}\"}},")
    return "\n".join(rows)


def aead_rows():
    rows = []
    for plain_size, aad_size in ((0, 0), (1, 0), (15, 1), (16, 16), (17, 15), (63, 17), (64, 0), (65, 33),
                                 (127, 64), (1000, 7)):
        key, first, second = randbytes(32), rng.getrandbits(32), rng.getrandbits(64)
        aad, plain = randbytes(aad_size), randbytes(plain_size)
        cipher = ChaCha20Poly1305(key).encrypt(nonce_bytes(first, second), plain, aad)
        rows.append(f"    {{\"{key.hex()}\", {{0x{first:08x}, 0x{second:016x}}},\n"
                    f"     {hex_literal(aad, 5)},\n"
                    f"     {hex_literal(plain, 5)},\n"
                    f"     {hex_literal(cipher, 5)}}},")
    return "\n".join(rows)


class FSAeadModel:
    """Packet i after the k-th rekey at nonce (i, k); rekey from block 1 of nonce (0xFFFFFFFF, k)."""

    def __init__(self, key, interval):
        self.key, self.interval, self.packets, self.rekeys = key, interval, 0, 0

    def nonce(self):
        return nonce_bytes(self.packets, self.rekeys)

    def next_packet(self):
        self.packets += 1
        if self.packets == self.interval:
            self.key = chacha20(self.key, nonce_bytes(0xFFFFFFFF, self.rekeys), 1, bytes(64))[:32]
            self.packets = 0
            self.rekeys += 1

    def encrypt(self, plain, aad):
        out = ChaCha20Poly1305(self.key).encrypt(self.nonce(), plain, aad)
        self.next_packet()
        return out

    def decrypt(self, cipher, aad):
        try:
            return ChaCha20Poly1305(self.key).decrypt(self.nonce(), cipher, aad)
        except Exception:
            return None
        finally:
            self.next_packet()


# Must match PacketPlain/PacketAad in the test.
def packet_plain(i):
    return bytes((i + 13 * j) & 0xFF for j in range((7 * i) % 20))


def packet_aad(i):
    return bytes(0xA0 + j for j in range(i % 4))


FS_AEAD_PACKETS = 2 * 224 + 4
FS_AEAD_SHOWN = (0, 1, 9, 10, 11, 222, 223, 224, 225, 446, 447, 448, 449, FS_AEAD_PACKETS - 1)
FS_AEAD_FORGED = 10


def fs_aead_rows():
    key = randbytes(32)
    enc, dec = FSAeadModel(key, 224), FSAeadModel(key, 224)
    rows = []
    for i in range(FS_AEAD_PACKETS):
        cipher = enc.encrypt(packet_plain(i), packet_aad(i))
        if i == FS_AEAD_FORGED:
            forged = bytes([cipher[0] ^ 1]) + cipher[1:]
            assert dec.decrypt(forged, packet_aad(i)) is None
        else:
            assert dec.decrypt(cipher, packet_aad(i)) == packet_plain(i)
        if i in FS_AEAD_SHOWN:
            rows.append(f"    {{{i}, {hex_literal(cipher, 9)}}},")
    assert enc.rekeys == 2
    return f"const std::string FS_AEAD_KEY{{\"{key.hex()}\"}};\n" \
           f"constexpr int FS_AEAD_PACKETS = {FS_AEAD_PACKETS};\n" \
           f"constexpr int FS_AEAD_FORGED = {FS_AEAD_FORGED};\n" \
           "const std::vector<ShownPacket> FS_AEAD_SHOWN{\n" + "\n".join(rows) + "\n};"


# ---------------------------------------------------------------------------------------
# AES-256-CBC around the block size, with and without padding.

def aes_cbc_rows():
    rows = []
    for size, pad in ((0, True), (1, True), (15, True), (16, True), (17, True), (31, True), (32, True), (33, True),
                      (1000, True), (16, False), (32, False), (48, False), (1008, False)):
        key, iv, plain = randbytes(32), randbytes(16), randbytes(size)
        data = plain
        if pad:
            padder = padding.PKCS7(128).padder()
            data = padder.update(plain) + padder.finalize()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        cipher = enc.update(data) + enc.finalize()
        rows.append(f"    {{\"{key.hex()}\", \"{iv.hex()}\", {'true' if pad else 'false'},\n"
                    f"     {hex_literal(plain, 5)},\n"
                    f"     {hex_literal(cipher, 5)}}},")
    return "\n".join(rows)


def replace_block(path, name, body):
    if not path.exists():
        print(f"skipping {path.name}: not there", file=sys.stderr)
        return
    text = path.read_text()
    begin, end = f"// BEGIN GENERATED: {name}\n", f"// END GENERATED: {name}\n"
    i, j = text.index(begin) + len(begin), text.index(end)
    path.write_text(text[:i] + body + "\n" + text[j:])


def main():
    # Order matters: each table draws from the one seeded generator.
    replace_block(TESTS / "chacha20_tests.cpp", "chacha20", chacha20_rows())
    replace_block(TESTS / "chacha20_tests.cpp", "fschacha20", fschacha20_rows())
    replace_block(TESTS / "poly1305_aead_tests.cpp", "poly1305", poly1305_rows())
    replace_block(TESTS / "poly1305_aead_tests.cpp", "aead", aead_rows())
    replace_block(TESTS / "poly1305_aead_tests.cpp", "fs_aead", fs_aead_rows())
    replace_block(TESTS / "aes_tests.cpp", "aes_cbc", aes_cbc_rows())
    return 0


if __name__ == "__main__":
    sys.exit(main())
