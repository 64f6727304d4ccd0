#!/usr/bin/env python3
"""Writes the tables of the network address tests in src/test/net/ from independent models:
onion names (hashlib's SHA3-256 and base64's Base32), I2P names, IPv6 texts (ipaddress,
RFC 5952; Python 3.11 prints the mapped and compatible forms in hexadecimal, as the node does),
this machine's numeric resolver answers (socket.getaddrinfo with AI_NUMERICHOST, on the same
glibc as the tests), the AS-map checksums, and the JSON text of a ban map (json keeps the key
order it is given). Run once; the output is committed."""

import base64
import hashlib
import ipaddress
import json
import socket
import sys

from hash_tables_common import test_bytes, replace_region

if sys.version_info[:2] != (3, 11):
    raise SystemExit("needs Python 3.11: later versions print ::ffff:a.b.c.d in dotted form")

NETADDRESS_TESTS = "src/test/net/netaddress_tests.cpp"
NETBASE_TESTS = "src/test/net/netbase_tests.cpp"
NETGROUP_TESTS = "src/test/net/netgroup_tests.cpp"
NET_TYPES_TESTS = "src/test/net/net_types_tests.cpp"

INTERNAL_PREFIX = bytes.fromhex("fd8202cde3e2")
TORV2_PREFIX = bytes.fromhex("fd87d87eeb43")
MAPPED_PREFIX = bytes(10) + b"\xff\xff"


def onion_name(key, version=3, checksum_flip=None):
    checksum = bytearray(hashlib.sha3_256(b".onion checksum" + key + bytes([version])).digest()[:2])
    if checksum_flip is not None:
        checksum[checksum_flip] ^= 0x01
    return base64.b32encode(key + bytes(checksum) + bytes([version])).decode().lower() + ".onion"


def i2p_name(key):
    return base64.b32encode(key).decode().lower().rstrip("=") + ".b32.i2p"


def cpp_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\0", '\\000') + '"'


def name_rows(seed_base, namer):
    lines = []
    for seed in range(1, 7):
        key = test_bytes(32, seed_base + seed)
        lines.append(f'    {{"{key.hex()}", "{namer(key)}"}},')
    return lines


def onion_refusals():
    key = test_bytes(32, 0x0A11)
    name = onion_name(key)
    b32 = name[: -len(".onion")]
    cases = [
        ("upper-case suffix", b32 + ".ONION"),
        ("checksum byte 0", onion_name(key, checksum_flip=0)),
        ("checksum byte 1", onion_name(key, checksum_flip=1)),
        ("version 2", onion_name(key, version=2)),
        ("version 4", onion_name(key, version=4)),
        ("55 characters", b32[:55] + ".onion"),
        ("57 characters", b32 + "a.onion"),
        ("a NUL inside", b32[:20] + "\0" + b32[20:] + ".onion"),
        ("a NUL after", name + "\0"),
        ("the suffix alone", ".onion"),
        ("no suffix", b32),
    ]
    return [f"    {{{cpp_str(label)}, std::string{{{cpp_str(text)}, {len(text)}}}}}," for label, text in cases]


def i2p_spare_bits():
    key = bytearray(test_bytes(32, 0x0B21))
    rows = []
    for last_bit in (0, 1):
        key[31] = (key[31] & 0xFE) | last_bit
        name = i2p_name(bytes(key))
        rows.append(f'    {{"{bytes(key).hex()}", "{name}"}},')
    return rows


