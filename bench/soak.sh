#!/usr/bin/env bash
# Soak: many documents through one server, then a look at what it kept.
#
#   bench/soak.sh                     (or: make soak)
#   SOAK_DOCS=300 SOAK_EARLY=50 SOAK_FIRST=100 SOAK_LATE=300 SOAK_FURTHER=50 bench/soak.sh   (quick)
#
# Builds the server if needed and starts it on a free 127.0.0.1 port with
# BROWSER_POOL_SIZE=2. Sends SOAK_DOCS documents (default 5000) at
# concurrency 8 (SOAK_C), turn by turn an invoice and a page of inline codes
# to /api/v1/pdf/generate and a 50-row table to /api/v1/pdf/table/data, then
# SOAK_FURTHER more (default 1000). Every batch is bounded in count and time
# (curl --max-time per document), so the run ends by itself.
#
# Reported at start (after a short warm-up), after SOAK_EARLY (default 200),
# SOAK_FIRST (default 1000) and SOAK_LATE (default 2000) documents, at the
# end and after the further ones: the server's VmRSS and open descriptors,
# the browsers' resident memory (all their processes, for information), the
# browsers' proportional memory (PSS from smaps_rollup, summed over each
# browser's process tree: in all, and per browser) and the pages open in
# each browser (DevTools /json/list of the port in each profile's
# DevToolsActivePort). Each browser keeps one blank page open for its
# window, besides the page it prepares for its next document. PSS divides a
# shared page among every process that maps it, those of other programs'
# Chromium included: on a machine where others run browsers it moves with
# them, so read the PSS bound on a quiet machine.
#
# Exit status 1 when a bound is broken:
#   - any answer other than 200;
#   - descriptors: more than FD_SLACK (8) above the start at any later point;
#   - server VmRSS: more than RSS_GROWTH_MB (8) above the SOAK_FIRST
#     checkpoint at the end, more than RSS_FURTHER_MB (4) above the end after
#     the further documents, or RSS_LIMIT_MB (50) or more after them;
#   - browsers' PSS after SOAK_LATE documents more than PSS_GROWTH_PCT (10)
#     per cent above its value after SOAK_EARLY;
#   - more than one page open in a browser once the server is idle (one page
#     prepared ahead per idle browser), or a browser missing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

POOL=2
SOAK_DOCS=${SOAK_DOCS:-5000}
SOAK_EARLY=${SOAK_EARLY:-200}
SOAK_FIRST=${SOAK_FIRST:-1000}
SOAK_LATE=${SOAK_LATE:-2000}
SOAK_FURTHER=${SOAK_FURTHER:-1000}
SOAK_C=${SOAK_C:-8}
FD_SLACK=${FD_SLACK:-8}
RSS_GROWTH_MB=${RSS_GROWTH_MB:-8}
RSS_FURTHER_MB=${RSS_FURTHER_MB:-4}
RSS_LIMIT_MB=${RSS_LIMIT_MB:-50}
PSS_GROWTH_PCT=${PSS_GROWTH_PCT:-10}

for n in SOAK_EARLY SOAK_FIRST SOAK_LATE; do
  if ! [ "${!n}" -ge 1 ] 2>/dev/null || [ "${!n}" -gt "$SOAK_DOCS" ]; then
    echo "$n=${!n}: must be a count from 1 to SOAK_DOCS ($SOAK_DOCS)" >&2
    exit 2
  fi
done
if [ "$SOAK_EARLY" -ge "$SOAK_LATE" ]; then
  echo "SOAK_EARLY ($SOAK_EARLY) must be below SOAK_LATE ($SOAK_LATE)" >&2
  exit 2
fi

bench_need curl cmake
bench_init
bench_build server

