#!/usr/bin/env python3
"""Checks segwit address texts on their own: for each argument prints one line
"<hrp> <data length> <bech32|bech32m|invalid>", the checksum the text verifies under.

Usage: bech32_checksum_model.py ADDRESS...
"""
import sys

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32_CONST = 1
BECH32M_CONST = 0x2BC830A3


def polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((top >> i) & 1) else 0
    return chk


def hrp_expand(hrp):
    return [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]


def verdict(text):
    text = text.lower()
    pos = text.rfind("1")
    if pos < 1 or pos + 7 > len(text):
        return "? 0 invalid"
    hrp, data = text[:pos], text[pos + 1 :]
    if any(c not in CHARSET for c in data):
        return f"{hrp} {len(data)} invalid"
    values = [CHARSET.find(c) for c in data]
    check = polymod(hrp_expand(hrp) + values)
    kind = {BECH32_CONST: "bech32", BECH32M_CONST: "bech32m"}.get(check, "invalid")
    return f"{hrp} {len(data)} {kind}"


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        print(verdict(arg))
