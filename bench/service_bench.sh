#!/usr/bin/env bash
# Service benchmark: the built `server` under HTTP load from wrk, on loopback.
#
#   bench/service_bench.sh            (or: make bench-service)
#
# Builds the server if needed, starts it on a free 127.0.0.1 port with
# BROWSER_POOL_SIZE=2 (override with POOL=n), warms every browser, then:
#   1. POST /api/v1/pdf/generate with a two-page invoice at concurrency 1, 4
#      and 16 (C="1 4 16"), DURATION seconds each (default 10): documents per
#      second, p50 and p95 latency, answers that were not 2xx;
#   2. GET /api/v1/pdf/barcode (Code 128 as SVG) at concurrency BARCODE_C
#      (default 64) for DURATION seconds: answers per second against the
#      target of 5000/s.
# The server is stopped on exit. Exit status 1 when any answer was not 2xx
# or failed below HTTP. Figures depend on what else runs on the machine.
#
#   COMPARE="old/server new/server" bench/service_bench.sh
#
# compares two server programs instead (for example a build without metrics
# and one with them): both run side by side, and the barcode run alternates
# between them for ROUNDS rounds (default 5), so that a change in the
# machine's load hits both alike. Prints each round, the medians and the
# ratio of the second to the first.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

POOL=${POOL:-2}
C=${C:-"1 4 16"}
DURATION=${DURATION:-10}
BARCODE_C=${BARCODE_C:-64}
BARCODE_TARGET=5000

bench_need wrk curl cmake
bench_init
bench_build server

if [ -n "${COMPARE:-}" ]; then
  read -r -a bins <<<"$COMPARE"
  [ ${#bins[@]} -eq 2 ] || { echo "COMPARE names two server programs" >&2; exit 2; }
  ROUNDS=${ROUNDS:-5}
  ports=()
  for k in 0 1; do
    SERVER_BIN=$(realpath "${bins[$k]}") bench_start_server "compare$k" "$POOL"
    ports+=("$SERVER_PORT_USED")
  done
  echo "A ${bins[0]} (port ${ports[0]}), B ${bins[1]} (port ${ports[1]}); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "GET /api/v1/pdf/barcode (code128, SVG), concurrency $BARCODE_C, ${DURATION}s per run, $ROUNDS rounds"
  printf '%-6s %12s %12s\n' round A_rps B_rps
  a_all=() b_all=()
  failed=0
  for r in $(seq 1 "$ROUNDS"); do
    got=()
    # Alternate which one goes first, so that neither always follows the other.
    order="0 1"
    [ $((r % 2)) -eq 0 ] && order="1 0"
    for k in $order; do
      url="http://127.0.0.1:${ports[$k]}/api/v1/pdf/barcode?data=QP-2025-000123&type=code128&format=svg"
      line=$(bench_wrk "$url" "$BARCODE_C" "$DURATION")
      got[$k]=$(bench_field "$line" rps)
      [ "$(bench_field "$line" non2xx)" = 0 ] && [ "$(bench_field "$line" errors)" = 0 ] || failed=1
    done
    printf '%-6s %12s %12s\n' "$r" "${got[0]}" "${got[1]}"
    a_all+=("${got[0]}")
    b_all+=("${got[1]}")
  done
  a=$(bench_median "${a_all[@]}")
  b=$(bench_median "${b_all[@]}")
  printf '%-6s %12s %12s   B/A %s\n' median "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }')"
  exit "$failed"
fi

body="$BENCH_TMP/invoice.json"
bench_invoice_body "$body"

bench_start_server service "$POOL"
base="http://127.0.0.1:$SERVER_PORT_USED"
echo "server pid $SERVER_PID on port $SERVER_PORT_USED, pool $POOL, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# Warm-up: every browser prints a few documents before anything is measured.
warm=()
for i in $(seq 1 $((POOL * 3))); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "@$body" "$base/api/v1/pdf/generate" &
  warm+=($!)
done
wait "${warm[@]}" || true

failed=0
echo
echo "POST /api/v1/pdf/generate (invoice, 2 pages), ${DURATION}s per run"
printf '%-12s %10s %10s %10s %8s %7s\n' concurrency docs/s p50_ms p95_ms non2xx errors
for c in $C; do
  line=$(bench_wrk "$base/api/v1/pdf/generate" "$c" "$DURATION" "$body")
  printf '%-12s %10s %10s %10s %8s %7s\n' "$c" "$(bench_field "$line" rps)" "$(bench_field "$line" p50_ms)" \
    "$(bench_field "$line" p95_ms)" "$(bench_field "$line" non2xx)" "$(bench_field "$line" errors)"
  [ "$(bench_field "$line" non2xx)" = 0 ] && [ "$(bench_field "$line" errors)" = 0 ] || failed=1
  # Requests cut off at the end of a run are cancelled; let the pool settle.
  bench_wait_idle "$base/health" "$POOL" 30 "$SERVER_PID" || true
done

echo
echo "GET /api/v1/pdf/barcode (code128, SVG), concurrency $BARCODE_C, ${DURATION}s"
url="$base/api/v1/pdf/barcode?data=QP-2025-000123&type=code128&format=svg"
line=$(bench_wrk "$url" "$BARCODE_C" "$DURATION")
rps=$(bench_field "$line" rps)
printf '%-12s %10s %10s %10s %8s %7s\n' answers/s p50_ms p95_ms non2xx errors target
printf '%-12s %10s %10s %10s %8s %7s\n' "$rps" "$(bench_field "$line" p50_ms)" "$(bench_field "$line" p95_ms)" \
  "$(bench_field "$line" non2xx)" "$(bench_field "$line" errors)" \
  "$(awk -v r="$rps" -v t="$BARCODE_TARGET" 'BEGIN { print (r >= t ? "met" : "missed") }')"
[ "$(bench_field "$line" non2xx)" = 0 ] && [ "$(bench_field "$line" errors)" = 0 ] || failed=1

exit "$failed"
