#!/usr/bin/env python3
"""decodepsvt and analyzepsvt of rpc_probe against PSVTs the model writes record by record.

Usage: rpc_psvt_model.py PROBE

The model writes seeded random PSVTs from the record layout alone: every global, input and
output record type, several records of each map type, each map's records shuffled, keys
from its own curve arithmetic, previous transactions that match their outpoints. From what
it wrote it computes decodepsvt's whole object (hex forms, "m/84h/0h/5" paths, fingerprints,
the orders of the records' containers, partial signatures by HASH160, the fee rule) and
compares it with the answer, key order and amount texts included. Fixed rows add the fee
cases (witness amount against the previous transaction's, out-of-range and overflowing sums,
no inputs, negative), stored hash types, zero taproot keys, a final witness of one empty
item, another chain's extended key and the decoder's errors. analyzepsvt is checked on
inputs whose role, missing data, fee and size follow from the bytes: no spent output, a
legacy output known only by its witness output, a key known by derivation (placeholder
signature of 71 bytes), a missing witness script, a final input, a taproot key path
(placeholder of 64 bytes).
"""
import base64
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "secp256k1"))
import model as curve  # noqa: E402
import sig_model as sm  # noqa: E402
from gen_extkey_table import taproot_output_key  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402
from tx_json_model import (COIN, MAX_MONEY, SIGHASH_NAMES, Tx, amount, asm, compact, hash160, ordered,  # noqa: E402
                           script_to_univ, sha256, tx_to_univ, vec)
from gen_extkey_table import base58check  # noqa: E402

H = 0x80000000
REGTEST_XPUB, MAIN_XPUB = bytes.fromhex("043587cf"), bytes.fromhex("0488b31f")
IN_UNKNOWN = [0x09, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x19, 0x20, 0x7f, 0xfa]
OUT_UNKNOWN = [0x03, 0x04, 0x08, 0x09, 0x30, 0xfb]
GLOBAL_UNKNOWN = [0x02, 0x03, 0x10, 0xfa]


def path_text(path):
    return "m" + "".join("/%d%s" % (p & 0x7FFFFFFF, "h" if p & H else "") for p in path)


def origin_value(fp, path):
    return fp + b"".join(struct.pack("<I", p) for p in path)


def origin_key(origin):
    fp, path = origin
    return (fp, len(path), tuple(path))


def script_json(script):
    return script_to_univ(script, include_hex=True, include_address=False)


def proprietary_json(key, value):
    n = key[1]
    pos = 2
    if n >= 253:
        raise ValueError("the model writes short identifiers")
    identifier = key[pos:pos + n]
    pos += n
    subtype = key[pos]
    return {"identifier": identifier.hex(), "subtype": subtype, "key": key.hex(), "value": value.hex()}


def proprietary_key(rng):
    identifier = rng.randbytes(rng.randrange(0, 6))
    return b"\xfc" + vec(identifier) + bytes([rng.randrange(0, 253)]) + rng.randbytes(rng.randrange(0, 4))


def derivs_json(derivs):
    return [{"pubkey": k.hex(), "master_fingerprint": fp.hex(), "path": path_text(p)} for k, (fp, p) in sorted(derivs.items())]


def tap_derivs_json(derivs):
    return [{"pubkey": x.hex(), "master_fingerprint": fp.hex(), "path": path_text(p), "leaf_hashes": [h.hex() for h in sorted(leaves)]}
            for x, (leaves, (fp, p)) in sorted(derivs.items())]


def tap_derivs_records(kind, derivs):
    return [(bytes([kind]) + x, compact(len(leaves)) + b"".join(sorted(leaves)) + origin_value(*origin))
            for x, (leaves, origin) in derivs.items()]


def scripts_json(o, rec):
    """The redeem and witness scripts and key derivations, in the order both maps show them."""
    if rec.redeem:
        o["redeem_script"] = script_json(rec.redeem)
    if rec.wscript:
        o["witness_script"] = script_json(rec.wscript)
    if rec.derivs:
        o["vip32_derivs"] = derivs_json(rec.derivs)


def extra_json(o, rec):
    """The proprietary and unknown members every map ends with."""
    if rec.proprietary:
        o["proprietary"] = [proprietary_json(k, v) for k, v in sorted(rec.proprietary.items())]
    if rec.unknown:
        o["unknown"] = {k.hex(): v.hex() for k, v in sorted(rec.unknown.items())}
    return o


