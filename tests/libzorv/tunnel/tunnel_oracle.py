#!/usr/bin/python3
"""Independent oracle for tunnel building and tunnel data.

Usage:  tunnel_oracle.py MODE  < input.json  > output.json
        tunnel_oracle.py selftest

Every mode reads one JSON object on stdin and writes one JSON object on
stdout.  Byte strings are lower-case hex.  On a failed decryption or a bad
input the program prints {"ok": false, "error": ...} and exits with 1.

Needs only the Python standard library and python3-cryptography.
"""

import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag

RECORD_SIZE = 218          # short request / reply record
CLEAR_SIZE = 154           # clear text of a short request
REPLY_CLEAR_SIZE = 202     # clear text of a short reply
TUNNEL_DATA_SIZE = 1028    # TunnelData payload: tunnel id + 1024
AREA_SIZE = 1003           # room for delivery instructions and fragments
NOISE_N_NAME = b"Noise_N_25519_ChaChaPoly_SHA256"


class OracleError(Exception):
    pass


# ---------------------------------------------------------------- helpers

def unhex(s, size=None, name="value"):
    if s is None:
        raise OracleError("missing %s" % name)
    try:
        b = bytes.fromhex("".join(str(s).split()))
    except ValueError:
        raise OracleError("%s is not hex" % name)
    if size is not None and len(b) != size:
        raise OracleError("%s must be %d bytes, got %d" % (name, size, len(b)))
    return b


def hx(b):
    return b.hex()


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def x25519_public(priv):
    pub = X25519PrivateKey.from_private_bytes(priv).public_key()
    return pub.public_bytes(serialization.Encoding.Raw,
                            serialization.PublicFormat.Raw)


def x25519(priv, pub, strict=True):
    """X25519 agreement.  With strict, a peer key whose bit 255 is set is
    refused (as the router's agreement does); raises when the result is
    all zero."""
    if strict and pub[31] & 0x80:
        raise OracleError("peer X25519 key has bit 255 set")
    try:
        return X25519PrivateKey.from_private_bytes(priv).exchange(
            X25519PublicKey.from_public_bytes(pub))
    except ValueError as e:
        raise OracleError("X25519 agreement failed: %s" % e)


