"""HTTP/3 listener against a third-party QUIC client (gtlsclient from ngtcp2-client).

The server under test is tests/tools/test_h3_server: the real Http3Server on its own worker
threads with certificates from the command line. gtlsclient exits 0 even when a connection fails,
so every check looks at what it received (downloaded files, the response body in its output).
"""
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "tools", "test_h3_server")
CLIENT = shutil.which("gtlsclient")
CHROMIUM = shutil.which("chromium")


def pattern(n):
    """What /bytes/N serves: byte i is 'a' + i % 26."""
    block = bytes(97 + i for i in range(26))
    return (block * (n // 26 + 1))[:n]


def loopback_names():
    """Host names that resolve to 127.0.0.1 here, localhost first. gtlsclient sends the host
    name as SNI (never a numeric address), so the certificate tests need real names."""
    names = ["localhost"]
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if len(fields) >= 2 and fields[0] == "127.0.0.1":
                    names.extend(n for n in fields[1:] if n not in names)
    except OSError:
        pass
    good = []
    for n in names:
        try:
            if socket.gethostbyname(n) == "127.0.0.1":
                good.append(n)
        except OSError:
            pass
    return good


class H3Server:
    """test_h3_server on a free port with one certificate per name in `names`."""

    def __init__(self, tmp, names, *extra, workers=2):
        self.tmp = tmp
        args = [TOOL, "--workers", str(workers)]
        for n in names:
            crt, key = harness.make_cert(tmp, "cert-" + n, [n])
            args += ["--cert", "%s=%s,%s" % (n, crt, key)]
        args += list(extra)
        self.out_path = os.path.join(tmp, "server.out")
        self.err_path = os.path.join(tmp, "server.err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        env = dict(os.environ, DEBUG="true")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err, env=env)
        self.port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.port is None:
            if self.proc.poll() is not None:
                raise RuntimeError("test_h3_server exited:\n" + self.stderr)
            for line in self.stdout.splitlines():
                if line.startswith("listening "):
                    self.port = int(line.split()[1])
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError("test_h3_server did not listen")

    @property
    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.out.close()
        self.err.close()
        return self.proc.returncode


def gtlsclient(host, port, paths, *opts, download=None, timeout=120, quiet=True):
    """Runs gtlsclient; returns (elapsed seconds, output text)."""
    args = [CLIENT, "--exit-on-all-streams-close"] if "--no-exit" not in opts else [CLIENT]
    if quiet:
        args.append("-q")
    args += [o for o in opts if o != "--no-exit"]
    if download:
        args += ["--download", download]
    args += [host, str(port)] + ["https://%s:%d%s" % (host, port, p) for p in paths]
    start = time.monotonic()
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return time.monotonic() - start, p.stdout.decode(errors="replace")


@unittest.skipIf(CLIENT is None, "gtlsclient (ngtcp2-client) is not installed")
class Http3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quarrow-h3-")
        cls.names = loopback_names()
        cls.server = H3Server(cls.tmp, cls.names[:2], workers=4)

    @classmethod
    def tearDownClass(cls):
        # Every test's connections are gone by now: the graceful stop must end cleanly.
        rc = cls.server.stop()
        stderr = cls.server.stderr
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if rc != 0:
            raise AssertionError("test_h3_server exited %s:\n%s" % (rc, stderr[-3000:]))

    def download_dir(self):
        d = tempfile.mkdtemp(dir=self.tmp)
        return d

    def fetch(self, path, *opts, host="localhost"):
        d = self.download_dir()
        _, out = gtlsclient(host, self.server.port, [path], *opts, download=d)
        name = path.rsplit("/", 1)[-1] or "index.html"
        f = os.path.join(d, name)
        if not os.path.exists(f):
            self.fail("no response for %s:\n%s\nserver:\n%s" % (path, out[-3000:],
                                                               self.server.stderr[-2000:]))
        with open(f, "rb") as fh:
            return fh.read()

    def test_small_response(self):
        self.assertEqual(self.fetch("/hello"), b"hello localhost /hello\n")

    def test_large_response_50MiB(self):
        n = 50 << 20
        body = self.fetch("/bytes/%d" % n)
        self.assertEqual(len(body), n)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(pattern(n)).hexdigest())

    def test_upload_10MiB(self):
        data = os.urandom(10 << 20)
        src = os.path.join(self.tmp, "upload.bin")
        with open(src, "wb") as f:
            f.write(data)
        body = self.fetch("/upload", "-m", "POST", "-d", src)
        self.assertEqual(body.decode().split(), [str(len(data)), hashlib.sha256(data).hexdigest()])

    def test_many_requests_on_one_connection(self):
        d = self.download_dir()
        paths = ["/bytes/%d" % (1000 + i) for i in range(40)]
        gtlsclient("localhost", self.server.port, paths, download=d)
        for p in paths:
            n = int(p.rsplit("/", 1)[1])
            with open(os.path.join(d, str(n)), "rb") as f:
                self.assertEqual(f.read(), pattern(n), p)

    def test_certificate_chosen_by_server_name(self):
        if len(self.names) < 2:
            self.skipTest("needs two host names for 127.0.0.1")
        for name in self.names[:2]:
            with self.subTest(name=name):
                self.assertEqual(self.fetch("/sni", host=name), ("hello %s /sni\n" % name).encode())
                self.assertIn("certificate for " + name, self.server.stderr)

    def test_unknown_server_name_fails_handshake(self):
        if len(self.names) < 3:
            self.skipTest("needs a third host name for 127.0.0.1")
        unknown = self.names[2]
        d = self.download_dir()
        _, out = gtlsclient(unknown, self.server.port, ["/x"], download=d, quiet=False, timeout=60)
        self.assertEqual(os.listdir(d), [])
        # TLS alert 40 (handshake_failure) as a QUIC CRYPTO_ERROR 0x100 + alert.
        self.assertIn("CRYPTO_ERROR(0x128)", out)

    def test_transfers_complete_under_packet_loss(self):
        n = 4 << 20
        body = self.fetch("/bytes/%d" % n, "-t", "0.1", "-r", "0.1")
        self.assertEqual(body, pattern(n))
        data = os.urandom(1 << 20)
        src = os.path.join(self.tmp, "lossy.bin")
        with open(src, "wb") as f:
            f.write(data)
        body = self.fetch("/upload", "-m", "POST", "-d", src, "-t", "0.1", "-r", "0.1")
        self.assertEqual(body.decode().split(), [str(len(data)), hashlib.sha256(data).hexdigest()])

    def test_connection_migration_reaches_owning_worker(self):
        # After the client moves to a new port, the kernel hashes its datagrams to any of the four
        # workers' sockets; the connection ID steers them back to the worker that owns the
        # connection. A few moves make a move to another worker's socket all but certain.
        n = 4 << 20
        steered = "QUIC datagram steered to the worker owning its connection"
        for _ in range(8):
            body = self.fetch("/bytes/%d" % n, "--change-local-addr=20ms")
            self.assertEqual(body, pattern(n))
            if steered in self.server.stdout:
                break
        self.assertIn(steered, self.server.stdout)


    def test_session_ticket_resumes_and_early_data_is_refused(self):
        sess = os.path.join(self.tmp, "session")
        tp = os.path.join(self.tmp, "transport-params")
        handshake_bytes = []
        outputs = []
        for path in ("/first", "/second"):
            d = self.download_dir()
            _, out = gtlsclient("localhost", self.server.port, [path], "--session-file=" + sess,
                                "--tp-file=" + tp, download=d, quiet=False)
            outputs.append(out)
            with open(os.path.join(d, path[1:]), "rb") as f:
                self.assertEqual(f.read(), ("hello localhost %s\n" % path).encode())
            frames = re.findall(r"frm rx \d+ Handshake CRYPTO\(0x06\) offset=(\d+) len=(\d+)", out)
            self.assertTrue(frames, out[-2000:])
            handshake_bytes.append(max(int(o) + int(n) for o, n in frames))
        # The resumed handshake carries no certificate.
        self.assertLess(handshake_bytes[1], handshake_bytes[0] - 200, handshake_bytes)
        # The client tried 0-RTT with its ticket; the server does not take early data.
        self.assertIn("Early data was rejected by server", outputs[1])

    @unittest.skipIf(CHROMIUM is None, "chromium is not installed")
    def test_chromium_fetches_a_page_over_quic(self):
        # Nothing listens on the TCP port, so a page can only arrive over HTTP/3.
        crt = os.path.join(self.tmp, "cert-localhost.crt")
        pubkey = subprocess.run(["openssl", "x509", "-in", crt, "-pubkey", "-noout"],
                                capture_output=True, check=True, timeout=30).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pubkey,
                             capture_output=True, check=True, timeout=30).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        port = self.server.port
        p = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                            "--user-data-dir=" + os.path.join(self.tmp, "chromium"),
                            "--origin-to-force-quic-on=localhost:%d" % port,
                            "--ignore-certificate-errors-spki-list=" + spki,
                            "--dump-dom", "https://localhost:%d/from-chromium" % port],
                           capture_output=True, timeout=120)
        self.assertIn(b"hello localhost /from-chromium", p.stdout, p.stderr[-2000:])


