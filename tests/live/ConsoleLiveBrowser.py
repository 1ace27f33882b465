#!/usr/bin/python3
"""The console of a router of a running local network in headless Chromium (selenium with
chromium-driver), with the page checks of tests/integration/console_browser.py.

The router runs a client tunnel "siteclient" on CLIENT_PORT to a server tunnel "site" of
another router (to the echo server this script starts on ECHO_PORT), a UDP server tunnel
"usite" (a published destination) and a torrents engine whose JSON-RPC server listens on
RPC_PORT of the console's address, serving its web interface from WEB_DIR. The script
  - holds a SAM session (a small line client) whose id holds "&" and "=", and an I2CP session
    (the I2CP client of I2CPLiveClient.py) whose nickname holds quotes and "<";
  - keeps a stream open through the client tunnel;
  - follows every link of every page from the status page (command links aside): each answers
    200; tidy on each reports nothing beyond what the pages' fixed texts give;
  - in each language given: every page at 1280 and 800 px wide, screenshots kept, no layout
    finding, no English key shown in a language that translates every key;
  - the page's own buttons: closestream ends the stream, expirelease expires the lease set (the
    next stream looks it up again and it is listed), the registration form gives the name's
    string; each is refused without its token; the I2CP destination's expire button (token 0)
    is refused;
  - the torrents engine's "Web Panel" link, clicked, opens the web interface, whose script
    answers through the engine's RPC;
  - a SAM client gone while the bridge still holds its socket (a stalled stream): its row is
    listed without an endpoint; SAM clients that disconnect while the SAM session's page is
    being built: every page is whole, and no row shows the endpoint of a client that had gone
    before the page was asked.
Prints one "FAIL: ..." line per finding, "N findings" at the end; exit status 1 with any.

usage: ConsoleLiveBrowser.py CONSOLE_URL SAM_HOST:PORT I2CP_HOST:PORT CLIENT_PORT ECHO_PORT RPC_PORT WEB_DIR
                             I18N_DIR OUT_DIR LANGUAGES|all
"""
import base64
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ beside the imported script
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import console_browser as cb  # noqa: E402
import I2CPLiveClient as i2cp  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SAM_ID = "live&sam=1"
I2CP_NICKNAME = 'live "i2cp" <b>'
# The web interface the torrents engine serves: its script asks the engine's RPC (the session
# id exchange first: a 409 names the id to send) and shows the result in its title.
WEB_INDEX = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>torrents web</title></head>
<body><p>torrents web interface</p>
<script>
async function rpc(body) {
  const headers = {"Content-Type": "application/json"};
  let r = await fetch("../rpc", {method: "POST", headers: headers, body: body});
  if (r.status == 409) {
    headers["X-Transmission-Session-Id"] = r.headers.get("X-Transmission-Session-Id");
    r = await fetch("../rpc", {method: "POST", headers: headers, body: body});
  }
  return r.json();
}
rpc('{"method":"session-get","tag":7}').then(function (j) { document.title = "rpc " + j.result + " " + j.tag; },
                                           function (e) { document.title = "rpc error " + e; });
</script></body></html>
"""
STREAM_HEADS_JS = "return Array.from(document.querySelectorAll('tr:has(th.streamdest) th')).map(e => e.textContent.trim());"


def fail(text):
    cb.fail(text)


class Console:
    def __init__(self, base):
        self.base = base


def echo_server(port):
    """Echoes every connection's bytes until the peer closes."""
    srv = socket.create_server(("127.0.0.1", port))

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv


def sam_session(endpoint):
    host, port = endpoint.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=90)
    f = s.makefile("rwb", buffering=0)

    def ask(line):
        f.write(line.encode() + b"\n")
        return f.readline().decode().strip()

    r = ask("HELLO VERSION MIN=3.0 MAX=3.3")
    if not r.startswith("HELLO REPLY RESULT=OK"):
        sys.exit("FAIL: SAM hello: " + r)
    r = ask("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT inbound.length=1 outbound.length=1" % SAM_ID)
    if not r.startswith("SESSION STATUS RESULT=OK"):
        sys.exit("FAIL: SAM session: " + r)
    return s


