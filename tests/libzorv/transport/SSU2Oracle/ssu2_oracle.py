#!/usr/bin/python3
"""Independent SSU2 test oracle (header protection, handshake transcript, packet opening).

Written from the project's protocol description (Parts 5.120, 5.121, 5.123 and the
Noise/crypto lines of the protocol description) and public standards (Noise, RFC 7748, RFC 8439,
RFC 5869, FIPS 203).  JSON on stdin, JSON on stdout.  See README.md for the schema.

    python3 ssu2_oracle.py < input.json > output.json
    python3 ssu2_oracle.py --selfcheck         # transcript -> open in both roles
"""
import hashlib
import hmac
import ipaddress
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mlkem_fips203 as mlkem  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402

# ---------------------------------------------------------------- constants
MSG = {0: "SessionRequest", 1: "SessionCreated", 2: "SessionConfirmed", 6: "Data",
       7: "PeerTest", 9: "Retry", 10: "TokenRequest", 11: "HolePunch"}
LONG_EXT = {0: 48, 1: 48, 7: 16, 9: 16, 10: 16, 11: 16}  # bytes after 16 that are ChaCha20-encrypted
BLOCK_NAMES = {0: "DateTime", 1: "Options", 2: "RouterInfo", 3: "I2NPMessage", 4: "FirstFragment",
               5: "FollowOnFragment", 6: "Termination", 7: "RelayRequest", 8: "RelayResponse",
               9: "RelayIntro", 10: "PeerTest", 12: "Ack", 13: "Address", 15: "RelayTagRequest",
               16: "RelayTag", 17: "NewToken", 18: "PathChallenge", 19: "PathResponse", 254: "Padding"}
NOISE_NAME = {
    2: b"Noise_XKchaobfse+hs1+hs2+hs3_25519_ChaChaPoly_SHA256",
    3: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
    4: b"Noise_XKhfschaobfse+hs1+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256",
}
MLKEM_PARAMS = {3: 512, 4: 768}
INFO_SESS_CREATE = b"SessCreateHeader"
INFO_SESS_CONFIRMED = b"SessionConfirmed"
INFO_DATA_KEYS = b"HKDFSSU2DataKeys"


class OracleError(Exception):
    pass


# ---------------------------------------------------------------- primitives
def H(b):
    return bytes.fromhex(b) if isinstance(b, str) else bytes(b)


def hx(b):
    return b.hex()


def sha256(b):
    return hashlib.sha256(b).digest()


