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
if base:
    b = float(base[0]["real_time"])
    for r in rows:
        if r["name"].startswith("BM_Project"):
            print(f'ratio {r["name"]} / {base[0]["name"]}: {float(r["real_time"]) / b:.2f}')
