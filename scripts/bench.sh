#!/usr/bin/env bash
# Measures the relay next to three plain TCP proxies (HAProxy, nginx stream,
# socat) on loopback with build/release/bench/corvane-bench, and prints one
# Markdown table, also written to bench/results/latest.md. The tls-* workloads
# compare the relay with HAProxy and nginx ending TLS for the caller.
#
#   scripts/bench.sh                      every target, every workload (about 9 minutes)
#   scripts/bench.sh --quick              shorter runs and fewer pairs, for iterating
#   scripts/bench.sh --only relay,socat   some targets only
#   scripts/bench.sh --workloads bulk64,setup
#   scripts/bench.sh --workloads setup,setup16   set-up rate and latency, 32 and 16 set-ups in flight
#   scripts/bench.sh --workloads tls-bulk64,tls-setup
#   scripts/bench.sh --relay-bin /path/to/corvane-relay   another build of the relay
#
# Each workload gets a freshly started target, so memory figures start clean.
# Everything listens on 127.0.0.1 only and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all_targets=(haproxy nginx socat relay)
all_workloads=(bulk64 bulk1 pp1 pp64 idle setup setup16 idle9000 burst
  tls-bulk64 tls-bulk1 tls-pp1 tls-pp64 tls-setup tls-idle tls-both-bulk64 tls-both-idle)

usage() {
  cat <<EOF
usage: scripts/bench.sh [--quick] [--only TARGETS] [--workloads WORKLOADS] [--duration S] [--no-build]
                       [--relay-bin PATH]
  TARGETS:   comma-separated, from: ${all_targets[*]}
  WORKLOADS: comma-separated, from: ${all_workloads[*]}
             tls-*: the caller speaks TLS (1.3, TLS_AES_128_GCM_SHA256, X25519, no tickets) to
             HAProxy, nginx or the relay, which end it; not run against socat
             idle9000 and tls-both-* (both parties on TLS) run against the relay only
             burst: hold 6000 idle pairs, end them, read the target's RSS 30 s later
  --quick    2-second runs, 500 idle pairs, 500 set-ups, no 9000-pair run, a burst of 1000 pairs
             (the tls idle workloads always hold 500 pairs)
  --relay-bin  run this relay binary instead of build/release/src/corvane-relay
  --no-build   use the binaries already built
EOF
}

quick=0
build=1
relay_bin=""
duration=5
duration_given=0
targets=("${all_targets[@]}")
workloads=("${all_workloads[@]}")
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --no-build) build=0 ;;
    --relay-bin) relay_bin="${2:?--relay-bin needs a path}"; shift ;;
    --relay-bin=*) relay_bin="${1#--relay-bin=}" ;;
    --only) IFS=, read -r -a targets <<<"${2:?--only needs a list}"; shift ;;
    --only=*) IFS=, read -r -a targets <<<"${1#--only=}" ;;
    --workloads) IFS=, read -r -a workloads <<<"${2:?--workloads needs a list}"; shift ;;
    --workloads=*) IFS=, read -r -a workloads <<<"${1#--workloads=}" ;;
    --duration) duration="${2:?--duration needs seconds}"; duration_given=1; shift ;;
    --duration=*) duration="${1#--duration=}"; duration_given=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for target in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $target "* ]] || { echo "unknown target: $target" >&2; exit 2; }
done
for workload in "${workloads[@]}"; do
  [[ " ${all_workloads[*]} " == *" $workload "* ]] || { echo "unknown workload: $workload" >&2; exit 2; }
done

warmup=1
idle_pairs=2000
setup_pairs=3000
big_idle_pairs=9000
burst_pairs=6000
burst_settle=30
tls_idle_pairs=500
hold=3
if ((quick)); then
  ((duration_given)) || duration=2
  warmup=0.5
  idle_pairs=500
  setup_pairs=500
  burst_pairs=1000
  hold=1
  workloads=("${workloads[@]/idle9000/}")
fi

started_at=$(date +%s)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- packages and build ----

scripts/install-deps.sh bench

bench_bin=$root/build/release/bench/corvane-bench
if [ -n "$relay_bin" ]; then
  relay_bin=$(realpath "$relay_bin")
  ((build == 0)) || scripts/build.sh release --target corvane-bench