@unittest.skipIf(CLIENT is None, "gtlsclient (ngtcp2-client) is not installed")
class Http3LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quarrow-h3-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_idle_client_is_closed_at_max_idle_timeout(self):
        server = H3Server(self.tmp, ["localhost"], "--idle-timeout-ms", "1000")
        try:
            # Without --exit-on-all-streams-close the client stays connected after its request;
            # its own idle limit is 60 s, so only the server's 1 s can end the connection early.
            elapsed, out = gtlsclient("localhost", server.port, ["/hello"], "--no-exit",
                                      "--timeout=60s", timeout=90)
            self.assertLess(elapsed, 30, out[-2000:])
            deadline = time.monotonic() + 10
            while "ERR_IDLE_CLOSE" not in server.stdout and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn("ERR_IDLE_CLOSE", server.stdout)
        finally:
            server.stop()

    def test_request_body_is_held_back_not_buffered(self):
        # A handler reading 32 MB/s while the client could send faster: flow control credit
        # follows the reads, so the server never holds more than its windows of the 96 MiB.
        server = H3Server(self.tmp, ["localhost"])
        try:
            data = os.urandom(96 << 20)
            src = os.path.join(self.tmp, "paced.bin")
            with open(src, "wb") as f:
                f.write(data)
            d = tempfile.mkdtemp(dir=self.tmp)
            _, out = gtlsclient("localhost", server.port, ["/upload-paced"], "-m", "POST",
                                "-d", src, download=d, timeout=180)
            with open(os.path.join(d, "upload-paced"), "rb") as f:
                size, digest, rss_before, rss_peak = f.read().decode().split()
            self.assertEqual((int(size), digest), (len(data), hashlib.sha256(data).hexdigest()))
            self.assertLess(int(rss_peak) - int(rss_before), 48 << 10, "KiB of resident growth")
        finally:
            server.stop()

    def test_retry_validates_address_first(self):
        server = H3Server(self.tmp, ["localhost"], "--retry-always")
        try:
            d = tempfile.mkdtemp(dir=self.tmp)
            _, out = gtlsclient("localhost", server.port, ["/hello"], download=d, quiet=False)
            self.assertIn("type=Retry", out)
            with open(os.path.join(d, "hello"), "rb") as f:
                self.assertEqual(f.read(), b"hello localhost /hello\n")
        finally:
            server.stop()

    def test_graceful_stop_finishes_running_request(self):
        server = H3Server(self.tmp, ["localhost"])
        d = tempfile.mkdtemp(dir=self.tmp)
        args = [CLIENT, "-q", "--exit-on-all-streams-close", "--download", d, "localhost",
                str(server.port), "https://localhost:%d/slow/1500" % server.port]
        client = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.7)
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=30), 0, server.stderr)
            client.wait(timeout=30)
            self.assertIn("shutdown complete", server.stderr)
            with open(os.path.join(d, "1500"), "rb") as f:
                self.assertEqual(f.read(), b"slow\n")
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            server.stop()


if __name__ == "__main__":
    unittest.main()
