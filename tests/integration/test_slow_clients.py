"""Slow clients and floods, with bounds: header dribblers and slow readers are cut by the time
limits while a normal client keeps its latency; HTTP/2 floods end the connection with GOAWAY;
HTTP/3 rapid reset ends the connection and a flood of tiny frames costs nothing lasting; QUIC
handshakes from many source ports get a Retry past the in-flight limit; the edge's resident memory
stays under a stated bound throughout.
"""
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import time
import unittest

from harness import BUILD_DIR, SANITIZED, Quarrow, finish, site_config, write_site
from raw_client import H2_PREFACE, h2_frame, hpack, quic_initial, read_responses, tls_connect
from raw_origin import RawOrigin

HOST = "slow.test"
READ_HEADER = 2.0   # seconds, the edge's header time limit in these tests
ACTIVITY = 3.0      # seconds, the longest pause it allows between two writes of a proxied answer
BIG = 32 << 20      # an answer far larger than the socket buffers between edge and client
# Resident memory the edge may hold at any point of these tests. It starts near 30 MiB; 300
# dribbling TLS connections, a stalled 32 MiB answer and the floods must not take it past this.
# A sanitizer build starts near 110 MiB and its allocator's quarantine holds up to 256 MiB more.
RSS_BOUND = (1 << 30) if SANITIZED else (256 << 20)
ENHANCE_YOUR_CALM = 0xb
H3_EXCESSIVE_LOAD = 0x107
FLOODER = os.path.join(BUILD_DIR, "tools", "h3_flood")


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class EdgeTest(unittest.TestCase):
    """One edge in front of one raw origin for the whole class."""
    answers = None    # the origin's raw answers by path
    domains = [HOST]
    extra = ""        # further configuration lines

    @classmethod
    def setUpClass(cls):
        cls.origin = RawOrigin(cls.answers)
        cls.q = Quarrow(None)
        write_site(cls.q, "slow", cls.domains, cls.origin.port)
        cls.q.config = site_config(cls.q, cls.extra)
        cls.q.start()

    @classmethod
    def tearDownClass(cls):
        finish(cls.q)
        cls.origin.close()