def ipv6_rows():
    values = [0x1, 0x20, 0x300, 0x4000, 0xABCD, 0xF, 0x10, 0x1FF]
    lines = []
    for zero_mask in range(256):
        groups = [0 if zero_mask >> i & 1 else values[i] for i in range(8)]
        raw = b"".join(g.to_bytes(2, "big") for g in groups)
        lines.append(f'    {{"{raw.hex()}", "{ipaddress.IPv6Address(raw).compressed}"}},')
    extra = [
        "::ffff:1.2.3.4", "::1.2.3.4", "::ffff:0:1.2.3.4", "64:ff9b::1.2.3.4", "2002:102:304::",
        "2001:db8:0:0:1:0:0:1", "1:0:2:3:4:5:6:7", "::1", "fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "1::", "0:1:0:0:1:0:0:0", "1:0:0:1:0:0:1:1",
    ]
    for text in extra:
        raw = ipaddress.IPv6Address(text).packed
        lines.append(f'    {{"{raw.hex()}", "{ipaddress.IPv6Address(raw).compressed}"}},')
    return lines


def node_text(family, sockaddr):
    """The text the node prints for a resolver entry, after its legacy mapping."""
    if family == socket.AF_INET:
        return sockaddr[0]
    addr, _port, _flow, scope = sockaddr
    raw = ipaddress.IPv6Address(addr.split("%")[0]).packed
    if raw.startswith(MAPPED_PREFIX):
        return str(ipaddress.IPv4Address(raw[12:]))
    if raw.startswith(TORV2_PREFIX):
        return "::"
    if raw.startswith(INTERNAL_PREFIX):
        return base64.b32encode(raw[6:]).decode().lower() + ".internal"
    text = ipaddress.IPv6Address(raw).compressed
    return text + (f"%{scope}" if scope else "")


def numeric_rows():
    texts = [
        "1.2.3.4", "1.2.3", "1.2", "1", "0x7f.1", "010.0.0.1", "0x7f000001", "4294967295", "4294967296",
        "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "01.02.03.04", "08.0.0.1",
        "::1", "::ffff:1.2.3.4", "::ffff:0:1.2.3.4", "fe80::1%lo", "fe80::1%1", "fe80::1%nosuchif0",
        "fd87:d87e:eb43::1", "fd82:2cd:e3e2::1", "2001:DB8::A", "1:2:3:4:5:6:7:8:9", "[::1]",
        "localhost", "example.invalid", "",
    ]
    lines = []
    for text in texts:
        try:
            infos = socket.getaddrinfo(text, None, socket.AF_UNSPEC, socket.SOCK_STREAM, socket.IPPROTO_TCP,
                                       socket.AI_NUMERICHOST)
        except socket.gaierror:
            infos = []
        answers = ", ".join(cpp_str(node_text(fam, sa)) for fam, _t, _p, _c, sa in infos)
        lines.append(f"    {{{cpp_str(text)}, {{{answers}}}}},")
    return lines


# AS-map programs: the same encoder as src/test/util/asmap_program.h.
TYPE_CLASSES = [0, 0, 1]
ASN_CLASSES = [15, 16, 17, 18, 19, 20, 21, 22, 23, 24]
MATCH_CLASSES = [1, 2, 3, 4, 5, 6, 7, 8]
JUMP_CLASSES = list(range(5, 31))


def field(bits, minval, classes, value):
    r = value - minval
    for k, c in enumerate(classes):
        last = k + 1 == len(classes)
        if last or r < (1 << c):
            if not last:
                bits.append(0)
            bits.extend((r >> b) & 1 for b in range(c - 1, -1, -1))
            return
        bits.append(1)
        r -= 1 << c


def op_return(asn):
    bits = []
    field(bits, 0, TYPE_CLASSES, 0)
    field(bits, 1, ASN_CLASSES, asn)
    return bits


def op_match(chunk):
    bits = []
    field(bits, 0, TYPE_CLASSES, 2)
    value = (1 << len(chunk)) | int("".join(map(str, chunk)), 2)
    field(bits, 2, MATCH_CLASSES, value)
    return bits


def op_jump(zero, one):
    bits = []
    field(bits, 0, TYPE_CLASSES, 1)
    field(bits, 17, JUMP_CLASSES, len(zero))
    return bits + zero + one