else
  relay_bin=$root/build/release/src/corvane-relay
  ((build == 0)) || scripts/build.sh release --target corvane-relay corvane-bench
fi
[ -x "$relay_bin" ] && [ -x "$bench_bin" ] || { echo "build the release preset first" >&2; exit 1; }

# ---- running targets ----

run_dir=$(mktemp -d /tmp/corvane-bench.XXXXXX)
peer_pid=""
peer_name=""

stop_peer() {
  [ -n "$peer_pid" ] || return 0
  local children signal=TERM
  case "$peer_name" in relay | relay-tls) signal=INT ;; esac
  # socat forks one child per connection: stop those too, by their ids.
  children=$(ps -o pid= --ppid "$peer_pid" 2>/dev/null || true)
  kill -"$signal" "$peer_pid" 2>/dev/null || true
  for child in $children; do kill -TERM "$child" 2>/dev/null || true; done
  for _ in $(seq 50); do
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$peer_pid" 2>/dev/null; then
    echo "  $peer_name did not stop in 5 s; killing it" >&2
    kill -KILL "$peer_pid" 2>/dev/null || true
  fi
  wait "$peer_pid" 2>/dev/null || true
  for child in $children; do kill -KILL "$child" 2>/dev/null || true; done
  peer_pid=""
}

cleanup() {
  stop_peer
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port nobody uses, below the ephemeral range so no outgoing connection takes it meanwhile.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 10000))
    [ "$port" != "${front:-}" ] || continue
    if [ -z "$(ss -Htan "( sport = :$port or dport = :$port )")" ]; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

fill_template() { # template output
  sed -e "s|@FRONT@|$front|g" -e "s|@BACK@|$back|g" -e "s|@RUNDIR@|$run_dir|g" \
    -e "s|@STREAM_MODULE@|$stream_module|g" -e "s|@USER@|$nginx_user|g" "$1" >"$2"
}

stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
nginx_user=""
[ "$(id -u)" -ne 0 ] || nginx_user="user root;"

# Starts one target on fresh ports: $front is where the tool connects, $back where it accepts.
start_peer() { # name
  peer_name=$1
  front=$(free_port)
  back=$(free_port)
  local log=$run_dir/$peer_name.log
  # What HAProxy and the relay cannot be told in their own configuration (no session
  # tickets, above all) their TLS variants take from OpenSSL's.
  local settings=()
  case "$peer_name" in haproxy-tls | relay-tls) settings=("OPENSSL_CONF=$root/bench/peers/openssl-tls.cnf") ;; esac
  # The relay runs with the malloc settings of the package's unit.
  case "$peer_name" in relay | relay-tls) settings+=("$(grep -m1 -o 'GLIBC_TUNABLES=.*' packaging/corvane-relay.service)") ;; esac
  case "$peer_name" in
    relay | relay-tls)
      fill_template "bench/peers/$peer_name.json" "$run_dir/$peer_name.json"
      env "${settings[@]}" "$relay_bin" -c "$run_dir/$peer_name.json" 2>"$log" &
      ;;
    haproxy | haproxy-tls)
      fill_template "bench/peers/$peer_name.cfg" "$run_dir/$peer_name.cfg"
      env "${settings[@]}" haproxy -db -f "$run_dir/$peer_name.cfg" >"$log" 2>&1 &
      ;;
    nginx | nginx-tls)
      mkdir -p "$run_dir/nginx/logs"
      fill_template "bench/peers/$peer_name.conf" "$run_dir/$peer_name.conf"
      nginx -p "$run_dir/nginx/" -c "$run_dir/$peer_name.conf" -e "$run_dir/$peer_name-stderr.log" >"$log" 2>&1 &
      ;;
    socat)
      fill_template bench/peers/socat.args "$run_dir/socat.args"
      local addresses=()
      mapfile -t addresses < <(grep -v '^#' "$run_dir/socat.args" | grep .)
      socat "${addresses[@]}" >"$log" 2>&1 &
      ;;
  esac
  peer_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$peer_pid" 2>/dev/null; then
      echo "  $peer_name exited at start:" >&2
      tail -5 "$log" >&2
      peer_pid=""
      return 1
    fi
    [ -z "$(ss -Htln "sport = :$front")" ] || return 0
    sleep 0.1
  done
  echo "  $peer_name is not listening on $front after 10 s" >&2
  stop_peer
  return 1
}