class Input:
    def __init__(self):
        self.prev_tx = None
        self.witness_utxo = None
        self.partial = {}
        self.sighash = None
        self.redeem = b""
        self.wscript = b""
        self.derivs = {}
        self.final_sig = b""
        self.final_wit = []
        self.preimages = {0x0a: {}, 0x0b: {}, 0x0c: {}, 0x0d: {}}
        self.tap_key_sig = b""
        self.tap_script_sigs = {}
        self.tap_scripts = {}
        self.tap_derivs = {}
        self.internal = bytes(32)
        self.merkle = bytes(32)
        self.proprietary = {}
        self.unknown = {}
        self.extra_records = []  # records written as given (zero keys, repeated control blocks)

    def records(self):
        r = []
        if self.prev_tx:
            r.append((b"\x00", self.prev_tx.serialize()))
        if self.witness_utxo:
            r.append((b"\x01", struct.pack("<q", self.witness_utxo[0]) + vec(self.witness_utxo[1])))
        r += [(b"\x02" + k, v) for k, v in self.partial.items()]
        if self.sighash is not None:
            r.append((b"\x03", struct.pack("<i", self.sighash)))
        if self.redeem:
            r.append((b"\x04", self.redeem))
        if self.wscript:
            r.append((b"\x05", self.wscript))
        r += [(b"\x06" + k, origin_value(*o)) for k, o in self.derivs.items()]
        if self.final_sig:
            r.append((b"\x07", self.final_sig))
        if self.final_wit:
            r.append((b"\x08", compact(len(self.final_wit)) + b"".join(vec(i) for i in self.final_wit)))
        for t, entries in self.preimages.items():
            r += [(bytes([t]) + h, p) for h, p in entries.items()]
        if self.tap_key_sig:
            r.append((b"\x13", self.tap_key_sig))
        r += [(b"\x14" + x + leaf, s) for (x, leaf), s in self.tap_script_sigs.items()]
        for (script, ver), blocks in self.tap_scripts.items():
            r += [(b"\x15" + cb, script + bytes([ver])) for cb in blocks]
        r += tap_derivs_records(0x16, self.tap_derivs)
        if any(self.internal):
            r.append((b"\x17", self.internal))
        if any(self.merkle):
            r.append((b"\x18", self.merkle))
        r += list(self.proprietary.items()) + list(self.unknown.items()) + self.extra_records
        return r

    def json(self, tx_in):
        o = {}
        if self.witness_utxo:
            o["witness_utxo"] = {"amount": amount(self.witness_utxo[0]), "scriptPubKey": script_to_univ(self.witness_utxo[1])}
        if self.prev_tx:
            o["non_witness_utxo"] = tx_to_univ(self.prev_tx)
        if self.partial:
            o["partial_signatures"] = {k.hex(): v.hex() for k, v in sorted(self.partial.items(), key=lambda kv: hash160(kv[0]))}
        if self.sighash is not None:
            o["sighash"] = SIGHASH_NAMES.get(self.sighash & 0xFF, "")
        scripts_json(o, self)
        if self.final_sig:
            o["final_scriptSig"] = {"asm": asm(self.final_sig, sighash_decode=True), "hex": self.final_sig.hex()}
        if self.final_wit:
            o["final_scriptwitness"] = [i.hex() for i in self.final_wit]
        for t, name in ((0x0a, "ripemd160"), (0x0b, "sha256"), (0x0c, "hash160"), (0x0d, "hash256")):
            if self.preimages[t]:
                o[name + "_preimages"] = {h.hex(): p.hex() for h, p in sorted(self.preimages[t].items())}
        if self.tap_key_sig:
            o["taproot_key_path_sig"] = self.tap_key_sig.hex()
        if self.tap_script_sigs:
            o["taproot_script_path_sigs"] = [{"pubkey": x.hex(), "leaf_hash": leaf.hex(), "sig": s.hex()}
                                             for (x, leaf), s in sorted(self.tap_script_sigs.items())]
        if self.tap_scripts:
            o["taproot_scripts"] = [{"script": s.hex(), "leaf_ver": v, "control_blocks": [cb.hex() for cb in sorted(blocks, key=lambda b: (len(b), b))]}
                                    for (s, v), blocks in sorted(self.tap_scripts.items())]
        if self.tap_derivs:
            o["taproot_vip32_derivs"] = tap_derivs_json(self.tap_derivs)
        if any(self.internal):
            o["taproot_internal_key"] = self.internal.hex()
        if any(self.merkle):
            o["taproot_merkle_root"] = self.merkle.hex()
        return extra_json(o, self)

    def spent_amount(self, tx_in):
        if self.prev_tx:
            return self.prev_tx.vout[tx_in[1]][0]
        return self.witness_utxo[0] if self.witness_utxo else None