def hkdf(salt, ikm, info, length):
    """HKDF-SHA256 (RFC 5869).  An empty ikm gives PRK = HMAC(salt, "")."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def chacha20(key, nonce12, data):
    """RFC 8439 ChaCha20 with the block counter starting at 1."""
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", 1) + nonce12), mode=None)
    return c.encryptor().update(data)


def aead_encrypt(key, nonce12, data, ad):
    return ChaCha20Poly1305(key).encrypt(nonce12, data, ad)


def aead_decrypt(key, nonce12, data_and_tag, ad):
    try:
        return ChaCha20Poly1305(key).decrypt(nonce12, data_and_tag, ad)
    except InvalidTag:
        return None


def aes_ecb_enc(key, block):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(block)


def aes_ecb_dec(key, block):
    return Cipher(algorithms.AES(key), modes.ECB()).decryptor().update(block)


def aes_cbc_enc(key, iv, data):
    return Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor().update(data)


def aes_cbc_dec(key, iv, data):
    return Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(data)


def index_nonce(index):
    """12-byte nonce: 4 zero bytes, index as 32-bit little-endian, 4 zero bytes."""
    if not 0 <= index <= 0xFFFFFFFF:
        raise OracleError("record index out of range")
    return b"\x00" * 4 + struct.pack("<I", index) + b"\x00" * 4


def get_int(d, key, default=None, bits=32):
    v = d.get(key, default)
    if v is None:
        raise OracleError("missing %s" % key)
    if isinstance(v, str):
        v = int(v, 0)
    if not 0 <= v < (1 << bits):
        raise OracleError("%s out of range" % key)
    return v


# ---------------------------------------------------------------- mapping

def mapping_write(options, capacity):
    """Key=value mapping: 2-byte big-endian size, entries in byte-wise key
    order, each entry len(key) key '=' len(value) value ';'.  Entries that
    do not fit into `capacity` bytes are left out from the first that does
    not fit on; keys and values longer than 255 bytes are cut to 255."""
    items = []
    for k, v in options.items():
        kb = k.encode() if isinstance(k, str) else bytes(k)
        vb = str(v).encode() if not isinstance(v, (bytes, bytearray)) else bytes(v)
        items.append((kb, vb))
    items.sort(key=lambda kv: kv[0])
    out = bytearray(2)
    for kb, vb in items:
        if len(out) >= capacity:
            break
        if capacity - len(out) < len(kb) + len(vb) + 4:
            break
        k2, v2 = kb[:255], vb[:255]
        out += bytes([len(k2)]) + k2 + b"=" + bytes([len(v2)]) + v2 + b";"
    struct.pack_into(">H", out, 0, len(out) - 2)
    return bytes(out)


def mapping_read(buf):
    """Returns (dict, bytes consumed, warnings).  Follows the tolerant reader:
    a declared size beyond the buffer yields an empty map and 2 bytes."""
    warnings = []
    if len(buf) < 2:
        return {}, 0, warnings
    size = struct.unpack(">H", buf[:2])[0]
    result = {}
    if size == 0 or size > len(buf) - 2:
        return result, 2, warnings
    ent = buf[2:2 + size]
    p = 0
    while p < size:
        klen = ent[p]
        if p + klen + 2 > size:
            warnings.append("param length %d is too long" % min(klen, size - p - 1))
            break
        key = ent[p + 1:p + 1 + klen]
        if ent[p + klen + 1] != 0x3D:
            warnings.append("unexpected character instead of '='")
            break
        if p + klen + 2 == size:
            vlen = 0
        else:
            vlen = min(ent[p + klen + 2], size - p - klen - 3)
        val = ent[p + klen + 3:p + klen + 3 + vlen]
        n = p + klen + vlen + 4
        if n > size:
            warnings.append("value length %d is too long" % vlen)
            break
        if ent[p + klen + vlen + 3] != 0x3B:
            warnings.append("unexpected character instead of ';'")
            break
        k = key.decode("latin-1")
        if k not in result:
            result[k] = val.decode("latin-1")
        p = n
    return result, 2 + size, warnings


def mapping_get_u32(m, key):
    """Decimal uint32 from the start of the value; None when absent/invalid."""
    v = m.get(key)
    if not v:
        return None
    i = 0
    while i < len(v) and v[i].isdigit() and v[i] in "0123456789":
        i += 1
    if i == 0:
        return None
    n = int(v[:i])
    return n if n <= 0xFFFFFFFF else None


# ---------------------------------------------------------------- Noise N

def noise_n_initial():
    name = NOISE_N_NAME
    h0 = name.ljust(32, b"\x00") if len(name) <= 32 else sha256(name)
    return h0, sha256(h0)          # chaining key, hash (empty prologue mixed)


class NoiseState:
    def __init__(self, responder_static):
        self.ck, self.h = noise_n_initial()
        self.h_init_protocol = self.h
        self.h = sha256(self.h, responder_static)
        self.k = None
        self.n = 0

    def mix_hash(self, data):
        self.h = sha256(self.h, data)

    def mix_key(self, secret):
        out = hkdf(self.ck, secret, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0

    def nonce(self):
        return b"\x00" * 4 + struct.pack("<Q", self.n)


def key_schedule(ck, is_endpoint):
    """Derives reply, layer and IV keys (and for an endpoint the garlic key
    and tag) from the chaining key left by the record encryption."""
    res = {}
    out = hkdf(ck, b"", b"SMTunnelReplyKey", 64)
    ck, res["reply_key"] = out[:32], out[32:]
    out = hkdf(ck, b"", b"SMTunnelLayerKey", 64)
    ck, res["layer_key"] = out[:32], out[32:]
    if is_endpoint:
        out = hkdf(ck, b"", b"TunnelLayerIVKey", 64)
        ck, res["iv_key"] = out[:32], out[32:]
        out = hkdf(ck, b"", b"RGarlicKeyAndTag", 64)
        ck, res["garlic_key"] = out[:32], out[32:]
        res["garlic_tag"] = ck[:8]
    else:
        res["iv_key"] = ck
    res["ck_final"] = ck
    return res


def keys_json(ks):
    out = {"reply_key": hx(ks["reply_key"]), "layer_key": hx(ks["layer_key"]),
           "iv_key": hx(ks["iv_key"]), "ck_final": hx(ks["ck_final"])}
    if "garlic_key" in ks:
        out["garlic_key"] = hx(ks["garlic_key"])
        out["garlic_tag"] = hx(ks["garlic_tag"])
        out["garlic_tag_u64_le"] = struct.unpack("<Q", ks["garlic_tag"])[0]
    else:
        out["garlic_key"] = None
        out["garlic_tag"] = None
    return out


# ---------------------------------------------------------------- requests

def build_clear_request(inp):
    if "clear_hex" in inp:
        return unhex(inp["clear_hex"], CLEAR_SIZE, "clear_hex")
    c = bytearray(CLEAR_SIZE)
    struct.pack_into(">I", c, 0, get_int(inp, "receive_tunnel_id"))
    struct.pack_into(">I", c, 4, get_int(inp, "next_tunnel_id"))
    c[8:40] = unhex(inp.get("next_ident_hash"), 32, "next_ident_hash")
    if "flags" in inp:
        c[40] = get_int(inp, "flags", 0, 8)
    else:
        c[40] = (0x80 if inp.get("is_gateway") else 0) | (0x40 if inp.get("is_endpoint") else 0)
    more = unhex(inp.get("more_flags_hex", "0000"), 2, "more_flags_hex")
    c[41:43] = more
    c[43] = get_int(inp, "layer_encryption_type", 0, 8)
    struct.pack_into(">I", c, 44, get_int(inp, "request_time"))
    struct.pack_into(">I", c, 48, get_int(inp, "request_expiration", 600))
    struct.pack_into(">I", c, 52, get_int(inp, "next_message_id",
                                          inp.get("send_message_id")))
    if "options_hex" in inp:
        opts = unhex(inp["options_hex"], None, "options_hex")
    else:
        opts = mapping_write(inp.get("options", {}), 98)
    if len(opts) > 98:
        raise OracleError("build options exceed 98 bytes")
    c[56:56 + len(opts)] = opts
    rest = CLEAR_SIZE - 56 - len(opts)
    if "padding_hex" in inp:
        pad = unhex(inp["padding_hex"], None, "padding_hex")
        if len(pad) != rest:
            raise OracleError("padding_hex must be %d bytes" % rest)
        c[56 + len(opts):] = pad
    return bytes(c)


def parse_clear_request(c):
    opts, used, warns = mapping_read(c[56:56 + 98])
    return {
        "receive_tunnel_id": struct.unpack(">I", c[0:4])[0],
        "next_tunnel_id": struct.unpack(">I", c[4:8])[0],
        "next_ident_hash": hx(c[8:40]),
        "flags": c[40],
        "is_gateway": bool(c[40] & 0x80),
        "is_endpoint": bool(c[40] & 0x40),
        "more_flags_hex": hx(c[41:43]),
        "layer_encryption_type": c[43],
        "request_time": struct.unpack(">I", c[44:48])[0],
        "request_expiration": struct.unpack(">I", c[48:52])[0],
        "next_message_id": struct.unpack(">I", c[52:56])[0],
        "options": opts,
        "options_hex": hx(c[56:56 + used]) if used else "",
        "options_warnings": warns,
        "padding_hex": hx(c[56 + used:]),
        "options_m": mapping_get_u32(opts, "m"),
        "options_r": mapping_get_u32(opts, "r"),
    }


def seal_request(hop_static_pub, eph_priv, clear):
    ns = NoiseState(hop_static_pub)
    trace = {"ck_init": hx(noise_n_initial()[0]),
             "h_init": hx(ns.h_init_protocol),
             "h_after_static": hx(ns.h)}
    eph_pub = x25519_public(eph_priv)
    ns.mix_hash(eph_pub)
    trace["h_after_ephemeral"] = hx(ns.h)
    ns.mix_key(x25519(eph_priv, hop_static_pub))
    trace["ck_after_mixkey"] = hx(ns.ck)
    trace["k"] = hx(ns.k)
    ct = aead_encrypt(ns.k, ns.nonce(), clear, ns.h)
    ns.mix_hash(ct)
    trace["h"] = hx(ns.h)
    trace["ck"] = hx(ns.ck)
    return eph_pub, ct, ns, trace


def mode_short_request(inp):
    static_pub = unhex(inp.get("hop_static_public"), 32, "hop_static_public")
    eph_priv = unhex(inp.get("ephemeral_private"), 32, "ephemeral_private")
    if "hop_ident_hash" in inp:
        prefix = unhex(inp["hop_ident_hash"], 32, "hop_ident_hash")[:16]
    else:
        prefix = unhex(inp.get("hop_ident_prefix"), 16, "hop_ident_prefix")
    clear = build_clear_request(inp)
    is_endpoint = bool(clear[40] & 0x40)
    eph_pub, ct, ns, trace = seal_request(static_pub, eph_priv, clear)
    record = prefix + eph_pub + ct
    assert len(record) == RECORD_SIZE
    ks = key_schedule(ns.ck, is_endpoint)
    out = {"ok": True, "record_hex": hx(record), "clear_hex": hx(clear),
           "ephemeral_public": hx(eph_pub), "noise": trace,
           "h": trace["h"], "ck": trace["ck"],
           "is_endpoint": is_endpoint, "is_gateway": bool(clear[40] & 0x80)}
    out.update(keys_json(ks))
    return out


def open_request(static_priv, record):
    """The hop's side: returns (clear, noise state) or raises."""
    if len(record) == RECORD_SIZE:
        body = record[16:]
    elif len(record) == RECORD_SIZE - 16:
        body = record
    else:
        raise OracleError("record must be 218 (or 202) bytes")
    static_pub = x25519_public(static_priv)
    ns = NoiseState(static_pub)
    eph = body[:32]
    ns.mix_hash(eph)
    ns.mix_key(x25519(static_priv, eph))
    clear = aead_decrypt(ns.k, b"\x00" * 12, body[32:], ns.h)
    if clear is None:
        raise OracleError("tunnel record AEAD decryption failed")
    ns.mix_hash(body[32:])
    return clear, ns


