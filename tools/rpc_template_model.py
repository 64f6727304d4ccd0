#!/usr/bin/env python3
"""getblocktemplate of rpc_probe checked against its own transactions, and a block built from
the template alone.

Usage: rpc_template_model.py PROBE

The probe fills its pool with about 200 transactions (chains, a transaction spending two
outputs of an earlier one, a fan-out, a prioritised one). The checker recomputes every entry
of the template from its `data` (txid, witness hash, weight, sigop cost, `depends` as 1-based
positions once per input), its fee from the coins (and against `getmempoolentry`'s base fee,
not the modified one), `coinbasevalue`, `target` from `bits`, `mintime` from the parent's
median time, `height`, `longpollid`, the witness commitment from the witness hashes, the
constant keys and the key order. The builder then makes the coinbase (height push,
`coinbasevalue`, `default_witness_commitment`, the zero witness nonce), the merkle root and
the header, grinds the nonce against `target`, and `submitblock` must take the block as the
new tip. A second block from the next template carries its parent's time, so that a one-block
window spans no time; `getnetworkhashps` is checked against the chain work and the time spread
of its window, read from `getblockheader`.
"""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_file_reader import Reader, parse_tx  # noqa: E402
from rpc_chain_model import COIN, amount, hexid, merkle_root, sha256d, target_of  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402

TIP_HEIGHT = 320
HALVING_INTERVAL = 150
# Regtest's target timespan over its block spacing.
RETARGET_INTERVAL = 144
SEGWIT = [{"rules": ["segwit"]}]
KEYS = ["capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash", "transactions", "coinbaseaux",
        "coinbasevalue", "longpollid", "target", "mintime", "mutable", "noncerange", "sigoplimit", "sizelimit", "weightlimit",
        "curtime", "bits", "height", "default_witness_commitment"]
ENTRY_KEYS = ["data", "txid", "hash", "depends", "fee", "sigops", "weight"]
WITNESS_MAGIC = bytes.fromhex("aa21a9ed")


def fixture():
    specs = []

    def add(ins, out=1, fee=1000):
        specs.append({"in": ins, "out": out, "fee": fee})
        return len(specs) - 1

    fresh = [-1, 0]
    # 24 chains of 6 with fees varying along them.
    for c in range(24):
        prev = add([fresh], fee=500 + 50 * c)
        for k in range(1, 6):
            prev = add([[prev, 0]], fee=300 + 211 * ((c + 3 * k) % 9))
    # A fan-out of 10 whose children are spent pairwise, and a two-output parent spent whole.
    fan = add([fresh], out=10, fee=4000)
    kids = [add([[fan, n]], fee=700 + 10 * n) for n in range(10)]
    for n in range(0, 10, 2):
        add([[kids[n], 0], [kids[n + 1], 0]], fee=900)
    q = add([fresh], out=2, fee=900)
    add([[q, 0], [q, 1]], fee=1300)
    # Lone ones to about 200.
    while len(specs) < 200:
        add([fresh], fee=400 + 7 * len(specs))
    return specs


def script_num(n):
    """The minimal push of a positive height, as the coinbase's first item."""
    out = bytearray()
    while n:
        out.append(n & 0xFF)
        n >>= 8
    if out[-1] & 0x80:
        out.append(0)
    return bytes([len(out)]) + bytes(out)


def compact(n):
    if n < 253:
        return bytes([n])
    if n < 0x10000:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def coinbase(height, value, commitment_script):
    """A coinbase paying `value` to OP_TRUE with the commitment output; (witness bytes, txid)."""
    script_sig = script_num(height)
    vin = b"\x00" * 32 + struct.pack("<I", 0xFFFFFFFF) + compact(len(script_sig)) + script_sig + struct.pack("<I", 0xFFFFFFFF)
    outs = [(value, b"\x51"), (0, commitment_script)]
    vout = b"".join(struct.pack("<q", v) + compact(len(s)) + s for v, s in outs)
    body = compact(1) + vin + compact(len(outs)) + vout
    version, lock = struct.pack("<i", 1), struct.pack("<I", 0)
    witness = compact(1) + compact(32) + b"\x00" * 32
    return version + b"\x00\x01" + body + witness + lock, sha256d(version + body + lock)