def hkdf(salt, ikm, info, length):
    """RFC 5869 HKDF-SHA256."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def chacha20(key, nonce12, data, counter=1):
    """RFC 8439 ChaCha20; the protocol description i2p::crypto::ChaCha20 starts the block counter at 1."""
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", counter) + nonce12), mode=None).encryptor()
    return c.update(data)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def aead_nonce(n):
    return b"\x00\x00\x00\x00" + struct.pack("<Q", n)


def aead_encrypt(key, n, pt, ad):
    return ChaCha20Poly1305(key).encrypt(aead_nonce(n), pt, ad)


def aead_decrypt(key, n, ct, ad):
    try:
        return ChaCha20Poly1305(key).decrypt(aead_nonce(n), ct, ad)
    except InvalidTag:
        return None


def x25519_pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(priv, pub):
    if pub[31] & 0x80:
        raise OracleError("DH: peer key byte 31 has the top bit set")
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


# ---------------------------------------------------------------- Noise symmetric state
class Noise:
    def __init__(self, version, responder_static, trace):
        name = NOISE_NAME[version]
        h0 = name.ljust(32, b"\x00") if len(name) <= 32 else sha256(name)
        self.ck = h0
        self.h = sha256(h0)              # MixHash(empty prologue)
        self.k = None
        self.n = 0
        self.trace = trace
        self._t("init", protocol=name.decode(), ck=hx(self.ck), h=hx(self.h))
        self.mix_hash(responder_static, "rs")

    def _t(self, op, **kw):
        if self.trace is not None:
            d = {"op": op}
            d.update(kw)
            self.trace.append(d)

    def mix_hash(self, data, what=""):
        self.h = sha256(self.h + data)
        self._t("MixHash", what=what, len=len(data), h=hx(self.h))

    def mix_key(self, secret, what=""):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0
        self._t("MixKey", what=what, ck=hx(self.ck), k=hx(self.k))

    def encrypt(self, pt, what=""):
        ct = aead_encrypt(self.k, self.n, pt, self.h)
        self._t("Encrypt", what=what, n=self.n, len=len(pt))
        self.n += 1
        return ct

    def decrypt(self, ct, what=""):
        pt = aead_decrypt(self.k, self.n, ct, self.h)
        if pt is None:
            raise OracleError("AEAD verification failed: " + what)
        self._t("Decrypt", what=what, n=self.n, len=len(pt))
        self.n += 1
        return pt

    def header_key(self, info):
        return hkdf(self.ck, b"", info, 32)

    def snapshot(self):
        return {"ck": hx(self.ck), "h": hx(self.h)}


def data_phase_keys(ck):
    t = hkdf(ck, b"", b"", 64)
    k_ab, k_ba = t[:32], t[32:]
    ab = hkdf(k_ab, b"", INFO_DATA_KEYS, 64)
    ba = hkdf(k_ba, b"", INFO_DATA_KEYS, 64)
    return {"k_ab": hx(k_ab), "k_ba": hx(k_ba),
            "alice_to_bob": {"data_key": hx(ab[:32]), "header_key": hx(ab[32:])},
            "bob_to_alice": {"data_key": hx(ba[:32]), "header_key": hx(ba[32:])}}


# ---------------------------------------------------------------- header protection
def masks(pkt, k1, k2):
    if len(pkt) < 24:
        raise OracleError("packet shorter than 24 bytes")
    n1 = pkt[len(pkt) - 24:len(pkt) - 12]
    n2 = pkt[len(pkt) - 12:]
    return chacha20(k1, n1, bytes(8)), chacha20(k2, n2, bytes(8)), n1, n2


def protect(pkt, k1, k2, ext_len):
    """Plain packet -> wire: bytes 16..16+ext_len ChaCha20(k2, zero nonce); bytes 0..15 masked."""
    p = bytearray(pkt)
    if ext_len:
        p[16:16 + ext_len] = xor(p[16:16 + ext_len], chacha20(k2, bytes(12), bytes(ext_len)))
    m1, m2, _, _ = masks(bytes(p), k1, k2)
    p[0:8] = xor(p[0:8], m1)
    p[8:16] = xor(p[8:16], m2)
    return bytes(p)


def unmask1(pkt, k1):
    m1 = chacha20(k1, pkt[len(pkt) - 24:len(pkt) - 12], bytes(8))
    return xor(pkt[0:8], m1)


def unmask2(pkt, k2):
    m2 = chacha20(k2, pkt[len(pkt) - 12:], bytes(8))
    return xor(pkt[8:16], m2)


def decrypt_ext(pkt, k2, ext_len):
    return xor(pkt[16:16 + ext_len], chacha20(k2, bytes(12), bytes(ext_len)))


def parse_short(h16):
    return {"dest_conn_id": hx(h16[0:8]), "packet_number": struct.unpack(">I", h16[8:12])[0],
            "type": h16[12], "type_name": MSG.get(h16[12], "unknown"), "byte13": h16[13],
            "flags": hx(h16[14:16])}


def parse_long(h32):
    d = {"dest_conn_id": hx(h32[0:8]), "packet_number": struct.unpack(">I", h32[8:12])[0],
         "type": h32[12], "type_name": MSG.get(h32[12], "unknown"), "version": h32[13],
         "network_id": h32[14], "flags": h32[15]}
    if len(h32) >= 32:
        d["source_conn_id"] = hx(h32[16:24])
        d["token"] = hx(h32[24:32])
    return d


# ---------------------------------------------------------------- blocks
def blk(t, data=b""):
    return bytes([t]) + struct.pack(">H", len(data)) + data


def b_datetime(sec):
    return blk(0, struct.pack(">I", sec))


def b_padding(n):
    """n: a length (zero bytes, as the protocol description writes them) or a hex string of exact padding bytes."""
    return blk(254, H(n) if isinstance(n, str) else bytes(n))


def b_address(ep):
    ip = ipaddress.ip_address(ep["ip"])
    return blk(13, struct.pack(">H", ep["port"]) + ip.packed)


def b_termination(last_pn, reason):
    return blk(6, struct.pack(">QB", last_pn, reason))


def b_relay_tag(tag):
    return blk(16, struct.pack(">I", tag))


def b_new_token(expires, token):
    return blk(17, struct.pack(">I", expires) + token)


def b_router_info(flag, data, frag=1):
    return blk(2, bytes([flag, frag]) + data)


def b_generic(desc):
    return blk(desc["type"], H(desc.get("data", "")))


def parse_blocks(p):
    out = []
    off = 0
    while len(p) - off >= 3:
        t = p[off]
        size = struct.unpack(">H", p[off + 1:off + 3])[0]
        if off + 3 + size > len(p):
            out.append({"error": "Unexpected block length %d" % size, "type": t, "offset": off})
            return out, {"malformed": True, "trailing": len(p) - off}
        d = p[off + 3:off + 3 + size]
        b = {"type": t, "name": BLOCK_NAMES.get(t, "unknown"), "size": size, "offset": off}
        try:
            if t == 0 and size >= 4:
                b["seconds"] = struct.unpack(">I", d[:4])[0]
            elif t == 2 and size >= 2:
                b["flag"], b["fragment"] = d[0], d[1]
                b["data"] = hx(d[2:])
                if d[0] & 2:
                    try:
                        b["inflated"] = hx(zlib.decompress(d[2:], 31))
                    except zlib.error as e:
                        b["inflate_error"] = str(e)
            elif t == 6 and size >= 9:
                b["last_packet_number"], b["reason"] = struct.unpack(">QB", d[:9])
                if size > 9:
                    b["extra"] = hx(d[9:])
            elif t == 13 and size in (6, 18):
                b["port"] = struct.unpack(">H", d[:2])[0]
                b["ip"] = str(ipaddress.ip_address(d[2:]))
            elif t == 16 and size >= 4:
                b["relay_tag"] = struct.unpack(">I", d[:4])[0]
            elif t == 17 and size >= 12:
                b["expires"] = struct.unpack(">I", d[:4])[0]
                b["token"] = hx(d[4:12])
            elif t == 254:
                b["all_zero"] = not any(d)
                b["data"] = hx(d)
            else:
                b["data"] = hx(d)
        except Exception as e:  # pragma: no cover - defensive
            b["parse_error"] = str(e)
        out.append(b)
        off += 3 + size
    return out, {"malformed": False, "trailing": len(p) - off}


# ---------------------------------------------------------------- key ring (role-agnostic DH)
class KeyRing:
    """Private keys one side knows. DH(P, Q) is computed with whichever private key is known,
    so the same code opens a packet whether the local role sent or received it."""

    def __init__(self):
        self.priv = {}

    def add(self, priv_hex):
        if priv_hex:
            p = H(priv_hex)
            self.priv[x25519_pub(p)] = p

    def dh(self, a, b, what):
        if a in self.priv:
            return x25519(self.priv[a], b)
        if b in self.priv:
            return x25519(self.priv[b], a)
        raise OracleError("no private key for DH " + what)


def ep_of(v):
    if v is None:
        return None
    if isinstance(v, str):
        host, port = v.rsplit(":", 1)
        return {"ip": host.strip("[]"), "port": int(port)}
    return v


def mlkem_material(version, desc):
    """desc: {"d","z","m"} seeds and/or explicit {"ek","dk","ct","ss"} (hex)."""
    p = MLKEM_PARAMS[version]
    desc = desc or {}
    m = {}
    if "d" in desc and "z" in desc:
        m["ek"], m["dk"] = mlkem.keygen(p, H(desc["d"]), H(desc["z"]))
    for f in ("ek", "dk", "ct", "ss"):
        if f in desc:
            v = H(desc[f])
            if f in m and m[f] != v:
                raise OracleError("mlkem %s given differs from the one derived from the seeds" % f)
            m[f] = v
    if "m" in desc and "ek" in m:
        ss, ct = mlkem.encaps(p, m["ek"], H(desc["m"]))
        for f, v in (("ss", ss), ("ct", ct)):
            if f in m and m[f] != v:
                raise OracleError("mlkem %s given differs from the one encapsulated with m" % f)
            m[f] = v
    return m


# ---------------------------------------------------------------- transcript (builders)
def build_token_request(inp):
    a, b = inp["alice"], inp["bob"]
    ikb = H(b["intro_key"])
    tr = inp.get("token_request", {})
    hdr = (H(inp["alice_dest_conn_id"]) + struct.pack(">I", tr.get("packet_number", 1)) +
           bytes([10, inp["version"], inp.get("network_id", 2), 0]) + H(inp["alice_source_conn_id"]) + bytes(8))
    payload = b_datetime(tr.get("datetime", inp.get("datetime", 0))) + b_padding(tr.get("padding", 0))
    ct = aead_encrypt(ikb, struct.unpack(">I", hdr[8:12])[0], payload, hdr)
    pkt = protect(hdr + ct, ikb, ikb, 16)
    return {"hex": hx(pkt), "length": len(pkt), "plain_header": hx(hdr), "payload": hx(payload),
            "k_header_1": hx(ikb), "k_header_2": hx(ikb)}


def build_retry(inp, desc):
    b = inp["bob"]
    ikb = H(b["intro_key"])
    token = H(desc.get("token", "00" * 8))
    hdr = (H(inp["alice_source_conn_id"]) + struct.pack(">I", desc.get("packet_number", 2)) +
           bytes([9, inp["version"], inp.get("network_id", 2), 0]) + H(inp["alice_dest_conn_id"]) + token)
    payload = b_datetime(desc.get("datetime", inp.get("datetime", 0))) + b_address(ep_of(inp["alice_endpoint"]))
    if desc.get("termination"):
        t = desc["termination"]
        payload += b_termination(t.get("last_packet_number", 0), t["reason"])
    if desc.get("padding") is not None:
        payload += b_padding(desc["padding"])
    ct = aead_encrypt(ikb, struct.unpack(">I", hdr[8:12])[0], payload, hdr)
    pkt = protect(hdr + ct, ikb, ikb, 16)
    return {"hex": hx(pkt), "length": len(pkt), "plain_header": hx(hdr), "payload": hx(payload),
            "k_header_1": hx(ikb), "k_header_2": hx(ikb)}


def build_session_request(inp, st, trace):
    a, b = inp["alice"], inp["bob"]
    v = inp["version"]
    ikb = H(b["intro_key"])
    bs = x25519_pub(H(b["static_priv"])) if "static_priv" in b else H(b["static_pub"])
    x = H(a["ephemeral_priv"])
    X = x25519_pub(x)
    sr = inp.get("session_request", {})
    hdr = (H(inp["alice_dest_conn_id"]) + struct.pack(">I", sr.get("packet_number", 3)) +
           bytes([0, v, inp.get("network_id", 2), 0]) + H(inp["alice_source_conn_id"]) +
           H(sr.get("token", inp.get("token", "00" * 8))))
    ns = Noise(v, bs, trace)
    if v >= 3:
        ns.mix_hash(H(b["ident_hash"]), "bob ident hash")
    ns.mix_hash(hdr, "long header")
    ns.mix_hash(X, "X")
    ns.mix_key(x25519(x, bs), "DH(x, Bs)")
    body = b""
    if v >= 3:
        km = st["mlkem"]
        enc = ns.encrypt(km["ek"], "encap key")
        ns.mix_hash(enc, "encrypted encap key")
        body += enc
    payload = b_datetime(sr.get("datetime", inp.get("datetime", 0)))
    if sr.get("relay_tag_request"):
        payload += blk(15)
    if sr.get("padding") is not None:
        payload += b_padding(sr["padding"])
    ct = ns.encrypt(payload, "payload")
    ns.mix_hash(ct, "payload ciphertext")
    plain = hdr + X + body + ct
    pkt = protect(plain, ikb, ikb, 48)
    st["noise"] = ns
    st["X"] = X
    return {"hex": hx(pkt), "length": len(pkt), "plain_header": hx(hdr), "X": hx(X), "payload": hx(payload),
            "k_header_1": hx(ikb), "k_header_2": hx(ikb), "state_after": ns.snapshot()}


def build_session_created(inp, st, trace):
    a, b = inp["alice"], inp["bob"]
    v = inp["version"]
    ikb = H(b["intro_key"])
    y = H(b["ephemeral_priv"])
    Y = x25519_pub(y)
    sc = inp.get("session_created", {})
    ns = st["noise"]
    kh2 = ns.header_key(INFO_SESS_CREATE)
    hdr = (H(inp["alice_source_conn_id"]) + struct.pack(">I", sc.get("packet_number", 4)) +
           bytes([1, v, inp.get("network_id", 2), 0]) + H(inp["alice_dest_conn_id"]) + bytes(8))
    ns._t("HeaderKey", info="SessCreateHeader", key=hx(kh2))
    ns.mix_hash(hdr, "long header")
    ns.mix_hash(Y, "Y")
    ns.mix_key(x25519(y, st["X"]), "DH(y, X)")
    body = b""
    if v >= 3:
        km = st["mlkem"]
        enc = ns.encrypt(km["ct"], "ML-KEM ciphertext")
        ns.mix_hash(enc, "encrypted ML-KEM ciphertext")
        ns.mix_key(km["ss"], "ML-KEM shared secret")
        body += enc
    payload = b_datetime(sc.get("datetime", inp.get("datetime", 0))) + b_address(ep_of(inp["alice_endpoint"]))
    if sc.get("relay_tag"):
        payload += b_relay_tag(sc["relay_tag"])
    if sc.get("new_token"):
        payload += b_new_token(sc["new_token"]["expires"], H(sc["new_token"]["token"]))
    if sc.get("padding") is not None:
        payload += b_padding(sc["padding"])
    ct = ns.encrypt(payload, "payload")
    ns.mix_hash(ct, "payload ciphertext")
    pkt = protect(hdr + Y + body + ct, ikb, kh2, 48)
    st["Y"] = Y
    return {"hex": hx(pkt), "length": len(pkt), "plain_header": hx(hdr), "Y": hx(Y), "payload": hx(payload),
            "k_header_1": hx(ikb), "k_header_2": hx(kh2), "state_after": ns.snapshot()}


def clone_noise(ns, trace):
    c = Noise.__new__(Noise)
    c.ck, c.h, c.k, c.n, c.trace = ns.ck, ns.h, ns.k, ns.n, trace
    return c


def confirmed_payload(desc):
    ri = desc.get("router_info", {})
    payload = b_router_info(ri.get("flag", 0), H(ri.get("data", "")), ri.get("fragment", 1))
    if desc.get("padding") is not None:
        payload += b_padding(desc["padding"])
    for g in desc.get("extra_blocks", []):
        payload += b_generic(g)
    return payload


def build_session_confirmed(inp, st, desc, trace):
    a, b = inp["alice"], inp["bob"]
    ikb = H(b["intro_key"])
    asec = H(a["static_priv"])
    A = x25519_pub(asec)
    ns = clone_noise(st["noise"], trace)  # the two variants both start from the SessionCreated state
    kh2 = ns.header_key(INFO_SESS_CONFIRMED)
    ns._t("HeaderKey", info="SessionConfirmed", key=hx(kh2))
    frags = desc.get("fragments", 1)
    hdr = H(inp["alice_dest_conn_id"]) + struct.pack(">I", 0) + bytes([2, 0x01 if frags == 1 else 0x02, 0, 0])
    ns.mix_hash(hdr, "short header")
    enc_s = ns.encrypt(A, "Alice static key")
    ns.mix_hash(enc_s, "encrypted static key")
    ns.mix_key(x25519(asec, st["Y"]), "DH(a, Y)")
    payload = confirmed_payload(desc)
    ct = ns.encrypt(payload, "payload")
    ns.mix_hash(ct, "payload ciphertext")
    out = {"plain_header": hx(hdr), "payload": hx(payload), "payload_ciphertext_length": len(ct),
           "k_header_1": hx(ikb), "k_header_2": hx(kh2), "state_after": ns.snapshot(),
           "data_keys": data_phase_keys(ns.ck)}
    if frags == 1:
        pkt = protect(hdr + enc_s + ct, ikb, kh2, 0)
        out.update({"hex": hx(pkt), "length": len(pkt)})
    else:
        if "first_part_length" in desc:
            l1 = desc["first_part_length"]
        else:
            mp = desc.get("max_payload", 1420)
            l1 = mp - 48 - (desc.get("r", 0) & 15)
            if len(ct) - l1 < 24:
                l1 -= 24
        hdr2 = hdr[:13] + bytes([0x12, 0, 0])
        f1 = protect(hdr + enc_s + ct[:l1], ikb, kh2, 0)
        f2 = protect(hdr2 + ct[l1:], ikb, kh2, 0)
        out.update({"fragments": [hx(f1), hx(f2)], "lengths": [len(f1), len(f2)], "first_part_length": l1,
                    "plain_header_2": hx(hdr2)})
    return out, ns


def build_data(inp, keys, desc):
    """Data packet. desc: from ('alice'|'bob'), packet_number, flag, blocks [generic]."""
    frm = desc["from"]
    if frm == "alice":
        dst, kdir, recv_intro = H(inp["alice_dest_conn_id"]), keys["alice_to_bob"], H(inp["bob"]["intro_key"])
    else:
        dst, kdir, recv_intro = H(inp["alice_source_conn_id"]), keys["bob_to_alice"], H(inp["alice"]["intro_key"])
    pn = desc.get("packet_number", 1)
    hdr = dst + struct.pack(">I", pn) + bytes([6, desc.get("flag", 0), 0, 0])
    payload = b"".join(b_generic(g) for g in desc.get("blocks", []))
    ct = aead_encrypt(H(kdir["data_key"]), pn, payload, hdr)
    pkt = protect(hdr + ct, recv_intro, H(kdir["header_key"]), 0)
    return {"from": frm, "hex": hx(pkt), "length": len(pkt), "plain_header": hx(hdr), "payload": hx(payload),
            "k_header_1": hx(recv_intro), "k_header_2": kdir["header_key"]}


def mode_transcript(inp):
    v = inp["version"]
    if v not in (2, 3, 4):
        raise OracleError("version must be 2, 3 or 4")
    st = {}
    if v >= 3:
        st["mlkem"] = mlkem_material(v, inp.get("mlkem"))
        for f in ("ek", "ct", "ss"):
            if f not in st["mlkem"]:
                raise OracleError("mlkem: need %s (give d,z,m seeds or explicit values)" % f)
    out = {"mode": "transcript", "version": v}
    a, b = inp["alice"], inp["bob"]
    out["public"] = {"alice_static_pub": hx(x25519_pub(H(a["static_priv"]))),
                     "bob_static_pub": hx(x25519_pub(H(b["static_priv"]))),
                     "X": hx(x25519_pub(H(a["ephemeral_priv"]))), "Y": hx(x25519_pub(H(b["ephemeral_priv"])))}
    if v >= 3:
        out["mlkem"] = {k: hx(val) for k, val in st["mlkem"].items()}
    pk = {}
    pk["token_request"] = build_token_request(inp)
    pk["retry"] = build_retry(inp, inp.get("retry") or {"token": inp["token"]})
    if inp.get("retry_termination"):
        pk["retry_termination"] = build_retry(inp, inp["retry_termination"])
    trace = []
    pk["session_request"] = build_session_request(inp, st, trace)
    pk["session_created"] = build_session_created(inp, st, trace)
    confirmed = inp.get("session_confirmed", [{"fragments": 1}])
    if isinstance(confirmed, dict):
        confirmed = [confirmed]
    pk["session_confirmed"] = []
    traces = {"to_session_created": trace}
    for i, desc in enumerate(confirmed):
        t2 = []
        c, _ = build_session_confirmed(inp, st, desc, t2)
        traces["session_confirmed_%d" % i] = t2
        if desc.get("data"):
            c["data"] = [build_data(inp, c["data_keys"], d) for d in desc["data"]]
        pk["session_confirmed"].append(c)
    out["packets"] = pk
    out["noise_trace"] = traces
    return out


# ---------------------------------------------------------------- open (parsers)
class Session:
    """One side's view of a handshake, fed the packets in the order they were exchanged."""

    def __init__(self, inp):
        self.v_cfg = inp.get("version")
        self.net = inp.get("network_id")
        a, b = inp.get("alice", {}), inp.get("bob", {})
        self.keys = KeyRing()
        for side in (a, b):
            self.keys.add(side.get("static_priv"))
            self.keys.add(side.get("ephemeral_priv"))
        self.ikb = H(b["intro_key"])
        self.ika = H(a["intro_key"]) if a.get("intro_key") else None
        if b.get("static_pub"):
            self.bs = H(b["static_pub"])
        elif b.get("static_priv"):
            self.bs = x25519_pub(H(b["static_priv"]))
        else:
            raise OracleError("bob.static_pub or bob.static_priv is required")
        self.alice_static_expected = (x25519_pub(H(a["static_priv"])) if a.get("static_priv")
                                      else (H(a["static_pub"]) if a.get("static_pub") else None))
        self.bob_ident = H(b["ident_hash"]) if b.get("ident_hash") else None
        self.mlkem_spec = inp.get("mlkem") or {}
        self.noise = None
        self.version = None
        self.X = self.Y = None
        self.km = {}
        self.stage = "start"  # start, requested, created, confirmed
        self.frag = {}
        self.data_keys = None
        self.trace = []

    # -- helpers
    def _candidates(self, frm):
        c = []
        if frm == "alice":
            c.append((self.ikb, self.ikb, "intro", (10, 0, 7, 11)))
            if self.stage in ("created", "confirmed") and self.noise is not None:
                c.append((self.ikb, self.noise.header_key(INFO_SESS_CONFIRMED) if self.stage == "created"
                          else self.sc_kh2, "SessionConfirmed", (2,)))
            if self.data_keys:
                c.append((self.ikb, H(self.data_keys["alice_to_bob"]["header_key"]), "data", (6,)))
        else:
            c.append((self.ikb, self.ikb, "intro", (9, 7, 11)))
            if self.stage == "requested":
                c.append((self.ikb, self.noise.header_key(INFO_SESS_CREATE), "SessCreateHeader", (1,)))
            if self.data_keys and self.ika:
                c.append((self.ika, H(self.data_keys["bob_to_alice"]["header_key"]), "data", (6,)))
        return c

    def open(self, pkt, frm):
        if len(pkt) < 24:
            return {"accepted": False, "error": "datagram shorter than 24 bytes"}
        errs = []
        for k1, k2, kname, types in self._candidates(frm):
            h0 = unmask1(pkt, k1)
            h1 = unmask2(pkt, k2)
            t = h1[4]
            if t not in types:
                errs.append("%s key: type %d not expected" % (kname, t))
                continue
            try:
                r = self._dispatch(pkt, h0 + h1, t, frm, k1, k2)
                r.update({"accepted": True, "k_header_1": hx(k1), "k_header_2": hx(k2), "header_key_used": kname})
                return r
            except OracleError as e:
                errs.append("%s: %s" % (MSG.get(t, t), e))
        return {"accepted": False, "error": "; ".join(errs) or "no candidate key"}

    def _dispatch(self, pkt, h16, t, frm, k1, k2):
        if t in (10, 9):
            return self._open_tr_retry(pkt, h16, t)
        if t == 0:
            return self._open_sr(pkt, h16)
        if t == 1:
            return self._open_sc(pkt, h16, k2)
        if t == 2:
            return self._open_conf(pkt, h16, k2)
        if t == 6:
            return self._open_data(pkt, h16, frm)
        if t in (7, 11):
            ext = decrypt_ext(pkt, k2, 16)
            return {"message": MSG[t], "header": parse_long(h16 + ext), "note": "body not parsed by this oracle"}
        raise OracleError("unexpected type")

    def _check_long(self, hdr, errs):
        if hdr[13] not in (2, 3, 4):
            errs.append("protocol version %d is not supported" % hdr[13])
        if self.net is not None and hdr[14] != self.net:
            errs.append("network id %d differs from %d" % (hdr[14], self.net))

    def _open_tr_retry(self, pkt, h16, t):
        name = MSG[t]
        if len(pkt) <= 47:
            raise OracleError("%s too short %d" % (name, len(pkt)))
        hdr = h16 + decrypt_ext(pkt, self.ikb, 16)
        pn = struct.unpack(">I", hdr[8:12])[0]
        pt = aead_decrypt(self.ikb, pn, pkt[32:], hdr)
        if pt is None:
            raise OracleError("%s AEAD verification failed" % name)
        blocks, info = parse_blocks(pt)
        warn = []
        self._check_long(hdr, warn)
        return {"message": name, "header": parse_long(hdr), "plain_header": hx(hdr), "payload": hx(pt),
                "blocks": blocks, "blocks_info": info, "warnings": warn}

    def _ss(self, what):
        if "ss" in self.km:
            return self.km["ss"]
        p = MLKEM_PARAMS[self.version]
        if "dk" in self.km and "ct" in self.km:
            return mlkem.decaps(p, self.km["dk"], self.km["ct"])
        raise OracleError("ML-KEM shared secret unknown (" + what + "): give mlkem d,z (Alice) or m (Bob)")

    def _open_sr(self, pkt, h16):
        v = h16[13]
        if len(pkt) < 90:
            raise OracleError("SessionRequest message too short %d" % len(pkt))
        if v not in (2, 3, 4):
            raise OracleError("SessionRequest protocol version %d is not supported" % v)
        if self.v_cfg is not None and self.v_cfg != v:
            raise OracleError("SessionRequest version %d, configured %d" % (v, self.v_cfg))
        eklen = mlkem.SIZES[MLKEM_PARAMS[v]][0] if v >= 3 else 0
        if v >= 3 and len(pkt) < eklen + 106:
            raise OracleError("SessionRequest version %d message too short %d" % (v, len(pkt)))
        ext = decrypt_ext(pkt, self.ikb, 48)
        hdr = h16 + ext[:16]
        X = ext[16:48]
        trace = []
        ns = Noise(v, self.bs, trace)
        if v >= 3:
            if self.bob_ident is None:
                raise OracleError("bob.ident_hash needed for version %d" % v)
            ns.mix_hash(self.bob_ident, "bob ident hash")
        ns.mix_hash(hdr, "long header")
        ns.mix_hash(X, "X")
        ns.mix_key(self.keys.dh(X, self.bs, "(x, Bs)"), "DH(x, Bs)")
        off = 64
        res = {"message": "SessionRequest", "header": parse_long(hdr), "plain_header": hx(hdr), "X": hx(X)}
        km = {}
        if v >= 3:
            km = mlkem_material(v, self.mlkem_spec)
            enc = pkt[off:off + eklen + 16]
            ek = ns.decrypt(enc, "SessionRequest ML-KEM encap key")
            ns.mix_hash(enc, "encrypted encap key")
            if "ek" in km and km["ek"] != ek:
                raise OracleError("encapsulation key differs from the one derived from the given seeds")
            km["ek"] = ek
            if "m" in self.mlkem_spec:
                ss, ct = mlkem.encaps(MLKEM_PARAMS[v], ek, H(self.mlkem_spec["m"]))
                km.setdefault("ss", ss)
                km["ct_expected"] = ct
            res["mlkem_encap_key"] = hx(ek)
            off += eklen + 16
        if len(pkt) - off < 16:
            raise OracleError("SessionRequest message is too short %d" % len(pkt))
        ct = pkt[off:]
        pt = ns.decrypt(ct, "SessionRequest payload")
        ns.mix_hash(ct, "payload ciphertext")
        self.noise, self.X, self.stage = ns, X, "requested"
        self.trace, self.version, self.km, self.frag, self.data_keys = trace, v, km, {}, None
        blocks, info = parse_blocks(pt)
        warn = []
        self._check_long(hdr, warn)
        res.update({"payload": hx(pt), "blocks": blocks, "blocks_info": info, "warnings": warn,
                    "state_after": ns.snapshot(), "noise_trace": self.trace})
        return res

    def _open_sc(self, pkt, h16, kh2):
        if len(pkt) < 80:
            raise OracleError("SessionCreated message too short %d" % len(pkt))
        trace = list(self.trace)
        ns = clone_noise(self.noise, trace)
        ns._t("HeaderKey", info="SessCreateHeader", key=hx(kh2))
        ext = decrypt_ext(pkt, kh2, 48)
        hdr = h16 + ext[:16]
        Y = ext[16:48]
        ns.mix_hash(hdr, "long header")
        ns.mix_hash(Y, "Y")
        ns.mix_key(self.keys.dh(Y, self.X, "(y, X)"), "DH(y, X)")
        off = 64
        res = {"message": "SessionCreated", "header": parse_long(hdr), "plain_header": hx(hdr), "Y": hx(Y)}
        if self.version >= 3:
            ctlen = mlkem.SIZES[MLKEM_PARAMS[self.version]][2]
            enc = pkt[off:off + ctlen + 16]
            kct = ns.decrypt(enc, "SessionCreated ML-KEM ciphertext")
            ns.mix_hash(enc, "encrypted ML-KEM ciphertext")
            if "ct_expected" in self.km and self.km["ct_expected"] != kct:
                raise OracleError("ML-KEM ciphertext differs from the one encapsulated with m")
            self.km["ct"] = kct
            ns.mix_key(self._ss("SessionCreated"), "ML-KEM shared secret")
            res["mlkem_ciphertext"] = hx(kct)
            off += ctlen + 16
        if len(pkt) - off < 16:
            raise OracleError("SessionCreated message is too short %d" % len(pkt))
        ct = pkt[off:]
        pt = ns.decrypt(ct, "SessionCreated payload")
        ns.mix_hash(ct, "payload ciphertext")
        self.noise, self.Y, self.stage, self.trace = ns, Y, "created", trace
        self.sc_kh2 = ns.header_key(INFO_SESS_CONFIRMED)
        blocks, info = parse_blocks(pt)
        warn = []
        self._check_long(hdr, warn)
        if hdr[24:32] != bytes(8):
            warn.append("SessionCreated token is not 0")
        res.update({"payload": hx(pt), "blocks": blocks, "blocks_info": info, "warnings": warn,
                    "state_after": ns.snapshot()})
        return res

    def _open_conf(self, pkt, h16, kh2):
        if struct.unpack(">I", h16[8:12])[0] != 0:
            raise OracleError("Non zero packet number in SessionConfirmed")
        total = h16[13] & 0x0F
        num = h16[13] >> 4
        res = {"message": "SessionConfirmed", "header": parse_short(h16), "fragment_number": num,
               "fragments_total": total}
        if total > 2:
            raise OracleError("Too many fragments %d in SessionConfirmed" % total)
        if total == 2:
            if len(pkt) <= 31:
                raise OracleError("SessionConfirmed fragment too short %d" % len(pkt))
            if num in self.frag:
                res.update({"note": "repeated fragment %d ignored" % num, "complete": False})
                return res
            self.frag[num] = (h16, pkt[16:])
            if len(self.frag) < 2:
                res.update({"note": "fragment %d stored, waiting for its partner" % num, "complete": False})
                return res
            first_h, body = self.frag[0][0], self.frag[0][1] + self.frag[1][1]
            if len(body) > 3000:
                raise OracleError("reassembled SessionConfirmed longer than 3000 bytes")
        else:
            first_h, body = h16, pkt[16:]
        if len(body) + 16 <= 82:
            raise OracleError("SessionConfirmed message too short %d" % (len(body) + 16))
        trace = list(self.trace)
        ns = clone_noise(self.noise, trace)
        ns._t("HeaderKey", info="SessionConfirmed", key=hx(kh2))
        ns.mix_hash(first_h, "short header")
        enc_s = body[:48]
        S = ns.decrypt(enc_s, "SessionConfirmed part 1")
        ns.mix_hash(enc_s, "encrypted static key")
        ns.mix_key(self.keys.dh(S, self.Y, "(a, Y)"), "DH(a, Y)")
        ct = body[48:]
        pt = ns.decrypt(ct, "SessionConfirmed part 2")
        ns.mix_hash(ct, "payload ciphertext")
        self.noise, self.stage, self.trace = ns, "confirmed", trace
        self.sc_kh2 = kh2
        self.data_keys = data_phase_keys(ns.ck)
        self.frag = {}
        blocks, info = parse_blocks(pt)
        warn = []
        if not blocks or blocks[0].get("type") != 2:
            warn.append("SessionConfirmed unexpected first block type %s" % (blocks[0].get("type") if blocks else None))
        if self.alice_static_expected is not None and S != self.alice_static_expected:
            warn.append("Wrong static key in SessionConfirmed")
        res.update({"complete": True, "alice_static_key": hx(S), "payload": hx(pt), "blocks": blocks,
                    "blocks_info": info, "warnings": warn, "state_after": ns.snapshot(),
                    "data_keys": self.data_keys, "noise_trace": self.trace})
        return res

    def _open_data(self, pkt, h16, frm):
        kd = self.data_keys["alice_to_bob" if frm == "alice" else "bob_to_alice"]
        pn = struct.unpack(">I", h16[8:12])[0]
        pt = aead_decrypt(H(kd["data_key"]), pn, pkt[16:], h16)
        if pt is None:
            raise OracleError("Data AEAD verification failed")
        blocks, info = parse_blocks(pt)
        return {"message": "Data", "header": parse_short(h16), "plain_header": hx(h16), "payload": hx(pt),
                "blocks": blocks, "blocks_info": info}


