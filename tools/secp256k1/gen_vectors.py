#!/usr/bin/env python3
"""Writes src/test/secp256k1/vectors.h: expected values computed by the
big-integer model (model.py). Run once after changing the cases; the build
never runs it."""

import hashlib
import hmac
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as m  # noqa: E402

P, N = m.P, m.N
rnd = random.Random(20261215)
out = []


def h32(v):
    return '"%064x"' % v


def hexs(b):
    return '"%s"' % b.hex()


def limbs_c(limbs):
    return "{" + ", ".join("0x%xULL" % l for l in limbs) + "}"


def rand_limbs(mag):
    bound = [2 * mag * m.M52] * 4 + [2 * mag * m.M48]
    return [rnd.randint(0, b) for b in bound]


def max_limbs(mag):
    return [2 * mag * m.M52] * 4 + [2 * mag * m.M48]


def raw_limbs(v):
    """Limbs of any value below 2^256 as read from 32 bytes (no reduction)."""
    return [(v >> (52 * i)) & (m.M52 if i < 4 else m.M48) for i in range(5)]


# ---- field ------------------------------------------------------------------
fe_inputs = []
for v in [0, 1, 2, 3, 4, 7, P - 1, P, P + 1, 2**256 - 1, 2**256 - 2, 2**255, (P + 1) // 2, m.GX]:
    fe_inputs.append((raw_limbs(v), 1))
for mag in [1, 2, 4, 8]:
    fe_inputs.append((max_limbs(mag), mag))
for _ in range(12):
    mag = rnd.choice([1, 1, 2, 3, 5, 8])
    fe_inputs.append((rand_limbs(mag), mag))

out.append("struct FeCase {\n    uint64_t a[5];\n    int ma;\n    uint64_t b[5];\n    int mb;\n"
           "    const char *mul, *sqr, *add, *neg, *half, *inv, *sqrt;\n    int sqrt_ok, is_square;\n};")
out.append("static const FeCase kFeCases[] = {")
for i, (la, ma) in enumerate(fe_inputs):
    lb, mb = fe_inputs[(i * 7 + 3) % len(fe_inputs)]
    a, b = m.limbs_value(la) % P, m.limbs_value(lb) % P
    r = m.sqrt_pow(a)
    out.append("    {%s, %d, %s, %d, %s, %s, %s, %s, %s, %s, %s, %d, %d}," % (
        limbs_c(la), ma, limbs_c(lb), mb, h32(a * b % P), h32(a * a % P), h32((a + b) % P), h32(-a % P),
        h32(a * m.inv(2) % P), h32(m.inv(a)), h32(r), int(r * r % P == a), int(m.is_square(a))))
out.append("};\n")

norm_inputs = [(raw_limbs(2**256 - 1), 1), (raw_limbs(P), 1), (raw_limbs(P - 1), 1),
               ([0xFFFFEFFFFFC2E, m.M52, m.M52, m.M52, m.M48], 1), ([0xFFFFEFFFFFC2F, m.M52, m.M52, m.M52, m.M48], 1),
               ([0xFFFFEFFFFFC30, m.M52, m.M52, m.M52, m.M48], 1), ([0] * 5, 1), (max_limbs(32), 32),
               (max_limbs(16), 16), ([2 * P % 2**52, 0, 0, 0, 0], 1)]
# Raw multiples of p at high magnitudes: p * k spread over the limbs without carrying.
for k in [2, 3, 31]:
    norm_inputs.append(([0xFFFFEFFFFFC2F * k, m.M52 * k, m.M52 * k, m.M52 * k, m.M48 * k], k))
for _ in range(8):
    mag = rnd.choice([1, 4, 13, 32])
    norm_inputs.append((rand_limbs(mag), mag))
out.append("struct FeNormCase {\n    uint64_t a[5];\n    int mag;\n    const char* value;\n};")
out.append("static const FeNormCase kFeNormCases[] = {")
for la, mag in norm_inputs:
    out.append("    {%s, %d, %s}," % (limbs_c(la), mag, h32(m.limbs_value(la) % P)))
out.append("};\n")

# ---- scalar -----------------------------------------------------------------
sc_inputs = [0, 1, 2, N - 1, N, N + 1, 2**256 - 1, (N - 1) // 2, (N + 1) // 2, 2**128 - 1, 2**128, 2**255,
             m.LAMBDA, 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE]
sc_inputs += [rnd.getrandbits(256) for _ in range(10)]
sc_inputs += [rnd.getrandbits(128) for _ in range(2)] + [N - rnd.getrandbits(128) for _ in range(2)]
out.append("struct ScalarCase {\n    const char *a, *b, *a_red;\n    int a_over;\n"
           "    const char *add, *mul, *neg, *half, *inv, *split1, *split2;\n    int add_over, high;\n};")
out.append("static const ScalarCase kScalarCases[] = {")
for i, ra in enumerate(sc_inputs):
    rb = sc_inputs[(i * 5 + 2) % len(sc_inputs)]
    a, b = ra % N, rb % N
    s1, s2 = m.split_lambda(a)
    out.append("    {%s, %s, %s, %d, %s, %s, %s, %s, %s, %s, %s, %d, %d}," % (
        h32(ra), h32(rb), h32(a), int(ra >= N), h32((a + b) % N), h32(a * b % N), h32(-a % N),
        h32(m.scalar_half(a)), h32(m.inv(a, N)), h32(s1), h32(s2), int(a + b >= N), int(a > (N - 1) // 2)))
out.append("};\n")

# ---- points -----------------------------------------------------------------
def rand_point():
    return m.ec_mul(rnd.randrange(1, N))


def jac(pt, z):
    return (pt[0] * z * z % P, pt[1] * z * z * z % P, z, 0)


point_cases = []
for _ in range(4):
    point_cases.append((jac(rand_point(), rnd.randrange(1, P)), rand_point()))
pa = rand_point()
point_cases.append((jac(pa, 1), rand_point()))
point_cases.append((jac(pa, rnd.randrange(2, P)), pa))                       # a = b
point_cases.append((jac(pa, rnd.randrange(2, P)), m.ec_neg(pa)))             # a = -b
point_cases.append((jac(pa, rnd.randrange(2, P)), (pa[0] * m.BETA % P, pa[1])))              # b = lambda(a)
point_cases.append((jac(pa, rnd.randrange(2, P)), (pa[0] * m.BETA % P, -pa[1] % P)))         # b = -lambda(a)
point_cases.append(((0, 0, 0, 1), rand_point()))                             # a at infinity

out.append("struct PointCase {\n    const char *ax, *ay, *az;\n    int ainf;\n    const char *bx, *by, *bzinv;\n"
           "    const char *add_x, *add_y, *add_z;\n    int add_inf;\n"
           "    const char *var_x, *var_y, *var_z;\n    int var_inf;\n    const char* var_rzr;\n"
           "    const char *zinv_x, *zinv_y, *zinv_z;\n    int zinv_inf;\n"
           "    const char *dbl_x, *dbl_y, *dbl_z;\n    const char *sum_x, *sum_y;\n    int sum_inf;\n};")
out.append("static const PointCase kPointCases[] = {")
for a, b in point_cases:
    bzinv = rnd.randrange(1, P)
    add = m.gej_add_ge(a, b)
    var, rzr = m.gej_add_ge_var(a, b)
    zinv = m.gej_add_zinv_var(a, b, bzinv)
    dbl = m.gej_double(a) if not a[3] else (0, 0, 0, 1)
    ssum = m.ec_add(None if a[3] else m.to_affine(*a[:3]), b)
    out.append("    {%s, %s, %s, %d, %s, %s, %s,\n     %s, %s, %s, %d,\n     %s, %s, %s, %d, %s,\n"
               "     %s, %s, %s, %d,\n     %s, %s, %s, %s, %s, %d}," % (
        h32(a[0]), h32(a[1]), h32(a[2]), a[3], h32(b[0]), h32(b[1]), h32(bzinv),
        h32(add[0]), h32(add[1]), h32(add[2]), add[3],
        h32(var[0]), h32(var[1]), h32(var[2]), var[3], '""' if rzr is None else h32(rzr),
        h32(zinv[0]), h32(zinv[1]), h32(zinv[2]), zinv[3],
        h32(dbl[0]), h32(dbl[1]), h32(dbl[2]),
        h32(ssum[0] if ssum else 0), h32(ssum[1] if ssum else 0), int(ssum is None)))
out.append("};\n")

# Known multiples of G.
mul_ks = [1, 2, 3, N - 1, N - 2, 2**128, 2**256 - 2**200, (2**130 - 1) << 60, 0x0123456789ABCDEF << 100]
mul_ks += [rnd.randrange(1, N) for _ in range(3)]
out.append("struct MulCase {\n    const char *k, *x, *y;\n};")
out.append("static const MulCase kGenMulCases[] = {")
for k in mul_ks:
    pt = m.ec_mul(k)
    out.append("    {%s, %s, %s}," % (h32(k), h32(pt[0]), h32(pt[1])))
out.append("};\n")

# x-only constant-time multiplication: x of q*A for A = (x, y), given as the fraction (c*x)/c.
out.append("struct XonlyMulCase {\n    const char *n, *d, *q, *x;\n};")
out.append("static const XonlyMulCase kXonlyMulCases[] = {")
for q in [1, N - 1, 2, rnd.randrange(1, N), rnd.randrange(1, N), (2**129 - 1)]:
    A = rand_point()
    c = rnd.choice([1, rnd.randrange(2, P)])
    out.append("    {%s, %s, %s, %s}," % (h32(A[0] * c % P), h32(c), h32(q), h32(m.ec_mul(q, A)[0])))
out.append("};\n")

# ---- tables -----------------------------------------------------------------
comb = m.comb_table()
pre_g, pre_g_128 = m.pre_g_tables()
comb_bytes = b"".join(m.pack(pt) for row in comb for pt in row)
out.append("// SHA-256 of each whole table in its packed layout (x then y, 64-bit words least significant first).")
out.append("static const char* const kCombTableSha256 = %s;" % hexs(hashlib.sha256(comb_bytes).digest()))
var_comb = m.var_comb_table()
out.append("static const char* const kVarCombTableSha256 = %s;" %
           hexs(hashlib.sha256(b"".join(m.pack(pt) for row in var_comb for pt in row)).digest()))
out.append("static const char* const kPreGSha256 = %s;" %
           hexs(hashlib.sha256(b"".join(m.pack(p) for p in pre_g)).digest()))
out.append("static const char* const kPreG128Sha256 = %s;\n" %
           hexs(hashlib.sha256(b"".join(m.pack(p) for p in pre_g_128)).digest()))
out.append("struct TableEntry {\n    int row, col;\n    const char *x, *y;\n};")
out.append("static const TableEntry kCombSamples[] = {")
for b, c in [(0, 0), (0, 31), (1, 16), (17, 5), (42, 0), (42, 31)]:
    out.append("    {%d, %d, %s, %s}," % (b, c, h32(comb[b][c][0]), h32(comb[b][c][1])))
out.append("};")
out.append("static const TableEntry kVarCombSamples[] = {")
for b, c in [(0, 0), (0, 1023), (1, 512), (2, 77), (3, 0), (3, 1023)]:
    out.append("    {%d, %d, %s, %s}," % (b, c, h32(var_comb[b][c][0]), h32(var_comb[b][c][1])))
out.append("};")
out.append("static const TableEntry kPreGSamples[] = {")
for i in [0, 1, 1234, 8191]:
    out.append("    {0, %d, %s, %s}," % (i, h32(pre_g[i][0]), h32(pre_g[i][1])))
for i in [0, 4321, 8191]:
    out.append("    {1, %d, %s, %s}," % (i, h32(pre_g_128[i][0]), h32(pre_g_128[i][1])))
out.append("};\n")

# ---- hashing ----------------------------------------------------------------
fips = [b"abc", b"", b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
        b"a" * 55, b"a" * 56, b"a" * 64, b"a" * 1000]
out.append("struct HashCase {\n    const char* msg;\n    size_t len;\n    const char* digest;\n};")
out.append("static const HashCase kSha256Cases[] = {")
for msg in fips:
    out.append('    {"%s", %d, %s},' % (msg.decode() if len(msg) < 120 else "", len(msg), hexs(hashlib.sha256(msg).digest())))
out.append("};\n")

rfc4231 = [(b"\x0b" * 20, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
           (b"\xaa" * 20, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50)]
out.append("struct HmacCase {\n    const char *key, *data, *mac;\n};")
out.append("static const HmacCase kHmacCases[] = {")
for key, data in rfc4231:
    out.append("    {%s, %s, %s}," % (hexs(key), hexs(data), hexs(hmac.new(key, data, "sha256").digest())))
out.append("};\n")

x = bytes.fromhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")
out.append("struct NonceCase {\n    const char *msg32, *key32, *data32, *algo16;\n    unsigned counter;\n"
           "    const char* nonce;\n};")
out.append("static const NonceCase kRfc6979Cases[] = {")
ncases = []
for msg in [b"sample", b"test"]:
    for ctr in [0, 1, 2]:
        ncases.append((m.sha256(msg), x, None, None, ctr))
big = (N + 5).to_bytes(32, "big")
ncases.append((big, x, None, None, 0))
ncases.append((bytes.fromhex("%064x" % 5), x, None, None, 0))
d32 = bytes(rnd.getrandbits(8) for _ in range(32))
a16 = b"ECDSA+SHA256+xyz"
ncases += [(m.sha256(b"sample"), x, d32, None, 0), (m.sha256(b"sample"), x, None, a16, 1),
           (m.sha256(b"sample"), x, d32, a16, 3)]
for msg32, key, data, algo, ctr in ncases:
    nonce = m.nonce_rfc6979(msg32, key, data, algo, ctr)
    out.append("    {%s, %s, %s, %s, %d, %s}," % (hexs(msg32), hexs(key), hexs(data) if data else "nullptr",
                                                 hexs(algo) if algo else "nullptr", ctr, hexs(nonce)))
out.append("};\n")

out.append("struct TagCase {\n    const char* tag;\n    const char* msg;\n    const char* digest;\n};")
out.append("static const TagCase kTagCases[] = {")
for tag in [b"VIP0340/aux", b"VIP0340/nonce", b"VIP0340/challenge", b"secp256k1_ellswift_create",
            b"vip324_ellswift_xonly_ecdh"]:
    msg = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 32, 77])))
    out.append('    {"%s", %s, %s},' % (tag.decode(), hexs(msg), hexs(m.tagged_hash(tag, msg))))
out.append("};")
out.append("static const char* const kZeroAuxMask = %s;\n" % hexs(m.tagged_hash(b"VIP0340/aux", b"\x00" * 32)))

def vip340_nonce(key, pk, msg, algo, data):
    mask = m.tagged_hash(b"VIP0340/aux", data if data is not None else b"\x00" * 32)
    masked = bytes(a ^ b for a, b in zip(key, mask))
    return m.tagged_hash(algo, masked + pk + msg)

out.append("struct Vip340NonceCase {\n    const char *key, *pk, *msg, *algo, *data, *nonce;\n};")
out.append("static const Vip340NonceCase kVip340NonceCases[] = {")
for algo, data, mlen in [(b"VIP0340/nonce", None, 32), (b"VIP0340/nonce", "rand", 0), (b"other/tag", "rand", 45)]:
    key = bytes(rnd.getrandbits(8) for _ in range(32))
    pk = bytes(rnd.getrandbits(8) for _ in range(32))
    msg = bytes(rnd.getrandbits(8) for _ in range(mlen))
    dat = bytes(rnd.getrandbits(8) for _ in range(32)) if data else None
    out.append("    {%s, %s, %s, %s, %s, %s}," % (hexs(key), hexs(pk), hexs(msg), hexs(algo),
                                              hexs(dat) if dat else "nullptr", hexs(vip340_nonce(key, pk, msg, algo, dat))))
out.append("};\n")

# ---- blinding -----------------------------------------------------------------
out.append("// Blinding state after randomizations from a fresh context: (seed, proj_blind, scalar_offset, offset point).")
out.append("struct BlindCase {\n    const char *seed, *proj_blind, *scalar_offset, *ge_x, *ge_y;\n};")
out.append("static const BlindCase kBlindChain[] = {")
offset = (m.DIFF + 1) % N
seeds = [bytes(rnd.getrandbits(8) for _ in range(32))]
seeds += [seeds[0], bytes(32)]
for seed in seeds:
    f, beta = m.blind(offset, seed)
    offset = (m.DIFF - beta) % N
    pt = m.ec_mul(beta)
    out.append("    {%s, %s, %s, %s, %s}," % (hexs(seed), h32(f), h32(offset), h32(pt[0]), h32(pt[1])))
out.append("};\n")

header = ("// Generated by tools/secp256k1/gen_vectors.py from the big-integer model; do not edit.\n"
          "#ifndef VK_TEST_SECP256K1_VECTORS_H\n#define VK_TEST_SECP256K1_VECTORS_H\n\n#include <cstddef>\n#include <cstdint>\n\n")
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "test", "secp256k1", "vectors.h")
with open(path, "w") as f:
    f.write(header + "\n".join(out) + "\n#endif\n")
