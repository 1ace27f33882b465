#!/usr/bin/python3
# Decrypts an encrypted LeaseSet2 (store type 5) written from the public record description,
# independently of the C++ code: HKDF-SHA256, ChaCha20 (initial block counter 1) and X25519
# from python3-cryptography.
#
# usage: leaseset_oracle.py RECORD_HEX SUBCREDENTIAL_HEX [dh|psk CLIENT_SECRET_HEX]
# prints the inner plaintext (inner store type byte and inner record) as hex, or an error
# line starting with "error:" and exits 1.
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization


def hkdf(salt, ikm, info, length=52):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def chacha20(key, nonce, data):
    c = Cipher(algorithms.ChaCha20(key, (1).to_bytes(4, 'little') + nonce), mode=None).encryptor()
    return c.update(data) + c.finalize()


def fail(msg):
    print('error: ' + msg)
    sys.exit(1)


def main():
    rec = bytes.fromhex(sys.argv[1])
    subcred = bytes.fromhex(sys.argv[2])
    scheme = sys.argv[3] if len(sys.argv) > 3 else None
    secret = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None
    sigtype = int.from_bytes(rec[0:2], 'big')
    if sigtype != 11:
        fail('blinded signing type %d' % sigtype)
    blinded = rec[2:34]
    published = rec[34:38]
    flags = int.from_bytes(rec[40:42], 'big')
    if flags & 1:
        fail('offline keys not handled')
    clen = int.from_bytes(rec[42:44], 'big')
    outer = rec[44:44 + clen]
    sig = rec[44 + clen:44 + clen + 64]
    if len(sig) != 64:
        fail('short record')
    # RedDSA signatures verify as Ed25519 signatures; the signed data starts with the type byte 5
    try:
        Ed25519PublicKey.from_public_bytes(blinded).verify(sig, b'\x05' + rec[:44 + clen])
    except Exception:
        fail('outer signature')
    k = hkdf(outer[:32], subcred + published, b'ELS2_L1K')
    p = chacha20(k[:32], k[32:44], outer[32:])
    flag = p[0]
    cookie = None
    pos = 1
    if flag & 1:
        kind = (flag >> 1) & 7
        material = p[1:33]
        m = int.from_bytes(p[33:35], 'big')
        entries = [p[35 + 40 * i:75 + 40 * i] for i in range(m)]
        pos = 35 + 40 * m
        if kind == 0:
            if scheme != 'dh':
                fail('record uses DH')
            csk = X25519PrivateKey.from_private_bytes(secret)
            cpk = csk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            shared = csk.exchange(X25519PublicKey.from_public_bytes(material))
            ck = hkdf(material, shared + cpk + subcred + published, b'ELS2_XCA')
        elif kind == 1:
            if scheme != 'psk':
                fail('record uses PSK')
            ck = hkdf(material, secret + subcred + published, b'ELS2PSKA')
        else:
            fail('auth scheme %d' % kind)
        for e in entries:
            if e[:8] == ck[44:52]:
                cookie = chacha20(ck[:32], ck[32:44], e[8:])
        if cookie is None:
            fail('client not listed')
    inner_salt = p[pos:pos + 32]
    ikm = (cookie or b'') + subcred + published
    k2 = hkdf(inner_salt, ikm, b'ELS2_L2K')
    print(chacha20(k2[:32], k2[32:44], p[pos + 32:]).hex())


main()
