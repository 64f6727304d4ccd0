#!/usr/bin/env python3
"""The utility commands of rpc_probe against models of their own, from the bytes alone.

Usage: rpc_util_model.py PROBE

- Messages: the message hash (compact sizes, the magic, double SHA-256) and public-key
  recovery from each signmessagewithprivkey signature, with the P2PKH address of the key;
  the model's own recoverable signatures, of every recovery id, verify in verifymessage.
- Proofs: blocks of 1, 2, 7 and 300 transactions; the model parses each proof, walks its
  partial merkle tree, checks the root against the header and the header against the block
  hash, and compares the matched ids with verifytxoutproof's; mutated proofs give [].
- Addresses, multisigs and descriptors: every destination kind encoded here for regtest,
  multisig scripts, addresses and descriptors, and extended-key derivation.
"""
import base64
import hashlib
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "secp256k1"))
import model as curve  # noqa: E402
import sig_model as sm  # noqa: E402
from descriptor_checksum_model import checksum  # noqa: E402
from gen_extkey_table import base58check, derive, hash160, segwit_address, taproot_output_key  # noqa: E402
from node_file_reader import Reader, parse_tx  # noqa: E402
from rpc_probe_client import Checker, Probe  # noqa: E402
from utxo_snapshot_model import compact_bytes as compact  # noqa: E402

HRP = "vkrt"
PKH_VERSION, SH_VERSION, WIF_VERSION = 111, 196, 239
MAIN_PKH_VERSION = 25
EXT_PUBLIC, EXT_SECRET = bytes.fromhex("043587cf"), bytes.fromhex("04358394")
MESSAGE_MAGIC = b"Vorlent-Kiv Signed Msg:\n"
H = 0x80000000
N = sm.N


def sha256(b):
    return hashlib.sha256(b).digest()


def sha256d(b):
    return sha256(sha256(b))


def hexid(h):
    return h[::-1].hex()


def point(k):
    return curve.ec_mul(k)


def pub_bytes(pt, compressed=True):
    return sm.pub33(pt) if compressed else sm.pub65(pt)


def p2pkh(pub):
    return base58check(bytes([PKH_VERSION]) + hash160(pub))


# --- Messages ---------------------------------------------------------------------------

def message_hash(message):
    return sha256d(compact(len(MESSAGE_MAGIC)) + MESSAGE_MAGIC + compact(len(message)) + message)


def recover(sig65, digest):
    """The public key and compressed flag of a 65-byte compact signature, or None."""
    header = sig65[0] - 27
    if not 0 <= header < 8:
        return None
    recid, compressed = header & 3, bool(header & 4)
    r, s = int.from_bytes(sig65[1:33], "big"), int.from_bytes(sig65[33:], "big")
    if not (0 < r < N and 0 < s < N):
        return None
    R = sm.lift_x(r + (recid >> 1) * N, odd=bool(recid & 1))
    if R is None:
        return None
    z = int.from_bytes(digest, "big") % N
    rinv = pow(r, -1, N)
    Q = curve.ec_add(curve.ec_mul(s * rinv % N, R), curve.ec_neg(curve.ec_mul(z * rinv % N)))
    return Q, compressed


