"""Reads Google Benchmark CSV on stdin; prints each row and the ratio of every
BM_Project_* time to the BM_Baseline_* time of the same binary."""
import csv
import sys

rows = []
reader = csv.reader(line for line in sys.stdin if not line.startswith("20"))
header = None
for r in reader:
    if not r:
        continue
    if r[0] == "name":
        header = r
        continue
    if header:
        rows.append(dict(zip(header, r)))

base = [r for r in rows if r["name"].startswith("BM_Baseline")]
for r in rows:
    print(f'{r["name"]:50s} {float(r["real_time"]):12.1f} {r["time_unit"]}')


def baseline_of(name: str) -> dict:
    """The baseline a project row is measured against: the one named as its
    first words ("BM_Project_StoredStream_X" against "BM_Baseline_StoredStream"),
    else the binary's first."""
    words = name[len("BM_Project_"):]
    for b in base:
        stem = b["name"][len("BM_Baseline_"):]
        if words.startswith(stem + "_"):
            return b
    return base[0]


if base:
    for r in rows:
        if r["name"].startswith("BM_Project"):
            b = baseline_of(r["name"])
            print(f'ratio {r["name"]} / {b["name"]}: {float(r["real_time"]) / float(b["real_time"]):.2f}')
