"""The challenge page in a real browser: Debian's Chromium, driven by Playwright from npm
(tests/browser/), opens a challenged page through quarrow; the page solves the proof of work in
its worker, posts its signals after the minimum wait and lands on the origin's page with the "vfc"
cookie, and the next request passes without a challenge. Then, once enough visitors passed for
new sessions to ask for a captcha, the captcha flow runs against a fake provider: the widget's
script is replaced by a stub that hands the page a token when its button is pressed.

Skipped only when /usr/bin/chromium is missing. QUARROW_CHALLENGE_SCREENSHOT names a file for a
picture of the challenge page.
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
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

from harness import BUILD_DIR, SOURCE_DIR, Quarrow, curl, make_cert, serve_http, stop_http

CHROMIUM = "/usr/bin/chromium"
DRIVER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
HOST = "guarded.test"
SOLVER_KEY = "0123456789abcdef" * 4
TOKEN = "stub-token-0f3a"
HELPER_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0"
HELPER_SIGNALS = {"pluginsLength": 5, "languages": ["en-US"], "platform": "Linux x86_64",
                  "concurrency": 4}


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ('<!doctype html><title>origin</title><h1 id="origin-page">origin page %s</h1>'
                % self.path).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Provider(BaseHTTPRequestHandler):
    """The captcha provider's site-verify: success for TOKEN only; keeps every form it got."""
    protocol_version = "HTTP/1.1"
    forms = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        Provider.forms.append(form)
        ok = form.get("response") == [TOKEN] and form.get("secret") == ["provider-secret"]
        body = json.dumps({"success": ok, "error-codes": [] if ok else ["invalid-input-response"]})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())


