"""The plain-HTTP redirect server (readiness probe, ACME HTTP-01 answers, 308 to HTTPS) with curl.

Started through tests/tools/test_https_server in its redirect mode until the process entry wires
the real one.
"""
import os
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, curl, free_port, wait_for_tcp

TOOL = os.path.join(BUILD_DIR, "tools", "test_https_server")


class RedirectServer:
    def __init__(self, https_port, *extra):
        self.port = free_port()
        self.out = tempfile.NamedTemporaryFile(prefix="redirect-out-", delete=False)
        self.proc = subprocess.Popen(
            [TOOL, "--addr", ":%d" % self.port, "--workers", "1", "--redirect-https-port",
             str(https_port), *extra], stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for_tcp(self.port, timeout=30):
            self.stop()
            raise RuntimeError("redirect server did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        os.unlink(self.out.name)

    def get(self, path, *args):
        return curl("-i", *args, "http://127.0.0.1:%d%s" % (self.port, path))

    def raw(self, request):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(request)
            out = b""
            while True:
                data = s.recv(4096)
                if not data:
                    return out
                out += data


def status_and_location(response):
    head = response.split(b"\r\n\r\n")[0].decode()
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    location = None
    for line in lines[1:]:
        if line.lower().startswith("location:"):
            location = line.split(":", 1)[1].strip()
    return status, location


class RedirectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TOOL):
            raise RuntimeError("build the test server first: " + TOOL)
        cls.s443 = RedirectServer(443, "--http-challenge", "tok123=tok123.keyauth")
        cls.s8443 = RedirectServer(8443, "--not-ready")

    @classmethod
    def tearDownClass(cls):
        cls.s443.stop()
        cls.s8443.stop()

    def test_probe(self):
        rc, out, err = self.s443.get("/.tarnow-status")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK"), out)
        self.assertTrue(out.endswith(b"\r\n\r\nOK"), out)
        rc, out, err = self.s8443.get("/.tarnow-status")
        self.assertTrue(out.startswith(b"HTTP/1.1 503"), out)
        self.assertTrue(out.endswith(b"\r\n\r\nSTARTING"), out)

    def test_redirects(self):
        cases = [
            (self.s443, "/a/b?x=1", "h:80", "https://h:443/a/b?x=1"),
            (self.s8443, "/p?q", "[::1]:80", "https://[::1]:8443/p?q"),
            (self.s8443, "/p", "h", "https://h:8443/p"),
        ]
        for server, path, host, want in cases:
            rc, out, err = server.get(path, "-H", "Host: " + host)
            self.assertEqual(rc, 0, err)
            self.assertEqual(status_and_location(out), (308, want), host)
        rc, out, err = self.s443.get("/form", "-H", "Host: h:80", "-d", "a=1")
        self.assertEqual(status_and_location(out), (308, "https://h:443/form"))

    def test_acme_http01(self):
        rc, out, err = self.s443.get("/.well-known/acme-challenge/unknown")
        self.assertTrue(out.startswith(b"HTTP/1.1 404"), out)
        self.assertTrue(out.endswith(b"\r\n\r\n404 page not found"), out)
        rc, out, err = self.s443.get("/.well-known/acme-challenge/tok123")
        self.assertTrue(out.startswith(b"HTTP/1.1 200"), out)
        self.assertIn(b"Content-Type: text/plain\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\ntok123.keyauth"), out)
        with open(self.s443.out.name) as f:
            log = f.read()
        self.assertIn("ACME HTTP-01 challenge request received", log)
        self.assertIn("Challenge token not found", log)
        self.assertIn("Challenge response found", log)

    def test_malformed_host_is_refused(self):
        for host in [b"a b", b"a/b", b"h:80/x"]:
            reply = self.s443.raw(b"GET /x HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 400"), (host, reply))
            self.assertNotIn(b"Location", reply)


if __name__ == "__main__":
    unittest.main()
