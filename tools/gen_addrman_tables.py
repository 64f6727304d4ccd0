#!/usr/bin/env python3
"""Writes the tables of the address manager tests in src/test/net/addrman_tests.cpp from an
independent model of the tables: network groups (prefix and AS-mapped), the three keyed bucket
functions, placement of fresh addresses in the new table and their move to the tried table,
and a peers.dat writer (every format version) with its checksum. Run once; the output is
committed."""

import hashlib
import struct

from hash_tables_common import test_bytes, replace_region

TESTS = "src/test/net/addrman_tests.cpp"

KEY = bytes([1]) + bytes(31)  # the test-mode key
MAGIC = bytes.fromhex("f9beb5da")  # the main chain
NEW_BUCKETS, TRIED_BUCKETS, BUCKET_SIZE = 1024, 256, 64
MAPPED = bytes(10) + b"\xff\xff"
INTERNAL_PREFIX = bytes.fromhex("fd8202cde3e2")

# Networks: name -> (VIP155 id, class byte of the group)
IPV4, IPV6, ONION, I2P, CJDNS, INTERNAL = "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"
VIP155_ID = {IPV4: 1, IPV6: 2, ONION: 4, I2P: 5, CJDNS: 6}
NET_ID = {IPV4: 1, IPV6: 2, ONION: 3, I2P: 4, CJDNS: 5, INTERNAL: 6}

# AS map of the mapped runs: 50.0.0.0/8 -> 64500, 2a03::/16 -> 64501 (prefixes of the 16-byte form).
AS_PREFIXES = [(MAPPED + bytes([50]), 64500), (bytes.fromhex("2a03"), 64501)]


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def cheap(b):
    return struct.unpack("<Q", dsha(b)[:8])[0]


def cs(n):
    assert n < 253
    return bytes([n])


def linked_ipv4(net, a):
    """The IPv4 address an IPv6 form carries, or None."""
    if net == IPV4:
        return a
    if net != IPV6:
        return None
    if a[:12] == bytes(8) + b"\xff\xff\x00\x00":  # IPv4-translated ::ffff:0:a.b.c.d
        return a[12:]
    if a[:12] == bytes.fromhex("0064ff9b") + bytes(8):  # NAT64
        return a[12:]
    if a[:2] == b"\x20\x02":  # 6to4
        return a[2:6]
    if a[:4] == bytes.fromhex("20010000"):  # Teredo: the client address inverted
        return bytes(x ^ 0xFF for x in a[12:])
    return None


def legacy16(net, a):
    if net == IPV4:
        return MAPPED + a
    if net == INTERNAL:
        return INTERNAL_PREFIX + a
    if net == IPV6:
        return a
    return a  # onion, I2P, CJDNS: the raw bytes


def mapped_as(net, a, asmap):
    if not asmap:
        return 0
    v4 = linked_ipv4(net, a)
    if v4 is not None:
        full = MAPPED + v4
    elif net == IPV6:
        full = a
    else:
        return 0
    for prefix, asn in AS_PREFIXES:
        if full.startswith(prefix):
            return asn
    return 0


def group(net, a, asmap):
    asn = mapped_as(net, a, asmap)
    if asn:
        return bytes([2]) + struct.pack("<I", asn)
    if net == INTERNAL:
        return bytes([6]) + a
    v4 = linked_ipv4(net, a)
    if v4 is not None:
        return bytes([1]) + v4[:2]
    if net in (ONION, I2P):
        return bytes([NET_ID[net], a[0] | 0x0F])
    if net == CJDNS:
        return bytes([5, a[0], a[1] | 0x0F])
    if a[:4] == bytes.fromhex("20010470"):
        return bytes([2]) + a[:4] + bytes([a[4] | 0x0F])
    return bytes([2]) + a[:4]


def key_of(net, a, port):
    return legacy16(net, a) + struct.pack(">H", port)


def tried_bucket(e, asmap):
    k = key_of(*e["addr"])
    h1 = cheap(KEY + cs(len(k)) + k)
    g = group(e["addr"][0], e["addr"][1], asmap)
    h2 = cheap(KEY + cs(len(g)) + g + struct.pack("<Q", h1 % 8))
    return h2 % TRIED_BUCKETS


def new_bucket(e, src, asmap):
    g = group(e["addr"][0], e["addr"][1], asmap)
    sg = group(src[0], src[1], asmap)
    h1 = cheap(KEY + cs(len(g)) + g + cs(len(sg)) + sg)
    h2 = cheap(KEY + cs(len(sg)) + sg + struct.pack("<Q", h1 % 64))
    return h2 % NEW_BUCKETS


