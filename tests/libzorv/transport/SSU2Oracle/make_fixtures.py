#!/usr/bin/python3
"""Regenerates fixtures/ from fixed inputs.

Every key, id, nonce and seed is SHA-256 of a readable label, so the inputs can be
rebuilt anywhere.  For versions 3 and 4 the ML-KEM values are computed by the oracle's
own FIPS 203 code; when Node and node/node_modules/@noble/post-quantum are present they
are also computed by node/mlkem.mjs, and the two must agree (the noble values are put
into the input as explicit ek/dk/ct/ss, which the oracle checks against its seeds).
CI needs neither Node nor npm: the committed fixtures are plain JSON.
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ssu2_oracle as O  # noqa: E402


def k(label, n=32):
    return hashlib.sha256(label.encode()).digest()[:n].hex()


def b64(data):
    return base64.b64encode(data).decode().translate(str.maketrans("+/", "-~"))


def mapping(entries):
    # 2-byte size, then length-prefixed key "=" length-prefixed value ";" in byte-wise key order
    body = b""
    for key, value in sorted(entries.items()):
        body += bytes([len(key)]) + key.encode() + b"=" + bytes([len(value)]) + value.encode() + b";"
    return struct.pack(">H", len(body)) + body


def alice_router_info(n, static_priv, intro_key, endpoint, published_s):
    """Alice's RouterInfo as it travels in SessionConfirmed: an Ed25519 identity with an
    X25519 encryption key, published at published_s, with one SSU2 address at her endpoint
    carrying her static and intro keys, padded with properties to about n bytes and signed.
    Only the wire format of the record is used here; the oracle carries it as given."""
    seed = hashlib.sha256(b"alice signing seed").digest()
    signer = Ed25519PrivateKey.from_private_bytes(seed)
    sign_pub = signer.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    enc_pub = X25519PrivateKey.from_private_bytes(hashlib.sha256(b"alice router encryption").digest()) \
        .public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    static_pub = X25519PrivateKey.from_private_bytes(bytes.fromhex(static_priv)) \
        .public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    pad = hashlib.sha256(b"alice identity padding").digest() * 12
    # identity: 256-byte encryption key field, 128-byte signing key field (key at the end),
    # key certificate (type 5, 4 bytes: signing type 7, crypto type 4)
    identity = enc_pub + pad[:224] + pad[:96] + sign_pub + bytes([5, 0, 4, 0, 7, 0, 4])
    options = {"host": endpoint["ip"], "port": str(endpoint["port"]), "caps": "BC",
               "i": b64(bytes.fromhex(intro_key)), "s": b64(static_pub), "v": "2"}
    address = bytes([8]) + bytes(8) + bytes([4]) + b"SSU2" + mapping(options)
    props = {"caps": "XR", "netId": "2", "router.version": "0.9.62"}

    def record(props):
        body = identity + struct.pack(">Q", published_s * 1000) + bytes([1]) + address + bytes([0]) + mapping(props)
        return body + signer.sign(body)

    i = 0
    while len(record(props)) + 160 <= n:
        # base64 of hash bytes: too little redundancy for the record to shrink into one packet
        props["zorv.pad%d" % i] = b64(b"".join(hashlib.sha256(b"pad %d %d" % (i, j)).digest() for j in range(3)))[:100]
        i += 1
    return record(props).hex()


def noble(params, d, z, m):
    js = os.path.join(HERE, "node", "mlkem.mjs")
    if not shutil.which("node") or not os.path.isdir(os.path.join(HERE, "node", "node_modules", "@noble")):
        return None
    r = subprocess.run(["node", js], input=json.dumps({"params": params, "d": d, "z": z, "m": m}),
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def transcript_input(version):
    endpoint = {"ip": "198.51.100.7", "port": 23456}

    def record(n):
        # published ten minutes before the handshake's clock
        return alice_router_info(n, k("alice static"), k("alice intro"), endpoint, 1750000000 - 600)

    inp = {
        "mode": "transcript",
        "version": version,
        "network_id": 2,
        "datetime": 1750000000,
        "alice": {"static_priv": k("alice static"), "intro_key": k("alice intro"),
                  "ephemeral_priv": k("alice ephemeral x v%d" % version)},
        "bob": {"static_priv": k("bob static"), "intro_key": k("bob intro"),
                "ephemeral_priv": k("bob ephemeral y v%d" % version), "ident_hash": k("bob ident hash")},
        "alice_dest_conn_id": k("alice dest conn id", 8),
        "alice_source_conn_id": k("alice source conn id", 8),
        "alice_endpoint": endpoint,
        "token": k("retry token", 8),
        "token_request": {"packet_number": 0x11223344, "padding": 7},
        "retry": {"packet_number": 0x55667788, "token": k("retry token", 8), "padding": 9},
        "retry_termination": {"packet_number": 0x01020304, "token": "00" * 8,
                              "termination": {"last_packet_number": 0, "reason": 7}, "padding": 5},
        "session_request": {"packet_number": 0x0A0B0C0D, "token": k("retry token", 8),
                            "relay_tag_request": True, "padding": 11},
        "session_created": {"packet_number": 0x31323334, "relay_tag": 0x12345678,
                            "new_token": {"expires": 1750003118, "token": k("new token", 8)}, "padding": 13},
        "session_confirmed": [
            {"fragments": 1, "router_info": {"flag": 0, "data": record(700)}, "padding": 6,
             "data": [{"from": "alice", "packet_number": 1, "flag": 1,
                       "blocks": [{"type": 0, "data": "684ee180"}, {"type": 254, "data": "00" * 4}]},
                      {"from": "bob", "packet_number": 0,
                       "blocks": [{"type": 0, "data": "684ee181"}, {"type": 254, "data": "00" * 8}]}]},
            {"fragments": 2, "router_info": {"flag": 0, "data": record(2400)}, "padding": 3,
             "max_payload": 1420, "r": 5},
        ],
    }
    if version >= 3:
        d, z, m = k("mlkem d v%d" % version), k("mlkem z v%d" % version), k("mlkem m v%d" % version)
        inp["mlkem"] = {"d": d, "z": z, "m": m}
        nb = noble(O.MLKEM_PARAMS[version], d, z, m)
        if nb is not None:
            assert nb["ss"] == nb["ss_decaps"]
            inp["mlkem"].update({"ek": nb["ek"], "dk": nb["dk"], "ct": nb["ct"], "ss": nb["ss"]})
            inp["mlkem_source"] = "noble-post-quantum (node/mlkem.mjs), checked against the oracle's FIPS 203 code"
        else:
            inp["mlkem_source"] = "the oracle's FIPS 203 code only (node helper not available)"
    return inp


def exchanges_input():
    return {
        "mode": "exchanges",
        "network_id": 2,
        "alice": {"sign_seed": k("alice signing seed"), "ident_hash": k("alice ident hash"),
                  "intro_key": k("alice intro")},
        "bob": {"sign_seed": k("bob signing seed"), "ident_hash": k("bob ident hash"), "intro_key": k("bob intro")},
        "charlie": {"sign_seed": k("charlie signing seed"), "ident_hash": k("charlie ident hash"),
                    "intro_key": k("charlie intro")},
        "alice_endpoint": {"ip": "198.51.100.7", "port": 23456},
        "charlie_endpoint": {"ip": "203.0.113.9", "port": 34567},
        "peer_test": {"nonce": 0x1A2B3C4D, "timestamp": 1750000100, "charlie_codes": [64, 65, 67, 68, 70]},
        "out_of_session": {"datetime": 1750000101, "padding": 5, "packet_number_5": 0x0A0B0C0D,
                           "packet_number_6": 0x01020304, "packet_number_7": 0x05060708,
                           "alice_seen_endpoint": {"ip": "198.51.100.7", "port": 23457}},
        "relay": {"nonce": 0x5E6F7A8B, "relay_tag": 0x12345678, "timestamp": 1750000200, "version": 2,
                  "response_timestamp": 1750000201, "token": k("relay token", 8), "error_codes": [5, 65, 67, 70],
                  "hole_punch": {"datetime": 1750000202, "padding": 4, "packet_number": 0x21222324,
                                 "token": k("hole punch token", 8), "version": 2}},
    }


def write_exchanges():
    inp = exchanges_input()
    write("exchanges.input.json", inp)
    write("exchanges.output.json", O.mode_exchanges(inp))


def write(name, obj):
    with open(os.path.join(HERE, "fixtures", name), "w") as f:
        json.dump(obj, f, indent=1)
        f.write("\n")


def main():
    os.makedirs(os.path.join(HERE, "fixtures"), exist_ok=True)
    write_exchanges()
    if sys.argv[1:] == ["exchanges"]:
        print("fixtures written")
        return
    for v in (2, 3, 4):
        inp = transcript_input(v)
        out = O.mode_transcript(inp)
        write("transcript_v%d.input.json" % v, inp)
        write("transcript_v%d.output.json" % v, out)
        for role in ("alice", "bob"):
            oi = O.open_inputs_from_transcript(inp, out, role, 1, reverse_fragments=(role == "bob"))
            write("open_v%d_%s.input.json" % (v, role), oi)
            write("open_v%d_%s.output.json" % (v, role), O.mode_open(oi))
        if v == 2:
            sr = out["packets"]["session_request"]
            hin = {"mode": "header", "k_header_1": inp["bob"]["intro_key"], "k_header_2": inp["bob"]["intro_key"],
                   "packet": sr["hex"]}
            write("header_session_request.input.json", hin)
            write("header_session_request.output.json", O.mode_header(hin))
            tr = out["packets"]["token_request"]
            plain = bytes.fromhex(tr["plain_header"]) + bytes.fromhex(tr["hex"])[32:]
            hin = {"mode": "header", "k_header_1": inp["bob"]["intro_key"], "k_header_2": inp["bob"]["intro_key"],
                   "packet": plain.hex()}
            write("header_token_request_plain.input.json", hin)
            write("header_token_request_plain.output.json", O.mode_header(hin))
    print("fixtures written")


if __name__ == "__main__":
    main()
