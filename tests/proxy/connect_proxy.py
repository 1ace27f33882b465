#!/usr/bin/python3
"""A small HTTP CONNECT proxy on 127.0.0.1 for the tests. Every request is recorded as one JSON
line {"method", "target"} in --record; a CONNECT to a name given with --map NAME=IP goes to that
address (other names are refused with 502), and the tunnel then carries the bytes both ways.
Prints "READY <port>" when listening."""
import argparse
import asyncio
import json


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def handle(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
        writer.close()
        return
    line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
    method, target = (line + ["", ""])[:2]
    with open(args.record, "a") as f:
        f.write(json.dumps({"method": method, "target": target}) + "\n")
    host, _, port = target.rpartition(":")
    if method != "CONNECT" or host not in mapping:
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    try:
        up_reader, up_writer = await asyncio.open_connection(mapping[host], int(port))
    except OSError:
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        writer.close()
        return
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await writer.drain()
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(300)


parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--map", action="append", default=[])
args = parser.parse_args()
mapping = dict(m.split("=", 1) for m in args.map)
asyncio.run(main())
