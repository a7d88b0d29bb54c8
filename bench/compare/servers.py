"""Servers under comparison: our own nginx, HAProxy and quarrow instances with their own config
files in a temporary directory, on free loopback ports, pinned to one core, stopped by PID."""

import os
import shlex
import signal
import socket
import subprocess
import time

# The same tiny body everywhere (12 bytes, text/plain).
BODY = "hello world\n"
FIXED_PATH = "/fixed"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_tcp(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def make_cert(directory):
    """An ECDSA P-256 certificate for localhost, as a cert/key pair and as HAProxy's .pem bundle."""
    crt = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", crt,
                    "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bundle = os.path.join(directory, "bundle.pem")
    with open(bundle, "w") as out:
        out.write(open(crt).read())
        out.write(open(key).read())
    return crt, key, bundle


def make_origin_files(directory, range_object=0):
    """The origin's files; with range_object, also 1g.bin of that many random bytes."""
    www = os.path.join(directory, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "1k.bin"), "wb") as f:
        f.write(b"a" * 1024)
    with open(os.path.join(www, "10m.bin"), "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    if range_object:
        block = os.urandom(1 << 20)
        with open(os.path.join(www, "1g.bin"), "wb") as f:
            for _ in range(range_object // len(block)):
                f.write(block)
    os.chmod(directory, 0o755)
    os.chmod(www, 0o755)
    return www


def process_tree(pid):
    """pid and every descendant (nginx: master and workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_seconds(pids):
    """User plus system CPU time of the given processes (all their threads)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Server:
    """One running instance. Subclasses write the config and name the command."""

    name = "?"

    def __init__(self, workdir, cpu, port=None):
        self.workdir = workdir
        self.cpu = cpu
        self.port = port or free_port()
        self.proc = None
        self.log = None

    def command(self):
        raise NotImplementedError

    def cache_dir(self):
        """Where a caching instance keeps its cache."""
        raise NotImplementedError

    def start(self, timeout=30.0):
        cmd = ["taskset", "-c", str(self.cpu)] + self.command()
        self.log = open(os.path.join(self.workdir, f"{self.name}-{self.port}.log"), "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=self.workdir)
        if not wait_for_tcp(self.port, timeout) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError(f"{self.name} did not start on port {self.port}: "
                               f"see {self.log.name}: {self.log_tail()}")
        return self

    def log_tail(self):
        try:
            return open(self.log.name).read()[-600:]
        except OSError:
            return ""

    def pids(self):
        return process_tree(self.proc.pid) if self.proc and self.proc.poll() is None else []

    def stop(self, timeout=15.0):
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                for pid in reversed(process_tree(self.proc.pid)):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.wait(5)
        self.proc = None
        if self.log:
            self.log.close()


class Nginx(Server):
    name = "nginx"

    def __init__(self, workdir, cpu, cert, key, role="fixed", origin_port=None, www=None):
        super().__init__(workdir, cpu)
        self.cert, self.key, self.role = cert, key, role
        self.origin_port, self.www = origin_port, www

    def location(self):
        if self.role == "fixed":
            return f'location / {{ return 200 "{BODY.strip()}\\n"; }}'
        if self.role == "origin":
            return "location / { }"
        if self.role == "slice":
            # The slice module: each 10 MiB piece fetched with its own range request and cached
            # under its own key, the client's ranges assembled from them.
            return ("location / { slice 10m; proxy_cache slices;\n"
                    "      proxy_cache_key $uri$is_args$args$slice_range;\n"
                    "      proxy_set_header Range $slice_range; proxy_cache_valid 200 206 1h;\n"
                    "      proxy_pass http://origin; proxy_http_version 1.1;\n"
                    '      proxy_set_header Connection ""; }')
        if self.role == "cache":
            # Objects stay fresh for the whole run; the lock gives one origin request per object.
            return ("location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
                    '      proxy_set_header Connection ""; proxy_cache hits;\n'
                    "      proxy_cache_valid 200 1h; proxy_cache_lock on; }")
        return ("location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
                '      proxy_set_header Connection ""; proxy_max_temp_file_size 0; }')

    def cache_dir(self):
        return os.path.join(self.workdir, f"nginx-{self.port}", "cache")

    def command(self):
        prefix = os.path.join(self.workdir, f"nginx-{self.port}")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        os.chmod(prefix, 0o755)
        if self.role == "origin":
            listen = f"listen 127.0.0.1:{self.port};\n    root {self.www};"
        else:
            listen = (f"listen 127.0.0.1:{self.port} ssl http2;\n"
                      f"    ssl_certificate {self.cert};\n    ssl_certificate_key {self.key};")
        upstream = ""
        if self.role == "cache":
            upstream = (f"  proxy_cache_path {prefix}/cache levels=1:2 keys_zone=hits:10m "
                        "max_size=1g inactive=1h use_temp_path=off;\n")
        if self.role == "slice":
            upstream = (f"  proxy_cache_path {self.cache_dir()} levels=1:2 keys_zone=slices:10m "
                        "max_size=4g inactive=1h use_temp_path=off;\n")
        if self.role in ("proxy", "cache", "slice"):
            upstream += (f"  upstream origin {{ server 127.0.0.1:{self.origin_port}; keepalive 64;"
                         " keepalive_requests 100000000; }\n")
        conf = f"""worker_processes 1;
worker_rlimit_nofile 20000;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 15000; }}
http {{
  access_log off;
  default_type text/plain;
  sendfile on;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  ssl_protocols TLSv1.2 TLSv1.3;
  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fcgi; uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
{upstream}  server {{
    {listen}
    server_name localhost;
    {self.location()}
  }}
}}
"""
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        return ["nginx", "-c", path, "-p", prefix, "-g", "daemon off;"]


class Haproxy(Server):
    name = "haproxy"

    def __init__(self, workdir, cpu, bundle, role="fixed", origin_port=None):
        super().__init__(workdir, cpu)
        self.bundle, self.role, self.origin_port = bundle, role, origin_port

    def command(self):
        if self.role == "fixed":
            action = ("  http-request return status 200 content-type text/plain "
                      f'string "{BODY.strip()}\\n"')
            backend = ""
        else:
            action = "  default_backend origin"
            backend = (f"backend origin\n  http-reuse always\n"
                       f"  server o1 127.0.0.1:{self.origin_port}\n")
        if self.role == "cache":
            # The RAM cache, large enough for the 10 MiB object.
            action = ("  http-request cache-use hits\n  http-response cache-store hits\n"
                      "  default_backend origin")
            backend += ("cache hits\n  total-max-size 256\n  max-object-size 20971520\n"
                        "  max-age 3600\n")
        conf = f"""global
  nbthread 1
  maxconn 11000
  no strict-limits
  ssl-default-bind-options ssl-min-ver TLSv1.2
  ssl-default-bind-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256
defaults
  mode http
  timeout connect 5s
  timeout client 600s
  timeout server 600s
  timeout http-request 600s
  timeout http-keep-alive 600s
frontend fe
  bind 127.0.0.1:{self.port} ssl crt {self.bundle} alpn h2,http/1.1
{action}
{backend}"""
        path = os.path.join(self.workdir, f"haproxy-{self.port}.cfg")
        with open(path, "w") as f:
            f.write(conf)
        return ["haproxy", "-f", path, "-db"]


class Quarrow(Server):
    """Whatever command the caller names, with {port} {cert} {key} {origin_port} {dir} filled in."""

    name = "quarrow"

    def __init__(self, workdir, cpu, template, cert, key, origin_port=None, mode=None):
        super().__init__(workdir, cpu)
        self.template, self.cert, self.key, self.origin_port = template, cert, key, origin_port
        self.mode = mode

    def cache_dir(self):
        # Where quarrow_proxy.sh puts it for a mode.
        return os.path.join(self.workdir, f"quarrow-{self.mode}-{self.port}", "cache")

    def command(self):
        template = self.template + (" " + self.mode if self.mode else "")
        text = template.format(port=self.port, cert=self.cert, key=self.key,
                           origin_port=self.origin_port or "", dir=self.workdir)
        return shlex.split(text)