class Output:
    def __init__(self):
        self.redeem = b""
        self.wscript = b""
        self.derivs = {}
        self.internal = bytes(32)
        self.tree = []
        self.tap_derivs = {}
        self.proprietary = {}
        self.unknown = {}
        self.extra_records = []

    def records(self):
        r = []
        if self.redeem:
            r.append((b"\x00", self.redeem))
        if self.wscript:
            r.append((b"\x01", self.wscript))
        r += [(b"\x02" + k, origin_value(*o)) for k, o in self.derivs.items()]
        if any(self.internal):
            r.append((b"\x05", self.internal))
        if self.tree:
            r.append((b"\x06", b"".join(bytes([d, v]) + vec(s) for d, v, s in self.tree)))
        r += tap_derivs_records(0x07, self.tap_derivs)
        return r + list(self.proprietary.items()) + list(self.unknown.items()) + self.extra_records

    def json(self):
        o = {}
        scripts_json(o, self)
        if any(self.internal):
            o["taproot_internal_key"] = self.internal.hex()
        if self.tree:
            o["taproot_tree"] = [{"depth": d, "leaf_ver": v, "script": s.hex()} for d, v, s in self.tree]
        if self.tap_derivs:
            o["taproot_vip32_derivs"] = tap_derivs_json(self.tap_derivs)
        return extra_json(o, self)


class Psvt:
    def __init__(self, tx):
        self.tx = tx
        self.xpubs = []          # (78-byte encoding, origin)
        self.version_record = False
        self.proprietary = {}
        self.unknown = {}
        self.inputs = [Input() for _ in tx.vin]
        self.outputs = [Output() for _ in tx.vout]

    def serialize(self, rng):
        def write_map(records):
            records = list(records)
            rng.shuffle(records)
            return b"".join(vec(k) + vec(v) for k, v in records) + b"\x00"
        g = [(b"\x00", self.tx.serialize(False))]
        g += [(b"\x01" + enc, origin_value(*o)) for enc, o in self.xpubs]
        if self.version_record:
            g.append((b"\xfb", struct.pack("<I", 0)))
        g += list(self.proprietary.items()) + list(self.unknown.items())
        out = b"psvt\xff" + write_map(g)
        out += b"".join(write_map(i.records()) for i in self.inputs)
        return out + b"".join(write_map(o.records()) for o in self.outputs)

    def base64(self, rng):
        return base64.b64encode(self.serialize(rng)).decode()

    def json(self):
        xpubs = sorted(self.xpubs, key=lambda e: (origin_key(e[1]), e[0][45:], e[0][13:45]))
        o = {"tx": tx_to_univ(self.tx),
             "global_xpubs": [{"xpub": base58check(enc), "master_fingerprint": fp.hex(), "path": path_text(p)}
                              for enc, (fp, p) in xpubs],
             "psvt_version": 0,
             "proprietary": [proprietary_json(k, v) for k, v in sorted(self.proprietary.items())],
             "unknown": {k.hex(): v.hex() for k, v in sorted(self.unknown.items())},
             "inputs": [i.json(t) for i, t in zip(self.inputs, self.tx.vin)],
             "outputs": [out.json() for out in self.outputs]}
        fee = self.fee()
        if fee is not None:
            o["fee"] = amount(fee)
        return o

    def fee(self):
        spent = total = 0
        complete = True
        for rec, tx_in in zip(self.inputs, self.tx.vin):
            a = rec.spent_amount(tx_in)
            if a is None or not (0 <= a <= MAX_MONEY and 0 <= spent + a <= MAX_MONEY):
                complete = False
            else:
                spent += a
        for value, _ in self.tx.vout:
            if 0 <= value <= MAX_MONEY and 0 <= total + value <= MAX_MONEY:
                total += value
            else:
                complete = False
        return spent - total if complete else None


# --- Keys -------------------------------------------------------------------------------

class Keys:
    def __init__(self, rng, n):
        self.scalars = [rng.randrange(1, sm.N) for _ in range(n)]
        points = [curve.ec_mul(k) for k in self.scalars]
        self.compressed = [sm.pub33(p) for p in points]
        self.uncompressed = [sm.pub65(p) for p in points]

    def any(self, rng):
        return rng.choice(self.compressed + self.uncompressed[:2])


