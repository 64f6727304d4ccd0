#!/usr/bin/env python3
"""Writes src/test/secp256k1/sig_vectors.h: ECDSA cases checked against
python3-cryptography (OpenSSL), and key, Schnorr and ElligatorSwift cases
from the models in sig_model.py. Run once after changing the cases; the build
never runs it."""

import hashlib
import os
import random
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (Prehashed, decode_dss_signature,
                                                             encode_dss_signature)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sig_model as s  # noqa: E402

P, N = s.P, s.N
rnd = random.Random(20261216)
out = []
PREHASHED = ec.ECDSA(Prehashed(hashes.SHA256()))
CURVE = ec.SECP256K1()


def q(b):
    return '"%s"' % b.hex()


def rbytes(n):
    return bytes(rnd.getrandbits(8) for _ in range(n))


def derived(label, i):
    """The same derivation the test repeats with the library's SHA-256."""
    return hashlib.sha256(label + i.to_bytes(4, "big")).digest()


def py_pub(pt):
    return ec.EllipticCurvePublicNumbers(pt[0], pt[1], CURVE).public_key()


# ECDSA against OpenSSL through python3-cryptography.
ECDSA_COUNT = 1000
rows = []
all33, all65 = hashlib.sha256(), hashlib.sha256()
for i in range(ECDSA_COUNT):
    key, msg = derived(b"ecdsa key", i), derived(b"ecdsa msg", i)
    d = s.i32(key)
    assert 0 < d < N
    priv = ec.derive_private_key(d, CURVE)
    pub = priv.public_key()
    # OpenSSL signs with a random nonce and does not normalise s.
    pr, ps = decode_dss_signature(priv.sign(msg, PREHASHED))
    # The library's signature is the model's; OpenSSL must accept it.
    r, sg, _ = s.ecdsa_sign(key, msg)
    der = encode_dss_signature(r, sg)
    pub.verify(der, msg, PREHASHED)
    # The encodings the library writes must load in OpenSSL as the same key.
    e33 = pub.public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
    e65 = pub.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    for e in (e33, e65):
        assert ec.EllipticCurvePublicKey.from_encoded_point(CURVE, e).public_numbers() == pub.public_numbers()
    all33.update(e33)
    all65.update(e65)
    rows.append("    {%s, %s},\n" % (q(s.b32(pr) + s.b32(ps)), q(der)))
out.append("// For key i = SHA256(\"ecdsa key\" || be32(i)) and hash SHA256(\"ecdsa msg\" || be32(i)):\n"
           "// a signature by OpenSSL (compact, s as it came) and the DER of the library's signature,\n"
           "// which OpenSSL verified.\n")
out.append("struct EcdsaOpensslCase {\n    const char* openssl_sig;\n    const char* der;\n};\n")
out.append("static const size_t kEcdsaOpensslCount = %d;\n" % ECDSA_COUNT)
out.append("static const EcdsaOpensslCase kEcdsaOpenssl[] = {\n" + "".join(rows) + "};\n")
out.append("// SHA-256 of the 33-byte and of the 65-byte encodings of all those keys, as OpenSSL writes them.\n")
out.append("static const char* const kEcdsaOpensslKeys33Digest = %s;\n" % q(all33.digest()))
out.append("static const char* const kEcdsaOpensslKeys65Digest = %s;\n\n" % q(all65.digest()))

