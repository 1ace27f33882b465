#!/usr/bin/python3
"""Independent test oracle for ECIES-X25519-AEAD-Ratchet garlic messages
(types 4, 5, 6, 7) and for Ed25519/RedDSA key blinding with b33 addresses.

Usage:  /usr/bin/python3 ratchet_oracle.py MODE < input.json > output.json
Modes:  transcript, seal-ns, open-ns, seal-nsr, open-nsr, seal-es, open-es,
        ratchet-tagset, seal-onetime, open-onetime, seal-router, open-router,
        blind, selftest
Every mode reads one JSON object on stdin (selftest: optional) and writes one
JSON object on stdout.  Byte strings are lower-case hex.  A message that does
not open gives {"ok": false, "error": ...} and exit status 1.
"""

import datetime
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)
from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag, InvalidSignature

HERE = os.path.dirname(os.path.abspath(__file__))


class OracleError(Exception):
    """A message did not open or an input was unusable."""


def h2b(x):
    return bytes.fromhex(x) if isinstance(x, str) else bytes(x)


def b2h(b):
    return b.hex() if b is not None else None


def sha256(*parts):
    d = hashlib.sha256()
    for p in parts:
        d.update(p)
    return d.digest()


def be16(v):
    return struct.pack(">H", v)


# ---------------------------------------------------------------- primitives

def hkdf(salt, ikm, info, length):
    """HKDF-SHA256: extract with the salt as HMAC key, then expand."""
    if isinstance(info, str):
        info = info.encode()
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def aead_encrypt(key, nonce, ad, pt):
    return ChaCha20Poly1305(key).encrypt(nonce, pt, ad)


def aead_decrypt(key, nonce, ad, ct):
    try:
        return ChaCha20Poly1305(key).decrypt(nonce, ct, ad)
    except InvalidTag:
        return None


def nonce_of(n):
    return b"\x00" * 4 + struct.pack("<Q", n)


P = 2 ** 255 - 19


def x25519_pub(priv):
    k = X25519PrivateKey.from_private_bytes(priv)
    return k.public_key().public_bytes(serialization.Encoding.Raw,
                                       serialization.PublicFormat.Raw)


def x25519(priv, peer):
    """X25519 agreement; refuses a peer key with bit 255 set, as the key
    pair object does, and an all-zero result."""
    if len(peer) != 32 or peer[31] & 0x80:
        raise OracleError("X25519 peer key has bit 255 set")
    try:
        return X25519PrivateKey.from_private_bytes(priv).exchange(
            X25519PublicKey.from_public_bytes(peer))
    except ValueError as e:
        raise OracleError("X25519 agreement failed: %s" % e)


def x25519_py(k, u):
    """RFC 7748 Montgomery ladder, pure Python (used to cross-check)."""
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    k = int.from_bytes(k, "little")
    u = bytearray(u)
    u[31] &= 127
    x1 = int.from_bytes(u, "little") % P
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    a24 = 121665
    for t in reversed(range(255)):
        kt = (k >> t) & 1
        swap ^= kt
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        A = (x2 + z2) % P
        AA = A * A % P
        B = (x2 - z2) % P
        BB = B * B % P
        E = (AA - BB) % P
        C = (x3 + z3) % P
        D = (x3 - z3) % P
        DA = D * A % P
        CB = C * B % P
        x3 = (DA + CB) ** 2 % P
        z3 = x1 * (DA - CB) ** 2 % P
        x2 = AA * BB % P
        z2 = E * (AA + a24 * E) % P
    if swap:
        x2, x3, z2, z3 = x3, x2, z3, z2
    return (x2 * pow(z2, P - 2, P) % P).to_bytes(32, "little")


# ---------------------------------------------------------------- Elligator2

