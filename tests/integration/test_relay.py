"""How the real binary relays what origins send when it is not a plain complete answer: bodies cut
short or undecodable after the status went out, streams of small events, an unasked-for 101.
Real clients: curl over HTTP/1.1 and HTTP/2, a TLS socket for arrival times.
"""
import gzip
import json
import os
import socket
import socketserver
import ssl
import threading
import time
import unittest

import harness
from harness import Quarrow, curl

EVENT_GAP = 1.5  # seconds between the origin's events


class RawOrigin:
    """A loopback HTTP/1.1 origin that writes its answers byte for byte, faults included."""

    def __init__(self):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                path = data.split(b" ", 2)[1].decode()
                send = self.request.sendall
                if path == "/cut-chunked":
                    send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"3e8\r\n" + b"c" * 1000 + b"\r\n")
                elif path == "/cut-length":
                    send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"l" * 1000)
                elif path == "/bad-gzip":
                    # Decodes to the end, where the checksum does not match.
                    good = gzip.compress(os.urandom(100000))
                    bad = good[:-8] + bytes(8)
                    send(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                         % len(bad) + bad)
                elif path == "/events":
                    send(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
                    for i in range(3):
                        if i:
                            time.sleep(EVENT_GAP)
                        event = b"data: event %d\n\n" % i
                        send(b"%x\r\n%s\r\n" % (len(event), event))
                    send(b"0\r\n\r\n")
                elif path == "/switch":
                    send(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                         b"Upgrade: websocket\r\n\r\n")
                    time.sleep(0.5)
                else:
                    send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = RawOrigin()
        q = Quarrow(None)
        cls.q = q
        origin = {"server": "127.0.0.1", "port": cls.origin.port, "scheme": "http",
                  "insecure": False}
        harness.edge_site(q, ["relay.test"], {"relay": (["relay.test"], [origin])},
                          "serverName: relay-edge\n")
        q.start()

    @classmethod
    def tearDownClass(cls):
        cls.q.stop_and_report()
        cls.origin.stop()
        cls.q.tmp.cleanup()

    def curl(self, path, *extra):
        port = self.q.https_port
        return curl("-k", "--resolve", "relay.test:%d:127.0.0.1" % port, *extra,
                    "https://relay.test:%d%s" % (port, path))

    def error_records(self, message):
        path = os.path.join(self.q.dir, "error.log")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    found = [json.loads(l) for l in f if l.strip()]
                found = [r for r in found if r.get("message") == message]
                if found:
                    return found
            time.sleep(0.05)
        return []

    def test_broken_upstream_body_reaches_the_client_broken(self):
        # curl 18: transfer closed with data outstanding; 92: HTTP/2 stream not closed cleanly.
        for path in ("/cut-chunked", "/cut-length", "/bad-gzip"):
            for http, code in (("--http1.1", 18), ("--http2", 92)):
                rc, body, err = self.curl(path, http)
                self.assertEqual(rc, code, "%s %s: %s" % (path, http, err))
                self.assertLessEqual(len(body), 100000, path)
        failed = self.error_records("Upstream response body failed")
        self.assertTrue(failed)
        self.assertEqual(failed[-1]["zone"], "relay")
        # The connection to the edge was given up, not the edge: the next answer is whole.
        rc, body, err = self.curl("/fine", "--http1.1")
        self.assertEqual((rc, body), (0, b"ok"), err)

    def test_events_are_flushed_when_the_origin_pauses(self):
        # HTTP/1.1 is where bytes were held back, waiting to be framed with a Content-Length.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", self.q.https_port), timeout=20)
        with ctx.wrap_socket(raw, server_hostname="relay.test") as s:
            start = time.monotonic()
            s.sendall(b"GET /events HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n")
            got, first_at = b"", None
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got += data
                if first_at is None and b"event 0" in got:
                    first_at = time.monotonic() - start
        self.assertIsNotNone(first_at, got)
        # The first event arrives before the second is even sent, not with the others.
        self.assertLess(first_at, EVENT_GAP * 0.8, got)
        self.assertIn(b"event 2", got)
        self.assertTrue(got.endswith(b"0\r\n\r\n"), got[-40:])

    def test_unasked_switch_of_protocols_is_502(self):
        for http in ("--http1.1", "--http2"):
            rc, body, err = self.curl("/switch", http, "-o", "/dev/null", "-w", "%{http_code}")
            self.assertEqual((rc, body), (0, b"502"), http + ": " + err)
        rec = self.error_records("Upstream switched protocols without an upgrade request")
        self.assertTrue(rec)
        self.assertEqual(rec[-1]["zone"], "relay")


if __name__ == "__main__":
    unittest.main()
