#!/usr/bin/env python3
"""The pool commands of rpc_probe against a model of the transactions the probe put in the pool.

Usage: rpc_pool_model.py PROBE

The probe makes about 60 transactions on the reference chain's coins (chains of 2 to 25, a
child of two parents, a transaction spending two outputs of one parent, a fan-out with a
grandchild, signalling and final sequences, unrelated ones of equal fee), accepts them to its
pool and lists their hex. The model reads each transaction itself, takes the confirmed coins'
values from `gettxout` without the pool, and computes every entry: weight and virtual size
(segwit spends and outputs only, so the signature-operation cost never decides it), base and
modified fee, parents, children, ancestor and descendant counts, sizes and fees, the
replaceability, the listing order and the sequence number; it checks the views, the summary
and the relatives after prioritisation and after a block removes some entries, and reads
mempool.dat back after `savemempool`.
"""
import functools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_file_reader import Reader, parse_tx, read_mempool  # noqa: E402
from rpc_chain_model import amount, hexid  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402

TIP_HEIGHT = 320
SIGNALS = 0xFFFFFFFD
ENTRY_KEYS = ["vsize", "weight", "time", "height", "descendantcount", "descendantsize", "ancestorcount", "ancestorsize",
              "wtxid", "fees", "depends", "spentby", "vip125-replaceable", "unbroadcast"]


def fixture():
    """The specs of probe_pool_add, in the order the probe makes them; an input [i, n] spends
    output n of the i-th, [-1, 0] a fresh confirmed coin."""
    specs = []

    def add(ins, out=1, fee=1000, **extra):
        specs.append(dict({"in": ins, "out": out, "fee": fee}, **extra))
        return len(specs) - 1

    fresh = [-1, 0]
    # Chains of 2, 3, 5 and 25, fees varying along each chain.
    for length in (2, 3, 5, 25):
        prev = add([fresh], fee=700 + 13 * length)
        for k in range(1, length):
            prev = add([[prev, 0]], fee=400 + 97 * ((k * 7 + length) % 11))
    # A child of two parents.
    p1, p2 = add([fresh], fee=2000), add([fresh], fee=500)
    add([[p1, 0], [p2, 0]], fee=3000)
    # Two outputs of one parent spent by one transaction.
    q = add([fresh], out=2, fee=900)
    add([[q, 0], [q, 1]], fee=1500)
    # A fan-out of four, a grandchild spending two of its children.
    fan = add([fresh], out=4, fee=5000)
    kids = [add([[fan, n]], fee=600 + 200 * n) for n in range(4)]
    add([[kids[1], 0], [kids[2], 0]], fee=1200)
    # Signalling, then final sequences below it; a lone non-signalling sequence.
    s1 = add([fresh], fee=1100, seq=SIGNALS)
    s2 = add([[s1, 0]], fee=1100, seq=0xFFFFFFFE)
    add([[s2, 0]], fee=1100)
    add([fresh], fee=1100, seq=0xFFFFFFFE)
    # Unrelated transactions of the same shape and fee: the listing breaks their ties by txid.
    for _ in range(8):
        add([fresh], fee=1000)
    # The unbroadcast one.
    add([fresh], fee=800, unbroadcast=True)
    return specs


