#!/usr/bin/python3
"""The outside world of an end-to-end proxy test, on loopback, in one process:

- a broker (HTTPS, aiohttp) that hands the offer of a real WebRTC client (aiortc) to the
  proxy's first poll ("no match" to later polls, or to every poll with --clients 0) and gives
  the proxy's answer to that client;
- the NAT probe server of the same broker at /probe: it answers the proxy's offer with aiortc
  when --probe says that the level in the query opens ("open": both levels, "moderate": only
  the moderate one, "strict": none); a level that does not open gets an answer whose peer
  connection is closed at once;
- a relay (WSS, websockets) that sends --size random bytes to every client and hashes what it
  receives.

No STUN server is used by either WebRTC peer. The client sends --size random bytes on its data channel and hashes what it receives. With
--no-open the client never uses the answer, so its data channel never opens. With --page-port
the client is a browser instead: the page served there makes the offer and sends and hashes
the bytes the same way. Prints
"READY <broker port>" when listening (both ports go to the --out file first); every result is one JSON line appended to
the --out file: {"event": "relay", ...}, {"event": "client", ...}, {"event": "poll", ...},
{"event": "probe", ...}.
"""
import argparse
import asyncio
import hashlib
import json
import os
import socket
import ssl

import websockets
from aiohttp import web
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

CHUNK = 16384
TIME_LIMIT = 300


def record(obj):
    with open(args.out, "a") as f:
        f.write(json.dumps(obj) + "\n")


# ---- relay ----

async def relay_handler(ws, path=None):
    path = ws.path
    payload = os.urandom(args.size)
    got = hashlib.sha256()
    count = 0

    async def sender():
        for i in range(0, len(payload), CHUNK):
            await ws.send(payload[i:i + CHUNK])

    send_task = asyncio.ensure_future(sender())
    try:
        async for m in ws:
            if isinstance(m, str):
                m = m.encode()
            got.update(m)
            count += len(m)
            if count >= args.size:
                break
        await send_task
    except websockets.ConnectionClosed:
        pass
    if not send_task.done():
        send_task.cancel()
    elif not send_task.cancelled():
        send_task.exception()  # a reachability test closes at once: nothing to report
    if count == 0:
        record({"event": "relay-probe", "path": path})
        return
    record({"event": "relay", "path": path, "received": count, "received_sha": got.hexdigest(),
            "sent_sha": hashlib.sha256(payload).hexdigest()})
    await asyncio.sleep(1)


# ---- client ----

class Client:
    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.offer = None
        self.answered = asyncio.get_event_loop().create_future()

    async def start(self):
        ch = self.pc.createDataChannel("glimmet")
        self.got = hashlib.sha256()
        self.count = 0
        self.done = asyncio.get_event_loop().create_future()

        def on_message(m):
            if isinstance(m, str):
                m = m.encode()
            self.got.update(m)
            self.count += len(m)
            if self.count >= args.size and not self.done.done():
                self.done.set_result(True)

        ch.on("message", on_message)

        def on_open():
            record({"event": "client-open"})
            asyncio.ensure_future(self.run(ch))

        ch.on("open", on_open)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        self.offer = json.dumps({"type": "offer", "sdp": self.pc.localDescription.sdp})
        self.addresses = [line.split()[4] for line in self.pc.localDescription.sdp.splitlines()
                          if line.startswith("a=candidate:")]

    async def run(self, ch):
        payload = os.urandom(args.size)
        for i in range(0, len(payload), CHUNK):
            while ch.bufferedAmount > 1 << 20:
                await asyncio.sleep(0.005)
            ch.send(payload[i:i + CHUNK])
        record({"event": "client-sent"})
        try:
            await asyncio.wait_for(self.done, 120)
        except asyncio.TimeoutError:
            pass
        record({"event": "client", "received": self.count, "received_sha": self.got.hexdigest(),
                "sent_sha": hashlib.sha256(payload).hexdigest()})
        if args.close_after:
            await self.pc.close()


# ---- a browser page as the client (--page-port) ----

PAGE = """<!doctype html><html><body><script>
(async () => {
  const SIZE = %d, CHUNK = 16384;
  const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
  const hex = (buf) => Array.from(new Uint8Array(buf)).map((b) => b.toString(16).padStart(2, '0')).join('');
  const payload = new Uint8Array(SIZE);
  for (let i = 0; i < SIZE; i += 65536) crypto.getRandomValues(payload.subarray(i, Math.min(SIZE, i + 65536)));
  const got = new Uint8Array(SIZE);
  let count = 0;
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('glimmet');
  dc.binaryType = 'arraybuffer';
  let finished;
  const done = new Promise((r) => { finished = r; });
  dc.onmessage = (e) => {
    const m = new Uint8Array(e.data);
    got.set(m.subarray(0, Math.max(0, Math.min(m.length, SIZE - count))), count);
    count += m.length;
    if (count >= SIZE) finished();
  };
  dc.onopen = async () => {
    post('/page-event', {event: 'client-open'});
    dc.bufferedAmountLowThreshold = 1 << 19;
    for (let i = 0; i < SIZE; i += CHUNK) {
      if (dc.bufferedAmount > 1 << 20)
        await new Promise((r) => { dc.onbufferedamountlow = r; });
      dc.send(payload.subarray(i, Math.min(SIZE, i + CHUNK)));
    }
    await Promise.race([done, new Promise((r) => setTimeout(r, 120000))]);
    post('/page-event', {event: 'client', received: count,
      received_sha: hex(await crypto.subtle.digest('SHA-256', got.subarray(0, Math.min(count, SIZE)))),
      sent_sha: hex(await crypto.subtle.digest('SHA-256', payload))});
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 5000);
  });
  await post('/page-offer', pc.localDescription);
  const answer = await (await fetch('/page-answer')).json();
  await pc.setRemoteDescription(answer);
})().catch((e) => post('/page-event', {event: 'page-error', error: String(e)}));
</script></body></html>"""


