#!/usr/bin/env bash
# Runs a GoogleTest program as SHARDS processes at once (its own sharding),
# so that the tests that wait on timers wait side by side; prints a failing
# shard's whole output, and each shard's summary.
#   gtest_shards.sh PROGRAM SHARDS [gtest arguments...]
set -uo pipefail
program=$1
shards=$2
shift 2
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$program" "$@" >"$logs/$i" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "--- shard $i of $shards failed:"
    cat "$logs/$i"
  fi
done
passed=$(cat "$logs"/* | grep -c '^\[       OK \]')
broken=$(cat "$logs"/* | grep -c '^\[  FAILED  \] .*(')
echo "$(basename "$program"): $passed passed, $broken failed"
# A program that ran no test has not passed.
if [ "$passed" -eq 0 ]; then
  echo "$(basename "$program"): no test ran"
  failed=1
fi
exit $failed