EA = 486662
SQRT_M1 = pow(2, (P - 1) // 4, P)
HALF_P = (P - 1) // 2


def chi(a):
    a %= P
    if a == 0:
        return 0
    return 1 if pow(a, (P - 1) // 2, P) == 1 else -1


def fsqrt(a):
    """Root of a square a, the one in the lower half [0, (p-1)/2]."""
    a %= P
    c = pow(a, (P + 3) // 8, P)
    if pow(a, (P - 1) // 4, P) == P - 1:
        c = c * SQRT_M1 % P
    if c > HALF_P:
        c = P - c
    return c


def inv(a):
    return pow(a % P, P - 2, P)


def elligator_encode(pub, rand_byte):
    """Representative of an X25519 public key, or None when it has none.
    rand_byte: bit 0 picks the root, bits 6-7 are ORed into byte 31."""
    u = int.from_bytes(pub, "little") % P
    w = (-(u + EA)) % P
    if chi(2 * u * w) == -1:
        return None
    if u == 0 or w == 0:
        return None
    if rand_byte & 1:
        s = w * inv(2 * u) % P
    else:
        s = u * inv(2 * w) % P
    r = fsqrt(s)
    if r * r % P != s:
        return None
    out = bytearray(r.to_bytes(32, "little"))
    out[31] |= rand_byte & 0xC0
    return bytes(out)


def elligator_decode(rep):
    """X25519 public key of a representative, or None when out of range."""
    if len(rep) < 32:
        return None
    b = bytearray(rep[:32])
    b[31] &= 0x3F
    r = int.from_bytes(b, "little")
    if r > HALF_P:
        return None
    v = (-EA) * inv(1 + 2 * r * r) % P
    e = (v * v * v + EA * v * v + v) % P
    u = v if chi(e) == 1 else (-v - EA) % P
    return u.to_bytes(32, "little")


def pick_ephemeral(priv, rand_byte, search=True, limit=256):
    """Find an X25519 key with a representative.  When the given private key
    has none and search is on, the next candidate is SHA-256 of the previous
    private key.  Returns (priv, pub, representative, steps)."""
    priv = h2b(priv)
    for steps in range(limit):
        pub = x25519_pub(priv)
        rep = elligator_encode(pub, rand_byte)
        if rep is not None:
            return priv, pub, rep, steps
        if not search:
            break
        priv = sha256(priv)
    raise OracleError("ephemeral key has no Elligator2 representative")


# ---------------------------------------------------------------- ML-KEM

MLKEM = {5: ("ML-KEM-512", 800, 768), 6: ("ML-KEM-768", 1184, 1088),
         7: ("ML-KEM-1024", 1568, 1568)}


def node_modules_dir():
    """The folder that holds @noble/post-quantum: $ZORV_MLKEM_NODE_MODULES, else the test
    set-up's cache folder, else node_modules next to this file (after an npm ci here)."""
    env = os.environ.get("ZORV_MLKEM_NODE_MODULES")
    if env:
        return env
    cache = os.environ.get("ZORV_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "zorv")
    for d in (os.path.join(cache, "ratchet-oracle-node", "node_modules"), os.path.join(HERE, "node_modules")):
        if os.path.isdir(os.path.join(d, "@noble", "post-quantum")):
            return d
    raise OracleError("ML-KEM helper: @noble/post-quantum is not installed (run scripts/setup.sh test, "
                      "or npm ci in " + HERE + ", or set ZORV_MLKEM_NODE_MODULES)")


def mlkem_ops(ops):
    """Runs deterministic ML-KEM operations through the Node helper."""
    p = subprocess.run(["node", os.path.join(HERE, "mlkem_helper.mjs"), node_modules_dir()],
                       input=json.dumps(ops).encode(), capture_output=True,
                       cwd=HERE)
    if p.returncode != 0:
        raise OracleError("ML-KEM helper failed: " + p.stderr.decode())
    res = json.loads(p.stdout)
    for r in res:
        if "error" in r:
            raise OracleError("ML-KEM: " + r["error"])
    return res


def mlkem_keygen(t, d, z):
    r = mlkem_ops([{"op": "keygen", "type": t, "d": b2h(d), "z": b2h(z)}])[0]
    return h2b(r["ek"]), h2b(r["dk"])


def mlkem_encaps(t, ek, m):
    r = mlkem_ops([{"op": "encaps", "type": t, "ek": b2h(ek), "m": b2h(m)}])[0]
    return h2b(r["ct"]), h2b(r["ss"])


def mlkem_decaps(t, dk, ct):
    r = mlkem_ops([{"op": "decaps", "type": t, "dk": b2h(dk), "ct": b2h(ct)}])[0]
    return h2b(r["ss"])


# ---------------------------------------------------------------- Noise

PROTOCOL_NAMES = {
    "N": "Noise_N_25519_ChaChaPoly_SHA256",
    4: "Noise_IKelg2+hs2_25519_ChaChaPoly_SHA256",
    5: "Noise_IKhfselg2_25519+MLKEM512_ChaChaPoly_SHA256",
    6: "Noise_IKhfselg2_25519+MLKEM768_ChaChaPoly_SHA256",
    7: "Noise_IKhfselg2_25519+MLKEM1024_ChaChaPoly_SHA256",
}


def noise_initial(name):
    """(chaining key, hash) of a protocol name: the name zero-padded to 32
    bytes when short enough, else its SHA-256; then the empty prologue."""
    n = name.encode()
    h0 = n.ljust(32, b"\x00") if len(n) <= 32 else sha256(n)
    return h0, sha256(h0)


class Noise:
    def __init__(self, ck, h):
        self.ck, self.h, self.k, self.n = ck, h, b"\x00" * 32, 0
        self.trace = []

    @classmethod
    def init(cls, proto, responder_static):
        ck, h = noise_initial(PROTOCOL_NAMES[proto])
        s = cls(ck, sha256(h, responder_static))
        s.log("init")
        return s

    @classmethod
    def from_state(cls, st):
        s = cls(h2b(st["ck"]), h2b(st["h"]))
        s.k = h2b(st.get("k", "00" * 32))
        s.n = st.get("n", 0)
        return s

    def state(self):
        return {"h": b2h(self.h), "ck": b2h(self.ck), "k": b2h(self.k),
                "n": self.n}

    def log(self, step):
        self.trace.append(dict(step=step, **self.state()))

    def mix_hash(self, data, step="MixHash"):
        self.h = sha256(self.h, data)
        self.log(step)

    def mix_key(self, secret, step="MixKey"):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0
        self.log(step)

    def encrypt(self, pt):
        ct = aead_encrypt(self.k, nonce_of(self.n), self.h, pt)
        self.n += 1
        return ct

    def decrypt(self, ct):
        pt = aead_decrypt(self.k, nonce_of(self.n), self.h, ct)
        if pt is not None:
            self.n += 1
        return pt


# ---------------------------------------------------------------- tag sets

class TagSet:
    """Session-tag and symmetric-key chains started from (root key, k)."""
    MAX_TAGS = 65534

    def __init__(self, root, k, tagset_id=0):
        self.root, self.k, self.id = root, k, tagset_id
        keydata = hkdf(root, k, b"KDFDHRatchetStep", 64)
        self.next_root = keydata[:32]
        self.chain_key = keydata[32:]
        tcd = hkdf(self.chain_key, b"", b"TagAndKeyGenKeys", 64)
        self.key_chain_key = tcd[32:]
        self.tag_and_key_gen = tcd
        tcd = hkdf(tcd[:32], b"", b"STInitialization", 64)
        self.tag_constant = tcd[32:]
        self._tcd = tcd
        self.tags = []
        self.keys = []
        self._kcd = None

    @classmethod
    def from_json(cls, j):
        return cls(h2b(j["root"]), h2b(j["k"]), j.get("id", 0))

    def to_json(self):
        return {"root": b2h(self.root), "k": b2h(self.k), "id": self.id}

    def tag(self, i):
        if i >= self.MAX_TAGS:
            raise OracleError("tag set is empty at index %d" % i)
        while len(self.tags) <= i:
            self._tcd = hkdf(self._tcd[:32], self.tag_constant,
                             b"SessionTagKeyGen", 64)
            self.tags.append(self._tcd[32:40])
        return self.tags[i]

    def key(self, i):
        while len(self.keys) <= i:
            salt = self.key_chain_key if self._kcd is None else self._kcd[:32]
            self._kcd = hkdf(salt, b"", b"SymmetricRatchet", 64)
            self.keys.append(self._kcd[32:])
        return self.keys[i]

    def find(self, tag, max_index):
        for i in range(min(max_index, self.MAX_TAGS)):
            if self.tag(i) == tag:
                return i
        return None

    def debug(self, indexes=()):
        d = self.to_json()
        d.update(next_root_key=b2h(self.next_root),
                 chain_key=b2h(self.chain_key),
                 tag_and_key_gen_keys=b2h(self.tag_and_key_gen),
                 key_chain_key=b2h(self.key_chain_key),
                 tag_constant=b2h(self.tag_constant))
        d["indexes"] = {str(i): {"tag": b2h(self.tag(i)),
                                 "key": b2h(self.key(i))} for i in indexes}
        return d


def reply_tagset(ck):
    return TagSet(ck, hkdf(ck, b"", b"SessionReplyTags", 32))


# ---------------------------------------------------------------- payload

BLOCK_NAMES = {0: "datetime", 4: "termination", 5: "options", 7: "nextkey",
               8: "ack", 9: "ackrequest", 11: "garlic", 254: "padding"}


def encode_blocks(blocks):
    if isinstance(blocks, str):
        return h2b(blocks)
    out = b""
    for b in blocks:
        t = b["type"]
        if t == "datetime":
            btype, body = 0, struct.pack(">I", b["ts"])
        elif t == "garlic":
            delivery = b.get("delivery", "local")
            if delivery == "destination":
                head = bytes([0x20]) + h2b(b["hash"])
            elif delivery == "local":
                head = b"\x00"
            else:
                head = bytes([b["flag"]]) + h2b(b.get("delivery_data", ""))
            body = (head + bytes([b.get("i2np_type", 20)]) +
                    struct.pack(">II", b.get("msg_id", 0), b.get("expiration", 0)) +
                    h2b(b.get("body", "")))
            btype = 11
        elif t == "padding":
            btype, body = 254, b"\x00" * b["size"]
        elif t == "ack":
            btype = 8
            body = b"".join(struct.pack(">HH", s, i) for s, i in b["entries"])
        elif t == "ackrequest":
            btype, body = 9, bytes([b.get("flags", 0)])
        elif t == "nextkey":
            btype = 7
            body = bytes([b["flags"]]) + be16(b["key_id"]) + h2b(b.get("key", ""))
        elif t == "termination":
            btype, body = 4, h2b(b.get("body", "00"))
        elif t == "options":
            btype, body = 5, h2b(b.get("body", ""))
        elif t == "raw":
            btype, body = b["btype"], h2b(b.get("body", ""))
        else:
            raise OracleError("unknown block type " + str(t))
        out += bytes([btype]) + be16(len(body)) + body
    return out


def decode_blocks(buf):
    """Blocks of a payload; a block that runs past the end stops the reading
    and is reported as {"type": "overrun"}."""
    blocks, off = [], 0
    while len(buf) - off >= 3:
        btype = buf[off]
        size = struct.unpack(">H", buf[off + 1:off + 3])[0]
        off += 3
        if off + size > len(buf):
            blocks.append({"type": "overrun", "btype": btype, "size": size})
            break
        body = buf[off:off + size]
        off += size
        d = {"type": BLOCK_NAMES.get(btype, "unknown"), "btype": btype,
             "size": size}
        if btype == 0 and size >= 4:
            d["ts"] = struct.unpack(">I", body[:4])[0]
        elif btype == 11 and size >= 1:
            flag = body[0]
            dt = (flag >> 5) & 3
            p = 1
            d["flag"] = flag
            if dt == 0:
                d["delivery"] = "local"
            elif dt == 1:
                d["delivery"] = "destination"
                d["hash"] = b2h(body[p:p + 32])
                p += 32
            elif dt == 3:
                d["delivery"] = "tunnel"
                d["gateway"] = b2h(body[p:p + 32])
                d["tunnel_id"] = struct.unpack(">I", body[p + 32:p + 36])[0]
                p += 36
            else:
                d["delivery"] = "router"
                d["hash"] = b2h(body[p:p + 32])
                p += 32
            if len(body) >= p + 9:
                d["i2np_type"] = body[p]
                d["msg_id"], d["expiration"] = struct.unpack(
                    ">II", body[p + 1:p + 9])
                d["body"] = b2h(body[p + 9:])
        elif btype == 254:
            d["zero"] = body == b"\x00" * size
        elif btype == 8:
            d["entries"] = [list(struct.unpack(">HH", body[i:i + 4]))
                            for i in range(0, size - size % 4, 4)]
        elif btype == 7 and size >= 3:
            d["flags"] = body[0]
            d["key_id"] = struct.unpack(">H", body[1:3])[0]
            if body[0] & 1 and size >= 35:
                d["key"] = b2h(body[3:35])
        d["raw"] = b2h(body)
        blocks.append(d)
    return blocks


# ---------------------------------------------------------------- messages

def _priv_or_pub(inp, priv_key, pub_key):
    if inp.get(priv_key):
        return x25519_pub(h2b(inp[priv_key]))
    return h2b(inp[pub_key])


def seal_ns(inp):
    """New Session, Alice -> Bob.  Returns (body, alice state, debug)."""
    t = inp.get("type", 4)
    one_time = inp.get("one_time", False)
    bob_pub = _priv_or_pub(inp, "bob_static_priv", "bob_static_pub")
    a_priv, a_pub, rep, steps = pick_ephemeral(
        inp["alice_eph_priv"], inp.get("alice_elg_rand", 0),
        inp.get("eph_search", True))
    payload = encode_blocks(inp.get("ns_payload", inp.get("payload", [])))
    noise = Noise.init(t, bob_pub)
    msg = rep
    noise.mix_hash(a_pub, "MixHash(aepk)")
    es = x25519(a_priv, bob_pub)
    noise.mix_key(es, "MixKey(es)")
    dbg = {"alice_eph_priv_used": b2h(a_priv), "alice_eph_pub": b2h(a_pub),
           "alice_eph_search_steps": steps, "alice_eph_repr": b2h(rep),
           "es": b2h(es)}
    ek = dk = None
    if t in MLKEM:
        ek, dk = mlkem_keygen(t, h2b(inp["mlkem_d"]), h2b(inp["mlkem_z"]))
        sec = noise.encrypt(ek)
        msg += sec
        noise.mix_hash(sec, "MixHash(encap_key section)")
        dbg["mlkem_ek"] = b2h(ek)
    if one_time:
        static_pub = b"\x00" * 32
        a_static_priv = None
    else:
        a_static_priv = h2b(inp["alice_static_priv"])
        static_pub = x25519_pub(a_static_priv)
    sec = noise.encrypt(static_pub)
    msg += sec
    noise.mix_hash(sec, "MixHash(static section)")
    if not one_time:
        ss = x25519(a_static_priv, bob_pub)
        noise.mix_key(ss, "MixKey(ss)")
        dbg["ss"] = b2h(ss)
    sec = noise.encrypt(payload)
    msg += sec
    noise.mix_hash(sec, "MixHash(payload section)")
    ts = reply_tagset(noise.ck)
    dbg["noise_trace"] = noise.trace
    dbg["ns_tagset"] = ts.debug(range(inp.get("debug_tags", 2)))
    state = {"role": "alice", "type": t, "one_time": one_time,
             "alice_static_priv": b2h(a_static_priv),
             "alice_static_pub": b2h(static_pub),
             "alice_eph_priv": b2h(a_priv), "alice_eph_pub": b2h(a_pub),
             "bob_static_pub": b2h(bob_pub), "h": b2h(noise.h),
             "ck": b2h(noise.ck), "mlkem_dk": b2h(dk),
             "ns_tagset": ts.to_json()}
    return msg, state, dbg


def open_ns(inp):
    """Reads a New Session message as Bob.  Returns (blocks, state, debug)."""
    msg = h2b(inp["ns"])
    if inp.get("with_length"):
        msg = msg[4:4 + struct.unpack(">I", msg[:4])[0]]
    b_priv = h2b(inp["bob_static_priv"])
    b_pub = x25519_pub(b_priv)
    t_own = inp.get("bob_type", inp.get("type", 4))
    supports4 = inp.get("bob_supports_type4", True)
    if len(msg) < 32:
        raise OracleError("Can't decode elligator")
    aepk = elligator_decode(msg[:32])
    if aepk is None:
        raise OracleError("Can't decode elligator")
    attempts = []

    def read_from(t):
        noise = Noise.init(t, b_pub)
        noise.mix_hash(aepk, "MixHash(aepk)")
        noise.mix_key(x25519(b_priv, aepk), "MixKey(es)")
        off = 32
        ek = None
        if t in MLKEM:
            klen = MLKEM[t][1]
            if len(msg) - off <= klen + 16:
                raise OracleError("hybrid: too short for encap key section")
            sec = msg[off:off + klen + 16]
            ek = noise.decrypt(sec)
            if ek is None:
                raise OracleError("hybrid: encap key section AEAD failed")
            noise.mix_hash(sec, "MixHash(encap_key section)")
            off += klen + 16
        return noise, off, ek

    chosen = None
    if t_own in MLKEM:
        try:
            chosen = (t_own,) + read_from(t_own)
        except OracleError as e:
            attempts.append({"type": t_own, "error": str(e)})
    if chosen is None:
        if t_own != 4 and not supports4:
            raise OracleError("No supported encryption type")
        chosen = (4,) + read_from(4)
    t, noise, off, ek = chosen
    if len(msg) - off < 48:
        raise OracleError("Static key section is too short %d" % (len(msg) - off))
    sec = msg[off:off + 48]
    static = noise.decrypt(sec)
    if static is None:
        raise OracleError("Flags/static section AEAD verification failed")
    noise.mix_hash(sec, "MixHash(static section)")
    off += 48
    anonymous = static == b"\x00" * 32
    if not anonymous:
        noise.mix_key(x25519(b_priv, static), "MixKey(ss)")
    if len(msg) - off < 16:
        raise OracleError("Payload section is too short %d" % (len(msg) - off))
    sec = msg[off:]
    payload = noise.decrypt(sec)
    if payload is None:
        raise OracleError("Payload section AEAD verification failed")
    if not anonymous:
        noise.mix_hash(sec, "MixHash(payload section)")
    state = {"role": "bob", "type": t, "bob_static_priv": b2h(b_priv),
             "alice_eph_pub": b2h(aepk),
             "alice_static_pub": None if anonymous else b2h(static),
             "h": b2h(noise.h), "ck": b2h(noise.ck), "alice_mlkem_ek": b2h(ek)}
    dbg = {"noise_trace": noise.trace, "hybrid_attempts": attempts,
           "ns_tagset": reply_tagset(noise.ck).to_json()}
    return decode_blocks(payload), payload, state, dbg


def seal_nsr(inp):
    """New Session Reply, Bob -> Alice, from the state open-ns returned.
    nsr_tag_index > 0 gives a repeated reply (same ephemeral key, same
    ML-KEM randomness, next tag of the reply tag set)."""
    st = inp["state"]
    if not st.get("alice_static_pub"):
        raise OracleError("anonymous New Session: no reply possible")
    t = st["type"]
    j = inp.get("nsr_tag_index", 0)
    noise = Noise(h2b(st["ck"]), h2b(st["h"]))
    ns_ts = reply_tagset(noise.ck)
    tag = ns_ts.tag(j)
    b_priv, b_pub, rep, steps = pick_ephemeral(
        inp["bob_eph_priv"], inp.get("bob_elg_rand", 0),
        inp.get("eph_search", True))
    payload = encode_blocks(inp.get("nsr_payload", inp.get("payload", [])))
    msg = tag + rep
    nsr_hash = noise.h
    noise.mix_hash(tag, "MixHash(tag)")
    noise.mix_hash(b_pub, "MixHash(bepk)")
    ee = x25519(b_priv, h2b(st["alice_eph_pub"]))
    noise.mix_key(ee, "MixKey(ee)")
    dbg = {"nsr_tag_index": j, "nsr_tag": b2h(tag), "nsr_hash": b2h(nsr_hash),
           "bob_eph_priv_used": b2h(b_priv), "bob_eph_pub": b2h(b_pub),
           "bob_eph_search_steps": steps, "bob_eph_repr": b2h(rep),
           "ee": b2h(ee)}
    if t in MLKEM:
        dbg["stored_chaining_key"] = b2h(noise.ck + noise.k)
        ct, kem_ss = mlkem_encaps(t, h2b(st["alice_mlkem_ek"]),
                                  h2b(inp["mlkem_m"]))
        sec = noise.encrypt(ct)
        msg += sec
        noise.mix_hash(sec, "MixHash(ciphertext section)")
        noise.mix_key(kem_ss, "MixKey(mlkem shared secret)")
        dbg["mlkem_ct"] = b2h(ct)
        dbg["mlkem_shared"] = b2h(kem_ss)
    se = x25519(b_priv, h2b(st["alice_static_pub"]))
    noise.mix_key(se, "MixKey(se)")
    dbg["se"] = b2h(se)
    mac = noise.encrypt(b"")
    msg += mac
    noise.mix_hash(mac, "MixHash(key section MAC)")
    keydata = hkdf(noise.ck, b"", b"", 64)
    k_ab, k_ba = keydata[:32], keydata[32:]
    pkey = hkdf(k_ba, b"", b"AttachPayloadKDF", 32)
    msg += aead_encrypt(pkey, nonce_of(0), noise.h, payload)
    recv = TagSet(noise.ck, k_ab)
    send = TagSet(noise.ck, k_ba)
    dbg.update(noise_trace=noise.trace, k_ab=b2h(k_ab), k_ba=b2h(k_ba),
               nsr_payload_key=b2h(pkey), final_ck=b2h(noise.ck),
               final_h=b2h(noise.h),
               ns_tagset=ns_ts.debug(range(j + 1)))
    new_state = {"role": "bob", "type": t,
                 "send_tagset": send.to_json(), "recv_tagset": recv.to_json(),
                 "post_ns_state": st}
    return msg, new_state, dbg


def open_nsr(inp):
    """Reads a New Session Reply as Alice, always from the post-NS state."""
    st = inp["state"]
    msg = h2b(inp["nsr"])
    if inp.get("with_length"):
        msg = msg[4:4 + struct.unpack(">I", msg[:4])[0]]
    if st.get("one_time") or not st.get("alice_static_priv"):
        raise OracleError("one-time New Session has no reply")
    t = st["type"]
    if len(msg) < 8:
        raise OracleError("Reply message is too short %d" % len(msg))
    tag = msg[:8]
    ns_ts = TagSet.from_json(st["ns_tagset"]) if "ns_tagset" in st else \
        reply_tagset(h2b(st["ck"]))
    j = ns_ts.find(tag, inp.get("max_index", 64))
    if j is None:
        raise OracleError("reply tag not in the NS tag set")
    if len(msg) < 40:
        raise OracleError("Can't decode elligator")
    bepk = elligator_decode(msg[8:40])
    if bepk is None:
        raise OracleError("Can't decode elligator")
    noise = Noise(h2b(st["ck"]), h2b(st["h"]))
    noise.mix_hash(tag, "MixHash(tag)")
    noise.mix_hash(bepk, "MixHash(bepk)")
    noise.mix_key(x25519(h2b(st["alice_eph_priv"]), bepk), "MixKey(ee)")
    off = 40
    if t in MLKEM:
        clen = MLKEM[t][2]
        if len(msg) - off < clen + 16:
            raise OracleError("ML-KEM cipher text section is too short")
        sec = msg[off:off + clen + 16]
        ct = noise.decrypt(sec)
        if ct is None:
            raise OracleError("Reply ML-KEM ciphertext section AEAD decryption failed")
        noise.mix_hash(sec, "MixHash(ciphertext section)")
        kem_ss = mlkem_decaps(t, h2b(st["mlkem_dk"]), ct)
        noise.mix_key(kem_ss, "MixKey(mlkem shared secret)")
        off += clen + 16
    noise.mix_key(x25519(h2b(st["alice_static_priv"]), bepk), "MixKey(se)")
    if len(msg) - off < 16:
        raise OracleError("Zero length section is too short")
    mac = msg[off:off + 16]
    if noise.decrypt(mac) is None:
        raise OracleError("Reply key section AEAD decryption failed")
    noise.mix_hash(mac, "MixHash(key section MAC)")
    off += 16
    keydata = hkdf(noise.ck, b"", b"", 64)
    k_ab, k_ba = keydata[:32], keydata[32:]
    pkey = hkdf(k_ba, b"", b"AttachPayloadKDF", 32)
    if len(msg) - off < 16:
        raise OracleError("Payload section is too short")
    payload = aead_decrypt(pkey, nonce_of(0), noise.h, msg[off:])
    if payload is None:
        raise OracleError("Payload section AEAD decryption failed")
    new_state = {"role": "alice", "type": t,
                 "send_tagset": TagSet(noise.ck, k_ab).to_json(),
                 "recv_tagset": TagSet(noise.ck, k_ba).to_json(),
                 "post_ns_state": st}
    dbg = {"nsr_tag_index": j, "bob_eph_pub": b2h(bepk),
           "noise_trace": noise.trace, "k_ab": b2h(k_ab), "k_ba": b2h(k_ba),
           "nsr_payload_key": b2h(pkey)}
    return decode_blocks(payload), payload, new_state, dbg


def seal_es(tagset, index, payload):
    tag = tagset.tag(index)
    key = tagset.key(index)
    return tag + aead_encrypt(key, nonce_of(index), tag, payload)


def open_es(tagset, msg, max_index=256, index=None):
    if len(msg) < 24:
        raise OracleError("Existing session message is too short %d" % len(msg))
    tag = msg[:8]
    if index is None:
        index = tagset.find(tag, max_index)
        if index is None:
            raise OracleError("tag not in the tag set")
    elif tagset.tag(index) != tag:
        raise OracleError("tag does not match index %d" % index)
    pt = aead_decrypt(tagset.key(index), nonce_of(index), tag, msg[8:])
    if pt is None:
        raise OracleError("Payload section AEAD decryption failed")
    return index, pt


def with_length(msg):
    return struct.pack(">I", len(msg)) + msg


# ---------------------------------------------------------------- modes

def mode_seal_ns(inp):
    msg, state, dbg = seal_ns(inp)
    return {"ok": True, "ns": b2h(msg), "ns_with_length": b2h(with_length(msg)),
            "state": state, "debug": dbg}


def mode_open_ns(inp):
    blocks, payload, state, dbg = open_ns(inp)
    return {"ok": True, "type": state["type"],
            "alice_static_pub": state["alice_static_pub"],
            "blocks": blocks, "payload": b2h(payload), "state": state,
            "debug": dbg}


def mode_seal_nsr(inp):
    msg, state, dbg = seal_nsr(inp)
    return {"ok": True, "nsr": b2h(msg), "nsr_with_length": b2h(with_length(msg)),
            "state": state, "debug": dbg}


def mode_open_nsr(inp):
    blocks, payload, state, dbg = open_nsr(inp)
    return {"ok": True, "blocks": blocks, "payload": b2h(payload),
            "state": state, "debug": dbg}


def _tagset_arg(inp):
    if "tagset" in inp:
        return TagSet.from_json(inp["tagset"])
    st = inp["state"]
    return TagSet.from_json(st[inp.get("direction", "send") + "_tagset"])


def mode_seal_es(inp):
    if "tagset" not in inp:
        inp = dict(inp, direction="send")
    ts = _tagset_arg(inp)
    i = inp.get("index", 0)
    msg = seal_es(ts, i, encode_blocks(inp.get("payload", [])))
    return {"ok": True, "es": b2h(msg), "es_with_length": b2h(with_length(msg)),
            "index": i, "debug": ts.debug([i])}


def mode_open_es(inp):
    if "tagset" not in inp:
        inp = dict(inp, direction="recv")
    ts = _tagset_arg(inp)
    msg = h2b(inp["es"])
    if inp.get("with_length"):
        msg = msg[4:4 + struct.unpack(">I", msg[:4])[0]]
    i, pt = open_es(ts, msg, inp.get("max_index", 256), inp.get("index"))
    return {"ok": True, "index": i, "blocks": decode_blocks(pt),
            "payload": b2h(pt), "debug": ts.debug([i])}


def mode_ratchet_tagset(inp):
    """Next tag set of a DH ratchet step: root = the current tag set's next
    root key, k = HKDF(shared, empty, "XDHRatchetTagSet", 32)."""
    cur = TagSet.from_json(inp["tagset"])
    shared = x25519(h2b(inp["own_priv"]), h2b(inp["remote_pub"]))
    tk = hkdf(shared, b"", b"XDHRatchetTagSet", 32)
    nts = TagSet(cur.next_root, tk, inp.get("new_id", 0))
    return {"ok": True, "shared": b2h(shared), "tagset": nts.to_json(),
            "debug": nts.debug(range(inp.get("debug_tags", 2)))}


def mode_seal_onetime(inp):
    key, tag = h2b(inp["key"]), h2b(inp["tag"])
    payload = encode_blocks(inp.get("payload", []))
    msg = tag + aead_encrypt(key, nonce_of(0), tag, payload)
    return {"ok": True, "msg": b2h(msg), "msg_with_length": b2h(with_length(msg))}


def mode_open_onetime(inp):
    key, msg = h2b(inp["key"]), h2b(inp["msg"])
    if len(msg) < 24:
        raise OracleError("too short")
    pt = aead_decrypt(key, nonce_of(0), msg[:8], msg[8:])
    if pt is None:
        raise OracleError("Symmetric key tagset AEAD decryption failed")
    return {"ok": True, "tag": b2h(msg[:8]), "blocks": decode_blocks(pt),
            "payload": b2h(pt)}


def mode_seal_router(inp):
    rpub = _priv_or_pub(inp, "router_static_priv", "router_static_pub")
    epriv = h2b(inp["eph_priv"])
    epub = x25519_pub(epriv)
    noise = Noise.init("N", rpub)
    noise.mix_hash(epub, "MixHash(epk)")
    noise.mix_key(x25519(epriv, rpub), "MixKey(es)")
    msg = epub + noise.encrypt(encode_blocks(inp.get("payload", [])))
    return {"ok": True, "msg": b2h(msg), "msg_with_length": b2h(with_length(msg)),
            "debug": {"noise_trace": noise.trace, "eph_pub": b2h(epub)}}


def mode_open_router(inp):
    rpriv = h2b(inp["router_static_priv"])
    msg = h2b(inp["msg"])
    if len(msg) < 48:
        raise OracleError("Message for router is too short")
    noise = Noise.init("N", x25519_pub(rpriv))
    noise.mix_hash(msg[:32], "MixHash(epk)")
    noise.mix_key(x25519(rpriv, msg[:32]), "MixKey(es)")
    pt = noise.decrypt(msg[32:])
    if pt is None:
        raise OracleError("Payload for router AEAD verification failed")
    return {"ok": True, "blocks": decode_blocks(pt), "payload": b2h(pt),
            "debug": {"noise_trace": noise.trace}}


def mode_transcript(inp):
    """Whole exchange with fixed inputs: NS, NSR (and repeats), one Existing
    Session message each way; every message is also opened by the peer."""
    t = inp.get("type", 4)
    out = {"type": t, "inputs": inp}
    ns, a_state, a_dbg = seal_ns(dict(inp, payload=inp.get("ns_payload", [])))
    out["ns"] = b2h(ns)
    out["ns_with_length"] = b2h(with_length(ns))
    b_blocks, _, b_state, b_dbg = open_ns({
        "ns": b2h(ns), "bob_static_priv": inp["bob_static_priv"],
        "bob_type": inp.get("bob_type", t),
        "bob_supports_type4": inp.get("bob_supports_type4", True)})
    out["alice"] = {"ns_debug": a_dbg, "post_ns_state": a_state}
    out["bob"] = {"ns_debug": b_dbg, "ns_blocks": b_blocks,
                  "alice_static_pub_seen": b_state["alice_static_pub"],
                  "post_ns_state": b_state}
    if not inp.get("one_time") and (b_state["h"] != a_state["h"] or
                                    b_state["ck"] != a_state["ck"]):
        raise OracleError("internal: NS states differ")
    if inp.get("one_time"):
        return out
    nsrs = []
    base_idx = inp.get("nsr_tag_index", 0)
    for r in range(inp.get("nsr_count", 1)):
        nsr, b_est, nsr_dbg = seal_nsr({
            "state": b_state, "bob_eph_priv": inp["bob_eph_priv"],
            "bob_elg_rand": inp.get("bob_elg_rand", 0),
            "eph_search": inp.get("eph_search", True),
            "mlkem_m": inp.get("mlkem_m"), "nsr_tag_index": base_idx + r,
            "payload": inp.get("nsr_payload", [])})
        nsr_blocks, _, a_est, a_nsr_dbg = open_nsr({"state": a_state,
                                                     "nsr": b2h(nsr)})
        nsrs.append({"nsr": b2h(nsr), "nsr_with_length": b2h(with_length(nsr)),
                     "bob_debug": nsr_dbg, "alice_debug": a_nsr_dbg,
                     "blocks_seen_by_alice": nsr_blocks})
    out["nsr"] = nsrs[0]["nsr"]
    out["nsr_with_length"] = nsrs[0]["nsr_with_length"]
    out["nsr_details"] = nsrs
    if a_est["send_tagset"] != b_est["recv_tagset"] or \
            a_est["recv_tagset"] != b_est["send_tagset"]:
        raise OracleError("internal: established tag sets differ")
    ia, ib = inp.get("es_ab_index", 0), inp.get("es_ba_index", 0)
    a_send = TagSet.from_json(a_est["send_tagset"])
    b_send = TagSet.from_json(b_est["send_tagset"])
    es_ab = seal_es(a_send, ia, encode_blocks(inp.get("es_ab_payload", [])))
    es_ba = seal_es(b_send, ib, encode_blocks(inp.get("es_ba_payload", [])))
    _, pab = open_es(TagSet.from_json(b_est["recv_tagset"]), es_ab)
    _, pba = open_es(TagSet.from_json(a_est["recv_tagset"]), es_ba)
    out["es_ab"] = b2h(es_ab)
    out["es_ab_with_length"] = b2h(with_length(es_ab))
    out["es_ba"] = b2h(es_ba)
    out["es_ba_with_length"] = b2h(with_length(es_ba))
    out["es_ab_blocks"] = decode_blocks(pab)
    out["es_ba_blocks"] = decode_blocks(pba)
    out["alice"]["established_state"] = a_est
    out["bob"]["established_state"] = b_est
    out["tagsets"] = {
        "ab": a_send.debug(sorted({0, ia})),
        "ba": b_send.debug(sorted({0, ib})),
    }
    return out


# ---------------------------------------------------------------- Ed25519

EQ = P
EL = 2 ** 252 + 27742317777372353535851937790883648493
ED = -121665 * inv(121666) % EQ
EI = pow(2, (EQ - 1) // 4, EQ)


def recover_x(y):
    xx = (y * y - 1) * inv(ED * y * y + 1) % EQ
    x = pow(xx, (EQ + 3) // 8, EQ)
    if (x * x - xx) % EQ != 0:
        x = x * EI % EQ
    if x & 1:
        x = EQ - x
    return x


def pt_decode(b):
    y = int.from_bytes(b, "little") & ((1 << 255) - 1)
    x = recover_x(y)
    if (x & 1) != (b[31] >> 7):
        x = EQ - x
    on = (-x * x + y * y - 1 - ED * x * x * y * y) % EQ == 0
    return (x, y, 1, x * y % EQ), on


def pt_encode(pnt):
    X, Y, Z, _ = pnt
    zi = inv(Z)
    x, y = X * zi % EQ, Y * zi % EQ
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def pt_add(p1, p2):
    X1, Y1, Z1, T1 = p1
    X2, Y2, Z2, T2 = p2
    A = (Y1 - X1) * (Y2 - X2) % EQ
    B = (Y1 + X1) * (Y2 + X2) % EQ
    C = 2 * T1 * T2 * ED % EQ
    D = 2 * Z1 * Z2 % EQ
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % EQ, G * H % EQ, F * G % EQ, E * H % EQ)


def pt_mul(s, pnt):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = pt_add(q, pnt)
        pnt = pt_add(pnt, pnt)
        s >>= 1
    return q


_BY = 4 * inv(5) % EQ
BASE = (recover_x(_BY), _BY, 1, recover_x(_BY) * _BY % EQ)


def expand_private(seed):
    h = bytearray(hashlib.sha512(seed).digest())
    h[0] &= 0xF8
    h[31] = (h[31] & 0x3F) | 0x40
    return bytes(h)


def gen_public(scalar32):
    return pt_encode(pt_mul(int.from_bytes(scalar32, "little"), BASE))


def ed_sign_expanded(exp, pub, msg):
    r = int.from_bytes(hashlib.sha512(exp[32:] + msg).digest(), "little") % EL
    R = pt_encode(pt_mul(r, BASE))
    h = int.from_bytes(hashlib.sha512(R + pub + msg).digest(), "little")
    S = (r + h * int.from_bytes(exp[:32], "little")) % EL
    return R + S.to_bytes(32, "little")


def reddsa_sign(a32, pub, msg, T):
    r = int.from_bytes(hashlib.sha512(T + pub + msg).digest(), "little") % EL
    R = pt_encode(pt_mul(r, BASE))
    h = int.from_bytes(hashlib.sha512(R + pub + msg).digest(), "little")
    S = (r + h * int.from_bytes(a32, "little")) % EL
    return R + S.to_bytes(32, "little")


def blind_public(A, alpha64):
    alpha = int.from_bytes(alpha64, "little") % EL
    pnt, _ = pt_decode(A)
    return pt_encode(pt_add(pnt, pt_mul(alpha, BASE)))


def blind_private(a32, alpha64):
    alpha = int.from_bytes(alpha64, "little") % EL
    a2 = (int.from_bytes(a32, "little") + alpha) % EL
    b = a2.to_bytes(32, "little")
    return b, gen_public(b)


# ---------------------------------------------------------------- b33

B32 = "abcdefghijklmnopqrstuvwxyz234567"


def base32_encode(data):
    out, acc, bits = [], 0, 0
    for byte in data:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append(B32[(acc >> bits) & 31])
    if bits:
        out.append(B32[(acc << (5 - bits)) & 31])
    return "".join(out)


def base32_decode(text):
    acc, bits, out = 0, 0, bytearray()
    for c in text:
        if c not in B32:
            return b""
        acc = (acc << 5) | B32.index(c)
        bits += 5
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
    return bytes(out)


def b33_encode(A, sig_type, blinded_type, client_auth):
    buf = bytearray([0x04 if client_auth else 0x00, sig_type, blinded_type]) + A
    crc = zlib.crc32(bytes(buf[3:])) & 0xFFFFFFFF
    buf[0] ^= crc & 0xFF
    buf[1] ^= (crc >> 8) & 0xFF
    buf[2] ^= (crc >> 16) & 0xFF
    return base32_encode(bytes(buf))


def b33_decode(text):
    buf = bytearray(base32_decode(text)[:40])
    if len(buf) < 32:
        raise OracleError("Malformed b33")
    crc = zlib.crc32(bytes(buf[3:])) & 0xFFFFFFFF
    buf[0] ^= crc & 0xFF
    buf[1] ^= (crc >> 8) & 0xFF
    buf[2] ^= (crc >> 16) & 0xFF
    flags = buf[0]
    if flags & 1:
        st, bt, off = (buf[1] << 8) | buf[2], (buf[3] << 8) | buf[4], 5
    else:
        st, bt, off = buf[1], buf[2], 3
    return {"flags": flags, "sig_type": st, "blinded_type": bt,
            "client_auth": bool(flags & 4), "public_key": b2h(bytes(buf[off:off + 32]))}


def next_date(date):
    d = datetime.datetime.strptime(date, "%Y%m%d") + datetime.timedelta(days=1)
    return d.strftime("%Y%m%d")


def mode_blind(inp):
    st = inp.get("sig_type", 7)
    bt = inp.get("blinded_type", 11)
    if st not in (7, 11):
        raise OracleError("Blinding: Unsupported signature type %d" % st)
    date = inp["date"]
    if len(date) != 8 or not date.isdigit():
        raise OracleError("date must be YYYYMMDD")
    priv = h2b(inp["private_key"]) if inp.get("private_key") else None
    scalar = None
    if priv is not None:
        scalar = expand_private(priv)[:32] if st == 7 else priv
        A = gen_public(scalar)
        if inp.get("public_key") and h2b(inp["public_key"]) != A:
            raise OracleError("public key does not match the private key")
    else:
        A = h2b(inp["public_key"])
    secret = h2b(inp["secret"]) if inp.get("secret") else None
    client_auth = inp.get("client_auth", secret is not None)
    tb = be16(st) + be16(bt)
    seed = sha256(b"I2PGenerateAlpha", A, tb)
    alpha = hkdf(seed, date.encode(), b"i2pblinding1", 64)
    alpha_scalar = (int.from_bytes(alpha, "little") % EL).to_bytes(32, "little")
    blinded = blind_public(A, alpha)
    out = {"ok": True, "sig_type": st, "blinded_type": bt, "date": date,
           "public_key": b2h(A), "alpha_seed": b2h(seed), "alpha": b2h(alpha),
           "alpha_scalar": b2h(alpha_scalar), "blinded_public_key": b2h(blinded)}
    if scalar is not None:
        bpriv, bpub = blind_private(scalar, alpha)
        if bpub != blinded:
            raise OracleError("internal: private and public blinding differ")
        out["private_scalar"] = b2h(scalar)
        out["blinded_private_key"] = b2h(bpriv)
        T = h2b(inp.get("reddsa_T", "00" * 80))
        msg = h2b(inp.get("reddsa_msg", b2h(b"oracle")))
        sig = reddsa_sign(bpriv, blinded, msg, T)
        try:
            Ed25519PublicKey.from_public_bytes(blinded).verify(sig, msg)
            out["reddsa_signature_verifies"] = True
        except InvalidSignature:
            out["reddsa_signature_verifies"] = False
        out["reddsa_signature"] = b2h(sig)
    b33 = b33_encode(A, st, bt, client_auth)
    cred = sha256(b"credential", A, tb)
    subcred = sha256(b"subcredential", cred, blinded)
    store = sha256(be16(bt), blinded)
    nd = next_date(date)
    out.update(b33=b33, b33_address=b33 + ".b32.i2p", client_auth=client_auth,
               b33_decoded=b33_decode(b33), credential=b2h(cred),
               subcredential=b2h(subcred), store_hash=b2h(store),
               routing_key=b2h(sha256(store, date.encode())),
               next_date=nd,
               routing_key_next_day=b2h(sha256(store, nd.encode())),
               secret_used_in_alpha=False)
    # Encrypted LeaseSet2 layer keys, when the caller gives the published
    # time and salts.
    if "published" in inp:
        pub4 = struct.pack(">I", inp["published"])
        els2 = {"published": inp["published"]}

        def kn(x):
            return {"okm": b2h(x), "key": b2h(x[:32]), "nonce": b2h(x[32:44]),
                    "client_id": b2h(x[44:52])}
        if inp.get("outer_salt"):
            els2["outer"] = kn(hkdf(h2b(inp["outer_salt"]), subcred + pub4,
                                    b"ELS2_L1K", 64))
        if inp.get("inner_salt"):
            els2["inner_no_auth"] = kn(hkdf(h2b(inp["inner_salt"]),
                                            subcred + pub4, b"ELS2_L2K", 64))
            if inp.get("auth_cookie"):
                els2["inner_with_auth"] = kn(hkdf(
                    h2b(inp["inner_salt"]), h2b(inp["auth_cookie"]) + subcred + pub4,
                    b"ELS2_L2K", 64))
        if secret is not None and inp.get("auth_salt"):
            els2["client_psk"] = kn(hkdf(h2b(inp["auth_salt"]),
                                         secret + subcred + pub4, b"ELS2PSKA", 64))
        if secret is not None and inp.get("dh_ephemeral_priv"):
            epriv = h2b(inp["dh_ephemeral_priv"])
            epub = x25519_pub(epriv)
            cpub = x25519_pub(secret)
            shared = x25519(secret, epub)
            if shared != x25519(epriv, cpub):
                raise OracleError("internal: DH client agreement differs")
            els2["client_dh"] = dict(kn(hkdf(epub, shared + cpub + subcred + pub4,
                                             b"ELS2_XCA", 64)),
                                     ephemeral_pub=b2h(epub), client_pub=b2h(cpub),
                                     shared=b2h(shared))
        out["els2"] = els2
    return out


# ---------------------------------------------------------------- selftest

def mode_selftest(inp):
    results = []

    def check(name, cond, detail=""):
        results.append({"name": name, "ok": bool(cond), "detail": detail})

    # RFC 7748 section 5.2
    vec = [("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
            "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"),
           ("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
            "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957")]
    for i, (k, u, o) in enumerate(vec):
        check("RFC7748 5.2 vector %d (pure)" % (i + 1), x25519_py(h2b(k), h2b(u)) == h2b(o))
        lib = X25519PrivateKey.from_private_bytes(h2b(k)).exchange(
            X25519PublicKey.from_public_bytes(h2b(u)))
        check("RFC7748 5.2 vector %d (library)" % (i + 1), lib == h2b(o))
    k = u = (9).to_bytes(32, "little")
    for it in range(1, 1001):
        k, u = x25519_py(k, u), k
        if it == 1:
            check("RFC7748 5.2 iterated 1", k == h2b(
                "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"))
    check("RFC7748 5.2 iterated 1000", k == h2b(
        "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"))
    # RFC 7748 section 6.1
    a = h2b("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    b = h2b("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    apub = h2b("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
    bpub = h2b("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
    shared = h2b("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
    check("RFC7748 6.1 public keys", x25519_pub(a) == apub and x25519_pub(b) == bpub
          and x25519_py(a, (9).to_bytes(32, "little")) == apub)
    check("RFC7748 6.1 shared secret", x25519(a, bpub) == shared and x25519(b, apub) == shared
          and x25519_py(a, bpub) == shared)
    try:
        x25519(a, bytes(31) + b"\x80")
        check("X25519 refuses peer key with bit 255", False)
    except OracleError:
        check("X25519 refuses peer key with bit 255", True)
    # RFC 8439 section 2.8.2
    key = bytes(range(0x80, 0xA0))
    nonce = h2b("070000004041424344454647")
    aad = h2b("50515253c0c1c2c3c4c5c6c7")
    pt = (b"Ladies and Gentlemen of the class of '99: If I could offer you only "
          b"one tip for the future, sunscreen would be it.")
    ct = h2b("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
             "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
             "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
             "3ff4def08e4b7a9de576d26586cec64b6116")
    tag = h2b("1ae10b594f09e26a7e902ecbd0600691")
    check("RFC8439 2.8.2 encrypt", aead_encrypt(key, nonce, aad, pt) == ct + tag)
    check("RFC8439 2.8.2 decrypt", aead_decrypt(key, nonce, aad, ct + tag) == pt)
    check("RFC8439 2.8.2 tamper rejected",
          aead_decrypt(key, nonce, aad, ct + tag[:-1] + b"\x00") is None)
    # RFC 5869 A.1
    okm = hkdf(h2b("000102030405060708090a0b0c"), b"\x0b" * 22,
               h2b("f0f1f2f3f4f5f6f7f8f9"), 42)
    check("RFC5869 A.1", okm == h2b("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c"
                                    "5db02d56ecc4c5bf34007208d5b887185865"))
    prk_empty = hmac.new(b"\x01" * 32, b"", hashlib.sha256).digest()
    t1 = hmac.new(prk_empty, b"x" + b"\x01", hashlib.sha256).digest()
    check("HKDF empty input key = expand with PRK=HMAC(salt, empty)",
          hkdf(b"\x01" * 32, b"", b"x", 32) == t1)
    # RFC 8032 test 1
    sk = h2b("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    pk = h2b("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    sig = h2b("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
              "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")
    exp = expand_private(sk)
    check("RFC8032 test 1 public key", gen_public(exp[:32]) == pk)
    check("RFC8032 test 1 signature", ed_sign_expanded(exp, pk, b"") == sig)
    check("RFC8032 test 1 library agrees",
          Ed25519PrivateKey.from_private_bytes(sk).sign(b"") == sig)
    pnt, on = pt_decode(pk)
    check("Ed25519 decode/encode round trip", on and pt_encode(pnt) == pk)
    check("Ed25519 l x B is neutral", pt_encode(pt_mul(EL, BASE)) ==
          (1).to_bytes(32, "little"))
    seedb = hashlib.sha512(b"blind").digest()
    bp, bpub2 = blind_private(exp[:32], seedb)
    check("BlindPublicKey(GeneratePublicKey(a)) = BlindPrivateKey public",
          blind_public(pk, seedb) == bpub2)
    rs = reddsa_sign(bp, bpub2, b"msg", b"\x07" * 80)
    try:
        Ed25519PublicKey.from_public_bytes(bpub2).verify(rs, b"msg")
        check("RedDSA signature by blinded key verifies as Ed25519", True)
    except InvalidSignature:
        check("RedDSA signature by blinded key verifies as Ed25519", False)
    # Base32 and b33
    check("Base32 'abc' = mfrgg, 0xff = 74",
          base32_encode(b"abc") == "mfrgg" and base32_encode(b"\xff") == "74")
    check("b32 of zero hash", base32_encode(bytes(32)) == "a" * 52)
    b33 = b33_encode(pk, 7, 11, False)
    dec = b33_decode(b33)
    check("b33 round trip", len(b33) == 56 and dec["sig_type"] == 7 and
          dec["blinded_type"] == 11 and dec["public_key"] == b2h(pk) and
          not dec["client_auth"])
    check("b33 client auth flag round trip",
          b33_decode(b33_encode(pk, 7, 11, True))["client_auth"])
    # Elligator2
    ok_rt, n_enc, n_total, top_ok = True, 0, 200, True
    for i in range(n_total):
        priv = sha256(b"elligator-selftest", bytes([i]))
        pub = x25519_pub(priv)
        for rb in (0x00, 0x01, 0xC0, 0xC1, 0x40, 0x81):
            rep = elligator_encode(pub, rb)
            if rep is None:
                continue
            if elligator_decode(rep) != pub:
                ok_rt = False
            if (rep[31] & 0xC0) != (rb & 0xC0):
                top_ok = False
        if elligator_encode(pub, 0) is not None:
            n_enc += 1
    check("Elligator2 round trip (both roots, all top bits)", ok_rt and top_ok,
          "%d of %d keys encodable" % (n_enc, n_total))
    check("Elligator2 rejects about half the keys", 60 <= n_enc <= 140,
          "%d of %d" % (n_enc, n_total))
    big = (HALF_P + 1).to_bytes(32, "little")
    check("Elligator2 decode rejects r > (p-1)/2", elligator_decode(big) is None)
    rnd = sha256(b"any representative")
    rnd_c = bytes(rnd[:31]) + bytes([rnd[31] & 0x3F])
    if int.from_bytes(rnd_c, "little") <= HALF_P:
        uu = elligator_decode(rnd_c)
        check("Elligator2 top bits ignored by decode",
              all(elligator_decode(rnd_c[:31] + bytes([rnd_c[31] | hb])) == uu
                  for hb in (0x40, 0x80, 0xC0)))
    # Noise protocol names: the rule, and the ratchet names are hashed
    for key_, name in PROTOCOL_NAMES.items():
        ck, h = noise_initial(name)
        nb = name.encode()
        expect = nb.ljust(32, b"\x00") if len(nb) <= 32 else hashlib.sha256(nb).digest()
        check("Noise initial values of %s" % name,
              ck == expect and h == hashlib.sha256(expect).digest(),
              "len=%d ck=%s h=%s" % (len(nb), b2h(ck), b2h(h)))
    check("ratchet names longer than 32 bytes (hashed), N name padded",
          all(len(PROTOCOL_NAMES[t].encode()) > 32 for t in (4, 5, 6, 7)) and
          len(PROTOCOL_NAMES["N"].encode()) == 31)
    # Tag sets
    ts1 = TagSet(b"\x01" * 32, b"\x02" * 32)
    ts2 = TagSet(b"\x01" * 32, b"\x02" * 32)
    ts3 = TagSet(b"\x01" * 32, b"\x03" * 32)
    check("tag sets with equal inputs agree, different k differ",
          ts1.tag(5) == ts2.tag(5) and ts1.key(5) == ts2.key(5) and
          ts1.tag(0) != ts3.tag(0))
    check("keys asked as 2,0,1 equal keys asked in order",
          [ts1.key(2), ts1.key(0), ts1.key(1)] ==
          [TagSet(b"\x01" * 32, b"\x02" * 32).key(i) for i in (2, 0, 1)])
    ts4 = TagSet(b"\x04" * 32, b"\x05" * 32)
    ts4.tag(65533)
    try:
        ts4.tag(65534)
        check("tag set yields indexes 0..65533 only", False)
    except OracleError:
        check("tag set yields indexes 0..65533 only", True)
    # ML-KEM sizes and agreement
    for t, (name, eklen, ctlen) in MLKEM.items():
        ek, dk = mlkem_keygen(t, b"\x11" * 32, b"\x22" * 32)
        ct, ss = mlkem_encaps(t, ek, b"\x33" * 32)
        ss2 = mlkem_decaps(t, dk, ct)
        check("%s sizes and agreement" % name,
              len(ek) == eklen and len(ct) == ctlen and ss == ss2 and len(ss) == 32)
    # Two-party runs through the mode functions for every type
    for t in (4, 5, 6, 7):
        try:
            tr = mode_transcript(_sample_transcript_input(t))
            L = len(h2b(tr["ns"]))
            exp_ns = 96 + len(encode_blocks(tr["inputs"]["ns_payload"])) + \
                (MLKEM[t][1] + 16 if t in MLKEM else 0)
            exp_nsr = 72 + len(encode_blocks(tr["inputs"]["nsr_payload"])) + \
                (MLKEM[t][2] + 16 if t in MLKEM else 0)
            check("type %d exchange (NS, %d NSR, ES both ways)" % (t, len(tr["nsr_details"])),
                  L == exp_ns and len(h2b(tr["nsr"])) == exp_nsr,
                  "NS %d bytes, NSR %d bytes" % (L, len(h2b(tr["nsr"]))))
        except OracleError as e:
            check("type %d exchange" % t, False, str(e))
    # Hybrid reader falls back to type 4
    inp4 = _sample_transcript_input(4)
    ns, _, _ = seal_ns(dict(inp4, payload=inp4["ns_payload"]))
    try:
        _, _, st, dbg = open_ns({"ns": b2h(ns), "bob_static_priv": inp4["bob_static_priv"],
                                 "bob_type": 6})
        check("type-6 reader reads a type-4 NS after fallback", st["type"] == 4 and
              len(dbg["hybrid_attempts"]) == 1)
    except OracleError as e:
        check("type-6 reader reads a type-4 NS after fallback", False, str(e))
    # One-time (anonymous) New Session
    try:
        tr = mode_transcript(dict(inp4, one_time=True))
        check("one-time NS opens, no static key", tr["bob"]["alice_static_pub_seen"] is None)
    except OracleError as e:
        check("one-time NS opens", False, str(e))
    npass = sum(r["ok"] for r in results)
    return {"ok": npass == len(results), "passed": npass,
            "failed": len(results) - npass, "results": results}


def _sample_transcript_input(t):
    d = lambda s: sha256(s.encode()).hex()
    inp = {
        "type": t,
        "alice_static_priv": d("alice static"),
        "bob_static_priv": d("bob static"),
        "alice_eph_priv": d("alice ephemeral"),
        "alice_elg_rand": 0x41,
        "bob_eph_priv": d("bob ephemeral"),
        "bob_elg_rand": 0x80,
        "eph_search": True,
        "ns_payload": [{"type": "datetime", "ts": 1700000000},
                       {"type": "garlic", "delivery": "local", "i2np_type": 20,
                        "msg_id": 0x01020304, "expiration": 1700000060,
                        "body": "00000004deadbeef"},
                       {"type": "padding", "size": 5}],
        "nsr_payload": [{"type": "garlic", "delivery": "local", "i2np_type": 20,
                         "msg_id": 0x05060708, "expiration": 1700000061,
                         "body": "00000003cafeba"},
                        {"type": "padding", "size": 3}],
        "es_ab_payload": [{"type": "garlic", "delivery": "local", "i2np_type": 20,
                           "msg_id": 0x0a0b0c0d, "expiration": 1700000070,
                           "body": "0000000101"},
                          {"type": "padding", "size": 1}],
        "es_ba_payload": [{"type": "garlic", "delivery": "local", "i2np_type": 20,
                           "msg_id": 0x0e0f1011, "expiration": 1700000071,
                           "body": "0000000102"},
                          {"type": "padding", "size": 2}],
        "es_ab_index": 0,
        "es_ba_index": 1,
        "nsr_count": 2,
    }
    if t in MLKEM:
        inp.update(mlkem_d=d("mlkem d"), mlkem_z=d("mlkem z"), mlkem_m=d("mlkem m"))
    return inp


MODES = {
    "transcript": mode_transcript, "seal-ns": mode_seal_ns,
    "open-ns": mode_open_ns, "seal-nsr": mode_seal_nsr,
    "open-nsr": mode_open_nsr, "seal-es": mode_seal_es,
    "open-es": mode_open_es, "ratchet-tagset": mode_ratchet_tagset,
    "seal-onetime": mode_seal_onetime, "open-onetime": mode_open_onetime,
    "seal-router": mode_seal_router, "open-router": mode_open_router,
    "blind": mode_blind, "selftest": mode_selftest,
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in MODES:
        sys.stderr.write("usage: ratchet_oracle.py {%s} < input.json\n" %
                         "|".join(MODES))
        return 2
    mode = sys.argv[1]
    raw = "" if (mode == "selftest" and sys.stdin.isatty()) else sys.stdin.read()
    inp = json.loads(raw) if raw.strip() else {}
    try:
        out = MODES[mode](inp)
    except OracleError as e:
        json.dump({"ok": False, "error": str(e)}, sys.stdout)
        sys.stdout.write("\n")
        return 1
    except (KeyError, ValueError, TypeError) as e:
        json.dump({"ok": False, "error": "bad input: %r" % (e,)}, sys.stdout)
        sys.stdout.write("\n")
        return 1
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0 if out.get("ok", True) else 1


if __name__ == "__main__":
    sys.exit(main())
