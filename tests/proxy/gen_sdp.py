"""Writes the SDP of a WebRTC offer with one data channel, made by aiortc on this machine
(host candidates only: no STUN server is configured, so nothing leaves the machine), and,
when a second path is given, that offer as it must look with its local host candidates
removed, worked out here with Python's ipaddress module.

Usage: gen_sdp.py OFFER [STRIPPED]"""
import asyncio
import ipaddress
import sys

from aiortc import RTCConfiguration, RTCPeerConnection

# Private, link-local and shared (100.64.0.0/10) ranges.
LOCAL = [ipaddress.ip_network(n) for n in (
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10",
    "fc00::/7", "fe80::/10")]


def is_dropped(line):
    """A host candidate on a local, loopback or unspecified IP literal."""
    if not line.startswith("a=candidate:"):
        return False
    fields = line[len("a="):].split()
    if len(fields) < 8 or fields[6] != "typ" or fields[7] != "host":
        return False
    try:
        addr = ipaddress.ip_address(fields[4])
    except ValueError:
        return False  # a host name
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped:
        addr = addr.ipv4_mapped
    return addr.is_loopback or addr.is_unspecified or any(addr in n for n in LOCAL if n.version == addr.version)


def stripped(sdp):
    out, in_media = [], False
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if not line:
            continue
        if line.startswith("m="):
            in_media = True
        if in_media and is_dropped(line):
            continue
        out.append(line + "\r\n")
    return "".join(out)


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("test")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    await pc.close()
    with open(sys.argv[1], "w", newline="") as f:
        f.write(sdp)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", newline="") as f:
            f.write(stripped(sdp))


asyncio.run(main())
