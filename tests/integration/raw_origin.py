"""A raw HTTP/1.1 origin for the hostile-input tests: it records the exact bytes every connection
brings, parses them with a strict parser of its own, and answers each request with its path as the
body, or with raw bytes chosen per path.

Requests are recorded only when complete; bytes it cannot parse, or a request cut off by the edge
closing the connection, are recorded as such, so a test can tell "never sent", "sent whole" and
"sent ambiguously" apart.
"""
import re
import socket
import threading

_TOKEN = re.compile(rb"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")


class Malformed(Exception):
    pass


def parse_request(buf):
    """Parses one request from the start of `buf` strictly. Returns (request, bytes used), or None
    when more bytes are needed; raises Malformed for anything a strict server would refuse."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if b"\n" in buf.replace(b"\r\n", b"") or b"\r" in buf.replace(b"\r\n", b"")[:-1]:
            raise Malformed("bare LF or CR")
        return None
    head = buf[:end]
    if b"\n" in head.replace(b"\r\n", b"") or b"\r" in head.replace(b"\r\n", b""):
        raise Malformed("bare LF or CR")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not _TOKEN.match(parts[0]) or parts[2] != b"HTTP/1.1":
        raise Malformed("request line %r" % lines[0])
    fields = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not _TOKEN.match(name):
            raise Malformed("field line %r" % line)
        value = value.strip(b" \t")
        if any(c < 0x20 and c != 0x09 or c == 0x7f for c in value):
            raise Malformed("control byte in %r" % line)
        fields.append((name.decode().lower(), value.decode("latin-1")))
    names = [n for n, _ in fields]
    if names.count("host") != 1:
        raise Malformed("Host fields: %d" % names.count("host"))
    cl = [v for n, v in fields if n == "content-length"]
    te = [v for n, v in fields if n == "transfer-encoding"]
    if cl and te or len(cl) > 1 or len(te) > 1:
        raise Malformed("ambiguous framing %r" % fields)
    pos = end + 4
    if te:
        if te[0].lower() != "chunked":
            raise Malformed("transfer coding %r" % te[0])
        body = b""
        while True:
            eol = buf.find(b"\r\n", pos)
            if eol < 0:
                return None
            size_text = buf[pos:eol].split(b";")[0]
            if not re.match(rb"^[0-9a-fA-F]{1,15}$", size_text):
                raise Malformed("chunk size %r" % buf[pos:eol])
            size = int(size_text, 16)
            pos = eol + 2
            if size == 0:
                trailer_end = buf.find(b"\r\n", pos)
                while trailer_end > pos:  # trailer fields
                    pos = trailer_end + 2
                    trailer_end = buf.find(b"\r\n", pos)
                if trailer_end < 0:
                    return None
                pos = trailer_end + 2
                break
            if len(buf) < pos + size + 2:
                return None
            if buf[pos + size:pos + size + 2] != b"\r\n":
                raise Malformed("chunk data not followed by CRLF")
            body += buf[pos:pos + size]
            pos += size + 2
    elif cl:
        if not re.match(r"^[0-9]{1,15}$", cl[0]):
            raise Malformed("Content-Length %r" % cl[0])
        n = int(cl[0])
        if len(buf) < pos + n:
            return None
        body = buf[pos:pos + n]
        pos += n
    else:
        body = b""
    method, target = parts[0].decode(), parts[1].decode("latin-1")
    return {"method": method, "path": target, "fields": fields, "body": body}, pos


class RawOrigin:
    """Serves on a free loopback port from daemon threads. `answers` maps a path to the raw bytes
    to send for it (the connection stays open afterwards, as a careless origin's would)."""

    def __init__(self, answers=None):
        self.answers = dict(answers or {})
        self.lock = threading.Lock()
        self.requests = []      # complete requests, in arrival order
        self.malformed = []     # (reason, bytes) of connections the strict parser gave up on
        self.cut = []           # bytes left unparsed when a connection closed
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while buf:
                    try:
                        parsed = parse_request(buf)
                    except Malformed as e:
                        with self.lock:
                            self.malformed.append((str(e), buf))
                        return
                    if parsed is None:
                        break
                    request, used = parsed
                    buf = buf[used:]
                    with self.lock:
                        self.requests.append(request)
                    conn.sendall(self.answer(request))
        except OSError:
            pass
        finally:
            if buf:
                with self.lock:
                    self.cut.append(buf)
            conn.close()

    def answer(self, request):
        raw = self.answers.get(request["path"])
        if raw is not None:
            return raw
        body = request["path"].encode()
        if request["method"] == "HEAD":
            body = b""
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                % len(request["path"])) + body

    def snapshot(self):
        with self.lock:
            return len(self.requests), len(self.malformed), len(self.cut)

    def since(self, mark):
        with self.lock:
            return (self.requests[mark[0]:], self.malformed[mark[1]:], self.cut[mark[2]:])

    def close(self):
        self.closing = True
        self.sock.close()
