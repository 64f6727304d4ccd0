"""Transactions and scripts read from their bytes, and the JSON the node shows for them.

Shared by the raw transaction and PSVT models: the wire format of transactions with its
witness heuristic, script operations, assembly text, output classification, addresses of
the regtest chain, descriptors inferred without keys, and the transaction and output-script
objects with their key orders. Amounts are kept as integers of Kelmari and shown as the
node's text ("%s%d.%08d"); the models read answers with numbers kept as their text.
"""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from descriptor_checksum_model import checksum  # noqa: E402
from gen_extkey_table import base58check, segwit_address  # noqa: E402
from node_file_reader import Reader  # noqa: E402
from utxo_snapshot_model import compact_bytes as compact  # noqa: E402

COIN = 100_000_000
MAX_MONEY = 21_000_000 * COIN
MAX_SCRIPT_SIZE = 10_000
HRP = "vkrt"
PKH_VERSION, SH_VERSION = 111, 196
FIELD_P = 2**256 - 2**32 - 977

TYPE_NAMES = ["nonstandard", "anchor", "pubkey", "pubkeyhash", "scripthash", "multisig", "nulldata",
              "witness_v0_scripthash", "witness_v0_keyhash", "witness_v1_taproot", "witness_unknown"]


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def hash160(b):
    return hashlib.new("ripemd160", sha256(b)).digest()


def hexid(h):
    return h[::-1].hex()


def vec(b):
    return compact(len(b)) + b


def amount(value):
    """The node's text of an amount in Kelmari."""
    sign = "-" if value < 0 else ""
    q, r = divmod(abs(value), COIN)
    return "%s%d.%08d" % (sign, q, r)


# --- Transactions -----------------------------------------------------------------------

class Tx:
    def __init__(self, version=2, vin=None, vout=None, lock_time=0):
        self.version = version & 0xFFFFFFFF
        self.vin = vin or []      # [prev hash (internal order), n, script_sig, sequence, witness list]
        self.vout = vout or []    # [value, script]
        self.lock_time = lock_time

    def has_witness(self):
        return any(i[4] for i in self.vin)

    def serialize(self, witness=True):
        ext = witness and self.has_witness()
        out = struct.pack("<I", self.version)
        if ext:
            out += b"\x00\x01"
        out += compact(len(self.vin))
        for prev, n, script, seq, _ in self.vin:
            out += prev + struct.pack("<I", n) + vec(script) + struct.pack("<I", seq)
        out += compact(len(self.vout))
        for value, script in self.vout:
            out += struct.pack("<q", value) + vec(script)
        if ext:
            for i in self.vin:
                out += compact(len(i[4])) + b"".join(vec(item) for item in i[4])
        return out + struct.pack("<I", self.lock_time)

    def txid(self):
        return sha256d(self.serialize(False))

    def wtxid(self):
        return sha256d(self.serialize(True))

    def is_coinbase(self):
        return len(self.vin) == 1 and self.vin[0][0] == b"\0" * 32 and self.vin[0][1] == 0xFFFFFFFF


class DecodeError(Exception):
    pass


def read_tx(rd, allow_witness):
    """One transaction from a Reader, as the wire format's reading rules take it."""
    try:
        (version,) = rd.take("<I")

        def inputs():
            out = []
            for _ in range(rd.compact()):
                prev, (n,) = rd.raw(32), rd.take("<I")
                script = rd.raw(rd.compact())
                out.append([prev, n, script, rd.take("<I")[0], []])
            return out

        def outputs():
            return [[rd.take("<q")[0], rd.raw(rd.compact())] for _ in range(rd.compact())]

        flags = 0
        vin, vout = inputs(), []
        if not vin and allow_witness:
            (flags,) = rd.take("<B")
            if flags:
                vin, vout = inputs(), outputs()
        else:
            vout = outputs()
        if allow_witness and flags & 1:
            flags &= ~1
            for i in vin:
                i[4] = [rd.raw(rd.compact()) for _ in range(rd.compact())]
            if not any(i[4] for i in vin):
                raise DecodeError("Superfluous witness record")
        if flags:
            raise DecodeError("Unknown transaction optional data")
        (lock_time,) = rd.take("<I")
    except ValueError as e:
        raise DecodeError(str(e))
    return Tx(version, vin, vout, lock_time)


def script_sane(tx):
    if tx.is_coinbase():
        return True
    return all(valid_ops(s) and len(s) <= MAX_SCRIPT_SIZE for s in [i[2] for i in tx.vin] + [o[1] for o in tx.vout])