def hash_rate(chain, nblocks, height):
    """Chain work over the time spread of the window of nblocks ending at height (-1: the tip)."""
    end = len(chain) - 1 if height == -1 else height
    if end == 0:
        return 0
    if nblocks == -1:
        nblocks = end % RETARGET_INTERVAL + 1
    nblocks = min(nblocks, end)
    times = [chain[k]["time"] for k in range(end - nblocks, end + 1)]
    if min(times) == max(times):
        return 0
    return (int(chain[end]["chainwork"], 16) - int(chain[end - nblocks]["chainwork"], 16)) / (max(times) - min(times))


def build_block(tmpl, entries, time):
    """The block of the template's fields and these entries at this time: its bytes, hash and
    coinbase txid."""
    cb, cb_txid = coinbase(tmpl["height"], tmpl["coinbasevalue"], bytes.fromhex(tmpl["default_witness_commitment"]))
    root = merkle_root([cb_txid] + [bytes.fromhex(e["txid"])[::-1] for e in entries])
    header76 = (struct.pack("<i", tmpl["version"]) + bytes.fromhex(tmpl["previousblockhash"])[::-1] + root
                + struct.pack("<II", time, int(tmpl["bits"], 16)))
    nonce, block_hash = grind(header76, int(tmpl["target"], 16))
    block = header76 + struct.pack("<I", nonce) + compact(1 + len(entries)) + cb + b"".join(bytes.fromhex(e["data"]) for e in entries)
    return block, block_hash, cb_txid


def grind(header76, target):
    """The first nonce whose header hash meets the target, and that hash."""
    base = hashlib.sha256(header76)
    for nonce in range(2**32):
        h = base.copy()
        h.update(struct.pack("<I", nonce))
        digest = hashlib.sha256(h.digest()).digest()
        if int.from_bytes(digest, "little") <= target:
            return nonce, digest
    raise RuntimeError("no nonce meets the target")


