"""Encrypted Client Hello through the real binary: key files made by scripts/ech-keygen.sh in
the ECH directory (plus one broken file), a real ECH client (bssl-tool from android-boringssl)
reaching the inner name's certificate and zone, and a stale config answered with the node's
retry configs (read by tests/tools/ech_retry_probe, since bssl-tool does not print them).
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler

import harness
from harness import Quarrow, finish, serve_http, site_config, stop_http, write_site

INNER = "inner.test"
PUBLIC = "public.test"
KEYGEN = os.path.join(harness.SOURCE_DIR, "scripts", "ech-keygen.sh")
PROBE = os.path.join(harness.BUILD_DIR, "tools", "ech_retry_probe")


class Origin:
    """Answers every GET with its own name, so a test can tell which zone a request reached."""

    def __init__(self, name):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = ("origin of %s" % name).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def stop(self):
        stop_http(self.server)


def keygen(public_name, config_id, path):
    """Runs the key tool; returns the single-key ECHConfigList it prints, as bytes."""
    p = subprocess.run([KEYGEN, public_name, str(config_id), path], capture_output=True,
                       timeout=30, text=True)
    if p.returncode != 0:
        raise RuntimeError(p.stderr)
    return base64.b64decode(p.stdout.strip())


class ECHTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origins = {INNER: Origin(INNER), PUBLIC: Origin(PUBLIC)}
        q = Quarrow(None)
        cls.q = q
        d = q.dir
        for sub in ("ech", "stale"):
            os.makedirs(os.path.join(d, sub))
        for name, origin in cls.origins.items():
            # gtlsclient sends the host name it connects to as SNI: "localhost" joins the inner zone.
            write_site(q, name, [name] + (["localhost"] if name == INNER else []), origin.port)
        # Created in reverse name order: the node must still list them by name.
        cls.list_b = keygen(PUBLIC, 2, os.path.join(d, "ech", "20-b.json"))
        cls.list_a = keygen(PUBLIC, 1, os.path.join(d, "ech", "10-a.json"))
        cls.stale = keygen(PUBLIC, 3, os.path.join(d, "stale", "old.json"))
        q.write("ech/30-broken.json", '{"privateKey": "***", "config": "AAAA"}')
        configs = b""
        for f in ("10-a.json", "20-b.json"):
            with open(os.path.join(d, "ech", f)) as fh:
                configs += base64.b64decode(json.load(fh)["config"])
        cls.node_list = struct.pack(">H", len(configs)) + configs
        q.config = site_config(q, "echPath: %s/ech/\n" % d)
        q.env["DEBUG"] = "true"
        q.start()

    @classmethod
    def tearDownClass(cls):
        finish(cls.q)
        for o in cls.origins.values():
            o.stop()

    def list_file(self, name, data):
        path = os.path.join(self.q.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def bssl_client(self, config_list, server_name, host_header, timeout=15):
        """bssl-tool client sending one request; returns its whole output once the answer came
        (or the time ran out)."""
        p = subprocess.Popen(["bssl-tool", "client", "-connect", "127.0.0.1:%d" % self.q.https_port,
                              "-server-name", server_name, "-ech-config-list", config_list],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        p.stdin.write(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                       % host_header).encode())
        p.stdin.flush()
        # The client exits when the server closes; the timer ends it otherwise.
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            out = p.stdout.read().decode(errors="replace")
        finally:
            timer.cancel()
            p.kill()
            p.wait(10)
            p.stdin.close()
            p.stdout.close()
        return out

    def test_key_files_load_in_name_order_and_broken_one_is_skipped(self):
        log = self.q.stdout
        self.assertIn("Failed to load ECH key", log)
        self.assertIn("30-broken.json", log)
        imported = [l for l in log.splitlines() if "Imported ECH keys" in l]
        self.assertEqual(len(imported), 1, log)
        self.assertRegex(imported[0], r"count\W+2\b")
        for f in ("10-a.json", "20-b.json"):
            mode = os.stat(os.path.join(self.q.dir, "ech", f)).st_mode & 0o777
            self.assertEqual(mode, 0o600, f)

    def test_ech_reaches_the_inner_name(self):
        for name, config_list in (("a", self.list_a), ("b", self.list_b), ("both", self.node_list)):
            with self.subTest(config=name):
                out = self.bssl_client(self.list_file("list-%s.bin" % name, config_list), INNER,
                                       INNER)
                self.assertIn("Encrypted ClientHello: yes", out)
                self.assertIn("Cert subject: CN = %s" % INNER, out)
                self.assertIn("origin of %s" % INNER, out)

    def test_stale_config_is_answered_with_retry_configs(self):
        stale = self.list_file("stale.bin", self.stale)
        out = self.bssl_client(stale, INNER, INNER)
        self.assertIn("ECH_REJECTED", out)
        self.assertNotIn("origin of", out)
        p = subprocess.run([PROBE, "127.0.0.1:%d" % self.q.https_port, INNER, stale],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        verdict, _, retry = p.stdout.strip().partition(" ")
        self.assertEqual(verdict, "rejected")
        self.assertEqual(base64.b64decode(retry), self.node_list)

    @unittest.skipIf(shutil.which("gtlsclient") is None, "gtlsclient (ngtcp2-client) is missing")
    def test_http3_serves_with_the_keys_installed(self):
        # No packaged HTTP/3 client speaks ECH; this checks the QUIC context took the key set.
        d = os.path.join(self.q.dir, "h3")
        os.makedirs(d, exist_ok=True)
        port = self.q.https_port
        subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", "--download", d,
                        "localhost", str(port), "https://localhost:%d/h3" % port],
                       capture_output=True, timeout=60)
        with open(os.path.join(d, "h3"), "rb") as f:
            self.assertEqual(f.read(), ("origin of %s" % INNER).encode())


if __name__ == "__main__":
    unittest.main()