def decode_hex_tx(text, try_no_witness=True, try_witness=True):
    """The transaction the node takes from a hex text, or None."""
    if not text or len(text) % 2 or any(c not in "0123456789abcdefABCDEF" for c in text):
        return None
    data = bytes.fromhex(text)
    results = {}
    for witness, wanted in ((True, try_witness), (False, try_no_witness)):
        if not wanted:
            continue
        rd = Reader(data)
        try:
            tx = read_tx(rd, witness)
        except DecodeError:
            continue
        if rd.pos != len(data):
            continue
        if script_sane(tx):
            return tx
        results[witness] = tx
    return results.get(True, results.get(False))


# --- Scripts ----------------------------------------------------------------------------

OP_NAMES = {0x00: "0", 0x4c: "OP_PUSHDATA1", 0x4d: "OP_PUSHDATA2", 0x4e: "OP_PUSHDATA4", 0x4f: "-1",
            0x50: "OP_RESERVED", 0xff: "OP_INVALIDOPCODE"}
OP_NAMES.update({0x50 + n: str(n) for n in range(1, 17)})
for _value, _name in enumerate(
        "NOP VER IF NOTIF VERIF VERNOTIF ELSE ENDIF VERIFY RETURN TOALTSTACK FROMALTSTACK 2DROP 2DUP 3DUP "
        "2OVER 2ROT 2SWAP IFDUP DEPTH DROP DUP NIP OVER PICK ROLL ROT SWAP TUCK CAT SUBSTR LEFT RIGHT SIZE "
        "INVERT AND OR XOR EQUAL EQUALVERIFY RESERVED1 RESERVED2 1ADD 1SUB 2MUL 2DIV NEGATE ABS NOT "
        "0NOTEQUAL ADD SUB MUL DIV MOD LSHIFT RSHIFT BOOLAND BOOLOR NUMEQUAL NUMEQUALVERIFY NUMNOTEQUAL "
        "LESSTHAN GREATERTHAN LESSTHANOREQUAL GREATERTHANOREQUAL MIN MAX WITHIN RIPEMD160 SHA1 SHA256 "
        "HASH160 HASH256 CODESEPARATOR CHECKSIG CHECKSIGVERIFY CHECKMULTISIG CHECKMULTISIGVERIFY NOP1 "
        "CHECKLOCKTIMEVERIFY CHECKSEQUENCEVERIFY NOP4 NOP5 NOP6 NOP7 NOP8 NOP9 NOP10 CHECKSIGADD".split()):
    OP_NAMES[0x61 + _value] = "OP_" + _name
OP_SUCCESS = {0x50, 0x62, 0x89, 0x8a, 0x8d, 0x8e} | set(range(0x7e, 0x82)) | set(range(0x83, 0x87)) \
    | set(range(0x95, 0x9a)) | set(range(0xbb, 0xff))
SIGHASH_NAMES = {1: "ALL", 2: "NONE", 3: "SINGLE", 0x81: "ALL|ANYONECANPAY", 0x82: "NONE|ANYONECANPAY",
                 0x83: "SINGLE|ANYONECANPAY"}


def ops(script):
    """(opcode, data) of each operation, then None when an operation does not parse."""
    pc = 0
    while pc < len(script):
        op = script[pc]
        pc += 1
        data = b""
        if op <= 0x4e:
            if op < 0x4c:
                size = op
            else:
                width = {0x4c: 1, 0x4d: 2, 0x4e: 4}[op]
                if pc + width > len(script):
                    yield None
                    return
                size = int.from_bytes(script[pc:pc + width], "little")
                pc += width
            if pc + size > len(script):
                yield None
                return
            data = script[pc:pc + size]
            pc += size
        yield op, data


def valid_ops(script):
    return all(o is not None and o[0] <= 0xb9 and len(o[1]) <= 520 for o in ops(script))


def push_only(script):
    return all(o is not None and o[0] <= 0x60 for o in ops(script))


def script_num(data):
    if not data:
        return 0
    value = int.from_bytes(data, "little")
    if data[-1] & 0x80:
        value = -(value & ~(0x80 << (8 * (len(data) - 1))))
    return max(-2**31, min(2**31 - 1, value))


