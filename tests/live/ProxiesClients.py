#!/usr/bin/python3
"""Real clients of the live proxy tests, and the servers they reach behind server tunnels.

usage:
  ProxiesClients.py site WWW
      writes a page with two PNG images (index.html, red.png, blue.png) into nginx's folder
  ProxiesClients.py browser PROXY PAGE_URL HELPER_URL PROFILE
      headless Chromium through the HTTP proxy PROXY (HOST:PORT), driven by chromium-driver:
      loads PAGE_URL and checks that its images were loaded; then opens the address-helper
      link HELPER_URL, clicks "Continue" on the confirmation page and on the added page, and
      checks that the site's page came. The first load is tried again until the site answers.
  ProxiesClients.py ws-serve PORT
      a python3-websockets echo server on 127.0.0.1:PORT
  ProxiesClients.py ws-client PROXY HOST
      a WebSocket handshake for http://HOST/ through the HTTP proxy PROXY, then a text frame,
      which must come back
Each client prints "OK ..." lines and one "FAIL: ..." line per finding, and exits 1 if there
was any.
"""
import base64
import hashlib
import os
import signal
import socket
import struct
import sys
import time
import zlib

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def site(www):
    with open(os.path.join(www, "red.png"), "wb") as f:
        f.write(png(40, 30, (200, 0, 0)))
    with open(os.path.join(www, "blue.png"), "wb") as f:
        f.write(png(20, 50, (0, 0, 200)))
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("<!DOCTYPE html>\n<html><head><title>site inside</title></head><body>\n"
                "<h1 id=\"greeting\">hello from the site</h1>\n"
                "<img id=\"red\" src=\"red.png\"> <img id=\"blue\" src=\"/blue.png\">\n</body></html>\n")


def browser(proxy, page_url, helper_url, profile):
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    args = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
            "--user-data-dir=" + profile, "--proxy-server=http://" + proxy,
            # plain http as asked: no attempt at https first
            "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
            # every name goes to the proxy; the browser itself resolves none
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + proxy.rsplit(":", 1)[0]]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    for arg in args:
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    try:
        # the first requests wait for the proxy's tunnels and the site's lease set
        end = time.time() + 120
        while True:
            try:
                driver.get(page_url)
                if driver.title == "site inside":
                    break
            except WebDriverException as e:
                print("retry: " + str(e).splitlines()[0], flush=True)
            if time.time() > end:
                fail("the page never came: title %r" % driver.title)
                return
            time.sleep(2)
        print("OK page " + driver.find_element(By.ID, "greeting").text, flush=True)
        # images complete with the sizes of the PNGs: both came through the proxy
        for image, size in (("red", [40, 30]), ("blue", [20, 50])):
            got = driver.execute_script(
                "const i = document.getElementById(arguments[0]);"
                "return i.complete ? [i.naturalWidth, i.naturalHeight] : null;", image)
            if got != size:
                fail("image %s: %r, expected %r" % (image, got, size))
            else:
                print("OK image %s %dx%d" % (image, size[0], size[1]), flush=True)
        # the address helper: confirmation page, then the added page, then the site
        driver.get(helper_url)
        for page, text in (("confirmation page", "To add host"),
                           ("added page", "added to router's addressbook from helper")):
            body = driver.find_element(By.TAG_NAME, "body").text
            if text not in body:
                fail("no %s: %s" % (page, body[:300]))
                return
            print("OK " + page, flush=True)
            driver.find_element(By.LINK_TEXT, "Continue").click()
        end = time.time() + 60
        while driver.title != "site inside" and time.time() < end:
            time.sleep(1)
            driver.refresh()
        if driver.title != "site inside":
            fail("the helper's name did not reach the site: title %r" % driver.title)
        else:
            print("OK site by the helper's name at " + driver.current_url, flush=True)
    finally:
        driver.quit()


def ws_serve(port):
    import asyncio
    import websockets

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    async def main():
        async with websockets.serve(echo, "127.0.0.1", port):
            await asyncio.Future()

    asyncio.run(main())


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def ws_client(proxy, host):
    h, p = proxy.rsplit(":", 1)
    s = socket.create_connection((h, int(p)), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET http://%s/ HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, host, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        part = s.recv(1)
        if not part:
            break
        head += part
    lines = head.decode("latin-1").split("\r\n")
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    if not lines[0].startswith("HTTP/1.1 101"):
        fail("no switch of protocols: " + head.decode("latin-1")[:300])
        return
    if "sec-websocket-accept: " + accept.lower() not in head.decode("latin-1").lower():
        fail("wrong Sec-WebSocket-Accept: " + head.decode("latin-1"))
    print("OK " + lines[0], flush=True)
    text = b"hello over the websocket"
    mask = os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
    frame = read_exactly(s, 2)
    if len(frame) != 2:
        fail("no frame came back")
        return
    payload = read_exactly(s, frame[1] & 0x7F)
    if frame[0] != 0x81 or payload != text:
        fail("frame %r %r" % (frame, payload))
    else:
        print("OK echo " + payload.decode(), flush=True)


def main():
    # a time-out's SIGTERM ends the browser too (through driver.quit in browser's finally)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    command = sys.argv[1]
    if command == "site":
        site(sys.argv[2])
    elif command == "browser":
        browser(*sys.argv[2:6])
    elif command == "ws-serve":
        ws_serve(int(sys.argv[2]))
    elif command == "ws-client":
        ws_client(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
