#!/usr/bin/python3
"""Side-by-side macro-benchmarks: quarrow against nginx and HAProxy, same machine, same run.

Every server under test is pinned to one core (--server-cpu), every load generator to the other
(--client-cpu). Each measurement runs --runs times with the server order rotated, and the table
shows medians and the ratio quarrow / best peer. Results also go to bench/results/<time>.json.
Benchmarks never fail a build: the exit status is 0 unless the harness itself cannot run.

  bench/compare/bench.py                        # every scenario, quarrow from the build tree
  bench/compare/bench.py --quarrow-cmd 'build/quarrow ...{port} {cert} {key}...'
  bench/compare/bench.py --scenarios h1,h2 --runs 3 --duration 10
  bench/compare/bench.py --quick                # one short run of each, to check the harness
"""

import argparse
import datetime
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import measure  # noqa: E402
from servers import Haproxy, Nginx, Quarrow, make_cert, make_origin_files  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOOL_SOURCE = os.path.join(REPO, "bench", "tools", "tls_load.cpp")
TOOL_BINARY = os.path.join(REPO, "build-bench", "tls_load")
RESULTS_DIR = os.path.join(REPO, "bench", "results")
ALL_SCENARIOS = ["handshake", "h1", "h2", "memory", "proxy", "cache", "ranges"]

# Requests per second per connection of the paced scenario: 32 connections ask 10,000 req/s in
# all, well below what any of the servers serves flat out here. A closed-loop generator at full
# speed reports its own queueing in the latency whenever it, not the server, is the bottleneck;
# at a fixed rate below every server's capacity, p99 is the server's.
PACED_RPS = 313

# (key, column title, higher is better). The first metric of a scenario is its headline.
METRICS = {
    "handshake": [("rate", "handshakes/s", True), ("per_server_cpu_second", "per srv CPU-s", True)],
    "h1": [("rate", "req/s", True), ("per_server_cpu_second", "per srv CPU-s", True)],
    "h2": [("rate", "req/s", True), ("per_server_cpu_second", "per srv CPU-s", True)],
    "memory": [("kib_per_connection", "KiB/conn", False)],
    "proxy_h1_1k": [("rate", "req/s", True), ("p99_ms", "p99 ms", False),
                    ("per_server_cpu_second", "per srv CPU-s", True)],
    "proxy_h2_1k": [("rate", "req/s", True), ("p99_ms", "p99 ms", False),
                    ("per_server_cpu_second", "per srv CPU-s", True)],
    "proxy_h2_1c": [("rate", "req/s", True), ("p99_ms", "p99 ms", False),
                    ("per_server_cpu_second", "per srv CPU-s", True)],
    "proxy_10m": [("mbytes_per_second", "MB/s", True), ("p99_ms", "p99 ms", False)],
    "proxy_10m_h2": [("mbytes_per_second", "MB/s", True), ("p99_ms", "p99 ms", False)],
    "proxy_h3_1c": [("rate", "req/s", True), ("per_server_cpu_second", "per srv CPU-s", True)],
    "cache_h1_1k": [("rate", "req/s", True), ("p99_ms", "p99 ms", False),
                    ("per_server_cpu_second", "per srv CPU-s", True)],
    "cache_h2_1k": [("rate", "req/s", True), ("p99_ms", "p99 ms", False),
                    ("per_server_cpu_second", "per srv CPU-s", True)],
    "cache_h1_1k_paced": [("p99_ms", "p99 ms", False), ("rate", "req/s", True)],
    "cache_10m_h1": [("mbytes_per_second", "MB/s", True)],
    "cache_10m_h2": [("mbytes_per_second", "MB/s", True)],
    "ranges_cold": [("mbytes_per_second", "MB/s", True),
                    ("mbytes_per_server_cpu_second", "MB/srv CPU-s", True)],
    "ranges_warm": [("mbytes_per_second", "MB/s", True),
                    ("mbytes_per_server_cpu_second", "MB/srv CPU-s", True)],
}
PROXY_SCENARIOS = ["proxy_h1_1k", "proxy_h2_1k", "proxy_h2_1c", "proxy_10m", "proxy_10m_h2",
                   "proxy_h3_1c"]
# Read with the headline: a server is saturated when "srv CPU" is near 1.0; "core busy" near 1.0
# with a low "srv CPU" means other processes took the core.
CONTEXT_COLUMNS = [("server_cpu_utilization", "srv CPU"), ("generator_cpu_utilization", "gen CPU"),
                   ("server_core_busy", "srv core busy"), ("client_core_busy", "gen core busy")]

