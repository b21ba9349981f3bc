#!/usr/bin/env python3
"""The whole road beside a bare proxy: what the gateway adds on top of a provider.

Starts the mock provider (`road_mock`), nginx as a bare reverse proxy in
front of it (`proxy_buffering off`, upstream keep-alive) and the gateway
under a trivial control plane (`gateway_host.py`), all on 127.0.0.1, with
mock, target and load client (`road_client`) pinned to separate processors.
Loads each target in turn, every load bounded in time, and prints each
figure for direct-to-mock, nginx and the gateway, with what nginx and the
gateway add to direct-to-mock and the gateway's addition against nginx's.
Processor cost is each target's user and system time (from /proc, the
process and its children) over the measured window, per completed request;
direct's is the mock's.

The gateway leg needs POST /v1/chat/completions (and /v1/messages) in the
build; without them it is reported as skipped and the rest still runs.

usage: run.py BUILD_DIR [--seconds S] [--streams N] [--quick] [--targets direct,nginx,gateway]
"""
import argparse
import json
import contextlib
import http.client
import os
import pwd
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from runtime_load import free_port, wait_listening  # noqa: E402
TARGETS = ("direct", "nginx", "gateway")
ROUTES = {"chat": "/v1/chat/completions", "messages": "/v1/messages"}
# Proxy settings of the environment must not divert loopback traffic.
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


# ---------------------------------------------------------------- processes