def strict_der(sig):
    n = len(sig)
    if n < 9 or n > 73 or sig[0] != 0x30 or sig[1] != n - 3:
        return False
    len_r = sig[3]
    if 5 + len_r >= n:
        return False
    len_s = sig[5 + len_r]
    if len_r + len_s + 7 != n or sig[2] != 2 or len_r == 0 or sig[4] & 0x80:
        return False
    if len_r > 1 and sig[4] == 0 and not sig[5] & 0x80:
        return False
    if sig[len_r + 4] != 2 or len_s == 0 or sig[len_r + 6] & 0x80:
        return False
    return not (len_s > 1 and sig[len_r + 6] == 0 and not sig[len_r + 7] & 0x80)


def asm(script, sighash_decode=False):
    unspendable = (script[:1] == b"\x6a") or len(script) > MAX_SCRIPT_SIZE
    parts = []
    for o in ops(script):
        if o is None:
            parts.append("[error]")
            break
        op, data = o
        if op > 0x4e:
            parts.append(OP_NAMES.get(op, "OP_UNKNOWN"))
        elif len(data) <= 4:
            parts.append("%d" % script_num(data))
        elif sighash_decode and not unspendable and strict_der(data) and (data[-1] & 0x7f) in (1, 2, 3) \
                and data[-1] in SIGHASH_NAMES:
            parts.append(data[:-1].hex() + "[" + SIGHASH_NAMES[data[-1]] + "]")
        else:
            parts.append(data.hex())
    return " ".join(parts)


def pubkey_length_ok(key):
    if not key:
        return False
    return len(key) == {2: 33, 3: 33, 4: 65, 6: 65, 7: 65}.get(key[0], -1)


def witness_program(script):
    if not 4 <= len(script) <= 42 or not (script[0] == 0 or 0x51 <= script[0] <= 0x60) or script[1] + 2 != len(script):
        return None
    return (0 if script[0] == 0 else script[0] - 0x50), script[2:]


def count_op(o, lo, hi):
    op, data = o
    if 0x51 <= op <= 0x60:
        n = op - 0x50
    elif 0x01 <= op <= 0x4e:
        minimal = (len(data) <= 75 and op == len(data) and not (len(data) == 1 and (1 <= data[0] <= 16 or data[0] == 0x81)))
        if not minimal or len(data) > 4 or (data and not data[-1] & 0x7f and (len(data) < 2 or not data[-2] & 0x80)):
            return None
        n = script_num(data)
    else:
        return None
    return n if lo <= n <= hi else None


def solver(script):
    """(type name, solutions)."""
    if len(script) == 23 and script[0] == 0xa9 and script[1] == 0x14 and script[22] == 0x87:
        return "scripthash", [script[2:22]]
    wp = witness_program(script)
    if wp:
        version, program = wp
        if version == 0 and len(program) == 20:
            return "witness_v0_keyhash", [program]
        if version == 0 and len(program) == 32:
            return "witness_v0_scripthash", [program]
        if version == 1 and len(program) == 32:
            return "witness_v1_taproot", [program]
        if script == b"\x51\x02\x4e\x73":
            return "anchor", []
        if version >= 1:
            return "witness_unknown", [bytes([version]), program]
        return "nonstandard", []
    if script[:1] == b"\x6a" and push_only(script[1:]):
        return "nulldata", []
    if (len(script) == 35 and script[0] == 0x21 and script[34] == 0xac and script[1] in (2, 3)) or \
            (len(script) == 67 and script[0] == 0x41 and script[66] == 0xac and script[1] in (4, 6, 7)):
        return "pubkey", [script[1:-1]]
    if len(script) == 25 and script[:3] == b"\x76\xa9\x14" and script[23:] == b"\x88\xac":
        return "pubkeyhash", [script[3:23]]
    if script and script[-1] == 0xae:
        items = list(ops(script))
        if items and items[0] is not None:
            m = count_op(items[0], 1, 20)
            if m is not None:
                keys, i = [], 1
                while i < len(items) and items[i] is not None and pubkey_length_ok(items[i][1]):
                    keys.append(items[i][1])
                    i += 1
                if i < len(items) and items[i] is not None:
                    n = count_op(items[i], m, 20)
                    if n is not None and n == len(keys) and i + 2 == len(items) and items[i + 1] == (0xae, b""):
                        return "multisig", [bytes([m])] + keys + [bytes([n])]
    return "nonstandard", []


