#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz corpora (tests/fuzz/<name>/corpus/seed-*).

Inputs the fuzzers found worth keeping sit beside them under their own names; this script only
rewrites the seeds. Run it from anywhere: python3 tests/fuzz/make_seeds.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, target, "corpus")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# HTTP/2 framing: a frame header, and header blocks as HPACK literals without indexing.
def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack(fields):
    out = b""
    for name, value in fields:
        n, v = name.encode(), value.encode()
        out += b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v
    return out


DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT = range(10)
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
GET = [(":method", "GET"), (":scheme", "https"), (":authority", "example.com"), (":path", "/a?b=1")]
POST = [(":method", "POST"), (":scheme", "https"), (":authority", "example.com"), (":path", "/up"),
        ("content-length", "5")]
CLIENT_SETTINGS = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535) + struct.pack(">HI", 2, 0))


def h1_server():
    cases = {
        "get": b"GET /index.html?x=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\n\r\n",
        "post-length": b"POST /form HTTP/1.1\r\nHost: example.com\r\nContent-Length: 11\r\n\r\nhello=world",
        "chunked-trailer": b"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
        "pipelined": b"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"
                     b"GET /3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        "http10": b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
        "expect": b"PUT /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
        "upgrade": b"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "cl-te": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "bare-lf": b"GET / HTTP/1.1\nHost: a\n\n",
        "obs-fold": b"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
        "chunk-overflow": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"ffffffffffffffffff\r\nx\r\n0\r\n\r\n",
        "absolute": b"GET http://example.com/p?q HTTP/1.1\r\nHost: example.com\r\n\r\n",
        "options-star": b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
        "head": b"HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n",
    }
    for i, (name, req) in enumerate(cases.items()):
        write("http1_server", name, bytes([i % 5]) + req)


def h2_server():
    cases = {
        "get": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack(GET)),
        "post": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS, 1, hpack(POST))
                + frame(DATA, 0, 1, b"hel") + frame(DATA, END_STREAM, 1, b"lo"),
        "trailers": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS, 1, hpack(POST[:4]))
                    + frame(DATA, 0, 1, b"abc") + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack([("x-t", "1")])),
        "continuation": CLIENT_SETTINGS + frame(HEADERS, 0, 1, hpack(GET[:2]))
                        + frame(CONT, END_HEADERS, 1, hpack(GET[2:] + [("cookie", "a=1"), ("cookie", "b=2")])),
        "control": CLIENT_SETTINGS + frame(PING, 0, 0, b"12345678") + frame(WINDOW, 0, 0, struct.pack(">I", 1000))
                   + frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 16))
                   + frame(HEADERS, END_HEADERS | END_STREAM, 3, hpack(GET)) + frame(RST, 0, 3, struct.pack(">I", 8))
                   + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
        "padded": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS | PADDED, 1, b"\x02" + hpack(POST[:4]) + b"\0\0")
                  + frame(DATA, PADDED | END_STREAM, 1, b"\x01x\0"),
        "bad-length": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS, 1, hpack(POST)) + frame(DATA, END_STREAM, 1, b"toolong"),
        "connection-header": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                                     hpack(GET + [("transfer-encoding", "chunked")])),
        "uppercase": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack(GET + [("X-Up", "1")])),
        "many-streams": CLIENT_SETTINGS + b"".join(
            frame(HEADERS, END_HEADERS | END_STREAM, s, hpack(GET)) for s in range(1, 40, 2)),
    }
    for i, (name, data) in enumerate(cases.items()):
        write("http2_server", name, bytes([i * 3 % 7]) + data)


