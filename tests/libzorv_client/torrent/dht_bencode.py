# Reads a JSON list from stdin and prints, one per line, the hex of fastbencode's encoding of
# each element. Strings in the JSON are hex of the bytes to encode; dictionary keys are text.
import json
import sys

from fastbencode import bencode


def value(v):
    if isinstance(v, dict):
        return {k.encode(): value(x) for k, x in v.items()}
    if isinstance(v, list):
        return [value(x) for x in v]
    if isinstance(v, int):
        return v
    return bytes.fromhex(v)


for item in json.load(sys.stdin):
    print(bencode(value(item)).hex())
