#!/usr/bin/env bash
# bench.sh: measures quicdial on loopback against ngtcp2's own example client
# (gtlsclient), both fetching from gtlsserver, and curl over HTTP/2 against caddy as the
# TCP anchor. Prints medians and ours/reference ratios; --write also puts them into
# BENCHMARKS.md at the top of the tree.
#
#   bash scripts/bench.sh [--write] [--runs N] [--quick] [--steady] [--portable] [--pin]
#
# --runs N   runs of each comparison, ours and the reference taking turns (default 5)
# --quick    smaller transfers and shorter waits, to try the script out (never --write it)
# --steady   only the steady-state comparison of many small requests (2b), with the
#            allocation count; for trying a change out in half a minute
# --pin      gtlsserver on CPU 0, everything else (quicdial, benchhost, gtlsclient) on the
#            other CPUs: the comparison without the kernel placing the server or the
#            host on a busy client thread's CPU (see BENCHMARKS.md); never --write it
# --portable bulk and many small only, for quicdial's portable platform layer
#            (-DQUICDIAL_PORTABLE=ON, in build-bench-portable/ or BENCH_PORTABLE_BUILD_DIR):
#            the Linux build, the portable build and the reference take turns; --write
#            puts the figures into the section "Portable platform layer" of BENCHMARKS.md,
#            which a full --write run keeps
#
# Everything listens on 127.0.0.1 only; every command has a time limit, and every process
# started here is ended on exit. Build: Release, in build-bench/ (BENCH_BUILD_DIR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=5
write=0
quick=0
portable=0
steady_only=0
pin=0
while (($#)); do
  case $1 in
    --write) write=1 ;;
    --runs) runs=$2; shift ;;
    --quick) quick=1 ;;
    --steady) steady_only=1 ;;
    --portable) portable=1 ;;
    --pin) pin=1 ;;
    *) echo "usage: bench.sh [--write] [--runs N] [--quick] [--steady] [--portable] [--pin]" >&2; exit 2 ;;
  esac
  shift
done
if (((quick || steady_only || pin) && write)); then echo "bench.sh: --quick, --steady and --pin results are not written" >&2; exit 2; fi
# on_server / on_client: the CPU placement of the server and of the clients (empty: the
# kernel's choice).
on_server=()
on_client=()
if ((pin)); then
  cpus=$(nproc)
  if ((cpus < 3)); then echo "bench.sh: --pin needs at least 3 CPUs" >&2; exit 2; fi
  on_server=(taskset -c 0)
  on_client=(taskset -c "1-$((cpus - 1))")
fi

# Sizes. The memory runs read at the given rates (MB/s = 10^6 bytes/s); see report().
if ((quick)); then
  bulk=$((128 * 1024 * 1024)); small_n=2000; mem_n=50; mem_small=$((4 * 1024 * 1024))
  mem_large=$((16 * 1024 * 1024)); idle_s=3; caddy_size=$bulk
else
  bulk=$((1024 * 1024 * 1024)); small_n=10000; mem_n=200; mem_small=$((10 * 1024 * 1024))
  mem_large=$((100 * 1024 * 1024)); idle_s=10; caddy_size=$bulk
fi
small=1024
steady_n=50000
in_flight=100
slow_rate=20
fast_rate=100

for tool in certtool gtlsserver gtlsclient caddy curl perf /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool missing (run scripts/setup.sh)" >&2; exit 1; }
done

echo "bench.sh: building quicdial and benchhost (Release) in $build" >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target quicdial benchhost quicdial_counting >/dev/null
quicdial=$build/quicdial/quicdial
quicdial_counting=$build/quicdial/tests/tools/quicdial_counting
benchhost=$build/quicdial/tests/tools/benchhost
if ((portable)); then
  portable_build=${BENCH_PORTABLE_BUILD_DIR:-$root/build-bench-portable}
  echo "bench.sh: building the portable quicdial (Release) in $portable_build" >&2
  if [ ! -f "$portable_build/build.ninja" ]; then
    cmake -S "$root" -B "$portable_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUICDIAL_PORTABLE=ON >/dev/null
  fi
  cmake --build "$portable_build" --target quicdial >/dev/null
  portable_quicdial=$portable_build/quicdial/quicdial
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/quicdial-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- helpers -------------------------------------------------------------------------------

