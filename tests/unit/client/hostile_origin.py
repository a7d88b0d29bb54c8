"""A TLS origin that answers every request with one malformed response head, over HTTP/1.1 or
HTTP/2 (whichever ALPN settles on), to check that the client refuses it rather than reading a
number out of it.

  hostile_origin.py --cert C --key K --alpn h2|http/1.1 --status S --length L

Prints its port on the first line of standard output, then serves until killed. S and L are sent
verbatim as the status and the Content-Length (an empty L sends no Content-Length).
"""
import argparse
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "integration"))
from raw_client import h2_frame, hpack  # noqa: E402  (frames and HPACK literals written by hand)

BODY = b"hello"


def h1(conn, status, length):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    head = b"HTTP/1.1 " + status + b" OK\r\n"
    if length:
        head += b"Content-Length: " + length + b"\r\n"
    conn.sendall(head + b"\r\n" + BODY)


def h2(conn, status, length):
    preface = b""
    while len(preface) < 24:
        chunk = conn.recv(24 - len(preface))
        if not chunk:
            return
        preface += chunk
    conn.sendall(h2_frame(4, 0, 0))  # our SETTINGS
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buf += chunk
        while len(buf) >= 9:
            size = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + size:
                break
            kind, flags = buf[3], buf[4]
            stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + size:]
            if kind == 4 and not flags & 1:
                conn.sendall(h2_frame(4, 1, 0))
            elif kind == 1:
                fields = [(b":status", status)] + ([(b"content-length", length)] if length else [])
                conn.sendall(h2_frame(1, 4, stream, hpack(fields)) + h2_frame(0, 1, stream, BODY))


def serve(conn, status, length):
    try:
        if conn.selected_alpn_protocol() == "h2":
            h2(conn, status, length)
        else:
            h1(conn, status, length)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--status", default="200")
    p.add_argument("--length", default="")
    p.add_argument("--alpn", default="h2")
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols([args.alpn])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, args.status.encode(), args.length.encode()),
                         daemon=True).start()


if __name__ == "__main__":
    main()
