#!/usr/bin/env bash
# Runs a command while every usable processor is kept busy, as a CI runner
# shared with other jobs is: HOGS busy loops per processor (default 1), at
# the command's own priority (a neighbour on a shared runner is not niced
# below us), stopped when the command ends, however it ends. The command's
# exit status is the script's.
#   busy.sh COMMAND [ARGUMENTS...]      e.g. scripts/busy.sh make test
#   HOGS=2 busy.sh COMMAND...           two busy loops per processor
# Under `taskset -c 0,1 scripts/busy.sh ...` the loops and the command
# share those two processors.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
per_processor=${HOGS:-1}
hogs=$(($(nproc) * per_processor))
pids=()
stop() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  pids=()
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
for ((i = 0; i < hogs; i++)); do
  # A loop in a shell of its own: no fork per turn, no input or output.
  bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
  pids+=($!)
done
echo "busy.sh: $hogs busy loops on $(nproc) processors" >&2
"$@"
