#!/usr/bin/env bash
# Side-by-side benchmark: the service against a hand-written peer (Node.js
# and puppeteer-core, bench/compare/peer.js), both on loopback, both printing
# with /usr/bin/chromium and the same number of warm browsers.
#
#   bench/compare/run.sh              (or: make bench-compare)
#   QUICK=1 bench/compare/run.sh      (or: make bench-compare-quick)
#   DOCS=invoice C=1 POOLS=1 ROUNDS=2 DURATION=10 bench/compare/run.sh
#
# Needs node and bench/compare/node_modules: scripts/install-bench-deps.
# Builds server and quireprint if needed and writes the documents
# (make-docs.js) when they are missing or older than their generator.
#
# Selection (environment; the defaults give the full run, well over an hour):
#   DOCS      invoice report codes table   (see make-docs.js)
#   C         1 4 16                       concurrent clients
#   POOLS     1 2                          browsers on each side
#   ROUNDS    3                            ours, theirs, ours, theirs, ...
#   DURATION  10                           seconds of each wrk run
#   TABLE_DURATION  40 (or DURATION if longer)   the same for the table
# QUICK=1 changes the defaults to the invoice and the report at 1 and 8
# clients with 2 browsers, 3 rounds of 12 s: under ten minutes in all on a
# 2-core machine (each variable still overrides it).
# Each (pool, document, concurrency) gets ROUNDS interleaved wrk runs per
# side; after every run both sides are given time to finish what the load
# left in flight. The line printed is the median over the rounds, per side,
# of docs/s, p50 and p95 latency and cpu_ms, the CPU time the side's
# browsers spent per document (user + system of every process below the
# server or node, measured from /proc, including the time spent finishing
# what the run left in flight, divided by the PDFs the side made); for the
# service also svc_ms, the CPU time of the server process alone per document
# (HTTP, JSON, sanitizing, templates, the DevTools messages both ways), and
# svc%, svc_ms as a share of cpu_ms (the server's cost next to the browsers'
# work it drives; unlike a share of latency it does not grow as latency
# falls); for the peer own_ms, node's own CPU time per document; then the
# ratios ours/theirs of docs/s and theirs/ours of cpu_ms (above 1: the
# service is ahead). On a busy machine cpu_ms is the steadier figure.
# Non-2xx answers and failed requests are counted; exit
# status 1 when there were any. The machine is shared: read the ratios, not
# the absolute figures.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
HERE="$BENCH_ROOT/bench/compare"

if [ "${QUICK:-0}" = 1 ]; then
  DOCS=${DOCS:-"invoice report"}
  C=${C:-"1 8"}
  POOLS=${POOLS:-2}
  ROUNDS=${ROUNDS:-3}
  DURATION=${DURATION:-12}
fi
DOCS=${DOCS:-"invoice report codes table"}
C=${C:-"1 4 16"}
POOLS=${POOLS:-"1 2"}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
TABLE_DURATION=${TABLE_DURATION:-$((DURATION > 40 ? DURATION : 40))}

bench_need wrk curl cmake node
if [ ! -d "$HERE/node_modules/puppeteer-core" ]; then
  echo "bench/compare/node_modules is missing: run scripts/install-bench-deps" >&2
  exit 1
fi
bench_init
bench_build server quireprint

for doc in $DOCS; do
  if [ ! -f "$HERE/docs/$doc.json" ] || [ "$HERE/make-docs.js" -nt "$HERE/docs/$doc.json" ] ||
    [ "$BUILD_DIR/quireprint" -nt "$HERE/docs/$doc.json" ]; then
    echo "writing the documents (make-docs.js)"
    node "$HERE/make-docs.js" "$BUILD_DIR/quireprint"
    break
  fi
done
for doc in $DOCS; do
  [ -f "$HERE/docs/$doc.json" ] || { echo "unknown document: $doc" >&2; exit 1; }
done

# The table document takes seconds per copy: its runs last long enough to
# finish several.
duration() { [ "$1" = table ] && echo "$TABLE_DURATION" || echo "$DURATION"; }
ours_path() { [ "$1" = table ] && echo /api/v1/pdf/table/data || echo /api/v1/pdf/generate; }
peer_path() { [ "$1" = table ] && echo /table || echo /pdf; }

start_peer() {
  local pool=$1 dir="$BENCH_TMP/peer-$1"
  mkdir -p "$dir"
  PEER_PORT_USED=$(bench_free_port)
  (cd "$dir" && exec env TMPDIR="$dir" PEER_PORT="$PEER_PORT_USED" PEER_BROWSERS="$pool" \
    CHROMIUM_PATH="$CHROMIUM" node "$HERE/peer.js" 2>"$dir/peer.log") &
  PEER_PID=$!
  BENCH_PIDS+=("$PEER_PID")
  bench_wait_idle "http://127.0.0.1:$PEER_PORT_USED/health" "$pool" 60 "$PEER_PID" || {
    echo "peer did not start; its log:" >&2
    tail -20 "$dir/peer.log" >&2
    exit 1
  }
}

# PDFs a side has made so far, counted by the side itself: documents that
# the end of a wrk run cut off still count when they were finished (the
# peer finishes them; the service cancels them). The service's count is its
# POST requests answered with 200, which covers the table documents too.
printed() {
  if [ "$1" = ours ]; then
    grep -c 'Request handled .*method=POST .*status=200' "$OURS_LOG" || true
  else
    curl -s --max-time 5 "$theirs/health" | sed -n 's/.*"printed":\([0-9]*\).*/\1/p'
  fi
}

