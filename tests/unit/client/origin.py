"""HTTP/1.1 test origin for the upstream client tests.

Prints its port on the first line of standard output, then serves until killed.
  /bytes/N        N bytes, fixed length        /chunked/N   N bytes, chunked
  /slow?ms=M      answers after M ms           /echo        the request body back, with its
  /redirect       301 to /bytes/1                            framing in X-Got-* headers
  /gzip           gzip body when asked for     /status/N    status N, empty body
  /headers        request headers as text      /conn        id of the TCP connection
  /expect-reject  417 before the body (Expect handling off)
  /close          answers with "Connection: close"
  /drop           reads the whole request and closes without answering; /dropped/METHOD counts
  /accepted       how many TCP connections the origin has accepted so far
  /wave?ms=M      answers at the next multiple of M ms, together with every other /wave request
  /sni            the TLS server name the client sent (with --cert and --key: HTTPS)
"""
import gzip
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse

PAYLOAD = b"quarrow-origin-" * 1024
DROPPED = {}  # method -> requests /drop took and left unanswered
ACCEPTED = [0]  # TCP connections accepted
COUNT_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        if self.path.startswith("/expect-reject"):
            self.send_response(417)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return False
        return super().handle_expect_100()

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def stream(self, n, chunked):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        left = n
        while left > 0:
            part = PAYLOAD[: min(left, len(PAYLOAD))]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self.wfile.write(part)
            left -= len(part)
        if chunked:
            self.wfile.write(b"0\r\nX-Trailer: done\r\nX-Checksum: 42\r\n\r\n")

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        head = parts[0]
        if head == "bytes":
            return self.stream(int(parts[1]), False)
        if head == "chunked":
            return self.stream(int(parts[1]), True)
        if head == "slow":
            time.sleep(int(query.get("ms", ["1000"])[0]) / 1000.0)
            return self.send_body(200, b"slow")
        if head == "wave":
            # Every request in flight is answered at the same instant, the next multiple of M ms.
            period = int(query.get("ms", ["100"])[0]) / 1000.0
            time.sleep(period - time.time() % period)
            return self.send_body(200, b"wave")
        if head == "echo":
            te = self.headers.get("Transfer-Encoding", "")
            cl = self.headers.get("Content-Length", "")
            body = self.read_body()
            return self.send_body(200, body, [("X-Got-Transfer-Encoding", te),
                                              ("X-Got-Content-Length", cl)])
        if head == "redirect":
            return self.send_body(301, b"", [("Location", "/bytes/1")])
        if head == "gzip":
            data = PAYLOAD * 4
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                return self.send_body(200, gzip.compress(data), [("Content-Encoding", "gzip")])
            return self.send_body(200, data)
        if head == "status":
            return self.send_body(int(parts[1]), b"")
        if head == "headers":
            text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.send_body(200, text.encode())
        if head == "conn":
            return self.send_body(200, str(id(self.connection)).encode())
        if head == "sni":
            return self.send_body(200, (getattr(self.server, "last_sni", None) or "").encode())
        if head == "drop":
            # Takes the whole request, then closes without an answer.
            self.read_body()
            with COUNT_LOCK:
                DROPPED[self.command] = DROPPED.get(self.command, 0) + 1
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if head == "accepted":
            with COUNT_LOCK:
                return self.send_body(200, str(ACCEPTED[0]).encode())
        if head == "dropped":
            with COUNT_LOCK:
                return self.send_body(200, str(DROPPED.get(parts[1], 0)).encode())
        if head == "close":
            self.close_connection = True
            return self.send_body(200, b"bye", [("Connection", "close")])
        return self.send_body(404, b"")

    def do_GET(self):
        self.route()

    do_HEAD = do_GET
    do_POST = do_GET
    do_PUT = do_GET
    do_PATCH = do_GET
    do_DELETE = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def process_request(self, request, client_address):
        with COUNT_LOCK:
            ACCEPTED[0] += 1
        super().process_request(request, client_address)


def main():
    if "--idle" in sys.argv:
        # Idle keep-alive connections are closed after this many seconds.
        Handler.timeout = float(sys.argv[sys.argv.index("--idle") + 1])
    server = Server(("127.0.0.1", 0), Handler)
    if "--cert" in sys.argv:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1],
                            sys.argv[sys.argv.index("--key") + 1])
        ctx.set_alpn_protocols(["http/1.1"])

        def remember_sni(sock, name, context):
            server.last_sni = name

        ctx.sni_callback = remember_sni
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