def mode_open_request(inp):
    static_priv = unhex(inp.get("hop_static_private"), 32, "hop_static_private")
    record = unhex(inp.get("record_hex"), None, "record_hex")
    result = {"ok": True}
    if len(record) == RECORD_SIZE:
        result["ident_prefix"] = hx(record[:16])
        if "hop_ident_hash" in inp:
            ih = unhex(inp["hop_ident_hash"], 32, "hop_ident_hash")
            result["prefix_matches"] = record[:16] == ih[:16]
    clear, ns = open_request(static_priv, record)
    fields = parse_clear_request(clear)
    result["clear_hex"] = hx(clear)
    result["fields"] = fields
    result["h"] = hx(ns.h)
    result["ck"] = hx(ns.ck)
    ks = key_schedule(ns.ck, fields["is_endpoint"])
    result.update(keys_json(ks))
    # what a hop does with the record before deciding on acceptance
    drop = None
    if fields["layer_encryption_type"] != 0:
        drop = "unknown layer encryption type"
    elif (not fields["is_endpoint"] and "own_ident_hash" in inp and
          fields["next_ident_hash"] == hx(unhex(inp["own_ident_hash"], 32))):
        drop = "next ident is ours"
    if fields["is_endpoint"] and "own_ident_hash" in inp:
        result["reply_to_other_router"] = (
            fields["next_ident_hash"] != hx(unhex(inp["own_ident_hash"], 32)))
    result["hop_drop_reason"] = drop
    return result


# ---------------------------------------------------------------- replies

def reply_state(inp):
    """(reply key, h) either given directly or from opening the request."""
    if "reply_key" in inp and "h" in inp:
        return unhex(inp["reply_key"], 32, "reply_key"), unhex(inp["h"], 32, "h")
    static_priv = unhex(inp.get("hop_static_private"), 32, "hop_static_private")
    record = unhex(inp.get("request_record_hex", inp.get("record_hex")), None,
                   "request_record_hex")
    clear, ns = open_request(static_priv, record)
    ks = key_schedule(ns.ck, bool(clear[40] & 0x40))
    return ks["reply_key"], ns.h


def build_clear_reply(inp):
    if "reply_clear_hex" in inp:
        return unhex(inp["reply_clear_hex"], REPLY_CLEAR_SIZE, "reply_clear_hex")
    code = get_int(inp, "reply_code", None, 8)
    if "reply_options_hex" in inp:
        opts = unhex(inp["reply_options_hex"], None, "reply_options_hex")
        if len(opts) > 201:
            raise OracleError("reply options exceed 201 bytes")
    else:
        options = dict(inp.get("reply_options", {}))
        if "granted" in inp:
            g = get_int(inp, "granted")
            if code == 0 and g != 0:
                options["b"] = str(g)
        opts = mapping_write(options, 201)
    c = bytearray(REPLY_CLEAR_SIZE)
    c[:len(opts)] = opts
    c[201] = code
    return bytes(c)


def mode_reply_record(inp):
    reply_key, h = reply_state(inp)
    index = get_int(inp, "record_index")
    clear = build_clear_reply(inp)
    nonce = index_nonce(index)
    rec = aead_encrypt(reply_key, nonce, clear, h)
    return {"ok": True, "record_hex": hx(rec), "reply_clear_hex": hx(clear),
            "nonce_hex": hx(nonce), "reply_key": hx(reply_key), "h": hx(h),
            "record_index": index}


def mode_open_reply(inp):
    reply_key = unhex(inp.get("reply_key"), 32, "reply_key")
    h = unhex(inp.get("h"), 32, "h")
    index = get_int(inp, "record_index")
    rec = unhex(inp.get("record_hex"), RECORD_SIZE, "record_hex")
    clear = aead_decrypt(reply_key, index_nonce(index), rec, h)
    if clear is None:
        raise OracleError("response AEAD decryption failed")
    opts, used, warns = mapping_read(clear[:201])
    return {"ok": True, "reply_code": clear[201], "accepted": clear[201] == 0,
            "reply_options": opts, "reply_options_warnings": warns,
            "granted_b": mapping_get_u32(opts, "b"),
            "reply_clear_hex": hx(clear)}


def mode_mask_record(inp):
    key = unhex(inp.get("reply_key", inp.get("key")), 32, "reply_key")
    index = get_int(inp, "index", inp.get("record_index"))
    rec = unhex(inp.get("record_hex"), RECORD_SIZE, "record_hex")
    nonce = index_nonce(index)
    return {"ok": True, "record_hex": hx(chacha20(key, nonce, rec)),
            "nonce_hex": hx(nonce)}


# ---------------------------------------------------------------- layer

def layer_encrypt(layer_key, iv_key, body):
    iv1 = aes_ecb_enc(iv_key, body[:16])
    data = aes_cbc_enc(layer_key, iv1, body[16:])
    return aes_ecb_enc(iv_key, iv1) + data


