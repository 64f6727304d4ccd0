#!/usr/bin/env python3
"""A brute-force mini-miner, checked against the C++ one.

Usage: mini_miner_model.py PROBE [SEED]
Draws seeded random clusters of 2-12 transactions (random links, fees, sizes, deltas,
requests of outputs already spent in the pool), has PROBE build each pool and answer
(see its source), and recomputes every answer by simulation: each round sums every live
transaction's remaining ancestors afresh, takes the best by the lower of its own and its
package's rate (then the smaller size, then the txid), and mines that package while it
pays the target. Bump fees and total bump fees must be equal exactly, and a second call
must answer nothing.
"""
import random
import subprocess
import sys

ROUNDS = 400
TARGETS = (1000, 1234, 5000, 20000, 100000)


def get_fee(rate, size):
    """A rate's fee for size vbytes: the exact ceiling, and never 0 for a positive rate."""
    fee = -(-rate * size // 1000)
    if fee == 0 and size != 0 and rate > 0:
        fee = 1
    return fee


def draw_round(rng, round_no):
    """The probe's lines for one pool and its question."""
    lines = ["pool"]
    unspent, outputs = [], []
    # A third of the pools pay whole multiples of the target rate on their own size (40
    # bytes and 41 per input, 42 more with the padding), so that rates tie with each other
    # and with the target.
    coarse = round_no % 3 == 0
    target = rng.choice(TARGETS)
    count = rng.randint(2, 12)
    for i in range(count):
        ins = []
        for k in range(rng.randint(1, 3)):
            if unspent and ((i > 0 and k == 0) or rng.random() < 0.5):
                ins.append(unspent.pop(rng.randrange(len(unspent))))
            else:
                ins.append("c%d" % (round_no * 100 + i * 4 + k + 1))
        delta = rng.randint(-10000, 10000) if rng.random() < 0.25 and not coarse else 0
        pad = rng.choice((0, 41)) if coarse else rng.randrange(400)
        size = 40 + 41 * len(ins) + (42 if pad else 0)
        fee = rng.choice((0, 1, 1, 2)) * target * size // 1000 if coarse else rng.randrange(30000)
        lines.append("tx %d %d %d %s" % (fee, pad, delta, " ".join(ins)))
        for n in range(3):
            unspent.append("%d:%d" % (i, n))
            outputs.append("%d:%d" % (i, n))
    request = [rng.choice(outputs) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.5:
        request.append(request[0])
    if rng.random() < 0.5:
        request.append("c999999")
    lines.append("ask %d %s" % (target, " ".join(request)))
    return lines


class Cluster:
    def __init__(self, tx_lines, probe_lines):
        self.fee, self.size, self.txid, self.parents, self.children, self.spender = {}, {}, {}, {}, {}, {}
        for k, (mine, theirs) in enumerate(zip(tx_lines, probe_lines)):
            _, kk, txid, vsize, fee = theirs.split()
            assert int(kk) == k
            self.txid[k], self.size[k], self.fee[k] = bytes.fromhex(txid), int(vsize), int(fee)
            self.parents[k], self.children[k] = set(), set()
            for name in mine.split()[4:]:
                self.spender[name] = k
                if not name.startswith("c"):
                    p = int(name.split(":")[0])
                    self.parents[k].add(p)
                    self.children[p].add(k)

    def closure(self, start, up, within):
        out, todo = {start}, [start]
        while todo:
            x = todo.pop()
            for y in (self.parents if up else self.children)[x]:
                if y in within and y not in out:
                    out.add(y)
                    todo.append(y)
        return out

    def sums(self, members):
        fee = size = 0
        for m in members:
            fee += self.fee[m]
            size += self.size[m]
        return fee, size

    def answer(self, rate, request):
        """(bump fee per outpoint name, total bump fee)."""
        bump = {}
        everyone = set(self.fee)
        replaced = set()
        requested = {}
        for name in request:
            if name.startswith("c"):
                bump[name] = 0
                continue
            requested.setdefault(int(name.split(":")[0]), []).append(name)
            if name in self.spender:
                replaced |= self.closure(self.spender[name], False, everyone)
        for k in [k for k in requested if k in replaced]:
            for name in requested.pop(k):
                bump[name] = 0
        live = everyone - replaced
        mined = set()
        while live:
            best = best_key = None
            for k in sorted(live):
                pf, ps = self.sums(self.closure(k, True, live))
                of, osz = self.fee[k], self.size[k]
                # The lower of the two rates; at equal rates the smaller size.
                own = of * ps < pf * osz or (of * ps == pf * osz and ps < osz)
                f, s = (of, osz) if own else (pf, ps)
                if best is not None:
                    bf, bs = best_key
                    if (f, s) == (bf, bs):
                        better = self.txid[k] < self.txid[best]
                    elif f * bs != bf * s:
                        better = f * bs > bf * s
                    else:
                        better = s < bs
                    if not better:
                        continue
                best, best_key = k, (f, s)
            package = self.closure(best, True, live)
            fee, size = self.sums(package)
            if fee < get_fee(rate, size):
                break
            live -= package
            mined |= package
        together = set()
        for k, names in requested.items():
            value = 0
            if k not in mined:
                anc = self.closure(k, True, live)
                fee, size = self.sums(anc)
                value = max(get_fee(rate, size) - fee, get_fee(rate, self.size[k]) - self.fee[k])
                together |= anc
            for name in names:
                bump[name] = value
        fee, size = self.sums(together)
        return bump, get_fee(rate, size) - fee


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) == 3 else 27)
    rounds = [draw_round(rng, r) for r in range(ROUNDS)]
    stdin = "\n".join(line for lines in rounds for line in lines) + "\n"
    out = subprocess.run([sys.argv[1]], input=stdin, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit("probe failed (%d): %s" % (out.returncode, out.stderr))
    answers = out.stdout.splitlines()
    pos = errors = 0
    for r, lines in enumerate(rounds):
        tx_lines = [l for l in lines if l.startswith("tx ")]
        probe_tx = answers[pos:pos + len(tx_lines)]
        pos += len(tx_lines)
        got_bump = {}
        while answers[pos].startswith("bump "):
            _, name, fee = answers[pos].split()
            got_bump[name] = int(fee)
            pos += 1
        again = answers[pos]
        total = answers[pos + 1]
        pos += 2
        ask = lines[-1].split()
        want_bump, want_total = Cluster(tx_lines, probe_tx).answer(int(ask[1]), ask[2:])
        problems = []
        if got_bump != want_bump:
            problems.append("bump fees %s, model %s" % (got_bump, want_bump))
        if again != "again 0":
            problems.append("a second call answered: %s" % again)
        if total != "total %d" % want_total:
            problems.append("%s, model %d" % (total, want_total))
        if problems:
            errors += 1
            if errors <= 10:
                print("round %d:\n  %s\n  %s" % (r, "\n  ".join(lines), "\n  ".join(problems)))
    if pos != len(answers):
        print("%d lines after the last answer" % (len(answers) - pos))
        errors += 1
    print("%d rounds, %d differ" % (ROUNDS, errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
