#!/usr/bin/python3
"""Independent NTCP2 test oracle.

Modes (JSON on standard input, JSON on standard output):

  transcript    run a whole handshake with fixed keys, padding and times, both
                roles, and the first data-phase frames of both directions
  open-request  decrypt and check a SessionRequest as the responder (exit 1 if
                it does not decrypt)
  initiate      the initiator's side against a real responder: builds the
                SessionRequest; given the received SessionCreated, builds the
                SessionConfirmed, derives the data-phase keys and frames
  respond       the responder's side against a real initiator: parses the
                SessionRequest and builds the SessionCreated; given the
                received SessionConfirmed, decrypts it and derives the keys
  selftest      checks the primitives against published vectors

See README.md for the input and output fields.
"""

import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization
from cryptography.exceptions import InvalidTag

HERE = os.path.dirname(os.path.abspath(__file__))


class OracleError(Exception):
    pass


# ---------------------------------------------------------------- helpers

def unhex(s, name="value", length=None):
    if not isinstance(s, str):
        raise OracleError("%s: expected a hex string" % name)
    try:
        b = bytes.fromhex(s)
    except ValueError:
        raise OracleError("%s: not valid hex" % name)
    if length is not None and len(b) != length:
        raise OracleError("%s: expected %d bytes, got %d" % (name, length, len(b)))
    return b


def hx(b):
    return b.hex()


I2P_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~"


def i2p_b64decode(s):
    """Base64 with '-' and '~' as the 62nd and 63rd characters."""
    import base64
    std = s.translate(str.maketrans("-~", "+/"))
    return base64.b64decode(std + "=" * (-len(std) % 4))


def i2p_b64encode(b):
    import base64
    return base64.b64encode(b).decode().translate(str.maketrans("+/", "-~"))


# ---------------------------------------------------------------- primitives

def sha256(*parts):
    m = hashlib.sha256()
    for p in parts:
        m.update(p)
    return m.digest()


def hmac_sha256(key, msg):
    return hmac.new(key, msg, hashlib.sha256).digest()


def hkdf(salt, ikm, info, length):
    """HKDF-SHA256. An empty input key gives PRK = HMAC(salt, empty), which is
    exactly the extract step with an empty IKM."""
    prk = hmac_sha256(salt, ikm)
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac_sha256(prk, t + info + bytes([i]))
        out += t
        i += 1
    return out[:length]


def x25519_pub(priv):
    k = X25519PrivateKey.from_private_bytes(priv)
    return k.public_key().public_bytes(serialization.Encoding.Raw,
                                       serialization.PublicFormat.Raw)


def x25519(priv, pub):
    """X25519 agreement; refuses a peer key with bit 255 set and an all-zero
    result (both make the handshake step fail)."""
    if pub is None or len(pub) != 32 or (pub[31] & 0x80):
        raise OracleError("DH refused: peer key missing or bit 255 set")
    try:
        return X25519PrivateKey.from_private_bytes(priv).exchange(
            X25519PublicKey.from_public_bytes(pub))
    except ValueError as e:
        raise OracleError("DH failed: %s" % e)


