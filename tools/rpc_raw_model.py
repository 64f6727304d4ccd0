#!/usr/bin/env python3
"""The raw transaction commands of rpc_probe against a reading of the bytes.

Usage: rpc_raw_model.py PROBE

- decoderawtransaction: every transaction of the reference chain's blocks in TX_WINDOWS (every
  output kind the chain builder makes and the spends of each, taproot key and script paths
  included), read by the model byte by byte, and transactions the model writes itself (odd
  versions, no inputs, no outputs, empty witness items, coinbases, undefined hash types,
  scripts that fail the sanity test); each answer equals the model's object, key order and
  amount texts included, and each iswitness choice the model's reading of the heuristic.
- getrawtransaction at level 2 in a named block: the same object with the block context, the
  fee and the spent outputs of the model's own coins (kept from the genesis block on).
- decodescript: a table of scripts, with the P2SH and segwit wrappings the model computes.
- createrawtransaction: argument sets whose answer must equal the bytes the model assembles.
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "secp256k1"))
import model as curve  # noqa: E402
import sig_model as sm  # noqa: E402
from node_file_reader import Reader  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402
from tx_json_model import (COIN, MAX_MONEY, OP_SUCCESS, SH_VERSION, Tx, address_of, base58check,  # noqa: E402
                           decode_hex_tx, hash160, hexid, ordered, ops, read_tx, script_to_univ, sha256, solver,
                           tx_to_univ, valid_ops)

# Active-chain heights whose transactions are decoded: the first coinbases of each kind, the
# first fan-out and one whole period of spends of every kind. The model keeps the coins of the
# blocks of READ: a block h from 101 on fans out the coinbase of h - 100 and spends fan-outs of
# 20 blocks before.
TX_WINDOWS = ((1, 17), (101, 102), (121, 137))
READ = sorted(set(range(0, 37)) | set(range(101, 137)))
BUILDER_TYPES = {"anchor", "pubkey", "pubkeyhash", "scripthash", "multisig", "nulldata", "witness_v0_scripthash",
                 "witness_v0_keyhash", "witness_v1_taproot"}


def push(data):
    if len(data) < 76:
        return bytes([len(data)]) + data
    if len(data) < 256:
        return b"\x4c" + bytes([len(data)]) + data
    return b"\x4d" + struct.pack("<H", len(data)) + data


def key_pair(k):
    pt = curve.ec_mul(k)
    return sm.pub33(pt), sm.pub65(pt)


def read_block(raw):
    rd = Reader(raw, 80)
    txs = [read_tx(rd, True) for _ in range(rd.compact())]
    rd.end()
    return struct.unpack_from("<I", raw, 68)[0], txs


def witness_shape(tx):
    """"key" for a one-item witness of a signature's size, "script" for a taproot script path."""
    shapes = set()
    for i in tx.vin:
        w = i[4]
        if len(w) == 1 and len(w[0]) in (64, 65):
            shapes.add("key")
        elif len(w) >= 2 and w[-1][:1] in (b"\xc0", b"\xc1") and (len(w[-1]) - 33) % 32 == 0:
            shapes.add("script")
    return shapes


def expect_decode(check, probe, what, text, flags=(None,)):
    """decoderawtransaction with each iswitness choice against the model's heuristic."""
    for iswitness in flags:
        params = [text] if iswitness is None else [text, iswitness]
        want = decode_hex_tx(text, iswitness in (None, False), iswitness in (None, True))
        reply = probe.reply("decoderawtransaction", params)
        name = "%s iswitness=%s" % (what, iswitness)
        if want is None:
            check.eq(name + " error", reply["error"], {"code": -22, "message": "TX decode failed"})
        else:
            check.eq(name, ordered(reply["result"]), ordered(tx_to_univ(want)))


# --- The chain's transactions -----------------------------------------------------------

