#!/usr/bin/env python3
"""Short innocent guarded answers beside a crowd of long ones, crafted or cheap.

The gateway (its output plan checking every answer with one rule,
`(?:a|b)*a(?:a|b){20}c`, through `serve` as the tests run it) runs in a
process of its own pinned to two processors; the clients run here, pinned
to two others. Thirty-two crowd clients loop on 200 KB answers, either
random `a`/`b` (crafted: the rule builds a state per byte) or a run of `x`
(cheap), while two clients ask for 300-byte innocent answers of the same
plan for a while. Prints the innocent answers' latency alone and beside
each crowd (p50, p90, p99): beside crafted answers it should stay within a
few times what it is beside cheap ones.

With `--short`, the crowd's answers are 16,000 bytes (scanned with the
short answers' shares of the scans' pool) under `a[^!]*!|a`: a run of `a`
(crafted: each search reads to the answer's end) or of `x` (cheap).

usage: guarded_beside_crafted.py BUILD_DIR [--crowd N] [--seconds S] [--short]
"""
import argparse
import http.client
import json
import os
import random
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "py")
RULE = r"(?:a|b)*a(?:a|b){20}c"
SHORT_RULE = r"a[^!]*!|a"
SHORT_BYTES = 16_000
INNOCENT = "an apple a day, and a banana at the lake. " * 7
KEY = "sk-test"


def serve(build: str, crowd: str, short: bool) -> None:
    """The gateway leg: prints its base URL, then serves until killed."""
    sys.path.insert(0, TESTS)
    os.environ["GATEWAY_BUILD_DIR"] = build
    import conftest  # noqa: F401  (puts the build's module on the path)
    import tes_gateway_native as native
    from test_regex_detector import guarded_gateway, spec

    if short:
        text = ("x" if crowd == "cheap" else "a") * SHORT_BYTES
    else:
        text = "x" * 200 * 1024 if crowd == "cheap" else "".join(random.Random(11).choices("ab", k=200 * 1024))
    detector = native.RegexDetector(spec([SHORT_RULE if short else RULE], "#"))
    with guarded_gateway(detector, text, INNOCENT, 60_000) as ask:
        gateway = next(c.cell_contents for c in ask.__closure__ if hasattr(c.cell_contents, "base_url"))
        print(gateway.base_url, flush=True)
        while True:
            time.sleep(3600)


def ask(url: urllib.parse.ParseResult, model: str) -> int:
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
    try:
        conn.request("POST", "/v1/chat/completions",
                     json.dumps({"model": model, "messages": [{"role": "user", "content": "hi"}]}),
                     {"authorization": f"Bearer {KEY}", "content-type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        return answer.status
    finally:
        conn.close()


def timed(url, model: str) -> float:
    began = time.monotonic()
    status = ask(url, model)
    if status != 200:
        raise SystemExit(f"an innocent answer was refused: {status}")
    return time.monotonic() - began


def figures(times: list[float]) -> str:
    times = sorted(times)
    at = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    return f"p50 {at(0.5):.0f} ms  p90 {at(0.9):.0f}  p99 {at(0.99):.0f}  ({len(times)} answers)"


def measure(build: str, crowd: str, clients: int, seconds: float, cpus: list[int], short: bool) -> None:
    gateway_cpus, client_cpus = cpus[:2], cpus[2:4]
    leg = subprocess.Popen(["taskset", "-c", ",".join(map(str, gateway_cpus)), sys.executable, __file__, build,
                            "--serve", crowd] + (["--short"] if short else []),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = urllib.parse.urlparse(leg.stdout.readline().strip())
        if not url.port:
            raise SystemExit("the gateway did not start")
        os.sched_setaffinity(0, client_cpus)
        alone = [timed(url, "innocent") for _ in range(10)]
        stop = threading.Event()

        def crowd_client():
            while not stop.is_set():
                ask(url, "crafted")

        crowd_threads = [threading.Thread(target=crowd_client) for _ in range(clients)]
        for t in crowd_threads:
            t.start()
        time.sleep(2)
        beside: list[float] = []

        def innocent_client():
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                beside.append(timed(url, "innocent"))

        innocent_threads = [threading.Thread(target=innocent_client) for _ in range(2)]
        for t in innocent_threads:
            t.start()
        for t in innocent_threads:
            t.join()
        stop.set()
        for t in crowd_threads:
            t.join()
        print(f"{crowd:>7} crowd of {clients}: innocent alone {figures(alone)}; beside {figures(beside)}", flush=True)
    finally:
        leg.kill()
        leg.wait()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--serve", choices=["cheap", "crafted"], help=argparse.SUPPRESS)
    ap.add_argument("--crowd", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--short", action="store_true", help="16,000-byte crowd answers under a[^!]*!|a")
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    if opts.serve:
        serve(build, opts.serve, opts.short)
        return
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        raise SystemExit("needs four processors: two for the gateway, two for the clients")
    for crowd in ("cheap", "crafted"):
        measure(build, crowd, opts.crowd, opts.seconds, cpus, opts.short)


if __name__ == "__main__":
    main()
