#!/usr/bin/env python3
"""A regtest node end to end against the estimator model and the file readers.

Usage: node_files_model.py PROBE
PROBE runs a node whose pool fills through acceptance and whose blocks come from the
block assembler (see its source). This script replays the estimator events the node's
listener recorded through the model of fee_estimator_model.py, compares each of the
node estimator's answers exactly, then reads the files the node wrote: fee_estimates.dat
against the model's tables and heights, and both mempool dumps against the pool's listing.
"""
import os
import subprocess
import sys
import tempfile

from fee_estimator_model import Estimator, compare_file, parse_answer
from node_file_reader import read_mempool


class Run:
    def __init__(self):
        self.errors = 0

    def fail(self, text):
        self.errors += 1
        if self.errors <= 20:
            print(text)


def replay(run, lines, est, tmp):
    """Applies the events; checks answers and the estimates file. Returns the dump sections."""
    dumps = []
    answered = 0
    i = 0
    while i < len(lines):
        parts = lines[i].split()
        kind = parts[0]
        if kind == "tx":
            est.add(*map(int, parts[1:6]))
        elif kind == "rm":
            est.remove(int(parts[1]))
        elif kind == "blk":
            height, n = int(parts[1]), int(parts[2])
            nums = list(map(int, parts[3:]))
            est.block(height, [tuple(nums[4 * k:4 * k + 4]) for k in range(n)])
        elif kind == "ask":
            i += 1
            got_kind, got = parse_answer(lines[i])
            if parts[1] == "raw":
                rate, result = est.raw(int(parts[2]), float.fromhex(parts[3]), int(parts[4]))
                want = [rate] + result
            else:
                rate, reason, desired, returned, result = est.smart(int(parts[2]), parts[3] == "1")
                want = [rate, reason, desired, returned] + result
            if got_kind != parts[1] or got != want:
                run.fail("%s\n  node:  %s\n  model: %s" % (lines[i - 1], got, want))
            if want[0] > 0:
                answered += 1
        elif kind == "estimates":
            _, bad = compare_file(os.path.join(tmp, "fee_estimates.dat"), est, "node")
            run.errors += bad
        elif kind == "dump":
            dumps.append({"version": int(parts[1]), "file": parts[2], "rec": [], "delta": [], "unbroadcast": []})
        elif kind in ("rec", "delta", "unbroadcast"):
            dumps[-1][kind].append(parts[1:])
        else:
            run.fail("unknown line: %s" % lines[i])
        i += 1
    if answered == 0:
        run.fail("the node's estimator never gave a rate: the stream teaches nothing")
    return dumps


def check_dump(run, dump, tmp):
    path = os.path.join(tmp, dump["file"])
    with open(path, "rb") as f:
        data = f.read()
    m = read_mempool(path)
    label = dump["file"]
    if m["version"] != dump["version"]:
        run.fail("%s: version %d" % (label, m["version"]))
    if dump["version"] == 2:
        # An eight-byte key after the version; the count starts at offset 17, under key[1].
        if data[8] != 8 or len(m["key"]) != 8 or m["body_offset"] != 17:
            run.fail("%s: key layout %d %s %d" % (label, data[8], m["key"].hex(), m["body_offset"]))
        elif data[17] != (m["count"] & 0xFF) ^ m["key"][1]:
            run.fail("%s: byte 17 is not the count's first byte under key[1]" % label)
    elif m["body_offset"] != 8 or m["key"]:
        run.fail("%s: not in clear after the version" % label)
    want = [(bytes.fromhex(t), bytes.fromhex(w), int(time), int(delta)) for t, w, time, delta in dump["rec"]]
    got = [(r["tx"]["txid"], r["tx"]["wtxid"], r["time"], r["delta"]) for r in m["records"]]
    if not want:
        run.fail("%s: the pool was empty" % label)
    if got != want:
        run.fail("%s: records differ from the pool's listing (%d, listing %d)" % (label, len(got), len(want)))
    # The map holds the prioritisations of transactions outside the pool, in txid order.
    in_pool = {w[0] for w in want}
    outside = sorted((bytes.fromhex(t), int(d)) for t, d in dump["delta"] if bytes.fromhex(t) not in in_pool)
    if not outside or len(outside) == len(dump["delta"]):
        run.fail("%s: the node should prioritise inside and outside its pool" % label)
    if m["deltas"] != outside:
        run.fail("%s: delta map %s, want %s" % (label, m["deltas"], outside))
    want_unbroadcast = sorted(bytes.fromhex(t) for (t,) in dump["unbroadcast"])
    if not want_unbroadcast or m["unbroadcast"] != want_unbroadcast:
        run.fail("%s: unbroadcast set %d entries, want %d in order" % (label, len(m["unbroadcast"]), len(want_unbroadcast)))
    return got


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run = Run()
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([sys.argv[1], tmp], capture_output=True, text=True, check=False)
        if out.returncode != 0:
            sys.exit("probe failed (%d): %s" % (out.returncode, out.stderr))
        dumps = replay(run, out.stdout.splitlines(), Estimator(), tmp)
        if [d["version"] for d in dumps] != [2, 1]:
            run.fail("dumps %s" % [d["version"] for d in dumps])
        else:
            v2, v1 = (check_dump(run, d, tmp) for d in dumps)
            # The older version holds the same transactions, deltas and times.
            if sorted(v2) != sorted(v1):
                run.fail("the two versions hold different records")
    print("%d errors" % run.errors)
    return 1 if run.errors else 0


if __name__ == "__main__":
    sys.exit(main())