def mode_open(inp):
    s = Session(inp)
    results = []
    for p in inp["packets"]:
        r = s.open(H(p["hex"]), p["from"])
        r["from"] = p["from"]
        if "label" in p:
            r["label"] = p["label"]
        results.append(r)
    return {"mode": "open", "role": inp.get("role"), "results": results,
            "all_accepted": all(r["accepted"] for r in results),
            "final_stage": s.stage, "data_keys": s.data_keys}


# ---------------------------------------------------------------- header mode
def mode_header(inp):
    k1, k2 = H(inp["k_header_1"]), H(inp["k_header_2"])
    pkt = H(inp["packet"])
    m1, m2, n1, n2 = masks(pkt, k1, k2)
    out = {"mode": "header", "nonce_1": hx(n1), "nonce_2": hx(n2), "mask_1": hx(m1), "mask_2": hx(m2),
           "ext_keystream_48": hx(chacha20(k2, bytes(12), bytes(48)))}
    # protect: the input is a plain packet
    ext_p = inp.get("ext_len", LONG_EXT.get(pkt[12], 0) if len(pkt) > 12 else 0)
    prot = protect(pkt, k1, k2, ext_p)
    out["protect"] = {"ext_len": ext_p, "masked_first16": hx(prot[:16]),
                      "ext_encrypted": hx(prot[16:16 + ext_p]), "packet": hx(prot)}
    # unprotect: the input is a packet from the wire
    h0 = unmask1(pkt, k1)
    h1 = unmask2(pkt, k2)
    ext_u = inp.get("ext_len", LONG_EXT.get(h1[4], 0))
    ext = decrypt_ext(pkt, k2, ext_u) if ext_u else b""
    rec = {"dest_conn_id": hx(h0), "ext_len": ext_u, "first16": hx(h0 + h1)}
    if ext_u:
        rec.update(parse_long(h0 + h1 + ext[:16]))
        if ext_u == 48:
            rec["ephemeral_key"] = hx(ext[16:48])
    else:
        rec.update(parse_short(h0 + h1))
    rec["packet"] = hx(h0 + h1 + ext + pkt[16 + ext_u:])
    out["unprotect"] = rec
    return out


