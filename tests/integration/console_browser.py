#!/usr/bin/python3
"""The web console in headless Chromium, driven through chromium-driver and selenium.

Starts ferrowyn offline in a temporary data directory and checks, as a person with a browser
sees it:
  - the status and commands pages in every language, screenshots at 1280 and 800 px wide kept
    in OUTPUT_DIR; nothing sticks out of the viewport, is clipped by its box or overlaps other
    text; in a language that translates every key no visible text is an English key;
  - `tidy` reports nothing on those pages beyond the page frame's "<p>...</b>";
  - every link and form of the commands page works with its token (its effect read back from
    the pages), and is refused without a token, with a token of an earlier router run, and with
    guessed tokens fired from a page of another origin (127.0.0.2);
  - the "Force shutdown" link ends the router with status 0.
Prints one "FAIL: ..." line per finding and exits 1 if there was any.

usage: console_browser.py FERROWYN_BINARY I18N_SOURCE_DIR OUTPUT_DIR [all|languages|commands]
  (languages: the screenshots and layout checks only; commands: tidy and the commands only)
"""
import ctypes
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

LANGUAGES = ["afrikaans", "armenian", "chinese", "czech", "english", "esperanto", "filipino", "finnish",
             "french", "german", "hebrew", "hindi", "italian", "persian", "polish", "portuguese", "russian",
             "spanish", "swedish", "turkish", "turkmen", "ukrainian", "uzbek"]
# Every key of the console's texts: a language with all of them translated is a full one.
KEY_COUNT = 163
WIDTHS = (1280, 800)

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode("utf-8")