TITLES = {
    "handshake": "full TLS 1.3 handshakes per second (ECDSA P-256 certificate, X25519)",
    "h1": "tiny fixed response over HTTP/1.1 keep-alive (wrk -c32 -t1)",
    "h2": "tiny fixed response over HTTP/2 (h2load -c32 -m10 -t1)",
    "memory": "resident memory per idle TLS keep-alive connection",
    "proxy_h1_1k": "proxy 1 KiB over HTTP/1.1 (wrk -c32 -t1)",
    "proxy_h2_1k": "proxy 1 KiB over HTTP/2 (h2load -c32 -m10 -t1)",
    "proxy_h2_1c": "proxy 1 KiB over HTTP/2, one connection (h2load -c1 -m100 -t1)",
    "proxy_10m": "proxy 10 MiB over HTTP/1.1 (wrk -c4 -t1)",
    "proxy_10m_h2": "proxy 10 MiB over HTTP/2 (h2load -c4 -m1 -t1)",
    "proxy_h3_1c": "proxy 1 KiB over HTTP/3, one connection (gtlsclient); the peers here speak "
                   "no HTTP/3, so compare with quarrow's proxy_h2_1c",
    "cache_h1_1k": "cache HIT 1 KiB over HTTP/1.1 (wrk -c32 -t1)",
    "cache_h2_1k": "cache HIT 1 KiB over HTTP/2 (h2load -c32 -m10 -t1)",
    "cache_h1_1k_paced": f"cache HIT 1 KiB over HTTP/1.1 at a fixed {32 * PACED_RPS} req/s "
                         f"(h2load --h1 -c32 --rps={PACED_RPS}): latency when no server is saturated",
    "cache_10m_h1": "cache HIT 10 MiB over HTTP/1.1 (wrk -c4 -t1)",
    "cache_10m_h2": "cache HIT 10 MiB over HTTP/2 (h2load -c4 -m1 -t1)",
    "ranges_cold": "1 GiB read in 1 MiB ranges, empty cache, 10 MiB slices (curl, one connection)",
    "ranges_warm": "1 GiB read in 1 MiB ranges, every slice cached (curl, one connection)",
}
RANGE_OBJECT_SIZE = 1 << 30
RANGE_STEP = 1 << 20

# The load generators link OpenSSL, which offers TLS_AES_256_GCM_SHA384 first; the servers take
# the client's order. Browsers offer AES-128 first, so the generators are told to as well.
CLIENT_OPENSSL_CONF = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
Ciphersuites = TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quarrow-cmd", help="command starting quarrow serving the tiny body on "
                   "/fixed; placeholders {port} {cert} {key} {dir}")
    p.add_argument("--quarrow-proxy-cmd", help="command starting quarrow as a proxy to the "
                   "origin; placeholders {port} {cert} {key} {origin_port} {dir}")
    p.add_argument("--no-quarrow", action="store_true", help="peers only")
    p.add_argument("--scenarios", default=",".join(ALL_SCENARIOS),
                   help=f"comma list of {','.join(ALL_SCENARIOS)}")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--duration", type=int, default=10, help="whole seconds per measurement")
    p.add_argument("--memory-counts", default="1000,10000")
    p.add_argument("--handshake-concurrency", type=int, default=64)
    p.add_argument("--server-cpu", type=int, default=0)
    p.add_argument("--client-cpu", type=int, default=1)
    p.add_argument("--proxy-scenarios", default=",".join(PROXY_SCENARIOS),
                   help="within proxy: a comma list of " + ",".join(PROXY_SCENARIOS))
    p.add_argument("--h3-requests", type=int, default=50000,
                   help="requests on the one HTTP/3 connection of proxy_h3_1c")
    p.add_argument("--quick", action="store_true",
                   help="1 run, 3 s, 500 idle connections: checks the harness, not the servers")
    p.add_argument("--keep-workdir", action="store_true")
    args = p.parse_args()
    if args.quick:
        args.runs, args.duration, args.memory_counts = 1, 3, "500"
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    for s in args.scenarios:
        if s not in ALL_SCENARIOS:
            p.error(f"unknown scenario {s}")
    args.memory_counts = [int(c) for c in args.memory_counts.split(",") if c]
    args.proxy_scenarios = [s for s in args.proxy_scenarios.split(",") if s]
    for s in args.proxy_scenarios:
        if s not in PROXY_SCENARIOS:
            p.error(f"unknown proxy scenario {s}")
    if args.quick:
        args.h3_requests = min(args.h3_requests, 5000)
    return args


