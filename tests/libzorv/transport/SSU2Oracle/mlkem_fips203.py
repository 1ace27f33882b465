"""Small, slow, self-contained ML-KEM (FIPS 203, final) for the SSU2 oracle.

Written from FIPS 203 alone.  Only ML-KEM-512 and ML-KEM-768 are needed by SSU2
(crypto types 5 and 6, protocol versions 3 and 4).  Deterministic entry points:

    keygen(params, d, z)      -> (ek, dk)          FIPS 203 Alg. 16 (ML-KEM.KeyGen_internal)
    encaps(params, ek, m)     -> (shared, ct)      FIPS 203 Alg. 17 (ML-KEM.Encaps_internal)
    decaps(params, dk, ct)    -> shared            FIPS 203 Alg. 18 (ML-KEM.Decaps_internal)

Not constant time; for tests only.
"""
import hashlib

Q = 3329
N = 256

PARAMS = {
    # name: (k, eta1, eta2, du, dv)
    512: (2, 3, 2, 10, 4),
    768: (3, 2, 2, 10, 4),
    1024: (4, 2, 2, 11, 5),
}
SIZES = {  # ek, dk, ct
    512: (800, 1632, 768),
    768: (1184, 2400, 1088),
    1024: (1568, 3168, 1568),
}


def _bitrev7(i):
    return int('{:07b}'.format(i)[::-1], 2)


ZETAS = [pow(17, _bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * _bitrev7(i) + 1, Q) for i in range(128)]


def H(s):
    return hashlib.sha3_256(s).digest()


def G(s):
    d = hashlib.sha3_512(s).digest()
    return d[:32], d[32:]


def J(s):
    return hashlib.shake_256(s).digest(32)


def PRF(eta, s, b):
    return hashlib.shake_256(s + bytes([b])).digest(64 * eta)


