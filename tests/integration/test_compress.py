"""zstd compression of bypassed answers through the real binary: curl --compressed (HTTP/1.1 and
HTTP/2) and the zstd CLI decode the bodies byte for byte; answers that are not compressible, are
already coded or go to clients without zstd pass unchanged; a paused origin reaches the client in
pieces; a client that leaves mid-body does not disturb the next answers.
"""
import gzip
import json
import os
import random
import socket
import ssl
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler

from harness import (Quarrow, curl, finish, head_fields, serve_http, site_config, stop_http,
                     write_site)

HOST = "zstd.test"


def page(n):
    rng = random.Random(7)
    words = ["edge", "origin", "cache", "zone", "request", "the", "a", "of", "and", "city"]
    out = ["<!doctype html><html><head><title>t</title></head><body>\n"]
    size = len(out[0])
    while size < n:
        line = "<p class=\"x\">%s</p>\n" % " ".join(rng.choice(words) for _ in range(20))
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


PNG = bytes(range(256)) * 64
BODIES = {
    "/page.html": ("text/html; charset=utf-8", page(200_000)),
    "/style.css": ("TEXT/CSS", b"body { color: #333; margin: 0 }\n" * 500),
    "/data.json": ("application/json", json.dumps([{"id": i, "name": "n%d" % i}
                                                    for i in range(2000)]).encode()),
    "/image.png": ("image/png", PNG),
    "/blob": ("application/octet-stream", b"\x00\x01binary" * 1000),
}
GZ_HTML = page(50_000)
SLOW_PARTS = [b"<html><body><p>first part</p>\n", b"<p>second part</p></body></html>\n"]


class Origin:
    def __init__(self):
        self.release = threading.Event()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/gzip.html":
                    body = gzip.compress(GZ_HTML)
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif self.path == "/slow.html":
                    # Chunked, with a pause that lasts until the test has seen the first part.
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    try:
                        for i, part in enumerate(SLOW_PARTS):
                            if i:
                                origin.release.wait(10)
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                            self.wfile.flush()
                        self.wfile.write(b"0\r\n\r\n")
                    except OSError:
                        pass
                elif self.path == "/big.html":
                    body = page(8 << 20)
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body)
                    except OSError:
                        pass  # the edge gave up with its client
                else:
                    ctype, body = BODIES[self.path]
                    self.send_response(200)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Vary", "Origin")
                    self.end_headers()
                    self.wfile.write(body)

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def stop(self):
        self.release.set()
        stop_http(self.server)


class CompressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        q = Quarrow(None)
        cls.q = q
        write_site(q, "zstd", [HOST], cls.origin.port)
        q.config = site_config(q)
        q.start()

    @classmethod
    def tearDownClass(cls):
        finish(cls.q)
        cls.origin.stop()

    def fetch(self, path, *args, http="--http1.1"):
        """(status, fields, body bytes as received) with the given curl options."""
        head = os.path.join(self.q.dir, "head.txt")
        rc, body, err = curl("-k", http, "--resolve", "%s:%d:127.0.0.1" % (HOST, self.q.https_port),
                             "-D", head, *args, "https://%s:%d%s" % (HOST, self.q.https_port, path))
        self.assertEqual(rc, 0, err)
        with open(head) as f:
            status, fields = head_fields(f.read())
        return status, fields, body

    def zstd_decode(self, data):
        p = subprocess.run(["zstd", "-dc"], input=data, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_compressible_types_decode_byte_exact(self):
        for http in ("--http1.1", "--http2"):
            for path in ("/page.html", "/style.css", "/data.json"):
                with self.subTest(path=path, http=http):
                    want = BODIES[path][1]
                    # Raw: what went over the wire is a zstd frame the CLI decodes.
                    status, fields, raw = self.fetch(path, "-H", "Accept-Encoding: gzip, zstd",
                                                     http=http)
                    self.assertEqual(status, 200)
                    self.assertEqual(fields.get("content-encoding"), ["zstd"])
                    # The origin's length is gone; the server may frame a body that ended
                    # before its header block went out with the length of what it sent.
                    self.assertIn(fields.get("content-length"), (None, [str(len(raw))]))
                    self.assertEqual(fields.get("vary"), ["Origin", "Accept-Encoding"])
                    self.assertLess(len(raw), len(want) // 2)
                    self.assertEqual(self.zstd_decode(raw), want)
                    # curl decodes it itself.
                    _, _, body = self.fetch(path, "--compressed", http=http)
                    self.assertEqual(body, want)

    def test_other_answers_pass_unchanged(self):
        cases = [
            ("/image.png", ["--compressed"], BODIES["/image.png"][1]),
            ("/blob", ["--compressed"], BODIES["/blob"][1]),
            ("/page.html", ["-H", "Accept-Encoding: gzip, br"], BODIES["/page.html"][1]),
            ("/page.html", [], BODIES["/page.html"][1]),
        ]
        for path, args, want in cases:
            with self.subTest(path=path, args=args):
                status, fields, body = self.fetch(path, *args)
                self.assertEqual(status, 200)
                self.assertNotIn("content-encoding", fields)
                self.assertEqual(fields.get("content-length"), [str(len(want))])
                self.assertEqual(body, want)
        # The origin's own coding is kept as it came, even for a client that takes zstd.
        status, fields, raw = self.fetch("/gzip.html", "-H", "Accept-Encoding: gzip, zstd")
        self.assertEqual(fields.get("content-encoding"), ["gzip"])
        self.assertEqual(gzip.decompress(raw), GZ_HTML)

    def tls_request(self, path):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", self.q.https_port), timeout=10)
        s = ctx.wrap_socket(raw, server_hostname=HOST)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nAccept-Encoding: zstd\r\n\r\n"
                   % (path, HOST)).encode())
        return s

    def test_paused_origin_reaches_the_client_in_pieces(self):
        self.origin.release.clear()
        s = self.tls_request("/slow.html")
        try:
            data = b""
            deadline = time.monotonic() + 10
            # Until the origin is released, the client must get a frame prefix that already
            # decodes to the first part.
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "connection closed early")
                data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                payload = dechunk(body)
                p = subprocess.run(["zstd", "-dc"], input=payload, capture_output=True, timeout=10)
                if p.stdout == SLOW_PARTS[0]:
                    break
            self.assertIn(b"content-encoding: zstd", head.lower())
            self.assertEqual(p.stdout, SLOW_PARTS[0])
            self.origin.release.set()
            while not data.endswith(b"0\r\n\r\n") and time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            body = data.partition(b"\r\n\r\n")[2]
            self.assertEqual(self.zstd_decode(dechunk(body)), b"".join(SLOW_PARTS))
        finally:
            self.origin.release.set()
            s.close()

    def test_client_leaving_mid_body_does_not_disturb_later_answers(self):
        for _ in range(3):
            s = self.tls_request("/big.html")
            s.recv(4096)
            s.close()
        status, fields, body = self.fetch("/page.html", "--compressed")
        self.assertEqual(status, 200)
        self.assertEqual(fields.get("content-encoding"), ["zstd"])
        self.assertEqual(body, BODIES["/page.html"][1])
        self.assertIsNone(self.q.proc.poll())


def dechunk(body):
    """The payload of an HTTP/1.1 chunked body, as far as it has arrived."""
    out = b""
    while body:
        line, sep, rest = body.partition(b"\r\n")
        if not sep:
            break
        size = int(line.split(b";")[0] or b"0", 16)
        if size == 0 or len(rest) < size:
            out += rest[:size]
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


if __name__ == "__main__":
    unittest.main()
