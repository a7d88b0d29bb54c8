"""Byte ranges through the real binary with curl over HTTPS: shards of 1 MiB fetched from an origin
that honours Range, assembled across shard boundaries, reused, pruned at the object's end; origins
that ignore Range; 206 answers stored as shards or bypassed. Every body is compared with the
origin's bytes."""
import json
import os
import re
import threading
import unittest
from http.server import BaseHTTPRequestHandler

import harness
from harness import Quarrow, curl, serve_http, stop_http

HOST = "ranges.test"
MIB = 1048576
SIZE = 5 * MIB + MIB // 2  # 5.5 MiB: six shards, the last one half full


def pattern(n, seed):
    block = bytes((i * 131 + seed) % 251 for i in range(4096))
    return (block * (n // len(block) + 1))[:n]


OBJECTS = {
    "/video.bin": pattern(SIZE, 1),
    "/fresh.bin": pattern(SIZE, 2),
    "/gap.bin": pattern(SIZE, 3),
    "/end.bin": pattern(SIZE, 4),
    "/whole.bin": pattern(300000, 5),       # the origin ignores Range for it
    "/first-only.bin": pattern(SIZE, 6),    # honoured for ranges from byte 0 only
    "/suffix.bin": pattern(SIZE, 7),
    "/capped.bin": pattern(SIZE, 8),        # answers at most one shard per range
    "/shifted.bin": pattern(SIZE, 9),
}


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    seen = []  # (path, Range value or None)

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        rng = self.headers.get("Range")
        with Origin.lock:
            Origin.seen.append((path, rng))
        body = OBJECTS.get(path)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng or "")
        honoured = m is not None and path != "/whole.bin"
        if honoured and path == "/first-only.bin" and m.group(1) != "0":
            honoured = False
        if not honoured:
            self.reply(200, body, {})
            return
        first, last = m.group(1), m.group(2)
        if first == "":
            start, end = max(len(body) - int(last), 0), len(body) - 1
        else:
            start = int(first)
            end = min(int(last), len(body) - 1) if last else len(body) - 1
        if start >= len(body):
            self.reply(416, b"", {"Content-Range": "bytes */%d" % len(body)})
            return
        if path == "/capped.bin":
            end = min(end, start + MIB - 1)
        self.reply(206, body[start:end + 1],
                   {"Content-Range": "bytes %d-%d/%d" % (start, end, len(body))})

    def reply(self, status, data, headers):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Cache-Control", "max-age=3600")
        self.send_header("ETag", '"v1"')
        self.send_header("Accept-Ranges", "bytes")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the edge stops reading an answer it will not use


def shard_range(i, total=SIZE):
    return "bytes=%d-%d" % (i * MIB, (i + 1) * MIB - 1)


class CacheRanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = serve_http(Origin)
        q = Quarrow(None)
        cls.q = q
        port = cls.origin.server_address[1]
        harness.edge_site(q, [HOST], {"ranges": ([HOST], [
            {"server": "127.0.0.1", "port": port, "scheme": "http"}])},
            'cacheShardSize: "1MB"\nserverName: "edge-ranges"\n')
        zone_file = os.path.join(q.dir, "zones", "ranges.json")
        with open(zone_file) as f:
            zone = json.load(f)
        zone["rules"] = [{"type": "cache", "action": "cache"}]
        q.write("zones/ranges.json", json.dumps(zone, indent=2))
        q.start()

    @classmethod
    def tearDownClass(cls):
        harness.finish(cls.q)
        stop_http(cls.origin)

    def get(self, path, rng=None, http2=False):
        """(status, headers {lower name: value}, body) of one request through the edge."""
        args = ["-k", "-D", "-", "--resolve", "%s:%d:127.0.0.1" % (HOST, self.q.https_port),
                "--http2" if http2 else "--http1.1"]
        if rng:
            args += ["-H", "Range: " + rng]
        code, out, err = curl(*args, "https://%s:%d%s" % (HOST, self.q.https_port, path))
        self.assertEqual(code, 0, err)
        head, _, body = out.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.assertTrue(lines[0].startswith("HTTP/2" if http2 else "HTTP/1.1"), lines[0])
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers, body

    def origin_requests(self, path):
        with Origin.lock:
            return [r for p, r in Origin.seen if p == path]

    def expect_range(self, path, rng, first, last, cache_status, http2=False):
        status, h, body = self.get(path, rng, http2)
        self.assertEqual(status, 206, h)
        self.assertEqual(h.get("edge-cache"), cache_status)
        self.assertEqual(h.get("content-range"), "bytes %d-%d/%d" % (first, last, len(OBJECTS[path])))
        self.assertEqual(int(h.get("content-length")), last - first + 1)
        self.assertEqual(body, OBJECTS[path][first:last + 1])
        return h

    def test_range_across_boundaries_miss_then_hit(self):
        # Ends one byte into shard 2: shards 0, 1 and 2, each fetched once.
        rng = "bytes=1000000-%d" % (2 * MIB)
        self.expect_range("/video.bin", rng, 1000000, 2 * MIB, "MISS")
        self.assertEqual(self.origin_requests("/video.bin"), [shard_range(i) for i in range(3)])
        h = self.expect_range("/video.bin", rng, 1000000, 2 * MIB, "HIT")
        self.assertEqual(h.get("accept-ranges"), "bytes")
        self.assertEqual(h.get("content-type"), "application/octet-stream")
        # Any range inside the stored shards is a HIT, boundaries included.
        for first, last in ((MIB - 1, MIB), (MIB, 2 * MIB - 1), (0, 0)):
            self.expect_range("/video.bin", "bytes=%d-%d" % (first, last), first, last, "HIT")
            self.expect_range("/video.bin", "bytes=%d-%d" % (first, last), first, last, "HIT",
                              http2=True)
        self.assertEqual(len(self.origin_requests("/video.bin")), 3)

    def test_only_the_missing_shard_is_fetched(self):
        self.expect_range("/gap.bin", "bytes=0-99", 0, 99, "MISS")
        self.expect_range("/gap.bin", "bytes=%d-%d" % (2 * MIB, 2 * MIB + 99), 2 * MIB, 2 * MIB + 99, "MISS")
        self.assertEqual(self.origin_requests("/gap.bin"), [shard_range(0), shard_range(2)])
        self.expect_range("/gap.bin", "bytes=10-3000000", 10, 3000000, "MISS")
        self.assertEqual(self.origin_requests("/gap.bin")[2:], [shard_range(1)])
        self.expect_range("/gap.bin", "bytes=10-3000000", 10, 3000000, "HIT")

    def test_range_past_the_end(self):
        # The object's length is learnt from the first shard: nothing past shard 5 is asked for.
        self.expect_range("/end.bin", "bytes=5000000-99999999", 5000000, SIZE - 1, "MISS")
        self.assertEqual(self.origin_requests("/end.bin"), [shard_range(4), shard_range(5)])
        self.expect_range("/end.bin", "bytes=5000000-99999999", 5000000, SIZE - 1, "HIT")
        # A range wholly past the end: the shard is refused three times, then the origin says 416.
        status, h, _ = self.get("/end.bin", "bytes=%d-%d" % (7 * MIB, 7 * MIB + 10))
        self.assertEqual(status, 416)
        self.assertEqual(self.origin_requests("/end.bin")[2:], [shard_range(7)] * 3 + ["bytes=%d-%d" % (7 * MIB, 7 * MIB + 10)])

    def test_whole_answer_to_shard_zero_is_cached_whole(self):
        body = OBJECTS["/whole.bin"]
        self.expect_range("/whole.bin", "bytes=100-199", 100, 199, "MISS")
        self.assertEqual(self.origin_requests("/whole.bin"), [shard_range(0)])
        self.expect_range("/whole.bin", "bytes=1000-299999", 1000, 299999, "HIT")
        status, h, got = self.get("/whole.bin")
        self.assertEqual((status, h.get("edge-cache")), (200, "HIT"))
        self.assertEqual(got, body)
        self.assertEqual(len(self.origin_requests("/whole.bin")), 1)

    def test_range_ignored_for_a_later_shard_is_forwarded(self):
        self.expect_range("/first-only.bin", "bytes=0-9", 0, 9, "MISS")
        status, h, body = self.get("/first-only.bin", "bytes=%d-%d" % (MIB, MIB + 99))
        # The origin answers the forwarded request with the whole object; the edge passes it on.
        self.assertEqual(status, 200)
        self.assertEqual(body, OBJECTS["/first-only.bin"])
        self.assertEqual(self.origin_requests("/first-only.bin")[1:],
                         [shard_range(1), "bytes=%d-%d" % (MIB, MIB + 99)])

    def test_suffix_range_is_forwarded_as_sent(self):
        status, h, body = self.get("/suffix.bin", "bytes=-500")
        self.assertEqual((status, h.get("edge-cache")), (206, "BYPASS"))
        self.assertEqual(body, OBJECTS["/suffix.bin"][-500:])
        self.assertEqual(self.origin_requests("/suffix.bin"), ["bytes=-500"])

    def test_aligned_partial_answer_is_stored_as_a_shard(self):
        # Open-ended ranges are forwarded; this origin answers one shard's worth from the start.
        self.expect_range_open("/capped.bin", MIB, 2 * MIB - 1, "MISS")
        self.expect_range("/capped.bin", "bytes=%d-%d" % (MIB + 5, 2 * MIB - 1), MIB + 5, 2 * MIB - 1, "HIT")
        self.assertEqual(self.origin_requests("/capped.bin"), ["bytes=%d-" % MIB])
        # Not starting on a shard boundary: passed on, not stored.
        self.expect_range_open("/shifted.bin", MIB + 1, SIZE - 1, "BYPASS", origin_last=SIZE - 1)
        self.expect_range("/shifted.bin", "bytes=%d-%d" % (MIB + 1, MIB + 10), MIB + 1, MIB + 10, "MISS")
        self.assertEqual(self.origin_requests("/shifted.bin"), ["bytes=%d-" % (MIB + 1), shard_range(1)])

    def expect_range_open(self, path, first, last, cache_status, origin_last=None):
        status, h, body = self.get(path, "bytes=%d-" % first)
        self.assertEqual((status, h.get("edge-cache")), (206, cache_status))
        self.assertEqual(h.get("content-range"), "bytes %d-%d/%d" % (first, last, len(OBJECTS[path])))
        self.assertEqual(body, OBJECTS[path][first:last + 1])


if __name__ == "__main__":
    unittest.main()
