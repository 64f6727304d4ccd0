"""Big-integer model of the curve library: field and scalar arithmetic, the
point formulas step by step, the RFC 6979 generator and the constant tables.
Written from the library's defining rules; used only to generate test tables."""

import hashlib
import hmac

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
GX = 0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798
GY = 0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8
BETA = 0x7ae96a2b657c07106e64479eac3434e99cf0497512f58995c1396c28719501ee
LAMBDA = 0x5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72
M52 = 2**52 - 1
M48 = 2**48 - 1


def inv(x, m=P):
    return pow(x, -1, m) if x % m else 0


def limbs_value(limbs):
    return sum(l << (52 * i) for i, l in enumerate(limbs))


def value_limbs(v):
    """Normalized limbs of a value below 2^256."""
    return [(v >> (52 * i)) & (M52 if i < 4 else M48) for i in range(5)]


def sqrt_pow(a):
    return pow(a % P, (P + 1) // 4, P)


def is_square(a):
    a %= P
    return a == 0 or pow(a, (P - 1) // 2, P) == 1


# Affine points: None is infinity.
def ec_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    x1, y1 = p1
    x2, y2 = p2
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        lam = 3 * x1 * x1 * inv(2 * y1) % P
    else:
        lam = (y2 - y1) * inv(x2 - x1) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def ec_neg(p):
    return None if p is None else (p[0], (-p[1]) % P)


def ec_mul(k, p=(GX, GY)):
    k %= N
    r = None
    for bit in bin(k)[2:] if k else "":
        r = ec_add(r, r)
        if bit == "1":
            r = ec_add(r, p)
    return r


def to_affine(X, Y, Z):
    zi = inv(Z)
    return (X * zi * zi % P, Y * zi * zi * zi % P)


# The constant-time unified addition, step by step (a Jacobian, b affine and finite).
def gej_add_ge(a, b):
    X1, Y1, Z1, ainf = a
    x2, y2 = b
    zz = Z1 * Z1 % P
    u1 = X1
    u2 = x2 * zz % P
    s1 = Y1
    s2 = y2 * zz * Z1 % P
    t = (u1 + u2) % P
    m = (s1 + s2) % P
    rr = t * t % P
    m_alt = -u2 % P
    rr = (rr + u1 * m_alt) % P
    degenerate = m == 0
    rr_alt = 2 * s1 % P
    m_alt = (m_alt + u1) % P
    if not degenerate:
        rr_alt, m_alt = rr, m
    n = m_alt * m_alt % P
    q = -t * n % P
    n = n * n % P
    if degenerate:
        n = m
    t = rr_alt * rr_alt % P
    Z3 = Z1 * m_alt % P
    t = (t + q) % P
    X3 = t
    t = (2 * t + q) * rr_alt % P
    t = (t + n) % P
    Y3 = -t * inv(2) % P
    if ainf:
        X3, Y3, Z3 = x2, y2, 1
    return (X3, Y3, Z3, int(Z3 == 0))


def gej_double(a):
    X1, Y1, Z1, inf = a
    Z3 = Y1 * Z1 % P
    S = Y1 * Y1 % P
    L = 3 * X1 * X1 * inv(2) % P
    T = -S * X1 % P
    X3 = (L * L + 2 * T) % P
    S = S * S % P
    T = (T + X3) % P
    Y3 = -(L * T + S) % P
    return (X3, Y3, Z3, inf)


def add_var_finish(Z1, u1, s1, h, i):
    """The general case of both variable-time additions."""
    Z3 = Z1 * h % P
    h2 = -h * h % P
    h3 = h2 * h % P
    t = u1 * h2 % P
    X3 = (i * i + h3 + 2 * t) % P
    t = (t + X3) % P
    Y3 = (t * i + h3 * s1) % P
    return (X3, Y3, Z3, 0)


def add_var(a, b, az):
    """Sum of a and b where b is affine in a's system scaled so that a's z is az.
    Returns (result, ratio); the ratio is None where it is not written."""
    X1, Y1, Z1, _ = a
    x2, y2 = b
    z12 = az * az % P
    u1, s1 = X1, Y1
    u2 = x2 * z12 % P
    s2 = y2 * z12 * az % P
    h = (u2 - u1) % P
    i = (s1 - s2) % P
    if h == 0:
        if i == 0:
            return gej_double(a), Y1
        return (0, 0, 0, 1), 0
    return add_var_finish(Z1, u1, s1, h, i), h


def gej_add_ge_var(a, b):
    """Returns (result, rzr) for the general case and the special cases."""
    if a[3]:
        return (b[0], b[1], 1, 0), None
    return add_var(a, b, a[2])


def gej_add_zinv_var(a, b, bzinv):
    x2, y2 = b
    if a[3]:
        return (x2 * bzinv**2 % P, y2 * bzinv**3 % P, 1, 0)
    return add_var(a, b, a[2] * bzinv % P)[0]


# Scalars.
G1 = 0x3086D221A7D46BCDE86C90E49284EB153DAA8A1471E8CA7FE893209A45DBB031
G2 = 0xE4437ED6010E88286F547FA90ABFE4C4221208AC9DF506C61571B4AE8AC47F71
MINUS_B1 = 0xE4437ED6010E88286F547FA90ABFE4C3
MINUS_B2 = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE8A280AC50774346DD765CDA83DB1562C


def mul_shift_384(a, b):
    prod = a * b
    return (prod >> 384) + ((prod >> 383) & 1)


def split_lambda(k):
    c1 = mul_shift_384(k, G1) * MINUS_B1 % N
    c2 = mul_shift_384(k, G2) * MINUS_B2 % N
    r2 = (c1 + c2) % N
    r1 = (k - r2 * LAMBDA) % N
    return r1, r2


def scalar_half(a):
    return a * inv(2, N) % N


# Hashing.
def sha256(b):
    return hashlib.sha256(b).digest()


def tagged_hash(tag, msg):
    t = sha256(tag)
    return sha256(t + t + msg)


class Rfc6979:
    """The RFC 6979 section 3.2 generator with the whole key material as input."""

    def __init__(self, key):
        self.v = b"\x01" * 32
        self.k = b"\x00" * 32
        self.k = hmac.new(self.k, self.v + b"\x00" + key, "sha256").digest()
        self.v = hmac.new(self.k, self.v, "sha256").digest()
        self.k = hmac.new(self.k, self.v + b"\x01" + key, "sha256").digest()
        self.v = hmac.new(self.k, self.v, "sha256").digest()
        self.retry = False

    def generate(self):
        if self.retry:
            self.k = hmac.new(self.k, self.v + b"\x00", "sha256").digest()
            self.v = hmac.new(self.k, self.v, "sha256").digest()
        self.v = hmac.new(self.k, self.v, "sha256").digest()
        self.retry = True
        return self.v


def nonce_rfc6979(msg32, key32, data=None, algo16=None, counter=0):
    m = int.from_bytes(msg32, "big") % N
    key = key32 + m.to_bytes(32, "big") + (data or b"") + (algo16 or b"")
    rng = Rfc6979(key)
    out = None
    for _ in range(counter + 1):
        out = rng.generate()
    return out


# Generator-multiplication blinding.
DIFF = (2**258 - 1) * inv(2, N) % N


def blind(scalar_offset, seed):
    """New (proj_blind value mod p, beta) from the previous offset and a seed."""
    rng = Rfc6979(scalar_offset.to_bytes(32, "big") + seed)
    f = int.from_bytes(rng.generate(), "big") % P
    if f == 0:
        f = 1
    b = int.from_bytes(rng.generate(), "big") % N
    if b == 0:
        b = 1
    return f, b


# Packed tables: x then y, four 64-bit words each, least significant first, little-endian bytes.
def pack(p):
    out = b""
    for c in p:
        out += b"".join(((c >> (64 * i)) & (2**64 - 1)).to_bytes(8, "little") for i in range(4))
    return out


def odd_multiples(base, count):
    out = []
    twice = ec_add(base, base)
    acc = base
    for _ in range(count):
        out.append(acc)
        acc = ec_add(acc, twice)
    return out


def comb_table():
    h = inv(2, N)
    rows = []
    for b in range(43):
        base = ec_mul(h * pow(2, 6 * b, N) % N)
        odd = odd_multiples(base, 32)
        rows.append([ec_neg(odd[31 - m]) for m in range(32)])
    return rows


def var_comb_table(blocks=4, teeth=11, spacing=6):
    """Entry (b, m): the sum over the teeth t of block b of +-2^(spacing*(teeth*b + t)) * G/2, + for
    the top tooth and for each t with bit t of m set."""
    h = inv(2, N)
    rows = []
    for b in range(blocks):
        row = []
        for m in range(1 << (teeth - 1)):
            v = 0
            for t in range(teeth):
                sign = 1 if t == teeth - 1 or (m >> t) & 1 else -1
                v += sign * 2 ** (spacing * (teeth * b + t))
            row.append(ec_mul(h * v % N))
        rows.append(row)
    return rows


def pre_g_tables():
    g = (GX, GY)
    g128 = ec_mul(2**128)
    return odd_multiples(g, 8192), odd_multiples(g128, 8192)
