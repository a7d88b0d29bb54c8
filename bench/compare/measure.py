"""Load generators and what they report: each measurement pins the generator to its core, samples
the server's CPU time and both cores' busy time over the same window, and returns a flat dict."""

import json
import os
import re
import statistics
import subprocess
import time

from servers import cpu_seconds, rss_kib

# The environment of every load generator (the harness sets OPENSSL_CONF in it).
GENERATOR_ENV = None


def core_times():
    """(busy, total) jiffies per core from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                values = [int(v) for v in fields[1:]]
                idle = values[3] + values[4]
                out[fields[0]] = (sum(values) - idle, sum(values))
    return out


class Window:
    """Server CPU seconds, generator-side and per-core busy fractions over one interval."""

    def __init__(self, server):
        self.server = server
        self.pids = server.pids()
        self.t0 = time.monotonic()
        self.cpu0 = cpu_seconds(self.pids)
        self.cores0 = core_times()

    def close(self):
        wall = time.monotonic() - self.t0
        server_cpu = cpu_seconds(self.pids) - self.cpu0
        cores1 = core_times()
        out = {"wall_seconds": round(wall, 3), "server_cpu_seconds": round(server_cpu, 3),
               "server_cpu_utilization": round(server_cpu / wall, 3) if wall else None}
        # Whole-core busy fractions show what else ran there (other processes, softirq).
        for core, (b1, t1) in cores1.items():
            b0, t0 = self.cores0.get(core, (0, 0))
            if t1 > t0:
                out[f"{core}_busy"] = round((b1 - b0) / (t1 - t0), 3)
        return out


def _wait_rusage(proc, timeout):
    """Waits for the child and returns (returncode, its user+system CPU seconds)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = -9
            return proc.returncode, usage.ru_utime + usage.ru_stime
        time.sleep(0.05)


def _run_generator(cmd, server, cpu, timeout):
    """Runs a generator that needs no window markers; returns (stdout, stderr, rc, gen_cpu, window)."""
    out_path = f"/tmp/qbench-gen-{os.getpid()}.out"
    with open(out_path, "w+") as out, open(out_path + ".err", "w+") as err:
        window = Window(server)
        proc = subprocess.Popen(["taskset", "-c", str(cpu)] + cmd, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, env=GENERATOR_ENV)
        rc, gen_cpu = _wait_rusage(proc, timeout)
        w = window.close()
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    os.unlink(out_path)
    os.unlink(out_path + ".err")
    return stdout, stderr, rc, gen_cpu, w


def _with_generator(result, gen_cpu, w):
    result.update(w)
    result["generator_cpu_seconds"] = round(gen_cpu, 3)
    result["generator_cpu_utilization"] = round(gen_cpu / w["wall_seconds"], 3)
    return result


def handshakes(tls_load, server, cpu, duration, concurrency=64, warmup=2.0):
    """Full TLS 1.3 handshakes per second (tls_load handshake), with the window sampled exactly."""
    cmd = ["taskset", "-c", str(cpu), tls_load, "handshake", "--port", str(server.port),
           "--concurrency", str(concurrency), "--warmup", str(warmup), "--duration", str(duration)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    window, report = None, None
    for line in proc.stdout:
        if line.startswith("window start"):
            window = Window(server)
        elif line.startswith("{"):
            w = window.close() if window else {}
            report = json.loads(line)
            report.update(w)
    proc.wait(duration + warmup + 60)
    if proc.returncode != 0 or not report:
        return {"error": f"tls_load exited {proc.returncode}: {proc.stderr.read()[-300:]}"}
    report["generator_cpu_utilization"] = report.pop("cpu_utilization")
    report["generator_cpu_seconds"] = report.pop("cpu_seconds")
    if report["server_cpu_seconds"] > 0:
        report["per_server_cpu_second"] = round(report["handshakes"] / report["server_cpu_seconds"], 1)
    if report["errors"]:
        report["error"] = f"{report['errors']} failed handshakes"
    if report["resumed"]:
        report["error"] = f"{report['resumed']} handshakes were resumptions, not full ones"
    return report


def _parse_duration_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]
    return float(m.group(1)) * scale


def _parse_size_bytes(text):
    m = re.match(r"([\d.]+)([KMGT]?B)$", text)
    if not m:
        return None
    scale = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}[m.group(2)]
    return float(m.group(1)) * scale