def layer_decrypt(layer_key, iv_key, body):
    iv1 = aes_ecb_dec(iv_key, body[:16])
    data = aes_cbc_dec(layer_key, iv1, body[16:])
    return aes_ecb_dec(iv_key, iv1) + data


def mode_layer(inp):
    data = unhex(inp.get("data_hex"), None, "data_hex")
    if len(data) == TUNNEL_DATA_SIZE:
        head, body = data[:4], data[4:]
    elif len(data) == 1024:
        head, body = b"", data
    else:
        raise OracleError("data_hex must be 1024 or 1028 bytes")
    if "hops" in inp:
        hops = [(unhex(x["layer_key"], 32, "layer_key"),
                 unhex(x["iv_key"], 32, "iv_key")) for x in inp["hops"]]
    else:
        hops = [(unhex(inp.get("layer_key"), 32, "layer_key"),
                 unhex(inp.get("iv_key"), 32, "iv_key"))]
    direction = inp.get("direction", "encrypt")
    if direction == "encrypt":          # hops in the order given
        for lk, ik in hops:
            body = layer_encrypt(lk, ik, body)
    elif direction == "decrypt":        # inverse: last hop first
        for lk, ik in reversed(hops):
            body = layer_decrypt(lk, ik, body)
    else:
        raise OracleError("direction must be encrypt or decrypt")
    return {"ok": True, "data_hex": hx(head + body)}


# ---------------------------------------------------------------- tunnel data

DELIVERY = {"local": 0, "tunnel": 1, "router": 2}


def delivery_type(v):
    if isinstance(v, int):
        return v
    if v not in DELIVERY:
        raise OracleError("unknown delivery %r" % v)
    return DELIVERY[v]


def msg_id_bytes(e):
    if "message_id_hex" in e:
        return unhex(e["message_id_hex"], 4, "message_id_hex")
    return struct.pack(">I", get_int(e, "message_id"))


def first_header(dt, tunnel_id, ident, fragmented, mid, size):
    flag = (dt & 3) << 5
    if fragmented:
        flag |= 0x08
    out = bytes([flag])
    if dt == 1:
        out += struct.pack(">I", tunnel_id) + ident
    elif dt == 2:
        out += ident
    if fragmented:
        out += mid
    return out + struct.pack(">H", size)


def encode_entry(e):
    if "raw_hex" in e:
        return unhex(e["raw_hex"], None, "raw_hex")
    data = unhex(e.get("data_hex", ""), None, "data_hex")
    kind = e.get("type", "first")
    if kind == "first":
        dt = delivery_type(e.get("delivery", "local"))
        ident = unhex(e["hash"], 32, "hash") if dt in (1, 2) else b""
        tid = get_int(e, "tunnel_id", 0) if dt == 1 else 0
        frag = bool(e.get("fragmented", False))
        mid = msg_id_bytes(e) if frag else b""
        return first_header(dt, tid, ident, frag, mid, len(data)) + data
    if kind == "follow":
        num = get_int(e, "number", None, 8)
        if not 1 <= num <= 63:
            raise OracleError("fragment number must be 1..63")
        flag = 0x80 | (num << 1) | (1 if e.get("last", False) else 0)
        return bytes([flag]) + msg_id_bytes(e) + struct.pack(">H", len(data)) + data
    raise OracleError("unknown entry type %r" % kind)


def build_tunnel_data(tunnel_id, iv, area, padding=None, fill=None):
    d = len(area)
    if d > AREA_SIZE:
        raise OracleError("instructions take %d bytes, at most 1003" % d)
    p = AREA_SIZE - d
    if padding is None:
        if fill is None:
            raise OracleError("padding_hex or padding_fill needed")
        padding = bytes([fill]) * p
    if len(padding) != p:
        raise OracleError("padding must be %d bytes" % p)
    if 0 in padding:
        raise OracleError("padding bytes must be non-zero")
    checksum = sha256(area, iv)[:4]
    payload = struct.pack(">I", tunnel_id) + iv + checksum + padding + b"\x00" + area
    assert len(payload) == TUNNEL_DATA_SIZE
    return payload, checksum, p


def mode_tunnel_data(inp):
    tunnel_id = get_int(inp, "tunnel_id")
    iv = unhex(inp.get("iv_hex"), 16, "iv_hex")
    if "instructions_hex" in inp:
        area = unhex(inp["instructions_hex"], None, "instructions_hex")
    else:
        area = b"".join(encode_entry(e) for e in inp.get("entries", []))
    padding = unhex(inp["padding_hex"], None, "padding_hex") if "padding_hex" in inp else None
    fill = get_int(inp, "padding_fill", None, 8) if "padding_fill" in inp else None
    if padding is None and fill is None:
        raise OracleError("padding_hex or padding_fill needed")
    payload, checksum, p = build_tunnel_data(tunnel_id, iv, area, padding, fill)
    return {"ok": True, "payload_hex": hx(payload), "checksum_hex": hx(checksum),
            "padding_length": p, "instructions_length": len(area),
            "instructions_hex": hx(area)}


def parse_area(area):
    entries, i = [], 0
    while i < len(area):
        flag = area[i]
        i += 1
        if flag & 0x80:
            if i + 6 > len(area):
                return entries, "truncated follow-on header"
            mid = area[i:i + 4]
            size = struct.unpack(">H", area[i + 4:i + 6])[0]
            i += 6
            if i + size > len(area):
                return entries, "fragment size exceeds tunnel data message"
            entries.append({"type": "follow", "number": (flag >> 1) & 63,
                            "last": bool(flag & 1), "message_id_hex": hx(mid),
                            "message_id": struct.unpack(">I", mid)[0],
                            "data_hex": hx(area[i:i + size])})
            i += size
        else:
            dt = (flag >> 5) & 3
            e = {"type": "first", "delivery": dt, "flag": flag,
                 "fragmented": bool(flag & 0x08)}
            try:
                if dt == 1:
                    e["tunnel_id"] = struct.unpack(">I", area[i:i + 4])[0]
                    i += 4
                if dt in (1, 2):
                    if i + 32 > len(area):
                        raise IndexError
                    e["hash"] = hx(area[i:i + 32])
                    i += 32
                if e["fragmented"]:
                    mid = area[i:i + 4]
                    if len(mid) != 4:
                        raise IndexError
                    e["message_id_hex"] = hx(mid)
                    e["message_id"] = struct.unpack(">I", mid)[0]
                    i += 4
                if i + 2 > len(area):
                    raise IndexError
                size = struct.unpack(">H", area[i:i + 2])[0]
                i += 2
            except (IndexError, struct.error):
                return entries, "truncated first-fragment header"
            if i + size > len(area):
                return entries, "fragment size exceeds tunnel data message"
            e["data_hex"] = hx(area[i:i + size])
            i += size
            entries.append(e)
    return entries, None