bench_invoice_body "$BENCH_TMP/invoice.json"
{
  printf '{"html":"<h1>Labels</h1>'
  for i in $(seq 1 5); do
    printf '<p>Parcel %d <qr-code width=\\"2cm\\">https://example.com/p/%d</qr-code>' "$i" "$i"
    printf ' <bar-code type=\\"code128\\">QP-%06d</bar-code></p>' "$i"
  done
  printf '"}\n'
} >"$BENCH_TMP/codes.json"
{
  printf '{"columns":[{"key":"id","label":"ID"},{"key":"item","label":"Item"},'
  printf '{"key":"date","label":"Date","format":"date"},{"key":"amount","label":"Amount","align":"right","format":"currency"}],'
  printf '"rows":['
  for i in $(seq 1 50); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"id":"A-%05d","item":"Article %d","date":"2025-03-%02d","amount":%d.25}' "$i" "$i" $((i % 28 + 1)) $((i * 17))
  done
  printf '],"table_style":{"striped":true}}\n'
} >"$BENCH_TMP/table.json"

bench_start_server soak "$POOL"
base="http://127.0.0.1:$SERVER_PORT_USED"
echo "server pid $SERVER_PID on port $SERVER_PORT_USED, pool $POOL, concurrency $SOAK_C," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# send N: N documents through curl's parallel mode; prints nothing, appends
# one status code per document to $BENCH_TMP/codes.
sent=0
send() {
  local n=$1 cfg="$BENCH_TMP/batch.cfg" i kind
  : >"$cfg"
  for i in $(seq 1 "$n"); do
    kind=$(((sent + i) % 3))
    case $kind in
      0) echo "url = \"$base/api/v1/pdf/generate\""; echo "data-binary = \"@$BENCH_TMP/invoice.json\"" ;;
      1) echo "url = \"$base/api/v1/pdf/generate\""; echo "data-binary = \"@$BENCH_TMP/codes.json\"" ;;
      2) echo "url = \"$base/api/v1/pdf/table/data\""; echo "data-binary = \"@$BENCH_TMP/table.json\"" ;;
    esac >>"$cfg"
    printf 'header = "Content-Type: application/json"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nmax-time = 120\n' >>"$cfg"
    # "next" only between documents: an empty last one would be an error
    # that aborts the documents still in flight.
    if [ "$i" -lt "$n" ]; then echo next >>"$cfg"; fi
  done
  curl --no-progress-meter --parallel --parallel-max "$SOAK_C" -K "$cfg" >>"$BENCH_TMP/codes" 2>>"$BENCH_TMP/curl.log" || true
  sent=$((sent + n))
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# Browser processes started by the server (its direct children).
browsers() { ps -o pid= --ppid "$SERVER_PID" | tr -d ' ' || true; }

# Resident memory of the browsers: every process below the server.
browser_rss_mb() { echo $((($(bench_tree_sum "$SERVER_PID" rss_kb) - $(rss_kb "$SERVER_PID")) / 1024)); }

# Pages open per browser, from the DevTools endpoint in its profile folder.
pages() {
  local b dir port out=""
  for b in $(browsers); do
    dir=$(tr '\0' '\n' <"/proc/$b/cmdline" | sed -n 's/^--user-data-dir=//p')
    port=$(head -1 "$dir/DevToolsActivePort" 2>/dev/null || true)
    if [ -z "$port" ]; then
      out+="? "
      continue
    fi
    out+="$(curl -s --max-time 5 "http://127.0.0.1:$port/json/list" | grep -c '"type": *"page"' || true) "
  done
  echo "${out% }"
}

# PSS of each browser's process tree, in MB, one figure per browser.
pss_per_browser_mb() {
  local b out=""
  for b in $(browsers); do out+="$(($(bench_tree_pss_kb "$b") / 1024)) "; done
  echo "${out% }"
}

declare -A RSS FDS PSS
checkpoint() {
  local name=$1 per total=0 mb
  bench_wait_idle "$base/health" "$POOL" 120 "$SERVER_PID" || echo "  (server not idle at $name)"
  sleep 1
  RSS[$name]=$(rss_kb "$SERVER_PID")
  FDS[$name]=$(fds "$SERVER_PID")
  PAGES=$(pages)
  per=$(pss_per_browser_mb)
  for mb in $per; do total=$((total + mb)); done
  PSS[$name]=$total
  printf '%-22s %6d %12.1f %6d %15d %15d   %-18s %s\n' "$name" "$sent" \
    "$(awk -v k="${RSS[$name]}" 'BEGIN { print k / 1024 }')" "${FDS[$name]}" "$(browser_rss_mb)" "$total" \
    "$per" "$PAGES"
}

