#!/usr/bin/python3
"""The console of a router of a running local network in headless Chromium (selenium with
chromium-driver), with the page checks of tests/integration/console_browser.py.

The router runs a client tunnel "siteclient" on CLIENT_PORT to a server tunnel "site" of
another router (to the echo server this script starts on ECHO_PORT), and a UDP server tunnel
"usite" (a published destination). The script
  - holds a SAM session (a small line client) whose id holds "&" and "=";
  - keeps a stream open through the client tunnel;
  - follows every link of every page from the status page (command links aside): each answers
    200; tidy on each reports nothing beyond what the pages' fixed texts give;
  - in each language given: every page at 1280 and 800 px wide, screenshots kept, no layout
    finding, no English key shown in a language that translates every key;
  - the page's own buttons: closestream ends the stream, expirelease expires the lease set (the
    next stream looks it up again and it is listed), the registration form gives the name's
    string; each is refused without its token.
Prints one "FAIL: ..." line per finding, "N findings" at the end; exit status 1 with any.

usage: ConsoleLiveBrowser.py CONSOLE_URL SAM_HOST:PORT CLIENT_PORT ECHO_PORT I18N_DIR OUT_DIR LANGUAGES|all
"""
import os
import re
import socket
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
from selenium.webdriver.common.by import By  # noqa: E402

SAM_ID = "live&sam=1"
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


def main():
    base, sam, client_port, echo_port, i18n_dir, out, languages = sys.argv[1:8]
    languages = cb.LANGUAGES if languages == "all" else languages.split(",")
    os.makedirs(out, exist_ok=True)
    started = time.monotonic()
    echo_server(int(echo_port))
    sam_control = sam_session(sam)
    held = stream_through(int(client_port))  # the client tunnel's lease-set lookup and a stream
    if not held:
        fail("no stream through the client tunnel")
    console = Console(base)
    pages = crawl(base)
    names = sorted({urllib.parse.parse_qs(urllib.parse.urlsplit(u).query).get("page", ["status"])[0]
                    for u, _ in pages})
    print("%d pages: %s" % (len(pages), " ".join(names)), flush=True)
    for want in ("local_destination", "sam_session", "tunnels", "transports", "i2p_tunnels", "leasesets"):
        if want not in names:
            fail("no %s page reached by the links" % want)
    listing = [h for u, h in pages if u.endswith("page=sam_sessions")]
    if not listing or "(live&amp;sam=1)</a>" not in listing[0]:
        fail("the SAM sessions page does not show the session's id as text")
    session = [h for u, h in pages if "page=sam_session&" in u]
    if not session or "<b>SAM Session:</b>" not in session[0] or ".b32.i2p</a>" not in session[0]:
        fail("the SAM session's page does not show the session")
    check_tidy(pages)
    work = tempfile.mkdtemp(prefix="zorv-live-browser-")
    driver = cb.make_browser(os.path.join(work, "profile"))
    driver.set_page_load_timeout(20)
    try:
        check_languages(driver, console, pages, languages, i18n_dir, out)
        if held:
            held.close()
        check_buttons(driver, console, int(client_port))
    finally:
        driver.quit()
        sam_control.close()
    print("%d findings in %.1f s; screenshots in %s" % (len(cb.failures), time.monotonic() - started, out))
    sys.exit(1 if cb.failures else 0)


if __name__ == "__main__":
    main()
