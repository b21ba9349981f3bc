#!/usr/bin/env bash
# Runs each libFuzzer harness of a fuzz build for a set time. A harness that
# finds a fault (libFuzzer exits non-zero and leaves the input under
# <build>/findings/<harness>/) is reported and the others still run; the
# script then exits non-zero, naming every harness that found one. Inputs
# that reach new code are kept in <build>/corpus/<harness>, beside the
# checked-in seeds; every run's execution count is appended to
# <build>/executions.log.
#   run.sh BUILD_DIR SECONDS [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
seconds=$2
shift 2
fuzz=tests/fuzz
if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for exe in "$build"/tests/fuzz/fuzz_*; do harnesses+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi
found=()
for name in "${harnesses[@]}"; do
  exe="$build/tests/fuzz/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "fuzz: no harness $name in $build" >&2
    found+=("$name")
    continue
  fi
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  options=()
  if [ -f "$fuzz/$name.options" ]; then read -r -a options < "$fuzz/$name.options"; fi
  seeds=()
  for d in "$fuzz/corpus/$name" "$fuzz/regressions/$name"; do [ -d "$d" ] && seeds+=("$d"); done
  echo "fuzz: $name for ${seconds}s"
  log="$build/findings/$name.log"
  status=0
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "${options[@]}" "$work" "${seeds[@]}" > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$(date -u +%FT%TZ) $name ${runs:-0}" >> "$build/executions.log"
  echo "fuzz: $name ran ${runs:-?} inputs"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $name found a fault; the input is in $findings/" >&2
    found+=("$name")
  fi
done
if [ ${#found[@]} -gt 0 ]; then
  echo "fuzz: faults found by ${found[*]}" >&2
  exit 1
fi
