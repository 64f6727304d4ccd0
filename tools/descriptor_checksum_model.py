#!/usr/bin/env python3
"""An independent model of the descriptor checksum, checked against the C++ code.

Usage: descriptor_checksum_model.py PROBE
PROBE reads one hex-encoded text per line on stdin and prints its checksum, or "-" when
the text has a byte outside the descriptor character set. This script builds a corpus,
computes the expected answers itself and reports every disagreement.
"""
import random
import subprocess
import sys

INPUT_CHARSET = (
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH" "\x60\x23\x22\x5c\x20"
)
CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
GENERATORS = [0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]


def polymod(c, val):
    top = c >> 35
    c = ((c & 0x7FFFFFFFF) << 5) ^ val
    for bit in range(5):
        if (top >> bit) & 1:
            c ^= GENERATORS[bit]
    return c


def checksum(data):
    """The checksum of a byte string, or None when a byte is outside the set."""
    c, cls, clscount = 1, 0, 0
    for byte in data:
        pos = INPUT_CHARSET.find(chr(byte)) if byte < 0x80 else -1
        if pos < 0:
            return None
        c = polymod(c, pos & 31)
        cls = cls * 3 + (pos >> 5)
        clscount += 1
        if clscount == 3:
            c = polymod(c, cls)
            cls, clscount = 0, 0
    if clscount:
        c = polymod(c, cls)
    for _ in range(8):
        c = polymod(c, 0)
    c ^= 1
    return "".join(CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31] for j in range(8))


def corpus():
    rng = random.Random(20261215)
    printable = INPUT_CHARSET.encode()
    texts = []
    # Every character at each offset of a three-character group, and in a second group.
    for ch in printable:
        for offset in range(3):
            texts.append(b"a" * offset + bytes([ch]) + b"b" * (2 - offset))
            texts.append(b"xyz" + b"a" * offset + bytes([ch]) + b"b" * (2 - offset))
    for length in range(31):
        for _ in range(4):
            texts.append(bytes(rng.choice(printable) for _ in range(length)))
    for length in (100, 257, 1000, 4096):
        texts.append(bytes(rng.choice(printable) for _ in range(length)))
    outside = [0x09, 0x0A, 0x0D, 0x7F, 0x00] + list(range(0x80, 0x100))
    for byte in outside:
        texts.append(bytes([byte]))
        texts.append(b"pkh(" + bytes([byte]) + b")")
    return texts


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    texts = corpus()
    if checksum(b"wpkh([d34db33f/84h/0h/0h]xpvDteC45brDJ2k7qNubiuP9w5CkyLqctwzfWsaHuQ97WEJVpGWGR39F52Gi2GFgZaHbSLSdzNHcbcvizerAbxpjgfoCXaNnXVXe1ta94GnsG26/0/*)") != "zu5wkala":
        sys.exit("the model disagrees with the worked example")
    feed = "".join(t.hex() + "\n" for t in texts)
    run = subprocess.run([sys.argv[1]], input=feed, capture_output=True, text=True, check=True)
    answers = run.stdout.splitlines()
    if len(answers) != len(texts):
        sys.exit(f"probe answered {len(answers)} lines for {len(texts)} texts")
    bad = 0
    for text, got in zip(texts, answers):
        want = checksum(text) or "-"
        if got != want:
            bad += 1
            print(f"{text!r}: probe {got}, model {want}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
