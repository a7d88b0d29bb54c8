"""The HTTPS platform (TLS, HTTP/1.1, router, time limits, graceful stop) driven by real clients.

The server under test is tests/tools/test_https_server: the platform with a fixed test handler and
certificates given on its command line.
"""
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BUILD_DIR, curl, free_port, make_cert, wait_for_tcp

TOOL = os.path.join(BUILD_DIR, "tools", "test_https_server")


class Server:
    """The test server on a free loopback port; stopped by PID."""

    def __init__(self, certdir, *extra, plain=False):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="https-out-", delete=False)
        self.err = tempfile.NamedTemporaryFile(prefix="https-err-", delete=False)
        args = [TOOL, "--addr", "127.0.0.1:%d" % self.port, "--workers", "2"]
        if plain:
            args.append("--plain")
        else:
            args += ["--cert", "a.test=%s/a.crt,%s/a.key" % (certdir, certdir),
                     "--cert", "*.b.test=%s/b.crt,%s/b.key" % (certdir, certdir)]
        self.proc = subprocess.Popen(args + list(extra), stdout=self.log, stderr=self.err)
        if not wait_for_tcp(self.port, timeout=30):
            self.stop()
            raise RuntimeError("test server did not listen: " + self.stdout)

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.returncode

    @property
    def stdout(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def stderr(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")

    def cleanup(self):
        """Stops the server; fails when it did not end cleanly (a crash, a sanitizer report)."""
        rc = self.stop()
        err = self.stderr
        os.unlink(self.log.name)
        os.unlink(self.err.name)
        if rc != 0 or "Sanitizer" in err:
            raise AssertionError("server ended with %s:\n%s" % (rc, err[-4000:]))


def tls_socket(port, name="a.test", alpn=("http/1.1",), timeout=20):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname=name)


def read_all(sock, limit=1 << 20):
    """Reads until the peer closes (or the socket's timeout passes); returns the bytes."""
    out = b""
    try:
        while len(out) < limit:
            data = sock.recv(65536)
            if not data:
                break
            out += data
    except (socket.timeout, ssl.SSLError, ConnectionResetError):
        pass
    return out


def s_client(port, name, *args, timeout=20):
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                        "-servername", name, *args],
                       input=b"", capture_output=True, timeout=timeout)
    return p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TOOL):
            raise RuntimeError("build the test server first: " + TOOL)
        cls.tmp = tempfile.TemporaryDirectory(prefix="https-test-")
        cls.certdir = cls.tmp.name
        make_cert(cls.certdir, "a", ["a.test"])
        make_cert(cls.certdir, "b", ["*.b.test"])
        make_cert(cls.certdir, "challenge", ["a.test"])
        make_cert(cls.certdir, "localhost", ["localhost"])
        cls.server = Server(cls.certdir, "--debug", "--read-header", "2s", "--max-header-bytes", "8192",
                            "--cert", "localhost=%s/localhost.crt,%s/localhost.key"
                            % (cls.certdir, cls.certdir),
                            "--challenge", "c.b.test=%s/challenge.crt,%s/challenge.key"
                            % (cls.certdir, cls.certdir))

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.tmp.cleanup()

    def curl(self, name, path, *args):
        port = self.server.port
        ca = os.path.join(self.certdir, "b.crt" if name.endswith(".b.test") else "a.crt")
        return curl("--http1.1", "--cacert", ca, "--resolve", "%s:%d:127.0.0.1" % (name, port),
                    *args, "https://%s:%d%s" % (name, port, path))

    def test_curl_http11_echo_and_keepalive(self):
        rc, out, err = self.curl("a.test", "/echo?x=1", "-d", "payload",
                                 "-w", "\n%{http_version} %{response_code} %{num_connects}")
        self.assertEqual(rc, 0, err)
        text = out.decode()
        self.assertIn("method=POST path=/echo query=x=1 host=a.test:%d sni=a.test tls=1" %
                      self.server.port, text)
        self.assertIn("\npayload\n1.1 200", text)
        # Two requests on one connection.
        rc, out, err = self.curl("a.test", "/fixed", "-o", "/dev/null", "-o", "/dev/null",
                                 "-w", "%{num_connects}\n",
                                 "https://a.test:%d/fixed" % self.server.port)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().split(), ["1", "0"])

    def test_http2_over_tls_with_curl_and_nghttp(self):
        port = self.server.port
        rc, out, err = curl("--http2", "--cacert", os.path.join(self.certdir, "a.crt"),
                            "--resolve", "a.test:%d:127.0.0.1" % port, "-d", "payload",
                            "-w", "\n%{http_version}", "https://a.test:%d/echo?x=1" % port)
        self.assertEqual(rc, 0, err)
        text = out.decode()
        self.assertIn("method=POST path=/echo query=x=1 host=a.test:%d sni=a.test tls=1 proto=2"
                      % port, text)
        self.assertTrue(text.endswith("\npayload\n2"), text)
        # nghttp has no --resolve: it takes its server name from the URL, so it asks for localhost.
        p = subprocess.run(["nghttp", "-v", "-d", "-", "https://localhost:%d/echo" % port],
                           input=b"hello", capture_output=True, timeout=60)
        log = p.stdout.decode(errors="replace")
        self.assertIn("The negotiated protocol: h2", log)
        self.assertIn("method=POST path=/echo query= host=localhost:%d sni=localhost tls=1 proto=2\nhello" % port, log)

    def test_certificate_chosen_by_sni_with_wildcard(self):
        for name, cn in [("a.test", "CN = a.test"), ("x.b.test", "CN = *.b.test"),
                         ("y.b.test", "CN = *.b.test")]:
            out = s_client(self.server.port, name)
            self.assertIn("subject=" + cn, out, name)
            rc, body, err = self.curl(name, "/fixed")  # verifies against that certificate
            self.assertEqual((rc, body), (0, b"hello world\n"), err)

    def test_unknown_name_fails_handshake(self):
        rc, _, err = curl("--http1.1", "-k", "--resolve",
                          "nowhere.test:%d:127.0.0.1" % self.server.port,
                          "https://nowhere.test:%d/" % self.server.port)
        self.assertEqual(rc, 35, err)  # TLS handshake failure
        # Why it failed is in the application log, at debug level.
        deadline = time.monotonic() + 10
        while "no certificate for nowhere.test" not in self.server.stdout and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        line = [l for l in self.server.stdout.splitlines() if "no certificate for nowhere.test" in l]
        self.assertTrue(line, self.server.stdout[-2000:])
        self.assertIn("DBG", line[0])
        # A name one wildcard level too deep has no certificate either.
        out = s_client(self.server.port, "x.y.b.test")
        self.assertNotIn("subject=", out)

    def test_tls11_refused_tls12_accepted_with_aead_suite(self):
        out = s_client(self.server.port, "a.test", "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
        self.assertIn("Cipher is (NONE)", out)
        self.assertNotIn("subject=", out)
        out = s_client(self.server.port, "a.test", "-tls1_2")
        self.assertIn("Protocol  : TLSv1.2", out)
        self.assertIn("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", out)  # our order wins

    def test_acme_alpn(self):
        # Only acme-tls/1 offered, no pending challenge: it is negotiated with the zone certificate.
        out = s_client(self.server.port, "x.b.test", "-alpn", "acme-tls/1")
        self.assertIn("ALPN protocol: acme-tls/1", out)
        self.assertIn("subject=CN = *.b.test", out)
        # A pending challenge: its certificate, and acme-tls/1 even when more is offered.
        out = s_client(self.server.port, "c.b.test", "-alpn", "http/1.1,acme-tls/1")
        self.assertIn("ALPN protocol: acme-tls/1", out)
        self.assertIn("subject=CN = a.test", out)  # the challenge certificate
        # Offering none of ours: no ALPN, HTTP/1.1 works.
        out = s_client(self.server.port, "a.test", "-alpn", "spdy/1")
        self.assertIn("No ALPN negotiated", out)
        with tls_socket(self.server.port, alpn=None) as s:
            s.sendall(b"GET /fixed HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_all(s).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_unlisted_method_gets_404(self):
        rc, out, err = self.curl("a.test", "/any", "-X", "BREW", "-i")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"HTTP/1.1 404 Not Found"), out)
        self.assertTrue(out.endswith(b"\r\n\r\n404 page not found"), out)
        for method in ["GET", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"]:
            rc, out, err = self.curl("a.test", "/m", "-X", method)
            self.assertIn(("method=%s path=/m" % method).encode(), out, method)

    def test_handler_failure_answers_500_and_server_goes_on(self):
        rc, out, err = self.curl("a.test", "/fail", "-o", "/dev/null", "-w", "%{response_code}")
        self.assertEqual(out, b"500")
        self.assertIn("request handler failed: GET /fail: test handler failure", self.server.stderr)
        rc, out, err = self.curl("a.test", "/fixed")
        self.assertEqual(out, b"hello world\n")

    def test_handler_failure_after_the_status_breaks_the_response(self):
        # Over HTTP/1.1 the connection closes without the last chunk (curl: 18, partial file);
        # over HTTP/2 the stream is reset (curl: 92). Never a clean end.
        for http, code in (("--http1.1", 18), ("--http2", 92)):
            rc, out, err = self.curl("a.test", "/fail-late", http)
            self.assertEqual(rc, code, http + ": " + err)
            self.assertLessEqual(len(out), 1000, http)
        rc, out, err = self.curl("a.test", "/fixed")
        self.assertEqual(out, b"hello world\n")

    def test_bodies_chunked_both_ways_head_and_expect_continue(self):
        payload = os.urandom(300000).hex()
        path = os.path.join(self.certdir, "payload")
        with open(path, "w") as f:
            f.write(payload)
        rc, out, err = self.curl("a.test", "/echo", "-H", "Transfer-Encoding: chunked",
                                 "--data-binary", "@" + path)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.decode().endswith("\n" + payload))
        rc, out, err = self.curl("a.test", "/echo", "-H", "Expect: 100-continue",
                                 "--data-binary", "@" + path, "-D", "-")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"HTTP/1.1 100 Continue", out)
        self.assertTrue(out.decode().endswith("\n" + payload))
        # A large response streams chunked; curl checks the framing.
        rc, out, err = self.curl("a.test", "/large?bytes=3000000", "-D", "-", "-o", "/dev/null",
                                 "-w", "%{size_download}")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"transfer-encoding: chunked", out.lower())
        self.assertTrue(out.endswith(b"3000000"))
        rc, out, err = self.curl("a.test", "/fixed", "-I")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"content-length: 12", out.lower())

    def test_strict_framing(self):
        cases = [
            ("cl+te", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"400"),
            ("dup cl", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", b"400"),
            ("bad cl", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\nx", b"400"),
            ("bare lf", b"GET / HTTP/1.1\nHost: a\n\n", b"400"),
            ("obs-fold", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", b"400"),
            ("no host", b"GET / HTTP/1.1\r\n\r\n", b"400"),
            ("host space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", b"400"),
            ("host slash", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", b"400"),
            ("te gzip", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", b"501"),
            ("big header", b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * 9000 + b"\r\n\r\n", b"431"),
        ]
        for name, request, status in cases:
            with tls_socket(self.server.port) as s:
                s.sendall(request + b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n")
                reply = read_all(s)
            self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), (name, reply[:100]))
            self.assertNotIn(b"/smuggled", reply, name)
        # A bad chunk fails the body read; the connection ends there.
        with tls_socket(self.server.port) as s:
            s.sendall(b"POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"zz\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n")
            reply = read_all(s)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:100])
        self.assertNotIn(b"/smuggled", reply)

    def test_pipelining_and_connection_close(self):
        with tls_socket(self.server.port) as s:
            s.sendall(b"GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                      b"POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                      b"GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            reply = read_all(s)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK"), 3, reply)
        one, two, three = reply.index(b"path=/one"), reply.index(b"path=/two"), reply.index(b"path=/three")
        self.assertTrue(one < two < three)
        self.assertIn(b"\nabc", reply)
        self.assertIn(b"Connection: close", reply)

    def test_read_header_dribble_is_cut(self):
        with tls_socket(self.server.port) as s:
            start = time.monotonic()
            s.sendall(b"GET / HTTP/1.1\r\n")
            closed = False
            for _ in range(40):  # one byte every 0.25 s, never finishing the header
                try:
                    s.sendall(b"X")
                    s.settimeout(0.25)
                    if s.recv(1024) == b"":
                        closed = True
                        break
                except socket.timeout:
                    continue
                except (ssl.SSLError, OSError):
                    closed = True
                    break
            elapsed = time.monotonic() - start
        self.assertTrue(closed, "connection still open after %.1fs" % elapsed)
        self.assertLess(elapsed, 8.0)  # the limit is 2 s; generous for a busy machine
        self.assertGreater(elapsed, 1.5)

    def test_client_gone_cancels_request(self):
        rc, _, _ = self.curl("a.test", "/cancel", "--max-time", "1")
        self.assertEqual(rc, 28)  # curl timed out and left
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "request cancelled" not in self.server.stdout:
            time.sleep(0.1)
        self.assertIn("request cancelled", self.server.stdout)

    def test_upgrade_hands_over_raw_stream(self):
        with tls_socket(self.server.port) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly")
            data = b""
            while b"early" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), data)
            self.assertIn(b"Upgrade: echo", data)
            s.sendall(b"later")
            more = b""
            while len(more) < 5:
                chunk = s.recv(4096)
                if not chunk:
                    break
                more += chunk
            self.assertEqual(more, b"later")


class ShutdownTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="https-stop-")
        make_cert(cls.tmp.name, "a", ["a.test"])
        make_cert(cls.tmp.name, "b", ["*.b.test"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start_request(self, server, path, results):
        def run():
            results.append(curl("--http1.1", "-k", "--resolve", "a.test:%d:127.0.0.1" % server.port,
                                "https://a.test:%d%s" % (server.port, path), timeout=60))
        t = threading.Thread(target=run)
        t.start()
        return t

    def wait_for_output(self, server, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and text not in server.stdout:
            time.sleep(0.05)

    def test_running_request_finishes_before_stop(self):
        server = Server(self.tmp.name, "--grace", "10s")
        try:
            results = []
            t = self.start_request(server, "/sleep?ms=1500", results)
            time.sleep(0.5)
            start = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            # Not accepting any more.
            rc, _, _ = curl("-k", "https://127.0.0.1:%d/" % server.port, timeout=5)
            self.assertNotEqual(rc, 0)
            t.join(60)
            self.assertEqual(server.proc.wait(30), 0)
            self.assertEqual(results[0][:2], (0, b"slept\n"))
            self.assertLess(time.monotonic() - start, 8)
            self.assertIn("Servers stopped", server.stdout)
            self.assertNotIn("shutdown error", server.stdout)
        finally:
            server.cleanup()

    def test_deadline_passes_with_request_running(self):
        server = Server(self.tmp.name, "--grace", "2s")
        try:
            results = []
            t = self.start_request(server, "/sleep?ms=30000", results)
            time.sleep(0.5)
            start = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(30), 0)
            elapsed = time.monotonic() - start
            t.join(60)
            self.assertGreaterEqual(elapsed, 1.8)
            self.assertLess(elapsed, 10)
            out = server.stdout
            self.assertIn("HTTPS server shutdown error", out)
            self.assertLess(out.index("HTTPS server shutdown error"), out.index("Servers stopped"))
            self.assertNotEqual(results[0][0], 0)  # the request was cut
        finally:
            server.cleanup()

    def test_idle_keepalive_connection_does_not_hold_stop(self):
        server = Server(self.tmp.name, "--grace", "10s")
        try:
            s = tls_socket(server.port)
            s.sendall(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
            start = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(30), 0)
            self.assertLess(time.monotonic() - start, 5)
            self.assertNotIn("shutdown error", server.stdout)
            s.close()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