class SlowClients(EdgeTest):
    answers = {"/big": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG + b"x" * BIG}
    extra = "timeouts:\n  readHeader: %ds\n  streamActivity: %ds\n" % (READ_HEADER, ACTIVITY)

    def tearDown(self):
        self.assertLess(rss(self.q.proc.pid), RSS_BOUND)
        self.assertEqual(self.get("/still-serving"), 200, "the edge stopped serving")

    def get(self, path):
        with tls_connect(self.q.https_port, "http/1.1", HOST) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), HOST.encode()))
            got, _ = read_responses(s, 1)
            return got[0][0] if got else None

    def latencies(self, n):
        out = []
        for i in range(n):
            t = time.monotonic()
            self.assertEqual(self.get("/normal-%d" % i), 200)
            out.append(time.monotonic() - t)
        return out

    def test_header_dribblers_are_cut_while_normal_clients_are_served(self):
        before = self.latencies(10)
        socks = []
        for _ in range(300):
            s = tls_connect(self.q.https_port, "http/1.1", HOST)
            s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n" % HOST.encode())
            s.setblocking(False)
            socks.append(s)
        started = time.monotonic()
        during = []
        open_socks = list(socks)
        peak = 0
        # One byte of a never-ending field per connection and round; a normal request between rounds.
        while open_socks and time.monotonic() - started < READ_HEADER + 20:
            still = []
            for s in open_socks:
                try:
                    if s.recv(4096) == b"":
                        continue  # the edge closed it (perhaps after a 408)
                except (BlockingIOError, socket.timeout):
                    pass
                except OSError:
                    continue
                try:
                    s.send(b"X")
                except (BlockingIOError, socket.timeout):
                    pass
                except OSError:
                    continue
                still.append(s)
            open_socks = still
            peak = max(peak, rss(self.q.proc.pid))
            t = time.monotonic()
            self.assertEqual(self.get("/during"), 200)
            during.append(time.monotonic() - t)
            time.sleep(0.2)
        cut_after = time.monotonic() - started
        for s in socks:
            s.close()
        self.assertEqual(open_socks, [], "dribbling connections outlived the header time limit")
        # Cut near the limit: generous for a loaded machine, far below what dribbling could last.
        self.assertLess(cut_after, READ_HEADER + 15)
        self.assertLess(peak, RSS_BOUND)
        # A normal client's median latency stays within a few times its own unloaded median.
        self.assertLess(statistics.median(during), max(0.5, 5 * statistics.median(before)),
                        (before, during))

    def test_slow_reader_is_cut_by_the_activity_limit(self):
        s = tls_connect(self.q.https_port, "http/1.1", HOST)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST.encode())
        start = time.monotonic()
        time.sleep(ACTIVITY + 4)
        self.assertLess(rss(self.q.proc.pid), RSS_BOUND)
        # Now drain what the edge managed to send before it gave up: the answer ends short.
        got = 0
        s.settimeout(20)
        try:
            while True:
                data = s.recv(1 << 20)
                if not data:
                    break
                got += len(data)
        except OSError:
            pass
        s.close()
        self.assertLess(got, BIG, "a client that did not read got the whole answer")
        self.assertLess(time.monotonic() - start, ACTIVITY + 30)

    def flood(self, payload):
        """Sends the preface and `payload` without reading, then reads until the edge ends the
        connection. Returns the code of its GOAWAY, or None when it closed without one."""
        s = tls_connect(self.q.https_port, "h2", HOST)
        s.settimeout(20)
        try:
            s.sendall(H2_PREFACE + payload)
        except OSError:
            pass  # the edge closed while we were still sending
        buf, code = b"", None
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline:
                data = s.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    if buf[3] == 7:
                        code = struct.unpack(">I", buf[13:17])[0]
                    buf = buf[9 + int.from_bytes(buf[:3], "big"):]
        except OSError:
            pass
        finally:
            s.close()
        self.assertLess(time.monotonic(), deadline, "the flood did not end the connection")
        return code

    def test_http2_floods_end_the_connection(self):
        get = [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", HOST.encode()), (b":path", b"/f")]
        post = [(b":method", b"POST")] + get[1:]
        # (flood, GOAWAY code expected; None: any GOAWAY)
        cases = {
            "rapid_reset": (b"".join(h2_frame(1, 0x5, sid, hpack(get)) + h2_frame(3, 0, sid, struct.pack(">I", 8))
                                     for sid in range(1, 4001, 2)), ENHANCE_YOUR_CALM),
            "ping": (h2_frame(6, 0, 0, b"12345678") * 20000, ENHANCE_YOUR_CALM),
            "settings": (h2_frame(4, 0, 0) * 20000, ENHANCE_YOUR_CALM),
            "empty_data": (h2_frame(1, 0x4, 1, hpack(post)) + h2_frame(0, 0, 1) * 20000, ENHANCE_YOUR_CALM),
            # Past the header list limit: which limit answers first is the library's choice.
            "continuation": (h2_frame(1, 0, 1, hpack(get))
                             + h2_frame(9, 0, 1, hpack([(b"x-pad", b"p" * 200)])) * 5000, None),
        }
        for name, (payload, expected) in cases.items():
            with self.subTest(name):
                code = self.flood(payload)
                self.assertIsNotNone(code, "no GOAWAY")
                if expected is not None:
                    self.assertEqual(code, expected)
                self.assertLess(rss(self.q.proc.pid), RSS_BOUND)


class QuicRetry(EdgeTest):

    def test_handshakes_past_the_limit_get_a_retry(self):
        workers = len(os.sched_getaffinity(0))
        limit = 64  # handshakes in flight per worker before Retry
        extra = 200
        socks = []
        for i in range(limit * workers + extra):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            scid = os.urandom(8)
            u.sendto(quic_initial(os.urandom(8), scid, HOST), ("127.0.0.1", self.q.https_port))
            socks.append((u, scid))
        retries = 0
        deadline = time.monotonic() + 30
        for u, scid in socks:
            u.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = u.recv(2048)
            except socket.timeout:
                data = b""
            u.close()
            # A Retry: long header of type 3, version 1, addressed to the client's own SCID.
            if data and data[0] & 0xf0 == 0xf0 and data[1:5] == b"\0\0\0\1":
                self.assertEqual(data[6:6 + data[5]], scid)
                retries += 1
        # Whatever way the kernel spread the sources over the workers, every handshake past a
        # worker's limit was asked for a Retry, and those within the limits were not.
        self.assertGreaterEqual(retries, extra)
        self.assertLessEqual(retries, limit * workers + extra - limit)


@unittest.skipUnless(shutil.which("gtlsclient"), "gtlsclient (ngtcp2-client) is not installed")
class Http3Floods(EdgeTest):
    """One connection floods the HTTP/3 listener (tests/tools/h3_flood.cpp, a QUIC client of our
    own that can misbehave); a third-party client on its own connection must still be answered."""
    # gtlsclient sends a host name as SNI, never an address: serve "localhost" too.
    domains = [HOST, "localhost"]

    def tearDown(self):
        self.assertLess(rss(self.q.proc.pid), RSS_BOUND)
        self.assertEqual(self.h3_status("/after-flood"), 200, "the edge stopped serving HTTP/3")

    def h3_status(self, path):
        p = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "localhost",
                            str(self.q.https_port), "https://localhost:%d%s" % (self.q.https_port, path)],
                           capture_output=True, timeout=60)
        found = re.findall(r":status: (\d+)", (p.stdout + p.stderr).decode(errors="replace"))
        return int(found[0]) if found else None

    def flood(self, mode, count):
        p = subprocess.run([FLOODER, str(self.q.https_port), HOST, mode, str(count)],
                           capture_output=True, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        got = json.loads(p.stdout)
        self.assertTrue(got["handshake"], got)
        return got

    def test_rapid_reset_ends_the_connection(self):
        count = 20000
        mark = self.origin.snapshot()
        got = self.flood("reset", count)
        # Closed by the edge with H3_EXCESSIVE_LOAD long before the flooder ran out of requests.
        self.assertTrue(got["closed"], got)
        self.assertEqual(got["code"], H3_EXCESSIVE_LOAD, got)
        self.assertLess(got["opened"], count // 4, got)
        # The cancelled requests reach the origin at most as often as they were opened.
        self.assertLessEqual(len(self.origin.since(mark)[0]), got["opened"])

    def test_tiny_frame_flood_is_read_and_answered(self):
        # 200,000 empty DATA frames (400 kB of framing) on one request: the edge reads through
        # them under flow control, holding nothing, and answers the request at its end.
        got = self.flood("frames", 200000)
        self.assertFalse(got["closed"], got)
        self.assertTrue(got["answered"], got)


if __name__ == "__main__":
    unittest.main()
