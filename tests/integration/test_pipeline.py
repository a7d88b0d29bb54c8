"""The request pipeline through the real binary: zones routed to loopback origins, loop and host
refusals, failover, replayed and unreplayable bodies, client disconnects, WebSocket pass-through,
the challenge-page assets and the access log. Real clients: curl (HTTP/1.1 and HTTP/2), gtlsclient
(HTTP/3), python3-websockets.
"""
import asyncio
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
from harness import Quarrow, curl, free_port, make_cert

NODE = "edge-test-1"
NAMES = ["site.test", "refuse.test", "post.test", "slow.test", "ws.test",
         "unknown.test", "empty.test", "wsdown.test", "localhost"]


def fnv1a32(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Origin:
    """A loopback HTTP/1.1 origin in this process that records every request it gets.

    fail_first: a shared list holding how many POSTs are still to be read whole and then dropped
    without an answer (shared between origins, so whichever is tried first fails).
    """

    def __init__(self, name, fail_first=None, slow=3.0):
        self.name = name
        self.requests = []  # (method, path, headers as a list of pairs, body length)
        self.lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with origin.lock:
                    origin.requests.append((self.command, self.path, list(self.headers.items()),
                                            len(body)))

            def reply(self, status, body, extra=()):
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_HEAD(self):
                self.record()
                self.reply(200, b"head")

            def do_GET(self):
                self.record()
                if self.path.startswith("/headers"):
                    self.reply(200, json.dumps(list(self.headers.items())).encode())
                elif self.path.startswith("/slow"):
                    time.sleep(slow)
                    try:
                        self.reply(200, b"slow")
                    except OSError:
                        pass  # the edge gave up on this request with its client
                else:
                    self.reply(200, ("page from %s" % origin.name).encode(),
                               [("Server", "origin-server"), ("Alt-Svc", 'h3=":1"'),
                                ("Edge-Cache", "HIT"), ("Strict-Transport-Security", "max-age=5"),
                                ("X-Origin", origin.name)])

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = b""
                while len(body) < n:
                    chunk = self.rfile.read(min(65536, n - len(body)))
                    if not chunk:
                        break
                    body += chunk
                self.record(body)
                if fail_first is not None:
                    with origin.lock:
                        drop = fail_first[0] > 0
                        if drop:
                            fail_first[0] -= 1
                    if drop:
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                self.reply(200, ("%s %d %s" % (origin.name, len(body),
                                               hashlib.sha256(body).hexdigest())).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, method=None):
        with self.lock:
            return len([r for r in self.requests if method is None or r[0] == method])

    def last_headers(self):
        with self.lock:
            return self.requests[-1][2]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class WebSocketOrigin:
    """An echo WebSocket origin (python3-websockets) on its own event loop thread."""

    def __init__(self):
        import websockets
        self.headers = []
        self.loop = asyncio.new_event_loop()
        self.port = free_port()
        ready = threading.Event()

        async def echo(ws, path):
            self.headers.append((path, list(ws.request_headers.raw_items())))
            async for message in ws:
                await ws.send(message)

        async def main():
            self.server = await websockets.serve(echo, "127.0.0.1", self.port)
            ready.set()
            await self.server.wait_closed()

        self.thread = threading.Thread(target=lambda: self.loop.run_until_complete(main()),
                                       daemon=True)
        self.thread.start()
        ready.wait(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.thread.join(10)


def upstream(port, weight=0):
    u = {"server": "127.0.0.1", "port": port, "scheme": "http", "insecure": False}
    if weight:
        u["weight"] = weight
    return u


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def parse_head(stderr_or_head):
    """Status and fields of the last response in curl's -D output."""
    blocks = [b for b in stderr_or_head.replace("\r\n", "\n").split("\n\n") if b.strip()]
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    fields = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields.append((k.strip(), v.strip()))
    return status, fields


class PipelineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Origin("site")
        cls.good = Origin("good")
        shared = [0]
        cls.fail_first = shared
        cls.post_a = Origin("post-a", fail_first=shared)
        cls.post_b = Origin("post-b", fail_first=shared)
        cls.slow_a, cls.slow_b = Origin("slow-a", slow=4.0), Origin("slow-b", slow=4.0)
        cls.ws = WebSocketOrigin()
        closed = free_port()  # nothing listens: connections are refused

        # The balancer hashes the client address: put the refusing upstream where it points.
        refuse_ups = [upstream(cls.good.port), upstream(cls.good.port)]
        refuse_ups[fnv1a32("127.0.0.1") % 2] = upstream(closed)

        q = Quarrow(None)
        cls.q = q
        d = q.dir
        os.makedirs(d + "/templates/assets/js")
        q.write("templates/assets/js/solver.js", "function solve(){}\n")
        q.write("templates/secret.txt", "do not serve\n")
        os.symlink("../secret.txt", d + "/templates/assets/leak.txt")
        zones = {
            "site": (["site.test", "localhost"], [upstream(cls.site.port)]),
            "refuse": (["refuse.test"], refuse_ups),
            "post": (["post.test"], [upstream(cls.post_a.port), upstream(cls.post_b.port)]),
            "slow": (["slow.test"], [upstream(cls.slow_a.port), upstream(cls.slow_b.port)]),
            "ws": (["ws.test"], [upstream(cls.ws.port)]),
            "empty": (["empty.test"], []),
            "wsdown": (["wsdown.test"], [upstream(closed)]),
        }
        harness.edge_site(q, NAMES, zones, """serverName: %s
serverCity: Porto
serverCountry: PT
timeouts:
  upstream: 20s
""" % NODE)
        q.env["DEBUG"] = "true"
        q.start()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop_and_report()
        for o in (cls.site, cls.good, cls.post_a, cls.post_b,
                  cls.slow_a, cls.slow_b):
            o.stop()
        cls.ws.stop()
        if os.environ.get("KEEP"):
            shutil.copytree(cls.q.dir, os.environ["KEEP"], dirs_exist_ok=True, symlinks=True)
        else:
            cls.q.tmp.cleanup()

    # --- helpers -------------------------------------------------------------------------------

    def url(self, host, path):
        return "https://%s:%d%s" % (host, self.q.https_port, path)

    def get(self, host, path, *extra, http="--http1.1", timeout=30):
        head = os.path.join(self.q.dir, "head.txt")
        rc, body, err = curl("-k", http, "--resolve", "%s:%d:127.0.0.1" % (host, self.q.https_port),
                             "-D", head, *extra, self.url(host, path), timeout=timeout)
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            status, fields = parse_head(f.read())
        return status, fields, body

    def log_records(self, name):
        path = os.path.join(self.q.dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line, object_pairs_hook=list) for line in f if line.strip()]

    def wait_records(self, name, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.log_records(name) if pred(dict(r))]
            if found:
                return found
            time.sleep(0.05)
        return []

    # --- tests ---------------------------------------------------------------------------------

    def test_page_is_relayed_with_edge_headers(self):
        for http in ("--http1.1", "--http2"):
            status, fields, body = self.get("site.test", "/page", http=http)
            self.assertEqual(status, 200, http)
            self.assertEqual(body, b"page from site")
            self.assertEqual(header(fields, "Edge-Cache"), ["BYPASS"])
            self.assertEqual(header(fields, "Server"), ["quarrow"])
            self.assertEqual(header(fields, "Alt-Svc"), ['h3=":%d"; ma=86400' % self.q.https_port])
            self.assertEqual(header(fields, "Edge-Node"), [NODE])
            self.assertEqual(header(fields, "Edge-Location"), ["Porto, PT"])
            self.assertEqual(header(fields, "Strict-Transport-Security"),
                             ["max-age=31536000; includeSubDomains; preload"])
            self.assertEqual(header(fields, "X-Origin"), ["site"])

    def test_origin_sees_forwarding_headers(self):
        status, _, body = self.get("site.test", "/headers?q=1", "-H", "X-Forwarded-For: 6.6.6.6",
                                   "-H", "CDN-Loop: other-cdn")
        self.assertEqual(status, 200)
        seen = json.loads(body)
        self.assertEqual(header(seen, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(header(seen, "X-Real-IP"), ["127.0.0.1"])
        self.assertEqual(header(seen, "X-Forwarded-Proto"), ["https"])
        self.assertEqual(header(seen, "X-Forwarded-Host"), ["site.test"])
        self.assertEqual(header(seen, "Host"), ["site.test"])
        self.assertEqual(header(seen, "CDN-Loop"), ["other-cdn, " + NODE])
        self.assertEqual(self.site.requests[-1][1], "/headers?q=1")

    def test_loop_naming_this_node_gets_508(self):
        before = self.site.count()
        status, fields, body = self.get("site.test", "/page", "-H",
                                        "CDN-Loop: cdn-x, " + NODE.upper())
        self.assertEqual(status, 508)
        self.assertEqual(body, b"")
        self.assertEqual(header(fields, "Strict-Transport-Security"), [])
        self.assertEqual(self.site.count(), before)
        self.assertTrue(self.wait_records("error.log",
                                          lambda r: r.get("message") == "Loop detected, aborting request"))

    def test_unknown_host_gets_404_with_common_headers(self):
        status, fields, body = self.get("unknown.test", "/page")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"")
        self.assertEqual(header(fields, "Strict-Transport-Security"),
                         ["max-age=31536000; includeSubDomains; preload"])
        self.assertEqual(header(fields, "Edge-Node"), [NODE])
        self.assertEqual(header(fields, "Server"), [])

    def test_zone_without_upstreams_gets_502(self):
        status, fields, body = self.get("empty.test", "/")
        self.assertEqual(status, 502)
        self.assertEqual(body, b"")
        self.assertTrue(self.wait_records(
            "error.log", lambda r: r.get("message") == "No upstreams configured for zone"
            and r.get("zone") == "empty"))

    def test_refused_upstream_fails_over_with_warning(self):
        status, fields, body = self.get("refuse.test", "/page")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"page from good")
        warn = self.wait_records("error.log", lambda r: r.get("message") ==
                                 "Upstream request failed, trying next" and r.get("zone") == "refuse")
        self.assertTrue(warn)
        rec = dict(warn[-1])
        self.assertEqual(rec["level"], "warn")
        # A platform error of the network kind is named by kind, whatever its text says.
        self.assertEqual(rec["errorType"], "network_error")
        self.assertIn("connection refused", rec["errorDetails"])
        self.assertEqual([k for k, _ in warn[-1]][:11],
                         ["level", "error", "upstream", "zone", "domain", "path", "method",
                          "errorType", "errorDetails", "requestDuration", "time"])

    def test_bodies_up_to_1mib_are_replayed_longer_ones_are_not(self):
        for size, replayed in ((1 << 20, True), (2 << 20, False)):
            self.fail_first[0] = 1
            data = os.urandom(size)
            path = os.path.join(self.q.dir, "body.bin")
            with open(path, "wb") as f:
                f.write(data)
            status, fields, body = self.get("post.test", "/upload", "--data-binary", "@" + path,
                                            "-H", "Content-Type: application/octet-stream")
            if replayed:
                self.assertEqual(status, 200, body)
                name, n, digest = body.decode().split()
                self.assertEqual(int(n), size)
                self.assertEqual(digest, hashlib.sha256(data).hexdigest())
            else:
                self.assertEqual(status, 502)
                self.assertIn(b"Bad Gateway", body)
                self.assertIn(b"The upstream server is currently unavailable. Please try again later.",
                              body)
                self.assertEqual(header(fields, "Content-Type"), ["text/html; charset=utf-8"])
                self.assertTrue(self.wait_records(
                    "error.log", lambda r: r.get("message") ==
                    "Cannot retry request: body stream consumed"))

    def test_client_gone_while_origin_is_slow_is_not_retried(self):
        before = self.slow_a.count() + self.slow_b.count()
        rc, _, _ = curl("-k", "--http1.1", "--resolve",
                        "slow.test:%d:127.0.0.1" % self.q.https_port,
                        self.url("slow.test", "/slow"), timeout=1)
        self.assertNotEqual(rc, 0)
        debug = "Client disconnected during upstream request"
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and debug not in self.q.stdout:
            time.sleep(0.1)
        self.assertIn(debug, self.q.stdout)
        time.sleep(1)
        self.assertEqual(self.slow_a.count() + self.slow_b.count(), before + 1)
        slow_errors = [r for r in self.log_records("error.log") if dict(r).get("zone") == "slow"]
        self.assertEqual(slow_errors, [])

    def test_websocket_echo_through_the_edge(self):
        import websockets

        async def talk():
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            async with websockets.connect("wss://ws.test:%d/chat" % self.q.https_port, ssl=ctx,
                                          host="127.0.0.1", port=self.q.https_port,
                                          server_hostname="ws.test", open_timeout=20) as ws:
                out = []
                for m in ("hello", "x" * 100000, "bye"):
                    await ws.send(m)
                    out.append(await asyncio.wait_for(ws.recv(), 20))
                return out

        self.assertEqual(asyncio.run(talk()), ["hello", "x" * 100000, "bye"])
        path, seen = self.ws.headers[-1]
        self.assertEqual(path, "/chat")
        self.assertEqual(header(seen, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(header(seen, "X-Forwarded-Proto"), ["https"])
        self.assertEqual(header(seen, "X-Forwarded-Ssl"), ["on"])
        self.assertEqual(header(seen, "X-Forwarded-Port"), [str(self.q.https_port)])
        self.assertEqual(header(seen, "Host"), ["ws.test"])

    def test_websocket_failures_and_declined_upgrades(self):
        upgrade = ("-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                   "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
        status, fields, body = self.get("wsdown.test", "/chat", *upgrade)
        self.assertEqual(status, 502)
        self.assertIn(b"WebSocket connection to upstream failed.", body)
        self.assertTrue(self.wait_records("error.log", lambda r: r.get("message") ==
                                          "WebSocket proxy error" and r.get("zone") == "wsdown"))
        # An origin that does not switch protocols has its answer relayed as it is.
        status, fields, body = self.get("site.test", "/page", *upgrade)
        self.assertEqual(status, 200)
        self.assertEqual(body, b"page from site")

    def test_cdn_data_assets(self):
        # Served on any host, before the zone lookup.
        status, fields, body = self.get("unknown.test", "/cdn-data/js/solver.js")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"function solve(){}\n")
        self.assertEqual(header(fields, "Content-Type"), ["text/javascript; charset=utf-8"])
        for path in ("/cdn-data/../secret.txt", "/cdn-data/%2e%2e/secret.txt",
                     "/cdn-data/%2E%2E%2Fsecret.txt", "/cdn-data/leak.txt",
                     "/cdn-data/js/../../secret.txt", "/cdn-data/missing.js"):
            rc, body, err = curl("-k", "--http1.1", "--path-as-is", "-o", "-", "-w",
                                 "\n%{http_code}", "--resolve",
                                 "unknown.test:%d:127.0.0.1" % self.q.https_port,
                                 self.url("unknown.test", path))
            self.assertEqual(rc, 0, err)
            self.assertNotIn(b"do not serve", body, path)
            self.assertIn(body.rsplit(b"\n", 1)[-1], (b"404", b"400"), path)
        # HEAD is not an asset request: it goes to the zone's origin.
        before = self.site.count("HEAD")
        rc, _, err = curl("-k", "--http1.1", "-I", "--resolve",
                          "site.test:%d:127.0.0.1" % self.q.https_port,
                          self.url("site.test", "/cdn-data/js/solver.js"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.site.count("HEAD"), before + 1)

    def test_access_log_record(self):
        ua = "pipeline-test/%d" % time.monotonic_ns()
        status, _, body = self.get("site.test", "/page?x=1", "-A", ua)
        self.assertEqual(status, 200)
        self.get("unknown.test", "/nothing", "-A", ua)
        recs = self.wait_records("access.log", lambda r: r.get("ua") == ua and r["host"].startswith("unknown"))
        recs = [r for r in self.log_records("access.log") if dict(r).get("ua") == ua]
        self.assertEqual(len(recs), 2)
        keys = ["level", "method", "host", "path", "ip", "country", "status", "size", "ua", "latency",
                "time"]
        for r in recs:
            self.assertEqual([k for k, _ in r], keys)
            self.assertIsInstance(dict(r)["latency"], float)
        page, missing = dict(recs[0]), dict(recs[1])
        self.assertEqual((page["level"], page["method"], page["host"], page["path"], page["ip"],
                          page["country"], page["status"], page["size"]),
                         ("info", "GET", "site.test:%d" % self.q.https_port, "/page", "127.0.0.1",
                          "", 200, len(b"page from site")))
        self.assertEqual((missing["host"], missing["status"], missing["size"], missing["country"]),
                         ("unknown.test:%d" % self.q.https_port, 404, -1, ""))

    def test_http3_page(self):
        if not shutil.which("gtlsclient"):
            self.skipTest("gtlsclient not installed")
        # gtlsclient sends the host name as SNI, never a numeric address: use a name.
        out = os.path.join(self.q.dir, "h3")
        os.makedirs(out, exist_ok=True)
        subprocess.run(
            ["gtlsclient", "--exit-on-all-streams-close", "-q", "--download", out, "localhost",
             str(self.q.https_port), "https://localhost:%d/page" % self.q.https_port],
            capture_output=True, timeout=120)
        with open(os.path.join(out, "page"), "rb") as f:
            self.assertEqual(f.read(), b"page from site")

if __name__ == "__main__":
    unittest.main()
