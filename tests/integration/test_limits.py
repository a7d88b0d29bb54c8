"""Request-rate and bandwidth limits through the real binary, with real clients: curl over
HTTP/1.1 and HTTP/2, gtlsclient over HTTP/3, and Python's TLS client where the arrival time of
the first bytes matters. Timing bounds are generous: the machine is shared with other builds.
"""
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler

import harness
from harness import Quarrow, curl

NODE = "edge-limits-1"
MB = 1000000


class BytesHandler(BaseHTTPRequestHandler):
    """/bytes/N answers N bytes, anything else a short page."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"x" * int(self.path.split("/")[2]) if self.path.startswith("/bytes/") else b"page"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the edge gave up on this response with its client


def rule(kind, **limit):
    return dict({"type": kind}, **limit)


# zone -> (domains, rules)
ZONES = {
    "rl1": (["rl1.test"], [rule("ratelimit", ratelimit=5)]),
    "rl2": (["rl2.test"], [rule("ratelimit", ratelimit=5)]),
    "rl3": (["localhost"], [rule("ratelimit", ratelimit=5)]),
    "burst": (["burst.test"], [rule("bandwidth", bandwidthLimit=MB)]),
    "shared": (["shared.test"], [rule("bandwidth", bandwidthLimit=MB)]),
    "other": (["other.test"], [rule("bandwidth", bandwidthLimit=MB)]),
    "slow": (["slow.test"], [rule("bandwidth", bandwidthLimit=10240)]),
    "crawl": (["crawl.test"], [rule("bandwidth", bandwidthLimit=20000)]),
    "free": (["free.test"], []),
}


def seconds_into_minute():
    return time.time() % 60


def start_of_fresh_minute(need=8.0):
    """Waits, when needed, so that the next `need` seconds stay in one clock minute."""
    if seconds_into_minute() > 60 - need:
        time.sleep(60.3 - seconds_into_minute())


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = harness.serve_http(BytesHandler)
        origin_port = cls.origin.server_address[1]
        cls.metrics_port = harness.free_port()
        q = Quarrow(None)
        cls.q = q
        for name, (domains, rules) in ZONES.items():
            harness.write_site(q, name, domains, origin_port)
            q.write("zones/%s.json" % name, json.dumps(
                {"zone": name, "domains": domains, "rules": rules,
                 "upstreams": [{"server": "127.0.0.1", "port": origin_port, "scheme": "http"}]}))
        q.config = harness.site_config(q, """metricsPort: "%d"
serverName: %s
logging:
  accessLog: %s/access.log
  errorLog: %s/error.log
