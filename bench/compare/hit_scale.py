#!/usr/bin/env python3
"""What a cache HIT costs the server with few and with many objects cached.

For each size, a cache directory is filled with that many 1 KiB objects in the store's own format
(bench_cache_populate), quarrow starts on it (so the measurement includes its start-up import),
and wrk asks over HTTPS HTTP/1.1 for (a) keys drawn uniformly from the whole set and (b) one hot
key. The figure compared is the server's CPU time per request, which does not depend on how much
of its core the server got; the sizes alternate within each run so that outside load hits both.

    bench/compare/hit_scale.py --quarrow build/quarrow \\
        --populate build/bench/bench_cache_populate --dir /dev/shm --sizes 1000,1000000 --runs 3

With --profile FILE, one more run over the largest set is recorded with perf (--profile-keys
picks uniform or hot keys), for a look at where the time goes.

The origin is a closed port: a request that is not a HIT fails and is counted as an error. A
million objects take about 8 GiB of a tmpfs (two files of one page each); the
directories are removed at the end unless --keep-cache is given (a later run with the same --dir
then reuses them).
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
from servers import Server, free_port, make_cert, rss_kib  # noqa: E402
from bench import CLIENT_OPENSSL_CONF, RESULTS_DIR  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

UNIFORM_LUA = """local n = {count}
math.randomseed({seed})
request = function()
  return wrk.format("GET", "/obj/" .. math.random(0, n - 1))
end
"""
HOT_LUA = """request = function()
  return wrk.format("GET", "/obj/0")
