#!/usr/bin/env python3
"""The first token of many streams starting at once, build against build.

Runs the road benchmark's burst leg alone: the mock provider (`road_mock`,
answering at once), the gateway under the trivial control plane
(`road/gateway_host.py`) and the load client (`road_client`: every
connection opened first, one streamed chat answer each, all sent at once),
pinned apart on 127.0.0.1. With two builds it alternates them, run after
run (A B, B A, A B, ...), so that a machine whose load drifts weighs on both
alike; the mock and the client are the first build's in every run, so that
only the gateway differs. Prints each run's median (p50) and spread (p90,
p99, max) of the time to first token in milliseconds, then each build's
median of medians and the range of its medians, and, run against run, how
often the first was the slower (with a sign test's chance of that count
between two equal builds).

usage: first_token_pairs.py BUILD_DIR [OTHER_BUILD_DIR] [--pairs N] [--streams N]
"""
import argparse
import contextlib
import math
import os
import resource
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "road"))
from run import Load, cpu_layout, free_port, pinned  # noqa: E402

ROAD = os.path.join(HERE, "road")


def burst(tools, build, streams, cpus):
    """One burst of `streams` streams through the gateway of `build`: the
    client's figures."""
    target_cpus, mock_cpus, client_cpus = cpus
    mock_port, port = free_port(), free_port()
    mock = [os.path.join(tools, "road_mock"), "--port", str(mock_port), "--threads", str(len(mock_cpus)),
            "--chunks", "64", "--gap-us", "0"]
    host = [sys.executable, os.path.join(ROAD, "gateway_host.py"), build, str(port), str(mock_port)]
    with contextlib.ExitStack() as stack:
        stack.enter_context(pinned(mock, mock_cpus, mock_port, "road_mock"))
        log = stack.enter_context(open(os.devnull, "w"))
        stack.enter_context(pinned(host, target_cpus, port, "gateway", stdout=log, stderr=log))
        figures = Load(tools, client_cpus, port, "chat", True, streams, 1.0, 0.0, requests=1).start().finish()
    if figures.get("failed") or figures.get("unfinished") or not figures.get("ttft_us_count"):
        raise SystemExit(f"{build}: {figures}")
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--pairs", type=int, default=6, help="runs of each build")
    ap.add_argument("--streams", type=int, default=1000)
    opts = ap.parse_args()
    if not 1 <= len(opts.builds) <= 2:
        raise SystemExit("one build, or two to compare")
    if not (1 <= opts.pairs <= 50 and 1 <= opts.streams <= 4000):
        raise SystemExit("--pairs in [1, 50], --streams in [1, 4000]")
    builds = [os.path.abspath(b) for b in opts.builds]
    # Each stream takes a client socket, a gateway socket and an upstream one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    cpus = cpu_layout()
    medians = {b: [] for b in builds}
    for i in range(opts.pairs):
        order = builds if i % 2 == 0 else builds[::-1]
        for build in order:
            f = burst(builds[0], build, opts.streams, cpus)
            medians[build].append(f["ttft_us_p50"] / 1000)
            print(f"run {i + 1} {'AB'[builds.index(build)]}: first token of {opts.streams} streams "
                  f"p50 {f['ttft_us_p50'] / 1000:.0f} ms  p90 {f['ttft_us_p90'] / 1000:.0f}  "
                  f"p99 {f['ttft_us_p99'] / 1000:.0f}  max {f['ttft_us_max'] / 1000:.0f}", flush=True)
    for name, build in zip("AB", builds):
        m = medians[build]
        print(f"{name} {build}: median of p50s {statistics.median(m):.0f} ms (p50s {min(m):.0f}-{max(m):.0f} ms "
              f"over {len(m)} runs)")
    if len(builds) == 2:
        a, b = (statistics.median(medians[x]) for x in builds)
        print(f"A/B {a / b:.2f}")
        # Run against run, each pair under the same drift of the machine:
        # how often A was the slower, and how likely so lopsided a count
        # would be were the two builds the same (two-sided sign test).
        ratios = [x / y for x, y in zip(medians[builds[0]], medians[builds[1]])]
        slower = sum(r > 1 for r in ratios)
        print(f"pairs: A/B median {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}); "
              f"A slower in {slower} of {len(ratios)}, sign test p {sign_test(slower, len(ratios)):.2f}")


def sign_test(k, n):
    """Two-sided: the chance of a count at least as far from n/2 as `k`
    among `n` fair coin tosses."""
    far = abs(k - n / 2)
    return min(1.0, sum(math.comb(n, i) for i in range(n + 1) if abs(i - n / 2) >= far) / 2 ** n)


if __name__ == "__main__":
    main()