def upstream_h1():
    cases = {
        "length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nEtag: \"1\"\r\n\r\n",
        "close-delimited": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
        "continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    b"HTTP/1.1 204 No Content\r\n\r\n",
        "no-content-body": b"HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbody",
        "not-modified": b"HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n",
        "switching": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nraw",
        "cl-te": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
        "double-length": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "extra-bytes": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
        "gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08",
        "http10": b"HTTP/1.0 200 OK\r\n\r\nbody",
        "obs-fold": b"HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
        "bare-lf": b"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok",
        "bare-cr": b"HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 2\r\n\r\nok",
        "length-list": b"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nConnection: keep-alive\r\n\r\nok",
        "te-gzip": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nuntil the end",
        "space-before-colon": b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
    }
    for i, (name, data) in enumerate(cases.items()):
        write("upstream_http1", name, bytes([i % 4]) + data)
    write("upstream_http1", "head-with-length", b"\x80HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")


def upstream_h2():
    server_settings = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100)) + frame(SETTINGS, ACK, 0)
    ok = [(":status", "200"), ("content-type", "text/plain"), ("content-length", "5")]
    cases = {
        "ok": server_settings + frame(HEADERS, END_HEADERS, 1, hpack(ok)) + frame(DATA, END_STREAM, 1, b"hello"),
        "trailers": server_settings + frame(HEADERS, END_HEADERS, 1, hpack(ok[:2]))
                    + frame(DATA, 0, 1, b"abc") + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack([("x-t", "1")])),
        "interim": server_settings + frame(HEADERS, END_HEADERS, 1, hpack([(":status", "103"), ("link", "</a>")]))
                   + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack([(":status", "204")])),
        "reset": server_settings + frame(RST, 0, 1, struct.pack(">I", 7)),
        "goaway": server_settings + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
        "length-mismatch": server_settings + frame(HEADERS, END_HEADERS, 1, hpack(ok)) + frame(DATA, END_STREAM, 1, b"hi"),
        "connection-header": server_settings + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                                     hpack([(":status", "200"), ("connection", "close")])),
        "push": server_settings + frame(PUSH, END_HEADERS, 1, struct.pack(">I", 2) + hpack(GET)),
    }
    for i, (name, data) in enumerate(cases.items()):
        write("upstream_http2", name, bytes([i % 4]) + data)


def zone_files():
    zone = {"zone": "shop", "domains": ["shop.example", "*.shop.example"],
            "upstreams": [{"server": "192.0.2.10", "port": 8080, "scheme": "http", "weight": 2}],
            "rules": [{"type": "access", "action": "block", "conditionGroups": [
                {"match": "any", "conditions": [{"selector": "ip", "pattern": "10.0.0.0/8"}]}]}]}
    write("zone_files", "zone", json.dumps(zone, indent=2))
    write("zone_files", "zone-caps", '{"ZONE": "a", "Domains": null, "upstreams": [], "extra": {"x": [1, 2]}}')
    write("zone_files", "certificate", json.dumps({"domains": ["a.example"], "certificate": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "privateKey": "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"}))
    write("zone_files", "list", json.dumps([zone, {"zone": "b"}]))
    write("zone_files", "escapes", '{"zone": "<\\u0000\\ud800>&", "domains": ["\\u2028"]}')


def rules():
    rules = [
        {"type": "access", "action": "block", "conditionGroups": [
            {"match": "all", "negate": True, "conditions": [
                {"selector": "ip", "pattern": "2001:db8::/32"},
                {"selector": "path", "pattern": "^/api/(v[0-9]+)/.*$"},
                {"selector": "userAgent", "pattern": "(?i)curl", "negate": True}]}]},
        {"type": "ratelimit", "action": "limit", "rateLimit": 60, "conditionGroupMatch": "any",
         "conditionGroups": [{"match": "any", "conditions": [{"selector": "country", "pattern": "PT,ES"},
                                                              {"selector": "asn", "pattern": "AS13335"},
                                                              {"selector": "reputation", "pattern": "50"}]}]},
        {"type": "cache", "action": "cache", "cacheTTL": 3600, "queryMode": "ignore",
         "conditionGroups": [{"match": "any", "conditions": [{"selector": "default", "pattern": ""}]}]},
        {"type": "bandwidth", "action": "limit", "bandwidthLimit": 1048576},
        {"type": "verification", "action": "verify", "conditionGroups": [
            {"match": "any", "conditions": [{"selector": "path", "pattern": "(a+)+$"},
                                            {"selector": "ip", "pattern": "192.0.2.7"}]}]},
    ]
    write("rules", "all-kinds", json.dumps(rules))
    write("rules", "bad-pattern", json.dumps([{"type": "access", "action": "block", "conditionGroups": [
        {"match": "any", "conditions": [{"selector": "path", "pattern": "(["}]}]}]))
    write("rules", "network", "::ffff:192.0.2.0/120")