def random_origin(rng):
    path = [rng.choice([84 | H, 86 | H, 0, 1, 5, 0x7FFFFFFF, H]) for _ in range(rng.randrange(0, 4))]
    return rng.randbytes(4), path


def random_script(rng, keys):
    return rng.choice([b"\x00\x14" + rng.randbytes(20), b"\x76\xa9\x14" + rng.randbytes(20) + b"\x88\xac",
                       b"\x51\x20" + rng.randbytes(32), vec(keys.compressed[0]) + b"\xac", b"\x6a\x01\x02", b"",
                       b"\x52" + vec(keys.compressed[1]) + vec(keys.compressed[2]) + b"\x52\xae"])


TREES = [[0], [1, 1], [1, 2, 2], [2, 2, 1], [2, 2, 2, 2]]


def random_psvt(rng, keys):
    n_in, n_out = rng.randrange(0, 4), rng.randrange(0, 4)
    prevs = []
    vin = []
    for _ in range(n_in):
        if rng.random() < 0.5:
            n = rng.randrange(0, 3)
            prev = Tx(rng.choice([1, 2]), [[rng.randbytes(32), 0, b"\x51", 0, [b"\x01"] if rng.random() < 0.5 else []]],
                      [[rng.randrange(0, 50 * COIN), random_script(rng, keys)] for _ in range(n + 1)], 0)
            vin.append([prev.txid(), n, b"", rng.choice([0, 0xFFFFFFFD, 0xFFFFFFFF]), []])
            prevs.append(prev)
        else:
            vin.append([rng.randbytes(32), rng.randrange(0, 5), b"", 0xFFFFFFFF, []])
            prevs.append(None)
    vout = [[rng.randrange(0, 10 * COIN), random_script(rng, keys)] for _ in range(n_out)]
    p = Psvt(Tx(rng.choice([1, 2, 3]), vin, vout, rng.choice([0, 500, 0xFFFFFFFF])))
    for _ in range(rng.randrange(0, 3)):
        # A key of depth 0 has no parent: its fingerprint and child number are zero.
        depth = rng.randrange(0, 5)
        enc = rng.choice([REGTEST_XPUB, MAIN_XPUB]) + bytes([depth]) + (rng.randbytes(8) if depth else bytes(8)) \
            + rng.randbytes(32) + keys.compressed[rng.randrange(len(keys.compressed))]
        if all(e[0][45:] != enc[45:] or e[0][13:45] != enc[13:45] for e in p.xpubs):
            p.xpubs.append((enc, random_origin(rng)))
    p.version_record = rng.random() < 0.5
    for _ in range(rng.randrange(0, 3)):
        p.proprietary[proprietary_key(rng)] = rng.randbytes(rng.randrange(0, 5))
        p.unknown[bytes([rng.choice(GLOBAL_UNKNOWN)]) + rng.randbytes(rng.randrange(0, 4))] = rng.randbytes(3)
    for rec, prev in zip(p.inputs, prevs):
        fill_input(rng, keys, rec, prev)
    for rec in p.outputs:
        fill_output(rng, keys, rec)
    return p


def fill_common(rng, keys, rec, unknown_types):
    """The records input and output maps share: scripts, derivations, the internal key,
    taproot derivations, proprietary and unknown records."""
    maybe = lambda: rng.random() < 0.5  # noqa: E731
    if maybe():
        rec.redeem = random_script(rng, keys) or b"\x51"
    if maybe():
        rec.wscript = random_script(rng, keys) or b"\x52"
    for _ in range(rng.randrange(0, 3)):
        rec.derivs[keys.any(rng)] = random_origin(rng)
    if maybe():
        rec.internal = rng.randbytes(32)
    for _ in range(rng.randrange(0, 3)):
        rec.tap_derivs[rng.randbytes(32)] = ({rng.randbytes(32) for _ in range(rng.randrange(0, 3))}, random_origin(rng))
    for _ in range(rng.randrange(0, 3)):
        rec.proprietary[proprietary_key(rng)] = rng.randbytes(rng.randrange(0, 5))
    for _ in range(rng.randrange(0, 3)):
        rec.unknown[bytes([rng.choice(unknown_types)]) + rng.randbytes(rng.randrange(0, 4))] = rng.randbytes(rng.randrange(0, 4))


