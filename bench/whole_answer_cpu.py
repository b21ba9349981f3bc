#!/usr/bin/env python3
"""Processor time of large whole chat answers, beside the same answers in a
gateway whose host maps every block of 1 MiB or more afresh (glibc's mapping
threshold held at 1 MiB from the start, through GLIBC_TUNABLES, as a module
that set it for the whole process would have it): the gateway leaves the
allocator as its host set it up, and gives its copies' pages back by
trimming the heaps as they are let go.

For each size, one client asks a pass-through gateway for COUNT whole
answers of that size one after another (after one to warm up); the provider
streams each in 64 KiB deltas. Prints, per size and allocator, the gateway
process's processor time (user and system, from /proc) and minor page
faults per answer, and its peak resident memory over idle; then the ratio
of the mapped-afresh figures to the gateway's own.

The gateways run in processes of their own, pinned with taskset to the
first two allowed processors, one after the other, each pair in turn
ROUNDS times so that a loaded machine disturbs both alike.

usage: whole_answer_cpu.py BUILD_DIR [SIZES_MB [COUNT [ROUNDS]]]
       (defaults: "10,30", 8, 3)
"""

import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAPPED_AFRESH = "glibc.malloc.mmap_threshold=1048576"


def process_figures(pid: int) -> tuple[float, int]:
    """Processor seconds and minor faults of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[7])


def measure(size: int, count: int, tunables: str | None) -> tuple[float, float, float]:
    """Processor seconds and faults per answer, and the peak MiB over idle."""
    from fake_providers import FakeProvider, Reply
    from gateway_harness import rung
    from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib
    from test_whole_answer_memory import answer_in_deltas, ask

    saved = os.environ.pop("GLIBC_TUNABLES", None)
    if tunables is not None:
        os.environ["GLIBC_TUNABLES"] = tunables
    try:
        with FakeProvider(keep_bodies=False) as provider:
            url = provider.script("/v1/chat/completions", Reply(sse=answer_in_deltas(size)))
            with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                                request_timeout_seconds=240) as (port, pid):
                ask(port)
                idle = reset_peak(pid)
                cpu0, faults0 = process_figures(pid)
                for _ in range(count):
                    status, _, _ = ask(port)
                    if status != 200:
                        raise SystemExit(f"an answer of {size} bytes failed with {status}")
                cpu1, faults1 = process_figures(pid)
                peak = resident_kib(pid)["VmHWM"] * 1024 - idle
    finally:
        os.environ.pop("GLIBC_TUNABLES", None)
        if saved is not None:
            os.environ["GLIBC_TUNABLES"] = saved
    return (cpu1 - cpu0) / count, (faults1 - faults0) / count, peak / (1 << 20)


def main() -> None:
    if not 2 <= len(sys.argv) <= 5:
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    sizes = [int(float(mb) * 1e6) for mb in (sys.argv[2] if len(sys.argv) > 2 else "10,30").split(",")]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    print(f"{'answer':>8}  {'allocator':<16}{'ms/answer':>10}{'faults/answer':>15}{'peak MiB':>10}")
    for size in sizes:
        runs: dict[str, list[tuple[float, float, float]]] = {"as the host has": [], "mapped afresh": []}
        for _ in range(rounds):
            runs["as the host has"].append(measure(size, count, None))
            runs["mapped afresh"].append(measure(size, count, MAPPED_AFRESH))
        medians = {name: [statistics.median(r[i] for r in rs) for i in range(3)] for name, rs in runs.items()}
        for name, (cpu, faults, peak) in medians.items():
            print(f"{size / 1e6:>6.0f}MB  {name:<16}{cpu * 1000:>10.0f}{faults:>15.0f}{peak:>10.0f}", flush=True)
        own, afresh = medians["as the host has"], medians["mapped afresh"]
        print(f"{size / 1e6:>6.0f}MB  mapped afresh / as the host has: processor time {afresh[0] / own[0]:.2f}x, "
              f"faults {afresh[1] / own[1]:.2f}x", flush=True)


if __name__ == "__main__":
    main()
