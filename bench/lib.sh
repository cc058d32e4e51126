# Shell helpers shared by the service benchmark scripts (sourced, not run).
#
# Everything here talks to 127.0.0.1 only. A script that sources this file
# calls bench_init first; it makes a private scratch folder (also used as the
# servers' TMPDIR, so their browser profiles are theirs alone) and installs an
# exit trap that stops every process started through bench_start_server and
# removes the folder.

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_ROOT/build}"
CHROMIUM="${CHROMIUM_PATH:-/usr/bin/chromium}"
BENCH_PIDS=()

bench_init() {
  BENCH_TMP="$(mktemp -d "${TMPDIR:-/tmp}/qp-bench.XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  [ -n "${BENCH_TMP:-}" ] && rm -rf "$BENCH_TMP"
}

# Builds the given targets when the build folder is missing or stale; ninja
# makes this a no-op when nothing changed.
bench_build() {
  local log="$BENCH_TMP/build.log"
  if { [ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja; } >"$log" 2>&1 &&
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$@" >>"$log" 2>&1; then
    return 0
  fi
  tail -40 "$log" >&2
  echo "build of $* failed" >&2
  exit 1
}

bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing tool: $tool (run: make deps)" >&2; exit 1; }
  done
}

# A loopback port nobody answers on. Ports are tried at random in a range
# above the usual services and below the kernel's ephemeral range.
bench_free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# bench_start_server NAME POOL [ENV=VALUE...]: starts build/server with a
# pool of POOL browsers on a free port, in a folder of its own (no defaults
# file, no image store), and waits until every browser is idle. Sets
# SERVER_PID, SERVER_PORT_USED and SERVER_LOG.
bench_start_server() {
  local name=$1 pool=$2
  shift 2
  local dir="$BENCH_TMP/$name"
  mkdir -p "$dir/tmp"
  SERVER_PORT_USED=$(bench_free_port)
  SERVER_LOG="$dir/server.log"
  # SERVER_BIN: another server program to run (a build to compare with).
  # No grace period before the drain: nothing balances these servers.
  (cd "$dir" && exec env NO_COLOR=1 TMPDIR="$dir/tmp" SERVER_PORT="$SERVER_PORT_USED" SHUTDOWN_DELAY=0 \
    BROWSER_POOL_SIZE="$pool" CHROMIUM_PATH="$CHROMIUM" "$@" "${SERVER_BIN:-$BUILD_DIR/server}" 2>"$SERVER_LOG") &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  bench_wait_idle "http://127.0.0.1:$SERVER_PORT_USED/health" "$pool" 60 "$SERVER_PID" || {
    echo "server did not start; its log:" >&2
    tail -20 "$SERVER_LOG" >&2
    exit 1
  }
}

# bench_wait_idle URL SIZE SECONDS [PID]: waits until the health answer at URL
# reports SIZE available browsers (and nobody waiting, for the peer).
bench_wait_idle() {
  local url=$1 size=$2 secs=$3 pid=${4:-} body i
  for i in $(seq 1 $((secs * 10))); do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    body=$(curl -s --max-time 2 "$url" 2>/dev/null || true)
    case "$body" in
      *'"available":'"$size"[,}]*) return 0 ;;
    esac
    sleep 0.1
  done
  return 1
}

# Ends a process started here and its browsers (they die with it).
bench_stop() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_wrk URL CONCURRENCY SECONDS [BODY_FILE]: one wrk run; prints the
# RESULT line of bench/wrk/report.lua (requests, rps, p50_ms, p95_ms, non2xx,
# errors). A BODY_FILE makes it a JSON POST.
bench_wrk() {
  local url=$1 c=$2 secs=$3 body=${4:-} threads=2
  [ "$c" -lt "$threads" ] && threads=$c
  BODY_FILE="$body" wrk -t "$threads" -c "$c" -d "${secs}s" --timeout 60s \
    -s "$BENCH_ROOT/bench/wrk/report.lua" "$url" | grep '^RESULT '
}

# bench_field LINE NAME: the value of NAME=... in a RESULT line.
bench_field() {
  local kv
  for kv in $1; do
    case "$kv" in "$2="*) echo "${kv#*=}"; return 0 ;; esac
  done
  echo 0
}

# Median of numbers given as arguments.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2}'
}

# bench_tree_sum PID WHAT: a sum over PID and its descendants, from
# /proc/<pid>/stat. WHAT is cpu_ms (user + system time so far, including
# descendants that ended and were waited for, such as a closed tab's
# renderer) or rss_kb (resident memory now).
bench_tree_sum() {
  # "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  # fields are counted after the last ")".
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" -v what="$2" \
    -v tck="$(getconf CLK_TCK)" -v page_kb="$(($(getconf PAGESIZE) / 1024))" '
    {
      pid = $1; rest = $0; sub(/.*\) /, "", rest); split(rest, f, " ")
      parent[pid] = f[2]
      value[pid] = what == "cpu_ms" ? (f[12] + f[13] + f[14] + f[15]) * 1000 / tck : f[22] * page_kb
    }
    END {
      keep[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 }
      }
      for (p in keep) total += value[p]
      printf "%d\n", total
    }'
}

bench_tree_cpu_ms() { bench_tree_sum "$1" cpu_ms; }

# bench_own_cpu_ms PID: the user + system time of PID itself so far, without
# its descendants.
bench_own_cpu_ms() {
  local rest
  rest=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  echo "$rest" | awk -v tck="$(getconf CLK_TCK)" '{ printf "%.0f", ($12 + $13) * 1000 / tck }'
}

# bench_invoice_body FILE: a generate request for a two-page invoice, a
# styled 60-row table with an icon, background printed.
bench_invoice_body() {
  local i
  {
    printf '{"html":"<h1 class=\\"mb-3\\"><i class=\\"bi bi-receipt\\"></i> Invoice 2025-0042</h1>'
    printf '<p>Bill to: <strong>Example Trading Ltd</strong>, 12 Harbour Road, Porttown</p>'
    printf '<table class=\\"table table-striped\\"><thead><tr><th>#</th><th>Item</th>'
    printf '<th class=\\"text-end\\">Qty</th><th class=\\"text-end\\">Price</th></tr></thead><tbody>'
    for i in $(seq 1 60); do
      printf '<tr><td>%d</td><td style=\\"color:#334\\">Article %d, <em>service period</em> &amp; support</td>' "$i" "$i"
      printf '<td class=\\"text-end\\">%d</td><td class=\\"text-end fw-bold\\">%d.50 EUR</td></tr>' $((i % 7 + 1)) $((i * 13))
    done
    printf '</tbody></table><p class=\\"text-muted\\">Payable within 30 days.</p>",'
    printf '"options":{"print_background":true}}\n'
  } >"$1"
}