def fill_input(rng, keys, rec, prev):
    maybe = lambda: rng.random() < 0.5  # noqa: E731
    fill_common(rng, keys, rec, IN_UNKNOWN)
    if prev and maybe():
        rec.prev_tx = prev
    if maybe():
        rec.witness_utxo = (rng.randrange(0, 50 * COIN), random_script(rng, keys))
    for _ in range(rng.randrange(0, 3)):
        rec.partial[keys.any(rng)] = rng.randbytes(rng.randrange(0, 73))
    if maybe():
        rec.sighash = rng.choice([0, 1, 2, 3, 0x81, 0x83, 257, -1, 0x7FFFFFFF])
    if maybe():
        rec.final_sig = rng.choice([b"\x00" + vec(rng.randbytes(71)), vec(bytes(3)), b"\x51\x61"])
    if maybe():
        rec.final_wit = rng.choice([[b""], [rng.randbytes(71), keys.compressed[0]], [b"", b"", b"\x51"]])
    for t, size in ((0x0a, 20), (0x0b, 32), (0x0c, 20), (0x0d, 32)):
        for _ in range(rng.randrange(0, 2)):
            rec.preimages[t][rng.randbytes(size)] = rng.randbytes(rng.randrange(0, 40))
    if maybe():
        rec.tap_key_sig = rng.randbytes(rng.choice([64, 65]))
    for _ in range(rng.randrange(0, 3)):
        x = rng.choice([keys.compressed[0][1:], rng.randbytes(32)])
        rec.tap_script_sigs[(x, rng.randbytes(32))] = rng.randbytes(rng.choice([64, 65]))
    for _ in range(rng.randrange(0, 3)):
        key = (rng.randbytes(rng.randrange(0, 6)), rng.choice([0xc0, 0xc2, 0x51]))
        for _ in range(rng.randrange(1, 3)):
            rec.tap_scripts.setdefault(key, set()).add(rng.randbytes(33 + 32 * rng.randrange(0, 3)))
    if maybe():
        rec.merkle = rng.randbytes(32)


def fill_output(rng, keys, rec):
    fill_common(rng, keys, rec, OUT_UNKNOWN)
    if rng.random() < 0.5:
        rec.tree = [(d, rng.choice([0xc0, 0xc2, 0x00]), rng.randbytes(rng.randrange(0, 5))) for d in rng.choice(TREES)]


def expect_decode(check, probe, what, psvt, rng):
    got = probe.call("decodepsvt", psvt.base64(rng))
    check.eq(what, ordered(got), ordered(psvt.json()))


# --- Fixed rows ------------------------------------------------------------------------

def one_input_psvt(rng, keys, value_out=1000, n_out=1):
    prev = Tx(2, [[rng.randbytes(32), 0, b"", 0, []]], [[5000, b"\x00\x14" + hash160(keys.compressed[0])], [7000, b"\x51"]], 0)
    tx = Tx(2, [[prev.txid(), 1, b"", 0xFFFFFFFF, []]], [[value_out, b"\x51"]] * n_out, 0)
    return Psvt(tx), prev