# ---------------------------------------------------------------- self-check
def open_inputs_from_transcript(inp, tout, role, confirmed_index=0, reverse_fragments=False):
    a, b = inp["alice"], inp["bob"]
    if role == "bob":
        keys_a = {"intro_key": a["intro_key"]}
        keys_b = {"intro_key": b["intro_key"], "static_priv": b["static_priv"],
                  "ephemeral_priv": b["ephemeral_priv"], "ident_hash": b.get("ident_hash")}
        ml = {"m": inp["mlkem"]["m"]} if inp["version"] >= 3 and "m" in inp.get("mlkem", {}) else (
            {"ss": tout["mlkem"]["ss"]} if inp["version"] >= 3 else None)
    else:
        keys_a = {"intro_key": a["intro_key"], "static_priv": a["static_priv"], "ephemeral_priv": a["ephemeral_priv"]}
        keys_b = {"intro_key": b["intro_key"], "static_pub": tout["public"]["bob_static_pub"],
                  "ident_hash": b.get("ident_hash")}
        ml = None
        if inp["version"] >= 3:
            ml = ({"d": inp["mlkem"]["d"], "z": inp["mlkem"]["z"]} if "d" in inp.get("mlkem", {})
                  else {"dk": tout["mlkem"]["dk"]})
    pk = tout["packets"]
    seq = [("alice", pk["token_request"]["hex"], "token_request"), ("bob", pk["retry"]["hex"], "retry")]
    if "retry_termination" in pk:
        seq.append(("bob", pk["retry_termination"]["hex"], "retry_termination"))
    seq += [("alice", pk["session_request"]["hex"], "session_request"),
            ("bob", pk["session_created"]["hex"], "session_created")]
    c = pk["session_confirmed"][confirmed_index]
    if "fragments" in c:
        fr = list(c["fragments"])
        if reverse_fragments:
            fr.reverse()
        seq += [("alice", f, "session_confirmed_fragment") for f in fr]
    else:
        seq.append(("alice", c["hex"], "session_confirmed"))
    for d in c.get("data", []):
        seq.append((d["from"], d["hex"], "data"))
    return {"mode": "open", "role": role, "version": inp["version"], "network_id": inp.get("network_id", 2),
            "alice": keys_a, "bob": keys_b, "mlkem": ml,
            "packets": [{"from": f, "hex": h, "label": lab} for f, h, lab in seq]}


