#!/usr/bin/python3
"""The torrents engine of a real router driven through its RPC server by Transmission's own
clients: transmission-remote 3.00 and Transmission's web client (Debian's transmission-common)
in headless Chromium through chromium-driver and selenium.

Starts ferrowyn offline in a temporary data directory with the README's torrents section (its
port replaced by a free one, its directory by a temporary one) and checks:
  - remote: the README's `transmission-remote 127.0.0.1:PORT -l`; a torrent made with
    transmission-create whose files lie in the directory is added, listed complete (Done 100%,
    Ratio 1.0), shown, stopped and started; a magnet is added; a metainfo of more than 2 MiB,
    which libcurl sends with "Expect: 100-continue", gets "100 Continue" and is added;
    `-t1 -rad` removes the torrent and its files from disk;
  - web (when the web client and chromium-driver are installed): the page lists the torrents
    without help; its "Open Torrent" dialog adds a magnet; its toolbar pauses, starts and
    removes a torrent (each effect read back through the RPC); a screenshot is kept;
  - cross-site: a page of another loopback port posts torrent-add as a form, as text/plain and
    with fetch (a simple one and one that asks for a preflight): nothing is added.
Prints one "FAIL: ..." line per finding and "N findings" at the end; exits 1 if there was any.

usage: torrents_router.py FERROWYN_BINARY README OUTPUT_DIR [all|remote|web]
"""
import base64
import ctypes
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
from torrents_tracker import bencode  # noqa: E402  (the live tests' tracker)

WEB_CLIENT = "/usr/share/transmission/web"
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_section(readme, port, torrents_dir):
    """The README's torrents section with rpcport, as a user copies it; and its -l command."""
    text = open(readme, encoding="utf-8").read()
    block = re.search(r"\n( +\[torrents\]\n(?: +[^\n]+\n)*? +rpcport = 9091\n(?: +[^\n]+\n)*)", text)
    command = re.search(r"`(transmission-remote 127\.0\.0\.1:9091 -l)`", text)
    if not block or not command:
        sys.exit("FAIL: the README has no torrents section with rpcport = 9091 and no -l example")
    lines = [line.strip() for line in block.group(1).splitlines()]
    section = "\n".join(lines).replace("9091", str(port)).replace("/var/lib/zorv/torrents", torrents_dir)
    return section + "\n", command.group(1).replace("9091", str(port)).split()


