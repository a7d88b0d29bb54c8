"""Raw clients for the hostile-input tests: a TLS connection with a chosen ALPN that sends bytes
exactly as given, an HTTP/1.1 response reader, and HTTP/2 frames written by hand."""
import os
import socket
import ssl
import struct
import time


def tls_connect(port, alpn, host):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = ctx.wrap_socket(raw, server_hostname=host)
    assert s.selected_alpn_protocol() == alpn
    return s


def read_responses(sock, count, head=False, timeout=10.0):
    """Reads up to `count` HTTP/1.1 responses; stops early when the edge closes. Returns a list of
    (status, body) and whatever bytes followed the last whole response."""
    buf, out = b"", []
    deadline = time.monotonic() + timeout
    closed = False

    def more():
        nonlocal buf, closed
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionResetError):
            data = b""
        if not data:
            closed = True
        buf += data

    while len(out) < count and not closed and time.monotonic() < deadline:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            more()
            continue
        lines = buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
        pos = end + 4
        if head or status in (204, 304) or 100 <= status < 200:
            body = b""
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                eol = buf.find(b"\r\n", pos)
                if eol < 0:
                    break
                size = int(buf[pos:eol].split(b";")[0], 16)
                if len(buf) < eol + 2 + size + 2:
                    break
                body += buf[eol + 2:eol + 2 + size]
                pos = eol + 2 + size + 2
                if size == 0:
                    break
            if not buf[:pos].endswith(b"0\r\n\r\n"):
                more()
                continue
        elif "content-length" in fields:
            n = int(fields["content-length"])
            if len(buf) < pos + n:
                more()
                continue
            body = buf[pos:pos + n]
            pos += n
        else:
            while not closed:
                more()
            body = buf[pos:]
            pos = len(buf)
        if 100 <= status < 200:
            buf = buf[pos:]
            continue
        out.append((status, body))
        buf = buf[pos:]
    return out, buf


# HTTP/2: frames and HPACK literals (no indexing, no Huffman) written by hand, so that names and
# values no client library would send reach the edge.
def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack(fields):
    out = b""
    for name, value in fields:
        out += b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return out


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0)


# QUIC v1 client Initials (RFC 9000, 9001), built by hand so a test can open handshakes from as many
# source ports as it likes: a real ClientHello in a protected Initial packet.
def _hkdf_expand_label(secret, label, length):
    import hashlib
    import hmac
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def _varint(n):
    return bytes([n]) if n < 64 else struct.pack(">H", 0x4000 | n)


def _client_hello(host, scid):
    def ext(kind, body):
        return struct.pack(">HH", kind, len(body)) + body

    name = host.encode()
    params = b"\x0f" + _varint(len(scid)) + scid + b"\x01\x02" + struct.pack(">H", 0x4000 | 30000)
    exts = (ext(0, struct.pack(">HBH", len(name) + 3, 0, len(name)) + name)
            + ext(10, b"\x00\x02\x00\x1d")
            + ext(13, b"\x00\x06\x04\x03\x08\x04\x04\x01")
            + ext(16, b"\x00\x03\x02h3")
            + ext(43, b"\x02\x03\x04")
            + ext(51, struct.pack(">HHH", 36, 0x001d, 32) + os.urandom(32))
            + ext(0x39, params))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
            + struct.pack(">H", len(exts)) + exts)
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def quic_initial(dcid, scid, host):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    import hashlib
    import hmac
    salt = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
    secret = _hkdf_expand_label(hmac.new(salt, dcid, hashlib.sha256).digest(), b"client in", 32)
    key, iv, hp = (_hkdf_expand_label(secret, b"quic key", 16), _hkdf_expand_label(secret, b"quic iv", 12),
                   _hkdf_expand_label(secret, b"quic hp", 16))
    hello = _client_hello(host, scid)
    frames = b"\x06\x00" + _varint(len(hello)) + hello
    head_len = 1 + 4 + 1 + len(dcid) + 1 + len(scid) + 1 + 2
    frames += b"\x00" * max(0, 1200 - head_len - 4 - 16 - len(frames))  # PADDING frames
    pn = b"\x00\x00\x00\x00"
    header = (b"\xc3\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + b"\x00"
              + struct.pack(">H", 0x4000 | (len(pn) + len(frames) + 16)))
    sealed = AESGCM(key).encrypt(iv, frames, header + pn)  # packet number 0: the nonce is the IV
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sealed[:16])
    first = bytes([header[0] ^ (mask[0] & 0x0f)])
    return first + header[1:] + bytes(a ^ b for a, b in zip(pn, mask[1:5])) + sealed