def own_signature(rng, digest, recid):
    """A signature of this recovery id and the key it verifies for. Ids 2 and 3 need a nonce
    point whose x is at least the group order: the point is chosen and the key follows."""
    z = int.from_bytes(digest, "big") % N
    if recid < 2:
        while True:
            key = rng.randrange(1, N)
            r, s, got = sm.ecdsa_sign(key.to_bytes(32, "big"), digest, rng.randbytes(32))
            if got == recid:
                return key, point(key), r, s
    x = N + 1
    while sm.lift_x(x) is None:
        x += 1
    R = sm.lift_x(x, odd=bool(recid & 1))
    r = x - N
    s = rng.randrange(1, N // 2)
    rinv = pow(r, -1, N)
    Q = curve.ec_add(curve.ec_mul(s * rinv % N, R), curve.ec_neg(curve.ec_mul(z * rinv % N)))
    return None, Q, r, s


def check_messages(check, probe, rng):
    messages = ["", "a", "Hello, signed world", "x" * 300, "\u00fcber \u2603"]
    for compressed in (True, False):
        key = rng.randrange(1, N)
        wif = base58check(bytes([WIF_VERSION]) + key.to_bytes(32, "big") + (b"\x01" if compressed else b""))
        pub = pub_bytes(point(key), compressed)
        address = p2pkh(pub)
        for text in messages:
            sig = base64.b64decode(probe.call("signmessagewithprivkey", wif, text))
            what = "sign %r compressed=%s" % (text[:10], compressed)
            check.eq(what + " length", len(sig), 65)
            got = recover(sig, message_hash(text.encode()))
            check.true(what + " recovers", got is not None)
            if got:
                check.eq(what + " key", pub_bytes(got[0], got[1]).hex(), pub.hex())
                check.eq(what + " address", p2pkh(pub_bytes(got[0], got[1])), address)
            check.eq(what + " verifies", probe.call("verifymessage", address, base64.b64encode(sig).decode(), text), True)
    for recid in range(4):
        for compressed in (True, False):
            text = "recovery id %d" % recid
            digest = message_hash(text.encode())
            _, Q, r, s = own_signature(rng, digest, recid)
            sig = bytes([27 + recid + (4 if compressed else 0)]) + r.to_bytes(32, "big") + s.to_bytes(32, "big")
            got = recover(sig, digest)
            check.eq("own recid %d model" % recid, got and got[0], Q)
            address = p2pkh(pub_bytes(Q, compressed))
            check.eq("own recid %d compressed=%s" % (recid, compressed),
                     probe.call("verifymessage", address, base64.b64encode(sig).decode(), text), True)
            other = p2pkh(pub_bytes(Q, not compressed))
            check.eq("own recid %d other form" % recid, probe.call("verifymessage", other, base64.b64encode(sig).decode(), text), False)


# --- Proofs -----------------------------------------------------------------------------

MAX_PROOF_TXS = 16666


def parse_proof(data):
    """Header, transaction count, hashes and flag bits; bytes after the flags ignored."""
    rd = Reader(data)
    header = rd.raw(80)
    (count,) = rd.take("<I")
    hashes = [rd.raw(32) for _ in range(rd.compact())]
    flags = rd.raw(rd.compact())
    bits = [(byte >> i) & 1 for byte in flags for i in range(8)]
    return header, count, hashes, bits


def tree_width(count, height):
    return (count + (1 << height) - 1) >> height


def extract(count, hashes, bits):
    """The root and the (position, id) matches of a partial merkle tree, or None when it is malformed."""
    if count == 0 or count > MAX_PROOF_TXS or len(hashes) > count or len(bits) < len(hashes):
        return None
    height = 0
    while tree_width(count, height) > 1:
        height += 1
    state = {"bit": 0, "hash": 0}
    matches = []

    def walk(h, pos):
        if state["bit"] >= len(bits):
            raise ValueError("out of bits")
        flag = bits[state["bit"]]
        state["bit"] += 1
        if h == 0 or not flag:
            if state["hash"] >= len(hashes):
                raise ValueError("out of hashes")
            value = hashes[state["hash"]]
            state["hash"] += 1
            if h == 0 and flag:
                matches.append((pos, value))
            return value
        left = walk(h - 1, pos * 2)
        if pos * 2 + 1 < tree_width(count, h - 1):
            right = walk(h - 1, pos * 2 + 1)
            if right == left:
                raise ValueError("identical branches")
        else:
            right = left
        return sha256d(left + right)

    try:
        root = walk(height, 0)
    except ValueError:
        return None
    if (state["bit"] + 7) // 8 != (len(bits) + 7) // 8 or state["hash"] != len(hashes):
        return None
    return root, matches


def serialise_proof(header, count, hashes, bits):
    flags = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        flags[i // 8] |= bit << (i % 8)
    return header + struct.pack("<I", count) + compact(len(hashes)) + b"".join(hashes) + compact(len(flags)) + bytes(flags)


def read_block(probe, block_hash):
    raw = bytes.fromhex(probe.call("getblock", block_hash, 0))
    rd = Reader(raw, 80)
    txs = [parse_tx(rd) for _ in range(rd.compact())]
    return raw[:80], txs


def check_proof(check, probe, what, block_hash, header, txs, chosen, with_hash=True):
    """Proves the chosen positions; the model's reading of the proof against the node's."""
    ids = [hexid(txs[i]["txid"]) for i in chosen]
    proof_hex = probe.call("gettxoutproof", ids, block_hash) if with_hash else probe.call("gettxoutproof", ids)
    check.eq(what + " lower-case hex", proof_hex, proof_hex.lower())
    proof = bytes.fromhex(proof_hex)
    p_header, count, hashes, bits = parse_proof(proof)
    check.eq(what + " header", p_header, header)
    check.eq(what + " header hash", hexid(sha256d(p_header)), block_hash)
    check.eq(what + " count", count, len(txs))
    got = extract(count, hashes, bits)
    check.true(what + " well formed", got is not None)
    if got is None:
        return proof
    root, matches = got
    check.eq(what + " root", root, p_header[36:68])
    want = [hexid(txs[i]["txid"]) for i in sorted(chosen)]
    check.eq(what + " model matches", [hexid(h) for _, h in matches], want)
    check.eq(what + " positions", [p for p, _ in matches], sorted(chosen))
    check.eq(what + " verify", probe.call("verifytxoutproof", proof_hex), want)
    return proof


def mutations(header, count, hashes, bits):
    """Altered proofs the node must answer with []: name, bytes."""
    out = []
    if hashes:
        flipped = list(hashes)
        flipped[-1] = bytes([flipped[-1][0] ^ 1]) + flipped[-1][1:]
        out.append(("flipped hash bit", serialise_proof(header, count, flipped, bits)))
    out.append(("count + 1", serialise_proof(header, count + 1, hashes, bits)))
    if count > 1:
        out.append(("count - 1", serialise_proof(header, count - 1, hashes, bits)))
    out.append(("left-over hash", serialise_proof(header, count, hashes + [hashes[0]], bits)))
    out.append(("left-over flag byte", serialise_proof(header, count, hashes, bits + [0] * (8 - len(bits) % 8 or 8) + [1])))
    if len(hashes) >= 2:
        out.append(("identical branches", serialise_proof(header, count, [hashes[0]] * len(hashes), bits)))
    return out


def proves_nothing(proof, block_txs):
    """A malformed tree, another root than the header's, or another count than the block's."""
    header, count, hashes, bits = parse_proof(proof)
    got = extract(count, hashes, bits)
    return got is None or got[0] != header[36:68] or count != block_txs


def check_proofs(check, probe, rng):
    blocks = {}
    for n in (1, 2, 7, 300):
        block_hash = probe.call("probe_block", n)
        header, txs = read_block(probe, block_hash)
        check.eq("block of %d" % n, len(txs), n)
        blocks[n] = (block_hash, header, txs)
        subsets = [[0], [n - 1], list(range(n))]
        if n > 2:
            subsets += [sorted(rng.sample(range(n), k)) for k in (2, 3, min(n - 1, 17))]
        for chosen in subsets:
            what = "proof %d %s" % (n, chosen if len(chosen) < 6 else "%d ids" % len(chosen))
            proof = check_proof(check, probe, what, block_hash, header, txs, chosen)
            p_header, count, hashes, bits = parse_proof(proof)
            for name, altered in mutations(p_header, count, hashes, bits):
                check.true("%s %s proves nothing to the model" % (what, name), proves_nothing(altered, n))
                check.eq("%s %s" % (what, name), probe.call("verifytxoutproof", altered.hex()), [])
            check.eq(what + " trailing bytes", probe.call("verifytxoutproof", proof.hex() + "00ff01"),
                     [hexid(txs[i]["txid"]) for i in chosen])
            code, message = probe.error("verifytxoutproof", [proof[:-1].hex()])
            check.eq(what + " truncated code", code, -1)
            check.true(what + " truncated text " + message, "end of data" in message)
    # A one-leaf tree over a larger block's root reproduces the header's root: only the
    # block's transaction count refutes it.
    block_hash, header, txs = blocks[7]
    forged = serialise_proof(header, 1, [header[36:68]], [1])
    check.eq("forged one-leaf model", extract(1, [header[36:68]], [1] + [0] * 7)[0], header[36:68])
    check.true("forged one-leaf proves nothing to the model", proves_nothing(forged, 7))
    check.eq("forged one-leaf", probe.call("verifytxoutproof", forged.hex()), [])
    # A single transaction: one hash, one flag byte.
    block_hash, header, txs = blocks[1]
    _, _, hashes, bits = parse_proof(bytes.fromhex(probe.call("gettxoutproof", [hexid(txs[0]["txid"])], block_hash)))
    check.eq("single hash and flag byte", (len(hashes), len(bits)), (1, 8))

    # Without a hash: the fan-out of the 7-block is fully spent inside it, its children are not.
    block_hash, header, txs = blocks[7]
    fan, child = hexid(txs[1]["txid"]), hexid(txs[2]["txid"])
    check.eq("spent id alone", probe.error("gettxoutproof", [[fan]]), (-5, "Transaction not yet in block"))
    check_proof(check, probe, "spent and unspent", block_hash, header, txs, [1, 2], with_hash=False)
    # Ids of two blocks: the one chosen by the first unspent id does not hold the other.
    other = hexid(blocks[2][2][1]["txid"])
    check.eq("two blocks", probe.error("gettxoutproof", [[child, other]]),
             (-5, "Not all transactions found in specified or retrieved block"))
    check.eq("case duplicate", probe.error("gettxoutproof", [[child, child.upper()]]),
             (-8, "Invalid parameter, duplicated txid: " + child.upper()))
    probe.call("probe_txindex", True)
    check_proof(check, probe, "spent with the index", block_hash, header, txs, [1], with_hash=False)
    probe.call("probe_txindex", False)

    # A stored fork and a header-only block.
    tip_height = probe.call("getblockcount")
    (fork_hash,) = probe.call("probe_fork", tip_height - 10, 1)
    f_header, f_txs = read_block(probe, fork_hash)
    fork_proof = probe.call("gettxoutproof", [hexid(f_txs[0]["txid"])], fork_hash)
    _, count, hashes, bits = parse_proof(bytes.fromhex(fork_proof))
    check.eq("fork proof root", extract(count, hashes, bits)[0], f_header[36:68])
    check.eq("fork verify", probe.error("verifytxoutproof", [fork_proof]), (-5, "Block not found in chain"))
    (headers_hash,) = probe.call("probe_headers", tip_height - 10, 1)
    check.eq("header only", probe.error("gettxoutproof", [[child], headers_hash]), (-32603, "Can't read block from disk"))


# --- Addresses and multisigs ------------------------------------------------------------

def push(data):
    return bytes([len(data)]) + data if len(data) < 76 else b"\x4c" + bytes([len(data)]) + data


def small_int(n):
    return bytes([0x50 + n]) if 1 <= n <= 16 else bytes([1, n])


def witness_script(version, program):
    return bytes([0x50 + version if version else 0]) + push(program)


def destinations(rng):
    """(address, script, description members) of every kind, for regtest."""
    h20, h32 = rng.randbytes(20), rng.randbytes(32)
    out = [
        (base58check(bytes([PKH_VERSION]) + h20), b"\x76\xa9" + push(h20) + b"\x88\xac", {"isscript": False, "iswitness": False}),
        (base58check(bytes([SH_VERSION]) + h20), b"\xa9" + push(h20) + b"\x87", {"isscript": True, "iswitness": False}),
        (segwit_address(HRP, 0, h20), witness_script(0, h20),
         {"isscript": False, "iswitness": True, "witness_version": 0, "witness_program": h20.hex()}),
        (segwit_address(HRP, 0, h32), witness_script(0, h32),
         {"isscript": True, "iswitness": True, "witness_version": 0, "witness_program": h32.hex()}),
        (segwit_address(HRP, 1, h32), witness_script(1, h32),
         {"isscript": True, "iswitness": True, "witness_version": 1, "witness_program": h32.hex()}),
        (segwit_address(HRP, 1, b"\x4e\x73"), witness_script(1, b"\x4e\x73"), {"isscript": True, "iswitness": True}),
    ]
    for version, size in ((2, 2), (5, 17), (16, 40)):
        program = rng.randbytes(size)
        out.append((segwit_address(HRP, version, program), witness_script(version, program),
                    {"iswitness": True, "witness_version": version, "witness_program": program.hex()}))
    return out


BECH = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def check_addresses(check, probe, rng):
    for address, script, members in destinations(rng):
        want = {"isvalid": True, "address": address, "scriptPubKey": script.hex(), **members}
        for given in (address, address.upper() if address.startswith(HRP) else address):
            got = probe.call("validateaddress", given)
            check.eq("validate " + given, list(got.items()), list(want.items()))
        if address.startswith(HRP):
            pos = rng.randrange(len(HRP) + 1, len(address))
            changed = address[:pos] + BECH[(BECH.index(address[pos]) + 1) % 32] + address[pos + 1:]
            got = probe.call("validateaddress", changed)
            check.eq("changed %s keys" % changed, list(got), ["isvalid", "error_locations", "error"])
            check.eq("changed %s location" % changed, got["error_locations"], [pos])
    main = base58check(bytes([MAIN_PKH_VERSION]) + rng.randbytes(20))
    got = probe.call("validateaddress", main)
    check.eq("other chain", (got["isvalid"], list(got)), (False, ["isvalid", "error_locations", "error"]))
    got = probe.call("validateaddress", "")
    check.eq("empty", got, {"isvalid": False, "error_locations": [],
                            "error": "Invalid checksum or length of Base58 address (P2PKH or P2SH)"})
    thirty_four = HRP + "1" + "q" * (34 - len(HRP) - 1)
    got = probe.call("validateaddress", thirty_four)
    check.true("34 characters as Base58: " + got.get("error", ""), not got["isvalid"] and "Base58" in got["error"])


def multi_descriptor(m, keys):
    return "multi(%d,%s)" % (m, ",".join(k.hex() for k in keys))


def with_checksum(desc):
    return desc + "#" + checksum(desc.encode())


def check_multisig(check, probe, rng):
    keys = [sm.pub33(point(rng.randrange(1, N))) for _ in range(20)]
    for m, n, kind in ((1, 1, None), (2, 3, "legacy"), (2, 3, "bech32"), (2, 3, "p2sh-segwit"), (20, 20, "bech32"), (15, 15, "legacy")):
        script = small_int(m) + b"".join(push(k) for k in keys[:n]) + small_int(n) + b"\xae"
        inner = multi_descriptor(m, keys[:n])
        if kind in (None, "legacy"):
            address, desc = base58check(bytes([SH_VERSION]) + hash160(script)), "sh(%s)" % inner
        elif kind == "bech32":
            address, desc = segwit_address(HRP, 0, sha256(script)), "wsh(%s)" % inner
        else:
            address = base58check(bytes([SH_VERSION]) + hash160(witness_script(0, sha256(script))))
            desc = "sh(wsh(%s))" % inner
        params = [m, [k.hex() for k in keys[:n]]] + ([kind] if kind else [])
        got = probe.call("createmultisig", *params)
        check.eq("multisig %d-of-%d %s" % (m, n, kind), got,
                 {"address": address, "redeemScript": script.hex(), "descriptor": with_checksum(desc)})


# --- Descriptors ------------------------------------------------------------------------

def ext_key(version, depth, fingerprint, child, chain, key):
    return base58check(version + bytes([depth]) + fingerprint + struct.pack(">I", child) + chain + key)


def check_descriptors(check, probe, rng):
    import hmac
    seed = bytes(range(16, 48))
    i = hmac.new(b"Vorlent seed", seed, hashlib.sha512).digest()
    k, c = int.from_bytes(i[:32], "big"), i[32:]
    xpub = ext_key(EXT_PUBLIC, 0, b"\0" * 4, 0, c, sm.pub33(point(k)))
    xprv = ext_key(EXT_SECRET, 0, b"\0" * 4, 0, c, b"\0" + k.to_bytes(32, "big"))
    kinds = {
        "wpkh": lambda d: segwit_address(HRP, 0, hash160(sm.pub33(point(d)))),
        "sh(wpkh": lambda d: base58check(bytes([SH_VERSION]) + hash160(b"\x00\x14" + hash160(sm.pub33(point(d))))),
        "tr": lambda d: segwit_address(HRP, 1, taproot_output_key(d)),
    }
    for name, encode in kinds.items():
        desc = with_checksum("%s(%s/0/*)%s" % (name, xpub, ")" if name.startswith("sh(") else ""))
        want = [encode(derive(k, c, [0, j])[0]) for j in range(21)]
        check.eq("derive " + name, probe.call("deriveaddresses", desc, [0, 20]), want)
    hardened = with_checksum("wpkh(%s/0/*h)" % xprv)
    check.eq("derive hardened over xprv", probe.call("deriveaddresses", hardened, [0, 2]),
             [kinds["wpkh"](derive(k, c, [0, j | H])[0]) for j in range(3)])
    check.eq("hardened over xpub", probe.error("deriveaddresses", [with_checksum("wpkh(%s/0/*h)" % xpub), [0, 2]]),
             (-5, "Cannot derive script without private keys"))

    key = rng.randrange(1, N)
    wif = base58check(bytes([WIF_VERSION]) + key.to_bytes(32, "big") + b"\x01")
    pub = sm.pub33(point(key))
    text = "pkh(%s)" % wif
    check.eq("info of a private key", probe.call("getdescriptorinfo", text),
             {"descriptor": with_checksum("pkh(%s)" % pub.hex()), "checksum": checksum(text.encode()),
              "isrange": False, "issolvable": True, "hasprivatekeys": True})
    combo = probe.call("deriveaddresses", with_checksum("combo(%s)" % pub.hex()))
    check.eq("combo", combo, [p2pkh(pub), segwit_address(HRP, 0, hash160(pub)),
                              base58check(bytes([SH_VERSION]) + hash160(b"\x00\x14" + hash160(pub)))])
    full = sm.pub65(point(key))
    check.eq("combo uncompressed", probe.call("deriveaddresses", with_checksum("combo(%s)" % full.hex())), [p2pkh(full)])


def main(probe_path):
    check = Checker()
    rng = random.Random(20261216)
    with Probe(probe_path, "--nopool") as probe:
        check_messages(check, probe, rng)
        check_addresses(check, probe, rng)
        check_multisig(check, probe, rng)
        check_descriptors(check, probe, rng)
        check_proofs(check, probe, rng)
    return check.finish("rpc_util_model")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
