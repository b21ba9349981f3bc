#!/usr/bin/env python3
"""The run time under load, each figure beside a bare baseline from the same run.

Starts the gateway server and a bare Asio/Beast server (both from
`runtime_load`, pinned with taskset to the first four allowed processors) on
127.0.0.1, loads `/health/live` with wrk (pinned to the other processors) at
64 connections and at one, and measures a control-plane round trip through
the bridge beside a bare thread-to-thread handoff. Prints each figure, its
baseline and their ratio. Takes about 40 seconds.

usage: runtime_load.py BUILD_DIR [seconds]
"""

import os
import re
import socket
import subprocess
import sys
import time

SERVER_CPUS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not start listening")


def cpu_sets():
    allowed = sorted(os.sched_getaffinity(0))
    server = allowed[:SERVER_CPUS]
    client = allowed[SERVER_CPUS:] or allowed
    return ",".join(map(str, server)), ",".join(map(str, client)), len(client)


def to_us(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1.0, "ms": 1000.0, "s": 1e6}[unit]


def wrk(url, cpus, threads, connections, seconds):
    out = subprocess.run(
        ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
        check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    median = to_us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    return rps, median


def measure(binary, mode, server_cpus, client_cpus, client_threads, seconds):
    port = free_port()
    proc = subprocess.Popen(["taskset", "-c", server_cpus, binary, mode, str(port)])
    try:
        wait_listening(port, proc)
        url = f"http://127.0.0.1:{port}/health/live"
        wrk(url, client_cpus, 1, 1, 1)  # warm up
        many = wrk(url, client_cpus, min(client_threads, 4), 64, seconds)
        one = wrk(url, client_cpus, 1, 1, seconds)
        return many[0], one[1]
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.join(build, "runtime_load")
    server_cpus, client_cpus, client_threads = cpu_sets()
    print(f"server on cpus {server_cpus}, wrk on cpus {client_cpus}")
    bare_rps, bare_median = measure(binary, "bare", server_cpus, client_cpus, client_threads, seconds)
    gw_rps, gw_median = measure(binary, "gateway", server_cpus, client_cpus, client_threads, seconds)
    print(f"health_live_64c_rps      gateway {gw_rps:10.0f}  bare {bare_rps:10.0f}  ratio {gw_rps / bare_rps:.2f}")
    print(f"health_live_1c_median_us gateway {gw_median:10.1f}  bare {bare_median:10.1f}  "
          f"difference {gw_median - bare_median:+.1f}")
    out = subprocess.run(["taskset", "-c", server_cpus, binary, "bridge"], check=True, capture_output=True,
                         text=True).stdout
    figures = dict(line.split() for line in out.splitlines())
    rt, bare = float(figures["bridge_round_trip_us"]), float(figures["bare_handoff_us"])
    print(f"bridge_round_trip_us     bridge  {rt:10.1f}  bare {bare:10.1f}  ratio {rt / bare:.2f}")


if __name__ == "__main__":
    main()
