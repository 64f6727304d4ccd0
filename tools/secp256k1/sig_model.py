"""Big-integer models of the curve library's signature schemes and key
encodings: ECDSA with the RFC 6979 nonce, x-only keys and tweaks, VIP340
Schnorr signatures with this system's tags, and the ElligatorSwift encoding
and key exchange. Slow and plain on purpose; used only to write test tables."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as m  # noqa: E402

P, N, G = m.P, m.N, (m.GX, m.GY)


def b32(v):
    return (v % 2**256).to_bytes(32, "big")


def i32(b):
    return int.from_bytes(b, "big")


def lift_x(x, odd=False):
    """The point with this x and the requested parity of y, or None."""
    if x >= P:
        return None
    y2 = (x ** 3 + 7) % P
    y = m.sqrt_pow(y2)
    if y * y % P != y2:
        return None
    if (y & 1) != odd:
        y = P - y if y else 0
    return (x, y)


def pub33(pt):
    return bytes([2 + (pt[1] & 1)]) + b32(pt[0])


def pub65(pt):
    return b"\x04" + b32(pt[0]) + b32(pt[1])


# ECDSA: always low S, with the recovery id of the nonce point.
def ecdsa_sign(key32, msg32, data=None):
    d = i32(key32)
    z = i32(msg32) % N
    counter = 0
    while True:
        k = i32(m.nonce_rfc6979(msg32, key32, data, None, counter))
        counter += 1
        if k == 0 or k >= N:
            continue
        R = m.ec_mul(k)
        r = R[0] % N
        recid = (R[1] & 1) | (2 if R[0] >= N else 0)
        s = pow(k, -1, N) * (z + r * d) % N
        if r == 0 or s == 0:
            continue
        if s > N // 2:
            s = N - s
            recid ^= 1
        return r, s, recid


def ecdsa_verify(pt, r, s, msg32):
    if not (0 < r < N and 0 < s <= N // 2):
        return False
    z = i32(msg32) % N
    w = pow(s, -1, N)
    R = m.ec_add(m.ec_mul(z * w % N), m.ec_mul(r * w % N, pt))
    return R is not None and R[0] % N == r


# X-only keys.
def xonly(d):
    """(x, parity, even-y secret) of the key d."""
    pt = m.ec_mul(d)
    odd = pt[1] & 1
    return pt[0], odd, (N - d if odd else d)


def xonly_tweak_add(x, t):
    """The full point x + t*G of the even-y key x, or None."""
    if t >= N:
        return None
    return m.ec_add(lift_x(x), m.ec_mul(t))


# VIP340 Schnorr signatures.
def vip340_nonce(d, px, msg, aux):
    """The nonce: a masked key, the x-only key and the message under the nonce tag."""
    if aux is None:
        aux = bytes(32)
    masked = d ^ i32(m.tagged_hash(b"VIP0340/aux", aux))
    return i32(m.tagged_hash(b"VIP0340/nonce", b32(masked) + b32(px) + msg))


def challenge(rx, px, msg):
    return i32(m.tagged_hash(b"VIP0340/challenge", b32(rx) + b32(px) + msg)) % N


def schnorr_sign(key32, msg, aux):
    d = i32(key32)
    px, _, d = xonly(d)
    k = vip340_nonce(d, px, msg, aux) % N
    assert k != 0
    R = m.ec_mul(k)
    if R[1] & 1:
        k = N - k
    e = challenge(R[0], px, msg)
    return b32(R[0]) + b32((k + e * d) % N)


def schnorr_verify(px, msg, sig):
    rx, s = i32(sig[:32]), i32(sig[32:])
    pt = lift_x(px)
    if pt is None or rx >= P or s >= N:
        return False
    e = challenge(rx, px, msg)
    R = m.ec_add(m.ec_mul(s), m.ec_neg(m.ec_mul(e, pt)))
    return R is not None and R[1] % 2 == 0 and R[0] == rx


# ElligatorSwift, in its form with divisions.
C0 = m.sqrt_pow(-3 % P)
if C0 & 1:
    C0 = P - C0
assert C0 * C0 % P == P - 3


def on_curve(x):
    return m.is_square(x ** 3 + 7)


def xswiftec(u, t):
    """Decodes (u, t) to an x coordinate; the number (1 to 3) of the candidate taken."""
    u %= P
    t %= P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (u ** 3 + t * t + 7) % P == 0:
        t = 2 * t % P
    X = (u ** 3 + 7 - t * t) * m.inv(2 * t) % P
    Y = (X + t) * m.inv(C0 * u) % P
    x3 = (u + 4 * Y * Y) % P
    if on_curve(x3):
        return x3, 3
    x2 = (-X * m.inv(Y) - u) * m.inv(2) % P
    if on_curve(x2):
        return x2, 2
    return (X * m.inv(Y) - u) * m.inv(2) % P, 1


C3 = (-C0 + 1) * m.inv(2) % P
C4 = (C0 + 1) * m.inv(2) % P


def sqrt_or_none(a):
    a %= P
    r = m.sqrt_pow(a)
    return r if r * r % P == a else None


def xswiftec_inv(x, u, c):
    """A t with xswiftec(u, t) == x through the branch c (0 to 7), or None."""
    g = (u ** 3 + 7) % P
    if not c & 2:
        if on_curve((-u - x) % P):
            return None
        den = (u * u + u * x + x * x) % P
        if sqrt_or_none(-g * den) is None:
            return None
        s = -g * m.inv(den) % P
        v = x
    else:
        s = (x - u) % P
        if sqrt_or_none(s) is None:
            return None
        r = sqrt_or_none(-s * (4 * g + 3 * u * u * s))
        if r is None or (c & 1 and r == 0) or s == 0:
            return None
        v = (r * m.inv(s) - u) * m.inv(2) % P
    w = sqrt_or_none(s)
    if c & 5 in (0, 5):
        w = P - w if w else 0
    t = w * ((C4 if c & 1 else C3) * u + v) % P
    assert xswiftec(u, t) == (x, 3 if c & 2 else (2 if c & 1 else 1))
    return t


def ellswift_create(key32, aux):
    """The 64-byte encoding the library makes for key32 and aux (None or 32 bytes), or None."""
    d = i32(key32)
    if not 0 < d < N:
        return None
    pt = m.ec_mul(d)
    tag = m.sha256(b"secp256k1_ellswift_create")
    prefix = tag + tag + key32 + bytes(32) + (aux if aux is not None else b"")

    def draw(cnt):
        return m.sha256(prefix + cnt.to_bytes(4, "little"))

    cnt = 0
    pool, left = None, 0
    while True:
        if left == 0:
            pool = draw(cnt)
            cnt += 1
            left = 64
        left -= 1
        c = (pool[left >> 1] >> (4 * (left & 1))) & 7
        u32 = draw(cnt)
        cnt += 1
        t = xswiftec_inv(pt[0], i32(u32) % P, c)
        if t is not None:
            break
    if (t & 1) != (pt[1] & 1):
        t = (P - t) % P
    return u32 + b32(t)


def ellswift_xdh(ell_a64, ell_b64, key32, party):
    theirs = ell_a64 if party else ell_b64
    x, _ = xswiftec(i32(theirs[:32]), i32(theirs[32:]))
    k = i32(key32) % N
    if k == 0:
        k = 1
    shared = m.ec_mul(k, lift_x(x))
    return m.tagged_hash(b"vip324_ellswift_xonly_ecdh", ell_a64 + ell_b64 + b32(shared[0]))
