#!/usr/bin/env python3
"""Compact block payloads written out from their layouts, against the node's encoder and readers.

Usage: compact_block_model.py PROBE

From each builder block the probe prints, the model derives the short-id keys (one SHA-256 of
the 80-byte header and the 8-byte nonce), the 48-bit short id of every transaction but the
coinbase (SipHash-2-4 of its wtxid), and from them the cmpctblock bytes, which must equal the
probe's; likewise the getblocktxn (differential positions) and blocktxn bytes. Then it hands
the probe's readers payloads of its own making, well-formed ones with prefilled transactions
anywhere, which must be read and written back unchanged, and malformed ones, which must fail
with their texts.
"""

import hashlib
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_file_reader import Reader, parse_tx, sha256d  # noqa: E402
from siphash_model import siphash24  # noqa: E402
from utxo_snapshot_model import compact_bytes as compact_size  # noqa: E402

SHORT_ID_MASK = (1 << 48) - 1
HEADER_SIZE = 80


class Block:
    """A block's header and transactions (each its witness bytes and wtxid)."""

    def __init__(self, data):
        self.header = data[:HEADER_SIZE]
        self.hash = sha256d(self.header)
        rd = Reader(data, HEADER_SIZE)
        self.txs = []
        for _ in range(rd.compact()):
            start = rd.pos
            tx = parse_tx(rd)
            self.txs.append((data[start:rd.pos], tx["wtxid"]))
        rd.end()


def keys(header, nonce):
    digest = hashlib.sha256(header + struct.pack("<Q", nonce)).digest()
    return struct.unpack("<QQ", digest[:16])


def short_id(k0, k1, wtxid):
    return siphash24(k0, k1, wtxid) & SHORT_ID_MASK


def cmpctblock(header, nonce, ids, prefilled):
    """prefilled: (absolute position, transaction bytes), positions increasing."""
    out = header + struct.pack("<Q", nonce) + compact_size(len(ids))
    out += b"".join(struct.pack("<Q", i)[:6] for i in ids)
    out += compact_size(len(prefilled))
    last = -1
    for position, tx in prefilled:
        out += compact_size(position - last - 1) + tx
        last = position
    return out


def compact_of(block, nonce, prefill=(0,)):
    """The compact form prefilling the given positions; every other one by short id."""
    k0, k1 = keys(block.header, nonce)
    ids = [short_id(k0, k1, w) for i, (_, w) in enumerate(block.txs) if i not in prefill]
    return cmpctblock(block.header, nonce, ids, [(i, block.txs[i][0]) for i in sorted(set(prefill))])


def getblocktxn(block_hash, positions):
    out, shift = block_hash + compact_size(len(positions)), 0
    for p in positions:
        out += compact_size(p - shift)
        shift = p + 1
    return out


def blocktxn(block_hash, txs):
    return block_hash + compact_size(len(txs)) + b"".join(txs)


class Checker:
    def __init__(self):
        self.failures = 0
        self.checks = 0

    def eq(self, what, got, want):
        self.checks += 1
        if got != want:
            self.failures += 1
            print("FAIL %s:\n  got  %s\n  want %s" % (what, str(got)[:300], str(want)[:300]))


def check_blocks(check, probe):
    out = subprocess.run([probe, "blocks"], check=True, capture_output=True, text=True).stdout
    blocks = []
    for line in out.splitlines():
        fields = line.split()
        if fields[0] == "block":
            block = Block(bytes.fromhex(fields[1]))
            nonce = int(fields[2])
            got = bytes.fromhex(fields[3])
            check.eq("cmpctblock of %s nonce %d" % (block.hash[::-1].hex(), nonce), got, compact_of(block, nonce))
            # The short ids alone, read from the probe's bytes: the keys behind them are the model's.
            k0, k1 = keys(block.header, nonce)
            n = len(block.txs) - 1
            at = HEADER_SIZE + 8 + len(compact_size(n))
            ids = [int.from_bytes(got[at + 6 * i:at + 6 * i + 6], "little") for i in range(n)]
            check.eq("short ids", ids, [short_id(k0, k1, w) for _, w in block.txs[1:]])
            if not blocks or blocks[-1].hash != block.hash:
                blocks.append(block)
        elif fields[0] == "txn":
            block = blocks[-1]
            positions = [int(p) for p in fields[1].split(",")]
            check.eq("getblocktxn %s" % fields[1], bytes.fromhex(fields[2]), getblocktxn(block.hash, positions))
            check.eq("blocktxn %s" % fields[1], bytes.fromhex(fields[3]),
                     blocktxn(block.hash, [block.txs[p][0] for p in positions]))
    check.eq("blocks with transactions", len(blocks) > 5, True)
    check.eq("blocks with several witness transactions",
             any(sum(1 for raw, _ in b.txs[1:] if raw[4:6] == b"\x00\x01") > 1 for b in blocks), True)
    return blocks


# A transaction of one input and one output, no witness: the smallest prefilled entry.
SMALL_TX = (struct.pack("<i", 2) + compact_size(1) + bytes(32) + struct.pack("<I", 0) + compact_size(0)
            + struct.pack("<I", 0xFFFFFFFF) + compact_size(1) + struct.pack("<q", 1) + compact_size(0)
            + struct.pack("<I", 0))