def mode_tunnel_data_parse(inp):
    payload = unhex(inp.get("payload_hex"), TUNNEL_DATA_SIZE, "payload_hex")
    zero = payload.find(b"\x00", 24)
    if zero < 0:
        return {"ok": True, "valid": False, "reason": "no zero byte"}
    iv = payload[4:20]
    area = payload[zero + 1:]
    good = sha256(area, iv)[:4] == payload[20:24]
    out = {"ok": True, "tunnel_id": struct.unpack(">I", payload[:4])[0],
           "iv_hex": hx(iv), "checksum_hex": hx(payload[20:24]),
           "checksum_ok": good, "padding_length": zero - 24,
           "instructions_hex": hx(area)}
    if not good:
        out["valid"] = False
        out["reason"] = "checksum verification failed"
        return out
    entries, err = parse_area(area)
    out["entries"] = entries
    out["valid"] = err is None
    if err:
        out["reason"] = err
    return out


# ---------------------------------------------------------------- gateway packing

class Packer:
    """Packs whole I2NP messages into 1003-byte instruction areas by the
    gateway's fragmenting rule; the IV and padding come from the caller."""

    def __init__(self):
        self.finished = []
        self.cur = None
        self.remaining = 0

    def start(self):
        self.cur = bytearray()
        self.remaining = AREA_SIZE

    def finish(self):
        if self.cur is not None:
            self.finished.append(bytes(self.cur))
            self.cur = None

    def put(self, dt, tunnel_id, ident, msg):
        L = len(msg)
        mid = msg[1:5]
        existed = self.cur is not None
        if not existed:
            self.start()
        base = bytes([(dt & 3) << 5])
        if dt == 1:
            base += struct.pack(">I", tunnel_id) + ident
        elif dt == 2:
            base += ident
        h = len(base)
        F = h + 2 + L
        if existed and F > self.remaining:
            k = F // AREA_SIZE
            r = (F + 7 * k) % AREA_SIZE
            if r == 0 or r > self.remaining or self.remaining < F // 5:
                self.finish()
                self.start()
        if F <= self.remaining:
            self.cur += base + struct.pack(">H", L) + msg
            self.remaining -= F
            if self.remaining == 0:
                self.finish()
            return
        if h + 6 <= self.remaining:
            s = self.remaining - h - 6
            hdr = bytes([base[0] | 0x08]) + base[1:] + mid + struct.pack(">H", s)
            self.cur += hdr + msg[:s]
            self.finish()
            pos, num = s, 1
            while True:
                self.start()
                n = L - pos
                if n <= 996:
                    flag, size = 0x81 | (num << 1), n
                else:
                    flag, size = 0x80 | (num << 1), 996
                self.cur += bytes([flag]) + mid + struct.pack(">H", size) + msg[pos:pos + size]
                pos += size
                if flag & 1:
                    if self.remaining >= size + 7:
                        self.remaining -= size + 7
                    if self.remaining == 0:
                        self.finish()
                    return
                self.finish()
                num += 1
        self.finish()
        self.put(dt, tunnel_id, ident, msg)


def mode_gateway_pack(inp):
    pk = Packer()
    for m in inp.get("messages", []):
        dt = delivery_type(m.get("delivery", "local"))
        ident = unhex(m["hash"], 32, "hash") if dt in (1, 2) else b""
        tid = get_int(m, "tunnel_id", 0) if dt == 1 else 0
        msg = unhex(m.get("i2np_hex"), None, "i2np_hex")
        if len(msg) < 16:
            raise OracleError("i2np_hex must hold a whole I2NP message")
        pk.put(dt, tid, ident, msg)
    pk.finish()
    out = {"ok": True, "areas": []}
    for i, area in enumerate(pk.finished):
        item = {"instructions_hex": hx(area), "instructions_length": len(area),
                "padding_length": AREA_SIZE - len(area)}
        item["entries"] = parse_area(area)[0]
        if "iv_hex" in inp and "padding_fill" in inp:
            payload, cs, p = build_tunnel_data(
                get_int(inp, "tunnel_id", 0), unhex(inp["iv_hex"], 16, "iv_hex"),
                area, None, get_int(inp, "padding_fill", None, 8))
            item["payload_hex"] = hx(payload)
        out["areas"].append(item)
    return out


# ---------------------------------------------------------------- whole builds

def mode_build_message(inp):
    """The builder's side of a whole ShortTunnelBuild payload: every hop's
    record at its slot, random filler in unused slots, then pre-masking."""
    hops = inp["hops"]
    nrec = get_int(inp, "num_records", None, 8)
    payload = bytearray([nrec]) + bytearray(nrec * RECORD_SIZE)
    used = set()
    hop_out = []
    for hop in hops:
        idx = get_int(hop, "record_index")
        if idx >= nrec or idx in used:
            raise OracleError("bad record_index %d" % idx)
        used.add(idx)
        if hop.get("phony"):
            rec = unhex(hop["record_hex"], RECORD_SIZE, "phony record_hex")
            hop_out.append({"record_index": idx, "phony": True})
        else:
            r = mode_short_request(hop)
            rec = unhex(r["record_hex"])
            hop_out.append({"record_index": idx, "phony": False,
                            "reply_key": r["reply_key"], "h": r["h"],
                            "layer_key": r["layer_key"], "iv_key": r["iv_key"],
                            "garlic_key": r["garlic_key"],
                            "garlic_tag": r["garlic_tag"]})
        payload[1 + idx * RECORD_SIZE:1 + (idx + 1) * RECORD_SIZE] = rec
    for f in inp.get("filler", []):
        idx = get_int(f, "record_index")
        if idx >= nrec or idx in used:
            raise OracleError("bad filler record_index %d" % idx)
        used.add(idx)
        payload[1 + idx * RECORD_SIZE:1 + (idx + 1) * RECORD_SIZE] = \
            unhex(f["record_hex"], RECORD_SIZE, "filler record_hex")
    # pre-masking: hop h (from the last hop's predecessor back to the first)
    # masks the records of every hop after it; phony hops do not mask
    for hi in range(len(hops) - 2, -1, -1):
        if hops[hi].get("phony"):
            continue
        key = unhex(hop_out[hi]["reply_key"])
        for gi in range(hi + 1, len(hops)):
            gidx = hop_out[gi]["record_index"]
            off = 1 + gidx * RECORD_SIZE
            payload[off:off + RECORD_SIZE] = chacha20(
                key, index_nonce(gidx), bytes(payload[off:off + RECORD_SIZE]))
    return {"ok": True, "payload_hex": hx(bytes(payload)), "hops": hop_out}


