#!/usr/bin/python3
"""Reads the payload of an I2NP Data message that the C++ code wrote and checks it with
Python's own gzip and zlib: the length prefix, the two ports in the gzip modification-time
field, the protocol in the operating-system byte and the content. A stored member is also
rebuilt here from RFC 1952 and RFC 1951 and compared byte for byte.

usage: data_message_check.py PAYLOAD CONTENT FROM_PORT TO_PORT PROTOCOL stored|deflated
Exit 0 when every check holds; otherwise the first failed check is printed and the exit is 1.
"""
import gzip
import struct
import sys
import zlib


def fail(why):
    print(why)
    sys.exit(1)


def main():
    payload = open(sys.argv[1], "rb").read()
    content = open(sys.argv[2], "rb").read()
    from_port, to_port, protocol = (int(v) for v in sys.argv[3:6])
    form = sys.argv[6]
    if len(payload) < 4:
        fail("no length prefix")
    (length,) = struct.unpack(">I", payload[:4])
    if length != len(payload) - 4:
        fail("length prefix %d, member of %d bytes" % (length, len(payload) - 4))
    member = payload[4:]
    if member[:3] != b"\x1f\x8b\x08":
        fail("not a deflate gzip member: %s" % member[:3].hex())
    if member[3] != 0:
        fail("gzip flags %d" % member[3])
    ports = struct.unpack(">HH", member[4:8])
    if ports != (from_port, to_port):
        fail("ports %s, expected %s" % (ports, (from_port, to_port)))
    if member[9] != protocol:
        fail("byte 9 is %d, expected %d" % (member[9], protocol))
    try:
        inflated = gzip.decompress(member)  # checks the CRC-32 and the size trailer
    except Exception as e:  # noqa: BLE001 - any failure of the reader is the answer
        fail("gzip refused the member: %r" % e)
    if inflated != content:
        fail("content differs: %d bytes, expected %d" % (len(inflated), len(content)))
    if form == "stored":
        n = len(content)
        expected = (b"\x1f\x8b\x08\x00" + struct.pack(">HH", from_port, to_port) + bytes([2, protocol]) +
                    b"\x01" + struct.pack("<HH", n, n ^ 0xFFFF) + content +
                    struct.pack("<II", zlib.crc32(content), n))
        if member != expected:
            fail("stored member differs from the one rebuilt here")
    elif form == "deflated":
        # a raw inflate of the body ends exactly at the 8-byte trailer
        d = zlib.decompressobj(-15)
        body = d.decompress(member[10:])
        if not d.eof or body != content or len(d.unused_data) != 8:
            fail("deflate stream does not end at the trailer")
        if member[10] & 0x06 == 0:
            fail("first block is stored, not compressed")
    else:
        fail("unknown form " + form)


main()