def stream_through(port, limit=90):
    """A connection through the client tunnel that the echo server answers; None if none came."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(b"ping\n")
            if s.recv(5) == b"ping\n":
                return s
            s.close()
        except OSError:
            pass
        time.sleep(1)
    return None


def closed_by_peer(s, limit):
    s.settimeout(limit)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""


def crawl(base):
    """Every page reachable by links from the status page, command links aside."""
    origin = urllib.parse.urlsplit(base)
    seen, queue, pages = set(), [base], []
    while queue:
        url = queue.pop(0)
        if url in seen:
            continue
        seen.add(url)
        status, html = fetch(url)
        if status != 200:
            fail("link %s answers %s" % (url, status))
            continue
        pages.append((url, html))
        for href in re.findall(r'href="([^"]*)"', html):
            href = href.replace("&amp;", "&")
            target = urllib.parse.urljoin(url, href)
            parts = urllib.parse.urlsplit(target)
            if parts.scheme != "http" or parts.netloc != origin.netloc or "cmd=" in parts.query:
                continue
            queue.append(target)
    return pages


def check_tidy(pages):
    # the bare "&" between query parameters of links (valid HTML, tidy names it), and the
    # streams table's body, written as the page is specified even when there is no stream
    ampersand = re.compile(r'Warning: (unescaped & or unknown entity "&\w+"|trimming empty <tbody>)')
    for url, html in pages:
        r = subprocess.run(["tidy", "-q", "-e", "-utf8"], input=html.encode("utf-8"), capture_output=True, timeout=30)
        for line in r.stderr.decode("utf-8", "replace").splitlines():
            if line.strip() and not ampersand.search(line):
                fail("tidy on %s: %s" % (url, line))


def check_languages(driver, console, pages, languages, i18n_dir, out):
    for language in languages:
        cb.select_language(driver, console, language)
        pairs = cb.translations(i18n_dir, language) if language != "english" else []
        full = len(pairs) == cb.KEY_COUNT
        untranslated = {cb.visible_form(k) for k, v in pairs
                        if "%" not in k and cb.visible_form(k) != cb.visible_form(v)} if full else set()
        for index, (url, _) in enumerate(pages):
            query = urllib.parse.urlsplit(url).query
            name = "%02d-%s" % (index, urllib.parse.parse_qs(query).get("page", ["status"])[0])
            for width in cb.WIDTHS:
                shot = os.path.join(out, "%s-%s-%d.png" % (language, name, width))
                for finding in cb.shoot(driver, url, width, shot):
                    where = "%s %s at %d px: %s" % (language, query or "status", width, finding)
                    # the content box scrolls (overflow: auto in the built-in style sheet): a
                    # list line of a long name and a whole address is wider than it in some
                    # languages, reachable by scrolling; shown, not counted
                    if finding.startswith("content cut off in DIV.content:"):
                        print("NOTE: " + where, flush=True)
                    else:
                        fail(where)
            if language == "hebrew" and 'dir="rtl"' not in driver.page_source:
                fail("hebrew %s without dir=\"rtl\"" % query)
            # the streams table's column heads stay in English, as the page is specified
            heads = set(driver.execute_script(STREAM_HEADS_JS))
            for text in driver.execute_script(cb.VISIBLE_TEXTS_JS):
                if text in heads:
                    continue
                if text in untranslated or text.rstrip(":") in untranslated:
                    fail("%s %s shows the English key \"%s\"" % (language, query or "status", text))
        print("%s done" % language, flush=True)
    cb.select_language(driver, console, "english")


def destination_page(driver, console, name):
    """The local destination page of the tunnel with that name, from the I2P tunnels page."""
    driver.get(console.base + "?page=i2p_tunnels")
    for a in driver.find_elements(By.CSS_SELECTOR, "a[href*='page=local_destination']"):
        if a.text.strip().startswith(name + " ") or a.text.strip() == name:
            return a.get_attribute("href")
    fail("no %s on the I2P tunnels page" % name)
    return None


def command_link(driver, url, cmd):
    driver.get(url)
    links = [a for a in driver.find_elements(By.CSS_SELECTOR, "a[href*='cmd=%s&']" % cmd)]
    return links[0] if links else None


def click(driver, element):
    """A button of the page, clicked; one in a closed slide is clicked as the slide's opener would."""
    driver.execute_script("arguments[0].click();", element)
    time.sleep(0.5)


