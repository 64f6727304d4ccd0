#!/usr/bin/env python3
"""An independent model of the fee estimator, checked against the C++ code.

Usage: fee_estimator_model.py PROBE [SEED]
PROBE replays pool and block events from stdin through a real estimator and prints its
raw and smart answers (see its source). This script draws a seeded stream of blocks up to
40 past a leap of 1,550 heights (the spans reach 2,016 without that many blocks), keeps
its own statistics, and compares at checkpoints every field of every answer
exactly, then the written fee_estimates.dat field by field (node_file_reader.py), then
a second run that starts from that file.

Every operation runs in the estimator's order on IEEE doubles, so exact equality holds.
Sums of doubles are explicit loops (never sum(), whose rounding may differ).
"""
import bisect
import math
import os
import random
import subprocess
import sys
import tempfile

from node_file_reader import read_fee_estimates

MASK32 = 0xFFFFFFFF
CLIENT_VERSION = 280303
FILE_VERSION = 149900
ESTIMATE_LIMIT = 2.0**63

# name, periods, decay, scale, sufficient-data value
HORIZONS = {
    0: ("short", 12, 0.962, 1, 0.5),
    1: ("medium", 24, 0.9952, 2, 0.1),
    2: ("long", 42, 0.99931, 24, 0.1),
}


def signed32(v):
    v &= MASK32
    return v - (1 << 32) if v & 0x80000000 else v


def default_buckets():
    out = []
    b = 1000.0
    while b <= 1e7:
        out.append(b)
        b *= 1.05
    out.append(1e99)
    return out


def feerate(fee, vsize):
    """The integer rate per 1000 virtual bytes, truncated toward zero, as a double."""
    if vsize == 0:
        return 0.0
    q = abs(fee) * 1000 // vsize
    return float(q if fee >= 0 else -q)


def llround(x):
    f = math.floor(abs(x))
    r = f + 1 if abs(x) - f >= 0.5 else f
    return int(r if x >= 0 else -r)


def to_rate(estimate):
    if estimate < 0 or not estimate < ESTIMATE_LIMIT:
        return 0
    return llround(estimate)


def default_result():
    # pass (6), fail (6), decay, scale; a range starts at -1, -1, 0, 0, 0, 0.
    return [-1.0, -1.0, 0.0, 0.0, 0.0, 0.0, -1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0]


