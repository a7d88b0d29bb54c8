"""Visitor verification through the real binary: a zone whose rule demands a challenge answers a
new client with the challenge page (403), refuses it past its burst budget (429), bans it at the
threshold and then starts afresh, and lets a client holding a valid "vfc" cookie through (which
also marks it verified). Real client: curl over HTTP/1.1 and HTTP/2.
"""
import hashlib
import hmac
import json
import os
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Quarrow, curl, make_cert

SECRET = "integration-cookie-secret"
NAMES = ["guarded.test", "open.test"]
BUDGET, BAN = 3, 5
PAGE = """<!doctype html><html><body data-site="{{.SiteKey}}">
<a href="{{.OriginalPath}}">continue</a><p>{{.OriginalPath}}</p></body></html>
"""


class Origin:
    def __init__(self):
        self.hits = 0
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                origin.hits += 1
                body = b"from origin"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def cookie_for(ip, ua, day=None, secret=SECRET):
    day = int(time.time()) // 86400 if day is None else day
    mac = hmac.new(secret.encode(), ("%s|%s|%d" % (ip, ua, day)).encode(), hashlib.sha256)
    return "%d:%s" % (day, mac.hexdigest())


class Verification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        q = Quarrow(None)
        cls.q = q
        d = q.dir
        crt, key = make_cert(d, "edge", NAMES)
        with open(crt) as c, open(key) as k:
            q.write("certs/edge.json", json.dumps({"domains": NAMES, "certificate": c.read(),
                                                   "privateKey": k.read()}))
        up = [{"server": "127.0.0.1", "port": cls.origin.port, "scheme": "http"}]
        rule = {"type": "access", "action": "verification",
                "conditionGroups": [{"conditions": [{"selector": "path", "pattern": "^/"}]}]}
        q.write("zones/guarded.json", json.dumps(
            {"zone": "guarded", "domains": ["guarded.test"], "upstreams": up, "rules": [rule]}))
        q.write("zones/open.json", json.dumps(
            {"zone": "open", "domains": ["open.test"], "upstreams": up}))
        q.write("templates/verification.html", PAGE)
        q.config = """httpsPort: "{https}"
httpPort: "{http}"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
templatePath: {dir}/templates
serverName: edge-verify
hcaptchaSiteKey: site-key-123
cookieSecret: %s
verificationBurstBudget: %d
verificationBanThreshold: %d
logging:
  accessLog: {dir}/access.log
  errorLog: {dir}/error.log
""".format(dir=d, https=q.https_port, http=q.http_port) % (SECRET, BUDGET, BAN)
        q.start()

    @classmethod
    def tearDownClass(cls):
        code = cls.q.stop()
        if code != 0:
            print("quarrow ended with %s:\n%s" % (code, cls.q.stdout[-3000:]))
        cls.origin.stop()
        cls.q.tmp.cleanup()

    def get(self, host, path, ua, *extra, http="--http1.1"):
        head = os.path.join(self.q.dir, "head.txt")
        rc, body, err = curl("-k", http, "--resolve", "%s:%d:127.0.0.1" % (host, self.q.https_port),
                             "-D", head, "-A", ua, *extra,
                             "https://%s:%d%s" % (host, self.q.https_port, path))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            blocks = [b for b in f.read().replace("\r\n", "\n").split("\n\n") if b.strip()]
        lines = blocks[-1].split("\n")
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip()
        return int(lines[0].split()[1]), fields, body

    def error_records(self, message):
        path = os.path.join(self.q.dir, "error.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [r for r in map(json.loads, filter(str.strip, f)) if r.get("message") == message]

    # The three behaviours share one client address (127.0.0.1), so they run in one order.
    def test_challenge_budget_ban_and_cookie(self):
        before = self.origin.hits
        self.assertEqual(self.get("open.test", "/", "agent-open")[0], 200)  # no rule, no challenge
        self.assertEqual(self.origin.hits, before + 1)

        # A valid cookie passes without touching the budget, and marks the client verified.
        status, _, body = self.get("guarded.test", "/doc", "agent-a",
                                   "-b", "other=1; vfc=" + cookie_for("127.0.0.1", "agent-a"))
        self.assertEqual((status, body), (200, b"from origin"))
        self.assertEqual(self.get("guarded.test", "/doc", "agent-a", http="--http2")[0], 200)

        # Cookies of another secret, agent or an expired day are charged like no cookie at all.
        status, fields, body = self.get("guarded.test", "/doc?q=<b>", "agent-b",
                                        "-b", "vfc=" + cookie_for("127.0.0.1", "agent-b",
                                                                  secret="guess"))
        self.assertEqual(status, 403)
        self.assertEqual(fields.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(fields.get("cache-control"), "no-store, no-cache, must-revalidate")
        self.assertEqual(fields.get("edge-node"), "edge-verify")
        self.assertIn(b'data-site="site-key-123"', body)
        self.assertIn(b"<p>/doc?q=&lt;b&gt;</p>", body)  # the URI as received, escaped
        old = cookie_for("127.0.0.1", "agent-c", day=int(time.time()) // 86400 - 2)
        self.assertEqual(self.get("guarded.test", "/", "agent-c", "-b", "vfc=" + old,
                                  http="--http2")[0], 403)

        # Charges 3 of 3 allowed; 4 and 5 refused; 6 crosses the ban threshold; 7 starts afresh.
        hits = self.origin.hits
        seen = [self.get("guarded.test", "/x", "agent-d") for _ in range(5)]
        self.assertEqual([s for s, _, _ in seen], [403, 429, 429, 429, 403])
        for status, fields, body in seen[1:4]:
            self.assertEqual(body, b"")
            self.assertEqual(fields.get("edge-node"), "edge-verify")
        self.assertEqual(self.origin.hits, hits)
        deadline = time.monotonic() + 10
        while not self.error_records("Verification budget exceeded") and time.monotonic() < deadline:
            time.sleep(0.05)
        bans = self.error_records("Verification budget exceeded")
        self.assertEqual(len(bans), 1)
        self.assertEqual((bans[0].get("clientIP"), bans[0].get("zone"), bans[0].get("domain")),
                         ("127.0.0.1", "guarded", "guarded.test"))

        # The client the cookie verified stays verified without it.
        self.assertEqual(self.get("guarded.test", "/again", "agent-a")[0], 200)
        self.assertNotIn(SECRET, self.q.stdout)


if __name__ == "__main__":
    unittest.main()