end
"""


class CachedQuarrow(Server):
    name = "quarrow"

    def __init__(self, workdir, cpu, binary, cert, key, cache_dir):
        super().__init__(workdir, cpu)
        self.binary, self.cache_dir_path = binary, cache_dir
        self.config = os.path.join(workdir, f"quarrow-{self.port}")
        os.makedirs(os.path.join(self.config, "zones"))
        os.makedirs(os.path.join(self.config, "certs"))
        with open(os.path.join(self.config, "config.yaml"), "w") as f:
            f.write(f'httpPort: "{free_port()}"\nhttpsPort: "{self.port}"\n'
                    f"zonePath: {self.config}/zones/\ncertPath: {self.config}/certs/\n"
                    f"cachePath: {cache_dir}/\ntemplatePath: {REPO}/templates/\n"
                    # Eviction off: it would empty a tmpfs smaller than its default minimum
                    # free space.
                    'cacheMinFreeSpace: "0"\n')
        with open(os.path.join(self.config, "zones", "bench.json"), "w") as f:
            # Nothing listens on the origin port: anything but a HIT fails.
            json.dump({"zone": "bench", "domains": ["localhost"],
                       "upstreams": [{"server": "127.0.0.1", "port": free_port()}],
                       "rules": [{"type": "cache", "action": "cache"}]}, f)
        cert_file = os.path.join(self.config, "certs", "bench.json")
        with open(cert_file, "w") as f:
            json.dump({"domains": ["localhost"], "certificate": open(cert).read(),
                       "privateKey": open(key).read()}, f)
        os.chmod(cert_file, 0o600)

    def command(self):
        return ["env", f"CONFIG_PATH={self.config}/", self.binary]


def populate(tool, base, count):
    path = os.path.join(base, f"quarrow-hits-{count}")
    done = path + ".done"
    if os.path.exists(done):
        return path, 0.0
    shutil.rmtree(path, ignore_errors=True)
    t0 = time.monotonic()
    subprocess.run([tool, path, str(count), "localhost", "1024"], check=True)
    open(done, "w").close()
    return path, time.monotonic() - t0


def check_hit(server, count):
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-D", "-",
                          f"https://localhost:{server.port}/obj/{count - 1}"],
                         capture_output=True, text=True, timeout=30).stdout.lower()
    if "edge-cache: hit" not in out:
        raise RuntimeError(f"no HIT from the {count} cache: {out[:300]}")


def wrk(server, cpu, duration, script):
    cmd = ["wrk", "-c32", "-t1", f"-d{duration}s", "--latency", "-s", script,
           f"https://localhost:{server.port}/"]
    stdout, stderr, rc, gen_cpu, w = measure._run_generator(cmd, server, cpu, duration + 60)
    result = measure.parse_wrk(stdout)
    if rc != 0 or "rate" not in result:
        return {"error": f"wrk exited {rc}: {(stderr or stdout)[-300:]}"}
    result = measure._with_generator(result, gen_cpu, w)
    if result["errors"]:
        result["error"] = f"{result['errors']} errors"
    if result.get("requests"):
        result["server_cpu_us_per_request"] = round(
            w["server_cpu_seconds"] / result["requests"] * 1e6, 2)
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quarrow", default=os.path.join(REPO, "build", "quarrow"))
    p.add_argument("--populate", default=os.path.join(REPO, "build", "bench", "bench_cache_populate"))
    p.add_argument("--dir", default="/dev/shm", help="where the cache directories go")
    p.add_argument("--sizes", default="1000,1000000")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--duration", type=int, default=10)
    p.add_argument("--server-cpu", type=int, default=0)
    p.add_argument("--client-cpu", type=int, default=1)
    p.add_argument("--keep-cache", action="store_true")
    p.add_argument("--profile", metavar="FILE",
                   help="after the runs, one more run over the largest set under "
                        "perf record -g, written to FILE")
    p.add_argument("--profile-keys", choices=("uniform", "hot"), default="uniform",
                   help="the keys of the profiled run")
    args = p.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    workdir = tempfile.mkdtemp(prefix="quarrow-hits-")
    conf = os.path.join(workdir, "client-openssl.cnf")
    with open(conf, "w") as f:
        f.write(CLIENT_OPENSSL_CONF)
    measure.GENERATOR_ENV = dict(os.environ, OPENSSL_CONF=conf)
    cert, key, _ = make_cert(workdir)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    print(f"load average {load_before}", flush=True)

    servers, info, results = {}, {}, {}
    try:
        for count in sizes:
            path, filled = populate(args.populate, args.dir, count)
            server = CachedQuarrow(workdir, args.server_cpu, args.quarrow, cert, key, path)
            t0 = time.monotonic()
            server.start(timeout=900)
            info[count] = {"populate_seconds": round(filled, 1),
                           "start_seconds": round(time.monotonic() - t0, 1)}
            check_hit(server, count)
            servers[count] = server
            print(f"{count} objects: populated in {filled:.1f} s, serving after "
                  f"{info[count]['start_seconds']} s", flush=True)
        scripts = {"hot": os.path.join(workdir, "hot.lua")}
        with open(scripts["hot"], "w") as f:
            f.write(HOT_LUA)
        for count in sizes:
            scripts[count] = os.path.join(workdir, f"uniform-{count}.lua")
            with open(scripts[count], "w") as f:
                f.write(UNIFORM_LUA.format(count=count, seed=count))
            # Warm-up: the MetaCache and the page cache as a running edge would have them.
            wrk(servers[count], args.client_cpu, 3, scripts[count])
        for run in range(args.runs):
            order = sizes if run % 2 == 0 else list(reversed(sizes))
            for keys in ("uniform", "hot"):
                for count in order:
                    script = scripts[count] if keys == "uniform" else scripts["hot"]
                    r = wrk(servers[count], args.client_cpu, args.duration, script)
                    r["rss_kib"] = rss_kib(servers[count].pids())
                    results.setdefault(f"{keys}/{count}", []).append(r)
                    print(f"  run {run + 1} {keys} {count}: {r.get('rate')} req/s, "
                          f"{r.get('server_cpu_us_per_request')} us server CPU per request, "
                          f"srv CPU {r.get('server_cpu_utilization')} {r.get('error', '')}",
                          flush=True)
        if args.profile:
            count = max(sizes)
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.profile, "-p",
                                     ",".join(str(p) for p in servers[count].pids())],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            script = scripts[count] if args.profile_keys == "uniform" else scripts["hot"]
            r = wrk(servers[count], args.client_cpu, args.duration, script)
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
            print(f"  profiled {args.profile_keys} {count}: {r.get('rate')} req/s -> {args.profile}",
                  flush=True)
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        if not args.keep_cache:
            for count in sizes:
                shutil.rmtree(os.path.join(args.dir, f"quarrow-hits-{count}"), ignore_errors=True)
                try:
                    os.unlink(os.path.join(args.dir, f"quarrow-hits-{count}.done"))
                except OSError:
                    pass

    def median(name, field):
        values = [r[field] for r in results.get(name, []) if field in r and "error" not in r]
        return statistics.median(values) if values else None

    print(f"\nload average before {load_before}, after {os.getloadavg()}")
    print(f"{'keys':8} {'objects':>9} {'req/s':>9} {'us CPU/req':>11} {'vs first':>9} {'RSS MiB':>8}")
    for keys in ("uniform", "hot"):
        base = median(f"{keys}/{sizes[0]}", "server_cpu_us_per_request")
        for count in sizes:
            name = f"{keys}/{count}"
            cost = median(name, "server_cpu_us_per_request")
            rate = median(name, "rate")
            rss = median(name, "rss_kib")
            ratio = f"{cost / base:.2f}x" if cost and base else "-"
            print(f"{keys:8} {count:>9} {rate or 0:>9.0f} {cost or 0:>11.2f} {ratio:>9} "
                  f"{(rss or 0) / 1024:>8.0f}")
    os.makedirs(RESULTS_DIR, exist_ok=True)
    out = os.path.join(RESULTS_DIR, "hit_scale-" + started.strftime("%Y%m%dT%H%M%SZ") + ".json")
    with open(out, "w") as f:
        json.dump({"started": started.isoformat(timespec="seconds"),
                   "load_average_before": load_before, "load_average_after": os.getloadavg(),
                   "settings": vars(args), "start": info, "runs": results}, f, indent=1)
    print(f"results: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
