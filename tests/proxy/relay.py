"""A WebSocket relay for the proxy's tests, ws or wss (with --cert/--key) on loopback.

The path chooses the behaviour; when a connection ends, one JSON line is appended to the
record file: the request path with its query, the sizes and kinds of the messages received,
and how the connection ended. Prints "READY <port>" when listening.
  /echo        sends every message back as received
  /sink        only receives
  /close/<n>   closes at once with status n
  /text        sends the text message "hello relay" and keeps receiving
  /big/<n>     sends one message of n bytes in 4096-byte fragments; the last fragment goes
               only after a message "go" has arrived from the client
"""
import argparse
import asyncio
import json
import ssl

import websockets


async def handler(ws, path=None):
    path = ws.path
    record = {"path": path, "sizes": [], "binary": [], "end": ""}
    try:
        if path.startswith("/close/"):
            await ws.close(code=int(path.split("/")[2].split("?")[0]), reason="")
            record["end"] = "closed by relay"
            return
        if path.startswith("/text"):
            await ws.send("hello relay")
        if path.startswith("/big/"):
            n = int(path.split("/")[2].split("?")[0])
            go = asyncio.get_running_loop().create_future()

            async def reader():
                async for m in ws:
                    record["sizes"].append(len(m))
                    record["binary"].append(isinstance(m, bytes))
                    if m == b"go" and not go.done():
                        go.set_result(True)

            task = asyncio.create_task(reader())

            async def fragments():
                sent = 0
                while sent < n:
                    size = min(4096, n - sent)
                    if sent + size >= n:
                        await asyncio.wait_for(go, 20)
                    yield bytes([sent // 4096 % 251]) * size
                    sent += size

            await ws.send(fragments())
            await task
            record["end"] = "closed by peer"
            return
        async for m in ws:
            record["sizes"].append(len(m))
            record["binary"].append(isinstance(m, bytes))
            if path.startswith("/echo"):
                await ws.send(m)
        record["end"] = "closed by peer %s" % ws.close_code
    except websockets.ConnectionClosed as e:
        record["end"] = "connection closed %s" % e.code
    except Exception as e:  # noqa: BLE001
        record["end"] = "error %r" % e
    finally:
        with open(args.record, "a") as f:
            f.write(json.dumps(record) + "\n")


async def main():
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None) as server:
        port = list(server.sockets)[0].getsockname()[1]
        print("READY %d" % port, flush=True)
        await asyncio.Event().wait()


parser = argparse.ArgumentParser()
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--record", required=True)
args = parser.parse_args()
asyncio.run(main())