def ensure_driver():
    if os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")):
        return
    p = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--prefer-offline",
                        "--loglevel=error"], cwd=DRIVER_DIR, capture_output=True, text=True,
                       timeout=600)
    if p.returncode != 0:
        raise RuntimeError("npm ci failed:\n" + p.stdout + p.stderr)


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed (" + CHROMIUM + ")")
class ChallengeInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ensure_driver()
        cls.origin = serve_http(Origin)
        cls.provider = serve_http(Provider)
        q = Quarrow(None, env={"DEBUG": "true"})  # the endpoints log why they refused
        cls.q = q
        d = q.dir
        shutil.copytree(os.path.join(SOURCE_DIR, "templates"), os.path.join(d, "templates"))
        crt, key = make_cert(d, "edge", [HOST])
        with open(crt) as c, open(key) as k:
            q.write("certs/edge.json", json.dumps({"domains": [HOST], "certificate": c.read(),
                                                   "privateKey": k.read()}))
        rule = {"type": "access", "action": "verification",
                "conditionGroups": [{"conditions": [{"selector": "path", "pattern": "^/members/"}]}]}
        up = [{"server": "127.0.0.1", "port": cls.origin.server_address[1], "scheme": "http"}]
        q.write("zones/guarded.json", json.dumps(
            {"zone": "guarded", "domains": [HOST], "upstreams": up, "rules": [rule]}))
        q.config = """httpsPort: "{https}"
httpPort: "{http}"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
templatePath: {dir}/templates
challengeSolverKey: "%s"
cookieSecret: browser-test-secret
hcaptchaSiteKey: browser-site-key
hcaptchaSecret: provider-secret
hcaptchaVerifyUrl: http://127.0.0.1:%d/siteverify
logging:
  accessLog: {dir}/access.log
  errorLog: {dir}/error.log
""".replace("{dir}", d).replace("{https}", str(q.https_port)).replace(
            "{http}", str(q.http_port)) % (SOLVER_KEY, cls.provider.server_address[1])
        q.start()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop_and_report()
        stop_http(cls.origin)
        stop_http(cls.provider)
        cls.q.tmp.cleanup()

    def browse(self, **options):
        options.update(host=HOST, timeoutMs=90000,
                       url="https://%s:%d/members/page?x=1" % (HOST, self.q.https_port))
        p = subprocess.run(["node", os.path.join(DRIVER_DIR, "challenge.mjs"), json.dumps(options)],
                           cwd=DRIVER_DIR, capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stderr)
        result = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", result, json.dumps(result, indent=1) + "\n" + self.q.stdout[-4000:])
        return result

    def check_landed(self, result):
        self.assertEqual(result["firstStatus"], 403)
        self.assertFalse(result["webdriver"])
        self.assertEqual(result["landedUrl"], "https://%s:%d/members/page?x=1"
                         % (HOST, self.q.https_port))
        self.assertEqual(result["landedText"], "origin page /members/page?x=1")
        vfc = [c for c in result["cookies"] if c["name"] == "vfc"]
        self.assertEqual(len(vfc), 1, result["cookies"])
        self.assertRegex(vfc[0]["value"], r"^\d+:[0-9a-f]{64}$")
        self.assertEqual((vfc[0]["path"], vfc[0]["httpOnly"], vfc[0]["secure"], vfc[0]["sameSite"]),
                         ("/", True, True, "Lax"))
        self.assertIn(vfc[0]["domain"], (HOST, "." + HOST))  # a Domain cookie
        # The next page of the site passes without a challenge.
        self.assertEqual(result["nextStatus"], 200)
        self.assertIn("origin page /members/next-page", result["nextText"])

    def pass_without_browser(self, source, sessions):
        """Opens `sessions` sessions from `source` and passes them as the page would, all at once
        after one wait: successes that switch new sessions to captcha."""
        def init(_):
            rc, out, err = curl("-k", "--interface", source, "--resolve",
                                "%s:%d:127.0.0.1" % (HOST, self.q.https_port),
                                "https://%s:%d/cdn-bin/init" % (HOST, self.q.https_port))
            self.assertEqual(rc, 0, err)
            return json.loads(out)

        def solve(session):
            p = subprocess.run([os.path.join(BUILD_DIR, "tools", "pow_solver"),
                                session["challenge"], str(session["difficulty"])],
                               capture_output=True, text=True, timeout=120, check=True)
            nonce = p.stdout.strip()
            sig = hmac.new(SOLVER_KEY.encode(), nonce.encode(), hashlib.sha256).hexdigest()
            return session["sessionId"], nonce + ":" + sig

        opened = time.monotonic()
        with ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(solve, [init(i) for i in range(sessions)]))
        time.sleep(max(0.0, opened + 4.3 - time.monotonic()))
        for session_id, nonce in answers:
            rc, out, err = curl(
                "-k", "--interface", source, "--resolve",
                "%s:%d:127.0.0.1" % (HOST, self.q.https_port), "-A", HELPER_UA,
                "-H", "Accept-Language: en", "-H", "Content-Type: application/json",
                "--data-binary", json.dumps({"nonce": nonce, "signals": HELPER_SIGNALS}),
                "https://%s:%d/cdn-bin/validate/%s" % (HOST, self.q.https_port, session_id))
            self.assertEqual((rc, json.loads(out)), (0, {"next": "/"}), err)

    def test_simple_then_captcha(self):
        screenshot = os.environ.get("QUARROW_CHALLENGE_SCREENSHOT",
                                    os.path.join(self.q.dir, "challenge.png"))
        result = self.browse(screenshot=screenshot)
        self.check_landed(result)
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # Six successes in the window: the next session is a captcha session.
        self.pass_without_browser("127.0.0.9", 5)
        result = self.browse(captchaToken=TOKEN,
                             userAgent="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                                       "(KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36")
        self.assertEqual(result["widgetSiteKey"], "browser-site-key")
        self.check_landed(result)
        asked = [f for f in Provider.forms if f.get("response") == [TOKEN]]
        self.assertEqual(len(asked), 1, Provider.forms)
        self.assertEqual(asked[0]["remoteip"], ["127.0.0.1"])


if __name__ == "__main__":
    unittest.main()
