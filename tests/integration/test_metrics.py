"""The metrics listener through the real binary: a scrape after mixed HTTPS traffic checked by
promtool and read by a real Prometheus server (Debian's) through its query API; the allow list
judged by the connection's address; other paths answered 404.
"""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import SOURCE_DIR, Quarrow, curl, free_port, make_cert, wait_for_tcp

HOSTS = ["site.test"]
GERMAN_CLIENT = "127.0.0.4"
# Gauges whose names were fixed before promtool's naming advice applied to them.
FIXED_NAMES = {"quarrow_cache_storage_bytes_total", "quarrow_ratelimit_keys_total",
               "quarrow_acme_certificates_total", "quarrow_verification_window_count"}


class Origin:
    """Answers 200 with a small body, and 404 under /missing."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                status, body = (404, b"gone") if self.path.startswith("/missing") else (200, b"x" * 1000)
                self.send_response(status)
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


def start_quarrow(origin_port, extra_config=""):
    q = Quarrow(None)
    q.metrics_port = free_port()
    d = q.dir
    os.makedirs(d + "/zones")
    os.makedirs(d + "/certs")
    os.makedirs(d + "/cache")
    # Clients from 127.0.0.4 are in Germany; the rest of loopback has no country.
    subprocess.run(["perl", os.path.join(SOURCE_DIR, "tests/tools/write_mmdb.pl"), "country",
                    d + "/country.mmdb", GERMAN_CLIENT + "/32=DE"], check=True, timeout=60)
    crt, key = make_cert(d, "edge", HOSTS)
    with open(crt) as c, open(key) as k:
        q.write("certs/edge.json", json.dumps({"domains": HOSTS, "certificate": c.read(),
                                               "privateKey": k.read()}))
    q.write("zones/site.json", json.dumps({"zone": "site", "domains": HOSTS, "upstreams": [
        {"server": "127.0.0.1", "port": origin_port, "scheme": "http", "insecure": False}]}))
    q.config = """httpsPort: "{https}"
httpPort: "{http}"
metricsPort: "{metrics}"
zonePath: {dir}/zones/
certPath: {dir}/certs/
cachePath: {dir}/cache/
templatePath: {dir}/templates
maxmindDB: {dir}/country.mmdb
logging:
  accessLog: {dir}/access.log
  errorLog: {dir}/error.log