def refused_without_token(driver, href, what):
    driver.get(re.sub(r"&token=[^&]*", "", href))
    if "Invalid token" not in driver.page_source:
        fail("%s without its token: not refused" % what)


def check_buttons(driver, console, client_port):
    client = destination_page(driver, console, "siteclient")
    site = destination_page(driver, console, "usite")
    if not client or not site:
        return
    # closestream: the open stream through the client tunnel ends
    held = stream_through(client_port)
    if not held:
        fail("no stream through the client tunnel")
        return
    link = command_link(driver, client, "closestream")
    if not link:
        fail("closestream: no button on the client tunnel's page")
    else:
        href = link.get_attribute("href")
        refused_without_token(driver, href, "closestream")
        if closed_by_peer(held, 2):
            fail("closestream refused, but the stream ended")
        click(driver, command_link(driver, client, "closestream"))
        if not closed_by_peer(held, 20):
            fail("closestream: the stream did not end")
    held.close()
    # expirelease: the remote lease set goes, and the next stream looks it up again
    link = command_link(driver, client, "expirelease")
    if not link:
        fail("expirelease: no button on the client tunnel's page")
    else:
        href = link.get_attribute("href")
        lease = re.search(r"lease=([a-z2-7]+)", href).group(1)
        refused_without_token(driver, href, "expirelease")
        # the lease set's row is its button (the address itself shows in other tables too)
        listed = lambda: "lease=" + lease in driver.page_source  # noqa: E731
        driver.get(client)
        if not listed():
            fail("expirelease refused, but the lease set went")
        # the lease set stays listed, expired: the next stream looks it up again
        click(driver, command_link(driver, client, "expirelease"))
        if "LeaseSet expiration time updated" not in driver.page_source:
            fail("expirelease: no \"LeaseSet expiration time updated\" on the reply page")
        again = stream_through(client_port)
        if not again:
            fail("expirelease: no stream after the lease set went")
        else:
            again.close()
            driver.get(client)
            if not listed():
                fail("expirelease: the lease set was not looked up again")
    # the registration form of the server tunnel's destination
    driver.get(site)
    forms = driver.find_elements(By.XPATH, "//form[input[@name='cmd' and @value='get_reg_string']]")
    if not forms:
        fail("no registration form on the UDP server tunnel's page")
        return
    token = forms[0].find_element(By.NAME, "token").get_attribute("value")
    b32 = forms[0].find_element(By.NAME, "b32").get_attribute("value")
    action = forms[0].get_attribute("action")
    driver.get(action + "?cmd=get_reg_string&b32=%s&name=site.i2p" % b32)
    if "Invalid token" not in driver.page_source:
        fail("registration form without its token: not refused")
    driver.get(site)
    form = driver.find_element(By.XPATH, "//form[input[@name='cmd' and @value='get_reg_string']]")
    # the form sits in a closed slide: the field is filled as the opened slide would take it
    driver.execute_script("arguments[0].querySelector('input[name=name]').value='site.i2p';arguments[0].submit();", form)
    time.sleep(1)
    if not re.search(r"site\.i2p=[A-Za-z0-9~-]+=*#!(date=\d+#)?sig=", driver.page_source):
        fail("registration form: no registration string for site.i2p (token %s)" % token)


def i2cp_session(endpoint):
    """An I2CP session with 1-hop tunnels and the nickname I2CP_NICKNAME; None if refused."""
    session = i2cp.Session(endpoint)
    reply = session.create(dict(i2cp.POOL, **{"inbound.nickname": I2CP_NICKNAME}))
    if session.sid is None:
        fail("I2CP session: not created (%r)" % reply)
        return None
    return session