def default_quarrow_cmd():
    """The HTTPS test server from a build tree, until the product binary serves /fixed itself."""
    for build in ("build", "build-dev"):
        path = os.path.join(REPO, build, "tools", "test_https_server")
        if os.access(path, os.X_OK):
            if build != "build":
                print(f"warning: {path} is a Debug build; quarrow's figures will be low",
                      flush=True)
            return path + " --addr 127.0.0.1:{port} --cert localhost={cert},{key} --idle 600s"
    return None


def build_tool():
    """Compiles the handshake/idle-connection generator when it is missing or stale."""
    if (os.path.exists(TOOL_BINARY)
            and os.path.getmtime(TOOL_BINARY) >= os.path.getmtime(TOOL_SOURCE)):
        return TOOL_BINARY
    os.makedirs(os.path.dirname(TOOL_BINARY), exist_ok=True)
    # BoringSSL, as the server uses; its directory is not in ld.so.conf, hence the rpath.
    lib = "/usr/lib/x86_64-linux-gnu/android"
    cmd = ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-isystem", "/usr/include/android",
           "-o", TOOL_BINARY, TOOL_SOURCE, f"{lib}/libssl.so.0", f"{lib}/libcrypto.so.0",
           f"-Wl,-rpath,{lib}"]
    print("building", TOOL_BINARY, flush=True)
    subprocess.run(cmd, check=True)
    return TOOL_BINARY