# Resident memory of the target and its descendants (nginx's workers, socat's children), in KB.
tree_rss_kb() { # pid
  local pids
  pids=$(ps -o pid= --ppid "$1" 2>/dev/null | xargs || true)
  ps -o rss= -p "$(echo "$1" $pids | tr ' ' ,)" 2>/dev/null | awk '{ total += $1 } END { print total + 0 }'
}

declare -A result   # "target:figure" -> value
declare -A failure  # "target:figure" -> 1 when the workload failed
notes=()

# Runs the tool against the started target; prints its RESULT line into $line.
run_tool() { # label timeout-seconds tool-args...
  local label=$1 limit=$2
  shift 2
  local args=(--port "$front" --timeout "$limit")
  case "$peer_name" in
    relay | relay-tls) ;;
    *) args+=(--target proxy --back-port "$back") ;;
  esac
  args+=("${tls_args[@]}")
  local out=$run_dir/out-$label
  local status=0
  timeout --kill-after=5 $((limit + 10)) "$bench_bin" "${args[@]}" "$@" >"$out" 2>"$out.err" || status=$?
  line=$(grep '^RESULT' "$out" | tail -1 || true)
  echo "  $label: ${line#RESULT } (exit $status)"
  grep -m3 '^error:' "$out.err" | sed 's/^/    /' || true
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    local peer_status=0
    wait "$peer_pid" 2>/dev/null || peer_status=$?
    peer_pid=""
    notes+=("$label: $peer_name ended during the run with exit status $peer_status$( ((peer_status != 139)) || echo ' (segmentation fault)')")
    echo "  $peer_name ended during the run (exit status $peer_status); its last lines:" >&2
    tail -3 "$run_dir/$peer_name.log" | sed 's/^/    /' >&2
    return 1
  fi
  local tickets
  tickets=$(field tls_tickets)
  [ -z "$tickets" ] || [ "$tickets" = 0 ] || notes+=("$label: $peer_name sent $tickets session tickets, which it should not")
  if ((status != 0)) || [ -z "$line" ]; then
    notes+=("$label: exit status $status; $(grep -m1 -E '^(error|corvane-bench):' "$out.err" || true)")
    return 1
  fi
}

field() { # name -> value from $line
  local word
  for word in $line; do
    [ "${word%%=*}" != "$1" ] || { echo "${word#*=}"; return 0; }
  done
  echo ""
}

record() { # target figure value
  result["$1:$2"]=$3
}

bulk_args=(--workload bulk --duration "$duration" --warmup "$warmup")
pingpong_args=(--workload pingpong --duration "$duration" --warmup "$warmup")
timed_limit=$(awk -v d="$duration" -v w="$warmup" 'BEGIN { printf "%d", d + w + 60 }')

tls_args=()  # how the tool speaks TLS in the current workload