def check_chain(check, probe):
    tip = probe.call("getblockcount")
    coins = {}
    types, shapes = set(), set()
    windows = [h for lo, hi in TX_WINDOWS for h in range(lo, min(hi, tip + 1))]
    for height in READ:
        block_hash = probe.call("getblockhash", height)
        time, txs = read_block(bytes.fromhex(probe.call("getblock", block_hash, 0)))
        for n_tx, tx in enumerate(txs):
            known = all((i[0], i[1]) in coins for i in tx.vin)
            if height in windows and not tx.is_coinbase():
                check.true("height %d tx %d spends coins of the blocks read" % (height, n_tx), known)
            spent = None if tx.is_coinbase() or not known else [coins[(i[0], i[1])] for i in tx.vin]
            for prev, n, _, _, _ in tx.vin:
                coins.pop((prev, n), None)
            for n, (value, script) in enumerate(tx.vout):
                coins[(tx.txid(), n)] = (value, script, height, n_tx == 0)
            if height not in windows:
                continue
            what = "height %d tx %d" % (height, n_tx)
            text = tx.serialize().hex()
            expect_decode(check, probe, what, text, (None, True, False) if tx.has_witness() else (None,))
            types.update(solver(s)[0] for _, s in tx.vout)
            shapes.update(witness_shape(tx))
            want = {"in_active_chain": True}
            want.update(tx_to_univ(tx, spent, include_hex=True))
            want.update({"blockhash": block_hash, "confirmations": tip - height + 1, "time": time, "blocktime": time})
            got = probe.call("getrawtransaction", hexid(tx.txid()), 2, block_hash)
            check.eq(what + " getrawtransaction 2", ordered(got), ordered(want))
    check.eq("output types of the windows", sorted(BUILDER_TYPES - types), [])
    check.eq("taproot spends of the windows", sorted(shapes), ["key", "script"])


# --- Transactions the model writes ------------------------------------------------------

def der(r_len=32, s_len=32, hash_type=1):
    r, s = b"\x11" * r_len, b"\x22" * s_len
    body = b"\x02" + bytes([r_len]) + r + b"\x02" + bytes([s_len]) + s
    return b"\x30" + bytes([len(body)]) + body + bytes([hash_type])