def mode_hop_process(inp):
    """A hop's handling of a whole ShortTunnelBuild payload: find its record,
    open it, write its reply with the given code/options, mask the rest."""
    payload = bytearray(unhex(inp.get("payload_hex"), None, "payload_hex"))
    n = payload[0]
    if n >= 9:
        raise OracleError("too many records")
    if len(payload) <= n * RECORD_SIZE:
        raise OracleError("payload too short")
    ident = unhex(inp.get("hop_ident_hash"), 32, "hop_ident_hash")
    ours = None
    for i in range(n):
        if payload[1 + i * RECORD_SIZE:1 + i * RECORD_SIZE + 16] == ident[:16]:
            ours = i
            break
    if ours is None:
        raise OracleError("no record for this hop")
    static_priv = unhex(inp.get("hop_static_private"), 32, "hop_static_private")
    off = 1 + ours * RECORD_SIZE
    clear, ns = open_request(static_priv, bytes(payload[off:off + RECORD_SIZE]))
    fields = parse_clear_request(clear)
    if fields["layer_encryption_type"] != 0:
        raise OracleError("unknown layer encryption type")
    ks = key_schedule(ns.ck, fields["is_endpoint"])
    rin = dict(inp)
    rin["reply_key"], rin["h"], rin["record_index"] = hx(ks["reply_key"]), hx(ns.h), ours
    rep = mode_reply_record(rin)
    for k in range(n):
        o = 1 + k * RECORD_SIZE
        if k == ours:
            payload[o:o + RECORD_SIZE] = unhex(rep["record_hex"])
        else:
            payload[o:o + RECORD_SIZE] = chacha20(
                ks["reply_key"], index_nonce(k), bytes(payload[o:o + RECORD_SIZE]))
    out = {"ok": True, "record_index": ours, "fields": fields,
           "payload_hex": hx(bytes(payload)), "h": hx(ns.h)}
    out.update(keys_json(ks))
    out["next_message_type"] = 26 if fields["is_endpoint"] else 25
    return out


def mode_read_build_reply(inp):
    """The builder's side of a returned build: from the last hop back to the
    first, open the hop's own record, then remove its mask from the records
    of all earlier hops; report every hop's code."""
    payload = bytearray(unhex(inp.get("payload_hex"), None, "payload_hex"))
    n = payload[0]
    if n > 8:
        raise OracleError("too many records")
    if len(payload) <= n * RECORD_SIZE:
        raise OracleError("payload too short")
    hops = inp["hops"]       # build order: reply_key, h, record_index, phony
    for hi in range(len(hops) - 1, -1, -1):
        hop = hops[hi]
        idx = get_int(hop, "record_index")
        if idx >= n:
            raise OracleError("hop index %d is out of range" % idx)
        if hop.get("phony"):
            continue
        key = unhex(hop["reply_key"], 32, "reply_key")
        h = unhex(hop["h"], 32, "h")
        o = 1 + idx * RECORD_SIZE
        clear = aead_decrypt(key, index_nonce(idx), bytes(payload[o:o + RECORD_SIZE]), h)
        if clear is None:
            raise OracleError("response AEAD decryption failed at hop %d" % hi)
        payload[o:o + REPLY_CLEAR_SIZE] = clear
        for gi in range(hi - 1, -1, -1):
            gidx = get_int(hops[gi], "record_index")
            if gidx >= n:
                continue
            go = 1 + gidx * RECORD_SIZE
            payload[go:go + RECORD_SIZE] = chacha20(
                key, index_nonce(gidx), bytes(payload[go:go + RECORD_SIZE]))
    codes = []
    for hop in hops:
        if hop.get("phony"):
            codes.append(0)
            continue
        o = 1 + get_int(hop, "record_index") * RECORD_SIZE
        codes.append(payload[o + 201])
    return {"ok": True, "codes": codes, "accepted": all(c == 0 for c in codes)}


# ---------------------------------------------------------------- selftest

def _check(results, name, got, want):
    ok = got == want
    results.append({"name": name, "ok": ok})
    if not ok:
        results[-1]["got"] = got.hex() if isinstance(got, bytes) else got
        results[-1]["want"] = want.hex() if isinstance(want, bytes) else want


def _run(mode, inp):
    return MODES[mode](json.loads(json.dumps(inp)))


