#!/usr/bin/python3
"""Writes the example inputs under fixtures/ and runs the oracle on each,
storing NAME.input.json and NAME.output.json.  With --check it compares the
fresh outputs with the stored ones instead and exits 1 on a difference."""
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = os.path.join(HERE, "fixtures")
ORACLE = os.path.join(HERE, "ratchet_oracle.py")


def d(s):
    return hashlib.sha256(s.encode()).hexdigest()


def run(mode, inp):
    p = subprocess.run(["/usr/bin/python3", ORACLE, mode],
                       input=json.dumps(inp).encode(), capture_output=True)
    if p.returncode != 0:
        raise SystemExit("%s failed: %s %s" % (mode, p.stdout.decode(), p.stderr.decode()))
    return json.loads(p.stdout)


def eligible(label, rand):
    """A private key from a label that is directly Elligator2-encodable."""
    out = run("seal-ns", {"type": 4, "alice_static_priv": d("x"),
                          "bob_static_priv": d("y"), "alice_eph_priv": d(label),
                          "alice_elg_rand": rand, "payload": []})
    return out["debug"]["alice_eph_priv_used"]


def clove(msg_id, exp, body):
    return {"type": "garlic", "delivery": "local", "i2np_type": 20,
            "msg_id": msg_id, "expiration": exp, "body": body}


def transcript_input(t):
    inp = {
        "type": t,
        "alice_static_priv": d("fixture alice static"),
        "bob_static_priv": d("fixture bob static"),
        "alice_eph_priv": eligible("fixture alice ephemeral", 0x41),
        "alice_elg_rand": 0x41,
        "bob_eph_priv": eligible("fixture bob ephemeral", 0x80),
        "bob_elg_rand": 0x80,
        "eph_search": False,
        "ns_payload": [{"type": "datetime", "ts": 1735689600},
                       clove(0x11223344, 1735689660, "0000000b68656c6c6f20626f6221"),
                       {"type": "padding", "size": 7}],
        "nsr_payload": [{"type": "datetime", "ts": 1735689601},
                        clove(0x55667788, 1735689661, "0000000a68656c6c6f20616c696365"),
                        {"type": "padding", "size": 3}],
        "es_ab_payload": [clove(0x01020304, 1735689670, "00000002abcd"),
                          {"type": "padding", "size": 1}],
        "es_ba_payload": [clove(0x05060708, 1735689671, "00000003010203"),
                          {"type": "padding", "size": 16}],
        "nsr_tag_index": 0,
        "nsr_count": 2,
        "es_ab_index": 0,
        "es_ba_index": 2,
    }
    if t >= 5:
        inp.update(mlkem_d=d("fixture mlkem d %d" % t),
                   mlkem_z=d("fixture mlkem z %d" % t),
                   mlkem_m=d("fixture mlkem m %d" % t))
    return inp


def cases():
    c = []
    for t in (4, 5, 6, 7):
        c.append(("transcript-type%d" % t, "transcript", transcript_input(t)))
    ot = dict(transcript_input(4), one_time=True)
    c.append(("transcript-type4-one-time", "transcript", ot))
    seed = d("fixture ed25519 seed")
    pub = run("blind", {"private_key": seed, "date": "20250101"})["public_key"]
    c.append(("blind-no-secret", "blind",
              {"sig_type": 7, "blinded_type": 11, "public_key": pub,
               "date": "20250101"}))
    c.append(("blind-with-secret", "blind",
              {"sig_type": 7, "blinded_type": 11, "private_key": seed,
               "date": "20251231", "secret": d("fixture client secret"),
               "published": 1767139200, "outer_salt": d("outer salt"),
               "inner_salt": d("inner salt"), "auth_salt": d("auth salt"),
               "auth_cookie": d("auth cookie"),
               "dh_ephemeral_priv": d("dh ephemeral")}))
    return c


def main():
    check = "--check" in sys.argv
    os.makedirs(FIX, exist_ok=True)
    bad = 0
    for name, mode, inp in cases():
        out = run(mode, inp)
        ip = os.path.join(FIX, name + ".input.json")
        op = os.path.join(FIX, name + ".output.json")
        if check:
            same = json.load(open(ip)) == inp and json.load(open(op)) == out
            print(("same    " if same else "DIFFERS ") + name)
            bad += not same
        else:
            json.dump(inp, open(ip, "w"), indent=1)
            json.dump(out, open(op, "w"), indent=1)
            print("wrote", name, "(mode %s)" % mode)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