def build(prefixes, depth):
    """Mirrors ProgramFromPrefixes: common bits as MATCHes of up to 8, then a JUMP on the first
    differing bit; a prefix that ends returns its AS."""
    if len(prefixes) == 1 and len(prefixes[0][0]) == depth:
        return op_return(prefixes[0][1])
    shortest = min(len(p) for p, _ in prefixes)
    assert shortest > depth, "prefixes must not nest"
    common = 0
    while depth + common < shortest and len({p[depth + common] for p, _ in prefixes}) == 1:
        common += 1
    if common > 0:
        bits = []
        first = prefixes[0][0]
        pos = depth
        while pos < depth + common:
            n = min(8, depth + common - pos)
            bits += op_match(first[pos:pos + n])
            pos += n
        return bits + build(prefixes, depth + common)
    zeros = [p for p in prefixes if p[0][depth] == 0]
    ones = [p for p in prefixes if p[0][depth] == 1]
    return op_jump(build(zeros, depth + 1), build(ones, depth + 1))


def prefix_bits(raw, length):
    return [(raw[i // 8] >> (7 - i % 8)) & 1 for i in range(length)]


def program_bytes(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        out[i // 8] |= b << (i % 8)
    return bytes(out)


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def asmap_checksum(bits):
    data = compact_size(len(bits)) + bytes(bits)
    digest = hashlib.sha256(hashlib.sha256(data).digest()).digest()
    return digest[::-1].hex()  # uint256 text: bytes in reverse order


def asmap_rows():
    prefixes = [
        (prefix_bits(ipaddress.IPv6Address("::ffff:1.2.0.0").packed, 112), 258),
        (prefix_bits(ipaddress.IPv6Address("2a01::").packed, 16), 258),
    ]
    prefixes.sort()
    bits = build(prefixes, 0)
    return [
        f'    {{"AS 258 for 1.2.0.0/16 and 2a01::/16", {len(bits)}, "{program_bytes(bits).hex()}", "{asmap_checksum(bits)}"}},',
        f'    {{"the bits 1 0 1", 3, "{program_bytes([1, 0, 1]).hex()}", "{asmap_checksum([1, 0, 1])}"}},',
    ]


def ban_json_rows():
    onion = onion_name(test_bytes(32, 0x0A11))
    i2p = i2p_name(test_bytes(32, 0x0B21))
    # One subnet of each network, in the map's order: network first, then bytes.
    entries = [
        ("1.2.3.0/24", 1700000000, 1700086400),
        ("2a01:4f8::/32", 1700000001, 1700086401),
        (onion, 1700000002, 1700086402),
        (i2p, 1700000003, 1700086403),
        (ipaddress.IPv6Address("fc00:1:2::3").compressed, 1700000004, 1700086404),
    ]
    array = [{"version": 1, "ban_created": c, "banned_until": u, "address": a} for a, c, u in entries]
    lines = [f"    {{{cpp_str(a)}, {c}, {u}}}," for a, c, u in entries]
    text = json.dumps(array, separators=(",", ":"))
    lines.append("};")
    lines.append(f"const std::string BAN_JSON_TEXT{{{cpp_str(text)}}};")
    return lines


def main():
    replace_region(NETADDRESS_TESTS, "ONION_NAMES", name_rows(0x0A10, onion_name))
    replace_region(NETADDRESS_TESTS, "ONION_REFUSALS", onion_refusals())
    replace_region(NETADDRESS_TESTS, "I2P_NAMES", name_rows(0x0B20, i2p_name))
    replace_region(NETADDRESS_TESTS, "I2P_SPARE_BITS", i2p_spare_bits())
    replace_region(NETADDRESS_TESTS, "IPV6_TEXTS", ipv6_rows())
    replace_region(NETBASE_TESTS, "NUMERIC_RESOLVER", numeric_rows())
    replace_region(NETGROUP_TESTS, "ASMAP_CHECKSUMS", asmap_rows())
    replace_region(NET_TYPES_TESTS, "BAN_JSON", ban_json_rows())


if __name__ == "__main__":
    main()
