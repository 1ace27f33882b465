#!/usr/bin/python3
"""Serves a small WebRTC page on 127.0.0.1 and relays its signalling to the test.

The page offers one data channel "echo" and echoes every message. Lines on stdout (JSON):
{"port": N} first, then the page's offer {"type", "sdp"} and events {"event": ...}; the answer
is read as one JSON line on stdin. The process ends at the end of stdin or after its time limit.
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIME_LIMIT = 300  # seconds

PAGE = b"""<!doctype html><html><body><script>
(async () => {
  const report = (e) => fetch('/event', {method: 'POST', body: e});
  const pc = new RTCPeerConnection();
  const dc = pc.createDataChannel('echo');
  dc.binaryType = 'arraybuffer';
  dc.onmessage = (e) => dc.send(e.data);
  dc.onopen = () => report('open');
  dc.onclose = () => report('channel-closed');
  pc.onconnectionstatechange = () => report('state-' + pc.connectionState);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 5000);
  });
  const res = await fetch('/offer', {method: 'POST', body: JSON.stringify(pc.localDescription)});
  await pc.setRemoteDescription(await res.json());
  report('answered');
})().catch((e) => fetch('/event', {method: 'POST', body: 'error ' + e}));
</script></body></html>"""

lock = threading.Lock()


def out(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/":
            self.reply(PAGE, "text/html")
        else:
            self.send_error(404)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/offer":
            d = json.loads(body)
            out({"type": d.get("type"), "sdp": d.get("sdp")})
            answer = sys.stdin.readline()
            self.reply(answer.encode(), "application/json")
        elif self.path == "/event":
            out({"event": body})
            self.reply(b"{}", "application/json")
        else:
            self.send_error(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    out({"port": server.server_address[1]})
    timer = threading.Timer(TIME_LIMIT, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
