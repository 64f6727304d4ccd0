#!/usr/bin/env python3
"""The blockchain commands of rpc_probe against a reading of the raw blocks.

Usage: rpc_chain_model.py PROBE

The probe holds the reference chain; the model adds a 12-block fork from height 300 (stored,
less work) and a header-only branch. It reads every block through `getblock <hash> 0`, parses
it itself, keeps its own coins from the genesis block on, and compares what the commands
answer with what it computes: block and header JSON at every verbosity (every transaction
for the blocks of TX_WINDOWS), fees and prevouts, chain work and difficulty, median times,
block statistics, chain transaction statistics, unspent outputs and the chain tips.

Then the probe mines a block whose coinbase pays two indexes of a test extended key the model
made and derived itself, and starts the coin statistics and filter indexes (synced once a
build, --indexfiles). From its coins the model computes the set statistics and both set hashes
(hashed as tools/utxo_snapshot_model.py hashes) for gettxoutsetinfo at the tip with and without
the index, and through the index at the heights of TX_WINDOWS the per-block amounts of
block_info; the
matches of scantxoutset (addr(), raw(), combo() of a P2PK key of the chain and a ranged wpkh()
of the extended key) with their descriptors; every block filter (tools/blockfilter_model.py)
and its header chain; and the blocks scanblocks finds, those that pay to or spend from the
scripts.
"""
import hashlib
import hmac
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blockfilter_model  # noqa: E402
from descriptor_checksum_model import checksum  # noqa: E402
from gen_extkey_table import base58check, derive, hash160, mul, segwit_address, ser  # noqa: E402
from node_file_reader import Reader, parse_tx  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402
import utxo_snapshot_model as snapshot  # noqa: E402

COIN = 100_000_000
# The active-chain heights whose transactions are read at verbosity 2 and 3 (every block's
# header and verbosity 0 and 1 are checked). The chain's blocks repeat with a period of 16
# kinds: a coinbase of kind h % 16 and, from 121 on, a spend of all but kind h % 16 of the
# fan-out of 20 blocks before. So the windows hold every coinbase kind without spends, the
# first fan-outs and their children, one whole period of spends, the halving and the tip;
# the fork's first two blocks stand for the blocks off the active chain.
TX_WINDOWS = ((0, 16), (101, 102), (121, 136), (149, 151), (319, 320))
MEMPOOL_HEIGHT = 0x7FFFFFFF
HRP = "vkrt"
PKH_VERSION = 111
EXT_PUBLIC = bytes.fromhex("043587cf")
# The heights whose whole coin set the model keeps, for the index's MuHash there.
SET_HEIGHTS = (0, 110)
# The indexes of the test extended key (path 0/j) that the probe's block pays.
PAID_INDEXES = (3, 11)
XPUB_RANGE = 15


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def hexid(h):
    return h[::-1].hex()


def compact_size_len(n):
    return 1 if n < 253 else 3 if n < 0x10000 else 5 if n < 2**32 else 9


def target_of(bits):
    exponent, mantissa = bits >> 24, bits & 0x7FFFFF
    return mantissa >> (8 * (3 - exponent)) if exponent <= 3 else mantissa << (8 * (exponent - 3))


def difficulty(bits):
    shift, diff = (bits >> 24) & 0xFF, 65535.0 / float(bits & 0xFFFFFF)
    while shift < 29:
        diff, shift = diff * 256.0, shift + 1
    while shift > 29:
        diff, shift = diff * 0.00390625, shift - 1
    return diff


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def amount(value):
    """The JSON number text of an amount, as a float of the same value."""
    return round(value / COIN, 8)


def utxo_size(value_script):
    script = value_script[1]
    return 8 + compact_size_len(len(script)) + len(script) + 41


def unspendable(script):
    return len(script) > 10000 or (len(script) > 0 and script[0] == 0x6A)


class Block:
    def __init__(self, raw):
        self.raw = raw
        version, prev, merkle, time, bits, nonce = struct.unpack_from("<i32s32sIII", raw, 0)
        self.version, self.prev, self.merkle, self.time, self.bits, self.nonce = version, prev, merkle, time, bits, nonce
        self.hash = sha256d(raw[:80])
        rd = Reader(raw, 80)
        self.txs = [parse_tx(rd) for _ in range(rd.compact())]
        rd.end()
        count_len = compact_size_len(len(self.txs))
        self.size = len(raw)
        self.stripped = 80 + count_len + sum(t["stripped_size"] for t in self.txs)