""".format(dir=d, https=q.https_port, http=q.http_port, metrics=q.metrics_port) + extra_config
    q.start()
    if not wait_for_tcp(q.metrics_port):
        q.stop()
        raise RuntimeError("no metrics listener:\n" + q.stdout)
    return q


def samples(text):
    """{series as written: value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


WIRED_SIZE_GAUGES = ["quarrow_ratelimit_keys_total", "quarrow_protocol_cache_size",
                     "quarrow_verified_clients_size", "quarrow_session_store_size",
                     "quarrow_cache_key_map_size", "quarrow_upstream_connections_active"]


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.q = start_quarrow(cls.origin.port)
        cls.upstream = "http://127.0.0.1:%d" % cls.origin.port
        # Mixed traffic: HTTP/1.1 and HTTP/2, answers 200 and 404, clients with and without a
        # country, a host without zone.
        cls.sent = {"200": 0, "404": 0}
        cls.german = 5
        traffic = [("--http1.1", "/page", "200", GERMAN_CLIENT)] * cls.german + \
                  [("--http2", "/page", "200", "127.0.0.1")] * 3 + \
                  [("--http1.1", "/missing", "404", "127.0.0.1")] * 3
        for http, path, code, client in traffic:
            rc, _, err = curl("-k", http, "-o", "/dev/null", "--interface", client, "--resolve",
                              "site.test:%d:127.0.0.1" % cls.q.https_port,
                              "https://site.test:%d%s" % (cls.q.https_port, path))
            assert rc == 0, err
            cls.sent[code] += 1
        curl("-k", "-o", "/dev/null", "--resolve", "nozone.test:%d:127.0.0.1" % cls.q.https_port,
             "https://nozone.test:%d/" % cls.q.https_port)
        cls.total = cls.sent["200"] + cls.sent["404"]

    @classmethod
    def tearDownClass(cls):
        code = cls.q.stop()
        if code != 0:
            print("quarrow ended with %s:\n%s" % (code, cls.q.stdout[-3000:]))
        cls.origin.stop()
        cls.q.tmp.cleanup()

    def scrape(self, path="/metrics", *extra):
        rc, body, err = curl("-w", "\n%{http_code}", *extra,
                             "http://127.0.0.1:%d%s" % (self.q.metrics_port, path))
        self.assertEqual(rc, 0, err)
        text, _, status = body.decode().rpartition("\n")
        return int(status), text

    def test_scrape_counts_the_traffic_and_passes_promtool(self):
        status, text = self.scrape()
        self.assertEqual(status, 200)
        s = samples(text)
        requests = 'quarrow_requests_total{zone="site",country="%s"}'
        self.assertEqual(s.get(requests % ""), self.total)
        self.assertEqual(s.get(requests % "DE"), self.german)
        zone_code = 'quarrow_http_responses_total{zone="site",code="%s"}'
        self.assertEqual(s.get(zone_code % "200"), self.sent["200"])
        self.assertEqual(s.get(zone_code % "404"), self.sent["404"])
        # The upstream label keeps the colons of its URL.
        label = '{zone="site",upstream="%s"}' % self.upstream
        self.assertEqual(s.get("quarrow_upstream_requests_total" + label), self.total)
        self.assertEqual(s.get("quarrow_upstream_response_time_seconds_count" + label), self.total)
        self.assertEqual(s.get("quarrow_cache_bypass_total{zone=\"site\"}"), self.total)
        # Bandwidth without a country is counted under "unknown".
        bandwidth = 'quarrow_bandwidth_bytes_total{zone="site",country="%s"}'
        self.assertGreaterEqual(s.get(bandwidth % "DE", 0), self.german * 1000)
        self.assertGreater(s.get(bandwidth % "unknown", 0), (self.sent["200"] - self.german) * 1000)
        self.assertGreater(s.get("quarrow_cache_storage_bytes_total", 0), 0)
        self.assertGreater(s.get("process_resident_memory_bytes", 0), 0)
        self.assertGreater(s.get("quarrow_runtime_tasks", 0), 0)
        # The size task ran at start and reads every table it has a source for.
        for gauge in WIRED_SIZE_GAUGES:
            self.assertIn(gauge, s)
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        report = check.stdout.decode() + check.stderr.decode()
        # Status 1 is a format error. Status 3 is naming advice only; the one advice allowed here
        # concerns the gauges whose established names end in "_total" or "_count".
        self.assertIn(check.returncode, (0, 3), report)
        for line in report.splitlines():
            name = line.split(" ", 1)[0]
            self.assertIn(name, FIXED_NAMES, report)
            self.assertIn("should not have", line, report)

        # Counters never go back: a second scrape without traffic shows the same counts.
        _, again = self.scrape()
        s2 = samples(again)
        for series in (requests % "", requests % "DE", zone_code % "200", zone_code % "404",
                       "quarrow_upstream_requests_total" + label):
            self.assertEqual(s2.get(series), s.get(series), series)

    def test_other_paths_are_not_found(self):
        for path in ("/", "/metrics/", "/metricsx", "/api/v1/status"):
            status, _ = self.scrape(path)
            self.assertEqual(status, 404, path)

    def test_prometheus_scrapes_and_answers_the_request_count(self):
        work = tempfile.mkdtemp(prefix="prom-")
        port = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quarrow
    static_configs:
      - targets: ["127.0.0.1:%d"]
""" % self.q.metrics_port)
        log = open(os.path.join(work, "prometheus.log"), "wb")
        prom = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                                 "--storage.tsdb.path=" + os.path.join(work, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % port],
                                stdout=log, stderr=log)
        try:
            query = 'quarrow_requests_total{job="quarrow",zone="site",country=""}'
            url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(query))
            value = None
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen(url, timeout=5) as r:
                        result = json.load(r)["data"]["result"]
                    if result:
                        value = float(result[0]["value"][1])
                        break
                except OSError:
                    pass
                time.sleep(0.5)
            with open(os.path.join(work, "prometheus.log")) as f:
                self.assertEqual(value, self.total, f.read()[-2000:])
        finally:
            prom.terminate()
            try:
                prom.wait(timeout=30)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait(timeout=10)
            log.close()
            shutil.rmtree(work, ignore_errors=True)


class AllowListTest(unittest.TestCase):
    def test_a_listed_network_refuses_loopback_whatever_it_forwards(self):
        origin = Origin()
        q = start_quarrow(origin.port, 'metricsAllowIPs: ["10.0.0.0/8", "not-an-address"]\n')
        try:
            rc, body, err = curl("-w", "\n%{http_code}", "-H", "X-Forwarded-For: 10.1.2.3",
                                 "-H", "X-Real-IP: 10.1.2.3",
                                 "http://127.0.0.1:%d/metrics" % q.metrics_port)
            self.assertEqual(rc, 0, err)
            self.assertEqual(body.decode(), "Forbidden\n\n403")
        finally:
            q.stop()
            origin.stop()
            q.tmp.cleanup()

    def test_a_listed_loopback_is_served(self):
        origin = Origin()
        q = start_quarrow(origin.port, 'metricsAllowIPs: ["127.0.0.0/8"]\n')
        try:
            rc, body, err = curl("-w", "\n%{http_code}", "http://127.0.0.1:%d/metrics" % q.metrics_port)
            self.assertEqual(rc, 0, err)
            self.assertTrue(body.decode().endswith("\n200"), body[-200:])
        finally:
            q.stop()
            origin.stop()
            q.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