class Stats:
    def __init__(self, est, periods, decay, scale):
        self.est = est
        nb = len(est.buckets)
        self.decay, self.scale = decay, scale
        self.conf = [[0.0] * nb for _ in range(periods)]
        self.fail = [[0.0] * nb for _ in range(periods)]
        self.txc = [0.0] * nb
        self.fsum = [0.0] * nb
        self.reset_counters()

    def reset_counters(self):
        nb = len(self.est.buckets)
        self.unconf = [[0] * nb for _ in range(self.max_confirms())]
        self.old = [0] * nb
        self.waiting = None

    def max_confirms(self):
        return self.scale * len(self.conf)

    def track(self, height, rate):
        b = self.est.bucket_of(rate)
        self.unconf[height % len(self.unconf)][b] += 1
        return b

    def record(self, blocks, rate):
        b = self.est.bucket_of(rate)
        periods = ((blocks + self.scale - 1) & MASK32) // self.scale
        for p in range(periods - 1, len(self.conf)):
            self.conf[p][b] += 1.0
        self.txc[b] += 1.0
        self.fsum[b] += rate

    def clear_slot(self, height):
        s = height % len(self.unconf)
        row = self.unconf[s]
        for b in range(len(row)):
            self.old[b] += row[b]
            row[b] = 0

    def decay_all(self):
        mul = float(self.decay).__mul__
        self.conf = [list(map(mul, row)) for row in self.conf]
        self.fail = [list(map(mul, row)) for row in self.fail]
        self.fsum = list(map(mul, self.fsum))
        self.txc = list(map(mul, self.txc))

    def remove(self, entry, best, b, for_block):
        ago = 0 if best == 0 else signed32(best - entry)
        if ago < 0:
            return
        slots = len(self.unconf)
        if ago >= slots:
            if self.old[b] > 0:
                self.old[b] -= 1
        else:
            s = entry % slots
            if self.unconf[s][b] > 0:
                self.unconf[s][b] -= 1
        if not for_block and ago >= self.scale:
            for p in range(min(ago // self.scale, len(self.fail))):
                self.fail[p][b] += 1.0

    def still_waiting(self, target, best, b):
        """Tracked transactions of bucket b that entered at least target blocks before best."""
        if self.waiting is None or self.waiting[0] != best:
            # Per bucket, suffix sums over the waited blocks (integers: the order is free).
            mc, slots, nb = self.max_confirms(), len(self.unconf), len(self.est.buckets)
            table = [[0] * (mc + 1) for _ in range(nb)]
            for w in range(mc - 1, -1, -1):
                row = self.unconf[((best - w) & MASK32) % slots]
                for j in range(nb):
                    table[j][w] = table[j][w + 1] + row[j]
            self.waiting = (best, table)
        t = min(target, self.max_confirms())
        return self.waiting[1][b][t] + self.old[b]

    def median(self, target, sufficient, threshold, best):
        buckets = self.est.buckets
        period = ((target + self.scale - 1) & MASK32) // self.scale
        conf_row, fail_row = self.conf[period - 1], self.fail[period - 1]
        top = len(buckets) - 1
        n_conf = total = failed = 0.0
        extra = 0
        partial = 0.0
        near = best_near = far = best_far = top
        found, passing, new_range = False, True, True
        pass_r = [-1.0, -1.0, 0.0, 0.0, 0.0, 0.0]
        fail_r = [-1.0, -1.0, 0.0, 0.0, 0.0, 0.0]

        def rng(a, b):
            lo, hi = min(a, b), max(a, b)
            return [buckets[lo - 1] if lo > 0 else 0.0, buckets[hi], n_conf, total, float(extra), failed]

        for b in range(top, -1, -1):
            if new_range:
                near = b
                new_range = False
            far = b
            n_conf += conf_row[b]
            partial += self.txc[b]
            total += self.txc[b]
            failed += fail_row[b]
            extra += self.still_waiting(target, best, b)
            if partial < sufficient / (1 - self.decay):
                continue
            partial = 0.0
            pct = n_conf / (total + failed + extra)
            if pct < threshold:
                if passing:
                    fail_r = rng(near, far)
                    passing = False
                continue
            fail_r = [-1.0, -1.0, 0.0, 0.0, 0.0, 0.0]
            found, passing = True, True
            pass_r[2:] = [n_conf, total, float(extra), failed]
            n_conf = total = failed = 0.0
            extra = 0
            best_near, best_far = near, far
            new_range = True

        median = -1.0
        lo, hi = min(best_near, best_far), max(best_near, best_far)
        tx_sum = 0.0
        for j in range(lo, hi + 1):
            tx_sum += self.txc[j]
        if found and tx_sum != 0:
            tx_sum = tx_sum / 2
            for j in range(lo, hi + 1):
                if self.txc[j] < tx_sum:
                    tx_sum -= self.txc[j]
                else:
                    median = self.fsum[j] / self.txc[j]
                    break
            pass_r[0] = buckets[lo - 1] if lo > 0 else 0.0
            pass_r[1] = buckets[hi]
        if passing and not new_range:
            fail_r = rng(near, far)
        return median, pass_r + fail_r + [self.decay, self.scale]


class Estimator:
    def __init__(self, loaded=None):
        self.best = self.first = self.hfirst = self.hbest = 0
        self.tracked = {}
        self.memo = {}
        if loaded is None:
            self.set_buckets(default_buckets())
            self.stats = {h: Stats(self, p, d, s) for h, (_, p, d, s, _) in HORIZONS.items()}
            return
        self.set_buckets(loaded["buckets"])
        self.best, self.hfirst, self.hbest = loaded["best"], loaded["span"][0], loaded["span"][1]
        self.stats = {}
        for h in (1, 0, 2):
            f = loaded["stats"][h]
            st = Stats(self, len(f["conf"]), f["decay"], f["scale"])
            st.conf, st.fail, st.txc, st.fsum = f["conf"], f["fail"], f["txc"], f["fsum"]
            st.reset_counters()
            self.stats[h] = st

    def set_buckets(self, buckets):
        self.buckets = list(buckets)
        index = {}
        for i, b in enumerate(self.buckets):
            index[b] = i
        self.keys = sorted(index)
        self.index = [index[k] for k in self.keys]

    def bucket_of(self, rate):
        i = bisect.bisect_left(self.keys, rate)
        return self.index[min(i, len(self.keys) - 1)]

    def changed(self):
        self.memo = {}
        for st in self.stats.values():
            st.waiting = None

    def add(self, txid, fee, vsize, height, flags):
        self.changed()
        if txid in self.tracked or height != self.best or flags:
            return
        r = feerate(fee, vsize)
        b = self.stats[1].track(height, r)
        assert self.stats[0].track(height, r) == b and self.stats[2].track(height, r) == b
        self.tracked[txid] = (height, b)

    def _remove(self, txid, for_block):
        if txid not in self.tracked:
            return False
        entry, b = self.tracked.pop(txid)
        for h in (1, 0, 2):
            self.stats[h].remove(entry, self.best, b, for_block)
        return True

    def remove(self, txid):
        self.changed()
        self._remove(txid, False)

    def block(self, height, txs):
        self.changed()
        if height <= self.best:
            return
        self.best = height
        for h in (1, 0, 2):
            self.stats[h].clear_slot(height)
        for h in (1, 0, 2):
            self.stats[h].decay_all()
        counted = 0
        for txid, fee, vsize, entry in txs:
            if not self._remove(txid, True):
                continue
            blocks = signed32(height - entry)
            if blocks <= 0:
                continue
            r = feerate(fee, vsize)
            for h in (1, 0, 2):
                self.stats[h].record(blocks, r)
            counted += 1
        if self.first == 0 and counted > 0:
            self.first = self.best

    def flush_unconfirmed(self):
        self.changed()
        for txid in sorted(self.tracked):
            self._remove(txid, False)

    def block_span(self):
        return 0 if self.first == 0 else self.best - self.first

    def historical_span(self):
        if self.hfirst == 0:
            return 0
        if ((self.best - self.hbest) & MASK32) > 6 * 1008:
            return 0
        return self.hbest - self.hfirst

    def max_usable(self):
        return min(self.stats[2].max_confirms(), max(self.block_span(), self.historical_span()) // 2)

    def median(self, h, target, threshold):
        key = (h, target, threshold)
        if key not in self.memo:
            self.memo[key] = self.stats[h].median(target, HORIZONS[h][4], threshold, self.best)
        m, r = self.memo[key]
        return m, list(r)

    def raw(self, target, threshold, h):
        result = default_result()
        if target <= 0 or target > self.stats[h].max_confirms() or threshold > 1:
            return 0, result
        m, result = self.median(h, target, threshold)
        return to_rate(m), result

    def combined(self, target, threshold, check_shorter, result):
        """(estimate, result) where result is the caller's scratch, maybe replaced."""
        short, med, long_ = (self.stats[h].max_confirms() for h in (0, 1, 2))
        if target < 1 or target > long_:
            return -1.0, result
        h = 0 if target <= short else 1 if target <= med else 2
        estimate, result = self.median(h, target, threshold)
        if check_shorter:
            if target > med:
                m, r = self.median(1, med, threshold)
                if m > 0 and (estimate == -1 or m < estimate):
                    estimate, result = m, r
            if target > short:
                s, r = self.median(0, short, threshold)
                if s > 0 and (estimate == -1 or s < estimate):
                    estimate, result = s, r
        return estimate, result

    def conservative(self, double_target, result):
        estimate = -1.0
        if double_target <= self.stats[0].max_confirms():
            estimate, result = self.median(1, double_target, 0.95)
        if double_target <= self.stats[1].max_confirms():
            l, r = self.median(2, double_target, 0.95)
            if l > estimate:
                estimate, result = l, r
        return estimate, result

    def smart(self, target, conservative):
        """(rate, reason, desired, returned, estimation)."""
        calc = [0, target, target, default_result()]
        if target <= 0 or target > self.stats[2].max_confirms():
            return (0, *calc)
        if target == 1:
            target = 2
        target = min(target, self.max_usable())
        calc[2] = target
        if target <= 1:
            return (0, *calc)
        scratch = default_result()
        half, scratch = self.combined(target // 2, 0.6, True, scratch)
        calc[0], calc[3] = 1, list(scratch)
        estimate = half
        actual, scratch = self.combined(target, 0.85, True, scratch)
        if actual > estimate:
            estimate, calc[0], calc[3] = actual, 2, list(scratch)
        double, scratch = self.combined(2 * target, 0.95, not conservative, scratch)
        if double > estimate:
            estimate, calc[0], calc[3] = double, 3, list(scratch)
        if conservative or estimate == -1:
            cons, scratch = self.conservative(2 * target, scratch)
            if cons > estimate:
                estimate, calc[0], calc[3] = cons, 4, list(scratch)
        return (to_rate(estimate), *calc)

    def written_span(self):
        if self.block_span() > self.historical_span() // 2:
            return (self.first, self.best)
        return (self.hfirst, self.hbest)


class Stream:
    """Draws events, applies them to the model and keeps the expected answers."""

    def __init__(self, rng, est, height, next_id):
        self.rng, self.est = rng, est
        self.height, self.next_id = height, next_id
        self.pool = {}  # id -> (fee, vsize, entry height)
        self.lines, self.expected = [], []

    def add(self, txid, fee, vsize, height, flags):
        self.lines.append("tx %d %d %d %d %d" % (txid, fee, vsize, height, flags))
        self.est.add(txid, fee, vsize, height, flags)

    def remove(self, txid):
        self.lines.append("rm %d" % txid)
        self.est.remove(txid)

    def block(self, height, txs):
        self.lines.append("blk %d %d%s" % (height, len(txs), "".join(" %d %d %d %d" % t for t in txs)))
        self.est.block(height, txs)

    def draw_tx(self):
        rng = self.rng
        vsize = rng.randint(100, 2000)
        kind = rng.random()
        if kind < 0.05:
            fee = vsize * rng.randint(10**4, 10**6)  # above the last finite boundary
        elif kind < 0.10:
            vsize = 1000
            fee = rng.choice([1000, 1050, 999, 1001, 10**7, 10**7 + 1, 0, 1])  # at and around boundaries
        else:
            fee = int(1.05 ** rng.uniform(-8, 192) * 1000 * vsize / 1000)
        return fee, vsize

    def new_txs(self):
        rng = self.rng
        for _ in range(rng.randint(0, 10)):
            txid = self.next_id
            self.next_id += 1
            fee, vsize = self.draw_tx()
            entry = self.height
            if rng.random() < 0.04:
                entry = max(0, self.height + rng.choice([-1, 1]))  # not level with the estimator
            flags = 0
            if rng.random() < 0.08:
                flags = 1 << rng.randrange(4)  # bypassed limits, package, not current, pool parents
            self.add(txid, fee, vsize, entry, flags)
            self.pool[txid] = (fee, vsize, entry)
        if self.pool and rng.random() < 0.05:
            txid = rng.choice(sorted(self.pool))
            fee, vsize, _ = self.pool[txid]
            self.add(txid, fee, vsize, self.height, 0)  # a second addition of the same txid

    def removals(self):
        rng = self.rng
        for txid in sorted(self.pool):
            age = self.height - self.pool[txid][2]
            if rng.random() < 0.004 or age > 300 + rng.randrange(100):
                self.remove(txid)
                del self.pool[txid]
        if rng.random() < 0.02:
            self.remove(10**9 + rng.randrange(1000))  # never seen

    def confirmations(self, height):
        rng = self.rng
        txs = []
        for txid in sorted(self.pool):
            fee, vsize, entry = self.pool[txid]
            rate = feerate(fee, vsize)
            p = min(0.97, max(0.01, (math.log10(max(rate, 1.0)) - 2.9) / 4.0)) ** 2
            if rng.random() < p:
                if rng.random() < 0.01:
                    entry = height + rng.choice([0, 3])  # confirmed at or before its entry
                txs.append((txid, fee, vsize, entry))
                del self.pool[txid]
        if rng.random() < 0.05:
            txs.append((2 * 10**9 + rng.randrange(1000), 5000, 250, height - 1))  # never tracked
        rng.shuffle(txs)
        return txs

    def leap(self, heights):
        """A block far above the last, as after a node's time away: the pool's waits span it."""
        self.height += heights
        self.block(self.height, self.confirmations(self.height))

    def step(self):
        rng = self.rng
        self.new_txs()
        self.removals()
        if rng.random() < 0.01 and self.height > 0:
            same = [t for t in self.confirmations(self.height)][:3]
            self.block(self.height, same)  # a block at the height already seen
        self.height += 2 if rng.random() < 0.005 else 1
        self.block(self.height, self.confirmations(self.height))

    def checkpoint(self):
        est = self.est
        for h in (0, 1, 2):
            for target in (1, 2, 12, 13, 48, 49, 1008):
                for threshold in (0.6, 0.85, 0.95, 1.0, 1.0000001):
                    self.lines.append("raw %d %s %d" % (target, threshold.hex(), h))
                    rate, result = est.raw(target, threshold, h)
                    self.expected.append(("raw", [rate] + result, self.lines[-1]))
        for conservative in (0, 1):
            for target in range(-1, 1010):
                self.lines.append("smart %d %d" % (target, conservative))
                rate, reason, desired, returned, result = est.smart(target, bool(conservative))
                self.expected.append(("smart", [rate, reason, desired, returned] + result, self.lines[-1]))


def parse_answer(line):
    parts = line.split()
    kind, rest = parts[0], parts[1:]
    ints = 1 if kind == "raw" else 4
    values = [int(v) for v in rest[:ints]]
    values += [float.fromhex(v) for v in rest[ints:-1]] + [int(rest[-1])]
    return kind, values


def run_probe(probe, path, stream):
    out = subprocess.run([probe, path], input="\n".join(stream.lines) + "\n", capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit("probe failed (%d): %s" % (out.returncode, out.stderr))
    answers = out.stdout.splitlines()
    errors = 0
    if len(answers) != len(stream.expected):
        print("answer count %d, expected %d" % (len(answers), len(stream.expected)))
        return 1
    for got_line, (kind, want, query) in zip(answers, stream.expected):
        got_kind, got = parse_answer(got_line)
        if got_kind != kind or got != want:
            errors += 1
            if errors <= 10:
                print("%s\n  probe: %s\n  model: %s" % (query, got, want))
    return errors


def compare_file(path, est, label):
    f = read_fee_estimates(path)
    want_stats = {h: est.stats[h] for h in (0, 1, 2)}
    problems = []
    n_periods = [len(want_stats[h].conf) for h in (1, 0, 2)]
    if n_periods == [24, 12, 42] and len(est.buckets) == 190 and f["size"] != 247985:
        problems.append("size %d" % f["size"])
    if (f["required"], f["writer"]) != (FILE_VERSION, CLIENT_VERSION):
        problems.append("versions %s" % ((f["required"], f["writer"]),))
    if f["best"] != est.best or f["span"] != est.written_span():
        problems.append("heights %s %s, model %s %s" % (f["best"], f["span"], est.best, est.written_span()))
    if f["buckets"] != est.buckets:
        problems.append("boundaries")
    for h in (0, 1, 2):
        st, got = want_stats[h], f["stats"][h]
        for name, want in (("decay", st.decay), ("scale", st.scale), ("fsum", st.fsum), ("txc", st.txc),
                           ("conf", st.conf), ("fail", st.fail)):
            if got[name] != want:
                problems.append("%s %s" % (HORIZONS[h][0], name))
    if f["rest"] != 0:
        problems.append("%d bytes after the long horizon" % f["rest"])
    for p in problems:
        print("%s file: %s" % (label, p))
    return f, len(problems)


WANTED_SPANS = [1, 3, 20, 2016]


def first_run(rng, checkpoint):
    """A stream from nothing through spans of 1, 3, 20 and 2,016 blocks, with checkpoint(stream)
    called fresh and as each span is first reached; (the stream, the spans seen). The leap comes
    once transactions have waited out their removal age (300 to 400 blocks), so that every wait
    the stream makes is in the tables by then."""
    est = Estimator()
    stream = Stream(rng, est, 0, 1)
    checkpoint(stream)  # fresh: no block, no data
    spans_seen = []
    leapt = False
    after_leap = 0
    while after_leap < 40:
        stream.step()
        after_leap += leapt
        span = est.block_span()
        if not leapt and span >= 450:
            stream.leap(1550)
            leapt = True
            span = est.block_span()
        if len(spans_seen) < len(WANTED_SPANS) and span >= WANTED_SPANS[len(spans_seen)]:
            spans_seen.append(span)
            checkpoint(stream)
    return stream, spans_seen


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    probe = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 27
    rng = random.Random(seed)
    errors = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fee_estimates.dat")

        stream, spans_seen = first_run(rng, Stream.checkpoint)
        est = stream.est
        stream.lines.append("flush")
        est.flush_unconfirmed()
        stream.lines.append("save")
        errors += run_probe(probe, path, stream)
        loaded, bad = compare_file(path, est, "first")
        errors += bad

        # Second run: a fresh estimator reads the file; the loaded span answers until this
        # run's own span passes half of it.
        est = Estimator(loaded)
        stream = Stream(rng, est, est.best, stream.next_id)
        stream.checkpoint()
        for _ in range(30):
            stream.step()
        stream.lines.append("save")
        errors += run_probe(probe, path, stream)
        second, bad = compare_file(path, est, "second")
        errors += bad
        if second["span"] != loaded["span"]:
            print("second file: span %s, loaded %s" % (second["span"], loaded["span"]))
            errors += 1
        if spans_seen != WANTED_SPANS:
            print("checkpoints missed: spans %s" % sorted(spans_seen))
            errors += 1
    print("%d passed, %d failed" % (1 if errors == 0 else 0, 1 if errors else 0))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