# DER edge cases, encoded by python3-cryptography.
der_cases = [(1, 1), (0, 1), (1, 0), (0x7f, 0x80), (0xff, 0x100), (0x80 << 240, 1 << 240), (0x7f << 248, 0x80 << 248),
             (N - 1, N - 2), ((1 << 256) - (1 << 255) + 12345, N // 2)]
out.append("struct DerCase {\n    const char* r;\n    const char* s;\n    const char* der;\n};\n")
out.append("static const DerCase kDerCases[] = {\n")
for r, sg in der_cases:
    out.append("    {%s, %s, %s},\n" % (q(s.b32(r)), q(s.b32(sg)), q(encode_dss_signature(r, sg))))
out.append("};\n\n")

# A signature whose nonce point has x in [n, p - 1]: r = x - n. Built backwards
# as Q = r^-1 (s R - z G) for a chosen R, s and z.
x = N + 1
while s.lift_x(x) is None:
    x += 1
R = s.lift_x(x)
r = x - N
z = s.i32(derived(b"high x msg", 0))
sg = s.i32(derived(b"high x s", 0)) % (N // 2)
Q = s.m.ec_mul(pow(r, -1, N), s.m.ec_add(s.m.ec_mul(sg, R), s.m.ec_neg(s.m.ec_mul(z))))
assert s.ecdsa_verify(Q, r, sg, s.b32(z))
py_pub(Q).verify(encode_dss_signature(r, sg), s.b32(z), PREHASHED)
out.append("// r = x(R) - n for an x(R) in [n, p - 1]; recid is that of R.\n")
out.append("static const char* const kHighXPub = %s;\nstatic const char* const kHighXSig = %s;\n"
           "static const char* const kHighXMsg = %s;\nstatic const int kHighXRecid = %d;\n\n"
           % (q(s.pub33(Q)), q(s.b32(r) + s.b32(sg)), q(s.b32(z)), 2 | (R[1] & 1)))

# X-only keys, keypairs and tweaks.
out.append("struct XonlyCase {\n    const char* seckey;\n    const char* tweak;\n    const char* xonly;\n"
           "    int parity;\n    const char* tweaked_pub33;\n    const char* tweaked_sec;\n"
           "    const char* seckey_tweaked;\n    const char* pub_tweaked33;\n};\n")
out.append("static const XonlyCase kXonlyCases[] = {\n")
for i in range(12):
    d = rnd.randrange(1, N)
    t = 0 if i == 0 else rnd.randrange(N)
    px, odd, de = s.xonly(d)
    tp = s.xonly_tweak_add(px, t)
    out.append("    {%s, %s, %s, %d, %s, %s, %s, %s},\n" % (
        q(s.b32(d)), q(s.b32(t)), q(s.b32(px)), odd, q(s.pub33(tp)), q(s.b32((de + t) % N)),
        q(s.b32((d + t) % N)), q(s.pub33(s.m.ec_mul(d + t)))))
out.append("};\n\n")

# Schnorr signatures of messages of several lengths, with and without auxiliary randomness.
out.append("struct SchnorrCase {\n    const char* seckey;\n    const char* msg;\n    const char* aux;  // null: none\n"
           "    const char* sig;\n};\n")
out.append("static const SchnorrCase kSchnorrCases[] = {\n")
for i, (mlen, aux) in enumerate([(32, None), (32, bytes(32)), (32, "r"), (32, "r"), (0, None), (1, "r"),
                                 (100, "r"), (33, None), (64, "r"), (32, "r")]):
    key = s.b32(rnd.randrange(1, N))
    msg = rbytes(mlen)
    aux = rbytes(32) if aux == "r" else aux
    sig = s.schnorr_sign(key, msg, aux)
    assert s.schnorr_verify(s.xonly(s.i32(key))[0], msg, sig)
    out.append("    {%s, %s, %s, %s},\n" % (q(key), q(msg), "nullptr" if aux is None else q(aux), q(sig)))
out.append("};\n\n")

# Verification verdicts of the model on altered signatures, keys and messages.
out.append("struct SchnorrVerifyCase {\n    const char* xonly;\n    const char* msg;\n    const char* sig;\n"
           "    int valid;\n};\n")
out.append("static const SchnorrVerifyCase kSchnorrVerifyCases[] = {\n")
key = s.b32(rnd.randrange(1, N))
px = s.xonly(s.i32(key))[0]
msg = rbytes(32)
sig = s.schnorr_sign(key, msg, rbytes(32))
px2 = s.xonly(rnd.randrange(1, N))[0]
variants = [(px, msg, sig), (px2, msg, sig), (px, msg[:31] + bytes([msg[31] ^ 1]), sig), (px, msg[:31], sig),
            (px, msg, bytes([sig[0] ^ 1]) + sig[1:]), (px, msg, sig[:63] + bytes([sig[63] ^ 0x80])),
            (px, msg, s.b32(P) + sig[32:]), (px, msg, sig[:32] + s.b32(N)),
            (px, msg, sig[:32] + s.b32(s.i32(sig[32:]) + N)),
            (px, msg, s.b32(s.i32(sig[:32]) + P) + sig[32:]) if s.i32(sig[:32]) + P < 2**256 else (px, msg, sig)]
for x, mm, sg in variants:
    out.append("    {%s, %s, %s, %d},\n" % (q(s.b32(x)), q(mm), q(sg), int(s.schnorr_verify(x, mm, sg))))
out.append("};\n\n")

# ElligatorSwift: encodings made for given keys and auxiliary bytes, and shared secrets.
out.append("struct EllswiftCreateCase {\n    const char* seckey;\n    const char* aux;  // null: none\n"
           "    const char* ell64;\n};\n")
out.append("static const EllswiftCreateCase kEllswiftCreateCases[] = {\n")
for i in range(8):
    key = s.b32(rnd.randrange(1, N)) if i else s.b32(1)
    aux = None if i % 3 == 0 else (bytes(32) if i % 3 == 1 else rbytes(32))
    out.append("    {%s, %s, %s},\n" % (q(key), "nullptr" if aux is None else q(aux), q(s.ellswift_create(key, aux))))
out.append("};\n\n")

out.append("struct EllswiftXdhCase {\n    const char* key_a;\n    const char* ell_a;\n    const char* key_b;\n"
           "    const char* ell_b;\n    const char* secret;\n};\n")
out.append("static const EllswiftXdhCase kEllswiftXdhCases[] = {\n")
for i in range(6):
    ka, kb = s.b32(rnd.randrange(1, N)), s.b32(rnd.randrange(1, N))
    ea, eb = s.ellswift_create(ka, rbytes(32)), s.ellswift_create(kb, None)
    if i >= 4:
        # Any 64 bytes are some key's encoding: the peer's may be arbitrary.
        eb = rbytes(64) if i == 4 else b"\xff" * 64
    sa = s.ellswift_xdh(ea, eb, ka, 0)
    if i < 4:
        assert s.ellswift_xdh(ea, eb, kb, 1) == sa
    out.append("    {%s, %s, %s, %s, %s},\n" % (q(ka), q(ea), q(kb), q(eb), q(sa)))
out.append("};\n\n")

out.append("struct EllswiftDecodeCase {\n    const char* ell64;\n    const char* x;\n};\n")
out.append("static const EllswiftDecodeCase kEllswiftDecodeCases[] = {\n")
decode_inputs = [bytes(64), b"\xff" * 64, s.b32(5) + bytes(32), bytes(32) + s.b32(9)]
u = 3
while True:  # t^2 = -(u^3 + 7): decodes as (u, 2t)
    t = s.sqrt_or_none(-(u ** 3 + 7))
    if t is not None:
        break
    u += 1
decode_inputs.append(s.b32(u) + s.b32(t))
decode_inputs += [rbytes(64) for _ in range(6)]
for e in decode_inputs:
    x, _ = s.xswiftec(s.i32(e[:32]), s.i32(e[32:]))
    out.append("    {%s, %s},\n" % (q(e), q(s.b32(x))))
out.append("};\n")

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "test", "secp256k1",
                    "sig_vectors.h")
with open(path, "w") as f:
    f.write("// Generated by tools/secp256k1/gen_sig_vectors.py; do not edit.\n"
            "#ifndef VK_TEST_SECP256K1_SIG_VECTORS_H\n#define VK_TEST_SECP256K1_SIG_VECTORS_H\n\n"
            "#include <cstddef>\n\n")
    f.write("".join(out))
    f.write("\n#endif\n")