def cache_meta():
    meta = {"key": "https://shop.example/a.png", "header": {"Content-Type": ["image/png"], "Etag": ["\"x\""]},
            "statusCode": 200, "expiresAt": "2026-01-02T03:04:05.5+01:00", "etag": "\"x\"",
            "lastChecked": "2026-01-02T02:04:05Z", "contentLength": 1234,
            "cachedAt": "2026-01-01T02:04:05.123456789Z", "ttl": 90000}
    write("cache_meta", "record", json.dumps(meta, indent=2))
    write("cache_meta", "loose", '{"KEY": "k", "StatusCode": 301, "extra": [1], "header": null, "ttl": null}')
    write("cache_meta", "time", "1999-12-31T23:59:60.999999999-23:59")


def config_yaml():
    with open(os.path.join(HERE, "..", "..", "examples", "config.yaml"), "rb") as f:
        write("config_yaml", "example", f.read())
    write("config_yaml", "odd", "httpsPort: 8443\nmetricsAllowIPs: 10.0.0.0/8, ::1\ncacheShardSize: 1.5GB\n"
          "timeouts: {read: 1h2m3.5s, idle: -1s}\nacme: {enabled: yes, eab: {kid: k, hmacKey: x}}\n"
          "&a key: *a\n")


def template():
    write("template", "contexts", '<a href="{{.U}}" title={{.T}} onclick="f(\'{{.J}}\')">{{.X}}</a>'
          '<script>var s = "{{.S}}";</script><style>p{font:"{{.C}}"}</style>\0'
          '"><script>alert(1)</script>\'; javascript:x')
    write("template", "refused", '<{{.Tag}} x=1><!-- {{.C}} -->\0v')
    with open(os.path.join(HERE, "..", "..", "templates", "error.html"), "rb") as f:
        write("template", "error-page", f.read() + b"\0</title><img src=x onerror=alert(1)>")


def verification():
    body = {"nonce": "123:abc", "h-captcha-response": "tok", "signals": {
        "webDriver": False, "pluginsLength": 3, "userHelper": "", "languages": ["en", "pt"],
        "mouseTraces": [{"x": i, "y": 2 * i, "t": 10 * i} for i in range(12)],
        "website": "", "platform": "Linux x86_64", "concurrency": 8}}
    write("verification", "body", json.dumps(body))
    write("verification", "signals", json.dumps(body["signals"]))
    write("verification", "cookie", "20000:" + "ab" * 32)
    write("verification", "cookie-sign", "+-1:00")
    write("verification", "types", '{"signals": {"pluginsLength": 1.5, "mouseTraces": [{"x": 1e300}]}}')


def ranges():
    cases = {
        "first-bytes": (1000, 256, "bytes=0-99"),
        "suffix": (1000, 256, "bytes=-500"),
        "open": (1000, 256, "bytes=100-"),
        "multiple": (1000, 256, "bytes=0-0,5-9"),
        "huge": (-1, 1 << 20, "bytes=9999999999999999999-"),
        "unit": (10, 4, "items=0-1"),
        "content-range": (0, 1 << 20, "bytes 0-99/1000"),
        "closed-shards": (50 << 20, 10 << 20, "bytes=10485750-31457290"),
    }
    for name, (size, shard, value) in cases.items():
        write("ranges", name, struct.pack("<qI", size, shard) + value.encode())


