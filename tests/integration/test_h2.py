"""The HTTP/2 server codec against real clients (curl, nghttp, h2load) and a raw-frame client for
the abuse cases, through the cleartext test server tools/test_h2c_server (prior knowledge)."""
import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import BUILD_DIR, SANITIZED

TOOL = os.path.join(BUILD_DIR, "tools", "test_h2c_server")

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
NO_ERROR, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x8, 0xB
PATTERN_CHUNK = bytes(i % 251 for i in range(251 * 256))


class H2cServer:
    """tools/test_h2c_server on a free port, stopped by PID."""

    def __init__(self, *args):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([TOOL, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=self.err)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError("test server did not start: %r" % line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stderr(self):
        if self.err.closed:
            return ""
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc.stdout.closed:
            return ""
        out = self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        err = self.stderr()
        self.err.close()
        # A sanitizer build reports memory errors and leaks here.
        if "Sanitizer" in err or "runtime error:" in err:
            raise AssertionError("test server reported:\n" + err[-4000:])
        return out


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def hpack_int(n):
    if n < 127:
        return bytes([n])
    out = [127]
    n -= 127
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    out.append(n)
    return bytes(out)


def header_block(method, path, extra=()):
    """Literal fields without indexing, no Huffman: every field spelled out."""
    fields = [(":method", method), (":scheme", "http"), (":path", path),
              (":authority", "localhost")] + list(extra)
    out = b""
    for name, value in fields:
        n, v = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(n)) + n + hpack_int(len(v)) + v
    return out


def settings_payload(pairs):
    return b"".join(struct.pack(">HI", k, v) for k, v in pairs)


class RawClient:
    """Speaks HTTP/2 frames directly, for what well-behaved clients never send."""

    def __init__(self, port, settings=()):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.closed_by_server = False
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                          frame(SETTINGS, 0, 0, settings_payload(settings)))

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self, timeout=10):
        """The next frame as (type, flags, stream, payload); None at end of stream or timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    ftype, flags = self.buf[3], self.buf[4]
                    sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
                    payload = self.buf[9:9 + length]
                    self.buf = self.buf[9 + length:]
                    return ftype, flags, sid, payload
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                self.closed_by_server = True
                return None
            if not chunk:
                self.closed_by_server = True
                return None
            self.buf += chunk

    def frames_until_close(self, timeout=20):
        frames = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.read_frame(deadline - time.monotonic())
            if f is None:
                break
            frames.append(f)
        return frames

    def close(self):
        self.sock.close()


def goaways(frames):
    """(last stream id, error code) of every GOAWAY."""
    return [(int.from_bytes(p[:4], "big") & 0x7FFFFFFF, int.from_bytes(p[4:8], "big"))
            for t, _, _, p in frames if t == GOAWAY]


def curl(*args, timeout=120):
    p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--max-time", str(timeout),
                        *args], capture_output=True, timeout=timeout + 30)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def wait_for_log(server, text, count, timeout=20):
    deadline = time.monotonic() + timeout
    while server.stderr().count(text) < count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def pattern_sha256(n):
    h = hashlib.sha256()
    while n > 0:
        piece = PATTERN_CHUNK[:min(n, len(PATTERN_CHUNK))]
        h.update(piece)
        n -= len(piece)
    return h.hexdigest()


class Exchanges(unittest.TestCase):
    """Requests and responses as real clients see them."""

    @classmethod
    def setUpClass(cls):
        cls.server = H2cServer("--max-header-bytes", "8192")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_request_fields_reach_the_handler(self):
        rc, out, err = curl("-i", "-d", "abc", "-H", "Cookie: a=1", "-H", "X-Multi: 1",
                            self.server.url + "/echo?x=%41")
        self.assertEqual(rc, 0, err)
        head, _, body = out.partition(b"\r\n\r\n")
        head = head.decode().lower()
        self.assertTrue(head.startswith("http/2 200"), head)
        for expect in ("x-method: post", "x-target: /echo?x=%41", "x-path: /echo", "x-query: x=%41",
                       "x-host: 127.0.0.1:%d" % self.server.port, "x-proto: 2.0",
                       "x-content-length: 3", "x-has-body: 1", "x-cookie: a=1",
                       "x-remote-addr: 127.0.0.1:"):
            self.assertIn(expect, head)
        # Connection-specific fields never go out on HTTP/2.
        self.assertNotIn("\nconnection:", head)
        self.assertEqual(body, b"abc")

    def test_get_without_body_has_no_body_object(self):
        rc, out, err = curl("-i", self.server.url + "/echo")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"x-has-body: 0", out)
        self.assertIn(b"x-content-length: 0", out)

    def test_head_sends_length_without_body(self):
        rc, out, err = curl("-I", self.server.url + "/bytes/1000")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"content-length: 1000", out)

    def test_nghttp_trailers_both_ways(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * 5000)
            f.flush()
            p = subprocess.run(["nghttp", "-v", "-d", f.name, "--trailer", "x-foo: bar",
                                self.server.url + "/trailers"], capture_output=True, timeout=60)
        out = p.stdout.decode(errors="replace")
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("x-body-bytes: 5000", out)
        self.assertIn("x-echo-x-foo: bar", out)

    def test_oversized_header_list_answers_431(self):
        rc, out, err = curl("-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "X-Big: " + "a" * 10000, self.server.url + "/")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"431")

    def test_handler_failure(self):
        rc, out, err = curl("-i", self.server.url + "/throw")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(b"HTTP/2 500"), out)
        # After the headers went out, a failure can only reset the stream.
        rc, out, err = curl(self.server.url + "/throw-late")
        self.assertNotEqual(rc, 0)
        self.assertIn("INTERNAL_ERROR", err)
        self.assertIn("handler failed", self.server.stderr())
        rc, out, err = curl(self.server.url + "/")
        self.assertEqual((rc, out), (0, b"hello h2\n"), err)

    def test_expect_continue_upload(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(os.urandom(300000))
            f.flush()
            rc, out, err = curl("-H", "Expect: 100-continue", "--data-binary", "@" + f.name,
                                self.server.url + "/upload")
            f.seek(0)
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode(), "bytes=300000 sha256=%s\n" % digest)

    def test_many_parallel_streams_on_one_connection(self):
        p = subprocess.run(["h2load", "-n", "2000", "-c", "1", "-m", "100", self.server.url + "/"],
                           capture_output=True, timeout=120)
        out = p.stdout.decode()
        self.assertIn("2000 succeeded", out, out)
        # 200 half-second requests, 100 at a time on one connection: served side by side, not
        # one after another (that would take 100 s).
        start = time.monotonic()
        p = subprocess.run(["h2load", "-n", "200", "-c", "1", "-m", "100",
                            self.server.url + "/slow?ms=500"], capture_output=True, timeout=120)
        self.assertIn("200 succeeded", p.stdout.decode(), p.stdout.decode())
        self.assertLess(time.monotonic() - start, 30)


class Volume(unittest.TestCase):
    """Large bodies stream through without being held whole."""

    def setUp(self):
        self.server = H2cServer()

    def tearDown(self):
        self.server.stop()

    def assert_memory_below(self, key, kib, what):
        if not SANITIZED:
            self.assertLess(self.server.status(key), kib, what)

    def test_100mib_response_streams_with_bounded_memory(self):
        n = 100 * 1024 * 1024
        p = subprocess.Popen(["curl", "-sS", "--http2-prior-knowledge", "--max-time", "300",
                              self.server.url + "/bytes/%d" % n], stdout=subprocess.PIPE)
        h = hashlib.sha256()
        got = 0
        while True:
            chunk = p.stdout.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(got, n)
        self.assertEqual(h.hexdigest(), pattern_sha256(n))
        self.assert_memory_below("VmHWM", 64 * 1024, "peak RSS in KiB")

    def test_50mib_upload_digest(self):
        with tempfile.NamedTemporaryFile() as f:
            h = hashlib.sha256()
            for _ in range(50):
                block = os.urandom(1 << 20)
                h.update(block)
                f.write(block)
            f.flush()
            rc, out, err = curl("--data-binary", "@" + f.name, self.server.url + "/upload")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode(), "bytes=%d sha256=%s\n" % (50 << 20, h.hexdigest()))
        self.assert_memory_below("VmHWM", 64 * 1024, "peak RSS in KiB")

    def test_client_that_stops_reading_holds_little_memory(self):
        # Huge windows, then no reading at all: only socket buffers and one stream buffer fill.
        c = RawClient(self.server.port, settings=[(4, 0x7FFFFFFF)])
        c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)) +
               frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block("GET", "/bytes/%d" % (1 << 30))))
        time.sleep(3)
        self.assert_memory_below("VmRSS", 64 * 1024, "RSS in KiB")
        c.close()

    def test_client_that_never_reads_is_disconnected(self):
        server = H2cServer("--write-ms", "700")
        try:
            c = RawClient(server.port, settings=[(4, 0x7FFFFFFF)])
            c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)) +
                   frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block("GET", "/bytes/%d" % (1 << 30))))
            time.sleep(3)
            # What the server managed to write is still queued; after it the connection ends.
            frames = c.frames_until_close(timeout=20)
            self.assertTrue(frames)
            self.assertTrue(c.closed_by_server)
            c.close()
        finally:
            server.stop()

    def test_upload_window_opens_only_as_the_handler_reads(self):
        # The handler reads 64 KiB and then sleeps; the client may send no more than the stream
        # window (256 KiB), however fast it is.
        c = RawClient(self.server.port)
        c.send(frame(HEADERS, END_HEADERS, 1, header_block("POST", "/upload?delay_ms=100000")))
        window, stream_window, sent = 65535, None, 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            f = c.read_frame(0.2)
            if f:
                t, flags, sid, p = f
                if t == SETTINGS and not flags & ACK:
                    for i in range(0, len(p), 6):
                        k, v = struct.unpack(">HI", p[i:i + 6])
                        if k == 4:
                            stream_window = v
                    c.send(frame(SETTINGS, ACK, 0))
                elif t == WINDOW_UPDATE:
                    inc = struct.unpack(">I", p)[0]
                    if sid == 0:
                        window += inc
                    else:
                        stream_window = (stream_window or 0) + inc
            if stream_window is None:
                continue
            room = min(window, stream_window, 16384)
            if room > 0:
                c.send(frame(DATA, 0, 1, b"u" * room))
                window -= room
                stream_window -= room
                sent += room
        self.assertGreater(sent, 0)
        self.assertLessEqual(sent, 256 * 1024)
        c.close()


class Defences(unittest.TestCase):
    """Abusive clients are told ENHANCE_YOUR_CALM and cut off; others are not affected."""

    def setUp(self):
        self.server = H2cServer()

    def tearDown(self):
        self.server.stop()

    def test_rapid_reset_ends_in_goaway(self):
        c = RawClient(self.server.port)
        burst = b""
        for i in range(2000):
            sid = 2 * i + 1
            burst += frame(HEADERS, END_STREAM | END_HEADERS, sid, header_block("GET", "/slow?ms=5000"))
            burst += frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL))
        try:
            c.send(burst)
        except OSError:
            pass  # the server may close before it has read everything
        codes = [code for _, code in goaways(c.frames_until_close())]
        self.assertIn(ENHANCE_YOUR_CALM, codes)
        c.close()
        rc, out, err = curl(self.server.url + "/")
        self.assertEqual((rc, out), (0, b"hello h2\n"), err)

    def test_control_frame_floods_end_in_goaway(self):
        floods = {
            "ping": lambda i: frame(PING, 0, 0, struct.pack(">Q", i)),
            "settings": lambda i: frame(SETTINGS, 0, 0, settings_payload([(4, 65535)])),
            "empty data": lambda i: frame(DATA, 0, 1, b""),
        }
        for name, make in floods.items():
            c = RawClient(self.server.port)
            opener = frame(HEADERS, END_HEADERS, 1, header_block("POST", "/upload?delay_ms=100000"))
            try:
                c.send(opener + b"".join(make(i) for i in range(5000)))
            except OSError:
                pass
            codes = [code for _, code in goaways(c.frames_until_close())]
            self.assertIn(ENHANCE_YOUR_CALM, codes, name)
            c.close()

    def test_client_leaving_cancels_the_handler(self):
        def reset(c):
            c.send(frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL)))

        def disconnect(c):
            c.sock.shutdown(socket.SHUT_RDWR)

        for n, leave in enumerate((reset, disconnect), start=1):
            c = RawClient(self.server.port)
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block("GET", "/slow?ms=20000")))
            self.assertTrue(wait_for_log(self.server, "started /slow", n))
            leave(c)
            self.assertTrue(wait_for_log(self.server, "cancelled /slow", n), leave.__name__)
            c.close()


class TimeLimits(unittest.TestCase):
    def test_idle_connection_gets_goaway_and_close(self):
        server = H2cServer("--idle-ms", "500")
        try:
            c = RawClient(server.port)
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block("GET", "/")))
            start = time.monotonic()
            frames = c.frames_until_close(timeout=15)
            self.assertLess(time.monotonic() - start, 10)
            self.assertIn((1, NO_ERROR), goaways(frames))
            self.assertTrue(any(t == DATA and sid == 1 for t, _, sid, _ in frames))
            c.close()
        finally:
            server.stop()

    def test_unfinished_header_block_is_cut(self):
        server = H2cServer("--read-header-ms", "500")
        try:
            c = RawClient(server.port)
            block = header_block("GET", "/")
            c.send(frame(HEADERS, 0, 1, block[:10]))  # no END_HEADERS, no CONTINUATION follows
            start = time.monotonic()
            frames = c.frames_until_close(timeout=15)
            self.assertLess(time.monotonic() - start, 10)
            self.assertTrue(goaways(frames))
            c.close()
        finally:
            server.stop()

    def test_body_that_never_comes_fails_the_read(self):
        server = H2cServer("--read-ms", "500")
        try:
            rc = RawClient(server.port)
            rc.send(frame(HEADERS, END_HEADERS, 1, header_block("POST", "/upload")))
            frames = []
            deadline = time.monotonic() + 10
            while not any(t == DATA and flags & END_STREAM for t, flags, _, _ in frames):
                f = rc.read_frame(deadline - time.monotonic())
                if f is None:
                    break
                frames.append(f)
            body = b"".join(p for t, _, sid, p in frames if t == DATA and sid == 1)
            self.assertIn(b"request body read timeout", body)
            rc.close()
        finally:
            server.stop()

    def test_response_not_taken_by_write_limit_is_reset(self):
        server = H2cServer("--write-ms", "700")
        try:
            c = RawClient(server.port)  # default 64 KiB window, never updated
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, header_block("GET", "/bytes/10000000")))
            resets = []
            deadline = time.monotonic() + 10
            while not resets and time.monotonic() < deadline:
                f = c.read_frame(deadline - time.monotonic())
                if f is None:
                    break
                if f[0] == RST_STREAM:
                    resets.append((f[2], struct.unpack(">I", f[3])[0]))
            self.assertEqual(resets, [(1, CANCEL)])
            c.close()
            self.assertIn("write failed", server.stderr())
        finally:
            server.stop()


class GracefulStop(unittest.TestCase):
    def test_sigterm_finishes_running_requests_then_exits(self):
        server = H2cServer()
        idle = RawClient(server.port)
        slow = subprocess.Popen(["curl", "-sS", "--http2-prior-knowledge", "--max-time", "60",
                                 server.url + "/slow?ms=1500"], stdout=subprocess.PIPE)
        try:
            self.assertTrue(wait_for_log(server, "started /slow", 1))
            server.proc.send_signal(signal.SIGTERM)
            # The idle connection hears the shutdown notice, then the final GOAWAY, then EOF.
            frames = idle.frames_until_close(timeout=15)
            self.assertEqual(goaways(frames), [(0x7FFFFFFF, NO_ERROR), (0, NO_ERROR)])
            out, _ = slow.communicate(timeout=60)
            self.assertEqual((slow.returncode, out), (0, b"slow done\n"))
            self.assertEqual(server.proc.wait(timeout=20), 0)
            self.assertIn("stopped 0", server.stop())
        finally:
            if slow.poll() is None:
                slow.kill()
                slow.wait(timeout=10)
            idle.close()
            server.stop(signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