""" % (cls.metrics_port, NODE, q.dir, q.dir))
        # One CPU, hence one worker thread: a throttled download that held its thread would
        # stall every other request.
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(saved)})
        try:
            q.start()
        finally:
            os.sched_setaffinity(0, saved)

    @classmethod
    def tearDownClass(cls):
        harness.finish(cls.q)
        harness.stop_http(cls.origin)

    # --- helpers -------------------------------------------------------------------------------

    def curl_get(self, host, path, *extra, http="--http1.1", timeout=60):
        """(status, headers text, body, seconds) of one request."""
        head = os.path.join(self.q.dir, "head-%s-%d.txt" % (host, threading.get_ident()))
        start = time.monotonic()
        rc, body, err = curl("-k", http, "--resolve", "%s:%d:127.0.0.1" % (host, self.q.https_port),
                             "-D", head, *extra,
                             "https://%s:%d%s" % (host, self.q.https_port, path), timeout=timeout)
        took = time.monotonic() - start
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            text = f.read()
        status = int(text.split("\r\n")[0].split()[1])
        return status, text, body, took

    def parallel(self, jobs):
        """Runs (host, path) downloads at once; returns [(status, body length, seconds)]."""
        results = [None] * len(jobs)

        def run(i, host, path):
            status, _, body, took = self.curl_get(host, path)
            results[i] = (status, len(body), took)

        threads = [threading.Thread(target=run, args=(i, h, p)) for i, (h, p) in enumerate(jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return results

    def error_records(self, message):
        path = os.path.join(self.q.dir, "error.log")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    found = [json.loads(l) for l in f if l.strip()]
                found = [r for r in found if r.get("message") == message]
                if found:
                    return found
            time.sleep(0.05)
        return []

    # --- request rate --------------------------------------------------------------------------

    def test_sixth_request_in_a_minute_is_refused_over_http1_and_http2(self):
        for host, http in (("rl1.test", "--http1.1"), ("rl2.test", "--http2")):
            start_of_fresh_minute()
            statuses = [self.curl_get(host, "/page", http=http)[0] for _ in range(6)]
            self.assertEqual(statuses, [200] * 5 + [429], http)
            status, head, body, _ = self.curl_get(host, "/page", http=http)
            self.assertEqual((status, body), (429, b""))
            lower = head.lower()
            self.assertIn("edge-node: %s" % NODE, lower)
            self.assertIn("strict-transport-security:", lower)
            self.assertNotIn("server:", lower)  # refusals carry the common headers only
        rc, text, err = curl("http://127.0.0.1:%d/metrics" % self.metrics_port)
        self.assertEqual(rc, 0, err)
        counted = re.search(rb'quarrow_http_responses_total\{(?=[^}]*zone="rl1")(?=[^}]*code="429")'
                            rb'[^}]*\} (\d+)', text)
        self.assertIsNotNone(counted, text[-2000:])
        self.assertEqual(int(counted.group(1)), 2)
        records = [r for r in self.error_records("Rate limited") if r.get("zone") == "rl1"]
        self.assertTrue(records)
        self.assertEqual((records[0]["level"], records[0]["path"], records[0]["clientIP"],
                          records[0]["domain"]), ("warn", "/page", "127.0.0.1", "rl1.test"))

    def test_sixth_request_in_a_minute_is_refused_over_http3(self):
        if not shutil.which("gtlsclient"):
            self.skipTest("gtlsclient not installed")
        start_of_fresh_minute(need=20)
        statuses = []
        for i in range(6):
            # gtlsclient sends the host name as SNI, never a numeric address: use a name.
            p = subprocess.run(
                ["gtlsclient", "--exit-on-all-streams-close", "localhost", str(self.q.https_port),
                 "https://localhost:%d/page" % self.q.https_port],
                capture_output=True, timeout=60)
            out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
            found = re.findall(r":status: (\d+)", out)
            self.assertTrue(found, out[-2000:])
            statuses.append(int(found[0]))
        self.assertEqual(statuses, [200] * 5 + [429])

    # --- bandwidth -----------------------------------------------------------------------------

    def test_first_seconds_allowance_at_once_then_the_limit(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", self.q.https_port), timeout=60)
        with ctx.wrap_socket(raw, server_hostname="burst.test") as s:
            start = time.monotonic()
            s.sendall(b"GET /bytes/%d HTTP/1.1\r\nHost: burst.test\r\nConnection: close\r\n\r\n"
                      % (5 * MB))
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            received, first_took = len(body), None
            while True:
                if first_took is None and received >= MB - 40000:  # a chunk short of a second's
                    first_took = time.monotonic() - start
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += len(chunk)
            took = time.monotonic() - start
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(received, 5 * MB)
        self.assertLess(first_took, 0.8)
        self.assertGreater(took, 3.5)  # 4 MB beyond the allowance at 1 MB/s
        self.assertLess(took, 10)

    def test_one_clients_downloads_share_a_zones_rate_another_zone_has_its_own(self):
        results = self.parallel([("shared.test", "/bytes/%d" % (3 * MB)),
                                 ("shared.test", "/bytes/%d" % (3 * MB)),
                                 ("other.test", "/bytes/%d" % (3 * MB))])
        for status, size, _ in results:
            self.assertEqual((status, size), (200, 3 * MB))
        shared_a, shared_b, other = (r[2] for r in results)
        # Together 6 MB from one bucket: the pair needs about 5 s. The bucket does not promise
        # an even split, so one of the two may finish well before the other, but never faster
        # than it could alone. Alone in its zone: about 2 s.
        self.assertGreater(max(shared_a, shared_b), 4.0, results)
        self.assertGreater(min(shared_a, shared_b), 1.6, results)
        self.assertLess(max(shared_a, shared_b), 12, results)
        self.assertGreater(other, 1.6, results)
        self.assertLess(other, 3.8, results)

    def test_limit_below_the_chunk_size_still_flows_at_its_rate(self):
        status, _, body, took = self.curl_get("slow.test", "/bytes/%d" % (50 * 1024))
        self.assertEqual((status, len(body)), (200, 50 * 1024))
        # 10 KiB at once, then 40 KiB at 10 KiB/s.
        self.assertGreater(took, 3.5)
        self.assertLess(took, 9)

    def test_throttled_downloads_leave_the_worker_free(self):
        # Four slow downloads (each about 4 s at 20 kB/s from a shared bucket: 100 kB in all) on
        # the edge's single worker; a fast request meanwhile is served at once.
        slow = []
        threading_results = []

        def run():
            threading_results.append(self.curl_get("crawl.test", "/bytes/25000"))

        for _ in range(4):
            t = threading.Thread(target=run)
            t.start()
            slow.append(t)
        time.sleep(1.0)  # the downloads are under way and waiting for tokens
        fast = []
        for _ in range(3):
            status, _, body, took = self.curl_get("free.test", "/bytes/%d" % MB)
            self.assertEqual((status, len(body)), (200, MB))
            fast.append(took)
        still_waiting = any(t.is_alive() for t in slow)
        for t in slow:
            t.join(60)
        self.assertTrue(still_waiting, "the slow downloads ended before the fast requests did")
        self.assertLess(max(fast), 1.5, fast)
        self.assertEqual([(r[0], len(r[2])) for r in threading_results], [(200, 25000)] * 4)
        self.assertGreater(max(r[3] for r in threading_results), 3.0)


if __name__ == "__main__":
    unittest.main()
