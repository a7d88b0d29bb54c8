"""The challenge page's endpoints through the real binary, played by curl the way the page plays
them: which requests they take (on any host, before the zone lookup), the shipped page and its
assets, a solved challenge that sets the "vfc" cookie and lets the client through, the replay of a
used session and the init rate limit.

Each test speaks from its own loopback source address (curl --interface), since the endpoints key
their limits and sessions by client address.
"""
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import time
import unittest
import urllib.parse

from harness import BUILD_DIR, SOURCE_DIR, Quarrow, curl, free_port, make_cert, serve_http, stop_http
from http.server import BaseHTTPRequestHandler

SOLVER_KEY = "5" * 64
UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
SIGNALS = {"webdriver": False, "pluginsLength": 5, "languages": ["en-US"], "website": "",
           "platform": "Linux x86_64", "concurrency": 4,
           "mouseTraces": [{"x": 3, "y": 4, "t": 10}, {"x": 9, "y": 12, "t": 40}]}
JSON_TYPE = "application/json; charset=utf-8"


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"origin page " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def solve(challenge, difficulty):
    p = subprocess.run([os.path.join(BUILD_DIR, "tools", "pow_solver"), challenge,
                        str(difficulty)], capture_output=True, text=True, timeout=120, check=True)
    nonce = p.stdout.strip()
    return nonce + ":" + hmac.new(SOLVER_KEY.encode(), nonce.encode(), hashlib.sha256).hexdigest()