def cpu_layout():
    """Processors for the target, the mock and the client, apart where possible."""
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    if n >= 8:
        return cpus[:4], cpus[4:6], cpus[6:]
    if n >= 3:
        t = n // 2
        m = max(1, (n - t) // 2)
        return cpus[:t], cpus[t:t + m], cpus[t + m:]
    return cpus[:1], cpus[-1:], cpus[-1:]


def cpu_list(cpus):
    return ",".join(map(str, cpus))


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    return env


@contextlib.contextmanager
def pinned(cmd, cpus, port, what, **kw):
    proc = subprocess.Popen(["taskset", "-c", cpu_list(cpus), *cmd], env=clean_env(), **kw)
    try:
        try:
            wait_listening(port, proc)
        except SystemExit as e:
            raise SystemExit(f"{what}: {e}") from None
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def process_tree(pid):
    """A process and its live descendants (nginx's workers), as pids."""
    found, pids = [], [pid]
    while pids:
        p = pids.pop()
        found.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def rss_kb(pid):
    """Resident memory of a process and its children, in KiB."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process and its children, all threads, in seconds."""
    ticks = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                # The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / CLOCK_TICKS


NGINX_CONF = """\
daemon off;
master_process on;
{user}worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  upstream mock {{
    server 127.0.0.1:{mock_port};
    keepalive 512;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
"""


@contextlib.contextmanager
def nginx(cpus, port, mock_port):
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(binary, os.X_OK):
        raise SystemExit("nginx is missing: run scripts/setup.sh --nginx")
    with tempfile.TemporaryDirectory(prefix="road-nginx-") as tmp:
        # Run as root, nginx would hand its workers to another user; the
        # benchmark keeps them as the user who runs it.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(user=user, workers=len(cpus), tmp=tmp, port=port, mock_port=mock_port))
        with pinned([binary, "-p", tmp, "-e", os.path.join(tmp, "error.log"), "-c", conf], cpus, port,
                    "nginx") as proc:
            yield proc


# ---------------------------------------------------------------- requests

def request(port, method, path, body=None):
    """One request on a fresh connection; returns (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers={
            "authorization": "Bearer sk-bench", "anthropic-version": "2023-06-01",
            "content-type": "application/json"})
        answer = conn.getresponse()
        return answer.status, answer.read().decode("utf-8", "replace")
    finally:
        conn.close()


def request_body(route, stream):
    if route == "chat":
        body = '{"model":"bench-model","messages":[{"role":"user","content":"Say hello."}]'
        if stream:
            body += ',"stream":true,"stream_options":{"include_usage":true}'
    else:
        body = '{"model":"bench-model","max_tokens":256,"messages":[{"role":"user","content":"Say hello."}]'
        if stream:
            body += ',"stream":true'
    return body + "}"


def metrics(port):
    try:
        status, text = request(port, "GET", "/metrics.json")
    except (OSError, http.client.HTTPException):
        return None
    if status != 200:
        return None
    m = json.loads(text)
    return m["bridge_call_ms"]["count"], m["bridge_call_ms"]["sum_ms"], m["served_requests"]


class Load:
    def __init__(self, build, cpus, port, route, stream, connections, seconds, warmup, rate=0.0, requests=0):
        threads = max(1, min(len(cpus), connections))
        self.cmd = ["taskset", "-c", cpu_list(cpus), os.path.join(build, "road_client"),
                    "--port", str(port), "--path", ROUTES[route], "--body", request_body(route, stream),
                    "--connections", str(connections), "--threads", str(threads),
                    "--seconds", str(seconds), "--warmup", str(warmup), "--grace", "5"]
        if rate:
            self.cmd += ["--rate", str(rate)]
        if requests:
            self.cmd += ["--requests", str(requests)]
        self.limit = seconds + warmup + 5 + 30

    def start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self

    def finish(self):
        out, err = self.proc.communicate(timeout=self.limit)
        if self.proc.returncode != 0:
            raise SystemExit(f"road_client failed: {err.strip()}")
        figures = {}
        for line in out.splitlines():
            name, value = line.split()
            figures[name] = float(value)
        if figures.get("failed") or figures.get("unfinished"):
            print(f"  note: {int(figures.get('failed', 0))} failed, {int(figures.get('unfinished', 0))} "
                  f"unfinished; {err.strip()}", file=sys.stderr)
        return figures


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, opts):
        self.opts = opts
        self.build = os.path.abspath(opts.build)
        self.target_cpus, self.mock_cpus, self.client_cpus = cpu_layout()
        self.results = {}  # (figure key, target) -> value
        self.control_plane = {}  # route -> (calls, microseconds) per request
        self.skipped = {}  # route -> why the gateway leg is skipped
        self.gateway_log = os.path.join(self.build, "road-gateway.log")
        if os.path.exists(self.gateway_log):
            os.remove(self.gateway_log)

    def groups(self):
        q = self.opts.quick
        s = self.opts.seconds
        w = 0.3 if q else 1.0
        streams = self.opts.streams
        return [
            # (mock chunks, gap µs, [measurements])
            (16, 0, [("latency", r, False, 1, s, w, self.opts.rate) for r in ROUTES]),
            (32, 2000, [("stream", r, True, 16, s, w, 100.0) for r in ROUTES]),
            (16, 0, [("throughput", "chat", False, 64, s, w, 0.0)]),
            (20 if q else 100, 20000, [("memory", "chat", True, streams, max(s, 1.0 if q else 6.0), w, 0.0)]),
            # Every connection opened first, then one stream each, all sent at
            # once; the mock answers at once, so the first token measures the
            # queue of admissions and attempts, not the pacing.
            (64, 0, [("burst", "chat", True, streams, s, 0.0, 0.0)]),
        ]

    def run(self):
        print(f"road benchmark: target on cpus {cpu_list(self.target_cpus)}, mock on {cpu_list(self.mock_cpus)}, "
              f"client on {cpu_list(self.client_cpus)}; {os.cpu_count()} processors, {cpu_model()}")
        for chunks, gap, measurements in self.groups():
            self.group(chunks, gap, measurements)
        self.print_table()

    def group(self, chunks, gap, measurements):
        mock_port = free_port()
        mock = [os.path.join(self.build, "road_mock"), "--port", str(mock_port),
                "--threads", str(len(self.mock_cpus)), "--chunks", str(chunks), "--gap-us", str(gap)]
        with contextlib.ExitStack() as stack:
            # Direct's processor time is the mock's own.
            procs = {"direct": stack.enter_context(pinned(mock, self.mock_cpus, mock_port, "road_mock"))}
            ports = {"direct": mock_port}
            if "nginx" in self.opts.targets:
                ports["nginx"] = free_port()
                procs["nginx"] = stack.enter_context(nginx(self.target_cpus, ports["nginx"], mock_port))
            if "gateway" in self.opts.targets and len(self.skipped) < len(ROUTES):
                port = free_port()
                host = [sys.executable, os.path.join(HERE, "gateway_host.py"), self.build, str(port), str(mock_port)]
                # Its diagnostic lines go to a log beside the build, apart from the table.
                log = stack.enter_context(open(self.gateway_log, "a"))
                try:
                    procs["gateway"] = stack.enter_context(
                        pinned(host, self.target_cpus, port, "gateway", stdout=subprocess.DEVNULL, stderr=log))
                    ports["gateway"] = port
                except SystemExit as e:
                    # The other targets' figures are still worth having.
                    for route in ROUTES:
                        self.skipped.setdefault(route, f"the gateway did not start ({e})")
            for m in measurements:
                for target in TARGETS:
                    if target in ports:
                        self.measure(m, target, ports[target], procs.get(target), chunks, gap)

    def gateway_serves(self, route, port):
        if route in self.skipped:
            return False
        try:
            status, body = request(port, "POST", ROUTES[route], request_body(route, False))
        except (OSError, http.client.HTTPException) as e:
            status, body = 0, f"no answer ({e})"
        if status == 404:
            self.skipped[route] = f"POST {ROUTES[route]} is not served by this build"
        elif status != 200 or not body:
            self.skipped[route] = f"POST {ROUTES[route]} answered {status}: {body[:200] or 'an empty body'}"
        return route not in self.skipped

    def measure(self, m, target, port, proc, chunks, gap):
        kind, route, stream, connections, seconds, warmup, rate = m
        if target == "gateway":
            if proc.poll() is not None:
                self.skipped.setdefault(route, f"the gateway had exited before the {kind} load; see {self.gateway_log}")
                return
            if not self.gateway_serves(route, port):
                return
        print(f"  {kind} {route} -> {target}", file=sys.stderr, flush=True)
        before = metrics(port) if target == "gateway" else None
        load = Load(self.build, self.client_cpus, port, route, stream, connections, seconds, warmup, rate,
                    requests=1 if kind == "burst" else 0)
        resident = None
        if kind == "burst":
            # One request a connection: no steady window to charge processor time to.
            figures = load.start().finish()
        elif kind == "memory":
            idle = rss_kb(proc.pid) if proc else None
            load.start()
            time.sleep(warmup + seconds / 2)
            samples = []
            for _ in range(3):
                samples.append(rss_kb(proc.pid) if proc else 0)
                time.sleep(min(0.3, seconds / 10))
            figures = load.finish()
            if proc:
                resident = (statistics.median(samples) - idle) / connections
        else:
            # The target's processor time over the measured window only, so
            # that start-up, warm-up and the grace after it do not count.
            load.start()
            cpu_before = cpu_after = None
            if proc is not None:
                time.sleep(warmup)
                cpu_before = cpu_seconds(proc.pid)
                time.sleep(seconds)
                cpu_after = cpu_seconds(proc.pid)
            figures = load.finish()
            if cpu_before is not None and figures.get("completed"):
                figures["cpu_us_per_completion"] = (cpu_after - cpu_before) * 1e6 / figures["completed"]
        if proc is not None and proc.poll() is not None:
            # Figures of a target that died under the load mean nothing.
            if target == "gateway":
                self.skipped.setdefault(route, f"the gateway exited during the {kind} load "
                                               f"(status {proc.returncode}); see {self.gateway_log}")
            else:
                print(f"  note: {target} exited during the {kind} load (status {proc.returncode})", file=sys.stderr)
            return
        if kind == "memory":
            if resident is not None:
                self.results[("rss_per_stream_kb", target)] = resident
            self.results[("longest_gap_pacing", target)] = figures.get("gap_us_max", 0) / gap
        after = metrics(port) if before is not None else None
        if after is not None:
            # The snapshot's own call lands in the later snapshot.
            calls, spent, served = (a - b for a, b in zip(after, before))
            if served > 0:
                previous = self.control_plane.get(route)
                if previous is None or kind == "latency":
                    self.control_plane[route] = ((calls - 1) / served, spent * 1000.0 / served)
        prefix = f"{kind}_{route}"
        for name in ("latency_us_p50", "latency_us_p99", "ttft_us_p50", "ttft_us_p99", "gap_us_p50", "gap_us_p99",
                     "gap_us_max", "rps", "cpu_us_per_completion"):
            if name in figures:
                self.results[(f"{prefix}_{name}", target)] = figures[name]

    # ------------------------------------------------------------ the table

    def print_table(self):
        r = self.results
        header = (f"{'figure':<40}{'direct':>10}{'nginx':>10}{'gateway':>10}"
                  f"{'nginx+':>10}{'gateway+':>10}{'gw/nginx':>10}  goal")
        print(header)
        print("-" * len(header))

        def cell(v, fmt="{:.0f}"):
            return f"{fmt.format(v):>10}" if v is not None else f"{'-':>10}"

        def added_row(label, key, goal=""):
            d, n, g = (r.get((key, t)) for t in TARGETS)
            na = n - d if n is not None and d is not None else None
            ga = g - d if g is not None and d is not None else None
            ratio = ga / na if ga is not None and na not in (None, 0) else None
            print(f"{label:<40}{cell(d)}{cell(n)}{cell(g)}{cell(na, '{:+.0f}')}{cell(ga, '{:+.0f}')}"
                  f"{cell(ratio, '{:.2f}')}  {goal}")

        def ratio_row(label, key, goal=""):
            d, n, g = (r.get((key, t)) for t in TARGETS)
            nr = n / d if n is not None and d else None
            gr = g / d if g is not None and d else None
            ratio = g / n if g is not None and n else None
            print(f"{label:<40}{cell(d)}{cell(n)}{cell(g)}{cell(nr, '{:.2f}x')}{cell(gr, '{:.2f}x')}"
                  f"{cell(ratio, '{:.2f}')}  {goal}")

        def value_row(label, key, fmt, goal=""):
            d, n, g = (r.get((key, t)) for t in TARGETS)
            ratio = g / n if g is not None and n else None
            print(f"{label:<40}{cell(d, fmt)}{cell(n, fmt)}{cell(g, fmt)}{cell(None)}{cell(None)}"
                  f"{cell(ratio, '{:.2f}')}  {goal}")

        for route in ROUTES:
            added_row(f"{route} 1 conn latency p50 (us)", f"latency_{route}_latency_us_p50",
                      "+150 (nginx ~+100)" if route == "chat" else "")
            added_row(f"{route} 1 conn latency p99 (us)", f"latency_{route}_latency_us_p99",
                      "+300 (nginx ~+180)" if route == "chat" else "")
        for route in ROUTES:
            added_row(f"{route} stream first token p50 (us)", f"stream_{route}_ttft_us_p50", "+300")
            added_row(f"{route} stream first token p99 (us)", f"stream_{route}_ttft_us_p99")
            added_row(f"{route} stream token gap p50 (us)", f"stream_{route}_gap_us_p50", "+-100")
            added_row(f"{route} stream token gap p99 (us)", f"stream_{route}_gap_us_p99", "+-100")
        ratio_row("chat 64 conn completions/s", "throughput_chat_rps", ">= 20000 on 4 cores")
        value_row("chat 64 conn CPU per completion (us)", "throughput_chat_cpu_us_per_completion", "{:.1f}", "<= 100")
        for route in ROUTES:
            value_row(f"{route} 1 conn CPU per completion (us)", f"latency_{route}_cpu_us_per_completion", "{:.1f}",
                      "<= 150" if route == "chat" else "")
        streams = self.opts.streams
        value_row(f"{streams} streams: RSS per stream (KiB)", "rss_per_stream_kb", "{:.1f}", "<= 32")
        value_row(f"{streams} streams: longest gap / pacing", "longest_gap_pacing", "{:.1f}", "<= 10")
        ratio_row(f"{streams} streams starting: first token p50 (us)", "burst_chat_ttft_us_p50", "<= 3x direct")
        ratio_row(f"{streams} streams starting: first token p99 (us)", "burst_chat_ttft_us_p99", "<= 3x direct")
        for route in ROUTES:
            if route in self.control_plane:
                calls, us = self.control_plane[route]
                d, g = (r.get((f"latency_{route}_latency_us_p50", t)) for t in ("direct", "gateway"))
                share = f" of the {g - d:+.0f} us the gateway adds at p50" if d is not None and g is not None else ""
                print(f"{route}: {calls:.2f} control-plane calls per request, {us:.1f} us in them{share}")
        for route, why in self.skipped.items():
            print(f"gateway leg skipped for {route}: {why}")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown processor"


def main():
    ap = argparse.ArgumentParser(description="The gateway's road beside nginx and direct-to-mock.")
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=5.0, help="measured seconds of each load")
    ap.add_argument("--streams", type=int, default=1000, help="concurrent streams of the memory figure and of the streams starting at once")
    ap.add_argument("--rate", type=float, default=0.0,
                    help="open-loop rate of the one-connection latency (0: closed loop)")
    ap.add_argument("--quick", action="store_true", help="a short check that every tool works")
    ap.add_argument("--targets", default=",".join(TARGETS))
    opts = ap.parse_args()
    opts.targets = set(opts.targets.split(","))
    if not opts.targets <= set(TARGETS) or "direct" not in opts.targets:
        raise SystemExit("--targets: a list of direct, nginx, gateway that holds direct")
    if not (0 < opts.seconds <= 120) or not (1 <= opts.streams <= 4000) or not (0 <= opts.rate <= 100000):
        raise SystemExit("--seconds in (0, 120], --streams in [1, 4000], --rate in [0, 100000]")
    if opts.quick:
        opts.seconds = min(opts.seconds, 1.0)
        opts.streams = min(opts.streams, 50)
    # A thousand streams take a client socket, a gateway socket and an
    # upstream socket each.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    Run(opts).run()


if __name__ == "__main__":
    main()
