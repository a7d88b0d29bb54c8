"""Serving from the cache through the real binary: MISS then HIT over HTTP/1.1, HTTP/2 (curl) and
HTTP/3 (gtlsclient), the rule TTL, uncacheable answers, revalidation with "If-None-Match", a
restart, one origin request for many concurrent clients, and a kill -9 in the middle of fills."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
from harness import Quarrow, curl, free_port, head_fields, wait_for_tcp

HOST = "cache.test"
API_TOKEN = "purge-token-3f9a"
TTL_HOST = "ttl.test"
NAMES = [HOST, TTL_HOST, "localhost"]


def content(name, size):
    """The body of /obj/<name>/<size>: a pattern that differs per object."""
    seed = hashlib.sha256(name.encode()).digest()
    block = (seed * (65536 // len(seed)))
    return (block * (size // len(block) + 1))[:size]


class Origin:
    """A loopback origin that counts requests per path.

    /obj/<name>/<size>[?slow=<seconds>]  200, cacheable for 10 minutes, ETag "<name>"; slow
                                         spreads the body over about that many seconds.
    /stale/<name>/<size>                 cacheable for 1 s with ETag "<name>"; answers 304 when
                                         "If-None-Match" names it.
    /missing                             404 with a body.
    """

    def __init__(self):
        self.counts = {}
        self.conditional = {}
        self.lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                with origin.lock:
                    origin.counts[path] = origin.counts.get(path, 0) + 1
                    origin.conditional.setdefault(path, []).append(self.headers.get("If-None-Match"))
                parts = path.split("/")
                try:
                    if parts[1] == "missing":
                        self.send(404, b"not here" * 20, [("Cache-Control", "max-age=600")])
                    elif parts[1] in ("obj", "stale"):
                        name, size = parts[2], int(parts[3])
                        etag = '"%s"' % name
                        stale = parts[1] == "stale"
                        if stale and self.headers.get("If-None-Match") == etag:
                            self.send(304, b"", [("ETag", etag), ("Cache-Control", "max-age=600")])
                            return
                        slow = float(query.split("=")[1]) if query.startswith("slow=") else 0
                        self.send(200, content(name, size),
                                  [("ETag", etag),
                                   ("Cache-Control", "max-age=1" if stale else "max-age=600"),
                                   ("Server", "origin"), ("Content-Type", "application/octet-stream")],
                                  slow)
                    else:
                        self.send(404, b"", [])
                except OSError:
                    pass  # the edge went away (killed in a test)

            def send(self, status, body, fields, slow=0):
                self.send_response(status)
                for k, v in fields:
                    self.send_header(k, v)
                if status != 304:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not slow:
                    self.wfile.write(body)
                    return
                step = 256 * 1024
                pause = slow / max(1, len(body) // step)
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(pause)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 256
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def parallel(q, paths, http, outdir):
    """Starts one curl process fetching every path of HOST at once; returns it and the output
    file names."""
    args = ["-k", http, "--parallel", "--parallel-max", str(len(paths)), "--parallel-immediate",
            "--resolve", "%s:%d:127.0.0.1" % (HOST, q.https_port)]
    outs = []
    for i, p in enumerate(paths):
        out = os.path.join(outdir, "%s-%d" % (http.strip("-"), i))
        outs.append(out)
        args += ["-o", out, "https://%s:%d%s" % (HOST, q.https_port, p)]
    return subprocess.Popen(["curl", "-sS", "--max-time", "120"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE), outs


class CacheServingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        upstream = [{"server": "127.0.0.1", "port": cls.origin.port, "scheme": "http"}]
        cache_all = {"type": "cache", "action": "cache"}
        ttl = {"type": "cache", "action": "cache", "cacheTTL": 300}
        q = Quarrow(None)
        cls.q = q
        cls.api_port = free_port()
        harness.edge_site(q, NAMES, {
            "cache": ([HOST, "localhost"], upstream, [cache_all]),
            "ttl": ([TTL_HOST], upstream, [ttl]),
        }, "serverName: edge-cache-1\napiPort: \"%d\"\napiToken: %s\n" % (cls.api_port, API_TOKEN))
        q.env["DEBUG"] = "true"
        q.start()
        assert wait_for_tcp(cls.api_port), q.stdout

    @classmethod
    def tearDownClass(cls):
        cls.q.stop_and_report()
        cls.origin.stop()
        cls.q.tmp.cleanup()

    def get(self, path, http="--http1.1", host=HOST):
        head = os.path.join(self.q.dir, "head-%d.txt" % threading.get_ident())
        rc, body, err = curl("-k", http, "--resolve", "%s:%d:127.0.0.1" % (host, self.q.https_port),
                             "-D", head, "https://%s:%d%s" % (host, self.q.https_port, path))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            status, fields = head_fields(f.read())
        return status, fields, body

    def purge(self, order):
        rc, body, err = curl("-H", "Authorization: Bearer " + API_TOKEN, "-H",
                             "Content-Type: application/json", "--data-binary", json.dumps(order),
                             "http://127.0.0.1:%d/api/v1/cache/purge" % self.api_port)
        self.assertEqual((rc, json.loads(body)), (0, {"status": "success"}), err)

    def test_purge_makes_the_next_request_a_miss(self):
        for order in ({"type": "all"}, {"type": "path", "value": HOST + "/obj/purge"},
                      {"type": "file", "value": [HOST + "/obj/purge-all/3000"]}):
            path = "/obj/purge-all/3000"
            before = self.origin.count(path)
            self.get(path)
            self.assertEqual(self.get(path)[1]["edge-cache"], ["HIT"], order)
            self.purge(order)
            status, fields, body = self.get(path)
            self.assertEqual((status, fields["edge-cache"]), (200, ["MISS"]), order)
            self.assertEqual(body, content("purge-all", 3000))
            self.assertEqual(self.get(path)[1]["edge-cache"], ["HIT"], order)
            self.assertLessEqual(self.origin.count(path) - before, 2, order)

    def test_miss_then_hit_over_each_protocol(self):
        for http in ("--http1.1", "--http2"):
            path = "/obj/each%s/50000" % http.strip("-").replace(".", "")
            status, fields, body = self.get(path, http)
            self.assertEqual((status, fields["edge-cache"]), (200, ["MISS"]), http)
            status, fields, body = self.get(path, http)
            self.assertEqual((status, fields["edge-cache"]), (200, ["HIT"]), http)
            self.assertEqual(fields["accept-ranges"], ["bytes"])
            self.assertEqual(fields["etag"], ['"each%s"' % http.strip("-").replace(".", "")])
            # The origin's own "Server" is never replayed; the edge's is.
            self.assertEqual(fields["server"], ["quarrow"])
            self.assertEqual(fields["content-length"], ["50000"])
            self.assertEqual(body, content(path.split("/")[2], 50000))
            self.assertEqual(self.origin.count(path), 1, http)

    def test_hit_over_http3(self):
        if not shutil.which("gtlsclient"):
            self.skipTest("gtlsclient not installed")
        path = "/obj/h3/70000"
        for _ in range(2):
            out = os.path.join(self.q.dir, "h3-%d" % time.monotonic_ns())
            os.makedirs(out)
            p = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--download", out,
                                "localhost", str(self.q.https_port),
                                "https://localhost:%d%s" % (self.q.https_port, path)],
                               capture_output=True, timeout=120)
            with open(os.path.join(out, "70000"), "rb") as f:
                self.assertEqual(f.read(), content("h3", 70000))
        log = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        self.assertRegex(log.lower(), r"edge-cache: hit")
        self.assertEqual(self.origin.count(path), 1)

    def test_rule_ttl_replaces_cache_control(self):
        status, fields, _ = self.get("/obj/ttl/1000", host=TTL_HOST)
        self.assertEqual(fields["cache-control"], ["public, max-age=300, must-revalidate"])
        status, fields, _ = self.get("/obj/ttl/1000", host=TTL_HOST)
        self.assertEqual((fields["edge-cache"], fields["cache-control"]),
                         (["HIT"], ["public, max-age=300, must-revalidate"]))

    def test_uncacheable_status_is_bypassed_and_not_stored(self):
        for _ in range(2):
            status, fields, body = self.get("/missing")
            self.assertEqual((status, fields["edge-cache"]), (404, ["BYPASS"]))
            self.assertEqual(body, b"not here" * 20)
        self.assertEqual(self.origin.count("/missing"), 2)

    def test_stale_object_is_revalidated_with_its_etag(self):
        path = "/stale/reval/3000"
        status, fields, body = self.get(path)
        self.assertEqual(fields["edge-cache"], ["MISS"])
        time.sleep(1.5)
        status, fields, body = self.get(path)
        self.assertEqual((status, fields["edge-cache"]), (200, ["HIT"]))
        self.assertEqual(body, content("reval", 3000))
        self.assertEqual(self.origin.conditional[path], [None, '"reval"'])
        # The 304 renewed the expiry (max-age=600): the next answer needs no origin at all.
        status, fields, body = self.get(path)
        self.assertEqual((fields["edge-cache"], body), (["HIT"], content("reval", 3000)))
        self.assertEqual(self.origin.count(path), 2)

    def test_concurrent_clients_cause_one_origin_request(self):
        path = "/obj/crowd/%d?slow=1.5" % (5 << 20)
        outdir = os.path.join(self.q.dir, "crowd")
        os.makedirs(outdir)
        h1, h1_outs = parallel(self.q, [path] * 100, "--http1.1", outdir)
        h2, h2_outs = parallel(self.q, [path] * 100, "--http2", outdir)
        for p in (h1, h2):
            _, err = p.communicate(timeout=180)
            self.assertEqual(p.returncode, 0, err.decode(errors="replace")[-2000:])
        want = hashlib.sha256(content("crowd", 5 << 20)).hexdigest()
        for out in h1_outs + h2_outs:
            with open(out, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want, out)
        self.assertEqual(self.origin.count(path.split("?")[0]), 1)


class KilledDuringFillsTest(unittest.TestCase):
    def test_restart_after_kill_serves_only_whole_objects(self):
        origin = Origin()
        self.addCleanup(origin.stop)
        q = Quarrow(None)
        self.addCleanup(q.tmp.cleanup)
        harness.edge_site(q, NAMES, {"cache": (
            [HOST], [{"server": "127.0.0.1", "port": origin.port, "scheme": "http"}],
            [{"type": "cache", "action": "cache"}])})
        q.start()
        self.addCleanup(q.stop)
        size = 1 << 20
        paths = ["/obj/kill%d/%d?slow=%s" % (i, size, "0" if i % 5 == 0 else "3") for i in range(50)]
        outdir = os.path.join(q.dir, "first")
        os.makedirs(outdir)
        crowd, _ = parallel(q, paths, "--http1.1", outdir)
        # Some fills have finished, most are under way.
        self.assertTrue(harness.wait_until(
            lambda: sum(origin.count(p.split("?")[0]) for p in paths) == 50, timeout=60))
        time.sleep(1.0)
        q.proc.send_signal(signal.SIGKILL)
        q.proc.wait(timeout=30)
        crowd.communicate(timeout=60)

        q.start()
        origin_before = sum(origin.count(p.split("?")[0]) for p in paths)
        # A quick fill finished long before the kill: the restarted edge serves it from disk.
        head = os.path.join(q.dir, "head.txt")
        rc, body, err = curl("-k", "-D", head, "--resolve", "%s:%d:127.0.0.1" % (HOST, q.https_port),
                             "https://%s:%d/obj/kill0/%d" % (HOST, q.https_port, size))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            self.assertEqual(head_fields(f.read())[1]["edge-cache"], ["HIT"])
        self.assertEqual(body, content("kill0", size))
        outdir = os.path.join(q.dir, "second")
        os.makedirs(outdir)
        again, outs = parallel(q, [p.split("?")[0] for p in paths],
                                                "--http1.1", outdir)
        _, err = again.communicate(timeout=120)
        self.assertEqual(again.returncode, 0, err.decode(errors="replace")[-2000:])
        for i, out in enumerate(outs):
            with open(out, "rb") as f:
                self.assertEqual(f.read(), content("kill%d" % i, size), out)
        refetched = sum(origin.count(p.split("?")[0]) for p in paths) - origin_before
        # The quick fills were whole before the kill and are served from disk.
        self.assertLess(refetched, 50)
        leftovers = [n for n in os.listdir(os.path.join(q.dir, "cache")) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