def remote_lease_set(base, name):
    """The hash (Base32) of the first remote lease set on the page of the tunnel with that name."""
    _, html = fetch(base + "?page=i2p_tunnels")
    m = re.search(r'href="([^"]*page=local_destination[^"]*)">%s</a>' % re.escape(name), html)
    if not m:
        return None
    _, page = fetch(urllib.parse.urljoin(base, m.group(1).replace("&amp;", "&")))
    m = re.search(r"cmd=expirelease&(?:amp;)?b32=[a-z2-7]+&(?:amp;)?lease=([a-z2-7]{52})", page)
    return m.group(1) if m else None


def i2cp_remote(session, lease, limit=60):
    """A HostLookup of that hash through the I2CP session: afterwards its destination holds the
    lease set (a remote one on its page). True once found."""
    key = base64.b32decode(lease.upper() + "====")
    deadline = time.monotonic() + limit
    rid = 1
    while time.monotonic() < deadline:
        p = session.host_lookup(session.sid, rid, 0, key, 30)
        if p is not None and len(p) > 7 and p[6] == 0:
            return True
        rid += 1
        time.sleep(2)
    return False


def check_i2cp(pages, session):
    """The I2CP session in the list, with its nickname as text, and its page's expire button
    (it carries token 0) refused."""
    listing = [h for u, h in pages if u.endswith("page=local_destinations")]
    wanted = '?page=i2cp_local_destination&i2cp_id=%d">[ live &quot;i2cp&quot; &lt;b&gt; ]</a> &#8660; %s' % (
        session.sid, i2cp.b32(session.dest.ident))
    if not listing or wanted not in listing[0]:
        fail("the local destinations page does not list the I2CP session %d with its nickname as text" % session.sid)
    page = [(u, h) for u, h in pages if "page=i2cp_local_destination&" in u]
    if not page or "<b>I2CP Local Destination:</b>" not in page[0][1]:
        fail("the I2CP session's page was not reached or does not show it")
        return
    url, html = page[0]
    m = re.search(r'href="([^"]*cmd=expirelease[^"]*)"', html)
    if not m:
        fail("no expire button on the I2CP session's page")
        return
    href = m.group(1).replace("&amp;", "&")
    if not re.search(r"[?&]token=0(&|$)", href):
        fail("the I2CP session's expire button carries a token: %s" % href)
    status, reply = fetch(urllib.parse.urljoin(url, href))
    if "Invalid token" not in reply:
        fail("the I2CP session's expire button (token 0) was not refused: %s %s" % (status, reply[:200]))


def check_web_panel(driver, console, rpc_port):
    """The torrents engine's "Web Panel" link of the I2P tunnels page, clicked as a person does:
    a new window with the web interface, which reaches the engine's RPC."""
    driver.get(console.base + "?page=i2p_tunnels")
    links = driver.find_elements(By.PARTIAL_LINK_TEXT, "Web Panel")
    if len(links) != 1:
        fail("the I2P tunnels page has %d Web Panel links, not 1" % len(links))
        return
    main_window = driver.current_window_handle
    before = set(driver.window_handles)
    links[0].click()
    try:
        cb.WebDriverWait(driver, 20).until(lambda d: len(set(d.window_handles) - before) == 1)
    except cb.TimeoutException:
        fail("Web Panel: no new window")
        return
    driver.switch_to.window((set(driver.window_handles) - before).pop())
    try:
        want = "http://%s:%d/web/" % (urllib.parse.urlsplit(console.base).hostname, rpc_port)
        try:
            cb.WebDriverWait(driver, 30).until(lambda d: d.title.startswith("rpc "))
        except cb.TimeoutException:
            pass
        if driver.current_url != want:
            fail("Web Panel opened %s, not %s" % (driver.current_url, want))
        if "torrents web interface" not in driver.page_source:
            fail("Web Panel: the web interface's page did not come")
        if driver.title != "rpc success 7":
            fail("Web Panel: the web interface did not reach the RPC (title \"%s\")" % driver.title)
    finally:
        driver.close()
        driver.switch_to.window(main_window)


