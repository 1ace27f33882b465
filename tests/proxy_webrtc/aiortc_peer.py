#!/usr/bin/python3
"""A WebRTC peer for the tests, on Debian's aiortc: it echoes every data-channel message.

Usage: aiortc_peer.py offer LABEL   -- offers one data channel LABEL and prints its offer
       aiortc_peer.py answer        -- reads an offer and prints its answer

Signalling is one JSON object per line: descriptions {"type", "sdp"} on stdin and stdout, events
{"event": ...} on stdout, commands {"cmd": "close-channel" | "close-pc" | "exit"} on stdin.
The process ends on "exit", at the end of stdin, or after its time limit.
"""

import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription

TIME_LIMIT = 600  # seconds; the test's own limit is shorter


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    mode = sys.argv[1]
    label = sys.argv[2] if len(sys.argv) > 2 else "echo"
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection()
    channels = []

    def attach(ch):
        channels.append(ch)

        @ch.on("message")
        def on_message(message):
            ch.send(message)

        @ch.on("close")
        def on_close():
            out({"event": "channel-closed", "label": ch.label})

    @pc.on("datachannel")
    def on_datachannel(ch):
        out({"event": "datachannel", "label": ch.label})
        attach(ch)

    @pc.on("connectionstatechange")
    async def on_state():
        out({"event": "state", "state": pc.connectionState})

    async def read_json():
        line = await reader.readline()
        if not line:
            return None
        return json.loads(line)

    if mode == "offer":
        ch = pc.createDataChannel(label)
        attach(ch)
        ch.on("open", lambda: out({"event": "open", "label": ch.label}))
        await pc.setLocalDescription(await pc.createOffer())
        out({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})
        d = await read_json()
        if d is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=d["sdp"], type=d["type"]))
    else:
        d = await read_json()
        if d is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=d["sdp"], type=d["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        out({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})

    while True:
        cmd = await read_json()
        if cmd is None or cmd.get("cmd") == "exit":
            break
        if cmd.get("cmd") == "close-channel":
            for c in channels:
                c.close()
        elif cmd.get("cmd") == "close-pc":
            await pc.close()
    await pc.close()


async def bounded():
    try:
        await asyncio.wait_for(main(), TIME_LIMIT)
    except asyncio.TimeoutError:
        out({"event": "timeout"})


if __name__ == "__main__":
    asyncio.run(bounded())