def check_fixed_rows(check, probe, rng, keys):
    # Witness amount A against the previous transaction's B: "witness_utxo" shows A, the fee counts B.
    p, prev = one_input_psvt(rng, keys)
    p.inputs[0].witness_utxo = (3000, b"\x51")
    p.inputs[0].prev_tx = prev
    check.eq("fee model counts the previous transaction", p.fee(), 7000 - 1000)
    expect_decode(check, probe, "amount A against B", p, rng)
    # Spent amounts out of range, a sum past the limit, outputs past it, negative fees.
    for name, amounts, outs in (("above the limit", [MAX_MONEY + 1], [1]), ("the limit itself", [MAX_MONEY], [MAX_MONEY]),
                                ("a sum past the limit", [MAX_MONEY, 1], [1]), ("a negative fee", [10, 20], [100, 1]),
                                ("an output past the limit", [5], [MAX_MONEY + 1]),
                                ("outputs summing past the limit", [5], [MAX_MONEY, 1]),
                                ("a negative spent amount", [-5], [1]), ("no inputs", [], [3, 4]), ("nothing", [], [])):
        tx = Tx(2, [[rng.randbytes(32), n, b"", 0, []] for n in range(len(amounts))], [[v, b"\x51"] for v in outs], 0)
        p = Psvt(tx)
        for rec, a in zip(p.inputs, amounts):
            rec.witness_utxo = (a, b"\x00\x14" + bytes(20))
        expect_decode(check, probe, "fee row " + name, p, rng)
    check.eq("fee model rows", [Psvt(Tx(2, [], [[3, b""]], 0)).fee()], [-3])
    # Stored hash types, zero taproot keys, one empty witness item, a version record of 0.
    for sighash in (0, 1, 131, 257, -1):
        p, _ = one_input_psvt(rng, keys)
        p.inputs[0].sighash = sighash
        expect_decode(check, probe, "sighash %d" % sighash, p, rng)
    p, _ = one_input_psvt(rng, keys)
    p.outputs = [Output()]
    p.inputs[0].extra_records = [(b"\x17", bytes(32)), (b"\x18", bytes(32))]
    p.outputs[0].extra_records = [(b"\x05", bytes(32))]
    p.inputs[0].final_wit = [b""]
    p.version_record = True
    want = p.json()
    check.eq("zero keys left out", ("taproot_internal_key" in want["inputs"][0], want["outputs"][0]), (False, {}))
    expect_decode(check, probe, "zero taproot keys and an empty witness item", p, rng)
    # Extended keys of two chains under one origin and under two; paths m/84h/0h/5 and m.
    p, _ = one_input_psvt(rng, keys)
    origin = (b"\xde\xad\xbe\xef", [84 | H, 0 | H, 5])
    for version, key, origin_of in ((MAIN_XPUB, 0, origin), (REGTEST_XPUB, 1, origin), (MAIN_XPUB, 2, (b"\x00" * 4, []))):
        p.xpubs.append((version + b"\x03" + b"\x01\x02\x03\x04" + struct.pack(">I", 5) + rng.randbytes(32)
                        + keys.compressed[key], origin_of))
    got = probe.call("decodepsvt", p.base64(rng))
    check.eq("xpubs", ordered(got), ordered(p.json()))
    main_prefix = base58check(p.xpubs[0][0])[:4]
    check.eq("xpub prefixes", sorted(x["xpub"][:4] for x in got["global_xpubs"]), sorted([main_prefix, main_prefix, "tpub"]))
    check.true("another chain's prefix " + main_prefix, main_prefix != "tpub")
    check.eq("xpub paths", [x["path"] for x in got["global_xpubs"]], ["m", "m/84h/0h/5", "m/84h/0h/5"])
    # Decoder errors pass through.
    good = p.serialize(rng)
    for name, text, message in (("not base64", "not base64!", "invalid base64"),
                                ("extra data", base64.b64encode(good + b"\x00").decode(), "extra data after PSVT"),
                                ("bad magic", base64.b64encode(b"psvt\xfe" + good[5:]).decode(), "Invalid PSVT magic bytes")):
        code, msg = probe.error("decodepsvt", [text])
        check.eq("decode error " + name, (code, msg.startswith("TX decode failed " + message)), (-22, True))
    p, _ = one_input_psvt(rng, keys)
    p.inputs[0].extra_records = [(b"\x09", b"\x01"), (b"\x09", b"\x02")]
    code, msg = probe.error("decodepsvt", [p.base64(rng)])
    check.eq("repeated unknown key", (code, msg.startswith("TX decode failed Duplicate Key, key for unknown value already provided")),
             (-22, True))


# --- analyzepsvt ------------------------------------------------------------------------

DUMMY_ECDSA = bytes.fromhex("3044022001" + "00" * 31 + "022001" + "00" * 31 + "01")


def der_int(v):
    b = v.to_bytes(32, "big").lstrip(b"\x00") or b"\x00"
    return b"\x02" + bytes([len(b) + (b[0] >> 7)]) + (b"\x00" if b[0] & 0x80 else b"") + b


def legacy_signature(tx, index, script_code, scalar):
    """An ALL signature of a legacy input: the transaction with only this input's script set
    to the spent script, the hash type appended, double SHA-256."""
    copy = Tx(tx.version, [[p, n, script_code if i == index else b"", q, []] for i, (p, n, _, q, _) in enumerate(tx.vin)],
              tx.vout, tx.lock_time)
    digest = sha256(sha256(copy.serialize(False) + struct.pack("<I", 1)))
    r, s_, _ = sm.ecdsa_sign(scalar.to_bytes(32, "big"), digest)
    body = der_int(r) + der_int(s_)
    return b"\x30" + bytes([len(body)]) + body + b"\x01"