def main(probe_path):
    check = Checker()
    with Probe(probe_path) as probe:
        tip_hash = probe.call("getbestblockhash")
        tip = probe.call("getblockheader", tip_hash)
        now = probe.call("probe_mocktime", tip["time"] + 60)
        specs = fixture()
        probe.call("probe_pool_add", specs)
        made = {}
        for raw in probe.call("probe_pool_txs"):
            tx = parse_tx(Reader(bytes.fromhex(raw)))
            made[tx["txid"]] = tx
        prioritised = list(made)[7]
        probe.call("prioritisetransaction", hexid(prioritised), 0, 90_000)

        tmpl = probe.call("getblocktemplate", *SEGWIT)
        check.eq("keys", list(tmpl), KEYS)
        for key, want in (("capabilities", ["proposal"]), ("rules", ["csv", "!segwit", "taproot"]), ("vbavailable", {"testdummy": 28}),
                          ("vbrequired", 0), ("coinbaseaux", {}), ("mutable", ["time", "transactions", "prevblock"]),
                          ("noncerange", "00000000ffffffff"), ("sigoplimit", 80000), ("sizelimit", 4000000),
                          ("weightlimit", 4000000), ("previousblockhash", tip_hash), ("height", TIP_HEIGHT + 1)):
            check.eq(key, tmpl[key], want)
        bits = int(tmpl["bits"], 16)
        check.eq("bits", (len(tmpl["bits"]), tmpl["bits"]), (8, tip["bits"]))
        check.eq("target", tmpl["target"], "%064x" % target_of(bits))
        check.eq("mintime", tmpl["mintime"], tip["mediantime"] + 1)
        check.eq("curtime", tmpl["curtime"], max(now, tmpl["mintime"]))
        count = tmpl["longpollid"][64:]
        check.eq("longpollid", (tmpl["longpollid"][:64], count.isdigit()), (tip_hash, True))

        # Every entry from its data alone; parents before children, each input's parent once.
        position = {}
        fees = 0
        entries = tmpl["transactions"]
        check.eq("every pool transaction", len(entries), len(made))
        for i, entry in enumerate(entries, start=1):
            check.eq("entry %d keys" % i, list(entry), ENTRY_KEYS)
            tx = parse_tx(Reader(bytes.fromhex(entry["data"])))
            name = "entry %d %s" % (i, hexid(tx["txid"])[:12])
            check.eq(name + " ids", (entry["txid"], entry["hash"]), (hexid(tx["txid"]), hexid(tx["wtxid"])))
            check.eq(name + " weight", entry["weight"], tx["stripped_size"] * 3 + tx["size"])
            # P2WPKH spends of P2WPKH outputs: one witness sigop per input.
            check.eq(name + " sigops", entry["sigops"], len(tx["vin"]))
            check.eq(name + " depends", entry["depends"], [position[p] for p, _, _, _ in tx["vin"] if p in position])
            position[tx["txid"]] = i
            value_in = 0
            for prev, n, _, _ in tx["vin"]:
                if prev in made:
                    check.true(name + " parent first", prev in position)
                    value_in += made[prev]["vout"][n][0]
                else:
                    value_in += round(probe.call("gettxout", hexid(prev), n, False)["value"] * COIN)
            fee = value_in - sum(v for v, _ in tx["vout"])
            check.eq(name + " fee", entry["fee"], fee)
            pool_fees = probe.call("getmempoolentry", entry["txid"])["fees"]
            check.eq(name + " base fee", amount(entry["fee"]), pool_fees["base"])
            if tx["txid"] == prioritised:
                check.eq(name + " modified fee", pool_fees["modified"], amount(fee + 90_000))
            fees += fee
            made[tx["txid"]]["entry"] = entry
        check.eq("same transactions", set(position), set(made))
        pairs = [t for t, tx in made.items() if len(tx["vin"]) == 2 and tx["vin"][0][0] == tx["vin"][1][0]]
        check.eq("two outputs of one parent", [made[t]["entry"]["depends"] for t in pairs],
                 [[position[made[t]["vin"][0][0]]] * 2 for t in pairs])
        check.eq("one such transaction", len(pairs), 1)
        subsidy = (50 * COIN) >> ((TIP_HEIGHT + 1) // HALVING_INTERVAL)
        check.eq("coinbasevalue", tmpl["coinbasevalue"], subsidy + fees)

        ordered = sorted(position, key=position.get)
        witness_root = merkle_root([b"\x00" * 32] + [made[t]["wtxid"] for t in ordered])
        commitment = b"\x6a\x24" + WITNESS_MAGIC + sha256d(witness_root + b"\x00" * 32)
        check.eq("witness commitment", tmpl["default_witness_commitment"], commitment.hex())

        # The block from the template alone.
        block, block_hash, cb_txid = build_block(tmpl, entries, tmpl["curtime"])
        check.eq("submitblock", probe.call("submitblock", block.hex()), None)
        check.eq("new tip", probe.call("getbestblockhash"), hexid(block_hash))
        check.eq("pool emptied", probe.call("getrawmempool"), [])
        check.eq("again", probe.call("submitblock", block.hex()), "duplicate")
        mined = probe.call("getblock", hexid(block_hash), 1)
        check.eq("block transactions", mined["tx"], [hexid(cb_txid)] + [e["txid"] for e in entries])

        # The template on the new tip: coinbase only, the subsidy alone, a new long-poll id.
        after = probe.call("getblocktemplate", *SEGWIT)
        check.eq("empty template", (after["transactions"], after["coinbasevalue"], after["previousblockhash"], after["height"]),
                 ([], (50 * COIN) >> ((TIP_HEIGHT + 2) // HALVING_INTERVAL), hexid(block_hash), TIP_HEIGHT + 2))
        check.eq("empty commitment", after["default_witness_commitment"],
                 (b"\x6a\x24" + WITNESS_MAGIC + sha256d(merkle_root([b"\x00" * 32]) + b"\x00" * 32)).hex())
        check.eq("new long-poll id", after["longpollid"][:64], hexid(block_hash))

        # A block at its parent's time, then the hash rate over windows of the whole chain.
        second, second_hash, _ = build_block(after, [], tmpl["curtime"])
        check.eq("block at its parent's time", probe.call("submitblock", second.hex()), None)
        check.eq("second tip", probe.call("getbestblockhash"), hexid(second_hash))
        chain = [probe.call("getblockheader", probe.call("getblockhash", h)) for h in range(TIP_HEIGHT + 3)]
        for params in ([], [120, 100], [-1, 143], [-1, 144], [-1, 145], [1, 0], [1], [2], [5, 200], [1000, -1]):
            want = hash_rate(chain, *(params + [120, -1][len(params):]))
            got = probe.call("getnetworkhashps", *params)
            if want == 0:
                check.eq("hash rate %r" % params, got, 0)
            else:
                check.close("hash rate %r" % params, got, want)
        check.eq("one window of no time", hash_rate(chain, 1, -1), 0)
        check.close("mining info rate", probe.call("getmininginfo")["networkhashps"], hash_rate(chain, 120, -1))
    return check.finish("rpc_template_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
