#!/usr/bin/python3
"""Noise N garlic messages to a router's static X25519 key, written from the public
ECIES-X25519 description and the Noise framework, independent of the C++ code.

  seal <router_pub_hex> <i2np_type> <msg_id> <expiration_s> <body_hex>
      prints hex(ephemeral key || ChaCha20-Poly1305(payload)); the payload is a DateTime
      block, one Garlic clove block with local delivery and a padding block.
  open <router_priv_hex> <message_hex>
      prints one line per block: "<type> <hex body>"; exit 1 when it does not open.
"""
import hashlib
import os
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROTOCOL = b"Noise_N_25519_ChaChaPoly_SHA256"


def sha256(b):
    return hashlib.sha256(b).digest()


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def initial_state(rs):
    # InitializeSymmetric: a name of at most 32 bytes is padded, not hashed; ck = h.
    h = PROTOCOL + bytes(32 - len(PROTOCOL))
    ck = h
    h = sha256(h)          # MixHash(prologue), the prologue is empty
    h = sha256(h + rs)     # pre-message: the responder's static key
    return ck, h


def mix_key(ck, ikm):
    out = HKDF(algorithm=hashes.SHA256(), length=64, salt=ck, info=b"").derive(ikm)
    return out[:32], out[32:]


def seal(router_pub, i2np_type, msg_id, expiration, body):
    ck, h = initial_state(router_pub)
    e = X25519PrivateKey.generate()
    epub = raw(e.public_key())
    h = sha256(h + epub)
    ck, k = mix_key(ck, e.exchange(X25519PublicKey.from_public_bytes(router_pub)))
    clove = bytes([0, i2np_type]) + struct.pack(">II", msg_id, expiration) + body
    payload = bytes([0]) + struct.pack(">HI", 4, int(time.time()))
    payload += bytes([11]) + struct.pack(">H", len(clove)) + clove
    pad = os.urandom(1)[0] % 16
    payload += bytes([254]) + struct.pack(">H", pad) + bytes(pad)
    return epub + ChaCha20Poly1305(k).encrypt(bytes(12), payload, h)


def open_message(router_priv, msg):
    priv = X25519PrivateKey.from_private_bytes(router_priv)
    ck, h = initial_state(raw(priv.public_key()))
    epub = msg[:32]
    h = sha256(h + epub)
    ck, k = mix_key(ck, priv.exchange(X25519PublicKey.from_public_bytes(epub)))
    payload = ChaCha20Poly1305(k).decrypt(bytes(12), msg[32:], h)
    blocks, off = [], 0
    while off + 3 <= len(payload):
        t, size = payload[off], struct.unpack(">H", payload[off + 1:off + 3])[0]
        off += 3
        if off + size > len(payload):
            raise ValueError("block runs past the end")
        blocks.append((t, payload[off:off + size]))
        off += size
    return blocks


def main():
    if sys.argv[1] == "seal":
        pub = bytes.fromhex(sys.argv[2])
        print(seal(pub, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), bytes.fromhex(sys.argv[6])).hex())
    elif sys.argv[1] == "open":
        try:
            for t, b in open_message(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])):
                print(t, b.hex())
        except Exception as exc:  # a message that does not open
            print("error", type(exc).__name__)
            sys.exit(1)


if __name__ == "__main__":
    main()
