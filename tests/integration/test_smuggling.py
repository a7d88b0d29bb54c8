"""Request smuggling and response splitting, tried as an attacker would: hostile HTTP/1.1 and
HTTP/2 requests sent over TLS to the edge in front of a raw origin that records the exact bytes it
receives, and hostile origin answers. Every case is either refused or forwarded unambiguously: the
origin sees exactly the well-formed requests the case names, and a probe sent right after gets its
own answer (an origin connection left holding a smuggled prefix would answer it wrongly).
"""
import socket
import time
import unittest

from harness import Quarrow, finish, site_config, write_site
from raw_client import H2_PREFACE, h2_frame, hpack, read_responses, tls_connect
from raw_origin import RawOrigin

HOST = "shop.test"

# What the edge answers a request it cannot frame: 400, or 501 for an unknown transfer coding.
REFUSED = {400, 501}


class Edge(unittest.TestCase):
    answers = {}

    @classmethod
    def setUpClass(cls):
        cls.origin = RawOrigin(cls.answers)
        cls.q = Quarrow(None)
        write_site(cls.q, "shop", [HOST], cls.origin.port)
        cls.q.config = site_config(cls.q)
        cls.q.start()
        cls.probes = 0

    @classmethod
    def tearDownClass(cls):
        finish(cls.q)
        cls.origin.close()

    def exchange(self, raw, count=1, head=False):
        with tls_connect(self.q.https_port, "http/1.1", HOST) as s:
            s.sendall(raw)
            return read_responses(s, count, head=head)

    def probe(self):
        """A plain GET on a fresh connection, answered with its own path."""
        type(self).probes += 1
        path = "/probe-%d" % self.probes
        got, _ = self.exchange(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), HOST.encode()))
        self.assertEqual(got, [(200, path.encode())], "probe after the case got another answer")
        return path

    def check_origin(self, mark, expected, probe_path):
        """The origin saw exactly `expected` [(method, path, body)] and then the probe, every one
        well-formed, and nothing it could not parse."""
        requests, malformed, _ = self.origin.since(mark)
        self.assertEqual(malformed, [], "the origin got bytes a strict parser refuses")
        seen = [(r["method"], r["path"], r["body"]) for r in requests]
        self.assertEqual(seen, expected + [("GET", probe_path, b"")])


def req(head, body=b""):
    return head.replace(b"{host}", HOST.encode()) + body