class PoolModel:
    def __init__(self, txs, coin_value, entry_time):
        self.txs = {}        # txid bytes -> parsed transaction, every one the probe made
        self.order_made = []
        for raw in txs:
            tx = parse_tx(Reader(bytes.fromhex(raw)))
            tx["hex"] = raw
            self.txs[tx["txid"]] = tx
            self.order_made.append(tx["txid"])
        self.pool = set(self.txs)
        self.deltas = {}
        self.unbroadcast = set()
        self.entry_time = entry_time
        self.coin_value = coin_value
        self.sequence = 1 + len(txs)

    # Per transaction ------------------------------------------------------------------

    def weight(self, t):
        tx = self.txs[t]
        return tx["stripped_size"] * 3 + tx["size"]

    def vsize(self, t):
        return (self.weight(t) + 3) // 4

    def input_value(self, prev, n):
        if prev in self.txs:
            return self.txs[prev]["vout"][n][0]
        return self.coin_value(prev, n)

    def fee(self, t):
        tx = self.txs[t]
        return sum(self.input_value(prev, n) for prev, n, _, _ in tx["vin"]) - sum(v for v, _ in tx["vout"])

    def modified(self, t):
        return self.fee(t) + self.deltas.get(t, 0)

    def parents(self, t):
        return {prev for prev, _, _, _ in self.txs[t]["vin"] if prev in self.pool}

    def children(self, t):
        return {c for c in self.pool if t in self.parents(c)}

    def closure(self, t, step):
        seen, todo = set(), [t]
        while todo:
            for r in step(todo.pop()):
                if r not in seen:
                    seen.add(r)
                    todo.append(r)
        return seen

    def ancestors(self, t):
        return self.closure(t, self.parents)

    def descendants(self, t):
        return self.closure(t, self.children)

    def replaceable(self, t):
        return any(seq <= SIGNALS for u in {t} | self.ancestors(t) for _, _, _, seq in self.txs[u]["vin"])

    def entry(self, t):
        anc, desc = self.ancestors(t), self.descendants(t)
        return {
            "vsize": self.vsize(t), "weight": self.weight(t), "time": self.entry_time, "height": TIP_HEIGHT,
            "descendantcount": len(desc) + 1, "descendantsize": self.vsize(t) + sum(self.vsize(d) for d in desc),
            "ancestorcount": len(anc) + 1, "ancestorsize": self.vsize(t) + sum(self.vsize(a) for a in anc),
            "wtxid": hexid(self.txs[t]["wtxid"]),
            "fees": {"base": amount(self.fee(t)), "modified": amount(self.modified(t)),
                     "ancestor": amount(self.modified(t) + sum(self.modified(a) for a in anc)),
                     "descendant": amount(self.modified(t) + sum(self.modified(d) for d in desc))},
            # Parents by their text, children by their stored bytes.
            "depends": sorted(hexid(p) for p in self.parents(t)),
            "spentby": [hexid(c) for c in sorted(self.children(t))],
            "vip125-replaceable": self.replaceable(t),
            "unbroadcast": t in self.unbroadcast,
        }

    # The pool -------------------------------------------------------------------------

    def listing(self):
        """Ancestor count up; then the higher base fee rate by double products; then the
        larger stored txid."""
        counts = {t: len(self.ancestors(t)) + 1 for t in self.pool}

        def cmp(a, b):
            if counts[a] != counts[b]:
                return -1 if counts[a] < counts[b] else 1
            fa, fb = float(self.fee(a)) * float(self.vsize(b)), float(self.fee(b)) * float(self.vsize(a))
            if fa != fb:
                return -1 if fa > fb else 1
            return -1 if a > b else (1 if a < b else 0)

        return sorted(self.pool, key=functools.cmp_to_key(cmp))

    def confirm(self, txids):
        """A block's transactions leave the pool, one sequence number each, with their deltas
        and their unbroadcast marks."""
        self.pool -= set(txids)
        self.sequence += len(txids)
        for t in txids:
            self.deltas.pop(t, None)
            self.unbroadcast.discard(t)


def check_views(check, probe, model, label, relatives=True):
    verbose = probe.call("getrawmempool", True)
    order = model.listing()
    check.eq(label + " verbose order", list(verbose), [hexid(t) for t in order])
    check.eq(label + " plain order", probe.call("getrawmempool"), [hexid(t) for t in order])
    check.eq(label + " sequence form", probe.call("getrawmempool", False, True),
             {"txids": [hexid(t) for t in order], "mempool_sequence": model.sequence})
    for t in order:
        name = "%s %s" % (label, hexid(t)[:12])
        want = model.entry(t)
        got = verbose.get(hexid(t), {})
        check.eq(name + " keys", list(got), ENTRY_KEYS)
        check.eq(name + " fee keys", list(got.get("fees", {})), ["base", "modified", "ancestor", "descendant"])
        for key in ENTRY_KEYS:
            check.eq(name + " " + key, got.get(key), want[key])
        check.eq(name + " getmempoolentry", probe.call("getmempoolentry", hexid(t)), got)
        for method, rel in (("getmempoolancestors", model.ancestors(t)), ("getmempooldescendants", model.descendants(t))) if relatives else ():
            ordered = [hexid(r) for r in sorted(rel)]
            check.eq(name + " " + method, probe.call(method, hexid(t)), ordered)
            detailed = probe.call(method, hexid(t), True)
            check.eq(name + " " + method + " verbose keys", list(detailed), ordered)
            check.eq(name + " " + method + " verbose", detailed, {r: verbose[r] for r in ordered})

    info = probe.call("getmempoolinfo")
    check.eq(label + " info keys", list(info), ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee",
                                                "minrelaytxfee", "incrementalrelayfee", "unbroadcastcount", "fullrbf"])
    check.eq(label + " info size", info["size"], len(model.pool))
    check.eq(label + " info bytes", info["bytes"], sum(model.vsize(t) for t in model.pool))
    check.eq(label + " info total_fee", info["total_fee"], amount(sum(model.fee(t) for t in model.pool)))
    check.eq(label + " info unbroadcast", info["unbroadcastcount"], len(model.unbroadcast & model.pool))
    check.eq(label + " info maxmempool", info["maxmempool"], 300_000_000)
    check.true(label + " info floor", info["mempoolminfee"] >= info["minrelaytxfee"])
    return order