def vsize(tx, sigop_cost=0):
    weight = 3 * len(tx.serialize(False)) + len(tx.serialize(True))
    return (max(weight, sigop_cost * 20) + 3) // 4


def check_analysis(check, probe, rng, keys):
    key = keys.compressed[0]
    p2wpkh = b"\x00\x14" + hash160(key)
    op_true_wsh = b"\x00\x20" + sha256(b"\x51")
    tweaked = taproot_output_key(keys.scalars[1])
    x_internal = sm.xonly(keys.scalars[1])[0].to_bytes(32, "big")
    op_true_sh = b"\xa9\x14" + hash160(b"\x51") + b"\x87"
    # Inputs 3 and 7 are known by their previous transaction, the others by their witness output.
    op_true_sh = b"\xa9\x14" + hash160(b"\x51") + b"\x87"
    p2pkh = b"\x76\xa9\x14" + hash160(key) + b"\x88\xac"
    # Inputs 3, 7, 8 and 9 are known by their previous transaction, the others by their witness output.
    by_prev = (3, 7, 8, 9)
    prev = Tx(2, [[rng.randbytes(32), 0, b"", 0, []]], [[1, b"\x51"], [2, b"\x51"], [3, b"\x51"], [30_000, op_true_wsh],
                                                        [4, b"\x51"], [5, b"\x51"], [6, b"\x51"], [70_000, op_true_sh],
                                                        [80_000, p2pkh], [90_000, p2pkh]], 0)
    tx = Tx(2, [[prev.txid() if n in by_prev else rng.randbytes(32), n, b"", 0xFFFFFFFD, []] for n in range(10)],
            [[40_000, b"\x51"], [1, b"\x6a"]], 0)
    spent = [None, (10_000, p2pkh), (20_000, p2wpkh), None,
             (40_000, op_true_wsh), (50_000, b"\x51\x20" + tweaked), (60_000, op_true_wsh), None, None, None]

    def build(which):
        p = Psvt(Tx(2, [tx.vin[i] for i in which], tx.vout, 0))
        for rec, i in zip(p.inputs, which):
            if spent[i]:
                rec.witness_utxo = spent[i]
            if i in by_prev:
                rec.prev_tx = prev
            if i == 9:
                rec.partial[key] = legacy_signature(p.tx, which.index(9), p2pkh, keys.scalars[0])
            if i == 2:
                rec.derivs[key] = (b"\x01\x02\x03\x04", [84 | H, 0 | H, 0 | H, 0, 7])
            if i == 4:
                rec.final_wit = [b"\x51"]
            if i == 5:
                rec.internal = x_internal
        return p

    rows = {
        0: {"has_utxo": False, "is_final": False, "next": "updater"},
        1: {"has_utxo": True, "is_final": False, "next": "updater"},
        2: {"has_utxo": True, "is_final": False, "next": "signer", "missing": {"signatures": [hash160(key).hex()]}},
        3: {"has_utxo": True, "is_final": False, "next": "updater", "missing": {"witnessscript": sha256(b"\x51").hex()}},
        4: {"has_utxo": True, "is_final": True, "next": "extractor"},
        5: {"has_utxo": True, "is_final": False, "next": "updater"},
        # A witness output alone whose witness script is missing: the signing layer writes
        # nothing back without a witness signature, so nothing is reported missing.
        6: {"has_utxo": True, "is_final": False, "next": "updater"},
        7: {"has_utxo": True, "is_final": False, "next": "updater", "missing": {"redeemscript": hash160(b"\x51").hex()}},
        8: {"has_utxo": True, "is_final": False, "next": "updater", "missing": {"pubkeys": [hash160(key).hex()]}},
        9: {"has_utxo": True, "is_final": False, "next": "finalizer"},
    }
    # The witness each input gets from the placeholder signer, where it completes.
    sized = {2: [DUMMY_ECDSA, key], 4: [b"\x51"], 5: [bytes(64)], 9: None}
    sigops = {2: 1}
    order = ["creator", "updater", "signer", "finalizer", "extractor"]
    for which in ([0], [1], [2], [3], [4], [5], [6], [7], [8], [9], [2, 4, 5], [2, 4], [0, 2], [4, 5, 1], [3, 7, 2], [9, 2, 4], []):
        p = build(which)
        want = {}
        if which:
            want["inputs"] = [rows[i] for i in which]
        fee = p.fee()
        if fee is not None and all(i in sized for i in which):
            # The finalizer's input carries its real signature in its script signature.
            signed = Tx(2, [list(t[:2]) + [vec(p.inputs[n].partial[key]) + vec(key) if i == 9 else b"", t[3], sized[i] or []]
                            for n, (t, i) in enumerate(zip(p.tx.vin, which))], p.tx.vout, 0)
            size = vsize(signed, sum(sigops.get(i, 0) for i in which))
            want["estimated_vsize"] = size
            rate = abs(fee) * 1000 // size
            want["estimated_feerate"] = amount(rate if fee >= 0 else -rate)
        if fee is not None:
            want["fee"] = amount(fee)
        want["next"] = min((rows[i]["next"] for i in which), key=order.index, default="extractor")
        got = probe.call("analyzepsvt", p.base64(rng))
        check.eq("analyze %s" % which, ordered(got), ordered(want))
    # A fee above what the inputs bring: negative fee and rate.
    p = build([2])
    p.tx.vout = [[30_000, b"\x51"]]
    p.outputs = [Output()]
    got = probe.call("analyzepsvt", p.base64(rng))
    check.eq("negative fee", (got.get("fee"), got.get("estimated_feerate", "")[:1]), (amount(-10_000), "-"))


