#!/usr/bin/python3
"""Writes fixtures/<name>.input.json and runs the oracle's transcript mode on
each to write fixtures/<name>.output.json.  Every value is derived from
SHA-256 of a fixed label, so the files are reproducible."""

import hashlib
import json
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = os.path.join(HERE, "fixtures")


def det(label, n):
    out, i = b"", 0
    while len(out) < n:
        out += hashlib.sha256(("%s/%d" % (label, i)).encode()).digest()
        i += 1
    return out[:n]


def block(t, data):
    return {"type": t, "data": data.hex()}


def inputs(crypto_type, sr_pad, sc_pad):
    tag = "ntcp2-fixture-%d" % crypto_type
    ts = 1734278400 + crypto_type
    ri = b"DUMMY-ROUTERINFO:" + det(tag + "/ri", 300 - 17)
    inp = {
        "crypto_type": crypto_type,
        "network_id": 2,
        "alice_static_priv": det(tag + "/alice-s", 32).hex(),
        "alice_ephemeral_priv": det(tag + "/alice-e", 32).hex(),
        "alice_router_info": ri.hex(),
        "bob_static_priv": det(tag + "/bob-s", 32).hex(),
        "bob_ephemeral_priv": det(tag + "/bob-e", 32).hex(),
        "bob_ident_hash": det(tag + "/bob-ident", 32).hex(),
        "bob_iv": det(tag + "/bob-iv", 16).hex(),
        "ts_a": ts,
        "ts_b": ts + 1,
        "sr_padding": det(tag + "/sr-pad", sr_pad).hex(),
        "sc_padding": det(tag + "/sc-pad", sc_pad).hex(),
    }
    if crypto_type >= 5:
        inp["alice_mlkem_d"] = det(tag + "/mlkem-d", 32).hex()
        inp["alice_mlkem_z"] = det(tag + "/mlkem-z", 32).hex()
        inp["bob_mlkem_m"] = det(tag + "/mlkem-m", 32).hex()
    i2np = bytes([20]) + struct.pack(">II", 0x01020304, ts + 60) + det(tag + "/i2np", 40)
    inp["frames_ab"] = [
        {"blocks": [block(0, struct.pack(">I", ts + 2)), block(254, bytes(5))]},
        {"blocks": [block(3, i2np)]},
        {"blocks": [block(1, det(tag + "/opts", 12)), block(254, b"")]},
    ]
    inp["frames_ba"] = [
        {"blocks": [block(0, struct.pack(">I", ts + 2))]},
        {"payload": ""},
        {"blocks": [block(4, struct.pack(">Q", 3) + bytes([2])), block(254, bytes(7))]},
    ]
    return inp


def main():
    os.makedirs(FIX, exist_ok=True)
    cases = [("type4", 4, 17, 9), ("type5", 5, 33, 21), ("type6", 6, 0, 40),
             ("type7", 7, 64, 0)]
    for name, t, sp, cp in cases:
        inp = inputs(t, sp, cp)
        with open(os.path.join(FIX, name + ".input.json"), "w") as f:
            json.dump(inp, f, indent=1)
            f.write("\n")
        p = subprocess.run([sys.executable, os.path.join(HERE, "ntcp2_oracle.py"), "transcript"],
                           input=json.dumps(inp).encode(), capture_output=True)
        if p.returncode != 0:
            sys.stderr.write("%s: %s %s\n" % (name, p.stdout.decode(), p.stderr.decode()))
            return 1
        with open(os.path.join(FIX, name + ".output.json"), "wb") as f:
            f.write(p.stdout)
        print("wrote", name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
