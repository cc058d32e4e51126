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