def acme():
    ok = "\x00"  # first byte 0: status 200; 1: 201
    directory = json.dumps({"newNonce": "https://ca.example/nonce", "newAccount": "https://ca.example/acct",
                            "newOrder": "https://ca.example/order", "meta": {"termsOfService": "https://ca.example/tos"}})
    order = json.dumps({"status": "pending", "identifiers": [{"type": "dns", "value": "shop.example"}],
                        "authorizations": ["https://ca.example/authz/1"], "finalize": "https://ca.example/fin",
                        "certificate": "https://ca.example/cert/1"})
    authz = json.dumps({"status": "pending", "identifier": {"type": "dns", "value": "shop.example"},
                        "challenges": [{"type": "http-01", "url": "https://ca.example/chal/1", "token": "tok",
                                        "status": "pending"},
                                       {"type": "tls-alpn-01", "url": "https://ca.example/chal/2", "token": "t2",
                                        "error": {"type": "urn:ietf:params:acme:error:badNonce", "detail": "x"}}]})
    problem = json.dumps({"type": "urn:ietf:params:acme:error:badNonce", "detail": "bad nonce"})
    answers = [ok + directory, ok, "\x01" + json.dumps({"status": "valid"}), "\x01" + order, ok + authz,
               ok + "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"]
    write("acme", "flow", "\0".join(answers).encode("latin-1"))
    write("acme", "bad-nonce", "\0".join([ok + directory, ok, "\x03" + problem, "\x03" + problem]).encode("latin-1"))
    write("acme", "certificate-file", json.dumps({"domains": ["shop.example"], "certificate": "x", "privateKey": "y",
                                                  "acme": {"issuedAt": "2026-01-01T00:00:00Z", "expiresAt": "bad"}}))
    # Times no nanosecond clock holds: once a signed overflow, now held at the clock's ends.
    write("acme", "far-times", json.dumps({"domains": ["shop.example"], "certificate": "x", "privateKey": "y",
                                           "acme": {"issuedAt": "1013-01-01T00:00:00Z",
                                                    "expiresAt": "9999-12-31T23:59:59Z"}}))

# HTTP/3: QUIC variable-length integers, frames, QPACK field sections, and the records the QUIC peer
# of the harnesses applies ("op len bytes": op = slot << 4 | action; slots 0-2 are the peer's own
# unidirectional streams, 3 and up request streams; action 8 ends the stream, 9 resets it).
def varint(v):
    for size, tag in ((1, 0), (2, 0x40), (4, 0x80), (8, 0xC0)):
        if v < 1 << (size * 8 - 2):
            b = bytearray(v.to_bytes(size, "big"))
            b[0] |= tag
            return bytes(b)
    raise ValueError(v)


def h3frame(ftype, payload):
    return varint(ftype) + varint(len(payload)) + payload


def qint(v, bits, flags=0):
    top = (1 << bits) - 1
    if v < top:
        return bytes([flags | v])
    out, v = bytearray([flags | top]), v - top
    while v >= 128:
        out.append(v % 128 + 128)
        v //= 128
    return bytes(out + bytes([v]))


def qstr(text, bits=7, flags=0):
    t = text.encode("latin-1") if isinstance(text, str) else text
    return qint(len(t), bits, flags) + t


def qstatic(index):                    # indexed field line, static table
    return qint(index, 6, 0xC0)


def qref(index, value):                # literal value, name from the static table
    return qint(index, 4, 0x50) + qstr(value)


def qlit(name, value):                 # literal name and value
    return qstr(name, 3, 0x20) + qstr(value)


def qsection(*lines, prefix=b"\x00\x00"):
    return prefix + b"".join(lines)


def record(slot, action, data=b""):
    out = b""
    while True:
        piece, data = data[:255], data[255:]
        out += bytes([slot << 4 | (action if not data else 0), len(piece)]) + piece
        if not data:
            return out