def sam_acceptor(endpoint):
    """A SAM connection waiting in STREAM ACCEPT on the session; None if refused."""
    host, port = endpoint.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=20)
    f = s.makefile("rwb", buffering=0)
    f.write(b"HELLO VERSION MIN=3.0 MAX=3.3\n")
    if not f.readline().startswith(b"HELLO REPLY RESULT=OK"):
        f.close()
        s.close()
        return None
    f.write(("STREAM ACCEPT ID=%s SILENT=false\n" % SAM_ID).encode())
    ok = f.readline().startswith(b"STREAM STATUS RESULT=OK")
    f.close()  # the socket closes only once its file is closed too
    if not ok:
        s.close()
        return None
    return s


def reset(s):
    """Closes with a reset: the peer's socket is gone at once."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def check_gone_stream_row(sam, session_url, target):
    """A SAM client in data mode on a stream nobody answers (to the I2CP session's destination,
    whose client never acknowledges): once 64 KiB wait unsent the bridge reads no more from the
    client. Reset then, the client's socket is still listed, and its row has no endpoint."""
    host, port = sam.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=60)
    f = s.makefile("rwb", buffering=0)
    f.write(b"HELLO VERSION MIN=3.0 MAX=3.3\n")
    f.readline()
    f.write(("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false\n" % (SAM_ID, target)).encode())
    r = f.readline().decode().strip()
    if not r.startswith("STREAM STATUS RESULT=OK"):
        fail("SAM: STREAM CONNECT to the I2CP destination: %s" % r)
        f.close()
        s.close()
        return
    ours = "127.0.0.1:%d]" % s.getsockname()[1]
    s.sendall(bytes(96 * 1024))
    time.sleep(1)
    _, html = fetch(session_url)
    if "stream [" + ours not in html:
        fail("SAM: the stalled stream's client is not listed with its endpoint %s" % ours[:-1])
    f.close()  # the socket closes only once its file is closed too
    reset(s)
    time.sleep(0.2)
    _, html = fetch(session_url)
    if ours in html:
        fail("SAM: the page shows the endpoint %s of a client that has gone" % ours[:-1])
    if '<div class="listitem">stream</div>' not in html:
        fail("SAM: the gone client's socket is not listed as a stream without an endpoint")


# A client whose reset came this long before a page was asked has gone for that page (the
# reset is handled on loopback before close returns; this is room for a loaded machine).
GONE_MARGIN = 0.01


def check_sam_disconnects(sam, session_url, rounds=6, clients=8):
    """SAM clients waiting in STREAM ACCEPT are reset one by one while the session's page is
    asked again and again: every page is whole, and a client gone before its page was asked
    is never shown with its endpoint (its row, when still listed, has none)."""
    pages = without = 0
    for round_ in range(rounds):
        conns = [c for c in (sam_acceptor(sam) for _ in range(clients)) if c]
        if len(conns) != clients:
            fail("SAM: %d of %d acceptors taken" % (len(conns), clients))
            for c in conns:
                c.close()
            return
        ports = [c.getsockname()[1] for c in conns]
        status, html = fetch(session_url)
        for p in ports:
            if "acceptor [127.0.0.1:%d]" % p not in html:
                fail("SAM: the waiting acceptor 127.0.0.1:%d is not listed with its endpoint" % p)
        gone = {}
        seen = []
        stop = threading.Event()

        def ask():
            while not stop.is_set():
                asked = time.monotonic()
                seen.append((asked, fetch(session_url)))

        asker = threading.Thread(target=ask)
        asker.start()
        for c, p in zip(conns, ports):
            time.sleep(0.01)
            reset(c)
            gone[p] = time.monotonic()
        time.sleep(0.2)
        stop.set()
        asker.join()
        for asked, (status, html) in seen:
            pages += 1
            if status != 200 or "<b>Streams:</b>" not in html or not html.rstrip().endswith("</html>"):
                fail("SAM: a page asked while clients went is not whole (%s)" % status)
                continue
            without += len(re.findall(r'<div class="listitem">acceptor</div>', html))
            for p, at in gone.items():
                if at + GONE_MARGIN < asked and "127.0.0.1:%d]" % p in html:
                    fail("SAM: the page shows the endpoint 127.0.0.1:%d of a client gone %.3f s before"
                         % (p, asked - at))
        status, html = fetch(session_url)
        for p in ports:
            if "127.0.0.1:%d]" % p in html:
                fail("SAM: the gone client 127.0.0.1:%d is still listed with its endpoint" % p)
    print("SAM disconnects: %d pages while clients went, %d rows without an endpoint" % (pages, without),
          flush=True)


