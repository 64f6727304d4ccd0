#!/usr/bin/env python3
"""Struct readers of the node's fee_estimates.dat and mempool.dat, written from their layouts.

Usage: node_file_reader.py FILE...   prints what each file holds.

Both readers refuse a file that ends early or carries bytes after its last field.
"""
import hashlib
import struct
import sys


class Reader:
    """Little-endian fields in order from a byte string."""

    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ValueError("file ends early at offset %d" % self.pos)
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("file ends early at offset %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def compact(self):
        (first,) = self.take("<B")
        if first < 253:
            return first
        return self.take({253: "<H", 254: "<I", 255: "<Q"}[first])[0]

    def doubles(self):
        n = self.compact()
        return list(self.take("<%dd" % n)) if n else []

    def end(self):
        if self.pos != len(self.data):
            raise ValueError("%d bytes after the last field" % (len(self.data) - self.pos))


# fee_estimates.dat ---------------------------------------------------------------------

def _fee_stats(rd):
    decay, scale = rd.take("<dI")
    fsum, txc = rd.doubles(), rd.doubles()
    conf = [rd.doubles() for _ in range(rd.compact())]
    fail = [rd.doubles() for _ in range(rd.compact())]
    return {"decay": decay, "scale": scale, "fsum": fsum, "txc": txc, "conf": conf, "fail": fail}


def parse_fee_estimates(data):
    """The versions, heights, boundaries and the medium, short and long tables (keys 1, 0, 2)."""
    rd = Reader(data)
    required, writer, best, span_first, span_best = rd.take("<iiIII")
    buckets = rd.doubles()
    stats = {}
    for h in (1, 0, 2):
        stats[h] = _fee_stats(rd)
    return {"size": len(data), "required": required, "writer": writer, "best": best,
            "span": (span_first, span_best), "buckets": buckets, "stats": stats, "rest": len(data) - rd.pos}


def read_fee_estimates(path):
    with open(path, "rb") as f:
        return parse_fee_estimates(f.read())


# mempool.dat ---------------------------------------------------------------------------

def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def parse_tx(rd):
    """A transaction in its witness serialization; its txid and wtxid in memory byte order."""
    start = rd.pos
    (version,) = rd.take("<i")
    after_version = rd.pos
    witness = rd.data[rd.pos:rd.pos + 2] == b"\x00\x01"
    if witness:
        rd.raw(2)
    body_start = rd.pos
    vin = []
    for _ in range(rd.compact()):
        prev, n = rd.raw(32), rd.take("<I")[0]
        script = rd.raw(rd.compact())
        (sequence,) = rd.take("<I")
        vin.append((prev, n, script, sequence))
    vout = []
    for _ in range(rd.compact()):
        (value,) = rd.take("<q")
        vout.append((value, rd.raw(rd.compact())))
    body_end = rd.pos
    stacks = []
    if witness:
        for _ in vin:
            stacks.append([rd.raw(rd.compact()) for _ in range(rd.compact())])
    (lock_time,) = rd.take("<I")
    whole = rd.data[start:rd.pos]
    stripped = rd.data[start:after_version] + rd.data[body_start:body_end] + struct.pack("<I", lock_time)
    return {"version": version, "vin": vin, "vout": vout, "witness": stacks, "lock_time": lock_time,
            "txid": sha256d(stripped), "wtxid": sha256d(whole), "size": len(whole), "stripped_size": len(stripped)}


def parse_mempool(data):
    """Version 1 in clear; version 2 with its key after the version, every later byte
    XORed with key[offset % len(key)] by its absolute offset in the file."""
    head = Reader(data)
    (version,) = head.take("<Q")
    key = b""
    if version == 2:
        key = head.raw(head.compact())
    elif version != 1:
        raise ValueError("version %d" % version)
    body_offset = head.pos
    plain = bytearray(data)
    if key:
        for i in range(body_offset, len(plain)):
            plain[i] ^= key[i % len(key)]
    rd = Reader(bytes(plain), body_offset)
    (count,) = rd.take("<Q")
    records = []
    for _ in range(count):
        tx = parse_tx(rd)
        time, delta = rd.take("<qq")
        records.append({"tx": tx, "time": time, "delta": delta})
    deltas = []
    for _ in range(rd.compact()):
        txid = rd.raw(32)
        deltas.append((txid, rd.take("<q")[0]))
    unbroadcast = [rd.raw(32) for _ in range(rd.compact())]
    rd.end()
    return {"version": version, "key": key, "body_offset": body_offset, "count": count,
            "records": records, "deltas": deltas, "unbroadcast": unbroadcast}


def read_mempool(path):
    with open(path, "rb") as f:
        return parse_mempool(f.read())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        if data[:8] in (struct.pack("<Q", 1), struct.pack("<Q", 2)):
            m = parse_mempool(data)
            print("%s: mempool version %d, key %s, %d records, %d deltas, %d unbroadcast"
                  % (path, m["version"], m["key"].hex(), len(m["records"]), len(m["deltas"]), len(m["unbroadcast"])))
            for r in m["records"]:
                print("  %s time %d delta %d" % (r["tx"]["txid"][::-1].hex(), r["time"], r["delta"]))
        else:
            f = parse_fee_estimates(data)
            print("%s: fee estimates %d bytes, versions %d/%d, best %d, span %s, %d buckets"
                  % (path, f["size"], f["required"], f["writer"], f["best"], f["span"], len(f["buckets"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
