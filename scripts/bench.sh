#!/usr/bin/env bash
# Runs every benchmark binary and prints, for each Project_X / Baseline_Y
# pair in one binary, the ratio of their times (lower is better).
set -euo pipefail
build="${1:-build}"
for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  out=$("$b" --benchmark_format=csv 2>/dev/null)
  echo "$out" | python3 "$(dirname "$0")/bench_ratio.py"
done
if [ -x "$build/runtime_load" ]; then
  echo "== runtime_load"
  python3 "$(dirname "$0")/../bench/runtime_load.py" "$build"
fi
echo "== regex_detector"
python3 "$(dirname "$0")/../bench/regex_detector.py" "$build"
echo "== upload_memory"
python3 "$(dirname "$0")/../bench/upload_memory.py" "$build"
echo "== whole_answer_cpu"
python3 "$(dirname "$0")/../bench/whole_answer_cpu.py" "$build"
