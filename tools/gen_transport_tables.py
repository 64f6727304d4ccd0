#!/usr/bin/env python3
"""Write the encrypted transport's reference table, src/test/net/v2_model_tables.h.

An independent model of the v2 handshake and packet framing: the key schedule (salt, HKDF
through python3-cryptography, the six labels), the forward-secure length and packet ciphers
of gen_cipher_tables.py, ElligatorSwift and the x-only exchange of secp256k1/sig_model.py,
the packet layout and the short message ids. For each handshake case it records the session
id, the terminators and, for each side, the SHA-256 and length of the byte stream it sends:
once plain (what our transport must send) and once with decoy packets (what it must accept).
The messages and garbage come from formulas the test repeats; keys from a fixed seed, so a
rerun reproduces the table byte for byte. Run by hand from the repository root.
"""

import hashlib
import random
import sys
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "secp256k1"))
from gen_cipher_tables import FSAeadModel, FSStreamModel  # noqa: E402
import sig_model  # noqa: E402

OUT = ROOT.parent / "src" / "test" / "net" / "v2_model_tables.h"
MAIN_MAGIC = bytes.fromhex("f9beb5da")
REKEY = 224
rng = random.Random(0x7A2_5E55)

SHORT_IDS = ["", "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear",
             "filterload", "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool",
             "merkleblock", "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter",
             "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt", "addrv2"]
LONG_TYPES = ["version", "sendvkivinfo", "verack", "getaddr", "wtxidrelay"]
MESSAGE_COUNT = 470  # past two rekeys of each cipher in one direction
DECOY_EVERY = 50


# The formulas below must match ModelMessageType, ModelPayload, ModelGarbage and
# ModelDecoy in v2transport_tests.cpp.
def message_type(i):
    types = SHORT_IDS[1:] + LONG_TYPES
    return types[i % len(types)]


def payload(i):
    return bytes((i + 3 * j) & 0xFF for j in range((i * 37) % 300))


def garbage(n, salt):
    return bytes((salt + 7 * j) & 0xFF for j in range(n))


def decoy(k):
    return bytes((k + 5 * j) & 0xFF for j in range((k * 11) % 40))


def contents_of(i):
    t = message_type(i)
    if t in SHORT_IDS:
        return bytes([SHORT_IDS.index(t)]) + payload(i)
    return b"\x00" + t.encode().ljust(12, b"\x00") + payload(i)


class Side:
    def __init__(self, key32, ent32, garbage_bytes, initiator):
        self.key32, self.initiator, self.garbage = key32, initiator, garbage_bytes
        self.ell = sig_model.ellswift_create(key32, ent32)

    def initialize(self, their_ell):
        ell_a, ell_b = (self.ell, their_ell) if self.initiator else (their_ell, self.ell)
        ecdh = sig_model.ellswift_xdh(ell_a, ell_b, self.key32, 0 if self.initiator else 1)
        salt = b"vorlent_v2_shared_secret" + MAIN_MAGIC

        def okm(label):
            return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label.encode()).derive(ecdh)

        init_l, init_p, resp_l, resp_p = okm("initiator_L"), okm("initiator_P"), okm("responder_L"), okm("responder_P")
        terms, self.session_id = okm("garbage_terminators"), okm("session_id")
        if self.initiator:
            self.send_l, self.send_p = FSStreamModel(init_l, REKEY), FSAeadModel(init_p, REKEY)
            self.send_term, self.recv_term = terms[:16], terms[16:]
        else:
            self.send_l, self.send_p = FSStreamModel(resp_l, REKEY), FSAeadModel(resp_p, REKEY)
            self.send_term, self.recv_term = terms[16:], terms[:16]

    def packet(self, contents, aad, ignore):
        length = self.send_l.crypt(len(contents).to_bytes(3, "little"))
        return length + self.send_p.encrypt(bytes([0x80 if ignore else 0]) + contents, aad)

    def stream(self, their_ell, decoys):
        self.initialize(their_ell)
        out = bytearray(self.ell + self.garbage + self.send_term)
        aad = self.garbage
        if decoys:
            out += self.packet(decoy(0), aad, True)  # the very first packet carries the garbage
            aad = b""
            out += self.packet(decoy(1), aad, True)
        out += self.packet(b"", aad, False)  # version
        for i in range(MESSAGE_COUNT):
            if decoys and i % DECOY_EVERY == 0:
                out += self.packet(decoy(i + 2), b"", True)
            out += self.packet(contents_of(i), b"", False)
        return bytes(out)


def key():
    while True:
        k = bytes(rng.getrandbits(8) for _ in range(32))
        if 0 < int.from_bytes(k, "big") < sig_model.N:
            return k


def case_row(init_garbage, resp_garbage):
    ik, ie, rk, re_ = key(), bytes(rng.getrandbits(8) for _ in range(32)), key(), bytes(rng.getrandbits(8) for _ in range(32))
    ig, rg = garbage(init_garbage, 1), garbage(resp_garbage, 2)
    init, resp = Side(ik, ie, ig, True), Side(rk, re_, rg, False)
    streams = {}
    for name, side, other in (("init", init, resp), ("resp", resp, init)):
        for decoys in (False, True):
            streams[(name, decoys)] = side.stream(other.ell, decoys)
    assert init.session_id == resp.session_id
    assert init.send_term == resp.recv_term and init.recv_term == resp.send_term

    def digest(s):
        return f"{{\"{hashlib.sha256(s).hexdigest()}\", {len(s)}}}"

    return (f"    {{{init_garbage}, {resp_garbage},\n"
            f"     \"{ik.hex()}\", \"{ie.hex()}\",\n"
            f"     \"{rk.hex()}\", \"{re_.hex()}\",\n"
            f"     \"{init.session_id.hex()}\",\n"
            f"     \"{init.send_term.hex()}\", \"{resp.send_term.hex()}\",\n"
            f"     {digest(streams[('init', False)])}, {digest(streams[('init', True)])},\n"
            f"     {digest(streams[('resp', False)])}, {digest(streams[('resp', True)])}}},")


def main():
    rows = [case_row(a, b) for a, b in ((0, 0), (1, 1), (4095, 4095), (0, 4095), (4095, 1))]
    OUT.write_text(
        "// Generated by tools/gen_transport_tables.py; do not edit.\n"
        "#ifndef VORLENT_TEST_NET_V2_MODEL_TABLES_H\n"
        "#define VORLENT_TEST_NET_V2_MODEL_TABLES_H\n\n"
        "#include <cstddef>\n\n"
        "namespace v2_model {\n\n"
        "struct StreamDigest {\n    const char* sha256;\n    size_t size;\n};\n\n"
        "struct HandshakeCase {\n"
        "    size_t init_garbage, resp_garbage;\n"
        "    const char *init_key, *init_entropy;\n"
        "    const char *resp_key, *resp_entropy;\n"
        "    const char* session_id;\n"
        "    const char *init_send_terminator, *resp_send_terminator;\n"
        "    StreamDigest init_plain, init_decoys, resp_plain, resp_decoys;\n"
        "};\n\n"
        f"inline constexpr int MESSAGE_COUNT = {MESSAGE_COUNT};\n"
        f"inline constexpr int DECOY_EVERY = {DECOY_EVERY};\n\n"
        "inline constexpr HandshakeCase CASES[] = {\n" + "\n".join(rows) + "\n};\n\n"
        "} // namespace v2_model\n\n"
        "#endif // VORLENT_TEST_NET_V2_MODEL_TABLES_H\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