class Challenge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = serve_http(Origin)
        q = Quarrow(None)
        cls.q = q
        d = q.dir
        shutil.copytree(os.path.join(SOURCE_DIR, "templates"), os.path.join(d, "templates"))
        names = ["guarded.test", "other.test"]
        crt, key = make_cert(d, "edge", names)
        with open(crt) as c, open(key) as k:
            q.write("certs/edge.json", json.dumps({"domains": names, "certificate": c.read(),
                                                   "privateKey": k.read()}))
        rule = {"type": "access", "action": "verification",
                "conditionGroups": [{"conditions": [{"selector": "path", "pattern": "^/"}]}]}
        up = [{"server": "127.0.0.1", "port": cls.origin.server_address[1], "scheme": "http"}]
        q.write("zones/guarded.json", json.dumps(
            {"zone": "guarded", "domains": ["guarded.test"], "upstreams": up, "rules": [rule]}))
        cls.metrics_port = free_port()
        q.config = """httpsPort: "{https}"
httpPort: "{http}"
metricsPort: "%d"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
templatePath: {dir}/templates
hcaptchaSiteKey: site-key-7
challengeSolverKey: "%s"
cookieSecret: challenge-test-secret
logging:
  accessLog: {dir}/access.log
  errorLog: {dir}/error.log
""".replace("{dir}", d).replace("{https}", str(q.https_port)).replace(
            "{http}", str(q.http_port)) % (cls.metrics_port, SOLVER_KEY)
        q.start()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop_and_report()
        stop_http(cls.origin)
        cls.q.tmp.cleanup()

    def request(self, source, host, path, *extra, method="GET", body=None, cookie=None):
        """(status, lower-cased header fields with lists of values, body bytes)."""
        head = os.path.join(self.q.dir, "head-%s.txt" % source)
        args = ["-k", "--interface", source, "--resolve", "%s:%d:127.0.0.1" % (host, self.q.https_port),
                "-D", head, "-A", UA, "-H", "Accept-Language: en-US,en;q=0.9", "-X", method]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        if cookie:
            args += ["-b", cookie]
        rc, out, err = curl(*args, *extra, "https://%s:%d%s" % (host, self.q.https_port, path))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            lines = f.read().replace("\r\n", "\n").strip().split("\n")
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            fields.setdefault(k.strip().lower(), []).append(v.strip())
        return int(lines[0].split()[1]), fields, out

    def init(self, source, host="guarded.test", query=""):
        status, fields, body = self.request(source, host, "/cdn-bin/init" + query)
        self.assertEqual(status, 200, body)
        self.assertEqual(fields["content-type"], [JSON_TYPE])
        return json.loads(body)

    def test_endpoints_on_any_host_and_only_for_their_method(self):
        src = "127.0.0.2"
        # Answered before the zone lookup: a host without a zone still gets a session.
        answer = self.init(src, host="other.test")
        self.assertEqual(sorted(answer), ["challenge", "difficulty", "sessionId", "siteKey",
                                          "validationType"])
        self.assertEqual((answer["validationType"], answer["siteKey"], answer["difficulty"]),
                         ("simple", "site-key-7", 21))
        # Other methods and the trailing slash go on through the pipeline: no zone, 404.
        for method, path in [("GET", "/cdn-bin/init/"), ("POST", "/cdn-bin/init"),
                             ("GET", "/cdn-bin/validate/" + answer["sessionId"]),
                             ("GET", "/cdn-bin/captcha/x")]:
            status, _, body = self.request(src, "other.test", path, method=method)
            self.assertEqual((status, body), (404, b""), (method, path))
        # With a zone whose rule challenges everything, they meet the challenge page instead.
        status, fields, _ = self.request(src, "guarded.test", "/cdn-bin/init/")
        self.assertEqual(status, 403)
        self.assertEqual(fields["content-type"], ["text/html; charset=utf-8"])

        status, _, body = self.request(src, "other.test", "/cdn-bin/validate/", method="POST",
                                       body={})
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalidRequest"}))
        status, _, body = self.request(src, "other.test", "/cdn-bin/validate/" + "0" * 32,
                                       method="POST", body={})
        self.assertEqual((status, json.loads(body)), (400, {"error": "unkownSession"}))

    def test_page_and_assets(self):
        src = "127.0.0.3"
        status, fields, page = self.request(src, "guarded.test", '/a/"x"?q=<script>')
        self.assertEqual(status, 403)
        self.assertEqual(fields["cache-control"], ["no-store, no-cache, must-revalidate"])
        self.assertIn(b'data-solver-key="%s"' % SOLVER_KEY.encode(), page)
        self.assertIn(b'data-site-key="site-key-7"', page)
        # The URI as received, inert in the attribute and in the text.
        self.assertIn(b'data-return="/a/&#34;x&#34;?q=&lt;script&gt;"', page)
        self.assertNotIn(b"<script>", page.replace(b'<script src="/cdn-data/challenge.js" defer>', b""))
        self.assertIn(b'href="/cdn-data/challenge.css"', page)
        # Served from the template directory on every host, before the zone lookup.
        for asset, kind in [("challenge.js", "text/javascript"), ("pow-worker.js", "text/javascript"),
                            ("challenge.css", "text/css")]:
            status, fields, body = self.request(src, "other.test", "/cdn-data/" + asset)
            self.assertEqual(status, 200, asset)
            self.assertTrue(fields["content-type"][0].startswith(kind), fields["content-type"])
            with open(os.path.join(SOURCE_DIR, "templates", "assets", asset), "rb") as f:
                self.assertEqual(body, f.read())
            if asset == "challenge.js":
                self.assertIn(b"/cdn-data/pow-worker.js", body)

    def test_solved_challenge_sets_cookie_and_lets_through(self):
        src = "127.0.0.4"
        target = "/shop/item?id=7&x=%C3%A9"
        with_path = self.init(src, query="?path=" + urllib.parse.quote(target, safe=""))
        without_path = self.init(src)
        opened = time.monotonic()
        answers = {s["sessionId"]: solve(s["challenge"], s["difficulty"])
                   for s in (with_path, without_path)}
        url = "/cdn-bin/validate/" + with_path["sessionId"]
        body = {"nonce": answers[with_path["sessionId"]], "signals": SIGNALS}
        if time.monotonic() - opened < 3.5:  # a person takes longer: rejected, session kept
            status, fields, early = self.request(src, "guarded.test", url, method="POST", body=body)
            self.assertEqual((status, json.loads(early)), (200, {"error": "rejected"}))
            self.assertNotIn("set-cookie", fields)
        time.sleep(max(0.0, opened + 4.3 - time.monotonic()))

        status, fields, answer = self.request(src, "guarded.test", url, method="POST", body=body)
        self.assertEqual((status, json.loads(answer)), (200, {"next": target}), answer)
        self.assertEqual(fields["content-type"], [JSON_TYPE])
        cookie = fields["set-cookie"][0]
        value = cookie.split(";")[0]
        self.assertRegex(value, r"^vfc=\d+:[0-9a-f]{64}$")
        self.assertEqual(cookie[len(value):], "; Path=/; Domain=guarded.test; Max-Age=86400; "
                                              "HttpOnly; Secure; SameSite=Lax")
        # The session is used up.
        status, _, again = self.request(src, "guarded.test", url, method="POST", body=body)
        self.assertEqual((status, json.loads(again)), (400, {"error": "unkownSession"}))
        # Init without a path leads back to "/".
        status, _, answer = self.request(
            src, "guarded.test", "/cdn-bin/validate/" + without_path["sessionId"], method="POST",
            body={"nonce": answers[without_path["sessionId"]], "signals": SIGNALS})
        self.assertEqual((status, json.loads(answer)), (200, {"next": "/"}))

        # The cookie lets this client and agent through; another agent is challenged.
        status, _, page = self.request(src, "guarded.test", "/shop/item", cookie=value)
        self.assertEqual((status, page), (200, b"origin page /shop/item"))
        status, _, _ = self.request("127.0.0.5", "guarded.test", "/shop/item", cookie=value)
        self.assertEqual(status, 403)  # the cookie is bound to the address it was issued to

        rc, metrics, err = curl("http://127.0.0.1:%d/metrics" % self.metrics_port)
        self.assertEqual(rc, 0, err)
        self.assertIn(b'quarrow_verification_success_total{zone="guarded"} 2', metrics)

    def test_sixth_init_in_a_minute_is_refused(self):
        # The limiter's windows end on whole clock minutes: a run that straddles one is repeated
        # from another address.
        for src in ("127.0.0.6", "127.0.0.7"):
            minute = int(time.time()) // 60
            statuses = [self.request(src, "other.test", "/cdn-bin/init")[0] for _ in range(5)]
            status, fields, body = self.request(src, "other.test", "/cdn-bin/init")
            if int(time.time()) // 60 != minute:
                continue
            self.assertEqual(statuses, [200] * 5)
            self.assertEqual((status, json.loads(body)), (429, {"error": "rateLimit"}))
            self.assertEqual(fields["content-type"], [JSON_TYPE])
            return
        self.fail("both runs straddled a minute")


if __name__ == "__main__":
    unittest.main()