def main():
    base, sam, i2cp_endpoint, client_port, echo_port, rpc_port, web_dir, i18n_dir, out, languages = sys.argv[1:11]
    # a list marked "+" also runs the page buttons, the web panel and the SAM disconnect checks,
    # which need one network, not one per group of languages
    buttons = languages.startswith("+")
    languages = languages.lstrip("+")
    languages = cb.LANGUAGES if languages == "all" else languages.split(",")
    os.makedirs(out, exist_ok=True)
    os.makedirs(web_dir, exist_ok=True)
    with open(os.path.join(web_dir, "index.html"), "w") as f:
        f.write(WEB_INDEX)
    started = time.monotonic()
    echo_server(int(echo_port))
    sam_control = sam_session(sam)
    i2cp_control = i2cp_session(i2cp_endpoint)
    held = stream_through(int(client_port))  # the client tunnel's lease-set lookup and a stream
    if not held:
        fail("no stream through the client tunnel")
    if i2cp_control and not i2cp_control.wait_leaseset(60):
        fail("I2CP session: no lease set asked for within 60 s")
    # a remote lease set for the I2CP destination's page (and its expire button): the site's
    site = remote_lease_set(base, "siteclient")
    if not site:
        fail("no remote lease set on the client tunnel's page")
    elif i2cp_control and not i2cp_remote(i2cp_control, site):
        fail("I2CP session: the site's lease set was not found by a HostLookup")
    console = Console(base)
    pages = crawl(base)
    names = sorted({urllib.parse.parse_qs(urllib.parse.urlsplit(u).query).get("page", ["status"])[0]
                    for u, _ in pages})
    print("%d pages: %s" % (len(pages), " ".join(names)), flush=True)
    for want in ("local_destination", "i2cp_local_destination", "sam_session", "tunnels", "transports",
                 "i2p_tunnels", "leasesets"):
        if want not in names:
            fail("no %s page reached by the links" % want)
    listing = [h for u, h in pages if u.endswith("page=sam_sessions")]
    if not listing or "(live&amp;sam=1)</a>" not in listing[0]:
        fail("the SAM sessions page does not show the session's id as text")
    session = [(u, h) for u, h in pages if "page=sam_session&" in u]
    if not session or "<b>SAM Session:</b>" not in session[0][1] or ".b32.i2p</a>" not in session[0][1]:
        fail("the SAM session's page does not show the session")
    tunnels = [h for u, h in pages if u.endswith("page=i2p_tunnels")]
    if not tunnels or not re.search(r'<b>Torrents:</b>.*>tor</a> &#8656; [a-z2-7]{52}\.b32\.i2p<a href=', tunnels[0], re.S):
        fail("the I2P tunnels page does not list the torrents engine \"tor\" with its web panel link")
    if i2cp_control:
        check_i2cp(pages, i2cp_control)
    check_tidy(pages)
    work = tempfile.mkdtemp(prefix="zorv-live-browser-")
    driver = cb.make_browser(os.path.join(work, "profile"))
    driver.set_page_load_timeout(20)
    try:
        check_languages(driver, console, pages, languages, i18n_dir, out)
        if held:
            held.close()
        if buttons:
            check_buttons(driver, console, int(client_port))
            check_web_panel(driver, console, int(rpc_port))
        if buttons and session:
            if i2cp_control:
                check_gone_stream_row(sam, session[0][0], i2cp.b32(i2cp_control.dest.ident))
            check_sam_disconnects(sam, session[0][0])
    finally:
        driver.quit()
        sam_control.close()
        if i2cp_control:
            i2cp_control.c.s.close()
    print("%d findings in %.1f s; screenshots in %s" % (len(cb.failures), time.monotonic() - started, out))
    sys.exit(1 if cb.failures else 0)


if __name__ == "__main__":
    main()