# json_get JSON KEY: a number from benchhost's flat JSON object.
json_get() { sed -n "s/.*\"$2\":\([-0-9.eE+]*\).*/\1/p" <<<"$1"; }
# median: of the numbers on standard input.
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# calc EXPR: floating-point arithmetic.
calc() { awk "BEGIN {printf \"%.6g\", $1}"; }
# num X: X rounded for the report (3 significant digits, whole numbers from 100 on).
num() {
  awk -v x="$1" 'BEGIN { if (x !~ /^[-0-9.eE+]+$/ || x == "-") print x; else if (x + 0 >= 100) printf "%.0f", x;
    else if (x + 0 >= 10) printf "%.1f", x; else printf "%.3g", x }'
}
now() { echo "$EPOCHREALTIME"; }
# nums X...: each rounded, comma-separated.
nums() { local x out=(); for x in "$@"; do out+=("$(num "$x")"); done; local IFS=,; echo "${out[*]}" | sed 's/,/, /g'; }

# port_free PORT: no TCP or UDP socket is bound to it (best effort without ss).
port_free() {
  command -v ss >/dev/null || return 0
  [ -z "$(ss -Htuan "sport = :$1" 2>/dev/null)" ]
}

# start_gtlsserver EXTRA_ARGS...: starts gtlsserver on a free port; sets $server_port.
start_gtlsserver() {
  local try port pid
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 30000))
    port_free "$port" || continue
    timeout 3600 "${on_server[@]}" gtlsserver -q -d "$work/docroot" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" \
      --max-dyn-length=$((2 * 1024 * 1024 * 1024)) "$@" >"$work/gtlsserver-$port.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    sleep 0.3
    if kill -0 "$pid" 2>/dev/null &&
      timeout 10 gtlsclient -q --exit-on-all-streams-close 127.0.0.1 "$port" "https://127.0.0.1:$port/1" >/dev/null 2>&1; then
      server_port=$port
      return 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  echo "bench.sh: gtlsserver did not start" >&2
  exit 1
}

# ours ARGS...: one benchhost run; its JSON on standard output. A failed run stops the script.
ours() {
  local out
  if ! out=$(timeout 1800 "${on_client[@]}" "$benchhost" --quicdial "$quicdial" "$@" 2>"$work/benchhost.err"); then
    echo "bench.sh: benchhost $* failed: $out" >&2
    cat "$work/benchhost.err" >&2
    exit 1
  fi
  echo "$out" >>"$work/ours.jsonl"
  echo "$out"
}

# reference ARGS...: one gtlsclient run; prints "wall_seconds cpu_seconds maxrss_kib".
reference() {
  local t0 t1
  t0=$(now)
  if ! timeout 600 "${on_client[@]}" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" \
    gtlsclient -q --exit-on-all-streams-close "$@" >/dev/null 2>"$work/gtlsclient.err"; then
    echo "bench.sh: gtlsclient $* failed" >&2
    tail -5 "$work/gtlsclient.err" >&2
    exit 1
  fi
  t1=$(now)
  local u s m
  read -r u s m <"$work/time.txt"
  echo "$(calc "$t1 - $t0") $(calc "$u + $s") $m"
}

# --- set-up --------------------------------------------------------------------------------

mkdir -p "$work/docroot" "$work/caddy/home" "$work/site"
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$work/key.pem" >/dev/null 2>&1
cat >"$work/cert.tmpl" <<EOF
cn = localhost
dns_name = localhost
ip_address = 127.0.0.1
expiration_days = 2
tls_www_server
signing_key
EOF
certtool --generate-self-signed --load-privkey "$work/key.pem" --template "$work/cert.tmpl" \
  --outfile "$work/cert.pem" >/dev/null 2>&1

start_gtlsserver
port=$server_port
# The memory runs need 200 requests open at once: a server that allows that many streams.
start_gtlsserver --max-streams-bidi=256
mem_port=$server_port
base=https://127.0.0.1:$port
echo "bench.sh: gtlsserver on 127.0.0.1:$port and :$mem_port; $runs runs each" >&2