def read_rows(blocks):
    """(name, kind, payload or positions text, expected answer: bytes written back or an error text)."""
    block = max(blocks, key=lambda b: len(b.txs))
    last = len(block.txs) - 1
    header = block.header
    rows = []
    prefill = tuple(sorted({0, 2, last}))
    whole = compact_of(block, 77, prefill)
    rows.append(("prefilled 0, 2 and last", "cmpctblock", whole, whole))
    everything = compact_of(block, 78, tuple(range(len(block.txs))))
    rows.append(("all prefilled", "cmpctblock", everything, everything))
    rows.append(("truncated", "cmpctblock", whole[:-1], "error"))

    def many(ids, prefilled):
        return cmpctblock(header, 5, [i & SHORT_ID_MASK for i in range(1, ids + 1)],
                          [(i, SMALL_TX) for i in range(prefilled)])

    rows.append(("65,534 ids and 1 prefilled", "cmpctblock", many(65534, 1), many(65534, 1)))
    rows.append(("65,535 ids and 1 prefilled", "cmpctblock", many(65535, 1), "error indexes overflowed 16 bits"))
    rows.append(("40,000 ids and 30,000 prefilled", "cmpctblock", many(40000, 30000), "error indexes overflowed 16 bits"))
    # A differential index read into 16 bits.
    base = header + struct.pack("<Q", 5) + compact_size(0) + compact_size(1)
    rows.append(("prefilled index 65,535", "cmpctblock", base + compact_size(65535) + SMALL_TX,
                 base + compact_size(65535) + SMALL_TX))
    rows.append(("prefilled index 65,536", "cmpctblock", base + compact_size(65536) + SMALL_TX,
                 "error CompactSize exceeds limit of type"))
    rows.append(("short-id count not canonical", "cmpctblock",
                 header + struct.pack("<Q", 5) + b"\xfd\x01\x00" + bytes(6) + compact_size(0),
                 "error non-canonical ReadCompactSize()"))
    rows.append(("short-id count above 33,554,432", "cmpctblock",
                 header + struct.pack("<Q", 5) + compact_size(33554433), "error ReadCompactSize(): size too large"))
    # Short ids are 6 bytes: the two bytes above them are never read.
    ids6 = header + struct.pack("<Q", 5) + compact_size(1) + bytes.fromhex("ffffffffffff") + compact_size(0)
    rows.append(("largest short id", "cmpctblock", ids6, ids6))

    h = block.hash
    positions = [1, 2, 300, 65535]
    rows.append(("positions 1, 2, 300, 65,535", "getblocktxn", getblocktxn(h, positions), getblocktxn(h, positions)))
    rows.append(("position 65,536", "getblocktxn", h + compact_size(1) + compact_size(65536), "error differential value overflow"))
    rows.append(("differences past 65,535", "getblocktxn", h + compact_size(2) + compact_size(65535) + compact_size(0),
                 "error differential value overflow"))
    rows.append(("difference above 33,554,432", "getblocktxn", h + compact_size(1) + compact_size(33554433),
                 "error ReadCompactSize(): size too large"))
    rows.append(("difference not canonical", "getblocktxn", h + compact_size(1) + b"\xfd\x05\x00",
                 "error non-canonical ReadCompactSize()"))
    rows.append(("positions 3 then 5 written", "writetxn", "3,5", bytes(32) + bytes([2, 3, 1])))
    rows.append(("positions 5 then 3 written", "writetxn", "5,3", "error differential value overflow"))
    rows.append(("position 4 twice written", "writetxn", "4,4", "error differential value overflow"))

    txs = [raw for raw, _ in block.txs[1:]]
    rows.append(("every transaction", "blocktxn", blocktxn(h, txs), blocktxn(h, txs)))
    rows.append(("none", "blocktxn", blocktxn(h, []), blocktxn(h, [])))
    rows.append(("one missing", "blocktxn", h + compact_size(len(txs) + 1) + b"".join(txs), "error"))
    return rows


def check_reads(check, probe, blocks):
    rows = read_rows(blocks)
    lines = []
    for _, kind, payload, _ in rows:
        lines.append("%s %s" % (kind, payload if isinstance(payload, str) else payload.hex()))
    out = subprocess.run([probe, "read"], input="\n".join(lines) + "\n", check=True, capture_output=True, text=True).stdout
    answers = out.splitlines()
    check.eq("answers", len(answers), len(rows))
    for (name, _, _, want), got in zip(rows, answers):
        if isinstance(want, bytes):
            check.eq(name, got, "ok " + want.hex())
        elif want == "error":
            check.eq(name, got.split(" ")[0], "error")
        else:
            check.eq(name, got, want)


def self_check():
    # The differential layout on a small case worked by hand.
    assert getblocktxn(bytes(32), [0, 1, 5, 300]) == bytes(32) + bytes([4, 0, 0, 3]) + b"\xfd\x26\x01"
    assert compact_size(252) == b"\xfc" and compact_size(253) == b"\xfd\xfd\x00"
    # A 6-byte short id is the low half of the hash, least significant byte first.
    assert struct.pack("<Q", 0x0000A1B2C3D4E5F6)[:6] == bytes.fromhex("f6e5d4c3b2a1")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    self_check()
    check = Checker()
    blocks = check_blocks(check, sys.argv[1])
    check_reads(check, sys.argv[1], blocks)
    print("%d checks, %d failed" % (check.checks, check.failures))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