def selftest():
    R = []
    b = bytes.fromhex
    # RFC 7748 section 5.2
    _check(R, "rfc7748-5.2-1", x25519(
        b("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
        b("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), strict=False),
        b("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"))
    _check(R, "rfc7748-5.2-2", x25519(
        b("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
        b("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"), strict=False),
        b("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"))
    k = u = b("09" + "00" * 31)
    for i in range(1, 1001):
        k, u = x25519(k, u, strict=False), k
        if i == 1:
            _check(R, "rfc7748-5.2-iter1", k, b(
                "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"))
    _check(R, "rfc7748-5.2-iter1000", k, b(
        "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"))
    # RFC 8439 section 2.8.2
    key = b("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")
    nonce = b("070000004041424344454647")
    ad = b("50515253c0c1c2c3c4c5c6c7")
    pt = (b"Ladies and Gentlemen of the class of '99: If I could offer you "
          b"only one tip for the future, sunscreen would be it.")
    ct = b("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
           "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
           "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
           "3ff4def08e4b7a9de576d26586cec64b6116")
    tag = b("1ae10b594f09e26a7e902ecbd0600691")
    _check(R, "rfc8439-2.8.2-seal", aead_encrypt(key, nonce, pt, ad), ct + tag)
    _check(R, "rfc8439-2.8.2-open", aead_decrypt(key, nonce, ct + tag, ad), pt)
    _check(R, "rfc8439-2.8.2-stream-counter1", chacha20(key, nonce, pt), ct)
    bad = bytearray(ct + tag)
    bad[-1] ^= 1
    _check(R, "rfc8439-bad-tag-rejected", aead_decrypt(key, nonce, bytes(bad), ad), None)
    # RFC 5869 A.1
    _check(R, "rfc5869-A.1", hkdf(b("000102030405060708090a0b0c"),
                                  b("0b" * 22), b("f0f1f2f3f4f5f6f7f8f9"), 42),
           b("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
             "34007208d5b887185865"))
    # empty input key: PRK = HMAC(salt, "") then expand
    salt = b("11" * 32)
    prk = hmac.new(salt, b"", hashlib.sha256).digest()
    t1 = hmac.new(prk, b"SMTunnelReplyKey\x01", hashlib.sha256).digest()
    t2 = hmac.new(prk, t1 + b"SMTunnelReplyKey\x02", hashlib.sha256).digest()
    _check(R, "hkdf-empty-ikm-expand-only", hkdf(salt, b"", b"SMTunnelReplyKey", 64), t1 + t2)
    # SP 800-38A F.1.5 and F.2.5 (AES-256)
    akey = b("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    apt = b("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
    ecb = b("f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
            "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7")
    cbc = b("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")
    civ = b("000102030405060708090a0b0c0d0e0f")
    _check(R, "sp800-38a-F.1.5-ecb-enc",
           b"".join(aes_ecb_enc(akey, apt[i:i + 16]) for i in range(0, 64, 16)), ecb)
    _check(R, "sp800-38a-F.1.6-ecb-dec",
           b"".join(aes_ecb_dec(akey, ecb[i:i + 16]) for i in range(0, 64, 16)), apt)
    _check(R, "sp800-38a-F.2.5-cbc-enc", aes_cbc_enc(akey, civ, apt), cbc)
    _check(R, "sp800-38a-F.2.6-cbc-dec", aes_cbc_dec(akey, civ, cbc), apt)
    # Noise N constants
    ck0, h0 = noise_n_initial()
    _check(R, "noise-n-ck0", ck0, NOISE_N_NAME + b"\x00")
    _check(R, "noise-n-h0", h0, sha256(NOISE_N_NAME + b"\x00"))
    # mapping
    _check(R, "mapping-empty", mapping_write({}, 98), b"\x00\x00")
    _check(R, "mapping-order", mapping_write({"b": "1", "a": "2"}, 98),
           b"\x00\x0c\x01a=\x012;\x01b=\x011;")
    _check(R, "mapping-read", mapping_read(b("0008036162633d0178" "3b"))[:2], ({"abc": "x"}, 10))

    # round trips of every mode
    hop_priv = b("a0" + "11" * 30 + "4f")
    hop_pub = x25519_public(hop_priv)
    req = {"hop_static_public": hx(hop_pub), "hop_ident_hash": "ab" * 32,
           "ephemeral_private": "58" + "22" * 31,
           "receive_tunnel_id": 0x01020304, "next_tunnel_id": 0x0a0b0c0d,
           "next_ident_hash": "cd" * 32, "flags": 0x40, "request_time": 29000000,
           "request_expiration": 600, "next_message_id": 0x11223344,
           "options": {"r": "200", "m": "50"}}
    sr = _run("short-request", req)
    rec = sr["record_hex"]
    _check(R, "short-request-length", len(bytes.fromhex(rec)), 218)
    _check(R, "short-request-prefix", rec[:32], "ab" * 16)
    op = _run("open-request", {"hop_static_private": hx(hop_priv), "record_hex": rec})
    _check(R, "open-request-clear", op["clear_hex"], sr["clear_hex"])
    _check(R, "open-request-expiration", sr["clear_hex"][96:104], "00000258")
    for kname in ("h", "ck", "reply_key", "layer_key", "iv_key", "garlic_key", "garlic_tag"):
        _check(R, "open-request-" + kname, op[kname], sr[kname])
    _check(R, "open-request-options", op["fields"]["options"], {"m": "50", "r": "200"})
    bad = bytearray(bytes.fromhex(rec))
    bad[-1] ^= 0x80
    try:
        _run("open-request", {"hop_static_private": hx(hop_priv), "record_hex": hx(bad)})
        _check(R, "open-request-bad-tag", "decrypted", "refused")
    except OracleError:
        _check(R, "open-request-bad-tag", "refused", "refused")
    # participant: IV key is the chaining key after the layer key step
    req2 = dict(req, flags=0)
    sr2 = _run("short-request", req2)
    _check(R, "participant-iv-key-is-ck", sr2["iv_key"], sr2["ck_final"])
    _check(R, "participant-no-garlic", sr2["garlic_key"], None)
    rr = _run("reply-record", {"reply_key": sr["reply_key"], "h": sr["h"],
                               "record_index": 3, "reply_code": 0, "granted": 100})
    orr = _run("open-reply", {"reply_key": sr["reply_key"], "h": sr["h"],
                              "record_index": 3, "record_hex": rr["record_hex"]})
    _check(R, "reply-roundtrip-code", orr["reply_code"], 0)
    _check(R, "reply-roundtrip-b", orr["reply_options"], {"b": "100"})
    rr2 = _run("reply-record", {"hop_static_private": hx(hop_priv), "record_hex": rec,
                                "record_index": 3, "reply_code": 0, "granted": 100})
    _check(R, "reply-from-request-same", rr2["record_hex"], rr["record_hex"])
    dec = _run("reply-record", {"reply_key": sr["reply_key"], "h": sr["h"],
                                "record_index": 3, "reply_code": 30, "granted": 100})
    odec = _run("open-reply", {"reply_key": sr["reply_key"], "h": sr["h"],
                               "record_index": 3, "record_hex": dec["record_hex"]})
    _check(R, "decline-empty-options", (odec["reply_code"], odec["reply_options"],
                                        odec["reply_clear_hex"][:4]), (30, {}, "0000"))
    try:
        _run("open-reply", {"reply_key": sr["reply_key"], "h": sr["h"],
                            "record_index": 2, "record_hex": rr["record_hex"]})
        _check(R, "open-reply-wrong-index", "opened", "refused")
    except OracleError:
        _check(R, "open-reply-wrong-index", "refused", "refused")
    m1 = _run("mask-record", {"reply_key": sr["reply_key"], "index": 5, "record_hex": rec})
    m2 = _run("mask-record", {"reply_key": sr["reply_key"], "index": 5,
                              "record_hex": m1["record_hex"]})
    _check(R, "mask-involution", m2["record_hex"], rec)
    _check(R, "mask-nonce", m1["nonce_hex"], "000000000500000000000000")
    body = bytes(range(256)) * 4
    lk, ik = "33" * 32, "44" * 32
    le = _run("layer", {"layer_key": lk, "iv_key": ik, "data_hex": hx(body)})
    ld = _run("layer", {"layer_key": lk, "iv_key": ik, "data_hex": le["data_hex"],
                        "direction": "decrypt"})
    _check(R, "layer-roundtrip", ld["data_hex"], hx(body))
    hops = [{"layer_key": "%02x" % (i + 1) * 32, "iv_key": "%02x" % (i + 9) * 32}
            for i in range(3)]
    pre = _run("layer", {"hops": hops, "data_hex": "00000007" + hx(body),
                         "direction": "decrypt"})
    post = _run("layer", {"hops": hops, "data_hex": pre["data_hex"]})
    _check(R, "layer-gateway-then-hops", post["data_hex"], "00000007" + hx(body))
    msg = bytes([20]) + b"\x01\x02\x03\x04" + b"\x00" * 11 + b"x" * 84   # 100 bytes
    td = _run("tunnel-data", {"tunnel_id": 77, "iv_hex": "55" * 16, "padding_fill": 7,
                              "entries": [{"type": "first", "delivery": "local",
                                           "data_hex": hx(msg)}]})
    _check(R, "tunnel-data-padding-900", td["padding_length"], 900)
    tp = _run("tunnel-data-parse", {"payload_hex": td["payload_hex"]})
    _check(R, "tunnel-data-parse", (tp["valid"], tp["entries"][0]["data_hex"]), (True, hx(msg)))
    bad = bytearray(bytes.fromhex(td["payload_hex"]))
    bad[1027] ^= 1
    _check(R, "tunnel-data-bad-checksum",
           _run("tunnel-data-parse", {"payload_hex": hx(bad)})["valid"], False)
    big = bytes([1]) + b"\x09\x08\x07\x06" + b"\x00" * 11 + b"y" * 1984    # 2000 bytes
    gp = _run("gateway-pack", {"messages": [{"delivery": "router", "hash": "ee" * 32,
                                             "i2np_hex": hx(big)}]})
    sizes = [[len(bytes.fromhex(e["data_hex"])) for e in a["entries"]] for a in gp["areas"]]
    _check(R, "gateway-pack-2000-router", sizes, [[964], [996], [40]])
    _check(R, "gateway-pack-2000-free", gp["areas"][2]["padding_length"], 956)
    gp2 = _run("gateway-pack", {"messages": [{"delivery": "local",
                                              "i2np_hex": hx(msg[:16] + b"z" * 984)}]})
    _check(R, "gateway-pack-1000-full", [a["padding_length"] for a in gp2["areas"]], [0])
    # F = 1100 into 150 free bytes: a new area is started
    m850 = msg[:16] + b"q" * 834           # local, F = 853, leaves 150
    m1097 = msg[:16] + b"w" * 1081         # local, F = 1100
    gp3 = _run("gateway-pack", {"messages": [{"i2np_hex": hx(m850)}, {"i2np_hex": hx(m1097)}]})
    _check(R, "gateway-pack-fifth-rule",
           [[len(bytes.fromhex(e["data_hex"])) for e in a["entries"]] for a in gp3["areas"]],
           [[850], [996], [101]])
    # whole build: three-hop outbound, 4 records, one filler
    privs = [bytes([0x40 + i]) * 32 for i in range(3)]
    idents = [bytes([0x70 + i]) * 32 for i in range(3)]
    slots = [2, 0, 3]
    bhops = []
    for i in range(3):
        bhops.append({"hop_static_public": hx(x25519_public(privs[i])),
                      "hop_ident_hash": hx(idents[i]), "record_index": slots[i],
                      "ephemeral_private": hx(bytes([0x90 + i]) * 32),
                      "receive_tunnel_id": 100 + i, "next_tunnel_id": 101 + i,
                      "next_ident_hash": hx(idents[i + 1]) if i < 2 else "99" * 32,
                      "flags": 0x40 if i == 2 else 0, "request_time": 29000000,
                      "next_message_id": 5000 + i})
    bm = _run("build-message", {"num_records": 4, "hops": bhops,
                                "filler": [{"record_index": 1, "record_hex": "5a" * 218}]})
    pl = bm["payload_hex"]
    codes = [0, 30, 0]
    for i in range(3):
        hp = _run("hop-process", {"payload_hex": pl, "hop_ident_hash": hx(idents[i]),
                                  "hop_static_private": hx(privs[i]),
                                  "reply_code": codes[i]})
        pl = hp["payload_hex"]
    rb = _run("read-build-reply", {"payload_hex": pl, "hops": bm["hops"]})
    _check(R, "build-three-hops-codes", rb["codes"], codes)
    passed = sum(1 for r in R if r["ok"])
    failed = len(R) - passed
    return {"ok": failed == 0, "results": R, "summary": "%d passed, %d failed" % (passed, failed)}


MODES = {
    "short-request": mode_short_request,
    "open-request": mode_open_request,
    "reply-record": mode_reply_record,
    "open-reply": mode_open_reply,
    "mask-record": mode_mask_record,
    "layer": mode_layer,
    "tunnel-data": mode_tunnel_data,
    "tunnel-data-parse": mode_tunnel_data_parse,
    "gateway-pack": mode_gateway_pack,
    "build-message": mode_build_message,
    "hop-process": mode_hop_process,
    "read-build-reply": mode_read_build_reply,
}


def main():
    if len(sys.argv) != 2 or (sys.argv[1] not in MODES and sys.argv[1] != "selftest"):
        sys.stderr.write("usage: tunnel_oracle.py MODE < in.json\nmodes: %s selftest\n"
                         % " ".join(MODES))
        return 2
    if sys.argv[1] == "selftest":
        res = selftest()
        print(json.dumps(res, indent=1))
        print(res["summary"])
        return 0 if res["ok"] else 1
    try:
        inp = json.load(sys.stdin)
        out = MODES[sys.argv[1]](inp)
    except OracleError as e:
        print(json.dumps({"ok": False, "error": str(e)}))
        return 1
    except (KeyError, ValueError, TypeError) as e:
        print(json.dumps({"ok": False, "error": "bad input: %r" % (e,)}))
        return 1
    print(json.dumps(out, indent=1, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