def selfcheck(inp):
    tout = mode_transcript(inp)
    report = []
    ok_all = True
    for ci, c in enumerate(tout["packets"]["session_confirmed"]):
        for role in ("alice", "bob"):
            for rev in ((False, True) if "fragments" in c else (False,)):
                oi = open_inputs_from_transcript(inp, tout, role, ci, rev)
                oo = mode_open(oi)
                ok = oo["all_accepted"] and oo["final_stage"] == "confirmed"
                ok = ok and oo["data_keys"] == c["data_keys"]
                # the opened payloads must equal the built ones
                opened = {r.get("label"): r for r in oo["results"]}
                for lab in ("token_request", "retry", "session_request", "session_created"):
                    ok = ok and opened[lab].get("payload") == tout["packets"][lab]["payload"]
                last = [r for r in oo["results"] if r.get("complete")]
                ok = ok and bool(last) and last[-1]["payload"] == c["payload"]
                ok = ok and last[-1]["state_after"] == c["state_after"]
                ok = ok and opened["session_created"]["state_after"] == tout["packets"]["session_created"]["state_after"]
                for r in oo["results"]:
                    if r.get("label") == "data":
                        ok = ok and r["accepted"]
                report.append({"version": inp["version"], "confirmed": ci, "role": role,
                               "reverse_fragments": rev, "ok": bool(ok),
                               "errors": [r.get("error") for r in oo["results"] if not r["accepted"]]})
                ok_all = ok_all and ok
    # negative checks: a flipped byte must be refused
    oi = open_inputs_from_transcript(inp, tout, "bob", 0)
    for idx, p in enumerate(oi["packets"]):
        if p["label"] in ("session_request", "session_confirmed"):
            bad = bytearray(H(p["hex"]))
            bad[40] ^= 1
            oi2 = json.loads(json.dumps(oi))
            oi2["packets"][idx]["hex"] = hx(bytes(bad))
            oo = mode_open(oi2)
            refused = not oo["results"][idx]["accepted"]
            report.append({"version": inp["version"], "negative": p["label"] + " byte 40 flipped", "ok": refused})
            ok_all = ok_all and refused
    return {"mode": "selfcheck", "ok": ok_all, "checks": report}


