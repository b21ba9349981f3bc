#!/usr/bin/env bash
# Load test of a running gateway (run by hand, not by `make test`).
#
#   make run &            # or any host serving on the address below
#   bench/load.sh [http://127.0.0.1:8080] [seconds] [connections]
#
# Drives two endpoints: /health/live (answered by the data plane alone) and
# /metrics.json (answered through the control-plane bridge), with wrk over
# HTTP/1.1 and h2load over cleartext HTTP/2, and prints requests per second
# and latency percentiles for each.
set -euo pipefail
base="${1:-http://127.0.0.1:8080}"
seconds="${2:-10}"
connections="${3:-32}"
threads="$(nproc)"
[ "$threads" -gt 4 ] && threads=4

for tool in wrk h2load; do
  command -v "$tool" >/dev/null || { echo "load: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
curl -fsS "$base/health/live" >/dev/null || { echo "load: nothing answers at $base" >&2; exit 1; }

for path in /health/live /metrics.json; do
  echo "== HTTP/1.1 $path ($connections connections, ${seconds}s)"
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$base$path" |
    awk '/Requests\/sec/ {print "  requests/s: " $2}
         /^ +50%/ {print "  p50: " $2} /^ +75%/ {print "  p75: " $2}
         /^ +90%/ {print "  p90: " $2} /^ +99%/ {print "  p99: " $2}
         /Non-2xx/ {print "  non-2xx responses: " $4}'
  echo "== HTTP/2 $path ($connections connections, 10 streams each, ${seconds}s)"
  h2load -t "$threads" -c "$connections" -m 10 -D "$seconds" "$base$path" 2>/dev/null |
    awk '/^finished in/ {print "  requests/s: " $4}
         /^requests:/ {print "  " $0}
         /^time for request:/ {print "  latency min/max/mean/sd: " $4 " " $5 " " $6 " " $7}'
  # h2load reports no percentiles; a short run with per-request timings
  # gives them.
  tmp="$(mktemp)"
  h2load -t 1 -c "$connections" -m 10 -n 20000 --log-file="$tmp" "$base$path" >/dev/null 2>&1 || true
  if [ -s "$tmp" ]; then
    sort -n -k3 "$tmp" | awk '{d[NR]=$3} END {
      if (NR) printf "  p50: %.2fms  p90: %.2fms  p99: %.2fms\n", d[int(NR*0.5)]/1000, d[int(NR*0.9)]/1000, d[int(NR*0.99)]/1000 }'
  fi
  rm -f "$tmp"
done