def address_of(script):
    """The regtest address of the script's destination, or None (bare keys, multisig, data...)."""
    kind, sol = solver(script)
    if kind == "pubkeyhash":
        return base58check(bytes([PKH_VERSION]) + sol[0])
    if kind == "scripthash":
        return base58check(bytes([SH_VERSION]) + sol[0])
    if kind in ("witness_v0_keyhash", "witness_v0_scripthash"):
        return segwit_address(HRP, 0, sol[0])
    if kind == "witness_v1_taproot":
        return segwit_address(HRP, 1, sol[0])
    if kind == "anchor":
        return segwit_address(HRP, 1, b"\x4e\x73")
    if kind == "witness_unknown":
        return segwit_address(HRP, sol[0][0], sol[1])
    return None


def xonly_on_curve(x):
    x = int.from_bytes(x, "big")
    if x >= FIELD_P:
        return False
    y2 = (pow(x, 3, FIELD_P) + 7) % FIELD_P
    return pow(y2, (FIELD_P - 1) // 2, FIELD_P) in (0, 1)


def infer_descriptor(script, scripts=None, ctx="top"):
    """The descriptor text (without checksum) the node infers with no keys and the given
    scripts known (HASH160 -> script); None where the inner context explains nothing."""
    scripts = scripts or {}
    kind, sol = solver(script)
    if kind == "pubkey" and (sol[0][0] in (2, 3) or (sol[0][0] == 4 and ctx in ("top", "sh"))):
        return "pk(%s)" % sol[0].hex()
    if kind == "multisig":
        keys = sol[1:-1]
        if all(k[0] in (2, 3) or (k[0] == 4 and ctx in ("top", "sh")) for k in keys):
            return "multi(%d,%s)" % (sol[0][0], ",".join(k.hex() for k in keys))
    if kind == "scripthash" and ctx == "top" and sol[0] in scripts:
        inner = infer_descriptor(scripts[sol[0]], scripts, "sh")
        if inner:
            return "sh(%s)" % inner
    if kind == "witness_v0_scripthash" and ctx in ("top", "sh"):
        inner_id = hashlib.new("ripemd160", sol[0]).digest()
        if inner_id in scripts:
            inner = infer_descriptor(scripts[inner_id], scripts, "wsh")
            if inner:
                return "wsh(%s)" % inner
    if kind == "witness_v1_taproot" and ctx == "top" and xonly_on_curve(sol[0]):
        return "rawtr(%s)" % sol[0].hex()
    if ctx != "top":
        return None
    address = address_of(script)
    return "addr(%s)" % address if address else "raw(%s)" % script.hex()


def with_checksum(desc):
    return desc + "#" + checksum(desc.encode())


def script_to_univ(script, include_hex=True, include_address=True, scripts=None):
    out = {"asm": asm(script)}
    if include_address:
        out["desc"] = with_checksum(infer_descriptor(script, scripts))
    if include_hex:
        out["hex"] = script.hex()
    kind, _ = solver(script)
    address = address_of(script)
    if include_address and address and kind != "pubkey":
        out["address"] = address
    out["type"] = kind
    return out


def tx_to_univ(tx, spent=None, include_hex=False):
    """The transaction object decoderawtransaction answers; with `spent` (per input: value,
    script, height, coinbase flag) the fee and each input's "prevout", and "hex" when asked."""
    stripped, whole = len(tx.serialize(False)), len(tx.serialize(True))
    weight = 3 * stripped + whole
    out = {"txid": hexid(tx.txid()), "hash": hexid(tx.wtxid()), "version": tx.version, "size": whole,
           "vsize": (weight + 3) // 4, "weight": weight, "locktime": tx.lock_time}
    vin = []
    for prev, n, script, seq, witness in tx.vin:
        i = {}
        if tx.is_coinbase():
            i["coinbase"] = script.hex()
        else:
            i["txid"], i["vout"] = hexid(prev), n
            i["scriptSig"] = {"asm": asm(script, sighash_decode=True), "hex": script.hex()}
        if witness:
            i["txinwitness"] = [w.hex() for w in witness]
        if spent:
            value, spk, height, generated = spent[len(vin)]
            i["prevout"] = {"generated": generated, "height": height, "value": amount(value), "scriptPubKey": script_to_univ(spk)}
        i["sequence"] = seq
        vin.append(i)
    out["vin"] = vin
    out["vout"] = [{"value": amount(v), "n": n, "scriptPubKey": script_to_univ(s)} for n, (v, s) in enumerate(tx.vout)]
    if spent:
        out["fee"] = amount(sum(c[0] for c in spent) - sum(v for v, _ in tx.vout))
    if include_hex:
        out["hex"] = tx.serialize().hex()
    return out


def ordered(value):
    """A JSON value with every object turned into its list of (key, value) pairs, so that
    equality also compares key orders."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value
