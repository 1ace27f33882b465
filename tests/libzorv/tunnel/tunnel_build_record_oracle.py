#!/usr/bin/python3
"""Encrypts one ECIES tunnel build request record for a hop, as the public tunnel-creation
description gives it (Noise N, "Noise_N_25519_ChaChaPoly_SHA256", empty prologue, the hop's
static X25519 key as pre-message).

Arguments: hop static public key (hex), clear text (hex).
Prints: ephemeral public key || ciphertext || tag (hex), then the final h and ck (hex), one per
line."""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf2(ck, ikm):
    prk = hmac.new(ck, ikm, hashlib.sha256).digest()
    t1 = hmac.new(prk, b"\x01", hashlib.sha256).digest()
    t2 = hmac.new(prk, t1 + b"\x02", hashlib.sha256).digest()
    return t1, t2


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    hop = bytes.fromhex(sys.argv[1])
    clear = bytes.fromhex(sys.argv[2])
    name = b"Noise_N_25519_ChaChaPoly_SHA256"
    h = name + b"\x00" * (32 - len(name))  # names of 32 bytes or less are padded, not hashed
    ck = h
    h = sha256(h)  # empty prologue
    h = sha256(h + hop)  # pre-message: the hop's static key
    e = X25519PrivateKey.generate()
    epub = raw(e.public_key())
    h = sha256(h + epub)
    shared = e.exchange(X25519PublicKey.from_public_bytes(hop))
    ck, k = hkdf2(ck, shared)
    ct = ChaCha20Poly1305(k).encrypt(b"\x00" * 12, clear, h)
    h = sha256(h + ct)
    print((epub + ct).hex())
    print(h.hex())
    print(ck.hex())


if __name__ == "__main__":
    main()