class Router:
    """ferrowyn offline in its own data directory with the README's torrents section."""

    def __init__(self, binary, work, readme):
        self.binary, self.work = binary, work
        self.port = free_port()
        self.torrents_dir = os.path.join(work, "torrents-files")
        os.makedirs(self.torrents_dir)
        self.data = os.path.join(work, "data")
        os.makedirs(self.data)
        section, self.readme_command = readme_section(readme, self.port, self.torrents_dir)
        self.tunconf = os.path.join(work, "tunnels.conf")
        with open(self.tunconf, "w") as f:
            f.write(section)
        self.conf = os.path.join(work, "test.conf")
        with open(self.conf, "w") as f:
            f.write("loglevel = debug\naddress4 = 127.0.0.1\nhost = 127.0.0.1\ntunconf = %s\n"
                    "[http]\nenabled = false\n[httpproxy]\nenabled = false\n[socksproxy]\nenabled = false\n"
                    "[sam]\nenabled = false\n[reseed]\nurls =\nyggurls =\n[nettime]\nenabled = false\n"
                    "[upnp]\nenabled = false\n" % self.tunconf)
        self.proc = None
        self.base = "http://127.0.0.1:%d/transmission/" % self.port

    def start(self):
        self.log_path = os.path.join(self.work, "stdout")
        log = open(self.log_path, "w")

        def die_with_parent():
            ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        self.proc = subprocess.Popen([self.binary, "--datadir=" + self.data, "--conf=" + self.conf], stdout=log,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(urllib.request.Request(self.base + "rpc", data=b"{}"), timeout=2)
            except urllib.error.HTTPError as e:
                if e.code == 409:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        fail("no torrents RPC server on port %d:\n%s" % (self.port, self.log()[-4000:]))
        raise SystemExit(1)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Rpc:
    """JSON-RPC posts with the session-id handshake, as a client of our own."""

    def __init__(self, url):
        self.url, self.session = url, ""

    def call(self, method, **arguments):
        body = json.dumps({"method": method, "arguments": arguments}).encode()
        for _ in range(2):
            request = urllib.request.Request(self.url, data=body, headers={
                "X-Transmission-Session-Id": self.session, "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=15) as r:
                    return json.loads(r.read())
            except urllib.error.HTTPError as e:
                if e.code != 409:
                    raise
                self.session = e.headers["X-Transmission-Session-Id"]
        raise RuntimeError("no session id")

    def torrents(self, *fields):
        return self.call("torrent-get", fields=["id", "name", "hashString"] + list(fields))["arguments"]["torrents"]


def remote(router, *args, limit=30):
    r = subprocess.run(["transmission-remote", "127.0.0.1:%d" % router.port] + list(args), capture_output=True,
                       timeout=limit)
    return r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def expect_in(out, texts, what):
    for t in texts:
        if t not in out:
            fail("%s: no \"%s\" in:\n%s" % (what, t, out[-3000:]))


def make_album(work, router):
    """Three files in sub-directories made into a torrent with transmission-create; the files
    are copied into the engine's directory, so the torrent is complete there."""
    src = os.path.join(work, "src", "album")
    rng = random.Random(5)
    for rel, size in (("one/a.bin", 300000), ("two/deep/b.bin", 200001), ("c.txt", 1234)):
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)))
    torrent = os.path.join(work, "album.torrent")
    subprocess.run(["transmission-create", "-s", "32", "-o", torrent, src], check=True, capture_output=True,
                   timeout=60)
    shutil.copytree(src, os.path.join(router.torrents_dir, "album"))
    return torrent


def check_remote(router, rpc, work):
    out = subprocess.run(router.readme_command, capture_output=True, timeout=30).stdout.decode()
    expect_in(out, ["Sum:"], "the README's " + " ".join(router.readme_command))

    album = make_album(work, router)
    expect_in(remote(router, "-a", album), ['responded: "success"'], "-a album.torrent")
    # complete, nothing up or down: the ratio is 1.0 (the engine finds the files complete on its
    # disk thread, just after the add)
    listing = wait_for('-l: the album is not shown "100%"', lambda: (lambda out: out if "100%" in out else None)(
        remote(router, "-l"))) or ""
    expect_in(listing, ["100%", "1.0", "Idle", "album"], "-l")
    info = remote(router, "-t1", "-i")
    expect_in(info, ["Name: album", "Percent Done: 100%"], "-t1 -i")
    expect_in(remote(router, "-t1", "-f"), ["album (3 files)", "two/deep/b.bin"], "-t1 -f")
    expect_in(remote(router, "-t1", "-S"), ['responded: "success"'], "-t1 -S")
    if rpc.torrents("status")[0]["status"] != 0:
        fail("-t1 -S: torrent 1 is not stopped")
    expect_in(remote(router, "-t1", "-s"), ['responded: "success"'], "-t1 -s")
    if rpc.torrents("status")[0]["status"] == 0:
        fail("-t1 -s: torrent 1 is still stopped")
    magnet = "magnet:?xt=urn:btih:" + hashlib.sha1(b"magnet row").hexdigest() + "&dn=mag"
    expect_in(remote(router, "-a", magnet), ['responded: "success"'], "-a magnet")

    # 105,000 pieces: a metainfo of 2.1 MB, 2.8 MB in base64, which libcurl sends after an
    # "Expect: 100-continue" and a one-second wait unless the server answers "100 Continue"
    pieces = 105000
    info_dict = {"name": "big.bin", "piece length": 16384, "length": pieces * 16384,
                 "pieces": random.Random(1).randbytes(20 * pieces)}
    big = os.path.join(work, "big.torrent")
    with open(big, "wb") as f:
        f.write(bencode({"info": info_dict}))
    started = time.monotonic()
    out = remote(router, "--debug", "-a", big, limit=60)
    seconds = time.monotonic() - started
    expect_in(out, ["Expect: 100-continue", "< HTTP/1.1 100 Continue", '"result":"success"'], "2 MiB add")
    print("2 MiB metainfo (%d bytes) added in %.2f s" % (os.path.getsize(big), seconds), flush=True)
    names = [t["name"] for t in rpc.torrents()]
    if names != ["album", "mag", "big.bin"]:
        fail("after the adds the engine lists %s" % names)

    expect_in(remote(router, "-t1", "-rad"), ['responded: "success"'], "-t1 -rad")
    # the disk thread deletes the files after the reply
    wait_for("-t1 -rad left %s in the torrents directory" % sorted(os.listdir(router.torrents_dir)),
             lambda: not any(n.startswith("album") for n in os.listdir(router.torrents_dir)))
    expect_in(remote(router, "-t3", "-r"), ['responded: "success"'], "-t3 -r")
    if [t["name"] for t in rpc.torrents()] != ["mag"]:
        fail("after the removals the engine lists %s" % [t["name"] for t in rpc.torrents()])