def own_transactions(rng, keys):
    """(name, hex) of shapes the builder does not make."""
    c, u = keys
    prev = lambda: rng.randbytes(32)  # noqa: E731
    out = []
    t = Tx(0xFFFFFFFF, [[prev(), 7, b"\x51", 5, []]], [[1, b"\x6a"], [0, b"\x51"]], 500)
    out.append(("version 0xffffffff, 1 and 0 Kelmari", t.serialize().hex()))
    t = Tx(1, [[prev(), 0, b"", 0xFFFFFFFF, [b"", b"\xab"]], [prev(), 1, b"", 0, []]], [], 0)
    out.append(("no outputs, an empty witness item", t.serialize().hex()))
    t = Tx(2, [], [[5, b"\x51"]], 0)
    out.append(("no inputs", t.serialize(False).hex()))
    out.append(("no inputs, no outputs", Tx(2, [], [], 7).serialize(False).hex()))
    t = Tx(2, [], [[5, b"\x51"], [6, b"\x00\x14" + bytes(20)]], 0)
    out.append(("no inputs, two outputs", t.serialize(False).hex()))
    t = Tx(2, [[bytes(32), 0xFFFFFFFF, b"\x03\x01\x02\x03\xba\xff", 0xFFFFFFFF, [bytes(32)]]], [[50 * COIN, b"\x51"]], 0)
    out.append(("a coinbase with a witness and bad opcodes", t.serialize().hex()))
    sigs = push(der(hash_type=0x83)) + push(der(33, 31, 0x04)) + push(der(hash_type=0x01)[:-3] + b"\x01") \
        + push(b"\xff\xff\xff\xff") + push(b"\x80") + push(bytes(5)) + b"\x4f\x00"
    t = Tx(2, [[prev(), 3, sigs, 0, []]], [[MAX_MONEY, b"\x00\x14" + bytes(20)]], 0)
    out.append(("hash types in a script signature", t.serialize().hex()))
    # Scripts the sanity test refuses: the extended reading is still taken when nothing else reads.
    t = Tx(2, [[prev(), 0, b"\xba", 0, [b"\x01"]]], [[1, b"\x51\xba"]], 0)
    out.append(("bad opcodes with a witness", t.serialize().hex()))
    t = Tx(2, [[prev(), 0, b"\x05\x01", 0, []]], [[1, b"\x4c"]], 0)
    out.append(("truncated pushes", t.serialize().hex()))
    h32 = rng.randbytes(32)
    hybrid = b"\x06" + u[1:]
    scripts = [
        push(c) + b"\xac", push(u) + b"\xac", push(hybrid) + b"\xac",
        b"\x52" + push(c) + push(u) + push(c) + b"\x53\xae", b"\x51" + push(c) + push(hybrid) + b"\x52\xae",
        b"\x52" + push(h32) + b"\x81\x89",
        b"\x51\x20" + sm.xonly(rng.randrange(1, sm.N))[0].to_bytes(32, "big"), b"\x51\x20" + bytes([0xff] * 32),
        b"\x52\x20" + h32, b"\x60\x02\x01\x02", b"\x00\x20" + h32, b"\x00\x03\x01\x02\x03",
        b"\x6a" + push(rng.randbytes(80)), b"\x6a\x51\x61", b"", b"\x6a",
    ]
    t = Tx(2, [[prev(), 1, b"", 0xFFFFFFFE, []]], [[i + 1, s] for i, s in enumerate(scripts)], 99)
    out.append(("every output form", t.serialize().hex()))
    superfluous = struct.pack("<I", 2) + b"\x00\x01" + b"\x01" + prev() + bytes(4) + b"\x00" + bytes(4) + b"\x01" \
        + bytes(8) + b"\x01\x51" + b"\x00" + bytes(4)
    out.append(("superfluous witness record", superfluous.hex()))
    flag2 = struct.pack("<I", 2) + b"\x00\x02" + b"\x01" + prev() + bytes(4) + b"\x00" + bytes(4) + b"\x00" + bytes(4)
    out.append(("flag 2", flag2.hex()))
    return out


def check_own(check, probe, rng, keys):
    for name, text in own_transactions(rng, keys):
        expect_decode(check, probe, name, text, (None, True, False))
    # The model's heuristic: a transaction without inputs reads only in the legacy form.
    no_inputs = Tx(2, [], [[5, b"\x51"]], 0).serialize(False).hex()
    check.eq("no inputs, legacy only", (decode_hex_tx(no_inputs, True, False) is not None,
                                        decode_hex_tx(no_inputs, False, True) is None), (True, True))
    good = Tx(2, [[bytes(32), 1, b"", 0, []]], [[1, b"\x51"]], 0).serialize().hex()
    for name, text in (("empty", ""), ("odd length", "0"), ("not hex", "zz"), ("trailing byte", good + "00"),
                       ("one byte short", good[:-2]), ("upper-case hex", good.upper())):
        expect_decode(check, probe, name, text)


# --- decodescript -----------------------------------------------------------------------

def decodescript_model(script):
    out = script_to_univ(script, include_hex=False)
    kind, sol = solver(script)
    if kind in ("anchor", "scripthash", "nulldata", "witness_v1_taproot", "witness_unknown") or not valid_ops(script):
        return out
    if script and (script[0] == 0x6a or len(script) > 10000):
        return out
    if any(op == 0xba or op in OP_SUCCESS for op, _ in ops(script)):
        return out
    out["p2sh"] = base58check(bytes([SH_VERSION]) + hash160(script))
    if kind in ("witness_v0_keyhash", "witness_v0_scripthash"):
        return out
    if kind in ("pubkey", "multisig") and any(len(s) != 1 and not (len(s) == 33 and s[0] in (2, 3)) for s in sol):
        return out
    scripts = {}
    if kind == "pubkeyhash":
        segwit = b"\x00\x14" + sol[0]
    elif kind == "pubkey":
        segwit = b"\x00\x14" + hash160(sol[0])
    else:
        segwit = b"\x00\x20" + sha256(script)
        scripts[hash160(script)] = script
    inner = script_to_univ(segwit, scripts=scripts)
    inner["p2sh-segwit"] = base58check(bytes([SH_VERSION]) + hash160(segwit))
    out["segwit"] = inner
    return out


