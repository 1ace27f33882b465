#!/usr/bin/python3
"""Screenshots of the web console's status and commands pages in every language.

Starts ferrowyn offline in a temporary data directory, selects each language through the
console's own "setlanguage" command (with the token of the commands page), and has headless
Chromium capture both pages at 1280 and 800 pixels wide. The images go to the output folder.

usage: console_screenshots.py FERROWYN_BINARY OUTPUT_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

LANGUAGES = ["afrikaans", "armenian", "chinese", "czech", "english", "esperanto", "filipino", "finnish",
             "french", "german", "hebrew", "hindi", "italian", "persian", "polish", "portuguese", "russian",
             "spanish", "swedish", "turkish", "turkmen", "ukrainian", "uzbek"]


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode("utf-8")


def main():
    binary, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zorv-shots-")
    conf = os.path.join(work, "test.conf")
    with open(conf, "w") as f:
        f.write("loglevel = info\naddress4 = 127.0.0.1\nhost = 127.0.0.1\n[http]\naddress = 127.0.0.1\nport = 0\n"
                "[reseed]\nurls =\nyggurls =\n[nettime]\nenabled = false\n[upnp]\nenabled = false\n"
                "[sam]\nenabled = false\n")
    log = open(os.path.join(work, "stdout"), "w+")
    router = subprocess.Popen([binary, "--datadir=" + os.path.join(work, "data"), "--conf=" + conf],
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        base = None
        for _ in range(200):
            log.seek(0)
            m = re.search(r"HTTPServer: Listening on (127\.0\.0\.1:\d+)", log.read())
            if m:
                base = "http://" + m.group(1) + "/"
                break
            time.sleep(0.05)
        if not base:
            sys.exit("no console")
        for lang in LANGUAGES:
            token = re.search(r"token=(\d+)", get(base + "?page=commands")).group(1)
            get(base + "?cmd=setlanguage&lang=" + lang + "&token=" + token)
            for page, query in (("status", ""), ("commands", "?page=commands")):
                for width in (1280, 800):
                    shot = os.path.join(out, "%s-%s-%d.png" % (lang, page, width))
                    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                    "--window-size=%d,1400" % width, "--screenshot=" + shot, base + query],
                                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        print("screenshots in", out)
    finally:
        router.terminate()
        router.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