def make_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    args = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
            "--user-data-dir=" + profile,
            # nothing but loopback: names resolve to nothing, other addresses go to a closed port
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=127.0.0.1:9"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    for arg in args:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)


def quit_browser(driver, limit=15):
    """Ends the browser; a quit that hangs (a busy machine, a page still loading) is cut short
    by killing the driver and the browsers it started, so the run keeps its own time bound."""
    import threading
    t = threading.Thread(target=driver.quit, daemon=True)
    t.start()
    t.join(limit)
    if t.is_alive():
        print("browser did not quit within %d s: killed" % limit, flush=True)
        proc = getattr(driver.service, "process", None)
        if proc:
            try:
                for child in subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True,
                                            text=True).stdout.split():
                    os.kill(int(child), signal.SIGKILL)
                proc.kill()
            except OSError:
                pass


def wait_for(what, condition, limit=15):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    fail(what)
    return None


def rows(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#torrent_list li.torrent .torrent_name'))"
        ".map(e => e.textContent)")


def click_row(driver, name):
    from selenium.webdriver.common.by import By
    for e in driver.find_elements(By.CSS_SELECTOR, "#torrent_list li.torrent"):
        if e.find_element(By.CSS_SELECTOR, ".torrent_name").text == name:
            e.click()
            return True
    fail("no row %s to click" % name)
    return False


def status_of(rpc, name):
    for t in rpc.torrents("status"):
        if t["name"] == name:
            return t["status"]
    return None


def check_web(router, rpc, driver, out):
    from selenium.webdriver.common.by import By
    web = os.path.join(router.data, "torrents", "web")
    shutil.rmtree(web, ignore_errors=True)
    shutil.copytree(WEB_CLIENT, web)
    before = sorted(t["name"] for t in rpc.torrents())
    driver.get(router.base + "web/")
    # the page's own first requests draw the list; nothing is called by hand
    if wait_for("web client: the list shows %s only when its refresh is called by hand" % before,
                lambda: sorted(rows(driver)) == before) is None:
        for entry in driver.get_log("browser"):
            print("browser: %s" % entry, flush=True)
    driver.save_screenshot(os.path.join(out, "torrents-web-list.png"))

    magnet = "magnet:?xt=urn:btih:" + hashlib.sha1(b"web dialog").hexdigest() + "&dn=fromweb"
    driver.find_element(By.ID, "toolbar-open").click()
    wait_for("web client: no upload dialog", lambda: driver.find_element(By.ID, "torrent_upload_url").is_displayed())
    driver.find_element(By.ID, "torrent_upload_url").send_keys(magnet)
    driver.find_element(By.ID, "upload_confirm_button").click()
    wait_for("web client: the magnet from the dialog is not in the engine",
             lambda: "fromweb" in [t["name"] for t in rpc.torrents()])
    wait_for("web client: the magnet from the dialog is not listed", lambda: "fromweb" in rows(driver))

    if click_row(driver, "fromweb"):
        driver.find_element(By.ID, "toolbar-pause").click()
        wait_for("web client: pause did not stop the torrent", lambda: status_of(rpc, "fromweb") == 0)
        driver.find_element(By.ID, "toolbar-start").click()
        wait_for("web client: start did not start the torrent", lambda: status_of(rpc, "fromweb") not in (0, None))
        driver.save_screenshot(os.path.join(out, "torrents-web-started.png"))
        driver.find_element(By.ID, "toolbar-remove").click()
        wait_for("web client: no remove confirmation",
                 lambda: driver.find_element(By.ID, "dialog_confirm_button").is_displayed())
        driver.find_element(By.ID, "dialog_confirm_button").click()
        wait_for("web client: remove left the torrent in the engine",
                 lambda: "fromweb" not in [t["name"] for t in rpc.torrents()])
        wait_for("web client: the removed torrent is still listed", lambda: "fromweb" not in rows(driver))
    driver.save_screenshot(os.path.join(out, "torrents-web-removed.png"))