def check_scripts(check, probe, rng, keys):
    c, u = keys
    c2 = key_pair(rng.randrange(1, sm.N))[0]
    h20, h32 = rng.randbytes(20), rng.randbytes(32)
    big = b"\x61" * 10001
    rows = {
        "empty": b"",
        "p2pkh": b"\x76\xa9\x14" + h20 + b"\x88\xac",
        "p2pk compressed": push(c) + b"\xac",
        "p2pk uncompressed": push(u) + b"\xac",
        "multisig compressed": b"\x51" + push(c) + push(c2) + b"\x52\xae",
        "multisig uncompressed": b"\x51" + push(c) + push(u) + b"\x52\xae",
        "non-minimal key count": b"\x01\x11" + push(c) + b"\x01\x01\xae",
        "p2wpkh": b"\x00\x14" + h20,
        "p2wsh": b"\x00\x20" + h32,
        "nonstandard": b"\x51\x93" + push(bytes(520)),
        "cltv and a key": push(b"\x90\x01") + b"\xb1\x75" + push(c) + b"\xac",
        "p2sh": b"\xa9\x14" + h20 + b"\x87",
        "nulldata": b"\x6a" + push(h20),
        "taproot": b"\x51\x20" + h32,
        "anchor": b"\x51\x02\x4e\x73",
        "witness v2": b"\x52\x20" + h32,
        "checksigadd": b"\x51\xba",
        "op_success": b"\x51\x50",
        "above nop10": b"\x51\xbb",
        "truncated push": b"\x51\x05\x01",
        "520-byte push": b"\x51" + push(bytes(520)),
        "521-byte push": b"\x51" + push(bytes(521)),
        "leading op_return": b"\x6a\x93",
        "10,000 bytes": big[:10000],
        "10,001 bytes": big,
    }
    for name, script in rows.items():
        got = probe.call("decodescript", script.hex())
        check.eq("decodescript " + name, ordered(got), ordered(decodescript_model(script)))
    # The model's own reading of the table: who gets which wrapping.
    wraps = {name: ("p2sh" in decodescript_model(s), decodescript_model(s).get("segwit", {}).get("hex", "")[:4])
             for name, s in rows.items()}
    check.eq("wrapped kinds", sorted(n for n, w in wraps.items() if w[1]),
             ["10,000 bytes", "520-byte push", "cltv and a key", "empty", "multisig compressed",
              "non-minimal key count", "nonstandard", "p2pk compressed", "p2pkh"])
    check.eq("p2sh only", sorted(n for n, w in wraps.items() if w[0] and not w[1]),
             ["multisig uncompressed", "p2pk uncompressed", "p2wpkh", "p2wsh"])
    for text in ("abc", "zz"):
        check.eq("decodescript " + text, probe.error("decodescript", [text]),
                 (-8, "argument must be hexadecimal string (not '%s')" % text))


# --- createrawtransaction ---------------------------------------------------------------