# (name, raw request bytes, answers expected, what the origin must see: [(method, path, body)])
# An empty last column means the edge must refuse the case without forwarding anything.
INNER = b"GET /inner HTTP/1.1\r\nHost: x\r\n\r\n"
H1_CASES = [
    ("cl_te", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n",
                  b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"), []),
    ("te_cl", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
                  b"5c\r\nGPOST / HTTP/1.1\r\n\r\n0\r\n\r\n"), []),
    ("te_xchunked", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: xchunked\r\n\r\n", b"0\r\n\r\n"), []),
    ("te_chunked_identity", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
                                b"0\r\n\r\n"), []),
    ("te_twice", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n",
                     b"0\r\n\r\n"), []),
    ("te_space_before_colon", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding : chunked\r\n\r\n",
                                  b"0\r\n\r\n"), []),
    ("te_vertical_tab", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding:\x0bchunked\r\n\r\n",
                            b"0\r\n\r\n"), []),
    ("te_in_http10", req(b"POST /a HTTP/1.0\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                         b"3\r\nabc\r\n0\r\n\r\n"), [("POST", "/a", b"abc")]),
    ("te_upper_case", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\ntransfer-encoding: CHUNKED\r\n\r\n",
                          b"3\r\nabc\r\n0\r\n\r\n"), [("POST", "/a", b"abc")]),
    ("cl_duplicate_same", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
                              b"abc"), []),
    ("cl_duplicate_differ", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n",
                                b"abc"), []),
    ("cl_listed", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3, 3\r\n\r\n", b"abc"), []),
    ("cl_signed", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: +3\r\n\r\n", b"abc"), []),
    ("cl_negative", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: -1\r\n\r\n", b"abc"), []),
    ("cl_overflow", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 18446744073709551619\r\n\r\n",
                        b"abc"), []),
    ("cl_hex", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0x3\r\n\r\n", b"abc"), []),
    ("bare_lf", req(b"GET /a HTTP/1.1\nHost: {host}\n\n"), []),
    ("bare_lf_in_field", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nX: a\nContent-Length: 3\r\n\r\n", b"abc"), []),
    ("bare_cr", req(b"GET /a HTTP/1.1\r\nHost: {host}\rX: y\r\n\r\n"), []),
    ("obs_fold", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nX: a\r\n Transfer-Encoding: chunked\r\n\r\n"), []),
    ("control_in_name", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nX\x01Y: a\r\n\r\n"), []),
    ("nul_in_value", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nX: a\x00b\r\n\r\n"), []),
    ("cr_in_value", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nX: a\rb\r\n\r\n"), []),
    ("space_in_name", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nContent Length: 3\r\n\r\n"), []),
    ("two_hosts", req(b"GET /a HTTP/1.1\r\nHost: {host}\r\nHost: other.test\r\n\r\n"), []),
    ("chunk_size_hex_prefix", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  b"0x3\r\nabc\r\n0\r\n\r\n"), []),
    ("chunk_size_overflow", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                b"10000000000000003\r\nabc\r\n0\r\n\r\n"), []),
    ("chunk_size_negative", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                b"-3\r\nabc\r\n0\r\n\r\n"), []),
    ("chunk_data_overrun", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                               b"3\r\nabcdef\r\n0\r\n\r\n"), []),
    ("chunk_extension_bare_lf", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                    b"3;x\nabc\r\n0\r\n\r\n"), []),
    ("chunk_extension", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                            b"3;name=\"v\"\r\nabc\r\n0\r\n\r\n"), [("POST", "/a", b"abc")]),
    ("trailer_content_length", req(b"POST /a HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   b"3\r\nabc\r\n0\r\nContent-Length: 30\r\n\r\n"), []),
    ("request_line_double_space", req(b"GET  /a HTTP/1.1\r\nHost: {host}\r\n\r\n"), []),
    ("pipelined", req(b"GET /p1 HTTP/1.1\r\nHost: {host}\r\n\r\n"
                      b"POST /p2 HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nxyz"
                      b"GET /p3 HTTP/1.1\r\nHost: {host}\r\n\r\n"),
     [("GET", "/p1", b""), ("POST", "/p2", b"xyz"), ("GET", "/p3", b"")]),
    ("get_with_body_then_request", req(b"GET /g HTTP/1.1\r\nHost: {host}\r\nContent-Length: %d\r\n\r\n"
                                       % len(INNER), INNER), [("GET", "/g", INNER)]),
]


class Http1Smuggling(Edge):
    def test_cases(self):
        for name, raw, expected in H1_CASES:
            with self.subTest(name):
                mark = self.origin.snapshot()
                count = max(1, len(expected))
                got, _ = self.exchange(raw, count)
                if expected:
                    self.assertEqual([s for s, _ in got], [200] * count, got)
                    self.assertEqual([b for _, b in got], [p.encode() for _, p, _ in expected])
                else:
                    self.assertEqual(len(got), 1, "no answer to a refused request")
                    self.assertIn(got[0][0], REFUSED, got)
                self.check_origin(mark, expected, self.probe())


BASE = [(b":method", b"POST"), (b":scheme", b"https"), (b":authority", HOST.encode()), (b":path", b"/h2")]


def h2_exchange(port, fields, data=None, timeout=10.0):
    """Sends one request on stream 1 (DATA with END_STREAM when `data` is given) and reads until
    the stream ends. Returns "answered", "reset" (RST_STREAM) or "goaway"."""
    with tls_connect(port, "h2", HOST) as s:
        end = 0x1 if data is None else 0
        out = H2_PREFACE + h2_frame(1, 0x4 | end, 1, hpack(fields))
        if data is not None:
            out += h2_frame(0, 0x1, 1, data)
        s.sendall(out)
        buf, deadline = b"", time.monotonic() + timeout
        while time.monotonic() < deadline:
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                ftype, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                if ftype == 4 and not flags & 1:
                    s.sendall(h2_frame(4, 1, 0))
                if stream == 1 and ftype == 3:
                    return "reset"
                if ftype == 7:
                    return "goaway"
                if stream == 1 and ftype == 1:
                    # The status is the first field: ":status: 200" is static-table entry 8.
                    return "answered" if payload[:1] == b"\x88" else "refused"
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data_in = s.recv(65536)
            except socket.timeout:
                break
            if not data_in:
                return "closed"
            buf += data_in
    return "timeout"


# (name, header fields, DATA payload or None, forwarded body or None for a refusal)
H2_CASES = [
    ("valid_body", BASE + [(b"content-length", b"3")], b"abc", b"abc"),
    ("connection_header", BASE + [(b"connection", b"keep-alive")], b"", None),
    ("transfer_encoding", BASE + [(b"transfer-encoding", b"chunked")], b"0\r\n\r\n", None),
    ("te_not_trailers", BASE + [(b"te", b"gzip")], b"", None),
    ("keep_alive", BASE + [(b"keep-alive", b"300")], b"", None),
    ("upgrade", BASE + [(b"upgrade", b"websocket")], b"", None),
    ("content_length_short", BASE + [(b"content-length", b"5")], b"abc", None),
    ("content_length_long", BASE + [(b"content-length", b"2")], b"abc", None),
    ("content_length_twice", BASE + [(b"content-length", b"3"), (b"content-length", b"4")], b"abc", None),
    ("content_length_signed", BASE + [(b"content-length", b"+3")], b"abc", None),
    ("upper_case_name", BASE + [(b"X-Upper", b"1")], b"", None),
    ("pseudo_after_regular", BASE[:3] + [(b"x-a", b"1"), (b":path", b"/h2")], b"", None),
    ("pseudo_duplicate", BASE + [(b":path", b"/other")], b"", None),
    ("pseudo_unknown", BASE + [(b":smuggle", b"1")], b"", None),
    ("pseudo_status_in_request", BASE + [(b":status", b"200")], b"", None),
    ("missing_method", BASE[1:], b"", None),
    ("empty_path", BASE[:3] + [(b":path", b"")], b"", None),
    ("crlf_in_value", BASE + [(b"x-a", b"a\r\nTransfer-Encoding: chunked")], b"", None),
    ("lf_in_value", BASE + [(b"x-a", b"a\nb")], b"", None),
    ("nul_in_value", BASE + [(b"x-a", b"a\x00b")], b"", None),
    ("colon_in_name", BASE + [(b"x:a", b"1")], b"", None),
    ("space_in_name", BASE + [(b"x a", b"1")], b"", None),
]


class Http2Smuggling(Edge):
    def test_cases(self):
        for name, fields, data, forwarded in H2_CASES:
            with self.subTest(name):
                mark = self.origin.snapshot()
                outcome = h2_exchange(self.q.https_port, fields, data)
                if forwarded is not None:
                    self.assertEqual(outcome, "answered")
                    expected = [("POST", "/h2", forwarded)]
                else:
                    self.assertIn(outcome, ("reset", "goaway", "refused"))
                    expected = []
                self.check_origin(mark, expected, self.probe())


# Hostile origin answers, by path: each must reach the client unambiguously, and must never leave
# bytes in an origin connection for the next request to take as its answer.
POISON = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npoison"
BAD_ANSWERS = {
    "/extra-bytes": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + POISON,
    "/cl-and-te": b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"2\r\nok\r\n0\r\n\r\n" + POISON,
    "/head-with-body": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(POISON) + POISON,
    "/no-content-with-body": b"HTTP/1.1 204 No Content\r\nContent-Length: %d\r\n\r\n" % len(POISON) + POISON,
    "/not-modified-with-body": b"HTTP/1.1 304 Not Modified\r\nContent-Length: %d\r\n\r\n" % len(POISON) + POISON,
    "/unsolicited-101": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" + POISON,
    "/double-length": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 8\r\n\r\nok" + POISON,
}


class OriginAnswers(Edge):
    answers = BAD_ANSWERS

    def test_cases(self):
        # (path, method, acceptable (status, body) answers)
        cases = [
            ("/extra-bytes", "GET", [(200, b"ok")]),
            ("/cl-and-te", "GET", [(200, b"ok"), (502, None)]),
            ("/head-with-body", "HEAD", [(200, b"")]),
            ("/no-content-with-body", "GET", [(204, b"")]),
            ("/not-modified-with-body", "GET", [(304, b"")]),
            ("/unsolicited-101", "GET", [(502, None)]),
            ("/double-length", "GET", [(502, None)]),
        ]
        for path, method, acceptable in cases:
            with self.subTest(path):
                raw = b"%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method.encode(), path.encode(), HOST.encode())
                got, rest = self.exchange(raw, head=method == "HEAD")
                self.assertEqual(len(got), 1, got)
                status, body = got[0]
                self.assertTrue(any(status == s and (b is None or body == b) for s, b in acceptable),
                                "%s answered %r" % (path, got[0]))
                self.assertNotIn(b"poison", rest)
                for _ in range(3):
                    self.probe()


if __name__ == "__main__":
    unittest.main()