def tx_weight(tx):
    return tx["stripped_size"] * 3 + tx["size"]


class ChainModel:
    """Blocks by hash with heights, work and median times; coins of the active chain."""

    def __init__(self):
        self.blocks = {}
        self.height = {}
        self.work = {}
        self.coins = {}
        self.fees = {}
        self.prevouts = {}
        self.chain_tx = {}
        # Per block of the active chain: the amounts of the coin statistics index, the scripts
        # it creates or spends, and the set's output count, bogo size and total after it.
        self.amounts = {}
        self.touched = {}
        self.running = {}
        self.sets = {}
        self.txouts = self.bogo = self.total = 0

    def add(self, block, parent_hash):
        h = block.hash
        self.blocks[h] = block
        self.height[h] = 0 if parent_hash is None else self.height[parent_hash] + 1
        own = 2**256 // (target_of(block.bits) + 1)
        self.work[h] = own + (0 if parent_hash is None else self.work[parent_hash])
        self.chain_tx[h] = len(block.txs) + (0 if parent_hash is None else self.chain_tx[parent_hash])

    def median_time(self, h):
        times = []
        while h is not None and len(times) < 11:
            times.append(self.blocks[h].time)
            prev = self.blocks[h].prev
            h = prev if prev in self.blocks else None
        times.sort()
        return times[len(times) // 2]

    def connect(self, block):
        """Spends and creates the block's coins; records each transaction's fee and prevouts,
        the block's amounts and scripts, and the set's running figures."""
        height = self.height[block.hash]
        got = {"prevout_spent": 0, "coinbase": 0, "new_outputs_ex_coinbase": 0, "scripts": 0}
        touched = set()
        for i, tx in enumerate(block.txs):
            if i > 0:
                spent = []
                for prev, n, _, _ in tx["vin"]:
                    spent.append(self.coins.pop((prev, n)))
                self.prevouts[tx["txid"]] = spent
                self.fees[tx["txid"]] = sum(c[0] for c in spent) - sum(v for v, _ in tx["vout"])
                for value, script, _, _ in spent:
                    got["prevout_spent"] += value
                    touched.add(script)
                    self.txouts, self.bogo, self.total = self.txouts - 1, self.bogo - 50 - len(script), self.total - value
            touched.update(script for _, script in tx["vout"])
            if height == 0:
                continue
            for n, (value, script) in enumerate(tx["vout"]):
                if unspendable(script):
                    got["scripts"] += value
                    continue
                got["coinbase" if i == 0 else "new_outputs_ex_coinbase"] += value
                self.coins[(tx["txid"], n)] = (value, script, height, i == 0)
                self.txouts, self.bogo, self.total = self.txouts + 1, self.bogo + 50 + len(script), self.total + value
        s = subsidy(height)
        # The genesis subsidy is unspendable; later, what a coinbase leaves of subsidy and fees.
        got["genesis_block"] = s if height == 0 else 0
        got["unclaimed_rewards"] = 0 if height == 0 else (
            got["prevout_spent"] + s - got["coinbase"] - got["new_outputs_ex_coinbase"] - got["scripts"])
        self.amounts[block.hash] = got
        self.touched[block.hash] = touched
        self.running[block.hash] = (self.txouts, self.bogo, self.total)
        if height in SET_HEIGHTS:
            self.sets[height] = dict(self.coins)


def subsidy(height):
    return (50 * COIN) >> (height // 150)


def check_block(check, probe, model, h, tip_height, active, with_txs):
    """getblockheader and getblock at 0 and 1 of one block against the model, and at 2 and 3
    (every transaction) when `with_txs`."""
    b = model.blocks[h]
    name = "block %s" % hexid(h)[:16]
    height = model.height[h]
    header = probe.call("getblockheader", hexid(h))
    check.eq(name + " header hex", probe.call("getblockheader", hexid(h), False), b.raw[:80].hex())
    check.eq(name + " hash", header["hash"], hexid(h))
    check.eq(name + " height", header["height"], height)
    check.eq(name + " confirmations", header["confirmations"], tip_height - height + 1 if h in active else -1)
    check.eq(name + " version", (header["version"], header["versionHex"]), (b.version, "%08x" % (b.version & 0xFFFFFFFF)))
    check.eq(name + " merkleroot", header["merkleroot"], hexid(merkle_root([t["txid"] for t in b.txs])))
    check.eq(name + " merkle field", header["merkleroot"], hexid(b.merkle))
    check.eq(name + " time", (header["time"], header["nonce"], header["bits"]), (b.time, b.nonce, "%08x" % b.bits))
    check.eq(name + " mediantime", header["mediantime"], model.median_time(h))
    check.eq(name + " chainwork", header["chainwork"], "%064x" % model.work[h])
    check.close(name + " difficulty", header["difficulty"], difficulty(b.bits))
    check.eq(name + " nTx", header["nTx"], len(b.txs))
    check.eq(name + " previous", header.get("previousblockhash"), hexid(b.prev) if height > 0 else None)
    nxt = active.get(height + 1) if h in active else None
    check.eq(name + " next", header.get("nextblockhash"), hexid(nxt) if nxt else None)

    v1 = probe.call("getblock", hexid(h), 1)
    check.eq(name + " sizes", (v1["size"], v1["strippedsize"], v1["weight"]), (b.size, b.stripped, b.stripped * 3 + b.size))
    check.eq(name + " txids", v1["tx"], [hexid(t["txid"]) for t in b.txs])
    for key in header:
        check.eq(name + " v1 " + key, v1[key], header[key])
    for verbosity in (2, 3) if with_txs else ():
        v = probe.call("getblock", hexid(h), verbosity)
        for i, (got, tx) in enumerate(zip(v["tx"], b.txs)):
            tname = "%s v%d tx %d" % (name, verbosity, i)
            check.eq(tname + " ids", (got["txid"], got["hash"]), (hexid(tx["txid"]), hexid(tx["wtxid"])))
            check.eq(tname + " sizes", (got["size"], got["vsize"], got["weight"]),
                     (tx["size"], (tx_weight(tx) + 3) // 4, tx_weight(tx)))
            check.eq(tname + " values", [o["value"] for o in got["vout"]], [amount(v) for v, _ in tx["vout"]])
            if i == 0 or h not in active:
                # Blocks off the active chain have no undo data.
                check.eq(tname + " no fee", "fee" in got, False)
                continue
            check.eq(tname + " fee", got.get("fee"), amount(model.fees[tx["txid"]]))
            if verbosity == 3:
                want = [{"generated": c[3], "height": c[2], "value": amount(c[0]), "hex": c[1].hex()}
                        for c in model.prevouts[tx["txid"]]]
                have = [{"generated": i_["prevout"]["generated"], "height": i_["prevout"]["height"],
                         "value": i_["prevout"]["value"], "hex": i_["prevout"]["scriptPubKey"]["hex"]} for i_ in got["vin"]]
                check.eq(tname + " prevouts", have, want)


def expected_stats(model, h):
    b = model.blocks[h]
    height = model.height[h]
    fees, sizes = [], []
    ins = outs = total_out = total_size = total_weight = sw = 0
    utxos = utxo_inc = utxo_inc_actual = 0
    for i, tx in enumerate(b.txs):
        for value, script in tx["vout"]:
            utxo_inc += utxo_size((value, script))
            if height > 0 and not unspendable(script):
                utxos += 1
                utxo_inc_actual += utxo_size((value, script))
        outs += len(tx["vout"])
        if i == 0:
            continue
        ins += len(tx["vin"])
        total_out += sum(v for v, _ in tx["vout"])
        total_size += tx["size"]
        total_weight += tx_weight(tx)
        sw += 1 if tx["witness"] and any(tx["witness"]) else 0
        fees.append(model.fees[tx["txid"]])
        sizes.append(tx["size"])
        for c in model.prevouts[tx["txid"]]:
            utxo_inc -= utxo_size(c)
            utxo_inc_actual -= utxo_size(c)

    def median(xs):
        xs = sorted(xs)
        if not xs:
            return 0
        n = len(xs)
        return xs[n // 2] if n % 2 else int((xs[n // 2 - 1] + xs[n // 2]) / 2)

    txs = len(b.txs)
    return {"height": height, "blockhash": hexid(h), "txs": txs, "ins": ins, "outs": outs, "total_out": total_out,
            "total_size": total_size, "total_weight": total_weight, "swtxs": sw, "totalfee": sum(fees),
            "maxfee": max(fees, default=0), "minfee": min(fees, default=0), "medianfee": median(fees),
            "mediantxsize": median(sizes), "avgfee": sum(fees) // (txs - 1) if txs > 1 else 0,
            "utxo_increase": outs - ins, "utxo_increase_actual": utxos - ins, "utxo_size_inc": utxo_inc,
            "utxo_size_inc_actual": utxo_inc_actual, "time": b.time, "mediantime": model.median_time(h),
            "subsidy": subsidy(height)}


def main(probe_path):
    check = Checker()
    model = ChainModel()
    with Probe(probe_path, "--indexfiles") as probe:
        fork = probe.call("probe_fork", 300, 12)
        headers = probe.call("probe_headers", 310, 3)
        tip_height = probe.call("getblockcount")
        active = {}
        parent = None
        for height in range(tip_height + 1):
            h = bytes.fromhex(probe.call("getblockhash", height))[::-1]
            active[height] = h
            block = Block(bytes.fromhex(probe.call("getblock", hexid(h), 0)))
            check.eq("hash of height %d" % height, block.hash, h)
            model.add(block, parent)
            model.connect(block)
            parent = h
        parent = active[300]
        for fh in fork:
            block = Block(bytes.fromhex(probe.call("getblock", fh, 0)))
            model.add(block, parent)
            parent = block.hash
        view = ActiveView(active)
        fork_start = set(fork[:2])
        for h in list(model.blocks):
            height = model.height[h]
            with_txs = hexid(h) in fork_start or (h in view and any(lo <= height <= hi for lo, hi in TX_WINDOWS))
            check_block(check, probe, model, h, tip_height, view, with_txs)

        for h in active.values():
            got = probe.call("getblockstats", hexid(h))
            want = expected_stats(model, h)
            check.eq("stats keys %d" % model.height[h], len(got), 31)
            for key, value in want.items():
                check.eq("stats %d %s" % (model.height[h], key), got[key], value)
        some = active[200]
        check.eq("selected stats", probe.call("getblockstats", hexid(some), ["time", "height"]),
                 {"height": 200, "time": model.blocks[some].time})

        # Header-only blocks: the header answers, the block does not.
        for hh in headers:
            check.eq("header-only nTx", probe.call("getblockheader", hh)["confirmations"], -1)
            check.eq("header-only block", probe.error("getblock", [hh]), (-1, "Block not found on disk"))

        tip = active[tip_height]
        for window in (0, 1, tip_height - 1, None):
            got = probe.call("getchaintxstats", *([] if window is None else [window]))
            count = (tip_height - 1) if window is None else window
            want = {"time": model.blocks[tip].time, "txcount": model.chain_tx[tip], "window_final_block_hash": hexid(tip),
                    "window_final_block_height": tip_height, "window_block_count": count}
            if count > 0:
                start = active[tip_height - count]
                want["window_interval"] = model.median_time(tip) - model.median_time(start)
                want["window_tx_count"] = model.chain_tx[tip] - model.chain_tx[start]
                if want["window_interval"] > 0:
                    check.close("txrate %r" % window, got.pop("txrate", None), want["window_tx_count"] / want["window_interval"])
            check.eq("chaintxstats %r" % window, got, want)

        # Every output of 40 transactions of the active chain: unspent ones as the model has them.
        checked = 0
        for height in range(tip_height, 0, -1):
            for tx in model.blocks[active[height]].txs:
                if checked == 40:
                    break
                checked += 1
                for n in range(len(tx["vout"]) + 1):
                    got = probe.call("gettxout", hexid(tx["txid"]), n)
                    coin = model.coins.get((tx["txid"], n))
                    if coin is None:
                        check.eq("gettxout spent %d" % n, got, None)
                        continue
                    want = {"bestblock": hexid(tip), "confirmations": tip_height - coin[2] + 1, "value": amount(coin[0]),
                            "hex": coin[1].hex(), "coinbase": coin[3]}
                    check.eq("gettxout %s:%d" % (hexid(tx["txid"])[:8], n),
                             {"bestblock": got["bestblock"], "confirmations": got["confirmations"], "value": got["value"],
                              "hex": got["scriptPubKey"]["hex"], "coinbase": got["coinbase"]}, want)

        tips = probe.call("getchaintips")
        want_tips = [{"height": tip_height, "hash": hexid(tip), "branchlen": 0, "status": "active"},
                     {"height": 313, "hash": headers[-1], "branchlen": 3, "status": "headers-only"},
                     {"height": 312, "hash": fork[-1], "branchlen": 12, "status": "valid-headers"}]
        check.eq("chain tips", sorted(tips, key=lambda t: t["hash"]), sorted(want_tips, key=lambda t: t["hash"]))
        check_coin_set(check, probe, model, active)
    return check.finish("rpc_chain_model")


# --- The coin set, its scans and the block filters ----------------------------------------

def with_checksum(desc):
    return desc + "#" + checksum(desc.encode())


class TestXpub:
    """An extended public key of the model's own seed, with its children at 0/j."""

    def __init__(self):
        i = hmac.new(b"rpc_chain_model", bytes(range(32)), hashlib.sha512).digest()
        self.k, self.c = int.from_bytes(i[:32], "big"), i[32:]
        self.pub = ser(mul(self.k))
        self.text = base58check(EXT_PUBLIC + bytes([0]) + bytes(4) + bytes(4) + self.c + self.pub)
        self.fingerprint = hash160(self.pub)[:4].hex()

    def child(self, j):
        return ser(mul(derive(self.k, self.c, [0, j])[0]))


def p2wpkh(pub):
    return b"\x00\x14" + hash160(pub)


def set_groups(coins):
    """The coins as the cursor walks them: groups by stored txid bytes, outputs by index."""
    groups = {}
    for (txid, n), (value, script, height, coinbase) in coins.items():
        groups.setdefault(txid, []).append((n, height * 2 + coinbase, value, script))
    return [(txid, sorted(groups[txid])) for txid in sorted(groups)]


def ordered_keys(d):
    return list(d.keys())


def block_info(model, h):
    a = model.amounts[h]
    unspendable_amount = a["genesis_block"] + a["scripts"] + a["unclaimed_rewards"]
    return {"prevout_spent": amount(a["prevout_spent"]), "coinbase": amount(a["coinbase"]),
            "new_outputs_ex_coinbase": amount(a["new_outputs_ex_coinbase"]), "unspendable": amount(unspendable_amount),
            "unspendables": {"genesis_block": amount(a["genesis_block"]), "vip30": 0.0, "scripts": amount(a["scripts"]),
                             "unclaimed_rewards": amount(a["unclaimed_rewards"])}}


def check_txoutsetinfo(check, probe, model, active, tip_height):
    tip = active[tip_height]
    txouts, bogo, total = model.running[tip]
    groups = set_groups(model.coins)
    serialized, muhash = snapshot.set_hashes(groups)
    common = {"height": tip_height, "bestblock": hexid(tip), "txouts": txouts, "bogosize": bogo, "total_amount": amount(total)}
    hashes = {"hash_serialized_3": serialized, "muhash": muhash, "none": None}
    # The walk, asked for with and without the index (the serialized hash never comes from it).
    for hash_type, want_hash in hashes.items():
        for use_index in (False, True):
            if use_index and hash_type != "hash_serialized_3":
                continue
            got = probe.call("gettxoutsetinfo", hash_type, None, use_index)
            what = "gettxoutsetinfo %s walk (use_index %s)" % (hash_type, use_index)
            keys = ["height", "bestblock", "txouts", "bogosize"] + ([hash_type] if want_hash else []) + [
                "total_amount", "transactions", "disk_size"]
            check.eq(what + " keys", ordered_keys(got), keys)
            want = dict(common, transactions=len(groups))
            if want_hash:
                want[hash_type] = want_hash
            check.eq(what, {k: got.get(k) for k in want}, want)
    # Through the index at the heights of the windows (every block kind, spends, the halving)
    # and at the tip: the per-block amounts of block_info and the running unspendable total.
    cumulative = {}
    total_unspendable = 0
    for height in range(tip_height + 1):
        a = model.amounts[active[height]]
        total_unspendable += a["genesis_block"] + a["scripts"] + a["unclaimed_rewards"]
        cumulative[height] = total_unspendable
    heights = sorted({h for lo, hi in TX_WINDOWS for h in range(lo, hi + 1)} | set(SET_HEIGHTS) | {tip_height})
    for height in heights:
        h = active[height]
        txouts, bogo, total = model.running[h]
        want = {"height": height, "bestblock": hexid(h), "txouts": txouts, "bogosize": bogo, "total_amount": amount(total),
                "total_unspendable_amount": amount(cumulative[height]), "block_info": block_info(model, h)}
        types = ["none"]
        if height in model.sets:
            types.append("muhash")
        if height == tip_height:
            types = ["none", "muhash"]
        for hash_type in types:
            got = probe.call("gettxoutsetinfo", hash_type, *([] if height == tip_height else [height]))
            what = "gettxoutsetinfo %s index at %d" % (hash_type, height)
            keys = ["height", "bestblock", "txouts", "bogosize"] + (["muhash"] if hash_type == "muhash" else []) + [
                "total_amount", "total_unspendable_amount", "block_info"]
            check.eq(what + " keys", ordered_keys(got), keys)
            check.eq(what + " block_info keys", (ordered_keys(got["block_info"]), ordered_keys(got["block_info"]["unspendables"])),
                     (["prevout_spent", "coinbase", "new_outputs_ex_coinbase", "unspendable", "unspendables"],
                      ["genesis_block", "vip30", "scripts", "unclaimed_rewards"]))
            this = dict(want)
            if hash_type == "muhash":
                coins = model.coins if height == tip_height else model.sets[height]
                this["muhash"] = snapshot.set_hashes(set_groups(coins))[1]
            check.eq(what, {k: got.get(k) for k in this}, this)


def check_scans(check, probe, model, active, tip_height, xpub):
    scripts = sorted(set(c[1] for c in model.coins.values()))
    p2pk = next(s for s in scripts if len(s) == 35 and s[0] == 33 and s[-1] == 0xAC)
    pub = p2pk[1:34]
    witness = next(s for s in scripts if len(s) == 22 and s[:2] == b"\x00\x14" and s[2:] != hash160(pub))
    keyhash = next(s for s in scripts if len(s) == 25 and s[:3] == b"\x76\xa9\x14" and s[3:23] != hash160(pub))
    address = segwit_address(HRP, 0, witness[2:])
    ranged = "wpkh(%s/0/*)" % xpub.text
    objects = ["addr(%s)" % address, "raw(%s)" % keyhash.hex(), "combo(%s)" % pub.hex(), {"desc": ranged, "range": [0, XPUB_RANGE]}]
    # Each script with the descriptor the first object yielding it is described by.
    descs = {}
    descs.setdefault(witness, with_checksum("addr(%s)" % address))
    descs.setdefault(keyhash, with_checksum("addr(%s)" % base58check(bytes([PKH_VERSION]) + keyhash[3:23])))
    # A fixed key's origin is its own fingerprint with an empty path.
    fixed = "[%s]%s" % (hash160(pub)[:4].hex(), pub.hex())
    for script, text in ((p2pk, "pk(%s)"), (b"\x76\xa9\x14" + hash160(pub) + b"\x88\xac", "pkh(%s)"), (p2wpkh(pub), "wpkh(%s)"),
                         (b"\xa9\x14" + hash160(p2wpkh(pub)) + b"\x87", "sh(wpkh(%s))")):
        descs.setdefault(script, with_checksum(text % fixed))
    for j in range(XPUB_RANGE + 1):
        child = xpub.child(j)
        descs.setdefault(p2wpkh(child), with_checksum("wpkh([%s/0/%d]%s)" % (xpub.fingerprint, j, child.hex())))
    tip = active[tip_height]
    want = []
    for (txid, n) in sorted(k for k, c in model.coins.items() if c[1] in descs):
        value, script, height, coinbase = model.coins[(txid, n)]
        want.append({"txid": hexid(txid), "vout": n, "scriptPubKey": script.hex(), "desc": descs[script], "amount": amount(value),
                     "coinbase": coinbase, "height": height, "blockhash": hexid(active[height]),
                     "confirmations": tip_height - height + 1})
    paid = [p2wpkh(xpub.child(j)) for j in PAID_INDEXES]
    check.eq("scantxoutset finds both paid indexes", sorted(u["scriptPubKey"] for u in want if bytes.fromhex(u["scriptPubKey"]) in paid),
             sorted(p.hex() for p in paid))
    got = probe.call("scantxoutset", "start", objects)
    check.eq("scantxoutset keys", ordered_keys(got), ["success", "txouts", "height", "bestblock", "unspents", "total_amount"])
    check.eq("scantxoutset unspents", got["unspents"], want)
    check.eq("scantxoutset figures", (got["success"], got["txouts"], got["height"], got["bestblock"], got["total_amount"]),
             (True, len(model.coins), tip_height, hexid(tip), amount(sum(model.coins[(bytes.fromhex(u["txid"])[::-1], u["vout"])][0]
                                                                          for u in want))))

    # scanblocks: exactly the active blocks that pay to or spend from the scripts of the
    # objects, with false positives filtered, a superset without; among the scripts one that
    # a block spends from without paying to it, found only through that block's undo data.
    pays, spends = {}, {}
    for height in range(1, tip_height + 1):
        for i, tx in enumerate(model.blocks[active[height]].txs):
            for _, script in tx["vout"]:
                pays.setdefault(script, set()).add(height)
            for c in model.prevouts[tx["txid"]] if i > 0 else ():
                spends.setdefault(c[1], set()).add(height)
    spender = next(s for s in sorted(spends) if s and s[0] != 0x6A and len(pays.get(s, ())) <= 3 and spends[s] - pays.get(s, set()))
    needles = (set(descs) - {witness, keyhash}) | {spender}
    touching = [hexid(active[h]) for h in range(tip_height + 1) if model.touched[active[h]] & needles]
    block_objects = objects[2:] + ["raw(%s)" % spender.hex()]
    got = probe.call("scanblocks", "start", block_objects, 0, tip_height, "basic", {"filter_false_positives": True})
    check.eq("scanblocks filtered", got, {"from_height": 0, "to_height": tip_height, "relevant_blocks": touching, "completed": True})
    spend_only = [hexid(active[h]) for h in spends[spender] - pays.get(spender, set())]
    check.true("a spend-only block among the found ones", set(spend_only) <= set(got["relevant_blocks"]))
    got = probe.call("scanblocks", "start", block_objects)
    check.true("scanblocks unfiltered holds every touching block", set(touching) <= set(got["relevant_blocks"]))


def check_filters(check, probe, model, active, tip_height):
    utxo = {}
    header = bytes(32)
    for height in range(tip_height + 1):
        h = active[height]
        block_hash, encoded = blockfilter_model.block_filter(model.blocks[h].raw, utxo)
        header = sha256d(sha256d(encoded) + header)
        got = probe.call("getblockfilter", hexid(h))
        check.eq("getblockfilter %d" % height, got, {"filter": encoded.hex(), "header": hexid(header)})


def check_coin_set(check, probe, model, active):
    xpub = TestXpub()
    paid = probe.call("probe_pay", [p2wpkh(xpub.child(j)).hex() for j in PAID_INDEXES])
    block = Block(bytes.fromhex(probe.call("getblock", paid, 0)))
    tip_height = len(active)
    model.add(block, active[tip_height - 1])
    model.connect(block)
    active[tip_height] = block.hash
    probe.call("probe_indexes", True)
    check_txoutsetinfo(check, probe, model, active, tip_height)
    check_scans(check, probe, model, active, tip_height, xpub)
    check_filters(check, probe, model, active, tip_height)
    probe.call("probe_indexes", False)


class ActiveView(dict):
    """Height to hash of the active chain; `h in view` asks whether a hash is on it."""

    def __init__(self, active):
        super().__init__(active)
        self.hashes = set(active.values())

    def __contains__(self, h):
        return h in self.hashes


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