# Runs one workload against a fresh target. The tls-* workloads run the same
# measurements against the target's TLS variant, their figures prefixed tls_
# (tlsboth_ when the host party speaks TLS too).
run_workload() { # column workload
  local column=$1 workload=$2 peer=$1 label="$1-$2" kind=$2 prefix="" pairs_idle=$idle_pairs
  tls_args=()
  case "$workload" in
    tls-both-*) kind=${workload#tls-both-} prefix=tlsboth_ tls_args=(--tls --host-tls) ;;
    tls-*) kind=${workload#tls-} prefix=tls_ tls_args=(--tls) ;;
  esac
  if [ -n "$prefix" ]; then
    peer=$column-tls
    pairs_idle=$tls_idle_pairs
  fi
  start_peer "$peer" || { notes+=("$label: $peer did not start"); return 0; }
  case "$kind" in
    bulk64)
      if run_tool "$label" "$timed_limit" "${bulk_args[@]}" --pairs 64 --pids "$peer_pid"; then
        record "$column" "${prefix}bulk64_mbps" "$(field mb_per_s)"
        record "$column" "${prefix}bulk64_cpu" "$(field cpu_s_per_gb)"
      else
        failed "$column" "$prefix" bulk64_mbps bulk64_cpu
      fi
      ;;
    bulk1)
      if run_tool "$label" "$timed_limit" "${bulk_args[@]}" --pairs 1 --pids "$peer_pid"; then
        record "$column" "${prefix}bulk1_mbps" "$(field mb_per_s)"
        record "$column" "${prefix}bulk1_cpu" "$(field cpu_s_per_gb)"
      else failed "$column" "$prefix" bulk1_mbps bulk1_cpu; fi
      ;;
    pp1)
      if run_tool "$label" "$timed_limit" "${pingpong_args[@]}" --pairs 1; then
        record "$column" "${prefix}pp1_rate" "$(field rt_per_s)"
        record "$column" "${prefix}pp1_p99" "$(field p99_us)"
      else failed "$column" "$prefix" pp1_rate pp1_p99; fi
      ;;
    pp64)
      if run_tool "$label" "$timed_limit" "${pingpong_args[@]}" --pairs 64; then
        record "$column" "${prefix}pp64_rate" "$(field rt_per_s)"
        record "$column" "${prefix}pp64_p99" "$(field p99_us)"
      else failed "$column" "$prefix" pp64_rate pp64_p99; fi
      ;;
    idle)
      if run_tool "$label" 240 --workload idle --pairs "$pairs_idle" --hold "$hold" --pids "$peer_pid"; then
        record "$column" "${prefix}idle_rss" "$(field rss_kb_per_pair)"
        record "$column" "${prefix}idle_pss" "$(field pss_kb_per_pair)"
      else failed "$column" "$prefix" idle_rss idle_pss; fi
      ;;
    setup)
      if run_tool "$label" 180 --workload setup --pairs "$setup_pairs" --concurrency 32 --setup-budget 60; then
        record "$column" "${prefix}setup_rate" "$(field pairs_per_s)"
        record "$column" "${prefix}setup_p50" "$(field p50_ms)"
        record "$column" "${prefix}setup_p99" "$(field p99_ms)"
      else failed "$column" "$prefix" setup_rate setup_p50 setup_p99; fi
      ;;
    setup16)
      # Fewer set-ups in flight: each one's latency shows the target's own work
      # per pair rather than the queue in front of it.
      if run_tool "$label" 180 --workload setup --pairs "$setup_pairs" --concurrency 16 --setup-budget 60; then
        record "$column" setup16_rate "$(field pairs_per_s)"
        record "$column" setup16_p50 "$(field p50_ms)"
        record "$column" setup16_p99 "$(field p99_ms)"
      else failed "$column" "" setup16_rate setup16_p50 setup16_p99; fi
      ;;
    idle9000)
      if run_tool "$label" 300 --workload idle --pairs "$big_idle_pairs" --hold 5 --pids "$peer_pid" \
        --setup-budget 180; then
        record "$column" idle9000 "yes, $(printf '%.1f' "$(field rss_kb_per_pair)") KB/pair"
      else
        record "$column" idle9000 "no ($(field established) set up, $(field alive_after_hold) alive after the hold)"
      fi
      ;;
    burst)
      # The pairs end when the tool exits; what the target still holds $burst_settle s later is
      # what a burst leaves behind.
      if run_tool "$label" 300 --workload idle --pairs "$burst_pairs" --hold "$hold" --pids "$peer_pid" \
        --setup-budget 180; then
        local started_kb held_kb
        started_kb=$(field rss_before_kb)
        held_kb=$(field rss_held_kb)
        sleep "$burst_settle"
        record "$column" burst_start "$(awk -v k="$started_kb" 'BEGIN { print k / 1024 }')"
        record "$column" burst_held "$(awk -v k="$held_kb" 'BEGIN { print k / 1024 }')"
        record "$column" burst_after "$(awk -v k="$(tree_rss_kb "$peer_pid")" 'BEGIN { print k / 1024 }')"
        record "$column" burst_pair "$(field rss_kb_per_pair)"
      else failed "$column" "" burst_start burst_held burst_after burst_pair; fi
      ;;
  esac
  stop_peer
}

