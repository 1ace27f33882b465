"""A fake broker for the proxy's tests: HTTPS on loopback with the test's certificate.

The first path segment chooses the behaviour; every request body is written to the record
folder as <n>-<last segment>.body. Prints "READY <port>" when listening.
  /echo/proxy      a "client match" reply whose Offer is the poll body received
  /echo/answer     {"Status":"success"}
  /status/<code>/* an empty reply with that status (302 with a Location header)
  /stall/<secs>/*  waits before sending its headers
  /size/<n>/*      a 200 reply whose body is exactly n bytes
  /reply/*         the body of the file <record>/reply.json
"""
import argparse
import asyncio
import json
import os
import ssl

from aiohttp import web

counter = 0


async def handle(request):
    global counter
    body = await request.read()
    counter += 1
    last = request.path.rstrip("/").split("/")[-1]
    with open(os.path.join(args.record, "%d-%s.body" % (counter, last)), "wb") as f:
        f.write(body)
    parts = [p for p in request.path.split("/") if p]
    kind = parts[0] if parts else ""
    if kind == "echo":
        if last == "answer":
            return web.Response(body=b'{"Status":"success"}')
        reply = {"Status": "client match", "Offer": body.decode("utf-8"), "NAT": "", "NextPoll": 0,
                 "RelayURL": ""}
        return web.Response(body=json.dumps(reply).encode())
    if kind == "status":
        code = int(parts[1])
        headers = {"Location": "https://localhost/elsewhere"} if code in (301, 302, 307, 308) else {}
        return web.Response(status=code, headers=headers)
    if kind == "stall":
        await asyncio.sleep(float(parts[1]))
        return web.Response(body=b'{"Status":"no match"}')
    if kind == "size":
        n = int(parts[1])
        return web.Response(body=b"x" * n)
    if kind == "reply":
        with open(os.path.join(args.record, "reply.json"), "rb") as f:
            return web.Response(body=f.read())
    return web.Response(status=404)


async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    app = web.Application(client_max_size=1 << 20)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    await asyncio.Event().wait()


parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--record", required=True)
args = parser.parse_args()
asyncio.run(main())