send $((POOL * 4))
: >"$BENCH_TMP/codes"
sent=0
printf '%-22s %6s %12s %6s %15s %15s   %-18s %s\n' checkpoint docs server_rss_mb fds browsers_rss_mb \
  browsers_pss_mb pss_mb_per_browser pages_per_browser
checkpoint start
# The checkpoints in order of their counts; one that falls on an earlier
# one's count reuses its figures.
for at in $(printf '%s\n' "$SOAK_EARLY" "$SOAK_FIRST" "$SOAK_LATE" "$SOAK_DOCS" | sort -n | uniq); do
  send $((at - sent))
  name="after $at"
  [ "$at" = "$SOAK_DOCS" ] && name=end
  checkpoint "$name"
  for n in "$SOAK_EARLY" "$SOAK_FIRST" "$SOAK_LATE"; do
    if [ "$n" = "$at" ] && [ "after $n" != "$name" ]; then
      RSS["after $n"]=${RSS[$name]} FDS["after $n"]=${FDS[$name]} PSS["after $n"]=${PSS[$name]}
    fi
  done
done
send "$SOAK_FURTHER"
checkpoint "further $SOAK_FURTHER"
final_pages=$PAGES

failed=0
unexpected=$(grep -vc '^200$' "$BENCH_TMP/codes" || true)
echo
echo "answers: $(sort "$BENCH_TMP/codes" | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')"
bound() {
  if [ "$1" = ok ]; then echo "ok      $2"; else echo "BROKEN  $2"; failed=1; fi
}
bound "$([ "$unexpected" -eq 0 ] && echo ok)" "unexpected answers: $unexpected (bound 0)"
max_fd=0
for k in "${!FDS[@]}"; do [ "${FDS[$k]}" -gt "$max_fd" ] && max_fd=${FDS[$k]}; done
bound "$([ $((max_fd - FDS[start])) -le "$FD_SLACK" ] && echo ok)" \
  "descriptors: start ${FDS[start]}, highest later $max_fd (bound start + $FD_SLACK)"
first="after $SOAK_FIRST" further="further $SOAK_FURTHER"
bound "$([ $((RSS[end] - RSS[$first])) -le $((RSS_GROWTH_MB * 1024)) ] && echo ok)" \
  "server RSS growth from $SOAK_FIRST docs to end: $(((RSS[end] - RSS[$first]) / 1024)) MB (bound $RSS_GROWTH_MB MB)"
bound "$([ $((RSS[$further] - RSS[end])) -le $((RSS_FURTHER_MB * 1024)) ] && echo ok)" \
  "server RSS growth over the further $SOAK_FURTHER: $(((RSS[$further] - RSS[end]) / 1024)) MB (bound $RSS_FURTHER_MB MB)"
bound "$([ "${RSS[$further]}" -lt $((RSS_LIMIT_MB * 1024)) ] && echo ok)" \
  "server RSS at the end: $((RSS[$further] / 1024)) MB (bound under $RSS_LIMIT_MB MB)"
early="after $SOAK_EARLY" late="after $SOAK_LATE"
bound "$([ "${PSS[$late]}" -le $((PSS[$early] + PSS[$early] * PSS_GROWTH_PCT / 100)) ] && echo ok)" \
  "browsers' PSS from $SOAK_EARLY docs to $SOAK_LATE: ${PSS[$early]} MB to ${PSS[$late]} MB (bound +$PSS_GROWTH_PCT %)"
page_ok=ok
[ "$(echo "$final_pages" | wc -w)" -eq "$POOL" ] || page_ok=
for n in $final_pages; do [ "$n" = "?" ] || [ "$n" -gt 2 ] && page_ok=; done
bound "$page_ok" "pages per idle browser: $final_pages (bound 2 each: its window's blank page and the prepared one, $POOL browsers)"
exit "$failed"