CROSS_SITE_PAGE = """<!doctype html><html><body>
<iframe name="sink1"></iframe><iframe name="sink2"></iframe>
<form id="f1" method="post" action="%(rpc)s" target="sink1">
<input type="hidden" name='{"method":"torrent-add","arguments":{"filename":"magnet:?xt=urn:btih:%(h1)s"}}' value="">
</form>
<form id="f2" method="post" action="%(rpc)s" target="sink2" enctype="text/plain">
<input type="hidden" name='{"method":"torrent-add","arguments":{"filename":"magnet:?xt=urn:btih:%(h2)s","x":"' value='"}}'>
</form>
<script>
const body = h => JSON.stringify({method: "torrent-add", arguments: {filename: "magnet:?xt=urn:btih:" + h}});
document.getElementById("f1").submit();
document.getElementById("f2").submit();
Promise.allSettled([
  fetch("%(rpc)s", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: body("%(h3)s")}),
  fetch("%(rpc)s", {method: "POST", headers: {"Content-Type": "application/json",
                                              "X-Transmission-Session-Id": "guess"}, body: body("%(h4)s")}),
]).then(r => { document.title = "sent " + r.map(x => x.status).join(","); });
</script></body></html>"""


def check_cross_site(router, rpc, driver):
    hashes = [hashlib.sha1(b"cross %d" % i).hexdigest() for i in range(4)]
    page = (CROSS_SITE_PAGE % {"rpc": router.base + "rpc", "h1": hashes[0], "h2": hashes[1], "h3": hashes[2],
                               "h4": hashes[3]}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = 5  # a connection the browser keeps open without a request must not hold the server

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        before = sorted(t["hashString"] for t in rpc.torrents())
        driver.get("http://127.0.0.1:%d/" % server.server_address[1])
        wait_for("cross-site page: its fetches did not settle", lambda: driver.title.startswith("sent "))
        time.sleep(1)  # the two form posts go on in their frames
        after = sorted(t["hashString"] for t in rpc.torrents())
        if after != before:
            fail("a page of another origin changed the torrents: %s -> %s" % (before, after))
        print("cross-site page: %s, torrents unchanged: %s" % (driver.title, after == before), flush=True)
    finally:
        server.shutdown()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, readme, out = sys.argv[1], sys.argv[2], sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "all"
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zorv-torrents-router-")
    router = Router(binary, work, readme)
    driver = None
    started = time.monotonic()
    try:
        router.start()
        rpc = Rpc(router.base + "rpc")
        check_remote(router, rpc, work)
        if mode in ("all", "web"):
            if not os.path.isfile(os.path.join(WEB_CLIENT, "index.html")) or not os.path.exists("/usr/bin/chromedriver"):
                print("web rows skipped: transmission-common's web client or chromium-driver is missing")
            else:
                driver = make_browser(os.path.join(work, "profile"))
                driver.set_page_load_timeout(20)
                check_web(router, rpc, driver, out)
                check_cross_site(router, rpc, driver)
    finally:
        if driver:
            quit_browser(driver)
        router.stop()
        if failures:
            print("router log kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d findings in %.1f s" % (len(failures), time.monotonic() - started))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