def aes_cbc_encrypt(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def aes_cbc_decrypt(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return d.update(data) + d.finalize()


def nonce12(n):
    return b"\x00\x00\x00\x00" + struct.pack("<Q", n)


def aead_encrypt(key, n, plaintext, ad):
    return ChaCha20Poly1305(key).encrypt(nonce12(n), plaintext, ad if ad else None)


def aead_decrypt(key, n, ciphertext, ad):
    try:
        return ChaCha20Poly1305(key).decrypt(nonce12(n), ciphertext, ad if ad else None)
    except InvalidTag:
        return None


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash24(key, data):
    """SipHash-2-4 with a 64-bit output, returned as 8 little-endian bytes."""
    M = 0xFFFFFFFFFFFFFFFF
    k0, k1 = struct.unpack("<QQ", key)
    v0 = k0 ^ 0x736f6d6570736575
    v1 = k1 ^ 0x646f72616e646f6d
    v2 = k0 ^ 0x6c7967656e657261
    v3 = k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & M; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & M; v3 = _rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M; v3 = _rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32)

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m, = struct.unpack("<Q", data[i:i + 8])
        v3 ^= m
        rnd(); rnd()
        v0 ^= m
    last = (n & 0xff) << 56
    for i, c in enumerate(data[full:]):
        last |= c << (8 * i)
    v3 ^= last
    rnd(); rnd()
    v0 ^= last
    v2 ^= 0xff
    rnd(); rnd(); rnd(); rnd()
    return struct.pack("<Q", v0 ^ v1 ^ v2 ^ v3)


# ---------------------------------------------------------------- ML-KEM

def node_modules_dir():
    """The folder that holds @noble/post-quantum: $ZORV_MLKEM_NODE_MODULES, else the test
    set-up's cache folder (scripts/setup.sh test installs the pinned package there for the
    oracles), else node_modules next to this file (after an npm install here)."""
    env = os.environ.get("ZORV_MLKEM_NODE_MODULES")
    if env:
        return env
    cache = os.environ.get("ZORV_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "zorv")
    for d in (os.path.join(cache, "ratchet-oracle-node", "node_modules"), os.path.join(HERE, "node_modules")):
        if os.path.isdir(os.path.join(d, "@noble", "post-quantum")):
            return d
    raise OracleError("ML-KEM helper: @noble/post-quantum is not installed (run scripts/setup.sh test, "
                      "or npm install in " + HERE + ", or set ZORV_MLKEM_NODE_MODULES)")


def mlkem(ops):
    """Runs a batch of ML-KEM operations in the Node helper."""
    try:
        p = subprocess.run(["node", os.path.join(HERE, "mlkem.mjs"), node_modules_dir()],
                           input=json.dumps(ops).encode(), capture_output=True,
                           cwd=HERE, timeout=120)
    except FileNotFoundError:
        raise OracleError("node not found (needed for the ML-KEM crypto types)")
    if p.returncode != 0:
        raise OracleError("mlkem.mjs failed: %s" % p.stderr.decode(errors="replace"))
    res = json.loads(p.stdout)
    for r in res:
        if "error" in r:
            raise OracleError("ML-KEM: %s" % r["error"])
    return res


# ---------------------------------------------------------------- constants

PROTOCOL_NAMES = {
    4: b"Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256",
    5: b"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256",
    6: b"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256",
    7: b"Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM1024_ChaChaPoly_SHA256",
}
# crypto type -> (encapsulation key length, ciphertext length)
MLKEM_SIZES = {5: (800, 768), 6: (1184, 1088), 7: (1568, 1568)}
MAX_MSG = 3296


def noise_initial(name):
    """(ck, h) before the responder's static key is mixed: h0 is the name
    padded to 32 bytes or its SHA-256, ck = h0, h = SHA-256(h0) (empty
    prologue mixed)."""
    h0 = name.ljust(32, b"\x00") if len(name) <= 32 else sha256(name)
    return h0, sha256(h0)


class Noise:
    """Noise symmetric state: ck, h, k, n."""

    def __init__(self, crypto_type, rs):
        self.ck, h = noise_initial(PROTOCOL_NAMES[crypto_type])
        self.h = sha256(h, rs)
        self.k = None
        self.n = 0

    def mix_hash(self, data):
        self.h = sha256(self.h, data)

    def mix_key(self, secret):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0

    def encrypt(self, p):
        c = aead_encrypt(self.k, self.n, p, self.h)
        self.n += 1
        return c

    def decrypt(self, c):
        p = aead_decrypt(self.k, self.n, c, self.h)
        if p is None:
            return None
        self.n += 1
        return p

    def encrypt_and_hash(self, p):
        c = self.encrypt(p)
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, c):
        p = self.decrypt(c)
        if p is not None:
            self.mix_hash(c)
        return p


def pad_range(crypto_type, message, longer):
    """Exclusive upper bound of a handshake padding length (both sides use
    the same rule); message is 'request' or 'created'."""
    bound, limit, offset = (880 if longer else 223), MAX_MSG, 32
    if crypto_type in MLKEM_SIZES:
        s = MLKEM_SIZES[crypto_type][0 if message == "request" else 1]
        offset, bound, limit = s + 48, s + 80, 2528
    return bound if offset + bound + 32 <= limit else limit - offset - 32


def data_phase_keys(ck, h):
    out = hkdf(ck, b"", b"", 64)
    k_ab, k_ba = out[:32], out[32:]
    ask_master = hkdf(ck, b"", b"ask", 32)
    k = hkdf(ask_master, h + b"siphash", b"", 32)
    sip = hkdf(k, b"", b"", 64)
    return {"k_ab": k_ab, "k_ba": k_ba, "sipkeys_ab": sip[:32], "sipkeys_ba": sip[32:]}


def role_keys(keys, initiator):
    """Send/receive keys of one side."""
    a, b = ("ab", "ba") if initiator else ("ba", "ab")
    return {
        "send_key": hx(keys["k_" + a]),
        "receive_key": hx(keys["k_" + b]),
        "send_siphash_key": hx(keys["sipkeys_" + a][:16]),
        "send_iv": hx(keys["sipkeys_" + a][16:24]),
        "receive_siphash_key": hx(keys["sipkeys_" + b][:16]),
        "receive_iv": hx(keys["sipkeys_" + b][16:24]),
    }


# ---------------------------------------------------------------- data phase

class FrameCipher:
    """One direction of the data phase: AEAD key, frame counter, SipHash key
    and the IV chain of the length masking."""

    def __init__(self, key, sipkeys):
        self.key = key
        self.sipkey = sipkeys[:16]
        self.iv = sipkeys[16:24]
        self.n = 0

    def _mask(self):
        self.iv = siphash24(self.sipkey, self.iv)
        return self.iv[0] | (self.iv[1] << 8)

    def seal(self, payload):
        if len(payload) > 65519:
            raise OracleError("frame payload longer than 65519 bytes")
        ct = aead_encrypt(self.key, self.n, payload, None)
        self.n += 1
        N = len(ct)
        return struct.pack(">H", N ^ self._mask()) + ct

    def open_stream(self, data):
        """Splits a received byte stream into frames and decrypts them."""
        frames, off = [], 0
        while off + 2 <= len(data):
            N = struct.unpack(">H", data[off:off + 2])[0] ^ self._mask()
            rec = {"length": N}
            if N < 16:
                rec["error"] = "length below 16"
                frames.append(rec)
                break
            if off + 2 + N > len(data):
                rec["error"] = "truncated"
                frames.append(rec)
                break
            ct = data[off + 2:off + 2 + N]
            p = aead_decrypt(self.key, self.n, ct, None)
            self.n += 1
            if p is None:
                rec["error"] = "AEAD verification failed"
                frames.append(rec)
                break
            rec["payload"] = hx(p)
            rec["blocks"] = parse_blocks(p)
            frames.append(rec)
            off += 2 + N
        return frames


def build_payload(spec, idx):
    if isinstance(spec, str):
        return unhex(spec, "frame %d" % idx)
    if "payload" in spec:
        return unhex(spec["payload"], "frame %d payload" % idx)
    out = b""
    for j, blk in enumerate(spec.get("blocks", [])):
        data = unhex(blk.get("data", ""), "frame %d block %d" % (idx, j))
        size = blk.get("size", len(data))
        out += bytes([blk["type"]]) + struct.pack(">H", size) + data
    return out


def parse_blocks(p):
    blocks, off = [], 0
    while off < len(p):
        if off + 3 > len(p):
            blocks.append({"error": "truncated block header"})
            break
        t = p[off]
        size = struct.unpack(">H", p[off + 1:off + 3])[0]
        if off + 3 + size > len(p):
            if t == 254:
                size = len(p) - off - 3
            else:
                blocks.append({"type": t, "size": size, "error": "block longer than frame"})
                break
        blocks.append({"type": t, "size": size, "data": hx(p[off + 3:off + 3 + size])})
        off += 3 + size
    return blocks


# ---------------------------------------------------------------- handshake

def opt_int(inp, key, default):
    v = inp.get(key, default)
    return default if v is None else int(v)


class Initiator:
    def __init__(self, inp, mlkem_cache=None):
        self.t = opt_int(inp, "crypto_type", 4)
        if self.t not in PROTOCOL_NAMES:
            raise OracleError("unsupported crypto_type %r" % self.t)
        self.s_priv = unhex(inp["alice_static_priv"], "alice_static_priv", 32)
        self.s_pub = x25519_pub(self.s_priv)
        self.e_priv = unhex(inp["alice_ephemeral_priv"], "alice_ephemeral_priv", 32)
        self.e_pub = x25519_pub(self.e_priv)
        if "bob_static_priv" in inp:
            self.rs = x25519_pub(unhex(inp["bob_static_priv"], "bob_static_priv", 32))
        else:
            self.rs = unhex(inp["bob_static_pub"], "bob_static_pub", 32)
        self.ident = unhex(inp["bob_ident_hash"], "bob_ident_hash", 32)
        self.iv = bob_iv(inp)
        self.ri = unhex(inp["alice_router_info"], "alice_router_info")
        self.network_id = opt_int(inp, "network_id", 2)
        self.inp = inp
        self.trace = {}
        self.mlkem_ek = self.mlkem_dk = None
        if self.t in MLKEM_SIZES:
            d = unhex(inp["alice_mlkem_d"], "alice_mlkem_d", 32)
            z = unhex(inp["alice_mlkem_z"], "alice_mlkem_z", 32)
            r = mlkem([{"op": "keygen", "type": self.t, "d": hx(d), "z": hx(z)}])[0]
            self.mlkem_ek, self.mlkem_dk = unhex(r["ek"]), unhex(r["dk"])

    def session_request(self):
        inp, t = self.inp, self.t
        x = bytearray(self.e_pub)
        if t in MLKEM_SIZES:
            x[31] |= 0x80
        enc_x = aes_cbc_encrypt(self.ident, self.iv, bytes(x))
        self.iv = enc_x[16:32]
        self.noise = Noise(t, self.rs)
        self.noise.mix_hash(self.e_pub)
        self.noise.mix_key(x25519(self.e_priv, self.rs))
        msg = enc_x
        if t in MLKEM_SIZES:
            msg += self.noise.encrypt_and_hash(self.mlkem_ek)
        padding = unhex(inp.get("sr_padding", ""), "sr_padding")
        m3p2len = opt_int(inp, "m3p2len", len(self.ri) + 20)
        if m3p2len < len(self.ri) + 20:
            raise OracleError("m3p2len smaller than RouterInfo length + 20")
        self.m3p2len = m3p2len
        if "sr_options" in inp:
            opts = unhex(inp["sr_options"], "sr_options", 16)
        else:
            opts = struct.pack(">BBHHHII",
                               opt_int(inp, "sr_network_id", self.network_id),
                               opt_int(inp, "sr_version", 2),
                               opt_int(inp, "sr_pad_len", len(padding)),
                               m3p2len, 0, opt_int(inp, "ts_a", 0), 0)
        self.trace["sr_options_plain"] = hx(opts)
        self.trace["sr_h_before_options"] = hx(self.noise.h)
        msg += self.noise.encrypt_and_hash(opts)
        if padding:
            self.noise.mix_hash(padding)
        msg += padding
        self.trace["sr_h"] = hx(self.noise.h)
        self.trace["sr_pad_range"] = pad_range(t, "request", bool(inp.get("alice_longer_padding", False)))
        self.sr = msg
        return msg

    def session_created(self, sc):
        """Parses a received SessionCreated (fixed part and padding)."""
        t = self.t
        if len(sc) < 64:
            raise OracleError("SessionCreated shorter than 64 bytes")
        y = aes_cbc_decrypt(self.ident, self.iv, sc[:32])
        self.re = y
        self.noise.mix_hash(y)
        self.noise.mix_key(x25519(self.e_priv, y))
        off = 32
        if t in MLKEM_SIZES:
            clen = MLKEM_SIZES[t][1]
            ct = self.noise.decrypt_and_hash(sc[32:32 + clen + 16])
            if ct is None:
                raise OracleError("SessionCreated ML-KEM ciphertext section AEAD decryption failed")
            ss = unhex(mlkem([{"op": "decaps", "type": t, "dk": hx(self.mlkem_dk),
                               "ct": hx(ct)}])[0]["ss"])
            self.trace["mlkem_ciphertext"] = hx(ct)
            self.trace["mlkem_shared_secret"] = hx(ss)
            self.noise.mix_key(ss)
            off = clen + 48
        opts = self.noise.decrypt_and_hash(sc[off:off + 32])
        if opts is None:
            raise OracleError("SessionCreated AEAD verification failed")
        pad_len = struct.unpack(">H", opts[2:4])[0]
        ts_b = struct.unpack(">I", opts[8:12])[0]
        padding = sc[off + 32:]
        if len(padding) != pad_len:
            raise OracleError("SessionCreated padding: %d bytes given, padLen %d"
                              % (len(padding), pad_len))
        if padding:
            self.noise.mix_hash(padding)
        self.trace["sc_h"] = hx(self.noise.h)
        return {"y": hx(y), "options": hx(opts), "pad_len": pad_len, "ts_b": ts_b}

    def session_confirmed(self):
        c1 = self.noise.encrypt(self.s_pub)
        self.noise.mix_hash(c1)
        self.noise.mix_key(x25519(self.s_priv, self.re))
        block = bytes([2]) + struct.pack(">H", len(self.ri) + 1) + b"\x00" + self.ri
        payload = block + b"\x00" * (self.m3p2len - 16 - len(block))
        c2 = self.noise.encrypt(payload)
        self.noise.mix_hash(c2)
        self.keys = data_phase_keys(self.noise.ck, self.noise.h)
        return c1, c2


class Responder:
    def __init__(self, inp, need_ephemeral=True):
        self.configured = inp.get("crypto_type")
        self.s_priv = unhex(inp["bob_static_priv"], "bob_static_priv", 32)
        self.s_pub = x25519_pub(self.s_priv)
        self.ident = unhex(inp["bob_ident_hash"], "bob_ident_hash", 32)
        self.iv = bob_iv(inp)
        self.network_id = opt_int(inp, "network_id", 2)
        self.inp = inp
        self.trace = {}
        if need_ephemeral:
            self.e_priv = unhex(inp["bob_ephemeral_priv"], "bob_ephemeral_priv", 32)
            self.e_pub = x25519_pub(self.e_priv)

    def session_request(self, sr, crypto_type=None):
        """Parses a whole received SessionRequest (with its padding). The
        crypto type is the given one, or the configured one, or (hybrid bit
        set and nothing configured) each ML-KEM type in turn."""
        if len(sr) < 64:
            raise OracleError("SessionRequest shorter than 64 bytes")
        x = bytearray(aes_cbc_decrypt(self.ident, self.iv, sr[:32]))
        hybrid = bool(x[31] & 0x80)
        x[31] &= 0x7f
        x = bytes(x)
        if not hybrid:
            candidates = [4]
        else:
            want = crypto_type if crypto_type is not None else self.configured
            if want is None:
                candidates = [5, 6, 7]
            elif int(want) >= 5:
                candidates = [int(want)]
            else:
                raise OracleError("SessionRequest ML-KEM requested but not supported")
        last = None
        for t in candidates:
            try:
                return self._parse(sr, x, hybrid, t)
            except OracleError as e:
                last = e
        raise last

    def _parse(self, sr, x, hybrid, t):
        noise = Noise(t, self.s_pub)
        noise.mix_hash(x)
        noise.mix_key(x25519(self.s_priv, x))
        res = {"crypto_type": t, "hybrid_bit": hybrid, "x": hx(x)}
        off = 32
        ek = None
        if t in MLKEM_SIZES:
            L = MLKEM_SIZES[t][0]
            ek = noise.decrypt_and_hash(sr[32:32 + L + 16])
            if ek is None:
                raise OracleError("SessionRequest AEAD verification failed")
            res["mlkem_encaps_key"] = hx(ek)
            off = L + 48
        if len(sr) < off + 32:
            raise OracleError("SessionRequest too short for crypto type %d" % t)
        opts = noise.decrypt_and_hash(sr[off:off + 32])
        if opts is None:
            raise OracleError("SessionRequest AEAD verification failed")
        net, ver, pad_len, m3p2len, r1, ts_a, r2 = struct.unpack(">BBHHHII", opts)
        res.update({"options": hx(opts), "network_id": net, "version": ver,
                    "pad_len": pad_len, "m3p2len": m3p2len, "reserved_6": r1,
                    "ts_a": ts_a, "reserved_12": r2})
        checks = []
        if net != 0 and net != self.network_id:
            checks.append("networkID %d mismatch, expected %d" % (net, self.network_id))
        if ver != 2:
            checks.append("version mismatch %d" % ver)
        if m3p2len <= 18:
            checks.append("m3p2len=%d is too short" % m3p2len)
        if "now" in self.inp:
            now = int(self.inp["now"])
            if ts_a >= 4294967236:
                res["clock_skew"] = "tsA too high"
            elif ts_a < now - 60 or ts_a > now + 60:
                res["clock_skew"] = "time difference %d" % (now - ts_a)
        total = off + 32 + pad_len
        res["message_length"] = total
        res["longer_padding"] = total >= 288
        padding = sr[off + 32:]
        if padding:
            if len(padding) != pad_len:
                raise OracleError("SessionRequest padding: %d bytes present, padLen %d"
                                  % (len(padding), pad_len))
            noise.mix_hash(padding)
            res["padding"] = hx(padding)
            res["padding_mixed"] = True
        else:
            res["padding_mixed"] = pad_len == 0
        res["checks_failed"] = checks
        res["h"] = hx(noise.h)
        res["ck"] = hx(noise.ck)
        self.noise, self.t, self.re, self.ek = noise, t, x, ek
        self.iv = sr[16:32]
        self.m3p2len = m3p2len
        self.sr_total = total
        return res

    def session_created(self):
        inp, t = self.inp, self.t
        msg = aes_cbc_encrypt(self.ident, self.iv, self.e_pub)
        self.noise.mix_hash(self.e_pub)
        self.noise.mix_key(x25519(self.e_priv, self.re))
        if t in MLKEM_SIZES:
            m = unhex(inp["bob_mlkem_m"], "bob_mlkem_m", 32)
            r = mlkem([{"op": "encaps", "type": t, "ek": hx(self.ek), "m": hx(m)}])[0]
            ct, ss = unhex(r["ct"]), unhex(r["ss"])
            self.trace["mlkem_ciphertext"] = hx(ct)
            self.trace["mlkem_shared_secret"] = hx(ss)
            msg += self.noise.encrypt_and_hash(ct)
            self.noise.mix_key(ss)
        padding = unhex(inp.get("sc_padding", ""), "sc_padding")
        if "sc_options" in inp:
            opts = unhex(inp["sc_options"], "sc_options", 16)
        else:
            opts = struct.pack(">HHIII", 0, opt_int(inp, "sc_pad_len", len(padding)), 0,
                               opt_int(inp, "ts_b", 0), 0)
        self.trace["sc_options_plain"] = hx(opts)
        msg += self.noise.encrypt_and_hash(opts)
        if padding:
            self.noise.mix_hash(padding)
        msg += padding
        self.trace["sc_h"] = hx(self.noise.h)
        self.trace["sc_pad_range"] = pad_range(t, "created", self.sr_total >= 288)
        return msg

    def session_confirmed(self, c1, c2):
        s = self.noise.decrypt(c1)
        if s is None:
            raise OracleError("SessionConfirmed Part1 AEAD verification failed")
        self.noise.mix_hash(c1)
        self.noise.mix_key(x25519(self.e_priv, s))
        payload = self.noise.decrypt(c2)
        if payload is None:
            raise OracleError("SessionConfirmed Part2 AEAD verification failed")
        self.noise.mix_hash(c2)
        res = {"alice_static_pub": hx(s), "payload": hx(payload)}
        if len(payload) < 3 or payload[0] != 2:
            res["error"] = "first block is not a RouterInfo block"
        else:
            size = struct.unpack(">H", payload[1:3])[0]
            if size == 0 or size > 3073 or size + 3 > len(payload):
                res["error"] = "unexpected RouterInfo size %d" % size
            else:
                res["router_info_flag"] = payload[3]
                res["router_info"] = hx(payload[4:3 + size])
        self.keys = data_phase_keys(self.noise.ck, self.noise.h)
        return res


def bob_iv(inp):
    if "bob_iv" in inp:
        return unhex(inp["bob_iv"], "bob_iv", 16)
    if "bob_iv_b64" in inp:
        b = i2p_b64decode(inp["bob_iv_b64"])
        if len(b) < 16:
            raise OracleError("bob_iv_b64 decodes to fewer than 16 bytes")
        return b[:16]
    raise OracleError("bob_iv (hex) or bob_iv_b64 required")


def keys_out(keys, ck, h):
    return {
        "k_ab": hx(keys["k_ab"]), "k_ba": hx(keys["k_ba"]),
        "sipkeys_ab": hx(keys["sipkeys_ab"]), "sipkeys_ba": hx(keys["sipkeys_ba"]),
        "alice": role_keys(keys, True), "bob": role_keys(keys, False),
        "final_ck": hx(ck), "handshake_hash": hx(h),
    }


def seal_frames(cipher, specs):
    return [hx(cipher.seal(build_payload(s, i))) for i, s in enumerate(specs)]


# ---------------------------------------------------------------- modes

def mode_transcript(inp):
    a = Initiator(inp)
    b = Responder(inp)
    sr = a.session_request()
    parsed_sr = b.session_request(sr, a.t)
    if parsed_sr["h"] != hx(a.noise.h):
        raise OracleError("internal: SessionRequest hashes differ")
    sc = b.session_created()
    if len(sc) > MAX_MSG or len(sr) > MAX_MSG:
        raise OracleError("message longer than 3296 bytes")
    parsed_sc = a.session_created(sc)
    c1, c2 = a.session_confirmed()
    parsed_conf = b.session_confirmed(c1, c2)
    if a.noise.h != b.noise.h or a.noise.ck != b.noise.ck or a.keys != b.keys:
        raise OracleError("internal: final states differ")
    if parsed_conf.get("router_info") != hx(a.ri):
        raise OracleError("internal: RouterInfo did not round-trip")
    keys = a.keys
    ab = FrameCipher(keys["k_ab"], keys["sipkeys_ab"])
    ba = FrameCipher(keys["k_ba"], keys["sipkeys_ba"])
    frames_ab = seal_frames(ab, inp.get("frames_ab", []))
    frames_ba = seal_frames(ba, inp.get("frames_ba", []))
    # decode them back with fresh receive contexts
    rab = FrameCipher(keys["k_ab"], keys["sipkeys_ab"]).open_stream(bytes.fromhex("".join(frames_ab)))
    rba = FrameCipher(keys["k_ba"], keys["sipkeys_ba"]).open_stream(bytes.fromhex("".join(frames_ba)))
    if any("error" in f for f in rab + rba):
        raise OracleError("internal: frames did not decode")
    out = {
        "crypto_type": a.t,
        "session_request": hx(sr),
        "session_created": hx(sc),
        "session_confirmed_part1": hx(c1),
        "session_confirmed_part2": hx(c2),
        "session_confirmed": hx(c1 + c2),
        "frames_ab": frames_ab,
        "frames_ba": frames_ba,
    }
    out.update(keys_out(keys, a.noise.ck, a.noise.h))
    warnings = []
    if parsed_sr["pad_len"] >= a.trace["sr_pad_range"]:
        warnings.append("SessionRequest padLen %d not below the range %d"
                        % (parsed_sr["pad_len"], a.trace["sr_pad_range"]))
    if parsed_sc["pad_len"] >= b.trace["sc_pad_range"]:
        warnings.append("SessionCreated padLen %d not below the range %d"
                        % (parsed_sc["pad_len"], b.trace["sc_pad_range"]))
    if parsed_sr["checks_failed"]:
        warnings.extend("SessionRequest check: " + c for c in parsed_sr["checks_failed"])
    info = {
        "alice_static_pub": hx(a.s_pub), "alice_ephemeral_pub": hx(a.e_pub),
        "bob_static_pub": hx(b.s_pub), "bob_ephemeral_pub": hx(b.e_pub),
        "m3p2len": a.m3p2len,
        "session_request_length": len(sr), "session_created_length": len(sc),
        "session_confirmed_length": len(c1) + len(c2),
    }
    if a.mlkem_ek is not None:
        info["alice_mlkem_encaps_key"] = hx(a.mlkem_ek)
    info.update(a.trace)
    info.update(b.trace)
    info["warnings"] = warnings
    out["info"] = info
    return out


def mode_open_request(inp):
    b = Responder(inp, need_ephemeral=False)
    sr = unhex(inp["session_request"], "session_request")
    if "session_request_padding" in inp:
        sr += unhex(inp["session_request_padding"], "session_request_padding")
    return b.session_request(sr)


def mode_respond(inp):
    b = Responder(inp)
    sr = unhex(inp["session_request"], "session_request")
    out = {"session_request": b.session_request(sr)}
    if not out["session_request"]["padding_mixed"]:
        raise OracleError("respond needs the whole SessionRequest including its padding")
    sc = b.session_created()
    out["session_created"] = hx(sc)
    out["info"] = b.trace
    if "session_confirmed" in inp:
        conf = unhex(inp["session_confirmed"], "session_confirmed")
        if len(conf) != b.m3p2len + 48:
            raise OracleError("SessionConfirmed is %d bytes, expected m3p2len + 48 = %d"
                              % (len(conf), b.m3p2len + 48))
        out["session_confirmed"] = b.session_confirmed(conf[:48], conf[48:])
        out.update(keys_out(b.keys, b.noise.ck, b.noise.h))
        out.update(frames_for_side(inp, b.keys, initiator=False))
    return out


def mode_initiate(inp):
    a = Initiator(inp)
    out = {"session_request": hx(a.session_request()), "info": a.trace}
    if "session_created" in inp:
        out["session_created"] = a.session_created(unhex(inp["session_created"], "session_created"))
        c1, c2 = a.session_confirmed()
        out["session_confirmed_part1"] = hx(c1)
        out["session_confirmed_part2"] = hx(c2)
        out["session_confirmed"] = hx(c1 + c2)
        out.update(keys_out(a.keys, a.noise.ck, a.noise.h))
        out.update(frames_for_side(inp, a.keys, initiator=True))
    return out


def frames_for_side(inp, keys, initiator):
    """Seals the side's outgoing frames and opens the received byte stream."""
    ab = FrameCipher(keys["k_ab"], keys["sipkeys_ab"])
    ba = FrameCipher(keys["k_ba"], keys["sipkeys_ba"])
    send, recv = (ab, ba) if initiator else (ba, ab)
    send_name = "frames_ab" if initiator else "frames_ba"
    recv_name = "received_ba" if initiator else "received_ab"
    out = {send_name: seal_frames(send, inp.get(send_name, []))}
    if recv_name in inp:
        out[recv_name] = recv.open_stream(unhex(inp[recv_name], recv_name))
    return out


# ---------------------------------------------------------------- selftest

def selftest():
    results = []

    def check(name, got, want):
        ok = got == want
        results.append((name, ok))
        if not ok:
            sys.stderr.write("FAIL %s\n  got  %s\n  want %s\n"
                             % (name, got.hex() if isinstance(got, bytes) else got,
                                want.hex() if isinstance(want, bytes) else want))

    H = bytes.fromhex
    # RFC 7748 section 5.2, X25519 function
    check("rfc7748-5.2-1",
          X25519PrivateKey.from_private_bytes(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"))
          .exchange(X25519PublicKey.from_public_bytes(H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
          H("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"))
    check("rfc7748-5.2-2",
          X25519PrivateKey.from_private_bytes(H("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"))
          .exchange(X25519PublicKey.from_public_bytes(H("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
          H("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"))
    # RFC 7748 section 6.1, Diffie-Hellman
    a_priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    b_priv = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    check("rfc7748-6.1-alice-pub", x25519_pub(a_priv),
          H("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))
    check("rfc7748-6.1-bob-pub", x25519_pub(b_priv),
          H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))
    shared = H("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
    check("rfc7748-6.1-shared-a", x25519(a_priv, x25519_pub(b_priv)), shared)
    check("rfc7748-6.1-shared-b", x25519(b_priv, x25519_pub(a_priv)), shared)
    # the same section 5.2 vectors as shipped by Debian's python3-cryptography-vectors
    try:
        import cryptography_vectors
        path = os.path.join(os.path.dirname(cryptography_vectors.__file__),
                            "asymmetric", "X25519", "rfc7748.txt")
        rec = {}
        for line in open(path):
            if "=" in line:
                k_, v_ = [x.strip() for x in line.split("=", 1)]
                rec[k_] = v_
                if k_ == "OUTPUT_U":
                    check("rfc7748-5.2-file-%s" % rec["COUNT"],
                          X25519PrivateKey.from_private_bytes(H(rec["INPUT_SCALAR"])).exchange(
                              X25519PublicKey.from_public_bytes(H(rec["INPUT_U"]))),
                          H(rec["OUTPUT_U"]))
    except ImportError:
        pass
    try:
        x25519(a_priv, b"\x00" * 31 + b"\x80")
        check("x25519-bit255-refused", False, True)
    except OracleError:
        check("x25519-bit255-refused", True, True)

    # RFC 8439 section 2.8.2, AEAD ChaCha20-Poly1305
    pt = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
          b"for the future, sunscreen would be it.")
    key = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")
    nonce = H("070000004041424344454647")
    aad = H("50515253c0c1c2c3c4c5c6c7")
    ct = H("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
           "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
           "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
           "3ff4def08e4b7a9de576d26586cec64b6116")
    tag = H("1ae10b594f09e26a7e902ecbd0600691")
    check("rfc8439-2.8.2-seal", ChaCha20Poly1305(key).encrypt(nonce, pt, aad), ct + tag)
    check("rfc8439-2.8.2-open", ChaCha20Poly1305(key).decrypt(nonce, ct + tag, aad), pt)

    # RFC 5869 appendix A.1 to A.3, HKDF-SHA256
    check("rfc5869-A.1",
          hkdf(H("000102030405060708090a0b0c"), H("0b" * 22), H("f0f1f2f3f4f5f6f7f8f9"), 42),
          H("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"))
    salt2 = bytes(range(0x60, 0xb0))
    ikm2 = bytes(range(0x00, 0x50))
    info2 = bytes(range(0xb0, 0x100))
    check("rfc5869-A.2", hkdf(salt2, ikm2, info2, 82),
          H("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87"))
    check("rfc5869-A.3", hkdf(b"", H("0b" * 22), b"", 42),
          H("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"))
    # the empty-input-key form equals expand with PRK = HMAC(salt, empty)
    prk = hmac_sha256(b"\x11" * 32, b"")
    check("hkdf-empty-ikm", hkdf(b"\x11" * 32, b"", b"ask", 32),
          hmac_sha256(prk, b"ask" + b"\x01"))

    # NIST SP 800-38A F.2.5 / F.2.6, AES-256-CBC
    k256 = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    iv = H("000102030405060708090a0b0c0d0e0f")
    p = H("6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710")
    c = H("f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
          "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b")
    check("sp800-38a-F.2.5", aes_cbc_encrypt(k256, iv, p), c)
    check("sp800-38a-F.2.6", aes_cbc_decrypt(k256, iv, c), p)

    # SipHash-2-4, key 00..0f, message 00..07
    check("siphash-2-4-8", siphash24(bytes(range(16)), bytes(range(8))), H("6224939a79f5f593"))
    # empty message and 15 bytes (from the same reference table)
    check("siphash-2-4-0", siphash24(bytes(range(16)), b""), H("310e0edd47db6f72"))
    check("siphash-2-4-15", siphash24(bytes(range(16)), bytes(range(15))), H("e545be4961ca29a1"))

    # Noise initial values: ck = SHA-256(name) (names are longer than 32
    # bytes) and h = SHA-256(ck)
    for t, name in sorted(PROTOCOL_NAMES.items()):
        ck, h = noise_initial(name)
        check("noise-init-%d-ck" % t, ck, hashlib.sha256(name).digest())
        check("noise-init-%d-h" % t, h, hashlib.sha256(hashlib.sha256(name).digest()).digest())

    # padding range table
    want = {(4, "request", False): 223, (4, "request", True): 880,
            (5, "request", False): 880, (6, "request", False): 1264, (7, "request", False): 880,
            (5, "created", False): 848, (6, "created", False): 1168, (7, "created", False): 880}
    for (t, m, lp), r in sorted(want.items()):
        check("pad-range-%d-%s-%s" % (t, m, lp), pad_range(t, m, lp), r)

    # ML-KEM round trip and sizes through the Node helper
    try:
        ops = []
        for t in (5, 6, 7):
            ops.append({"op": "keygen", "type": t, "d": "11" * 32, "z": "22" * 32})
        kg = mlkem(ops)
        enc = mlkem([{"op": "encaps", "type": t, "ek": kg[i]["ek"], "m": "33" * 32}
                     for i, t in enumerate((5, 6, 7))])
        dec = mlkem([{"op": "decaps", "type": t, "dk": kg[i]["dk"], "ct": enc[i]["ct"]}
                     for i, t in enumerate((5, 6, 7))])
        for i, t in enumerate((5, 6, 7)):
            L, C = MLKEM_SIZES[t]
            check("mlkem-%d-sizes" % t, (len(kg[i]["ek"]) // 2, len(enc[i]["ct"]) // 2),
                  (L, C))
            check("mlkem-%d-roundtrip" % t, dec[i]["ss"], enc[i]["ss"])
    except OracleError as e:
        sys.stderr.write("ML-KEM helper: %s\n" % e)
        results.append(("mlkem-helper", False))

    passed = sum(1 for _, ok in results if ok)
    failed = len(results) - passed
    for name, ok in results:
        print("%s %s" % ("ok  " if ok else "FAIL", name))
    print("selftest: %d passed, %d failed" % (passed, failed))
    return failed == 0


# ---------------------------------------------------------------- main

MODES = {
    "transcript": mode_transcript,
    "open-request": mode_open_request,
    "respond": mode_respond,
    "initiate": mode_initiate,
}


def main(argv):
    if len(argv) != 2 or (argv[1] not in MODES and argv[1] != "selftest"):
        sys.stderr.write("usage: ntcp2_oracle.py {transcript|open-request|initiate|respond|selftest} < input.json\n")
        return 2
    if argv[1] == "selftest":
        return 0 if selftest() else 1
    try:
        inp = json.load(sys.stdin)
        out = MODES[argv[1]](inp)
    except (OracleError, KeyError, ValueError, TypeError) as e:
        msg = ("missing field %s" % e) if isinstance(e, KeyError) else str(e)
        json.dump({"error": msg}, sys.stdout)
        sys.stdout.write("\n")
        return 1
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