# --- joinpsvts --------------------------------------------------------------------------

def check_join(check, probe, rng, keys):
    """Extended keys joined origin by origin as a union; the first unknown value of a key kept;
    inputs and outputs once each, in any order."""
    def xpub(n):
        return REGTEST_XPUB + b"\x01" + b"\x0a\x0b\x0c\x0d" + struct.pack(">I", n) + bytes([n]) * 32 + keys.compressed[n]
    o1, o2 = (b"\x11" * 4, [84 | H]), (b"\x22" * 4, [])
    first, _ = one_input_psvt(rng, keys)
    second, _ = one_input_psvt(rng, keys, value_out=2000, n_out=2)
    first.xpubs = [(xpub(0), o1), (xpub(1), o2)]
    second.xpubs = [(xpub(0), o1), (xpub(2), o1)]
    # The version compares unsigned; signatures and final fields are dropped.
    first.tx.version, first.tx.lock_time, second.tx.lock_time = 0xFFFFFFFF, 500, 7
    first.inputs[0].partial[keys.compressed[3]] = b"\x30\x01"
    first.inputs[0].final_wit = [b"\x51"]
    second.inputs[0].final_sig = b"\x51"
    first.unknown = {b"\x10\x01": b"\xaa", b"\x10\x02": b"\xbb"}
    second.unknown = {b"\x10\x01": b"\xcc", b"\x10\x03": b"\xdd"}
    joined = probe.call("decodepsvt", probe.call("joinpsvts", [first.base64(rng), second.base64(rng)]))
    want = Psvt(Tx(2, [], [], 0))
    want.xpubs = [(xpub(0), o1), (xpub(1), o2), (xpub(2), o1)]
    want.unknown = {b"\x10\x01": b"\xaa", b"\x10\x02": b"\xbb", b"\x10\x03": b"\xdd"}
    want_json = want.json()
    check.eq("joined xpubs", ordered(joined["global_xpubs"]), ordered(want_json["global_xpubs"]))
    check.eq("joined unknown", ordered(joined["unknown"]), ordered(want_json["unknown"]))
    ins = sorted((i["txid"], i["vout"]) for p in (first, second) for i in tx_to_univ(p.tx)["vin"])
    check.eq("joined inputs", sorted((i["txid"], i["vout"]) for i in joined["tx"]["vin"]), ins)
    check.eq("joined version and lock time", (joined["tx"]["version"], joined["tx"]["locktime"]), (0xFFFFFFFF, 7))
    check.eq("joined input records", joined["inputs"], [{}, {}])
    check.eq("joined outputs", sorted(o["value"] for o in joined["tx"]["vout"]), sorted([amount(1000), amount(2000), amount(2000)]))


def main(probe_path):
    check = Checker()
    rng = random.Random(60)
    keys = Keys(rng, 5)
    with Probe(probe_path, "--genesis", "--nopool", parse_float=str) as probe:
        for n in range(60):
            expect_decode(check, probe, "random psvt %d" % n, random_psvt(rng, keys), rng)
        check_fixed_rows(check, probe, rng, keys)
        check_analysis(check, probe, rng, keys)
        check_join(check, probe, rng, keys)
    return check.finish("rpc_psvt_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
