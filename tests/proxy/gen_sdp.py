"""Prints the SDP of a WebRTC offer with one data channel, made by aiortc on this machine
(host candidates only: no STUN server is configured, so nothing leaves the machine)."""
import asyncio

from aiortc import RTCConfiguration, RTCPeerConnection


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("test")
    await pc.setLocalDescription(await pc.createOffer())
    print(pc.localDescription.sdp, end="")
    await pc.close()


asyncio.run(main())