class PageClient:
    def __init__(self):
        self.offer = None
        self.answer = asyncio.get_event_loop().create_future()


async def handle_page(request):
    return web.Response(text=PAGE % args.size, content_type="text/html")


async def handle_page_offer(request):
    d = await request.json()
    client.offer = json.dumps({"type": d["type"], "sdp": d["sdp"]})
    record({"event": "page-offer"})
    return web.json_response({})


async def handle_page_answer(request):
    return web.json_response(await client.answer)


async def handle_page_event(request):
    d = await request.json()
    if isinstance(d, dict) and isinstance(d.get("event"), str):
        record(d)
    return web.json_response({})


client = None
polls = 0
matched = 0


async def handle_poll(request):
    global polls, matched
    body = await request.json()
    polls += 1
    record({"event": "poll", "n": polls, "clients": body.get("Clients"), "nat": body.get("NAT"),
            "type": body.get("Type"), "pattern": body.get("AcceptedRelayPattern")})
    # A page's offer comes when the browser has made it: until then nobody is waiting.
    if client.offer is None or matched >= args.clients:
        return web.json_response({"Status": "no match", "Offer": "", "NAT": "", "NextPoll": args.next_poll,
                                  "RelayURL": ""})
    matched += 1
    return web.json_response({"Status": "client match", "Offer": client.offer, "NAT": "unknown",
                              "NextPoll": args.next_poll, "RelayURL": args.relay_url})


async def handle_answer(request):
    body = await request.json()
    answer = json.loads(body["Answer"])
    record({"event": "answer", "sdp": answer["sdp"]})
    if args.no_open:
        # This client walks away: its channel never opens.
        return web.json_response({"Status": "success"})
    if isinstance(client, PageClient):
        if not client.answer.done():
            client.answer.set_result({"type": answer["type"], "sdp": answer["sdp"]})
        return web.json_response({"Status": "success"})
    await client.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
    return web.json_response({"Status": "success"})


probe_pcs = []


async def handle_probe(request):
    level = request.query.get("InCoSim", "")
    body = await request.json()
    offer = json.loads(body["Offer"])
    record({"event": "probe", "level": level, "status": body.get("Status")})
    if args.probe == "fail":
        return web.Response(status=500)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    probe_pcs.append(pc)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
    await pc.setLocalDescription(await pc.createAnswer())
    answer = json.dumps({"type": "answer", "sdp": pc.localDescription.sdp})
    opens = args.probe == "open" or (args.probe == "moderate" and level == "moderate")
    if not opens:
        await pc.close()
    return web.json_response({"Version": "1.0", "Sid": "probe", "Answer": answer})


async def main():
    global client
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.page_port:
        client = PageClient()
        client.addresses = []
        page = web.Application(client_max_size=1 << 20)
        page.router.add_get("/", handle_page)
        page.router.add_post("/page-offer", handle_page_offer)
        page.router.add_get("/page-answer", handle_page_answer)
        page.router.add_post("/page-event", handle_page_event)
        page_runner = web.AppRunner(page)
        await page_runner.setup()
        await web.TCPSite(page_runner, "127.0.0.1", args.page_port).start()
    else:
        client = Client()
        await client.start()
    app = web.Application(client_max_size=1 << 20)
    app.router.add_post("/proxy", handle_poll)
    app.router.add_post("/answer", handle_answer)
    app.router.add_post("/probe", handle_probe)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, args.broker_host, args.broker_port, ssl_context=ctx)
    await site.start()
    broker_port = site._server.sockets[0].getsockname()[1]
    if args.probe_port:
        await web.TCPSite(runner, args.broker_host, args.probe_port, ssl_context=ctx).start()
    # The relay's port is bound at once but listens only after --relay-delay seconds: until
    # then connections to it are refused.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((args.relay_host, args.relay_port))
    relay_port = sock.getsockname()[1]
    record({"event": "ready", "broker": broker_port, "relay": relay_port, "client_addresses": client.addresses})
    print("READY %d" % broker_port, flush=True)
    await asyncio.sleep(args.relay_delay)
    async with websockets.serve(relay_handler, sock=sock, ssl=ctx, max_size=1 << 20):
        record({"event": "relay-listening"})
        await asyncio.sleep(TIME_LIMIT)


parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--size", type=int, default=5 * 1024 * 1024)
parser.add_argument("--clients", type=int, default=1)
parser.add_argument("--next-poll", type=int, default=0)
parser.add_argument("--relay-url", default="")
parser.add_argument("--probe", default="open")
parser.add_argument("--no-open", action="store_true")
parser.add_argument("--relay-delay", type=float, default=0)
parser.add_argument("--close-after", action="store_true")
parser.add_argument("--broker-host", default="127.0.0.1")
parser.add_argument("--broker-port", type=int, default=0)
parser.add_argument("--probe-port", type=int, default=0, help="a second port of the broker")
parser.add_argument("--relay-host", default="127.0.0.1")
parser.add_argument("--relay-port", type=int, default=0)
parser.add_argument("--page-port", type=int, default=0,
                    help="serve a page on this port of 127.0.0.1 whose browser is the client")
args = parser.parse_args()
asyncio.run(main())