H3_DATA, H3_HEADERS, H3_SETTINGS, H3_GOAWAY = 0, 1, 4, 7
H3_CONTROL = record(0, 0, b"\x00" + h3frame(H3_SETTINGS, varint(6) + varint(16384)))
Q_GET, Q_POST, Q_HEAD, Q_HTTPS, Q_ROOT, Q_AUTHORITY, Q_CONTENT_LENGTH = 17, 20, 18, 23, 1, 0, 4
Q_STATUS_200, Q_STATUS_204, Q_STATUS_304, Q_STATUS_103 = 25, 64, 26, 24


def h3_request(method=Q_GET, path="/a?b=1", extra=(), authority="example.com"):
    lines = [qstatic(method), qstatic(Q_HTTPS), qref(Q_AUTHORITY, authority)]
    lines.append(qstatic(Q_ROOT) if path == "/" else qref(Q_ROOT, path))
    return h3frame(H3_HEADERS, qsection(*lines, *extra))


def h3_server():
    post = h3_request(Q_POST, "/up", [qref(Q_CONTENT_LENGTH, "5")])
    cases = {
        "get": H3_CONTROL + record(3, 8, h3_request()),
        "post": H3_CONTROL + record(3, 0, post) + record(3, 8, h3frame(H3_DATA, b"hello")),
        "post-short": H3_CONTROL + record(3, 8, post + h3frame(H3_DATA, b"hel")),
        "post-long": H3_CONTROL + record(3, 8, post + h3frame(H3_DATA, b"hello!")),
        "trailers": H3_CONTROL + record(3, 8, h3_request(Q_POST, "/t") + h3frame(H3_DATA, b"abc")
                                        + h3frame(H3_HEADERS, qsection(qlit("x-sum", "1")))),
        "pieces": H3_CONTROL + b"".join(record(3, 0, bytes([b])) for b in h3_request()) + record(3, 8),
        "many-streams": H3_CONTROL + b"".join(record(s, 8, h3_request(path="/%d" % s)) for s in range(3, 14)),
        "rapid-reset": H3_CONTROL + b"".join(record(s, 0, h3_request()) + record(s, 9, b"\x0c")
                                             for s in range(3, 16)),
        "stop-sending": H3_CONTROL + record(3, 0, h3_request(Q_POST, "/s")) + record(3, 10),
        "upper-case": H3_CONTROL + record(3, 8, h3_request(extra=[qlit("X-Upper", "1")])),
        "connection-header": H3_CONTROL + record(3, 8, h3_request(extra=[qlit("connection", "close"),
                                                                          qlit("transfer-encoding", "chunked")])),
        "ctl-in-value": H3_CONTROL + record(3, 8, h3_request(extra=[qlit("x-a", "a\r\nb: c"), qlit("x-b", "\0")])),
        "pseudo-after": H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(
            qstatic(Q_GET), qlit("x-a", "1"), qstatic(Q_HTTPS), qref(Q_AUTHORITY, "e"), qstatic(Q_ROOT)))),
        "no-path": H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(qstatic(Q_GET), qstatic(Q_HTTPS)))),
        "connect": H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(qstatic(15), qref(Q_AUTHORITY, "e:443")))),
        "data-first": H3_CONTROL + record(3, 8, h3frame(H3_DATA, b"x") + h3_request()),
        "grease": H3_CONTROL + record(0, 0, h3frame(0x21, b"ab")) + record(3, 8, h3frame(0x21, b"") + h3_request()),
        "goaway": H3_CONTROL + record(0, 0, h3frame(H3_GOAWAY, varint(0))) + record(3, 8, h3_request()),
        "dynamic-table": H3_CONTROL + record(1, 0, b"\x02" + qint(4096, 5, 0x20) + qstr("x-dyn", 5, 0x40)
                                             + qstr("v")) + record(2, 0, b"\x03")
                         + record(3, 8, h3frame(H3_HEADERS, qsection(qstatic(Q_GET), qstatic(Q_HTTPS),
                                                                     qref(Q_AUTHORITY, "e"), qstatic(Q_ROOT),
                                                                     b"\x80", prefix=b"\x02\x00"))),
        "blocked-on-encoder": H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(
            qstatic(Q_GET), b"\x80", prefix=b"\x05\x00"))),
        "oversized-headers": H3_CONTROL + record(3, 8, h3_request(extra=[qlit("x-big", "v" * 9000)])),
        "no-control": record(3, 8, h3_request()),
        "second-control": H3_CONTROL + record(1, 0, b"\x00" + h3frame(H3_SETTINGS, b"")) + record(3, 8, h3_request()),
    }
    for name, data in cases.items():
        write("http3_server", name, data)