def version(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        return (r.stdout + r.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return None


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.crt, self.key, self.bundle = make_cert(workdir)
        self.tool = build_tool()
        self.quarrow_cmd = None if args.no_quarrow else (args.quarrow_cmd or default_quarrow_cmd())
        self.quarrow_proxy_cmd = None if args.no_quarrow else args.quarrow_proxy_cmd
        self.results = {}

    # --- servers -------------------------------------------------------------------------
    def fixed_servers(self):
        cpu = self.args.server_cpu
        servers = [Nginx(self.workdir, cpu, self.crt, self.key),
                   Haproxy(self.workdir, cpu, self.bundle)]
        if self.quarrow_cmd:
            servers.append(Quarrow(self.workdir, cpu, self.quarrow_cmd, self.crt, self.key))
        return servers

    def proxy_servers(self, origin_port, role="proxy"):
        cpu = self.args.server_cpu
        servers = [Nginx(self.workdir, cpu, self.crt, self.key, role=role,
                         origin_port=origin_port),
                   Haproxy(self.workdir, cpu, self.bundle, role=role, origin_port=origin_port)]
        if self.quarrow_proxy_cmd:
            cmd = self.quarrow_proxy_cmd + (" cache" if role == "cache" else "")
            servers.append(Quarrow(self.workdir, cpu, cmd, self.crt, self.key,
                                   origin_port=origin_port))
        return servers

    @staticmethod
    def start_all(servers):
        started = []
        for s in servers:
            try:
                started.append(s.start())
            except RuntimeError as e:
                print(f"  ! {e}", flush=True)
        return started

    # --- scenarios -----------------------------------------------------------------------
    def rotated(self, servers, run):
        k = run % len(servers)
        return servers[k:] + servers[:k]

    def run_rates(self, scenarios, servers, measure_fn):
        """Runs each scenario runs times, rotating the server order each run."""
        for scenario in scenarios:
            runs = {s.name: [] for s in servers}
            for run in range(self.args.runs):
                for server in self.rotated(servers, run):
                    r = measure_fn(scenario, server)
                    runs[server.name].append(r)
                    print(f"  {scenario} run {run + 1} {server.name}: {brief(r)}", flush=True)
            self.record(scenario, runs)

    def scenario_fixed(self, wanted):
        servers = self.start_all(self.fixed_servers())
        d = self.args.duration
        cpu = self.args.client_cpu

        def one(scenario, server):
            if scenario == "handshake":
                return measure.handshakes(self.tool, server, cpu, d,
                                          concurrency=self.args.handshake_concurrency)
            if scenario == "h1":
                return measure.wrk(server, cpu, d, "/fixed")
            return measure.h2load(server, cpu, d, "/fixed")

        try:
            self.run_rates([s for s in ("handshake", "h1", "h2") if s in wanted], servers, one)
        finally:
            for s in servers:
                s.stop()

    def scenario_memory(self):
        for count in self.args.memory_counts:
            runs = {}
            for run in range(self.args.runs):
                for server in self.rotated(self.fixed_servers(), run):
                    # A fresh instance each time: a server that already carried load would
                    # reuse freed memory and look cheaper than it is.
                    try:
                        server.start()
                    except RuntimeError as e:
                        r = {"error": str(e)[:300]}
                    else:
                        try:
                            r = measure.idle_memory(self.tool, server, self.args.client_cpu, count)
                        finally:
                            server.stop()
                    runs.setdefault(server.name, []).append(r)
                    print(f"  memory {count} run {run + 1} {server.name}: {brief(r)}", flush=True)
            self.record(f"memory_{count}", runs, metrics_key="memory")

    def scenario_proxy(self):
        www = make_origin_files(self.workdir)
        # The origin shares the generator's core: the proxy under test keeps its core to itself.
        origin = Nginx(self.workdir, self.args.client_cpu, None, None, role="origin", www=www)
        origin.start()
        servers = self.start_all(self.proxy_servers(origin.port))
        d = self.args.duration
        cpu = self.args.client_cpu

        def one(scenario, server):
            if scenario == "proxy_h1_1k":
                return measure.wrk(server, cpu, d, "/1k.bin")
            if scenario == "proxy_h2_1k":
                return measure.h2load(server, cpu, d, "/1k.bin", log_latency=True)
            if scenario == "proxy_h2_1c":
                return measure.h2load(server, cpu, d, "/1k.bin", connections=1, streams=100,
                                      log_latency=True)
            if scenario == "proxy_10m":
                return measure.wrk(server, cpu, d, "/10m.bin", connections=4)
            return measure.h2load(server, cpu, d, "/10m.bin", connections=4, streams=1,
                                  log_latency=True)

        def h3(scenario, server):
            return measure.gtlsclient(server, cpu, "/1k.bin", self.args.h3_requests)

        wanted = self.args.proxy_scenarios
        try:
            self.run_rates([s for s in wanted if s != "proxy_h3_1c"], servers, one)
            ours = [s for s in servers if s.name == "quarrow"]
            if "proxy_h3_1c" in wanted and ours:
                self.run_rates(["proxy_h3_1c"], ours, h3)
        finally:
            for s in servers:
                s.stop()
            origin.stop()

    def scenario_cache(self):
        www = make_origin_files(self.workdir)
        origin = Nginx(self.workdir, self.args.client_cpu, None, None, role="origin", www=www)
        origin.start()
        servers = self.start_all(self.proxy_servers(origin.port, role="cache"))
        d = self.args.duration
        cpu = self.args.client_cpu
        for server in servers:
            # Filled before measuring: every measured request is a HIT.
            for path in ("/1k.bin", "/10m.bin"):
                for _ in range(2):
                    subprocess.run(["curl", "-sk", "-o", "/dev/null",
                                    f"https://localhost:{server.port}{path}"], timeout=60)

        def one(scenario, server):
            if scenario == "cache_h1_1k":
                return measure.wrk(server, cpu, d, "/1k.bin")
            if scenario == "cache_h2_1k":
                return measure.h2load(server, cpu, d, "/1k.bin", log_latency=True)
            if scenario == "cache_h1_1k_paced":
                return measure.h2load(server, cpu, d, "/1k.bin", streams=1, log_latency=True,
                                      http1=True, rps=PACED_RPS)
            if scenario == "cache_10m_h1":
                return measure.wrk(server, cpu, d, "/10m.bin", connections=4)
            return measure.h2load(server, cpu, d, "/10m.bin", connections=4, streams=1)

        try:
            self.run_rates(["cache_h1_1k", "cache_h1_1k_paced", "cache_h2_1k", "cache_10m_h1",
                            "cache_10m_h2"],
                           servers, one)
        finally:
            for s in servers:
                s.stop()
            origin.stop()

    def scenario_ranges(self):
        www = make_origin_files(self.workdir, range_object=RANGE_OBJECT_SIZE)
        origin = Nginx(self.workdir, self.args.client_cpu, None, None, role="origin", www=www)
        origin.start()
        cpu = self.args.server_cpu
        servers = [Nginx(self.workdir, cpu, self.crt, self.key, role="slice",
                         origin_port=origin.port)]
        if self.quarrow_proxy_cmd:
            servers.append(Quarrow(self.workdir, cpu, self.quarrow_proxy_cmd, self.crt, self.key,
                                   origin_port=origin.port, mode="ranges"))
        cold = {s.name: [] for s in servers}
        warm = {s.name: [] for s in servers}

        def one_pass(server):
            return measure.range_pass(server, self.args.client_cpu, "/1g.bin",
                                      RANGE_OBJECT_SIZE, RANGE_STEP)

        try:
            for run in range(self.args.runs):
                for server in self.rotated(servers, run):
                    # Each run starts from an empty cache: the first pass fills it.
                    shutil.rmtree(server.cache_dir(), ignore_errors=True)
                    try:
                        server.start()
                    except RuntimeError as e:
                        print(f"  ! {e}", flush=True)
                        continue
                    try:
                        for name, runs in (("ranges_cold", cold), ("ranges_warm", warm)):
                            r = one_pass(server)
                            runs[server.name].append(r)
                            print(f"  {name} run {run + 1} {server.name}: {brief(r)}", flush=True)
                    finally:
                        server.stop()
                        shutil.rmtree(server.cache_dir(), ignore_errors=True)
        finally:
            origin.stop()
            os.unlink(os.path.join(www, "1g.bin"))
        self.record("ranges_cold", cold)
        self.record("ranges_warm", warm)

    # --- results -------------------------------------------------------------------------
    def record(self, scenario, runs, metrics_key=None):
        metrics = METRICS[metrics_key or scenario]
        entry = {"servers": {}, "ratios": {}}
        for results in runs.values():
            for r in results:
                if f"cpu{self.args.server_cpu}_busy" in r:
                    r["server_core_busy"] = r[f"cpu{self.args.server_cpu}_busy"]
                    r["client_core_busy"] = r[f"cpu{self.args.client_cpu}_busy"]
        for name, results in runs.items():
            ok = [r for r in results if "error" not in r]
            medians = {}
            for key, _, _ in metrics + [(c, None, None) for c, _ in CONTEXT_COLUMNS]:
                values = [r[key] for r in ok if r.get(key) is not None]
                if values:
                    medians[key] = statistics.median(values)
            entry["servers"][name] = {"median": medians, "runs": results,
                                      "failed_runs": len(results) - len(ok)}
        if scenario == "proxy_h3_1c":
            # No peer speaks HTTP/3 here: the yardstick is quarrow's own HTTP/2 one-connection rate.
            h2 = self.results.get("proxy_h2_1c", {}).get("servers", {}).get("quarrow", {})
            ours = entry["servers"].get("quarrow", {}).get("median", {}).get("rate")
            theirs = h2.get("median", {}).get("rate")
            if ours is not None and theirs:
                entry["ratios"]["rate"] = {"ratio": round(ours / theirs, 3),
                                           "best_peer": "quarrow h2 one connection",
                                           "higher_is_better": True}
            self.results[scenario] = entry
            return
        for key, _, higher in metrics:
            peers = {n: v["median"][key] for n, v in entry["servers"].items()
                     if n != "quarrow" and key in v["median"]}
            ours = entry["servers"].get("quarrow", {}).get("median", {}).get(key)
            if not peers or ours is None:
                continue
            best = (max if higher else min)(peers, key=peers.get)
            if peers[best]:
                entry["ratios"][key] = {"ratio": round(ours / peers[best], 3), "best_peer": best,
                                        "higher_is_better": higher}
        self.results[scenario] = entry

    def table(self, scenario):
        entry = self.results[scenario]
        metrics = METRICS["memory" if scenario.startswith("memory_") else scenario]
        title = TITLES.get(scenario) or f"{TITLES['memory']}, {scenario.split('_')[1]} connections"
        cols = [(k, t) for k, t, _ in metrics] + CONTEXT_COLUMNS
        lines = [f"== {scenario}: {title} =="]
        lines.append(f"{'server':<9}" + "".join(f"{t:>15}" for _, t in cols) + f"{'ok runs':>9}")
        for name, v in entry["servers"].items():
            row = f"{name:<9}"
            for k, _ in cols:
                val = v["median"].get(k)
                row += f"{fmt(val):>15}"
            n = len(v["runs"])
            row += f"{n - v['failed_runs']:>6}/{n}"
            lines.append(row)
            m = v["median"]
            if (m.get("generator_cpu_utilization", 0) >= 0.9
                    and m.get("server_cpu_utilization", 1) < 0.9):
                lines.append(f"{'':<9}! generator-bound: compare the per-server-CPU figure")
            for r in v["runs"]:
                if "error" in r:
                    lines.append(f"{'':<9}! {r['error'][:110]}")
        if entry["ratios"]:
            parts = []
            for k, t, _ in metrics:
                if k in entry["ratios"]:
                    ratio = entry["ratios"][k]
                    better = "higher" if ratio["higher_is_better"] else "lower"
                    parts.append(f"{t} {ratio['ratio']:.2f} (vs {ratio['best_peer']}, "
                                 f"{better} is better)")
            lines.append("quarrow / best peer: " + "; ".join(parts))
        else:
            lines.append("quarrow / best peer: n/a (no quarrow figure)")
        return "\n".join(lines)


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"
    return str(v)


def brief(r):
    if "error" in r and len(r) == 1:
        return "ERROR " + r["error"][:200]
    keys = ["rate", "kib_per_connection", "mbytes_per_second", "p99_ms", "per_server_cpu_second",
            "server_cpu_utilization", "generator_cpu_utilization", "error"]
    return ", ".join(f"{k}={r[k]}" for k in keys if k in r)


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    args = parse_args()
    # Stop cleanly (our servers stopped by PID, partial results written) on SIGINT or SIGTERM,
    # even when started in the background with SIGINT ignored.
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # 10,000 idle connections need it
    if os.cpu_count() < 2:
        print("warning: one CPU only; server and generator will share it", flush=True)
    workdir = tempfile.mkdtemp(prefix="quarrow-bench-")
    conf = os.path.join(workdir, "client-openssl.cnf")
    with open(conf, "w") as f:
        f.write(CLIENT_OPENSSL_CONF)
    measure.GENERATOR_ENV = dict(os.environ, OPENSSL_CONF=conf)
    started = datetime.datetime.now(datetime.timezone.utc)
    bench = Bench(args, workdir)
    print(f"quarrow command: {bench.quarrow_cmd or '(none: peers only)'}", flush=True)
    print(f"work directory: {workdir}; servers on cpu {args.server_cpu}, "
          f"generators on cpu {args.client_cpu}; load average {os.getloadavg()}", flush=True)
    load_before = os.getloadavg()
    try:
        fixed = [s for s in args.scenarios if s in ("handshake", "h1", "h2")]
        if fixed:
            bench.scenario_fixed(fixed)
        if "memory" in args.scenarios:
            bench.scenario_memory()
        if "proxy" in args.scenarios:
            bench.scenario_proxy()
        if "cache" in args.scenarios:
            bench.scenario_cache()
        if "ranges" in args.scenarios:
            bench.scenario_ranges()
    except KeyboardInterrupt:
        print("interrupted; reporting what was measured", flush=True)
    finally:
        if not args.keep_workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    print()
    for scenario in bench.results:
        print(bench.table(scenario))
        print()
    report = {
        "started": started.isoformat(timespec="seconds"),
        "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "machine": {"cpus": os.cpu_count(), "uname": " ".join(os.uname()),
                    "load_average_before": load_before, "load_average_after": os.getloadavg()},
        "settings": {"runs": args.runs, "duration_seconds": args.duration,
                     "server_cpu": args.server_cpu, "client_cpu": args.client_cpu,
                     "memory_counts": args.memory_counts,
                     "handshake_concurrency": args.handshake_concurrency,
                     "quarrow_cmd": bench.quarrow_cmd, "quarrow_proxy_cmd": bench.quarrow_proxy_cmd,
                     "proxy_scenarios": args.proxy_scenarios, "h3_requests": args.h3_requests,
                     "client_openssl_conf": CLIENT_OPENSSL_CONF},
        "versions": {"nginx": version(["nginx", "-v"]), "haproxy": version(["haproxy", "-v"]),
                     "wrk": version(["wrk", "--version"]), "h2load": version(["h2load", "--version"]),
                     "gtlsclient": version(["gtlsclient", "--version"]),
                     "openssl": version(["openssl", "version"])},
        "scenarios": bench.results,
    }
    os.makedirs(RESULTS_DIR, exist_ok=True)
    path = os.path.join(RESULTS_DIR, started.strftime("%Y%m%dT%H%M%SZ") + ".json")
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    print(f"results: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