failed() { # target prefix figure...
  local target=$1 prefix=$2 figure
  shift 2
  for figure in "$@"; do failure["$target:$prefix$figure"]=1; done
}

# One certificate for every TLS target of the run: HAProxy wants it and its key in one file.
if [[ " ${workloads[*]} " == *" tls-"* ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=relay.bench.local \
    -keyout "$run_dir/key.pem" -out "$run_dir/cert.pem" 2>/dev/null
  cat "$run_dir/cert.pem" "$run_dir/key.pem" >"$run_dir/cert-key.pem"
fi

for target in "${targets[@]}"; do
  echo "== $target"
  for workload in "${workloads[@]}"; do
    [ -n "$workload" ] || continue
    case "$target:$workload" in
      relay:*) ;;
      *:idle9000 | *:tls-both-*) continue ;;  # the relay only
      socat:tls-*) continue ;;                # socat is no TLS peer here
    esac
    run_workload "$target" "$workload"
  done
done

# ---- the table ----

# id | row name | better: high, low or none | printf format
rows=(
  "bulk64_mbps|Bulk, 64 pairs: MB/s (higher is better)|high|%.0f"
  "bulk64_cpu|Bulk, 64 pairs: proxy CPU s per GB (lower is better)|low|%.3f"
  "bulk1_mbps|Bulk, 1 pair: MB/s (higher is better)|high|%.0f"
  "pp1_p99|Ping-pong, 1 pair: p99 µs (lower is better)|low|%.0f"
  "pp64_rate|Ping-pong, 64 pairs: round trips/s (higher is better)|high|%.0f"
  "pp64_p99|Ping-pong, 64 pairs: p99 µs (lower is better)|low|%.0f"
  "idle_rss|Idle, $idle_pairs pairs: RSS KB per pair (lower is better)|low|%.1f"
  "idle_pss|Idle, $idle_pairs pairs: PSS KB per pair, shared pages split (lower is better)|low|%.1f"
  "setup_rate|Set-up, 32 in flight: pairs/s (higher is better)|high|%.0f"
  "setup_p50|Set-up, 32 in flight: p50 ms (lower is better)|low|%.2f"
  "setup_p99|Set-up, 32 in flight: p99 ms (lower is better)|low|%.2f"
  "setup16_rate|Set-up, 16 in flight: pairs/s (higher is better)|high|%.0f"
  "setup16_p50|Set-up, 16 in flight: p50 ms (lower is better)|low|%.2f"
  "setup16_p99|Set-up, 16 in flight: p99 ms (lower is better)|low|%.2f"
  "idle9000|Idle, $big_idle_pairs pairs held (relay only)|none|%s"
  "burst_start|Burst of $burst_pairs idle pairs: RSS MB at start|none|%.1f"
  "burst_held|Burst of $burst_pairs idle pairs: RSS MB while held|none|%.1f"
  "burst_pair|Burst of $burst_pairs idle pairs: RSS KB per held pair (lower is better)|low|%.1f"
  "burst_after|Burst of $burst_pairs idle pairs: RSS MB ${burst_settle} s after they ended (lower is better)|low|%.1f"
  "tls_bulk64_mbps|TLS caller, bulk, 64 pairs: MB/s (higher is better)|high|%.0f"
  "tls_bulk64_cpu|TLS caller, bulk, 64 pairs: target CPU s per GB (lower is better)|low|%.3f"
  "tls_bulk1_mbps|TLS caller, bulk, 1 pair: MB/s (higher is better)|high|%.0f"
  "tls_bulk1_cpu|TLS caller, bulk, 1 pair: target CPU s per GB (lower is better)|low|%.3f"
  "tls_pp1_rate|TLS caller, ping-pong, 1 pair: round trips/s (higher is better)|high|%.0f"
  "tls_pp1_p99|TLS caller, ping-pong, 1 pair: p99 µs (lower is better)|low|%.0f"
  "tls_pp64_rate|TLS caller, ping-pong, 64 pairs: round trips/s (higher is better)|high|%.0f"
  "tls_pp64_p99|TLS caller, ping-pong, 64 pairs: p99 µs (lower is better)|low|%.0f"
  "tls_setup_rate|TLS caller, set-up: pairs/s (higher is better)|high|%.0f"
  "tls_idle_rss|TLS caller, idle, $tls_idle_pairs pairs: RSS KB per pair (lower is better)|low|%.1f"
  "tlsboth_bulk64_mbps|TLS both parties (relay only), bulk, 64 pairs: MB/s (higher is better)|none|%.0f"
  "tlsboth_bulk64_cpu|TLS both parties (relay only), bulk, 64 pairs: relay CPU s per GB (lower is better)|none|%.3f"
  "tlsboth_idle_rss|TLS both parties (relay only), idle, $tls_idle_pairs pairs: RSS KB per pair (lower is better)|none|%.1f"
)