def upstream_h3():
    def answer(*lines, body=b"", method=0):
        return bytes([method]) + H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(*lines))
                                                      + (h3frame(H3_DATA, body) if body else b""))
    ok = qstatic(Q_STATUS_200)
    cases = {
        "ok": answer(ok, qref(Q_CONTENT_LENGTH, "5"), body=b"hello"),
        "no-length": answer(ok, qlit("content-type", "text/plain"), body=b"abc"),
        "short": answer(ok, qref(Q_CONTENT_LENGTH, "9"), body=b"hello"),
        "long": answer(ok, qref(Q_CONTENT_LENGTH, "2"), body=b"hello"),
        "length-signed": answer(ok, qref(Q_CONTENT_LENGTH, "+5"), body=b"hello"),
        "length-overflow": answer(ok, qref(Q_CONTENT_LENGTH, "99999999999999999999"), body=b"x"),
        "length-twice": answer(ok, qref(Q_CONTENT_LENGTH, "5"), qref(Q_CONTENT_LENGTH, "6"), body=b"hello"),
        "length-list": answer(ok, qref(Q_CONTENT_LENGTH, "5, 5"), body=b"hello"),
        "status-long": answer(qlit(":status", "2000"), body=b"x"),
        "status-text": answer(qlit(":status", "2x0"), body=b"x"),
        "status-low": answer(qlit(":status", "099")),
        "no-status": answer(qlit("server", "x"), body=b"x"),
        "informational": bytes([0]) + H3_CONTROL
                         + record(3, 0, h3frame(H3_HEADERS, qsection(qstatic(Q_STATUS_103), qlit("link", "</a>"))))
                         + record(3, 8, h3frame(H3_HEADERS, qsection(ok)) + h3frame(H3_DATA, b"z")),
        "no-content-body": answer(qstatic(Q_STATUS_204), body=b"body"),
        "not-modified": answer(qstatic(Q_STATUS_304), qref(Q_CONTENT_LENGTH, "10")),
        "head": answer(ok, qref(Q_CONTENT_LENGTH, "10"), method=0x80),
        "head-body": answer(ok, qref(Q_CONTENT_LENGTH, "4"), body=b"body", method=0x80),
        "trailers": bytes([0]) + H3_CONTROL + record(3, 8, h3frame(H3_HEADERS, qsection(ok))
                                                     + h3frame(H3_DATA, b"ab")
                                                     + h3frame(H3_HEADERS, qsection(qlit("x-t", "1")))),
        "reset": bytes([0]) + H3_CONTROL + record(3, 0, h3frame(H3_HEADERS, qsection(ok))) + record(3, 9, b"\x02"),
        "goaway": bytes([0]) + H3_CONTROL + record(0, 0, h3frame(H3_GOAWAY, varint(0))),
        "connection-header": answer(ok, qlit("connection", "keep-alive"), qlit("Upper", "x"), body=b"x"),
        "pieces": bytes([0]) + H3_CONTROL + b"".join(
            record(3, 0, bytes([b])) for b in h3frame(H3_HEADERS, qsection(ok, qref(Q_CONTENT_LENGTH, "1"))))
                  + record(3, 8, h3frame(H3_DATA, b"1")),
    }
    for name, data in cases.items():
        write("upstream_http3", name, data)


if __name__ == "__main__":
    h1_server()
    h2_server()
    upstream_h1()
    upstream_h2()
    h3_server()
    upstream_h3()
    zone_files()
    rules()
    cache_meta()
    config_yaml()
    template()
    verification()
    ranges()
    acme()