results=()  # lines of the report table: "| what | ours | reference | ratio |"
# row WHAT OURS REFERENCE: one line of the table; the ratio is ours / reference.
row() {
  local o r ratio="-"
  o=$(num "$2"); r=$(num "$3")
  if [ "$2" != "-" ] && [ "$3" != "-" ]; then ratio=$(awk -v a="$2" -v b="$3" 'BEGIN {printf "%.2f", a / b}'); fi
  results+=("| $1 | $o | $r | $ratio |")
  printf '%-66s ours %-9s ref %-9s ratio %s\n' "$1" "$o" "$r" "$ratio"
}

# --- portable: the Linux and the portable build against the reference -------------------

# portable_section: the section "Portable platform layer" of BENCHMARKS.md.
portable_section() {
  local when load tree
  when=$(date -u '+%Y-%m-%d %H:%M UTC')
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  tree=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "${BENCH_REVISION:-unknown}")
  cat <<EOF
## Portable platform layer

Made by \`bash scripts/bench.sh --portable --write\`: quicdial built with
\`-DQUICDIAL_PORTABLE=ON\` (POSIX calls only: one datagram per \`sendmsg\`/\`recvmsg\`, no
path MTU probing, mutex and condition variable waits, Asio on \`select\`), the default Linux
build and \`gtlsclient\` taking turns, $runs runs each, medians; $when, tree at $tree; load
average at the start: $load_start, at the end: $load. Figures taken as in 1 and 2 above.
The portable build sends and receives one datagram per system call and, without path MTU
probing, keeps 1200-byte packets.

| figure | Linux build | portable build | reference | Linux / reference | portable / reference | portable / Linux |
|---|---|---|---|---|---|---|
$(printf '%s\n' "${portable_rows[@]}")

Samples: $portable_samples.
EOF
}

# prow WHAT LINUX PORTABLE REFERENCE: one line of the portable table.
portable_rows=()
prow() {
  local lr pr pl
  lr=$(awk -v a="$2" -v b="$4" 'BEGIN {printf "%.2f", a / b}')
  pr=$(awk -v a="$3" -v b="$4" 'BEGIN {printf "%.2f", a / b}')
  pl=$(awk -v a="$3" -v b="$2" 'BEGIN {printf "%.2f", a / b}')
  portable_rows+=("| $1 | $(num "$2") | $(num "$3") | $(num "$4") | $lr | $pr | $pl |")
  printf '%-52s linux %-8s portable %-8s ref %-8s portable/ref %s portable/linux %s\n' "$1" "$(num "$2")" \
    "$(num "$3")" "$(num "$4")" "$pr" "$pl"
}

if ((portable)); then
  linux_quicdial=$quicdial
  echo "bench.sh: portable: bulk ($bulk bytes) and $small_n x $small bytes; Linux build, portable build and reference take turns" >&2
  l_tp=(); p_tp=(); r_tp=(); l_rps=(); p_rps=(); r_rps=()
  for ((i = 0; i < runs; i++)); do
    for q in "$linux_quicdial" "$portable_quicdial"; do
      quicdial=$q
      j=$(ours --url "$base/$bulk")
      tp=$(calc "$(json_get "$j" body_bytes) / $(json_get "$j" process_seconds) / 1e6")
      if [ "$q" = "$linux_quicdial" ]; then l_tp+=("$tp"); else p_tp+=("$tp"); fi
    done
    read -r w _ _ <<<"$(reference 127.0.0.1 "$port" "$base/$bulk")"
    r_tp+=("$(calc "$bulk / $w / 1e6")")
    for q in "$linux_quicdial" "$portable_quicdial"; do
      quicdial=$q
      j=$(ours --url "$base/$small" -n "$small_n" -p "$in_flight" --warm-url "$base/$small")
      rps=$(calc "$small_n / $(json_get "$j" process_seconds)")
      if [ "$q" = "$linux_quicdial" ]; then l_rps+=("$rps"); else p_rps+=("$rps"); fi
    done
    read -r w _ _ <<<"$(reference -n "$small_n" 127.0.0.1 "$port" "$base/$small")"
    r_rps+=("$(calc "$small_n / $w")")
  done
  quicdial=$linux_quicdial
  med() { printf '%s\n' "$@" | median; }
  prow "1. bulk throughput, MB/s (process start to exit)" "$(med "${l_tp[@]}")" "$(med "${p_tp[@]}")" "$(med "${r_tp[@]}")"
  prow "2. many small: requests/s (process start to exit)" "$(med "${l_rps[@]}")" "$(med "${p_rps[@]}")" "$(med "${r_rps[@]}")"
  portable_samples="bulk MB/s, Linux: $(nums "${l_tp[@]}"); portable: $(nums "${p_tp[@]}"); reference: $(nums "${r_tp[@]}"); many small req/s, Linux: $(nums "${l_rps[@]}"); portable: $(nums "${p_rps[@]}"); reference: $(nums "${r_rps[@]}")"
  if ((write)); then
    out=$root/BENCHMARKS.md
    kept=""
    if [ -f "$out" ]; then kept=$(sed '/^## Portable platform layer$/,$d' "$out"); fi
    { if [ -n "$kept" ]; then printf '%s\n\n' "$kept"; fi; portable_section; } >"$out.tmp"
    mv "$out.tmp" "$out"
    echo "bench.sh: wrote the portable section of $out" >&2
  fi
  exit 0
fi

# --- 2b. many small, steady state ------------------------------------------------------------

# ref_cpu ARGS...: one gtlsclient run; prints "wall_seconds cpu_seconds", the CPU time from
# perf stat's task-clock (microsecond resolution; /usr/bin/time's 10 ms would blur a run
# of a few tenths of a second).
ref_cpu() {
  local t0 t1 ms
  t0=$(now)
  if ! timeout 600 "${on_client[@]}" perf stat -x, -o "$work/perf.txt" -e task-clock \
    gtlsclient -q --exit-on-all-streams-close "$@" >/dev/null 2>"$work/gtlsclient.err"; then
    echo "bench.sh: gtlsclient $* failed" >&2
    tail -5 "$work/gtlsclient.err" >&2
    exit 1
  fi
  t1=$(now)
  ms=$(awk -F, '/task-clock/ {print $1}' "$work/perf.txt")
  echo "$(calc "$t1 - $t0") $(calc "$ms / 1000")"
}

steady() {
  echo "bench.sh: 2b. steady state: $steady_n GETs of $small bytes, $in_flight in flight, after a warm-up" >&2
  local i j w1 c1 wn cn
  s_rps=(); s_cpu=(); sr_rps=(); sr_cpu=()
  for ((i = 0; i < runs; i++)); do
    j=$(ours --url "$base/$small" -n "$steady_n" -p "$in_flight" --warm-url "$base/$small")
    s_rps+=("$(json_get "$j" requests_per_second)")
    s_cpu+=("$(json_get "$j" window_cpu_us_per_request)")
    # gtlsclient has no warm-up request: its steady state is the difference between a run
    # of $steady_n requests and a run of one (process start, handshake, one request).
    read -r w1 c1 <<<"$(ref_cpu -n 1 127.0.0.1 "$port" "$base/$small")"
    read -r wn cn <<<"$(ref_cpu -n "$steady_n" 127.0.0.1 "$port" "$base/$small")"
    sr_rps+=("$(calc "($steady_n - 1) / ($wn - $w1)")")
    sr_cpu+=("$(calc "($cn - $c1) * 1e6 / ($steady_n - 1)")")
  done
  row "2b. many small, steady state: requests/s (first head to last end)" \
    "$(printf '%s\n' "${s_rps[@]}" | median)" "$(printf '%s\n' "${sr_rps[@]}" | median)"
  row "2b. many small, steady state: CPU microseconds per request" \
    "$(printf '%s\n' "${s_cpu[@]}" | median)" "$(printf '%s\n' "${sr_cpu[@]}" | median)"
  # The allocations, from a counting build (see alloc_counter.cpp): one run.
  local before after
  : >"$work/benchhost.err"
  j=$(timeout 600 "${on_client[@]}" "$benchhost" --quicdial "$quicdial_counting" --count-signal --url "$base/$small" \
    -n "$steady_n" -p "$in_flight" --warm-url "$base/$small" 2>"$work/counting.err") || {
    echo "bench.sh: the counting run failed" >&2; cat "$work/counting.err" >&2; exit 1; }
  before=$(grep quicdial_counting "$work/counting.err" | head -1)
  after=$(grep quicdial_counting "$work/counting.err" | sed -n 2p)
  alloc_new=$(calc "($(sed 's/.*new=\([0-9]*\).*/\1/' <<<"$after") - $(sed 's/.*new=\([0-9]*\).*/\1/' <<<"$before")) / $steady_n")
  alloc_c=$(calc "($(sed 's/.*malloc=\([0-9]*\).*/\1/' <<<"$after") - $(sed 's/.*malloc=\([0-9]*\).*/\1/' <<<"$before")) / $steady_n")
  row "2b. many small, steady state: heap allocations per request, ours (operator new)" "$alloc_new" "-"
  row "2b. many small, steady state: heap allocations per request, C libraries (malloc)" "$alloc_c" "-"
  steady_samples="ours req/s: $(nums "${s_rps[@]}"); reference req/s: $(nums "${sr_rps[@]}"); ours CPU us/request: $(nums "${s_cpu[@]}"); reference CPU us/request: $(nums "${sr_cpu[@]}")"
}
if ((steady_only)); then
  steady
  exit 0
fi

# --- 1. bulk -------------------------------------------------------------------------------

echo "bench.sh: 1. bulk, $bulk bytes in one response" >&2
o_tp=(); o_cpu=(); o_wall=(); r_tp=(); r_cpu=()
for ((i = 0; i < runs; i++)); do
  j=$(ours --url "$base/$bulk")
  o_tp+=("$(calc "$(json_get "$j" body_bytes) / $(json_get "$j" process_seconds) / 1e6")")
  o_wall+=("$(json_get "$j" throughput_mbps)")
  o_cpu+=("$(json_get "$j" cpu_seconds_per_gib)")
  read -r w c _ <<<"$(reference 127.0.0.1 "$port" "$base/$bulk")"
  r_tp+=("$(calc "$bulk / $w / 1e6")")
  r_cpu+=("$(calc "$c * 1073741824 / $bulk")")
done
ot=$(printf '%s\n' "${o_tp[@]}" | median); rt=$(printf '%s\n' "${r_tp[@]}" | median)
oc=$(printf '%s\n' "${o_cpu[@]}" | median); rc=$(printf '%s\n' "${r_cpu[@]}" | median)
row "1. bulk throughput, MB/s (process start to exit)" "$ot" "$rt"
row "1. bulk throughput, MB/s (ours: head sent to RESPONSE_END)" "$(printf '%s\n' "${o_wall[@]}" | median)" "-"
row "1. bulk CPU seconds per GiB (user+sys)" "$oc" "$rc"
bulk_samples="ours MB/s: $(nums "${o_tp[@]}"); reference MB/s: $(nums "${r_tp[@]}"); ours CPU s/GiB: $(nums "${o_cpu[@]}"); reference CPU s/GiB: $(nums "${r_cpu[@]}")"

# --- 2. many small -------------------------------------------------------------------------

echo "bench.sh: 2. $small_n GETs of $small bytes, $in_flight in flight" >&2
o_rps=(); o_cpu=(); r_rps=(); r_cpu=(); o_conns=()
for ((i = 0; i < runs; i++)); do
  # The warm-up request pools the connection first; without it the first $in_flight
  # requests would all find the pool empty and each dial a connection of its own.
  j=$(ours --url "$base/$small" -n "$small_n" -p "$in_flight" --warm-url "$base/$small")
  o_conns+=("$(json_get "$j" max_sockets)")
  o_rps+=("$(calc "$small_n / $(json_get "$j" process_seconds)")")
  o_cpu+=("$(json_get "$j" cpu_seconds)")
  read -r w c _ <<<"$(reference -n "$small_n" 127.0.0.1 "$port" "$base/$small")"
  r_rps+=("$(calc "$small_n / $w")")
  r_cpu+=("$c")
done
orps=$(printf '%s\n' "${o_rps[@]}" | median); rrps=$(printf '%s\n' "${r_rps[@]}" | median)
oc=$(printf '%s\n' "${o_cpu[@]}" | median); rc=$(printf '%s\n' "${r_cpu[@]}" | median)
row "2. many small: requests/s (process start to exit)" "$orps" "$rrps"
row "2. many small: CPU seconds for the whole run" "$oc" "$rc"
small_samples="ours req/s: $(nums "${o_rps[@]}"); reference req/s: $(nums "${r_rps[@]}"); ours' UDP sockets (connections) at most: $(nums "${o_conns[@]}")"

steady

# --- 3. first request from a fresh process -------------------------------------------------

first_runs=$((runs * 2))
echo "bench.sh: 3. first request from a fresh process, $first_runs runs each" >&2
o_first=(); o_exit=(); o_hello=(); r_first=()
for ((i = 0; i < first_runs; i++)); do
  j=$(ours --url "$base/$small")
  o_first+=("$(calc "$(json_get "$j" start_to_last_end_seconds) * 1000")")
  o_exit+=("$(calc "$(json_get "$j" process_seconds) * 1000")")
  o_hello+=("$(calc "$(json_get "$j" hello_seconds) * 1000")")
  # No wrapper here: timeout and /usr/bin/time would add their own starts to a few ms.
  # gtlsclient's idle timeout bounds the run instead.
  t0=$(now)
  "${on_client[@]}" gtlsclient -q --exit-on-all-streams-close --timeout=10s 127.0.0.1 "$port" "$base/$small" >/dev/null 2>&1 ||
    { echo "bench.sh: gtlsclient failed the first-request run" >&2; exit 1; }
  t1=$(now)
  r_first+=("$(calc "($t1 - $t0) * 1000")")
done
of=$(printf '%s\n' "${o_first[@]}" | median); rf=$(printf '%s\n' "${r_first[@]}" | median)
oe=$(printf '%s\n' "${o_exit[@]}" | median)
row "3. first request: ms from start to RESPONSE_END (ref: whole run)" "$of" "$rf"
row "3. first request: ms from start to exit (ref: whole run)" "$oe" "$rf"
row "3. first request: ms from start to HELLO" "$(printf '%s\n' "${o_hello[@]}" | median)" "-"
first_samples="ours ms to RESPONSE_END: $(nums "${o_first[@]}"); reference ms: $(nums "${r_first[@]}")"

# --- 4. memory -----------------------------------------------------------------------------

mem_base=https://127.0.0.1:$mem_port
mem_rows=()
memory_run() {  # memory_run BODY_BYTES RATE warm|cold
  local j warm=() what="one pooled connection"
  echo "bench.sh: 4. memory: $mem_n x $1 bytes at once, host reading at $2 MB/s, $3 pool" >&2
  # warm: one request first pools the connection, so the $mem_n requests share it; cold:
  # they all find the pool empty and each dials (as the pool's rules say), one
  # connection per request.
  if [ "$3" = warm ]; then warm=(--warm-url "$mem_base/1"); else what="cold pool"; fi
  j=$(ours --url "$mem_base/$1" -n "$mem_n" -p "$mem_n" --rate "$2" "${warm[@]}")
  local mib=$(( $1 / 1048576 )) conns
  conns=$(json_get "$j" max_sockets)
  row "4. memory: $mem_n x $mib MiB at $2 MB/s, $what ($conns conn.): peak RSS, MiB" "$(calc "$(json_get "$j" peak_rss_kib) / 1024")" "-"
  mem_rows+=("$mem_n x $mib MiB, host reading at $2 MB/s, $what: $conns connection(s); $(num "$(json_get "$j" wall_seconds)") s at $(num "$(json_get "$j" throughput_mbps)") MB/s; peak RSS $(json_get "$j" peak_rss_kib) KiB (VmHWM $(json_get "$j" vm_hwm_kib), ru_maxrss $(json_get "$j" maxrss_kib)); largest VmRSS sample in the first half $(json_get "$j" rss_max_first_half_kib) KiB, in the second half $(json_get "$j" rss_max_second_half_kib) KiB; quicdial CPU $(num "$(json_get "$j" cpu_seconds)") s")
}
memory_run "$mem_small" "$slow_rate" warm
memory_run "$mem_small" "$fast_rate" warm
memory_run "$mem_large" "$fast_rate" warm
memory_run "$mem_small" "$fast_rate" cold
read -r w c m <<<"$(reference -n "$mem_n" 127.0.0.1 "$mem_port" "$mem_base/$mem_small")"
row "4. memory: gtlsclient $mem_n x $((mem_small / 1048576)) MiB, not throttled: max RSS, MiB" "-" "$(calc "$m / 1024")"

# --- 5. idle -------------------------------------------------------------------------------

echo "bench.sh: 5. idle: 10 pooled connections, ${idle_s} s without requests" >&2
j=$(ours --url "$base/$small" -n 10 -p 10 --keys 10 --idle-seconds "$idle_s")
row "5. idle ${idle_s} s, 10 connections: CPU seconds" "$(json_get "$j" idle_cpu_seconds)" "-"
row "5. idle ${idle_s} s, 10 connections: voluntary context switches" "$(json_get "$j" idle_voluntary_switches)" "-"
row "5. idle ${idle_s} s, 10 connections: involuntary context switches" "$(json_get "$j" idle_nonvoluntary_switches)" "-"
idle_threads=$(json_get "$j" threads)

# --- the TCP anchor: curl over HTTP/2 against caddy ----------------------------------------

echo "bench.sh: anchor: curl --http2 against caddy, $caddy_size bytes" >&2
truncate -s "$caddy_size" "$work/site/big.bin"
caddy_port=""
for try in 1 2 3 4 5 6 7 8 9 10; do
  p=$((20000 + RANDOM % 30000))
  port_free "$p" || continue
  cat >"$work/caddy/Caddyfile" <<EOF
{
	admin off
	auto_https disable_redirects
	skip_install_trust
	servers {
		protocols h1 h2 h3
	}
}
https://localhost:$p {
	bind 127.0.0.1
	tls $work/cert.pem $work/key.pem
	root * $work/site
	file_server
}
EOF
  HOME=$work/caddy/home XDG_DATA_HOME=$work/caddy/home/data XDG_CONFIG_HOME=$work/caddy/home/config \
    timeout 3600 caddy run --config "$work/caddy/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  for _ in $(seq 50); do
    if curl -sk --http2 --max-time 2 --resolve "localhost:$p:127.0.0.1" -o /dev/null "https://localhost:$p/" 2>/dev/null; then
      caddy_port=$p
      break
    fi
    kill -0 "$caddy_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$caddy_port" ] && break
  kill "$caddy_pid" 2>/dev/null || true
done
if [ -z "$caddy_port" ]; then
  echo "bench.sh: caddy did not start:" >&2
  tail -5 "$work/caddy.log" >&2
  exit 1
fi
c_tp=()
for ((i = 0; i < runs; i++)); do
  out=$(timeout 600 curl -sk --http2 --resolve "localhost:$caddy_port:127.0.0.1" -o /dev/null \
    -w '%{http_version} %{size_download} %{time_total}' "https://localhost:$caddy_port/big.bin")
  read -r v size t <<<"$out"
  if [ "$v" != 2 ] || [ "$size" != "$caddy_size" ]; then
    echo "bench.sh: curl got HTTP/$v and $size bytes" >&2
    exit 1
  fi
  c_tp+=("$(calc "$size / $t / 1e6")")
done
ct=$(printf '%s\n' "${c_tp[@]}" | median)
row "anchor: curl --http2 from caddy over TCP, MB/s" "-" "$ct"

# --- report --------------------------------------------------------------------------------

report() {
  local model cores mem when tree load
  model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
  cores=$(nproc)
  mem=$(free -g | awk '/^Mem:/ {print $2 " GiB"}')
  when=$(date -u '+%Y-%m-%d %H:%M UTC')
  # tree: the revision measured; BENCH_REVISION names it for a tree exported without .git.
  if tree=$(git -C "$root" rev-parse --short HEAD 2>/dev/null); then
    tree="$tree ($(git -C "$root" status --porcelain -- quicdial/src | wc -l) changed files under quicdial/src)"
  else
    tree="${BENCH_REVISION:-unknown} (an exported tree)"
  fi
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  cat <<EOF
# Benchmarks

Made by \`bash scripts/bench.sh --write\`. Everything runs on 127.0.0.1 on one machine:
quicdial (Release build) under \`benchhost\`, a host stand-in that pipelines GET requests
and reads and discards quicdial's frames; the reference is \`gtlsclient\`, the example
client of the same ngtcp2/nghttp3 versions, fetching from the same \`gtlsserver\`.

- Machine: $model, $cores cores, $mem memory; Debian 12.
- Date: $when; tree at $tree; load average (1, 5, 15 min) at the
  start: $load_start, at the end: $load (other work on the machine shows here).
$(awk -v l="${load_start%% *}" -v c="$cores" 'BEGIN { if (l + 0 > c / 2) print "- The machine was busy with other work (load average above half its cores at the start):\n  every figure, and the ratios most, is less reliable than on a quiet machine." }')
- Each comparison: $runs runs of ours and of the reference, taking turns; the figures are
  medians (the first-request comparison: $first_runs runs each).

| figure | ours | reference | ours / reference |
|---|---|---|---|
EOF
  printf '%s\n' "${results[@]}"
  cat <<EOF

## How each figure is taken

1. Bulk: one GET of $bulk bytes. Ours: quicdial's throughput from its start to its exit
   (benchhost's \`process_seconds\`), and quicdial's user+sys CPU from \`wait4\`; the
   reference: \`gtlsclient -q --exit-on-all-streams-close\` (its whole run; CPU from
   \`/usr/bin/time\`). Samples: $bulk_samples.
2. Many small: $small_n GETs of $small bytes over one pooled connection (a warm-up GET
   pools it first), $in_flight in flight (the next head goes out as a request ends). Reference: \`gtlsclient -n $small_n\`,
   which opens one stream per request on one connection, as many at once as the server's
   limit of 100 streams allows. Samples: $small_samples.
2b. Many small, steady state: $steady_n GETs of $small bytes as in 2, timed from the first
   head to the last RESPONSE_END, after the warm-up GET; CPU is quicdial's over that
   window (all threads, from /proc/<pid>/task/*/schedstat). Reference: the difference
   between \`gtlsclient -n $steady_n\` and \`gtlsclient -n 1\` (which takes out process
   start and the handshake), CPU from \`perf stat\`'s task-clock. Allocations: one run of
   \`quicdial_counting\` (quicdial with counting allocation functions), counted between
   benchhost's signals at the start and the end of the window, divided by the requests:
   operator new (our code, Asio, the C++ library) apart from malloc (nghttp3, ngtcp2,
   GnuTLS). Samples: $steady_samples.
3. First request: a fresh process, HELLO, one $small-byte GET on a new connection, until
   its RESPONSE_END; the reference is gtlsclient's whole run for the same request.
   Samples: $first_samples.
4. Memory: $mem_n GETs at once (server limit 256 streams), benchhost reading quicdial's
   stdout no faster than the given rate (a run that reads slower than that is limited by
   quicdial itself). Peak RSS is the larger of VmHWM before quicdial's stdin is closed and
   the largest VmRSS sampled every 200 ms. Reading $mem_n x $((mem_large / 1048576)) MiB at
   $slow_rate MB/s would take $((mem_n * mem_large / 1000000 / slow_rate)) s, so the large bodies are read at
   $fast_rate MB/s, and the small ones at both rates for comparison. "One pooled
   connection": a warm-up GET pools the connection first; "cold pool": the requests all
   start with the pool empty, and each dials its own connection (connections counted as
   quicdial's UDP sockets). The gtlsclient line is for scale only: one connection, no
   throttling, and it keeps nothing.
$(printf -- '   - %s\n' "${mem_rows[@]}")
5. Idle: 10 requests with 10 different "idleTimeoutMs" values (10 pool keys, 10
   connections), then ${idle_s} s without input; CPU from /proc/<pid>/stat (clock-tick
   resolution, 10 ms) and context switches summed over quicdial's $idle_threads threads.
- Anchor: \`curl --http2\` downloading a $caddy_size-byte file from caddy over TLS/TCP
  (the same certificate), whole run of curl. Samples MB/s: $(nums "${c_tp[@]}").
EOF
}

if ((write)); then
  # The sections after "How each figure is taken" are kept as they are: the portable one
  # comes from its own runs (--portable), the others are measurements made by hand.
  kept=""
  if [ -f "$root/BENCHMARKS.md" ]; then
    kept=$(awk 'after && /^## / {keep = 1} /^## How each figure is taken$/ {after = 1} keep' "$root/BENCHMARKS.md")
  fi
  { report; if [ -n "$kept" ]; then printf '\n%s\n' "$kept"; fi; } >"$root/BENCHMARKS.md.tmp"
  mv "$root/BENCHMARKS.md.tmp" "$root/BENCHMARKS.md"
  echo "bench.sh: wrote $root/BENCHMARKS.md" >&2
fi
