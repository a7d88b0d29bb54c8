"""Shared pieces of the integration tests: start the real binary on a temporary configuration,
pick free loopback ports, make certificates, and run real clients against it.

Every process a test starts is stopped by PID; every wait is bounded.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("QUARROW_BIN", os.path.join(os.path.dirname(__file__), "../../build/quarrow"))
BUILD_DIR = os.environ.get("QUARROW_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("QUARROW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def _sanitized():
    """True when the binaries under test carry a sanitizer runtime, whose shadow memory and
    quarantine make resident-memory figures say nothing about the server's own use."""
    try:
        out = subprocess.run(["ldd", BIN], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "libasan" in out or "libtsan" in out


SANITIZED = _sanitized()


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


def wait_until(predicate, timeout=30.0):
    """Polls `predicate` until it holds or `timeout` seconds pass; returns whether it held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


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

    def stop_and_report(self):
        """Stops the process and prints the tail of its output when it died or ended badly."""
        died = self.proc.poll() is not None
        code = self.stop()
        if died or code != 0:
            print("quarrow ended with %s:\n%s\n%s" % (code, self.stdout[-3000:],
                                                       self.stderr[-3000:]))
        return code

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


def edge_site(q, names, zones, extra_config=""):
    """Sets up `q` (a Quarrow made with config None) as an edge for real zones: the error page
    template, one certificate for `names`, a zone file per entry of `zones` ({zone: (domains,
    upstream records[, rules])}) and a configuration with access and error logs in its directory."""
    d = q.dir
    for sub in ("zones", "certs", "templates"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    shutil.copy(os.path.join(SOURCE_DIR, "templates", "error.html"), d + "/templates/")
    crt, key = make_cert(d, "edge", names)
    with open(crt) as c, open(key) as k:
        q.write("certs/edge.json", json.dumps({"domains": names, "certificate": c.read(),
                                               "privateKey": k.read()}))
    for name, (domains, upstreams, *rules) in zones.items():
        record = {"zone": name, "domains": domains, "upstreams": upstreams}
        if rules:
            record["rules"] = rules[0]
        q.write("zones/%s.json" % name, json.dumps(record, indent=2))
    q.config = ("httpsPort: \"%d\"\nhttpPort: \"%d\"\nzonePath: {dir}/zones/\n"
                "certPath: {dir}/certs/\ncachePath: {dir}/cache/\ntemplatePath: {dir}/templates\n"
                "logging:\n  accessLog: {dir}/access.log\n  errorLog: {dir}/error.log\n"
                % (q.https_port, q.http_port)).replace("{dir}", d) + extra_config


def curl(*args, timeout=30):
    """Runs curl; returns (returncode, stdout bytes, stderr text)."""
    p = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                       capture_output=True, timeout=timeout + 10)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def serve_http(handler_class):
    """Serves `handler_class` (a BaseHTTPRequestHandler) on a free loopback port from a daemon
    thread; returns the server (its port: server.server_address[1]). Stop it with stop_http."""
    import threading
    from http.server import ThreadingHTTPServer
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_http(server):
    server.shutdown()
    server.server_close()


def write_site(q, zone, domains, origin_port):
    """Writes a self-signed certificate file and a zone file that routes `domains` to a plain-HTTP
    origin on loopback, in q.dir's "certs" and "zones" directories."""
    import json
    os.makedirs(os.path.join(q.dir, "certs"), exist_ok=True)
    os.makedirs(os.path.join(q.dir, "zones"), exist_ok=True)
    crt, key = make_cert(q.dir, zone, domains)
    with open(crt) as c, open(key) as k:
        q.write("certs/%s.json" % zone, json.dumps(
            {"domains": domains, "certificate": c.read(), "privateKey": k.read()}))
    q.write("zones/%s.json" % zone, json.dumps({"zone": zone, "domains": domains, "upstreams": [
        {"server": "127.0.0.1", "port": origin_port, "scheme": "http"}]}))


def site_config(q, extra=""):
    """A config.yaml for q with its ports, the directories write_site fills, and `extra` lines."""
    return ('httpsPort: "%d"\nhttpPort: "%d"\nzonePath: %s/zones/\ncertPath: %s/certs/\n'
            'cachePath: %s/cache/\n%s' % (q.https_port, q.http_port, q.dir, q.dir, q.dir, extra))


def finish(q):
    """Stops q at the end of a test class, shows its log tail when it did not end cleanly, and
    removes its directory."""
    code = q.stop()
    if code != 0:
        print("quarrow ended with %s:\n%s" % (code, q.stdout[-3000:]))
    q.tmp.cleanup()


def head_fields(text):
    """Status and fields of the last response in curl's -D output: (status, {lower-case name:
    [values]})."""
    block = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()][-1]
    lines = block.split("\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields.setdefault(k.strip().lower(), []).append(v.strip())
    return int(lines[0].split()[1]), fields
