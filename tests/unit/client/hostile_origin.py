"""A TLS origin that answers every request with one malformed response head, over HTTP/1.1 or
HTTP/2 (whichever ALPN settles on), to check that the client refuses it rather than reading a
number out of it.

  hostile_origin.py --cert C --key K --alpn h2|http/1.1 --status S --length L

Prints its port on the first line of standard output, then serves until killed. S and L are sent
verbatim as the status and the Content-Length (an empty L sends no Content-Length).
"""
import argparse
import socket
import ssl
import struct
import threading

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


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding (names and values < 127).
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2(conn, status, length):
    preface = b""
    while len(preface) < 24:
        chunk = conn.recv(24 - len(preface))
        if not chunk:
            return
        preface += chunk
    conn.sendall(frame(4, 0, 0, b""))  # our SETTINGS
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
                conn.sendall(frame(4, 1, 0, b""))
            elif kind == 1:
                block = literal(b":status", status)
                if length:
                    block += literal(b"content-length", length)
                conn.sendall(frame(1, 4, stream, block) + frame(0, 1, stream, BODY))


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