# POSTs each document a few times per browser, to both sides, before any
# measurement; a failure here stops the run.
warm() {
  local url=$1 body=$2 n=$3 i code
  for i in $(seq 1 "$n"); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 120 -X POST -H 'Content-Type: application/json' \
      --data-binary "@$body" "$url")
    [ "$code" = 200 ] || { echo "warm-up of $url answered $code" >&2; exit 1; }
  done
}

failed=0
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); chromium: $("$CHROMIUM" --version 2>/dev/null | head -1)"
echo "rounds $ROUNDS x ${DURATION}s per side; figures are medians over the rounds"
row='%-8s %4s %3s | %7s %8s %8s %7s %6s %5s | %8s %8s %8s %7s %6s | %7s %7s\n'
printf "\n$row" document pool c 'ours/s' p50_ms p95_ms cpu_ms svc_ms 'svc%' 'theirs/s' p50_ms p95_ms cpu_ms own_ms 'docs/s' 'cpu'
printf "$row" '' '' '' '' '' '' '' '' '' '' '' '' '' '' 'ours/th' 'th/ours'

for pool in $POOLS; do
  bench_start_server "ours-$pool" "$pool"
  OURS_PID=$SERVER_PID OURS_LOG=$SERVER_LOG
  ours="http://127.0.0.1:$SERVER_PORT_USED"
  start_peer "$pool"
  theirs="http://127.0.0.1:$PEER_PORT_USED"
  for doc in $DOCS; do
    warm "$ours$(ours_path "$doc")" "$HERE/docs/$doc.json" $((pool * 2))
    warm "$theirs$(peer_path "$doc")" "$HERE/docs/$doc.peer.json" $((pool * 2))
  done

  for doc in $DOCS; do
    for c in $C; do
      o_rps=() o_p50=() o_p95=() o_cpu=() o_svc=() t_rps=() t_p50=() t_p95=() t_cpu=() t_own=()
      for r in $(seq 1 "$ROUNDS"); do
        for side in ours theirs; do
          if [ "$side" = ours ]; then
            url="$ours$(ours_path "$doc")" body="$HERE/docs/$doc.json" pid=$OURS_PID health="$ours/health"
          else
            url="$theirs$(peer_path "$doc")" body="$HERE/docs/$doc.peer.json" pid=$PEER_PID health="$theirs/health"
          fi
          cpu0=$(bench_tree_cpu_ms "$pid") own0=$(bench_own_cpu_ms "$pid") done0=$(printed "$side")
          line=$(bench_wrk "$url" "$c" "$(duration "$doc")" "$body")
          bench_wait_idle "$health" "$pool" 120 "$pid" || true
          # The browsers' share: the whole tree less the server's (node's)
          # own time; browsers that ended count in the tree through the
          # times of the process that waited for them.
          n=$(($(printed "$side") - done0))
          own=$(awk -v a="$own0" -v b="$(bench_own_cpu_ms "$pid")" -v n="$n" \
            'BEGIN { if (n > 0) printf "%.1f", (b - a) / n; else print 0 }')
          cpu=$(awk -v a="$cpu0" -v b="$(bench_tree_cpu_ms "$pid")" -v o="$own" -v n="$n" \
            'BEGIN { if (n > 0) printf "%.0f", (b - a) / n - o; else print 0 }')
          if [ "$side" = ours ]; then
            o_rps+=("$(bench_field "$line" rps)") o_p50+=("$(bench_field "$line" p50_ms)")
            o_p95+=("$(bench_field "$line" p95_ms)") o_cpu+=("$cpu") o_svc+=("$own")
          else
            t_rps+=("$(bench_field "$line" rps)") t_p50+=("$(bench_field "$line" p50_ms)")
            t_p95+=("$(bench_field "$line" p95_ms)") t_cpu+=("$cpu") t_own+=("$own")
          fi
          bad=$(($(bench_field "$line" non2xx) + $(bench_field "$line" errors)))
          if [ "$bad" -gt 0 ]; then
            echo "  $side $doc pool $pool c $c round $r: $(bench_field "$line" non2xx) non-2xx, $(bench_field "$line" errors) failed" >&2
            failed=1
          fi
        done
      done
      o=$(bench_median "${o_rps[@]}") t=$(bench_median "${t_rps[@]}")
      oc=$(bench_median "${o_cpu[@]}") tc=$(bench_median "${t_cpu[@]}")
      osvc=$(bench_median "${o_svc[@]}")
      printf "$row" "$doc" "$pool" "$c" \
        "$o" "$(bench_median "${o_p50[@]}")" "$(bench_median "${o_p95[@]}")" "$oc" "$osvc" \
        "$(awk -v s="$osvc" -v c="$oc" 'BEGIN { if (c > 0) printf "%.1f", 100 * s / c; else print "-" }')" \
        "$t" "$(bench_median "${t_p50[@]}")" "$(bench_median "${t_p95[@]}")" "$tc" "$(bench_median "${t_own[@]}")" \
        "$(awk -v o="$o" -v t="$t" 'BEGIN { if (t > 0) printf "%.2f", o / t; else print "-" }')" \
        "$(awk -v o="$oc" -v t="$tc" 'BEGIN { if (o > 0) printf "%.2f", t / o; else print "-" }')"
    done
  done
  bench_stop "$OURS_PID"
  bench_stop "$PEER_PID"
done
echo "took $SECONDS s in all"
exit "$failed"
