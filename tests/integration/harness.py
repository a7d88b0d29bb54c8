"""Shared pieces of the integration tests: start the real binary on a temporary configuration,
pick free loopback ports, make certificates, and run real clients against it.

Every process a test starts is stopped by PID; every wait is bounded.
"""
import os
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("QUARROW_BIN", os.path.join(os.path.dirname(__file__), "../../build/quarrow"))
BUILD_DIR = os.environ.get("QUARROW_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("QUARROW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def free_port():
    """A port that is free on loopback for both TCP and UDP (HTTPS and HTTP/3 share it)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait_for_tcp(port, timeout=20.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def make_cert(directory, name, sans, key_type="ec"):
    """Writes a self-signed certificate for `sans` (DNS names) to name.crt / name.key and returns
    the two paths."""
    crt = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key_type == "ec" else ["-newkey", "rsa:2048"]
    san = ",".join("DNS:" + s for s in sans)
    subprocess.run(["openssl", "req", "-x509", "-nodes", *newkey, "-keyout", key, "-out", crt,
                    "-days", "30", "-subj", "/CN=" + sans[0], "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True, timeout=30)
    return crt, key


class Quarrow:
    """The real binary on a temporary configuration directory.

        with Quarrow(config_yaml) as q:
            ... q.https_port, q.http_port, q.dir ...
        q.returncode, q.stdout
    """

    def __init__(self, config="", https_port=None, http_port=None, env=None, wait=True, files=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarrow-test-")
        self.dir = self.tmp.name
        self.https_port = https_port or free_port()
        self.http_port = http_port or free_port()
        self.config = self.expand(config)
        self.env = dict(os.environ)
        self.env["CONFIG_PATH"] = self.dir + "/"
        self.env.update(env or {})
        self.files = files or {}
        self.wait = wait
        self.proc = None
        self.returncode = None

    def expand(self, text):
        """Replaces {dir}, {https} and {http}; other braces (JSON) stay as they are."""
        if text is None:
            return None
        return (text.replace("{dir}", self.dir).replace("{https}", str(self.https_port))
                .replace("{http}", str(self.http_port)))

    def write(self, relpath, text, mode=None):
        path = os.path.join(self.dir, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def start(self):
        if self.config is not None:
            self.write("config.yaml", self.config)
        for rel, text in self.files.items():
            self.write(rel, self.expand(text))
        self.out = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([BIN], env=self.env, stdout=self.out, stderr=self.err,
                                     cwd=self.dir)
        if self.wait and not wait_for_tcp(self.https_port):
            self.stop()
            raise RuntimeError("quarrow did not listen on %d:\n%s" % (self.https_port, self.stdout))
        return self

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.returncode = self.proc.wait(timeout=10)
            raise
        return self.returncode

    def stop(self, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.wait_exit(timeout)
            except subprocess.TimeoutExpired:
                pass
        elif self.proc:
            self.returncode = self.proc.returncode
        return self.returncode

    @property
    def stdout(self):
        with open(os.path.join(self.dir, "stdout.log"), "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def stderr(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()


def curl(*args, timeout=30):
    """Runs curl; returns (returncode, stdout bytes, stderr text)."""
    p = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                       capture_output=True, timeout=timeout + 10)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def write_edge_certificate(q, names):
    """A self-signed certificate for `names` as the certificate record certs/edge.json in the
    instance's directory (zones/ is created beside it)."""
    import json
    os.makedirs(os.path.join(q.dir, "zones"), exist_ok=True)
    crt, key = make_cert(q.dir, "edge", names)
    with open(crt) as c, open(key) as k:
        q.write("certs/edge.json", json.dumps({"domains": names, "certificate": c.read(),
                                               "privateKey": k.read()}))


class LoopbackOrigin:
    """A loopback HTTP/1.1 origin on its own threads in the test process. `respond(path)` returns
    (status, body) for a GET."""

    def __init__(self, respond):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        import threading

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                status, body = respond(self.path)
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # the edge gave up on this response with its client

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