def position(e, is_new, bucket):
    k = key_of(*e["addr"])
    return cheap(KEY + (b"N" if is_new else b"K") + struct.pack("<i", bucket) + cs(len(k)) + k) % BUCKET_SIZE


def addresses():
    """About 40 routable addresses of every network, embedded forms, one address on two ports."""
    rows = []
    for i in range(40):
        b = test_bytes(4, 1000 + i)
        first = [50, 60, 80, 90][i % 4]  # 50/8 is AS-mapped
        rows.append((IPV4, bytes([first, b[1], b[2], b[3] | 1]), 8343))
    for i in range(40):
        b = test_bytes(16, 2000 + i)
        head = [bytes.fromhex("2a03"), bytes.fromhex("2a01"), bytes.fromhex("20010470"), bytes.fromhex("2600")][i % 4]
        rows.append((IPV6, head + b[len(head):], 8343))
    for i in range(8):
        b = test_bytes(4, 3000 + i)
        v4 = bytes([50 + (i % 2) * 30, b[1], b[2], b[3] | 1])
        forms = [bytes.fromhex("2002") + v4 + bytes(10),
                 bytes.fromhex("0064ff9b") + bytes(8) + v4,
                 bytes(8) + b"\xff\xff\x00\x00" + v4,
                 bytes.fromhex("20010000") + bytes(8) + bytes(x ^ 0xFF for x in v4)]
        rows.append((IPV6, forms[i % 4], 8343))
    for i in range(40):
        rows.append((ONION, test_bytes(32, 4000 + i), 8343))
    for i in range(40):
        rows.append((I2P, test_bytes(32, 5000 + i), 0))
    for i in range(40):
        rows.append((CJDNS, bytes([0xFC]) + test_bytes(15, 6000 + i), 8343))
    rows.append((IPV4, bytes([80, 1, 2, 3]), 8344))  # the same address on a second port
    rows.append((IPV4, bytes([80, 1, 2, 3]), 9000))
    return rows


def sources():
    seed = (INTERNAL, hashlib.sha256(b"seed.vorlent.example").digest()[:10])
    return [(IPV4, bytes([50, 9, 9, 9])), (IPV4, bytes([91, 7, 7, 7])), (IPV6, bytes.fromhex("2a03") + bytes(13) + b"\x01"),
            (ONION, test_bytes(32, 7000)), seed]


def simulate(asmap):
    """Adds every address once (source by row), then marks every placed one good."""
    srcs = sources()
    entries, vv_new, vv_tried = [], {}, {}
    for i, addr in enumerate(addresses()):
        e = {"addr": addr, "src": srcs[i % len(srcs)], "new": [], "tried": None}
        b = new_bucket(e, e["src"], asmap)
        p = position(e, True, b)
        e["cand"] = (b, p)
        if (b, p) not in vv_new:  # fresh occupants are never low quality here
            vv_new[(b, p)] = e
            e["new"].append((b, p))
        entries.append(e)
    for e in entries:
        if not e["new"]:
            continue
        t = tried_bucket(e, asmap)
        q = position(e, False, t)
        e["tcand"] = (t, q)
        if (t, q) in vv_tried:
            continue  # a collision: it waits in the new table
        for slot in e["new"]:
            del vv_new[slot]
        e["new"] = []
        e["tried"] = (t, q)
        vv_tried[(t, q)] = e
    return entries


def addr_cpp(net, a, port):
    return f'{{{NET_ID[net]}, "{a.hex()}", {port}}}'


def placement_rows(asmap):
    out = []
    for e in simulate(asmap):
        nb, npos = e["cand"]
        tb, tpos = e.get("tcand", (-1, -1))
        out.append(f'    {{{addr_cpp(*e["addr"])}, {{{NET_ID[e["src"][0]]}, "{e["src"][1].hex()}", 0}}, '
                   f'{nb}, {npos}, {int(bool(e["new"]) or e["tried"] is not None)}, {tb}, {tpos}, '
                   f'{int(e["tried"] is not None)}}},')
    return out


# peers.dat writing.

def vip155(net, a):
    if net == INTERNAL:
        return bytes([2]) + cs(16) + INTERNAL_PREFIX + a
    return bytes([VIP155_ID[net]]) + cs(len(a)) + a


