#!/usr/bin/env python3
"""Processor time of large whole chat answers in the gateway as it is, beside
the same answers in the same gateway with every heap trim a no-op (the
preloaded `no_trim` library of the build: what giving the copies' pages back
costs), and in a gateway whose host maps every block of 1 MiB or more afresh
(glibc's mapping threshold held at 1 MiB from the start, through
GLIBC_TUNABLES, as a module that set it for the whole process would have
it): the gateway leaves the allocator as its host set it up, and gives its
copies' pages back by trimming the heaps, paced, as they are let go.

Two loads: for each size, one client asks a pass-through gateway for COUNT
whole answers of that size one after another; and a steady load of COUNT
answers of 2 to 5 MB asked sixteen at a time. The provider streams each in
64 KiB deltas (after one answer to warm up). Prints, per load and gateway,
the gateway process's processor time (user and system, from /proc) and
minor page faults per answer, and its peak resident memory over idle; then
the ratios of the others' figures to the gateway's own.

The gateways run in processes of their own, pinned with taskset to the
first two allowed processors, one after the other, each in turn ROUNDS
times so that a loaded machine disturbs all alike.

usage: whole_answer_cpu.py BUILD_DIR [SIZES_MB [COUNT [ROUNDS]]]
       (defaults: "10,30", 8, 3)
"""

import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAPPED_AFRESH = "glibc.malloc.mmap_threshold=1048576"


def main() -> None:
    if not 2 <= len(sys.argv) <= 5:
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    from pinned_gateway import no_trim_library
    from test_whole_answer_memory import answers_cpu, steady_sizes

    sizes = [int(float(mb) * 1e6) for mb in (sys.argv[2] if len(sys.argv) > 2 else "10,30").split(",")]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    gateways = {"as it is": None, "trimming off": {"LD_PRELOAD": no_trim_library()},
                "mapped afresh": {"GLIBC_TUNABLES": MAPPED_AFRESH}}
    loads = [(f"{size / 1e6:.0f}MB", [size] * count, 1) for size in sizes]
    loads.append(("2-5MB x16", steady_sizes(count), 16))
    print(f"{'load':>9}  {'gateway':<14}{'ms/answer':>10}{'faults/answer':>15}{'peak MiB':>10}")
    for name, load, clients in loads:
        runs: dict[str, list[tuple[float, float, float]]] = {gateway: [] for gateway in gateways}
        for _ in range(rounds):
            for gateway, environment in gateways.items():
                runs[gateway].append(answers_cpu(load, clients, environment))
        medians = {gateway: [statistics.median(r[i] for r in rs) for i in range(3)] for gateway, rs in runs.items()}
        for gateway, (cpu, faults, peak) in medians.items():
            print(f"{name:>9}  {gateway:<14}{cpu * 1000:>10.0f}{faults:>15.0f}{peak:>10.0f}", flush=True)
        own = medians["as it is"]
        for gateway in ("trimming off", "mapped afresh"):
            other = medians[gateway]
            print(f"{name:>9}  as it is / {gateway}: processor time {own[0] / other[0]:.3f}x, "
                  f"faults {own[1] / other[1]:.2f}x, peak {own[2] / max(other[2], 1):.2f}x", flush=True)


if __name__ == "__main__":
    main()