# ---------------------------------------------------------------- peer test and relay
def ed25519_sign(seed, data):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    return Ed25519PrivateKey.from_private_bytes(seed).sign(data)


def ed25519_pub(seed):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def endpoint_bytes(ep):
    """Port (2, BE) then the IPv4 (4) or IPv6 (16) address."""
    return struct.pack(">H", ep["port"]) + ipaddress.ip_address(ep["ip"]).packed


def long_header(dest, pn, typ, version, netid, source, token):
    return dest + struct.pack(">I", pn) + bytes([typ, version, netid, 0]) + source + token


def seal_out_of_session(header, payload, intro_key):
    """Payload sealed under the receiver's intro key, nonce from the packet number, the 32 plain
    header bytes as associated data; header extension (16 bytes) and first 16 bytes protected
    with the same intro key."""
    pn = struct.unpack(">I", header[8:12])[0]
    ct = aead_encrypt(intro_key, pn, payload, header)
    return protect(header + ct, intro_key, intro_key, 16)


def mode_exchanges(inp):
    """PeerTest messages 1..7 and the relay blocks with their signatures, and the out-of-session
    PeerTest and HolePunch messages, from fixed keys (Ed25519 seeds), hashes and values."""
    alice, bob, charlie = inp["alice"], inp["bob"], inp["charlie"]
    ah, bh, ch = H(alice["ident_hash"]), H(bob["ident_hash"]), H(charlie["ident_hash"])
    aseed, bseed, cseed = H(alice["sign_seed"]), H(bob["sign_seed"]), H(charlie["sign_seed"])
    aep = endpoint_bytes(ep_of(inp["alice_endpoint"]))
    cep = endpoint_bytes(ep_of(inp["charlie_endpoint"]))
    pt, rl = inp["peer_test"], inp["relay"]
    out = {"public": {"alice": hx(ed25519_pub(aseed)), "bob": hx(ed25519_pub(bseed)),
                      "charlie": hx(ed25519_pub(cseed))}}

    # Peer test data: version 2, nonce, timestamp, asz, Alice's endpoint (from offset d).
    d = bytes([2]) + struct.pack(">II", pt["nonce"], pt["timestamp"]) + bytes([len(aep)]) + aep
    alice_signed = b"PeerTestValidate" + bh + d
    data1 = d + ed25519_sign(aseed, alice_signed)
    charlie_signed = b"PeerTestValidate" + bh + ah + d
    data3 = d + ed25519_sign(cseed, charlie_signed)

    def ptb(msg, code, hsh, data):
        return blk(10, bytes([msg, code, 0]) + (hsh or b"") + data)
    blocks = {
        "1": ptb(1, 0, None, data1),
        "2": ptb(2, 0, ah, data1),
        "3": ptb(3, 0, None, data3),
        "4": ptb(4, 0, ch, data3),
        "4_code_2": ptb(4, 2, bytes(32), data1),
        "5": ptb(5, 0, None, data3),
        "6": ptb(6, 0, None, data3),
        "7": ptb(7, 0, None, data3),
    }
    for code in pt.get("charlie_codes", []):
        blocks["3_code_%d" % code] = ptb(3, code, None, data3)
        blocks["4_code_%d" % code] = ptb(4, code, ch, data3)
    out["peer_test"] = {"alice_signed_data": hx(alice_signed), "charlie_signed_data": hx(charlie_signed),
                        "data_1": hx(data1), "data_3": hx(data3),
                        "blocks": {k: hx(v) for k, v in blocks.items()}}

    # Out-of-session PeerTest messages: X = the nonce bytes twice.
    x = struct.pack(">I", pt["nonce"]) * 2
    notx = bytes(b ^ 0xff for b in x)
    oos = inp["out_of_session"]
    dt = b_datetime(oos["datetime"])
    pad = b_padding(oos.get("padding", 0))
    netid = inp.get("network_id", 2)
    # message 5 Charlie -> Alice: Charlie's session has dest X, source ~X; sealed with Alice's intro key.
    p5 = dt + blocks["5"] + pad
    h5 = long_header(x, oos["packet_number_5"], 7, 2, netid, notx, bytes(8))
    # message 6 Alice -> Charlie: Alice's session has source X, dest ~X; Address = Charlie as Alice sees him.
    p6 = dt + blk(13, cep) + blocks["6"] + pad
    h6 = long_header(notx, oos["packet_number_6"], 7, 2, netid, x, bytes(8))
    # message 7 Charlie -> Alice, Address = Alice as Charlie sees her (alice_seen_endpoint).
    seen = endpoint_bytes(ep_of(oos.get("alice_seen_endpoint", inp["alice_endpoint"])))
    p7 = dt + blk(13, seen) + blocks["7"] + pad
    h7 = long_header(x, oos["packet_number_7"], 7, 2, netid, notx, bytes(8))
    out["out_of_session"] = {
        "5": {"plain_header": hx(h5), "payload": hx(p5), "hex": hx(seal_out_of_session(h5, p5, H(alice["intro_key"])))},
        "6": {"plain_header": hx(h6), "payload": hx(p6), "hex": hx(seal_out_of_session(h6, p6, H(charlie["intro_key"])))},
        "7": {"plain_header": hx(h7), "payload": hx(p7), "hex": hx(seal_out_of_session(h7, p7, H(alice["intro_key"])))},
    }

    # Relay: RelayRequest (Alice -> Bob), RelayIntro (Bob -> Charlie), RelayResponse.
    rq = struct.pack(">III", rl["nonce"], rl["relay_tag"], rl["timestamp"]) + bytes([rl["version"], len(aep)]) + aep
    rq_signed = b"RelayRequestData" + bh + ch + rq
    rq_data = bytes([0]) + rq + ed25519_sign(aseed, rq_signed)
    relay_request = blk(7, rq_data)
    relay_intro = blk(9, bytes([0]) + ah + rq_data[1:])
    token = H(rl["token"])
    rs = struct.pack(">II", rl["nonce"], rl["response_timestamp"]) + bytes([2, len(cep)]) + cep
    rs_signed = b"RelayAgreementOK" + bh + rs
    relay_response_0 = blk(8, bytes([0, 0]) + rs + ed25519_sign(cseed, rs_signed) + token)
    responses = {"0": relay_response_0}
    rs_nocsz = struct.pack(">II", rl["nonce"], rl["response_timestamp"]) + bytes([2, 0])
    # code 5 comes from Bob, who puts his own hash in the signed data; 65..70 from Charlie,
    # with Bob (the peer he answers) in it.
    for code in rl.get("error_codes", []):
        signer = bseed if code < 64 else cseed
        sd = b"RelayAgreementOK" + bh + rs_nocsz
        responses[str(code)] = blk(8, bytes([0, code]) + rs_nocsz + ed25519_sign(signer, sd))
    out["relay"] = {"request_signed_data": hx(rq_signed), "response_signed_data": hx(rs_signed),
                    "blocks": {"relay_request": hx(relay_request), "relay_intro": hx(relay_intro),
                               **{"relay_response_" + k: hx(v) for k, v in responses.items()}}}

    # HolePunch Charlie -> Alice: dest X, source ~X, 8 random bytes as token, the session's version.
    hp = rl["hole_punch"]
    xr = struct.pack(">I", rl["nonce"]) * 2
    notxr = bytes(b ^ 0xff for b in xr)
    php = b_datetime(hp["datetime"]) + blk(13, aep) + relay_response_0 + b_padding(hp.get("padding", 0))
    hhp = long_header(xr, hp["packet_number"], 11, hp.get("version", 2), netid, notxr, H(hp["token"]))
    out["hole_punch"] = {"plain_header": hx(hhp), "payload": hx(php),
                         "hex": hx(seal_out_of_session(hhp, php, H(alice["intro_key"])))}
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--selfcheck":
        files = sys.argv[2:] or sorted(
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", f)
            for f in os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
            if f.startswith("transcript_v") and f.endswith(".input.json"))
        res = []
        ok = True
        for f in files:
            with open(f) as fh:
                r = selfcheck(json.load(fh))
            r["file"] = os.path.basename(f)
            res.append(r)
            ok = ok and r["ok"]
        n = sum(len(r["checks"]) for r in res)
        bad = sum(1 for r in res for c in r["checks"] if not c["ok"])
        json.dump({"ok": ok, "results": res}, sys.stdout, indent=1)
        print("\n%d passed, %d failed" % (n - bad, bad))
        sys.exit(0 if ok else 1)
    inp = json.load(sys.stdin)
    try:
        mode = inp.get("mode")
        if mode == "header":
            out = mode_header(inp)
        elif mode == "transcript":
            out = mode_transcript(inp)
        elif mode == "open":
            out = mode_open(inp)
        elif mode == "exchanges":
            out = mode_exchanges(inp)
        elif mode == "selfcheck":
            out = selfcheck(inp.get("input", inp))
        else:
            raise OracleError("unknown mode %r" % mode)
    except (OracleError, KeyError, ValueError) as e:
        out = {"error": "%s: %s" % (type(e).__name__, e)}
        json.dump(out, sys.stdout, indent=1)
        sys.stdout.write("\n")
        sys.exit(2)
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