cell() { # target id format
  local key="$1:$2"
  if [ -n "${result[$key]:-}" ]; then
    # shellcheck disable=SC2059
    printf "$3" "${result[$key]}"
  elif [ -n "${failure[$key]:-}" ]; then
    printf 'failed'
  else
    printf '—'
  fi
}

table=$run_dir/table.md
{
  echo "| Figure | HAProxy | nginx stream | socat | relay | relay / best |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
  for row in "${rows[@]}"; do
    IFS='|' read -r id name better format <<<"$row"
    [ -n "${result[relay:$id]:-}${failure[relay:$id]:-}${result[haproxy:$id]:-}${result[nginx:$id]:-}${result[socat:$id]:-}" ] ||
      [ -n "${failure[haproxy:$id]:-}${failure[nginx:$id]:-}${failure[socat:$id]:-}" ] || continue
    ratio="—"
    if [ "$better" != none ] && [ -n "${result[relay:$id]:-}" ]; then
      best=""
      for peer in haproxy nginx socat; do
        value=${result[$peer:$id]:-}
        [ -n "$value" ] || continue
        if [ -z "$best" ] || awk -v v="$value" -v b="$best" -v d="$better" \
          'BEGIN { exit !((d == "high" && v > b) || (d == "low" && v < b)) }'; then
          best=$value
        fi
      done
      if [ -n "$best" ]; then
        ratio=$(awk -v r="${result[relay:$id]}" -v b="$best" 'BEGIN { if (b == 0) print "—"; else printf "%.2f", r / b }')
      fi
    fi
    echo "| $name | $(cell haproxy "$id" "$format") | $(cell nginx "$id" "$format") | $(cell socat "$id" "$format") |" \
      "$(cell relay "$id" "$format") | $ratio |"
  done
} >"$table"

elapsed=$(($(date +%s) - started_at))
mkdir -p bench/results
{
  echo "# Relay and TCP proxies on loopback"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, Linux $(uname -r);" \
    "$(haproxy -v 2>/dev/null | head -1 | cut -d' ' -f1-3), $(nginx -v 2>&1 | cut -d' ' -f3), socat $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/\1/p')."
  echo "Relay: $relay_bin; work tree at $(git rev-parse --short HEAD 2>/dev/null || echo '?')$([ -z "$(git --no-optional-locks status --porcelain -- src 2>/dev/null)" ] || echo ', with uncommitted changes in src/')."
  echo "Load average before the run: $load_at_start (anything else running on the machine disturbs the figures)."
  echo "Timed runs: ${duration} s after ${warmup} s warm-up. The relay / best column compares the relay with the best of"
  echo "the three peers for that figure (below 1 is worse for higher-is-better figures, above 1 is worse for lower-is-better ones)."
  echo "TLS rows: the caller speaks TLS 1.3 (TLS_AES_128_GCM_SHA256, X25519, no session tickets, one self-signed RSA 2048"
  echo "certificate) to HAProxy, nginx or the relay, which forward it in plain TCP; socat is not measured there."
  echo
  cat "$table"
  echo
  echo "Total run time: ${elapsed} s."
  if ((${#notes[@]})); then
    echo
    echo "Problems:"
    for note in "${notes[@]}"; do echo "- $note"; done
  fi
} >bench/results/latest.md

echo
cat "$table"
echo
echo "Total run time: ${elapsed} s (written to bench/results/latest.md); load average before the run: $load_at_start"
if ((${#notes[@]})); then
  echo "Problems:"
  printf -- '- %s\n' "${notes[@]}"
fi