def parse_wrk(text):
    out = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        out["rate"] = float(m.group(1))
    m = re.search(r"Transfer/sec:\s+(\S+)", text)
    if m and _parse_size_bytes(m.group(1)) is not None:
        out["mbytes_per_second"] = round(_parse_size_bytes(m.group(1)) / 1e6, 2)
    m = re.search(r"^\s+99%\s+(\S+)", text, re.M)
    if m:
        out["p99_ms"] = _parse_duration_ms(m.group(1))
    m = re.search(r"(\d+) requests in", text)
    if m:
        out["requests"] = int(m.group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    out["errors"] = errors
    return out


def wrk(server, cpu, duration, url_path, connections=32):
    url = f"https://localhost:{server.port}{url_path}"
    cmd = ["wrk", f"-c{connections}", "-t1", f"-d{duration}s", "--latency", url]
    stdout, stderr, rc, gen_cpu, w = _run_generator(cmd, server, cpu, duration + 60)
    result = parse_wrk(stdout)
    if rc != 0 or "rate" not in result:
        return {"error": f"wrk exited {rc}: {(stderr or stdout)[-300:]}"}
    if result["errors"]:
        result["error"] = f"{result['errors']} errors"
    result = _with_generator(result, gen_cpu, w)
    if w["server_cpu_seconds"] > 0:
        result["per_server_cpu_second"] = round(result["requests"] / w["server_cpu_seconds"], 1)
    return result


def parse_h2load(text):
    out = {}
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s, (\S+)/s", text)
    if m:
        out["rate"] = float(m.group(3))
        size = _parse_size_bytes(m.group(4))
        if size is not None:
            out["mbytes_per_second"] = round(size / 1e6, 2)
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                  r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
    if m:
        out["requests"] = int(m.group(4))
        out["errors"] = int(m.group(5)) + int(m.group(6)) + int(m.group(7))
    m = re.search(r"Application protocol: (\S+)", text)
    if m:
        out["protocol"] = m.group(1)
    m = re.search(r"Cipher: (\S+)", text)
    if m:
        out["cipher"] = m.group(1)
    return out


def p99_from_h2load_log(path):
    durations = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                durations.append(int(parts[2]))
    if len(durations) < 20:  # 10 MiB runs finish only some dozens of requests
        return None
    return round(statistics.quantiles(durations, n=100)[98] / 1000.0, 3)


def h2load(server, cpu, duration, url_path, connections=32, streams=10, log_latency=False,
           http1=False, rps=None):
    """h2load's rate, and with log_latency the p99 of its per-request times. With rps, each
    connection asks at that fixed rate (an open-loop load) instead of as fast as it can."""
    url = f"https://localhost:{server.port}{url_path}"
    log = f"/tmp/qbench-h2load-{os.getpid()}.log"
    cmd = ["h2load", f"-c{connections}", f"-m{streams}", "-t1", f"-D{duration}",
           "--warm-up-time=1", url]
    if http1:
        cmd.insert(-1, "--h1")
    if rps:
        cmd.insert(-1, f"--rps={rps}")
    if log_latency:
        cmd.insert(-1, f"--log-file={log}")
    stdout, stderr, rc, gen_cpu, w = _run_generator(cmd, server, cpu, duration + 60)
    result = parse_h2load(stdout)
    if log_latency and os.path.exists(log):
        result["p99_ms"] = p99_from_h2load_log(log)
        os.unlink(log)
    want = "http/1.1" if http1 else "h2"
    if "No protocol negotiated" in stdout or result.get("protocol", want) != want:
        return {"error": f"the server did not negotiate {want}"}
    if rc != 0 or "rate" not in result:
        return {"error": f"h2load exited {rc}: {(stdout + stderr).strip()[-300:]}"}
    if result.get("errors"):
        result["error"] = f"{result['errors']} failed requests"
    result = _with_generator(result, gen_cpu, w)
    if w["server_cpu_seconds"] > 0:
        # h2load's window excludes its warm-up second; the CPU window covers the whole run.
        result["per_server_cpu_second"] = round(
            result["rate"] * (w["wall_seconds"] - 1) / w["server_cpu_seconds"], 1)
    return result


def gtlsclient(server, cpu, url_path, requests):
    """Requests per second of `requests` GETs on one HTTP/3 connection (gtlsclient, GnuTLS)."""
    url = f"https://localhost:{server.port}{url_path}"
    cmd = ["gtlsclient", "-q", "--exit-on-all-streams-close", "-n", str(requests), "localhost",
           str(server.port), url]
    stdout, stderr, rc, gen_cpu, w = _run_generator(cmd, server, cpu, 300)
    if rc != 0:
        return {"error": f"gtlsclient exited {rc}: {(stdout + stderr).strip()[-300:]}"}
    # gtlsclient reports no count: the time it took is the rate's denominator.
    result = {"requests": requests, "rate": round(requests / w["wall_seconds"], 1)}
    result = _with_generator(result, gen_cpu, w)
    if w["server_cpu_seconds"] > 0:
        result["per_server_cpu_second"] = round(requests / w["server_cpu_seconds"], 1)
    return result


def _read_tagged(proc, tag, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        if line.startswith(tag + " "):
            return json.loads(line[len(tag) + 1:])
    return None


def idle_memory(tls_load, server, cpu, count, settle=2.0):
    """Resident memory per idle TLS keep-alive connection: RSS of the server's process tree before
    and after `count` connections have each completed one HTTP/1.1 request and gone idle."""
    warm = hold(tls_load, server, cpu, 16)
    if warm is None:
        return {"error": "warm-up connections failed"}
    warm["release"]()
    time.sleep(settle)
    before = rss_kib(server.pids())
    held = hold(tls_load, server, cpu, count, timeout=120 + count / 50)
    if held is None:
        return {"error": "tls_load hold did not report"}
    time.sleep(settle)
    after = rss_kib(server.pids())
    done = held["release"]()
    result = {"connections": held["idle"], "rss_before_kib": before, "rss_after_kib": after,
              "open_seconds": held["seconds"], "errors": held["errors"] + held["timeouts"],
              "closed_by_server": (done or {}).get("closed_by_server")}
    if held["idle"] > 0:
        result["kib_per_connection"] = round((after - before) / held["idle"], 2)
    if held["idle"] < count:
        result["error"] = f"only {held['idle']} of {count} connections held"
    return result


def hold(tls_load, server, cpu, count, timeout=60.0, concurrency=100):
    cmd = ["taskset", "-c", str(cpu), tls_load, "hold", "--port", str(server.port),
           "--count", str(count), "--concurrency", str(concurrency)]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    ready = _read_tagged(proc, "ready", timeout)
    if ready is None:
        proc.kill()
        proc.wait()
        return None

    def release():
        proc.stdin.close()
        done = _read_tagged(proc, "done", 60)
        proc.wait(60)
        return done

    ready["release"] = release
    return ready


def range_pass(server, cpu, url_path, size, step):
    """One client reading the whole object once in `step`-byte ranges, in order, over one
    keep-alive HTTP/1.1 connection (curl); MB/s over the pass. Every answer must be a 206."""
    url = f"https://localhost:{server.port}{url_path}"
    cfg_path = f"/tmp/qbench-ranges-{os.getpid()}.cfg"
    with open(cfg_path, "w") as cfg:
        first = True
        for start in range(0, size, step):
            if not first:
                cfg.write("next\n")
            first = False
            end = min(start + step, size) - 1
            cfg.write(f'url = "{url}"\nrange = "{start}-{end}"\noutput = "/dev/null"\n'
                      'insecure\nhttp1.1\nwrite-out = "%{http_code} %{size_download}\\n"\n')
    cmd = ["curl", "-s", "-K", cfg_path]
    stdout, stderr, rc, gen_cpu, w = _run_generator(cmd, server, cpu, 3600)
    os.unlink(cfg_path)
    lines = stdout.split()
    codes, sizes = lines[0::2], [int(s) for s in lines[1::2] if s.isdigit()]
    if rc != 0 or not codes:
        return {"error": f"curl exited {rc}: {stderr[-300:]}"}
    result = {"requests": len(codes), "bytes": sum(sizes),
              "mbytes_per_second": round(sum(sizes) / 1e6 / w["wall_seconds"], 1)}
    if w["server_cpu_seconds"] > 0:
        # What a core of the server delivers, whatever share of it the machine gave the server.
        result["mbytes_per_server_cpu_second"] = round(sum(sizes) / 1e6 / w["server_cpu_seconds"], 1)
    bad = [c for c in codes if c != "206"]
    if bad or sum(sizes) != size:
        result["error"] = f"{len(bad)} answers not 206, {sum(sizes)} of {size} bytes"
    return _with_generator(result, gen_cpu, w)