def translations(i18n_dir, language):
    """The (key, text) pairs of a language's unit file."""
    with open(os.path.join(i18n_dir, language.capitalize() + ".cpp"), encoding="utf-8") as f:
        source = f.read()
    lit = r'"((?:[^"\\]|\\.)*)"'
    pairs = re.findall(r"\{" + lit + r",\s*" + lit + r"\}", source)
    return [(bytes(k, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8"),
             bytes(v, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")) for k, v in pairs]


def visible_form(text):
    """A text as the browser shows it: tags dropped, entities of the keys resolved, white space folded."""
    text = re.sub(r"<[^>]*>", "", text).replace("&nbsp;", " ").replace("&#8209;", "\u2011")
    return " ".join(text.split())


class Router:
    """ferrowyn in its own data directory with the console on a free loopback port."""

    def __init__(self, binary, work):
        self.binary, self.work, self.runs, self.proc = binary, work, 0, None
        self.conf = os.path.join(work, "test.conf")
        with open(self.conf, "w") as f:
            f.write("loglevel = debug\naddress4 = 127.0.0.1\nhost = 127.0.0.1\n[http]\naddress = 127.0.0.1\n"
                    "port = 0\n[reseed]\nurls =\nyggurls =\n[nettime]\nenabled = false\n[upnp]\nenabled = false\n")

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.work, "stdout%d" % self.runs)
        log = open(self.log_path, "w")

        def die_with_parent():
            ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        self.proc = subprocess.Popen([self.binary, "--datadir=" + os.path.join(self.work, "data"),
                                      "--conf=" + self.conf], stdout=log, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            m = re.search(r"HTTPServer: Listening on (127\.0\.0\.1:\d+)", self.log())
            if m:
                self.base = "http://" + m.group(1) + "/"
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit("FAIL: no console in the router's output:\n" + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, limit):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def make_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # Chromium's sandbox refuses to run as root; as any other user it stays on
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for arg in ("--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--user-data-dir=" + profile,
                # nothing but loopback: names resolve to nothing, other addresses go to a closed port
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2", "--proxy-server=127.0.0.1:9"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)


# Layout findings of the page in the viewport: text outside it, boxes whose content is cut off,
# text boxes and controls lying over each other.
LAYOUT_JS = r"""
const vw = document.documentElement.clientWidth;
const out = [];
if (document.documentElement.scrollWidth > vw + 1)
  out.push('page wider than the viewport: ' + document.documentElement.scrollWidth + ' > ' + vw);
const boxes = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  const t = n.textContent.trim();
  if (!t || n.parentElement.closest('select')) continue;
  const range = document.createRange();
  range.selectNodeContents(n);
  for (const b of range.getClientRects()) {
    if (b.width < 1 || b.height < 1) continue;
    if (b.right > vw + 1 || b.left < -1) out.push('text outside the viewport: "' + t.slice(0, 40) + '"');
    boxes.push({b: b, t: t.slice(0, 40), o: n});
  }
}
for (const el of document.querySelectorAll('input, button, select')) {
  const b = el.getBoundingClientRect();
  if (b.width < 1) continue;
  if (b.right > vw + 1) out.push('control outside the viewport: ' + el.outerHTML.slice(0, 60));
  boxes.push({b: b, t: el.tagName + ' ' + (el.name || el.textContent.trim().slice(0, 20)), o: el});
}
for (const el of document.body.querySelectorAll('*')) {
  const cs = getComputedStyle(el);
  if (cs.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1)
    out.push('content cut off in ' + el.tagName + '.' + el.className + ': ' + el.scrollWidth + ' > ' + el.clientWidth);
}
// the wide layout puts the page's content beside the menu, not below it
const menu = document.querySelector('.menu'), content = document.querySelector('.content');
if (menu && content && getComputedStyle(menu).cssFloat === 'left' &&
    content.getBoundingClientRect().top >= menu.getBoundingClientRect().bottom)
  out.push('the content fell below the menu');
for (let i = 0; i < boxes.length; i++)
  for (let j = i + 1; j < boxes.length; j++) {
    const a = boxes[i], c = boxes[j];
    if (a.o === c.o || a.o.contains(c.o) || c.o.contains(a.o)) continue;
    const w = Math.min(a.b.right, c.b.right) - Math.max(a.b.left, c.b.left);
    const h = Math.min(a.b.bottom, c.b.bottom) - Math.max(a.b.top, c.b.top);
    if (w > 2 && h > Math.max(3, 0.3 * Math.min(a.b.height, c.b.height))) out.push('overlap: "' + a.t + '" and "' + c.t + '"');
  }
return out;
"""

VISIBLE_TEXTS_JS = r"""
const texts = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  const t = n.textContent.replace(/\s+/g, ' ').trim();
  if (t && n.parentElement.getClientRects().length && !n.parentElement.closest('select')) texts.push(t);
}
for (const el of document.querySelectorAll('input[type=submit], button')) texts.push((el.value || el.textContent).trim());
return texts;
"""


def set_width(driver, width, height=1000):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def shoot(driver, url, width, path):
    set_width(driver, width)
    driver.get(url)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    set_width(driver, width, min(max(height, 400), 4000))
    findings = driver.execute_script(LAYOUT_JS)
    driver.save_screenshot(path)
    return findings


def token_of(driver, router):
    driver.get(router.base + "?page=commands")
    m = re.search(r"token=(\d+)", driver.page_source)
    return m.group(1) if m else None


def submit_and_wait(driver, form, what):
    """Submits the form with its button and waits for the reply page that replaces it."""
    form.find_element(By.TAG_NAME, "button").click()
    # a look at the page before the reply comes reads the old page, and a navigation started
    # before it comes would cancel the submission
    def replaced(_):
        # Chromium may answer a look at the old form with "Node with given id does not belong to
        # the document" instead of a stale reference while the reply page comes in: gone too
        try:
            form.is_enabled()
            return False
        except WebDriverException:
            return True

    try:
        WebDriverWait(driver, 20).until(replaced)
        return True
    except TimeoutException:
        fail("%s: no reply page" % what)
        return False


def select_language(driver, router, language):
    driver.get(router.base + "?page=commands")
    form = driver.find_element(By.XPATH, "//form[input[@name='cmd' and @value='setlanguage']]")
    Select(form.find_element(By.NAME, "lang")).select_by_value(language)
    submit_and_wait(driver, form, "setlanguage form for %s" % language)


def check_languages(driver, router, i18n_dir, out):
    for language in LANGUAGES:
        select_language(driver, router, language)
        pairs = translations(i18n_dir, language) if language != "english" else []
        full = len(pairs) == KEY_COUNT
        untranslated_shown = {visible_form(k) for k, v in pairs
                              if "%" not in k and visible_form(k) != visible_form(v)} if full else set()
        for page, query in (("status", ""), ("commands", "?page=commands")):
            for width in WIDTHS:
                shot = os.path.join(out, "%s-%s-%d.png" % (language, page, width))
                for finding in shoot(driver, router.base + query, width, shot):
                    fail("%s %s page at %d px: %s" % (language, page, width, finding))
            if language == "hebrew" and 'dir="rtl"' not in driver.page_source:
                fail("hebrew page without dir=\"rtl\"")
            for text in driver.execute_script(VISIBLE_TEXTS_JS):
                if text in untranslated_shown or text.rstrip(":") in untranslated_shown:
                    fail("%s %s page shows the English key \"%s\"" % (language, page, text))
    select_language(driver, router, "english")


def check_tidy(router):
    """tidy on the status page, the commands page and a command's reply. Allowed: the reply's
    "<p>...</b>" redirect line, and the bare "&" between the query parameters of the command
    links (valid HTML, but tidy names it), both written as the page texts are fixed."""
    token = re.search(r"token=(\d+)", get(router.base + "?page=commands")).group(1)
    pages = [("", None), ("?page=commands", None), ("?cmd=reload_css&token=" + token, "discarding unexpected </b>")]
    ampersand = re.compile(r'Warning: unescaped & or unknown entity "&(token|level)"')
    for query, expected in pages:
        html = get(router.base + query)
        r = subprocess.run(["tidy", "-q", "-e", "-utf8"], input=html.encode("utf-8"), capture_output=True,
                           timeout=30)
        lines = [line for line in r.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        for line in lines:
            if not ampersand.search(line) and not (expected and expected in line):
                fail("tidy on /%s: %s" % (query, line))
        if expected and not any(expected in line for line in lines):
            fail("tidy on /%s: no \"%s\" (is it the reply page?)" % (query, expected))


def commands_page(driver, router):
    driver.get(router.base + "?page=commands")
    return driver.page_source


def links(driver):
    return [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, "a[href*='cmd=']")]


def find_link(driver, router, cmd, extra=""):
    commands_page(driver, router)
    for href in links(driver):
        if "cmd=" + cmd + "&" in href and extra in href:
            return href
    return None


def loglevel_selected(driver, router):
    commands_page(driver, router)
    sel = driver.find_elements(By.CSS_SELECTOR, "a.button.selected")
    return sel[0].text.strip() if sel else None


def transit_limit(driver, router):
    commands_page(driver, router)
    return driver.find_element(By.XPATH, "//form[input[@value='limittransit']]//input[@name='limit']") \
        .get_attribute("value")


# Each link of the commands page: its command, a query detail, and how its effect reads back.
def state_probe(driver, router):
    page = commands_page(driver, router)
    return {"transit": "cmd=disable_transit" in page, "countdown": "cmd=shutdown_cancel" in page,
            "loglevel": loglevel_selected(driver, router), "limit": transit_limit(driver, router)}


def click_command(driver, router, cmd, extra, expect, what):
    """Clicks the command's link on a fresh commands page; False when the page has none."""
    commands_page(driver, router)
    for a in driver.find_elements(By.CSS_SELECTOR, "a[href*='cmd=']"):
        href = a.get_attribute("href")
        if "cmd=" + cmd + "&" in href and extra in href:
            a.click()
            if expect not in driver.page_source:
                fail("%s: \"%s\" not on the reply page" % (what, expect))
            return True
    fail("no %s link on the commands page" % what)
    return False


def check_commands_with_token(driver, router, i18n_dir):
    steps = [("disable_transit", "", lambda s: not s["transit"]),
             ("enable_transit", "", lambda s: s["transit"]),
             ("set_loglevel", "level=warn", lambda s: s["loglevel"] == "warn"),
             ("set_loglevel", "level=debug", lambda s: s["loglevel"] == "debug"),
             ("run_peer_test", "", None),
             ("reload_tunnels_config", "", None),
             ("reload_css", "", None)]
    for cmd, extra, effect in steps:
        if not click_command(driver, router, cmd, extra, "Command accepted", "link " + cmd + " " + extra):
            continue
        if effect and not effect(state_probe(driver, router)):
            fail("link %s %s: effect not seen on the commands page" % (cmd, extra))
    # the two forms
    commands_page(driver, router)
    form = driver.find_element(By.XPATH, "//form[input[@value='limittransit']]")
    limit = form.find_element(By.NAME, "limit")
    limit.clear()
    limit.send_keys("77")
    if not submit_and_wait(driver, form, "limittransit form"):
        return
    if "Command accepted" not in driver.page_source or transit_limit(driver, router) != "77":
        fail("limittransit form: limit 77 not taken")
    select_language(driver, router, "russian")
    russian = dict(translations(i18n_dir, "russian"))["Router commands"]
    if russian not in commands_page(driver, router):
        fail("setlanguage form: the page did not turn russian")
    select_language(driver, router, "english")
    if "Router commands" not in commands_page(driver, router):
        fail("setlanguage form: the page did not turn back to english")


def all_command_urls(driver, router):
    """Every command the page offers as a URL: the links and the two forms with a value."""
    commands_page(driver, router)
    urls = links(driver)
    urls.append(router.base + "?cmd=limittransit&limit=55&token=TOKEN")
    urls.append(router.base + "?cmd=setlanguage&lang=russian&token=TOKEN")
    return urls


def strip_token(url):
    return re.sub(r"&token=[^&]*", "", url)


def check_refused(driver, router, make_url, what):
    before = state_probe(driver, router)
    for url in all_command_urls(driver, router):
        target = make_url(url)
        driver.get(target)
        if "Invalid token" not in driver.page_source:
            fail("%s: %s not refused" % (what, target))
    after = state_probe(driver, router)
    if before != after:
        fail("%s: state changed from %s to %s" % (what, before, after))
    if router.proc.poll() is not None:
        fail("%s: the router ended" % what)


class Attacker(http.server.BaseHTTPRequestHandler):
    page = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.page)))
        self.end_headers()
        self.wfile.write(self.page)

    def log_message(self, *args):
        pass


def check_other_origin(driver, router):
    """A page on 127.0.0.2 fires the commands with guessed tokens: images, a form, fetch."""
    real = token_of(driver, router)
    guesses = [str(g) for g in list(range(0, 20)) + [int(real) + 1, int(real) - 1, 2 ** 31 - 1, 123456789]
               if str(g) != real]
    base = router.base
    tags = []
    for g in guesses:
        for cmd in ("disable_transit", "shutdown_start", "terminate", "set_loglevel&level=none"):
            tags.append('<img src="%s?cmd=%s&token=%s">' % (base, cmd, g))
    fetches = ";".join("fetch('%s?cmd=limittransit&limit=3&token=%s',{mode:'no-cors'})" % (base, g)
                       for g in guesses)
    page = ("<!DOCTYPE html><html><body>%s<iframe name=f></iframe>"
            "<form id=x target=f method=get action='%s'><input name=cmd value=setlanguage>"
            "<input name=lang value=russian><input name=token value=%s></form>"
            "<script>%s;document.getElementById('x').submit();"
            "setTimeout(()=>{document.title='fired'},1500)</script></body></html>"
            % ("".join(tags), base, guesses[0], fetches)).encode()
    Attacker.page = page
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Attacker)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        before = state_probe(driver, router)
        requests_before = router.log().count("HTTPServer: Request: /?cmd=")
        driver.get("http://127.0.0.2:%d/" % server.server_address[1])
        deadline = time.monotonic() + 10
        while driver.title != "fired" and time.monotonic() < deadline:
            time.sleep(0.1)
        arrived = router.log().count("HTTPServer: Request: /?cmd=") - requests_before
        if arrived < len(guesses) * 4:
            fail("other origin: only %d of the fired commands reached the console" % arrived)
        after = state_probe(driver, router)
        if before != after or router.proc.poll() is not None:
            fail("other origin: guessed tokens changed the router: %s -> %s" % (before, after))
        if "Router commands" not in commands_page(driver, router):
            fail("other origin: the console's language changed")
    finally:
        server.shutdown()
        server.server_close()


def main():
    binary, i18n_dir, out = sys.argv[1], sys.argv[2], sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "all"
    if mode not in ("all", "languages", "commands"):
        sys.exit(__doc__)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zorv-browser-")
    router = Router(binary, work)
    driver = None
    started = time.monotonic()
    try:
        router.start()
        driver = make_browser(os.path.join(work, "profile"))
        driver.set_page_load_timeout(20)
        if mode != "commands":
            check_languages(driver, router, i18n_dir, out)
            print("languages done in %.1f s" % (time.monotonic() - started), flush=True)
        if mode != "languages":
            check_tidy(router)
            check_commands_with_token(driver, router, i18n_dir)
            check_refused(driver, router, strip_token, "without a token")
            check_other_origin(driver, router)
            stale = token_of(driver, router)
            click_command(driver, router, "terminate", "", "Command accepted", "link terminate")
            status = router.wait(30)
            if status != 0:
                fail("terminate: the router ended with %s" % status)
            # a token of the earlier run is stale for the next one
            router.start()
            check_refused(driver, router, lambda url: re.sub(r"token=[^&]*", "token=" + stale, url),
                          "with a stale token")
            # without transit tunnels the graceful shutdown ends the router at its next second
            click_command(driver, router, "shutdown_start", "", "Command accepted", "link shutdown_start")
            status = router.wait(30)
            if status != 0:
                fail("shutdown_start: the router ended with %s" % status)
    finally:
        if driver:
            driver.quit()
        router.kill()
        if failures:
            shutil.rmtree(os.path.join(work, "profile"), ignore_errors=True)
            print("router output kept in", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("%d findings in %.1f s; screenshots in %s" % (len(failures), time.monotonic() - started, out))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