def byte_encode(f, d):
    bits = []
    for a in f:
        for j in range(d):
            bits.append((a >> j) & 1)
    out = bytearray(len(bits) // 8)
    for i, bit in enumerate(bits):
        out[i // 8] |= bit << (i % 8)
    return bytes(out)


def byte_decode(b, d):
    m = (1 << d) if d < 12 else Q
    bits = [(b[i // 8] >> (i % 8)) & 1 for i in range(len(b) * 8)]
    f = []
    for i in range(N):
        v = 0
        for j in range(d):
            v |= bits[i * d + j] << j
        f.append(v % m)
    return f


def compress(x, d):
    return ((x << d) + Q // 2) // Q % (1 << d)


def decompress(y, d):
    return (y * Q + (1 << (d - 1))) >> d


def sample_ntt(seed34):
    xof = hashlib.shake_128(seed34).digest(840 * 3)  # ample; rejection rate is low
    a = []
    i = 0
    while len(a) < N:
        if i + 3 > len(xof):
            xof = hashlib.shake_128(seed34).digest(len(xof) * 2)
        c0, c1, c2 = xof[i], xof[i + 1], xof[i + 2]
        i += 3
        d1 = c0 + 256 * (c1 % 16)
        d2 = (c1 // 16) + 16 * c2
        if d1 < Q:
            a.append(d1)
        if d2 < Q and len(a) < N:
            a.append(d2)
    return a


def sample_cbd(b, eta):
    bits = [(b[i // 8] >> (i % 8)) & 1 for i in range(len(b) * 8)]
    f = []
    for i in range(N):
        x = sum(bits[2 * i * eta + j] for j in range(eta))
        y = sum(bits[2 * i * eta + eta + j] for j in range(eta))
        f.append((x - y) % Q)
    return f


def ntt(f):
    f = list(f)
    i = 1
    ln = 128
    while ln >= 2:
        for start in range(0, N, 2 * ln):
            z = ZETAS[i]
            i += 1
            for j in range(start, start + ln):
                t = z * f[j + ln] % Q
                f[j + ln] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        ln //= 2
    return f


def ntt_inv(f):
    f = list(f)
    i = 127
    ln = 2
    while ln <= 128:
        for start in range(0, N, 2 * ln):
            z = ZETAS[i]
            i -= 1
            for j in range(start, start + ln):
                t = f[j]
                f[j] = (t + f[j + ln]) % Q
                f[j + ln] = z * (f[j + ln] - t) % Q
        ln *= 2
    return [x * 3303 % Q for x in f]


def mul_ntt(f, g):
    h = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        h[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        h[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return h


def add(f, g):
    return [(a + b) % Q for a, b in zip(f, g)]


def _matrix(rho, k):
    return [[sample_ntt(rho + bytes([j, i])) for j in range(k)] for i in range(k)]


def pke_keygen(params, d):
    k, eta1, _, _, _ = PARAMS[params]
    rho, sigma = G(d + bytes([k]))
    A = _matrix(rho, k)
    n = 0
    s = []
    for _ in range(k):
        s.append(sample_cbd(PRF(eta1, sigma, n), eta1))
        n += 1
    e = []
    for _ in range(k):
        e.append(sample_cbd(PRF(eta1, sigma, n), eta1))
        n += 1
    sh = [ntt(x) for x in s]
    eh = [ntt(x) for x in e]
    th = []
    for i in range(k):
        acc = [0] * N
        for j in range(k):
            acc = add(acc, mul_ntt(A[i][j], sh[j]))
        th.append(add(acc, eh[i]))
    ek = b''.join(byte_encode(t, 12) for t in th) + rho
    dk = b''.join(byte_encode(x, 12) for x in sh)
    return ek, dk


def pke_encrypt(params, ek, m, r):
    k, eta1, eta2, du, dv = PARAMS[params]
    th = [byte_decode(ek[384 * i:384 * (i + 1)], 12) for i in range(k)]
    rho = ek[384 * k:384 * k + 32]
    A = _matrix(rho, k)
    n = 0
    y = []
    for _ in range(k):
        y.append(sample_cbd(PRF(eta1, r, n), eta1))
        n += 1
    e1 = []
    for _ in range(k):
        e1.append(sample_cbd(PRF(eta2, r, n), eta2))
        n += 1
    e2 = sample_cbd(PRF(eta2, r, n), eta2)
    yh = [ntt(x) for x in y]
    u = []
    for i in range(k):
        acc = [0] * N
        for j in range(k):
            acc = add(acc, mul_ntt(A[j][i], yh[j]))  # A transposed
        u.append(add(ntt_inv(acc), e1[i]))
    mu = [decompress(b, 1) for b in byte_decode(m, 1)]
    acc = [0] * N
    for j in range(k):
        acc = add(acc, mul_ntt(th[j], yh[j]))
    v = add(add(ntt_inv(acc), e2), mu)
    c1 = b''.join(byte_encode([compress(x, du) for x in ui], du) for ui in u)
    c2 = byte_encode([compress(x, dv) for x in v], dv)
    return c1 + c2


def pke_decrypt(params, dk, c):
    k, _, _, du, dv = PARAMS[params]
    c1 = c[:32 * du * k]
    c2 = c[32 * du * k:]
    u = [[decompress(x, du) for x in byte_decode(c1[32 * du * i:32 * du * (i + 1)], du)] for i in range(k)]
    v = [decompress(x, dv) for x in byte_decode(c2, dv)]
    sh = [byte_decode(dk[384 * i:384 * (i + 1)], 12) for i in range(k)]
    acc = [0] * N
    for i in range(k):
        acc = add(acc, mul_ntt(sh[i], ntt(u[i])))
    w = [(a - b) % Q for a, b in zip(v, ntt_inv(acc))]
    return byte_encode([compress(x, 1) for x in w], 1)


def keygen(params, d, z):
    ek, dk_pke = pke_keygen(params, d)
    dk = dk_pke + ek + H(ek) + z
    return ek, dk


def encaps(params, ek, m):
    K, r = G(m + H(ek))
    c = pke_encrypt(params, ek, m, r)
    return K, c


def decaps(params, dk, c):
    k = PARAMS[params][0]
    dk_pke = dk[:384 * k]
    ek = dk[384 * k:768 * k + 32]
    h = dk[768 * k + 32:768 * k + 64]
    z = dk[768 * k + 64:768 * k + 96]
    m2 = pke_decrypt(params, dk_pke, c)
    K2, r2 = G(m2 + h)
    Kbar = J(z + c)
    c2 = pke_encrypt(params, ek, m2, r2)
    return K2 if c2 == c else Kbar