def check_create(check, probe, rng):
    h20, h32 = rng.randbytes(20), rng.randbytes(32)
    dests = [
        b"\x76\xa9\x14" + h20 + b"\x88\xac", b"\xa9\x14" + h20 + b"\x87", b"\x00\x14" + h20, b"\x00\x20" + h32,
        b"\x51\x20" + h32, b"\x51\x02\x4e\x73", b"\x52\x10" + h32[:16],
    ]
    addresses = [address_of(s) for s in dests]
    txids = [rng.randbytes(32) for _ in range(3)]

    def inp(i, n, seq=None):
        obj = {"txid": hexid(txids[i]), "vout": n}
        if seq is not None:
            obj["sequence"] = seq
        return obj

    def assemble(inputs, outputs, lock_time=0, replaceable=None):
        vin = []
        for i in inputs:
            seq = i.get("sequence")
            if not isinstance(seq, int):
                seq = 0xFFFFFFFD if replaceable in (None, True) else (0xFFFFFFFE if lock_time else 0xFFFFFFFF)
            vin.append([bytes.fromhex(i["txid"])[::-1], i["vout"], b"", seq, []])
        pairs = [kv for o in outputs for kv in o.items()] if isinstance(outputs, list) else list(outputs.items())
        vout = []
        for key, value in pairs:
            if key == "data":
                vout.append([0, b"\x6a" + push(bytes.fromhex(str(value)))])
            else:
                units = round(float(value) * COIN) if isinstance(value, (int, float)) else int(value.replace(".", ""))
                vout.append([units, dests[addresses.index(key)]])
        return Tx(2, vin, vout, lock_time)

    every = {a: "%d.%08d" % divmod(n * 1234567 + 1, COIN) for n, a in enumerate(addresses)}
    rows = [
        ("every destination", [[inp(0, 0)], every]),
        ("every destination as an array", [[inp(0, 0)], [{k: v} for k, v in every.items()] + [{"data": "00ff"}]]),
        ("numbers and the largest amount", [[], {addresses[0]: 21000000, addresses[2]: 0.5, "data": "ab" * 80}]),
        ("data as a number", [[], [{"data": 1234}, {addresses[3]: "0.00000000"}]]),
        ("replaceable absent", [[inp(0, 1), inp(1, 2)], {}]),
        ("replaceable true", [[inp(0, 1)], {}, 0, True]),
        ("not replaceable, lock time 0", [[inp(0, 1), inp(2, 9)], {}, 0, False]),
        ("not replaceable, lock time 1", [[inp(0, 1)], {}, 1, False]),
        ("sequence bounds", [[inp(0, 0, 0), inp(1, 1, 4294967295), inp(2, 2, "7")], {}, 4294967295]),
        ("final sequence and a default, replaceable", [[inp(0, 0, 4294967295), inp(1, 0)], {}, 0, True]),
        ("the same input twice", [[inp(0, 0), inp(0, 0)], {addresses[4]: "0.00000001"}]),
    ]
    for name, params in rows:
        got = probe.call("createrawtransaction", *params)
        lock_time = params[2] if len(params) > 2 else 0
        replaceable = params[3] if len(params) > 3 else None
        want = assemble(params[0], params[1], lock_time, replaceable)
        check.eq("create " + name, got, want.serialize().hex())
        check.eq("create %s decoded" % name, ordered(probe.call("decoderawtransaction", got)), ordered(tx_to_univ(want)))
    upper = addresses[2].upper()
    for name, params, error in (
            ("contradiction", [[inp(0, 0, 4294967295)], {}, 0, True],
             (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option")),
            ("sequence 2^32", [[inp(0, 0, 4294967296)], {}], (-8, "Invalid parameter, sequence number is out of range")),
            ("lock time 2^32", [[], {}, 4294967296], (-8, "Invalid parameter, locktime out of range")),
            ("duplicate data", [[], [{"data": "00"}, {"data": "01"}]], (-8, "Invalid parameter, duplicate key: data")),
            ("one destination in two texts", [[], {addresses[2]: 1, upper: 2}], (-8, "Invalid parameter, duplicated address: " + upper)),
            ("another chain's address", [[], {base58check(bytes([25]) + h20): 1}],
             (-5, "Invalid Vorlent address: " + base58check(bytes([25]) + h20)))):
        check.eq("create " + name, probe.error("createrawtransaction", params), error)


def main(probe_path):
    check = Checker()
    rng = random.Random(20261216)
    keys = key_pair(rng.randrange(1, sm.N))
    with Probe(probe_path, parse_float=str) as probe:
        check_chain(check, probe)
        check_own(check, probe, rng, keys)
        check_scripts(check, probe, rng, keys)
        check_create(check, probe, rng)
    return check.finish("rpc_raw_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