def record(e, v2, time=1700000000, services=9):
    net, a, port = e["addr"]
    if v2:
        word = 0x20035B60
        body = struct.pack("<I", time) + cs(services) + vip155(net, a)
        src = vip155(*e["src"])
    else:
        word = 220000
        body = struct.pack("<IQ", time, services) + legacy16(net, a)
        src = legacy16(*e["src"])
    return (struct.pack("<I", word) + body + struct.pack(">H", port) + src +
            struct.pack("<qi", e.get("last_success", 0), e.get("attempts", 0)))


def model_file(fmt):
    """A file of the given format: new entries with 1 to 8 references, tried entries, every
    network that the format's records can carry, internal sources."""
    v2 = fmt >= 3
    srcs = [src for src in sources() if v2 or src[0] != ONION]  # legacy records cannot carry onions
    nets = (IPV4, IPV6, ONION, I2P, CJDNS) if v2 else (IPV4, IPV6)
    pool = [a for a in addresses() if a[0] in nets]
    new, tried, used_new, used_tried = [], [], set(), set()
    for i, addr in enumerate(pool[:48]):
        e = {"addr": addr, "src": srcs[i % len(srcs)], "attempts": i % 3}
        if i % 6 == 5:
            t = tried_bucket(e, False)
            q = position(e, False, t)
            if (t, q) in used_tried:
                continue
            used_tried.add((t, q))
            e["last_success"] = 1690000000 + i
            e["slot"] = (t, q)
            tried.append(e)
            continue
        refs = []
        want = 1 + i % 8
        b = new_bucket(e, e["src"], False)
        for n in range(NEW_BUCKETS):  # its own bucket first, then any other free ones
            if len(refs) == want:
                break
            bucket = (b + n * 37) % NEW_BUCKETS
            p = position(e, True, bucket)
            if (bucket, p) not in used_new:
                used_new.add((bucket, p))
                refs.append((bucket, p))
        e["refs"] = refs
        new.append(e)
    buckets = {}
    for idx, e in enumerate(new):
        for (b, p) in e["refs"]:
            buckets.setdefault(b, []).append((p, idx))
    body = bytes([fmt, 36]) + KEY + struct.pack("<ii", len(new), len(tried))
    body += struct.pack("<I", NEW_BUCKETS ^ (1 << 30) if fmt >= 1 else NEW_BUCKETS)
    for e in new:
        body += record(e, v2)
    for e in tried:
        body += record(e, v2)
    for b in range(NEW_BUCKETS):
        slots = sorted(buckets.get(b, []))
        body += struct.pack("<i", len(slots)) + b"".join(struct.pack("<i", idx) for _, idx in slots)
    if fmt >= 2:
        body += bytes(32)
    data = MAGIC + body
    data += dsha(data)
    placements = []
    for e in new:
        for (b, p) in e["refs"]:
            placements.append((0, b, p, len(e["refs"]), e["addr"]))
    for e in tried:
        placements.append((1, e["slot"][0], e["slot"][1], 1, e["addr"]))
    return data, sorted(placements, key=lambda r: (r[0], r[1], r[2]))


def hex_lines(data, name):
    h = data.hex()
    out = [f"const char* const {name} ="]
    for i in range(0, len(h), 96):
        out.append(f'    "{h[i:i + 96]}"')
    out[-1] += ";"
    return out


def main():
    lines = ["const PlacementRow PLACEMENT_NO_ASMAP[] = {"] + placement_rows(False) + ["};",
             "const PlacementRow PLACEMENT_ASMAP[] = {"] + placement_rows(True) + ["};"]
    replace_region(TESTS, "PLACEMENTS", lines)

    empty = bytes([4, 36]) + KEY + struct.pack("<iiI", 0, 0, NEW_BUCKETS ^ (1 << 30)) + bytes(4 * NEW_BUCKETS) + bytes(32)
    empty_file = MAGIC + empty + dsha(MAGIC + empty)
    assert len(empty_file) == 4210
    files = hex_lines(empty_file, "EMPTY_PEERS_DAT")
    for fmt in (0, 1, 2, 3, 4, 200):
        data, placements = model_file(fmt)
        files += hex_lines(data, f"MODEL_PEERS_DAT_{fmt}")
        files.append(f"const ModelPlacement MODEL_PLACEMENTS_{fmt}[] = {{")
        for tried, b, p, refs, addr in placements:
            files.append(f"    {{{'true' if tried else 'false'}, {b}, {p}, {refs}, {addr_cpp(*addr)}}},")
        files.append("};")
    replace_region(TESTS, "PEERS_FILES", files)


if __name__ == "__main__":
    main()