def check_file(check, probe, model, label):
    """savemempool's file as the reader finds it: the records in listing order with their times
    and deltas, the deltas of transactions outside the pool, the unbroadcast set."""
    path = probe.call("savemempool")["filename"]
    check.eq(label + " file name", os.path.basename(path), "mempool.dat")
    dump = read_mempool(path)
    check.eq(label + " file version", (dump["version"], len(dump["key"])), (2, 8))
    order = model.listing()
    check.eq(label + " file records", [hexid(r["tx"]["txid"]) for r in dump["records"]], [hexid(t) for t in order])
    for r in dump["records"]:
        t = r["tx"]["txid"]
        check.eq(label + " file record " + hexid(t)[:12], (r["tx"]["wtxid"], r["time"], r["delta"]),
                 (model.txs[t]["wtxid"], model.entry_time, model.deltas.get(t, 0)))
    outside = sorted((t, d) for t, d in model.deltas.items() if t not in model.pool)
    check.eq(label + " file deltas", [(hexid(t), d) for t, d in dump["deltas"]], [(hexid(t), d) for t, d in outside])
    check.eq(label + " file unbroadcast", [hexid(t) for t in dump["unbroadcast"]], [hexid(t) for t in sorted(model.unbroadcast & model.pool)])


def main(probe_path):
    check = Checker()
    with Probe(probe_path) as probe:
        tip = probe.call("getblockheader", probe.call("getbestblockhash"))
        now = probe.call("probe_mocktime", tip["time"] + 60)
        check.eq("empty pool", probe.call("getrawmempool", False, True), {"txids": [], "mempool_sequence": 1})
        specs = fixture()
        made = probe.call("probe_pool_add", specs)
        txs = probe.call("probe_pool_txs")
        check.eq("made count", len(txs), len(specs))

        coins = {}

        def coin_value(prev, n):
            if (prev, n) not in coins:
                coins[(prev, n)] = round(probe.call("gettxout", hexid(prev), n, False)["value"] * 100_000_000)
            return coins[(prev, n)]

        model = PoolModel(txs, coin_value, now)
        check.eq("txids", [hexid(t) for t in model.order_made], made)
        model.unbroadcast = {model.order_made[i] for i, s in enumerate(specs) if s.get("unbroadcast")}
        # The pool's limits allow the chain of 25 and no more.
        check.eq("longest chain", max(len(model.ancestors(t)) + 1 for t in model.pool), 25)
        check_views(check, probe, model, "filled")

        # Two entries prioritised (one inside the long chain), one txid outside the pool.
        chain_member, single = model.order_made[20], model.order_made[-3]
        outside = bytes(range(32))
        for t, delta in ((chain_member, 25_000), (single, -400), (outside, 777)):
            check.eq("prioritise", probe.call("prioritisetransaction", hexid(t), 0, delta), True)
            model.deltas[t] = delta
        # Deltas change fees only; the relatives' lists are those of the entries just checked.
        order = check_views(check, probe, model, "prioritised", relatives=False)
        listed = probe.call("getprioritisedtransactions")
        check.eq("prioritised order", list(listed), [hexid(t) for t in sorted(model.deltas)])
        for t, d in model.deltas.items():
            want = {"fee_delta": d, "in_mempool": t in model.pool}
            if t in model.pool:
                want["modified_fee"] = model.modified(t)
            check.eq("prioritised " + hexid(t)[:12], listed.get(hexid(t)), want)

        check.eq("save before the load", probe.error("savemempool"), (-1, "The mempool was not loaded yet"))
        check.eq("not loaded", probe.call("getmempoolinfo")["loaded"], False)
        probe.call("probe_pool_loaded")
        check.eq("loaded", probe.call("getmempoolinfo")["loaded"], True)
        check_file(check, probe, model, "saved")

        # A block of the first transactions in listing order without parents: they leave the
        # pool, one sequence number each; their children lose a parent.
        mined = [t for t in order if not model.parents(t)][:6]
        probe.call("generateblock", "raw(51)", [hexid(t) for t in mined])
        model.confirm(mined)
        check_views(check, probe, model, "after a block")
        check_file(check, probe, model, "saved after a block")
    return check.finish("rpc_pool_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
